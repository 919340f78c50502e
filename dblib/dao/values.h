// values: small conversions of SQLite values that the engine's objects share. Pure functions;
// any thread. Internal to the engine layer.
#ifndef KIV_DBLIB_DAO_VALUES_H_
#define KIV_DBLIB_DAO_VALUES_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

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

// The text of a GUID field's value in its usual braces form, capitals, 38 characters
// ("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"). From 16 stored bytes: the first three groups are
// little-endian numbers and the last eight bytes go in order, as the GUID structure lays them
// out. From a text: the 32 hex digits with their dashes, with or without the braces. False (and
// *out untouched) when the value is neither.
bool GuidFromBytes(std::string_view bytes, std::string* out);
bool GuidFromText(std::string_view text, std::string* out);

// Characters of a GUID in its braces form.
constexpr std::size_t kGuidTextSize = 38;

// Two capital hex digits per byte ("00FF10"): how a binary value is shown as text.
std::string HexText(std::string_view bytes);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_VALUES_H_
