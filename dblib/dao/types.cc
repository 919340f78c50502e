/*
 * Turns a column's declared type name into a field type number with a size, and ISO date text into
 * an OLE date value. A declaration is split at its first parenthesis and the name part is looked
 * up in a constant table; only text and binary names take their size from the parentheses. Date
 * text is read left to right by small readers that advance a position index, the calendar part
 * giving whole days and the clock part a fraction of one. Bad input is reported through return
 * values: type 0, a false, or an empty optional.
 */
#include "dblib/dao/types.h"

#include <cctype>
#include <string>

namespace dao {
namespace {

// The result is a view into the caller's text, so it lives no longer than that text. The cast
// matters because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads exactly `n` digits at `s[*k]`.
bool Digits(std::string_view s, std::size_t* k, int n, int* out) {
  int v = 0;
  for (int j = 0; j < n; ++j) {
    // On failure *k stays at the offending character and *out is not written, so callers must give
    // up at the first false.
    if (*k >= s.size() || !std::isdigit(static_cast<unsigned char>(s[*k]))) return false;
    v = v * 10 + (s[*k] - '0');
    ++*k;
  }
  *out = v;
  return true;
}

// Parses "HH:MM[:SS[.fff]]" from s[*k] to the end; seconds of the day.
bool ParseTime(std::string_view s, std::size_t k, double* seconds) {
  int h, m, sec = 0;
  if (!Digits(s, &k, 2, &h) || k >= s.size() || s[k] != ':') return false;
  ++k;
  if (!Digits(s, &k, 2, &m)) return false;
  double frac = 0;
  if (k < s.size() && s[k] == ':') {
    ++k;
    if (!Digits(s, &k, 2, &sec)) return false;
    if (k < s.size() && s[k] == '.') {
      ++k;
      double scale = 0.1;
      bool any = false;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
        frac += (s[k] - '0') * scale;
        scale /= 10;
        ++k;
        any = true;
      }
      // A point needs at least one digit after it, so "12:30:05." is refused.
      if (!any) return false;
    }
  }
  // A closing "Z" is accepted but shifts nothing; the clock time is taken as written.
  if (k < s.size() && s[k] == 'Z') ++k;
  // Text left over after the time makes the whole parse fail, as do "24:00" and a leap second of
  // 60.
  if (k != s.size() || h > 23 || m > 59 || sec > 59) return false;
  *seconds = h * 3600.0 + m * 60.0 + sec + frac;
  return true;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are moved down first: year -1 belongs to
  // era -1, and yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0. The formula gives the days before a month: 0 for March, 155 / 5 = 31
  // for April, 308 / 5 = 61 for May. The -3 wraps in unsigned arithmetic and still gives the right
  // month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 1970 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// How a declared type name (upper case) maps to a field type. kSized: the size is the one in
// parentheses (Text, Binary); otherwise the size given here.
constexpr std::int32_t kSized = -1;
struct TypeName {
  std::string_view name;
  std::int32_t type;
  std::int32_t size;
};
// Names are matched whole, so a new entry must be in capitals, with single blanks between words,
// and fit the 24-character buffer in MapDeclaredType.
constexpr TypeName kTypeNames[] = {
    {"TEXT", kFtText, kSized},
    {"VARCHAR", kFtText, kSized},
    {"CHAR", kFtText, kSized},
    {"CHARACTER", kFtText, kSized},
    {"NVARCHAR", kFtText, kSized},
    {"NCHAR", kFtText, kSized},
    {"STRING", kFtText, kSized},
    {"VARYING CHARACTER", kFtText, kSized},
    {"NATIVE CHARACTER", kFtText, kSized},
    {"CHARACTER VARYING", kFtText, kSized},
    {"ALPHANUMERIC", kFtText, kSized},
    {"MEMO", kFtMemo, 0},
    {"LONGTEXT", kFtMemo, 0},
    {"LONGCHAR", kFtMemo, 0},
    {"NOTE", kFtMemo, 0},
    {"CLOB", kFtMemo, 0},
    {"NTEXT", kFtMemo, 0},
    {"INTEGER", kFtLong, 4},
    {"INT", kFtLong, 4},
    {"LONG", kFtLong, 4},
    {"COUNTER", kFtLong, 4},
    {"AUTOINCREMENT", kFtLong, 4},
    {"INT4", kFtLong, 4},
    {"BIGINT", kFtLong, 4},
    {"MEDIUMINT", kFtLong, 4},
    {"INTEGER4", kFtLong, 4},
    {"UNSIGNED BIG INT", kFtLong, 4},
    {"INT8", kFtLong, 4},
    {"SMALLINT", kFtInteger, 2},
    {"SHORT", kFtInteger, 2},
    {"INT2", kFtInteger, 2},
    {"INTEGER2", kFtInteger, 2},
    {"BYTE", kFtByte, 1},
    {"TINYINT", kFtByte, 1},
    {"INTEGER1", kFtByte, 1},
    {"BIT", kFtBoolean, 1},
    {"YESNO", kFtBoolean, 1},
    {"BOOLEAN", kFtBoolean, 1},
    {"BOOL", kFtBoolean, 1},
    {"LOGICAL", kFtBoolean, 1},
    {"LOGICAL1", kFtBoolean, 1},
    {"CURRENCY", kFtCurrency, 8},
    {"MONEY", kFtCurrency, 8},
    {"DECIMAL", kFtDecimal, 16},
    {"NUMERIC", kFtDecimal, 16},
    {"DEC", kFtDecimal, 16},
    {"SINGLE", kFtSingle, 4},
    {"REAL", kFtSingle, 4},
    {"FLOAT4", kFtSingle, 4},
    {"IEEESINGLE", kFtSingle, 4},
    {"DOUBLE", kFtDouble, 8},
    {"FLOAT", kFtDouble, 8},
    {"DOUBLE PRECISION", kFtDouble, 8},
    {"FLOAT8", kFtDouble, 8},
    {"IEEEDOUBLE", kFtDouble, 8},
    {"NUMBER", kFtDouble, 8},
    {"DATE", kFtDate, 8},
    {"TIME", kFtDate, 8},
    {"DATETIME", kFtDate, 8},
    {"TIMESTAMP", kFtDate, 8},
    {"SMALLDATETIME", kFtDate, 8},
    {"GUID", kFtGuid, 16},
    {"UNIQUEIDENTIFIER", kFtGuid, 16},
    {"BINARY", kFtBinary, kSized},
    {"VARBINARY", kFtBinary, kSized},
    {"BLOB", kFtLongBinary, 0},
    {"LONGBINARY", kFtLongBinary, 0},
    {"IMAGE", kFtLongBinary, 0},
    {"OLEOBJECT", kFtLongBinary, 0},
    {"GENERAL", kFtLongBinary, 0},
};

// The size inside the parentheses: digits only; -1 when absent or not a plain number, -2 when
// it does not fit 32 bits.
long long SizeOf(std::string_view args) {
  std::string_view a = Trim(args);
  if (a.empty() || a.find(',') != std::string_view::npos) return -1;
  long long v = 0;
  for (char c : a) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    v = v * 10 + (c - '0');
    // Checking after every digit keeps v small enough that the next multiplication cannot
    // overflow, however long the digit string is.
    if (v > 2147483647LL) return -2;
  }
  return v;
}

}  // namespace

ColumnType MapDeclaredType(std::string_view declared) {
  ColumnType ct;
  std::string_view trimmed = Trim(declared);
  if (trimmed.empty()) return ct;
  // Only the name before the parentheses is compared, in capitals: no name in the table is
  // longer than a short buffer.
  std::size_t paren = trimmed.find('(');
  std::string_view name_part = Trim(trimmed.substr(0, paren));
  std::string_view args;
  if (paren != std::string_view::npos) {
    std::size_t close = trimmed.find(')', paren);
    // Without a closing parenthesis the rest of the text is the argument, so "TEXT(20" still gives
    // 20. Text after a closing one is ignored.
    args = trimmed.substr(
        paren + 1, close == std::string_view::npos ? std::string_view::npos : close - paren - 1);
  }
  char upper[24];
  // A name too long for the buffer cannot be in the table, and this test also keeps the loop below
  // inside the buffer.
  if (name_part.size() > sizeof upper) return ct;
  for (std::size_t k = 0; k < name_part.size(); ++k)
    upper[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(name_part[k])));
  const std::string_view name(upper, name_part.size());
  for (const TypeName& t : kTypeNames) {
    if (t.name != name) continue;
    // Arguments of fixed-size types are ignored: "DECIMAL(10,2)" gives size 16.
    if (t.size != kSized) return {t.type, t.size};
    long long size = SizeOf(args);
    // A text length beyond 32 bits, such as TEXT(3000000000), becomes a memo; a binary one keeps
    // its type with size 0.
    if (t.type == kFtText && size == -2) return {kFtMemo, 0};
    return {t.type, size < 0 ? 0 : static_cast<std::int32_t>(size)};
  }
  return ct;
}

std::int32_t FixedSize(std::int32_t type) {
  switch (type) {
    case kFtBoolean:
    case kFtByte:
      return 1;
    case kFtInteger:
      return 2;
    case kFtLong:
    case kFtSingle:
      return 4;
    case kFtCurrency:
    case kFtDouble:
    case kFtDate:
      return 8;
    case kFtGuid:
    case kFtDecimal:
      return 16;
    // Text, Binary, Memo and LongBinary have no fixed size and end here, as do unknown numbers.
    default:
      return 0;
  }
}

bool IsNumericType(std::int32_t type) {
  switch (type) {
    case kFtBoolean:
    case kFtByte:
    case kFtInteger:
    case kFtLong:
    case kFtCurrency:
    case kFtSingle:
    case kFtDouble:
    case kFtDecimal:
      return true;
    default:
      return false;
  }
}

std::optional<double> ParseIsoDate(std::string_view text) {
  std::string_view s = Trim(text);
  std::size_t k = 0;
  // A colon at index 2 cannot occur in a date with a four-digit year, so it marks a time alone:
  // "06:00" gives 0.25. The length test comes first to keep the index in range.
  if (s.size() >= 5 && s[2] == ':') {
    double secs;
    if (!ParseTime(s, 0, &secs)) return std::nullopt;
    return secs / 86400.0;
  }
  int y, m, d;
  if (!Digits(s, &k, 4, &y) || k >= s.size() || s[k] != '-') return std::nullopt;
  ++k;
  if (!Digits(s, &k, 2, &m) || k >= s.size() || s[k] != '-') return std::nullopt;
  ++k;
  if (!Digits(s, &k, 2, &d)) return std::nullopt;
  // The month must be checked before it indexes kDays below.
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so common years need the separate leap test.
  if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  double secs = 0;
  if (k < s.size()) {
    // Once a separator is present a time must follow: "2024-01-15T" is refused.
    if (s[k] != ' ' && s[k] != 'T') return std::nullopt;
    ++k;
    while (k < s.size() && s[k] == ' ') ++k;
    if (!ParseTime(s, k, &secs)) return std::nullopt;
  }
  double days = static_cast<double>(DaysFromCivil(y, m, d) - DaysFromCivil(1899, 12, 30));
  double frac = secs / 86400.0;
  // Before the base day the fraction is subtracted: 29 December 1899 at 06:00 is -1 - 0.25 =
  // -1.25.
  return days >= 0 ? days + frac : days - frac;
}

}  // namespace dao
