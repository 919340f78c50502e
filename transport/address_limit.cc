/*
 * Keeps a counter per key in a map under one mutex; KeyOf touches no shared state, so a caller can
 * keep its key for the matching Release.
 */
#include "transport/address_limit.h"

#include <cstring>

namespace kiv::net {

AddressLimit::Key AddressLimit::KeyOf(const asio::ip::address& address) {
  Key key{};
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(key.data(), b.data(), b.size());
    key[8] = 4;
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(key.data(), b.data(), 8);
    key[8] = 6;
  }
  return key;
}

bool AddressLimit::Take(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  std::uint32_t& n = counts_[key];
  // A refusal leaves no zero entry behind, since n has then reached a nonzero limit.
  if (limit_ != 0 && n >= limit_) return false;
  ++n;
  return true;
}

void AddressLimit::Release(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Erasing at zero keeps the map from growing with every address ever seen.
  if (--it->second == 0) counts_.erase(it);
}

std::uint32_t AddressLimit::Count(const Key& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace kiv::net
