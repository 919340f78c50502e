/*
 * Converts declared column types into field types with sizes, and ISO date text into OLE day
 * numbers. MapDeclaredType upper-cases and trims the declaration, splits off any parenthesised
 * size and looks the remaining name up in fixed lists. ParseIsoDate moves one index through the
 * text using Digits and ParseTime, checks the calendar, then subtracts two DaysFromCivil results
 * to count from the OLE day zero. Nothing is shared between calls, and bad text is reported
 * through the return value.
 */
#include "dblib/dao/types.h"

#include <cctype>
#include <string>

namespace dao {
namespace {

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char above 127 can be.
std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads exactly `n` digits at `s[*k]`.
bool Digits(std::string_view s, std::size_t* k, int n, int* out) {
  // The value is built in v so that *out changes only on success. *k has already moved past the
  // digits read when this fails, so a caller must give up rather than retry from *k.
  int v = 0;
  for (int j = 0; j < n; ++j) {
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
      // Each further digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01 =
      // 0.25. A point without a digit after it is rejected through `any`.
      double scale = 0.1;
      bool any = false;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
        frac += (s[k] - '0') * scale;
        scale /= 10;
        ++k;
        any = true;
      }
      if (!any) return false;
    }
  }
  // A closing Z is accepted and skipped without shifting the time. After it the text must be used
  // up, so other zone suffixes make the parse fail.
  if (k < s.size() && s[k] == 'Z') ++k;
  if (k != s.size() || h > 23 || m > 59 || sec > 59) return false;
  *seconds = h * 3600.0 + m * 60.0 + sec + frac;
  return true;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end of the year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so 399 is taken off
  // negative years first to round down; year -1 then lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. For 1 January 1970, y is 1969, era 4, yoe 369 and doy
  // 306; doe becomes 135080, and 4 * 146097 + 135080 - 719468 is 0, the epoch.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

ColumnType MapDeclaredType(std::string_view declared) {
  std::string decl = Upper(Trim(declared));
  ColumnType ct;
  if (decl.empty()) return ct;
  std::string name = decl;
  std::string args;
  std::size_t paren = decl.find('(');
  if (paren != std::string::npos) {
    name = std::string(Trim(std::string_view(decl).substr(0, paren)));
    // A missing closing parenthesis is tolerated: the rest of the text is then taken as the
    // arguments.
    std::size_t close = decl.find(')', paren);
    args =
        decl.substr(paren + 1, close == std::string::npos ? std::string::npos : close - paren - 1);
  }
  // The size inside the parentheses: digits only; -1 when absent or not a plain number, -2 when
  // it does not fit 32 bits.
  long long size = -1;
  {
    std::string_view a = Trim(args);
    // A list such as "10,2" is not a size, so size stays -1.
    if (!a.empty() && a.find(',') == std::string_view::npos) {
      long long v = 0;
      bool ok = true;
      for (char c : a) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
        // Stopping here keeps v from overflowing on long digit strings. `ok` is still true, so the
        // -2 reaches size.
        if (v > 2147483647LL) {
          v = -2;
          break;
        }
      }
      if (ok) size = v;
    }
  }
  // Compares the whole name, so a declaration with extra words or different inner spacing matches
  // nothing and ends as type 0.
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (name == n) return true;
    return false;
  };
  if (is({"TEXT", "VARCHAR", "CHAR", "CHARACTER", "NVARCHAR", "NCHAR", "STRING",
          "VARYING CHARACTER", "NATIVE CHARACTER", "CHARACTER VARYING", "ALPHANUMERIC"})) {
    // A text length beyond 32 bits cannot be reported as a field size, so the column becomes a
    // Memo. "TEXT(20)" gives Text with size 20, and plain "TEXT" gives size 0.
    if (size == -2) return {kFtMemo, 0};
    return {kFtText, size < 0 ? 0 : static_cast<std::int32_t>(size)};
  }
  if (is({"MEMO", "LONGTEXT", "LONGCHAR", "NOTE", "CLOB", "NTEXT"})) return {kFtMemo, 0};
  // INTEGER means the four-byte Long here; the engine's two-byte Integer comes from SMALLINT and
  // its synonyms.
  if (is({"INTEGER", "INT", "LONG", "COUNTER", "AUTOINCREMENT", "INT4", "BIGINT", "MEDIUMINT",
          "INTEGER4", "UNSIGNED BIG INT", "INT8"}))
    return {kFtLong, 4};
  if (is({"SMALLINT", "SHORT", "INT2", "INTEGER2"})) return {kFtInteger, 2};
  if (is({"BYTE", "TINYINT", "INTEGER1"})) return {kFtByte, 1};
  if (is({"BIT", "YESNO", "BOOLEAN", "BOOL", "LOGICAL", "LOGICAL1"})) return {kFtBoolean, 1};
  if (is({"CURRENCY", "MONEY"})) return {kFtCurrency, 8};
  if (is({"DECIMAL", "NUMERIC", "DEC"})) return {kFtDecimal, 16};
  if (is({"SINGLE", "REAL", "FLOAT4", "IEEESINGLE"})) return {kFtSingle, 4};
  if (is({"DOUBLE", "FLOAT", "DOUBLE PRECISION", "FLOAT8", "IEEEDOUBLE", "NUMBER"}))
    return {kFtDouble, 8};
  if (is({"DATE", "TIME", "DATETIME", "TIMESTAMP", "SMALLDATETIME"})) return {kFtDate, 8};
  if (is({"GUID", "UNIQUEIDENTIFIER"})) return {kFtGuid, 16};
  if (is({"BINARY", "VARBINARY"}))
    return {kFtBinary, size < 0 ? 0 : static_cast<std::int32_t>(size)};
  if (is({"BLOB", "LONGBINARY", "IMAGE", "OLEOBJECT", "GENERAL"})) return {kFtLongBinary, 0};
  return ct;
}

// These numbers must agree with the sizes MapDeclaredType returns for the same types. Text, Memo,
// the binary types and unknown numbers give 0.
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
  // A colon at index 2 can only be a time alone, since a date has a year digit there. The result
  // is the day fraction: "06:00" gives 0.25.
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
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so the second test turns 29 February away in common
  // years.
  if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  double secs = 0;
  if (k < s.size()) {
    if (s[k] != ' ' && s[k] != 'T') return std::nullopt;
    ++k;
    while (k < s.size() && s[k] == ' ') ++k;
    if (!ParseTime(s, k, &secs)) return std::nullopt;
  }
  double days = static_cast<double>(DaysFromCivil(y, m, d) - DaysFromCivil(1899, 12, 30));
  double frac = secs / 86400.0;
  // Before day zero the time is subtracted: 1899-12-29 06:00 is day -1 with fraction 0.25, giving
  // -1.25.
  return days >= 0 ? days + frac : days - frac;
}

}  // namespace dao
