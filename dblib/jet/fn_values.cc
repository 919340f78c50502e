// The values the dialect's functions take and give: nulls, numbers, dates and texts as Access
// reads them, the results and errors of a call, and UTF-8 characters with the case folding of
// text comparisons.
#include "dblib/jet/fn_common.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dblib/jet/internal.h"

namespace jet::fn {

// ---------------------------------------------------------------------------------------------
// Values.

bool IsNullArg(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }

void ErrorIn(sqlite3_context* ctx, const char* what, const char* fn) {
  std::string m = std::string(what) + " in function " + fn;
  sqlite3_result_error(ctx, m.c_str(), -1);
}
void Mismatch(sqlite3_context* ctx, const char* fn) { ErrorIn(ctx, "Data type mismatch", fn); }
void NullUse(sqlite3_context* ctx, const char* fn) { ErrorIn(ctx, "Invalid use of Null", fn); }
void BadCall(sqlite3_context* ctx, const char* fn) {
  ErrorIn(ctx, "Invalid procedure call or argument", fn);
}

std::string Trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Parses a whole text as a number (surrounding blanks allowed).
bool ParseNumber(std::string_view s, double* out) {
  const Region& r = CurrentRegion();
  std::string t = Trimmed(s);
  if (t.empty()) return false;
  // A currency sign written after the digits, with or without a blank: "1.234,50 €".
  const std::string_view sign = r.currency;
  bool signed_after = false;
  if (r.currency_after && t.size() > sign.size() &&
      t.compare(t.size() - sign.size(), sign.size(), sign) == 0) {
    t = Trimmed(std::string_view(t).substr(0, t.size() - sign.size()));
    signed_after = true;
    if (t.empty()) return false;
  }
  // A text written as the region writes numbers: a currency sign before the digits (after a
  // sign) and thousands separators between digits ("$1,234.50", "-$5"); the decimal
  // separator becomes a point.
  const char dec = r.decimal, sep = r.thousands;
  if (signed_after || dec != '.' || t.find(sep) != std::string::npos ||
      t.find(sign) != std::string::npos) {
    std::string u;
    size_t i = 0;
    if (t[i] == '-' || t[i] == '+') u += t[i++];
    if (!signed_after && t.compare(i, sign.size(), sign) == 0) i += sign.size();
    bool point = false;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == sep) {
        const bool between = !point && i > 0 && i + 1 < t.size() &&
                             std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
                             std::isdigit(static_cast<unsigned char>(t[i + 1]));
        if (!between) return false;
        continue;
      }
      if (c == dec) {
        if (point) return false;
        point = true;
        u += '.';
        continue;
      }
      if (c == '.' || t.compare(i, sign.size(), sign) == 0) return false;
      if (c == 'e' || c == 'E') point = true;
      u += c;
    }
    t = u;
    if (t.empty() || t == "-" || t == "+") return false;
  }
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == nullptr || *end != 0) return false;
  if (t.find_first_of("xXnN") != std::string::npos) return false;  // hex, nan, inf
  *out = v;
  return true;
}

bool ReadDate(std::string_view s, Civil* out) { return ParseDate(s, out, CurrentRegion()); }

std::string TextOf(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return NumberText(sqlite3_value_double(v));
    case SQLITE_NULL:
      return "";
    default: {
      const unsigned char* t = sqlite3_value_text(v);
      return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                        static_cast<size_t>(sqlite3_value_bytes(v)))
                          : std::string();
    }
  }
}

// The text of a value without copying it (valid until the value changes).
std::string_view ViewOf(sqlite3_value* v, std::string* keep) {
  int t = sqlite3_value_type(v);
  if (t == SQLITE_TEXT || t == SQLITE_BLOB) {
    const unsigned char* p = sqlite3_value_text(v);
    return p == nullptr ? std::string_view()
                        : std::string_view(reinterpret_cast<const char*>(p),
                                           static_cast<size_t>(sqlite3_value_bytes(v)));
  }
  *keep = TextOf(v);
  return *keep;
}

// A numeric argument: numbers, and texts that read as numbers. A date text counts as its OLE
// date value, as a date is a number in Access. The caller tests for null first.
bool NumOf(sqlite3_value* v, double* out) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      *out = static_cast<double>(sqlite3_value_int64(v));
      return true;
    case SQLITE_FLOAT:
      *out = sqlite3_value_double(v);
      return true;
    case SQLITE_TEXT: {
      std::string t = TextOf(v);
      if (ParseNumber(t, out)) return true;
      if (LooksLikeStoredDate(t)) {
        Civil c;
        if (ParseDate(t, &c)) {
          *out = ToOle(c);
          return true;
        }
      }
      std::string l = Trimmed(t);
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (l == "true") {
        *out = -1;
        return true;
      }
      if (l == "false") {
        *out = 0;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool DateOf(sqlite3_value* v, Civil* c) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return FromOle(sqlite3_value_double(v), c);
    case SQLITE_TEXT:
      return ReadDate(TextOf(v), c);
    default:
      return false;
  }
}

void ResultDate(sqlite3_context* ctx, const Civil& c, const char* fn) {
  if (!ValidCivil(c)) {
    ErrorIn(ctx, "Date out of range (years 100 to 9999)", fn);
    return;
  }
  std::string s = FormatIso(c);
  sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void ResultOle(sqlite3_context* ctx, double ole, const char* fn) {
  Civil c;
  if (!FromOle(ole, &c)) {
    ErrorIn(ctx, "Date out of range (years 100 to 9999)", fn);
    return;
  }
  ResultDate(ctx, c, fn);
}

void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

bool Fits(sqlite3_context* ctx, size_t bytes) {
  if (bytes <=
      static_cast<size_t>(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1)))
    return true;
  sqlite3_result_error_toobig(ctx);
  return false;
}

// Numbers that are whole stay integers.
void ResultNumber(sqlite3_context* ctx, double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.007199254740992e15) {
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(v));
  } else if (!std::isfinite(v)) {
    sqlite3_result_error(ctx, "Overflow", -1);
  } else {
    sqlite3_result_double(ctx, v);
  }
}

// Round half to even, as Access rounds (Round, CInt, CLng, Mod and \ operands).
double BankRound(double v) { return std::nearbyint(v); }

// Fetches argument k as a number; on failure sets the error and returns false. Null stays for
// the caller to handle.
bool NumArg(sqlite3_context* ctx, sqlite3_value** argv, int k, double* out, const char* fn) {
  if (IsNullArg(argv[k])) {
    NullUse(ctx, fn);
    return false;
  }
  if (!NumOf(argv[k], out)) {
    Mismatch(ctx, fn);
    return false;
  }
  return true;
}

bool DateArg(sqlite3_context* ctx, sqlite3_value** argv, int k, Civil* c, const char* fn) {
  if (!DateOf(argv[k], c)) {
    if (sqlite3_value_type(argv[k]) == SQLITE_TEXT) {
      Mismatch(ctx, fn);
    } else {
      ErrorIn(ctx, "Date out of range (years 100 to 9999)", fn);
    }
    return false;
  }
  return true;
}

bool IsDateText(sqlite3_value* v) {
  return sqlite3_value_type(v) == SQLITE_TEXT && LooksLikeStoredDate(TextOf(v));
}

std::string FixedDecimal(double v, int places) {
  v = std::fabs(v);
  places = std::max(0, std::min(places, 15));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  // The digits without point or exponent, and how many of them are before the point.
  std::string mant = buf;
  int exp10 = 0;
  size_t e = mant.find_first_of("eE");
  if (e != std::string::npos) {
    exp10 = std::atoi(mant.c_str() + e + 1);
    mant.resize(e);
  }
  if (!std::isfinite(v)) return mant;
  size_t dot = mant.find('.');
  std::string whole = dot == std::string::npos ? mant : mant.substr(0, dot);
  std::string digits = whole + (dot == std::string::npos ? "" : mant.substr(dot + 1));
  long point = static_cast<long>(whole.size()) + exp10;
  if (point < 0) {
    digits.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  if (static_cast<long>(digits.size()) < point + places)
    digits.append(static_cast<size_t>(point + places) - digits.size(), '0');
  const size_t keep = static_cast<size_t>(point + places);
  bool up = digits.size() > keep && digits[keep] >= '5';
  digits.resize(keep);
  for (size_t k = keep; up && k-- > 0;) {
    if (digits[k] == '9') {
      digits[k] = '0';
    } else {
      ++digits[k];
      up = false;
    }
  }
  if (up) {
    digits.insert(0, "1");
    ++point;
  }
  std::string w = digits.substr(0, static_cast<size_t>(point));
  size_t lead = w.find_first_not_of('0');
  w = lead == std::string::npos ? "0" : w.substr(lead);
  std::string f = digits.substr(static_cast<size_t>(point));
  return f.empty() ? w : w + "." + f;
}

std::string TextOrDate(sqlite3_value* v) {
  // Only the full form the dialect stores dates in ("YYYY-MM-DD HH:MM:SS") counts: a text that
  // merely holds a day ("2024-01-15") stays as written.
  std::string t = TextOf(v);
  Civil c;
  if (sqlite3_value_type(v) == SQLITE_TEXT && t.size() == 19 && LooksLikeStoredDate(t) &&
      ParseDate(t, &c))
    return GeneralDate(c);
  const char dec = CurrentRegion().decimal;
  if (dec != '.' && sqlite3_value_type(v) == SQLITE_FLOAT)
    for (char& ch : t)
      if (ch == '.') ch = dec;
  return t;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 characters and the case folding used by text comparison (ASCII, Latin-1, Cyrillic).

std::vector<uint32_t> Decode(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      len = 2;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        cp = c;
        len = 1;
      } else {
        for (size_t k = 1; k < len; ++k)
          cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string Encode(const std::vector<uint32_t>& cps, size_t from, size_t to) {
  std::string out;
  to = std::min(to, cps.size());
  for (size_t k = from; k < to; ++k) {
    uint32_t cp = cps[k];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

uint32_t Lower(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}
uint32_t Upper(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

std::vector<uint32_t> Folded(std::vector<uint32_t> v) {
  for (auto& c : v) c = Lower(c);
  return v;
}

namespace {

// For each length k of a prefix of `needle`, the length of the longest proper prefix of it that
// is also a suffix of it: where a search goes on after a mismatch without reading the text again
// (Knuth, Morris and Pratt), so that a search takes time in proportion to the two lengths.
std::vector<size_t> Fallbacks(const std::vector<uint32_t>& needle) {
  std::vector<size_t> fb(needle.size() + 1, 0);
  size_t k = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fb[k];
    if (needle[i] == needle[k]) ++k;
    fb[i + 1] = k;
  }
  return fb;
}

}  // namespace

long Find(const std::vector<uint32_t>& hay, const std::vector<uint32_t>& needle, size_t from) {
  if (needle.size() > hay.size()) return -1;
  if (needle.empty()) return from <= hay.size() ? static_cast<long>(from) : -1;
  const std::vector<size_t> fb = Fallbacks(needle);
  size_t k = 0;
  for (size_t i = from; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fb[k];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return static_cast<long>(i + 1 - k);
  }
  return -1;
}

long FindLast(const std::vector<uint32_t>& hay, const std::vector<uint32_t>& needle, size_t end) {
  end = std::min(end, hay.size());
  if (needle.size() > end) return -1;
  if (needle.empty()) return static_cast<long>(end);
  const std::vector<size_t> fb = Fallbacks(needle);
  long last = -1;
  size_t k = 0;
  for (size_t i = 0; i < end; ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fb[k];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) {
      last = static_cast<long>(i + 1 - k);
      k = fb[k];
    }
  }
  return last;
}

// Whether the optional compare argument asks for a binary (case-sensitive) comparison; the
// default is a text comparison, as in a query.
bool BinaryCompare(sqlite3_value* v) {
  if (v == nullptr || IsNullArg(v)) return false;
  double d;
  return NumOf(v, &d) && d == 0;
}

}  // namespace jet::fn
