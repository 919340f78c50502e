// Test support: reply bytes written out by hand, as a byte vector built from numbers and texts.
#ifndef KIV_TESTS_REPLIES_REPLY_BYTES_H_
#define KIV_TESTS_REPLIES_REPLY_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kiv::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace kiv::testing

#endif  // KIV_TESTS_REPLIES_REPLY_BYTES_H_
