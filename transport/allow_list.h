// AllowList: the client addresses and networks the transport accepts connections from.
//
// The list is text: entries separated by commas or blanks, each an IPv4 or IPv6 address, an
// address with a prefix length ("192.168.1.0/24", "fd00::/8"), or "*" for every address. An
// IPv4 client that reaches an IPv6 socket (::ffff:a.b.c.d) is matched as the IPv4 address. An
// empty list accepts nobody. Built once at start; Allows may then be called from any thread.
#ifndef KIV_TRANSPORT_ALLOW_LIST_H_
#define KIV_TRANSPORT_ALLOW_LIST_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asio/ip/address.hpp"

namespace kiv::net {

class AllowList {
 public:
  // Parses `text`. On failure returns false, names the bad entry in *error, and leaves the list
  // as it was.
  bool Parse(std::string_view text, std::string* error);

  bool Allows(const asio::ip::address& address) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes = {};
    int prefix = 0;  // number of leading bits that must match
  };
  std::vector<Entry> entries_;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_ALLOW_LIST_H_
