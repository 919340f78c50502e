/*
 * Turns a column's type into a value kind, code and size, and parses the text of single values.
 * ColumnOf picks the kind from the oid and type modifier, and that kind tells which of the parsers
 * below suits the column's values. ParseMoney strips its decoration and hands the rest to
 * ParseNumber; ParseDayNumber reads its fields with Digits. The parsers write their result only
 * when they return true, so a caller must test the return value first.
 */
#include "dblib/pg/pg_types.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "dblib/jet/dates.h"
#include "shared/sql_res.h"

namespace kivpg {
namespace {

// Type oids of pg_type (fixed in every PostgreSQL release).
enum : std::uint32_t {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kMoneyOid = 790,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimeOid = 1083,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kTimetzOid = 1266,
  kNumericOid = 1700,
  kUuidOid = 2950,
};

// Reads at most max digits from *k and moves *k past them, even when fewer than min were found and
// it returns false. The callers' limit of 9 digits keeps the value within an int.
bool Digits(std::string_view s, std::size_t* k, std::size_t min, std::size_t max,
            std::int64_t* out) {
  std::int64_t v = 0;
  std::size_t n = 0;
  while (*k < s.size() && n < max && std::isdigit(static_cast<unsigned char>(s[*k]))) {
    v = v * 10 + (s[*k] - '0');
    ++*k;
    ++n;
  }
  *out = v;
  return n >= min;
}

// The colon at index 2 tells "12:30:00" from a date, whose year has at least four digits.
bool IsTimeOfDay(std::string_view s) {
  return s.size() >= 5 && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[1])) && s[2] == ':';
}

}  // namespace

std::uint8_t TextCode(std::int64_t size) {
  if (size <= 0) return 'm';
  if (size <= 9) return static_cast<std::uint8_t>('0' + size);
  // Size 10 gives 'A' and size 35 gives 'Z'; 36 is the first to give 's'.
  if (size <= 35) return static_cast<std::uint8_t>('A' + size - 10);
  return 's';
}

ColumnKind ColumnOf(std::uint32_t oid, int typmod) {
  switch (oid) {
    case kBoolOid:
      return {ValueKind::kBool, 'b', 1};
    case kInt2Oid:
      return {ValueKind::kInt32, 'i', 2};
    case kInt4Oid:
      return {ValueKind::kInt32, 'i', 4};
    // Code and size equal those of int4; only the kind tells the wider values apart.
    case kInt8Oid:
    case kOidOid:
      return {ValueKind::kInt64, 'i', 4};
    case kNumericOid: {
      // typmod is ((precision << 16) | scale) + 4; -1 when the column has neither.
      if (typmod >= 4) {
        // numeric(10,2) has typmod 655366; less 4, its low 16 bits are 2, so the code is 'c'.
        // numeric(10,6) falls through to 'f'.
        const int scale = (typmod - 4) & 0xffff;
        if (scale <= 4) return {ValueKind::kNumber, 'c', 8};
      }
      return {ValueKind::kNumber, 'f', 8};
    }
    case kMoneyOid:
      return {ValueKind::kMoney, 'c', 8};
    case kFloat4Oid:
      return {ValueKind::kNumber, 'f', 4};
    case kFloat8Oid:
      return {ValueKind::kNumber, 'f', 8};
    case kDateOid:
    case kTimeOid:
    case kTimetzOid:
    case kTimestampOid:
    case kTimestamptzOid:
      return {ValueKind::kDate, 'd', 8};
    case kBpcharOid:
    case kVarcharOid: {
      if (typmod < 5) return {ValueKind::kText, 'm', 0};  // no length: a text of any length
      // The modifier counts 4 extra: varchar(20) arrives as 24, giving n = 20 and code 'K'.
      const std::int32_t n = typmod - 4;
      return {ValueKind::kText, TextCode(n), n};
    }
    case kByteaOid:
      return {ValueKind::kNone, 0, 0};
    case kUuidOid:
      return {ValueKind::kNone, 0, 16};
    default:
      return {ValueKind::kText, 'm', 0};
  }
}

bool ParseBool(std::string_view text, bool* out) {
  if (text == "t") {
    *out = true;
    return true;
  }
  if (text == "f") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt64(std::string_view text, std::int64_t* out) {
  if (text.empty() || text.size() > 24) return false;
  // strtoll needs a terminating zero, which a string_view does not promise. The limit of 24
  // characters leaves room for it and exceeds the 20 that the longest int64 takes.
  char buf[32];
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(buf, &end, 10);
  // errno catches overflow, and the end test rejects trailing characters as in "12a". errno is
  // cleared beforehand because a successful call leaves an old value in place.
  if (errno != 0 || end != buf + text.size()) return false;
  *out = v;
  return true;
}

bool ParseNumber(std::string_view text, double* out) {
  // numeric may carry up to 16383 digits after the point; the double is the nearest one.
  if (text.empty() || text.size() > 200000) return false;
  std::string buf(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return false;
  // ERANGE is also set on underflow; such a value is accepted as the tiny number or zero that
  // strtod returns.
  if (errno == ERANGE && std::isinf(v)) return false;  // beyond a double: never wrapped
  *out = v;
  return true;
}

bool ParseMoney(std::string_view text, double* out) {
  std::string digits;
  bool negative = false;
  // "($1,234.56)" leaves "1234.56" with negative set, giving -1234.56. A second point is kept here
  // and makes ParseNumber fail.
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      digits.push_back(c);
    } else if (c == '-' || c == '(') {
      negative = true;
    } else if (c != '$' && c != ',' && c != ' ' && c != ')') {
      return false;
    }
  }
  double v;
  if (digits.empty() || !ParseNumber(digits, &v)) return false;
  *out = negative ? -v : v;
  return true;
}

bool ParseDayNumber(std::string_view s, std::int32_t* day) {
  if (IsTimeOfDay(s)) {
    *day = kSqlResDayOfOleZero;
    return true;
  }
  std::size_t k = 0;
  std::int64_t y, m, d;
  // "infinity" and "-infinity" fail here, having no leading digits.
  if (!Digits(s, &k, 4, 9, &y) || k >= s.size() || s[k] != '-') return false;
  ++k;
  if (!Digits(s, &k, 2, 2, &m) || k >= s.size() || s[k] != '-') return false;
  ++k;
  if (!Digits(s, &k, 2, 2, &d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  // The era stands at the very end, after any time of day, so it is looked for there and not
  // behind the day. Other text after the day is ignored.
  const bool bc = s.size() >= 3 && s.substr(s.size() - 3) == " BC";
  if (bc) return false;  // before 1 January 0001: the day number starts there
  // The added 1 makes 0001-01-01 day 1 rather than 0; 0001-02-01 is 31 days later, day 32.
  const std::int64_t n =
      jet::DaysFromCivil(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)) -
      jet::DaysFromCivil(1, 1, 1) + 1;
  // A nine-digit year can lie beyond what 32 bits of days hold, so the range is tested before
  // narrowing.
  if (n < 1 || n > std::numeric_limits<std::int32_t>::max()) return false;
  *day = static_cast<std::int32_t>(n);
  return true;
}

}  // namespace kivpg
