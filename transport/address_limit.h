// AddressLimit: how many connections each client address holds, so that one host cannot take
// every connection slot.
//
// An IPv4 client (also one reaching an IPv6 socket as ::ffff:a.b.c.d) counts under its address;
// an IPv6 client under its /64 network, since one host can use any address of its /64. Take
// counts a connection in when its address holds fewer than the limit (0: no limit); Release
// counts it out again, once per successful Take. Any thread; one lock, held only for the count.
#ifndef KIV_TRANSPORT_ADDRESS_LIMIT_H_
#define KIV_TRANSPORT_ADDRESS_LIMIT_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "asio/ip/address.hpp"

namespace kiv::net {

class AddressLimit {
 public:
  // The key an address is counted under: 4 bytes of IPv4 or the first 8 of IPv6, and the family.
  using Key = std::array<std::uint8_t, 9>;

  explicit AddressLimit(std::uint32_t limit) : limit_(limit) {}

  static Key KeyOf(const asio::ip::address& address);

  // True, and the address counted once more, while it holds fewer than the limit.
  bool Take(const Key& key);
  // Counts one connection of `key` out (after a Take that returned true).
  void Release(const Key& key);
  // Connections counted for `key` (for tests).
  std::uint32_t Count(const Key& key) const;

 private:
  const std::uint32_t limit_;
  mutable std::mutex mu_;
  std::map<Key, std::uint32_t> counts_;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_ADDRESS_LIMIT_H_
