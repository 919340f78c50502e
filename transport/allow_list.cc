/*
 * Turns allow-list text into entries of address family, 16 address bytes and prefix length, then
 * tests client addresses against them. Parse and Allows both pass addresses through Normalise, so
 * stored and incoming addresses compare in the same form. Allows scans the entries in order and
 * stops at the first match.
 */
#include "transport/allow_list.h"

#include <cstring>

namespace kiv::net {

namespace {

// The address in network byte order, IPv4-mapped IPv6 addresses turned into IPv4.
void Normalise(const asio::ip::address& in, bool* v6, std::array<std::uint8_t, 16>* bytes) {
  bytes->fill(0);
  asio::ip::address a = in;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    *v6 = false;
    auto b = a.to_v4().to_bytes();
    std::memcpy(bytes->data(), b.data(), b.size());
  } else {
    *v6 = true;
    auto b = a.to_v6().to_bytes();
    std::memcpy(bytes->data(), b.data(), b.size());
  }
}

bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                   int prefix) {
  int full = prefix / 8;
  // Whole bytes are compared first; a prefix of 0 compares none and so matches every address of
  // its family.
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = prefix % 8;
  // Besides saving work, this keeps a /128 prefix, where full is 16, from indexing past the array.
  if (rest == 0) return true;
  // For a /20 prefix, full is 2 and rest is 4, so the mask is 0xF0 and only the third byte's upper
  // half counts.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool AllowList::Parse(std::string_view text, std::string* error) {
  std::vector<Entry> parsed;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string item(text.substr(pos, end - pos));
    pos = end + 1;
    // Adjacent separators, as in "a, b", yield empty items, which are skipped.
    if (item.empty()) continue;
    if (item == "*") {
      parsed.push_back(Entry{false, {}, 0});
      parsed.push_back(Entry{true, {}, 0});
      continue;
    }
    std::string addr = item;
    int prefix = -1;
    std::size_t slash = item.find('/');
    if (slash != std::string::npos) {
      addr = item.substr(0, slash);
      std::string bits = item.substr(slash + 1);
      // At most three digits, so stoi cannot overflow or throw.
      if (bits.empty() || bits.size() > 3 ||
          bits.find_first_not_of("0123456789") != std::string::npos) {
        *error = "bad prefix length in \"" + item + "\"";
        return false;
      }
      prefix = std::stoi(bits);
    }
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(addr, ec);
    if (ec) {
      *error = "not an address: \"" + item + "\"";
      return false;
    }
    Entry e;
    Normalise(a, &e.v6, &e.bytes);
    int max_bits = e.v6 ? 128 : 32;
    if (prefix > max_bits) {
      *error = "prefix length too large in \"" + item + "\"";
      return false;
    }
    e.prefix = prefix < 0 ? max_bits : prefix;
    parsed.push_back(e);
  }
  // Replaced only once every item has parsed; empty text succeeds and clears the list.
  entries_ = std::move(parsed);
  return true;
}

bool AllowList::Allows(const asio::ip::address& address) const {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes;
  Normalise(address, &v6, &bytes);
  for (const Entry& e : entries_) {
    if (e.v6 == v6 && PrefixMatches(e.bytes, bytes, e.prefix)) return true;
  }
  return false;
}

}  // namespace kiv::net
