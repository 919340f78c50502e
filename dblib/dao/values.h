// values: small conversions of SQLite values that the engine's objects share. Pure functions;
// any thread. Internal to the engine layer.
#ifndef KIV_DBLIB_DAO_VALUES_H_
#define KIV_DBLIB_DAO_VALUES_H_

#include <cstdint>
#include <limits>
#include <string>

namespace dao {

// The shortest decimal text that reads back as `d` (15 digits, else 17).
std::string FormatReal(double d);

inline bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// True when a double holds `v` exactly.
inline bool ExactDouble(std::int64_t v) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  return v <= kLimit && v >= -kLimit;
}

}  // namespace dao

#endif  // KIV_DBLIB_DAO_VALUES_H_
