// The dialect's functions, registered on every connection with Access's rules for nulls and
// types. A function given a value of the wrong type, or a null where Access refuses one, fails
// the statement with a message naming the function (as Access shows #Error).
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dblib/jet/dates.h"
#include "dblib/jet/internal.h"
#include "dblib/jet/jet.h"
#include "shared/sys.h"

namespace jet {

namespace {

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
  std::string t = Trimmed(s);
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == nullptr || *end != 0) return false;
  if (t.find_first_of("xXnN") != std::string::npos) return false;  // hex, nan, inf
  *out = v;
  return true;
}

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
      return ParseDate(TextOf(v), c);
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
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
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

std::string Encode(const std::vector<uint32_t>& cps, size_t from = 0, size_t to = SIZE_MAX) {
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

// Position (from 0) of `needle` in `hay` at or after `from`, or -1.
long Find(const std::vector<uint32_t>& hay, const std::vector<uint32_t>& needle, size_t from) {
  if (needle.size() > hay.size()) return -1;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i)))
      return static_cast<long>(i);
  }
  return -1;
}

// Whether the optional compare argument asks for a binary (case-sensitive) comparison; the
// default is a text comparison, as in a query.
bool BinaryCompare(sqlite3_value* v) {
  if (v == nullptr || IsNullArg(v)) return false;
  double d;
  return NumOf(v, &d) && d == 0;
}

// ---------------------------------------------------------------------------------------------
// Operators.

void Concat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) && IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  ResultText(ctx, TextOf(argv[0]) + TextOf(argv[1]));
}

bool IsDateText(sqlite3_value* v) {
  return sqlite3_value_type(v) == SQLITE_TEXT && LooksLikeStoredDate(TextOf(v));
}

void Add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  const bool t0 = sqlite3_value_type(argv[0]) == SQLITE_TEXT;
  const bool t1 = sqlite3_value_type(argv[1]) == SQLITE_TEXT;
  const bool d0 = IsDateText(argv[0]), d1 = IsDateText(argv[1]);
  if (t0 && t1 && !(d0 != d1)) {  // two texts are joined
    if (!(d0 && d1)) {
      ResultText(ctx, TextOf(argv[0]) + TextOf(argv[1]));
      return;
    }
  }
  double a, b;
  if (!NumOf(argv[0], &a) || !NumOf(argv[1], &b)) {
    Mismatch(ctx, "+");
    return;
  }
  if (d0 != d1) {
    ResultOle(ctx, a + b, "+");
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER &&
      sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    sqlite3_int64 r;
    if (!__builtin_add_overflow(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), &r)) {
      sqlite3_result_int64(ctx, r);
      return;
    }
  }
  ResultNumber(ctx, a + b);
}

void Sub(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  double a, b;
  if (!NumOf(argv[0], &a) || !NumOf(argv[1], &b)) {
    Mismatch(ctx, "-");
    return;
  }
  const bool d0 = IsDateText(argv[0]), d1 = IsDateText(argv[1]);
  if (d0 && !d1) {
    ResultOle(ctx, a - b, "-");
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER &&
      sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    sqlite3_int64 r;
    if (!__builtin_sub_overflow(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), &r)) {
      sqlite3_result_int64(ctx, r);
      return;
    }
  }
  if (d0 && d1) {
    // Days between two dates, as a fraction of days.
    Civil ca, cb;
    ParseDate(TextOf(argv[0]), &ca);
    ParseDate(TextOf(argv[1]), &cb);
    double sa = static_cast<double>(DaysFromCivil(ca.year, ca.month, ca.day)) * 86400 +
                ca.hour * 3600 + ca.minute * 60 + ca.second;
    double sb = static_cast<double>(DaysFromCivil(cb.year, cb.month, cb.day)) * 86400 +
                cb.hour * 3600 + cb.minute * 60 + cb.second;
    ResultNumber(ctx, (sa - sb) / 86400.0);
    return;
  }
  ResultNumber(ctx, a - b);
}

bool TwoNumbers(sqlite3_context* ctx, sqlite3_value** argv, double* a, double* b, const char* fn) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return false;
  }
  if (!NumOf(argv[0], a) || !NumOf(argv[1], b)) {
    Mismatch(ctx, fn);
    return false;
  }
  return true;
}

void Div(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double a, b;
  if (!TwoNumbers(ctx, argv, &a, &b, "/")) return;
  if (b == 0) {
    sqlite3_result_error(ctx, "Division by zero", -1);
    return;
  }
  double r = a / b;
  if (!std::isfinite(r)) {
    sqlite3_result_error(ctx, "Overflow", -1);
    return;
  }
  sqlite3_result_double(ctx, r);
}

bool IntOperands(sqlite3_context* ctx, sqlite3_value** argv, sqlite3_int64* a, sqlite3_int64* b,
                 const char* fn) {
  double x, y;
  if (!TwoNumbers(ctx, argv, &x, &y, fn)) return false;
  x = BankRound(x);
  y = BankRound(y);
  if (std::fabs(x) > 9.2e18 || std::fabs(y) > 9.2e18) {
    sqlite3_result_error(ctx, "Overflow", -1);
    return false;
  }
  *a = static_cast<sqlite3_int64>(x);
  *b = static_cast<sqlite3_int64>(y);
  if (*b == 0) {
    sqlite3_result_error(ctx, "Division by zero", -1);
    return false;
  }
  return true;
}

void IntDiv(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_int64 a, b;
  if (!IntOperands(ctx, argv, &a, &b, "\\")) return;
  if (b == -1) {
    sqlite3_result_int64(ctx, -a);
    return;
  }
  sqlite3_result_int64(ctx, a / b);
}

void Mod(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_int64 a, b;
  if (!IntOperands(ctx, argv, &a, &b, "Mod")) return;
  sqlite3_result_int64(ctx, b == -1 ? 0 : a % b);
}

void Pow(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double a, b;
  if (!TwoNumbers(ctx, argv, &a, &b, "^")) return;
  if (a < 0 && b != std::trunc(b)) {
    BadCall(ctx, "^");
    return;
  }
  if (a == 0 && b < 0) {
    sqlite3_result_error(ctx, "Division by zero", -1);
    return;
  }
  double r = std::pow(a, b);
  if (!std::isfinite(r)) {
    sqlite3_result_error(ctx, "Overflow", -1);
    return;
  }
  ResultNumber(ctx, r);
}

// ---------------------------------------------------------------------------------------------
// LIKE with the dialect's wildcards: * any run, ? one character, # one digit, [list], [!list]
// and ranges [a-z]; compared without regard to case.

struct PatternItem {
  enum Kind { kChar, kAny, kOne, kDigit, kSet } kind = kChar;
  uint32_t ch = 0;
  bool negate = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

bool CompilePattern(std::string_view p, std::vector<PatternItem>* out) {
  std::vector<uint32_t> cps = Folded(Decode(p));
  for (size_t i = 0; i < cps.size(); ++i) {
    PatternItem it;
    it.kind = PatternItem::kChar;
    uint32_t c = cps[i];
    if (c == '*') {
      it.kind = PatternItem::kAny;
    } else if (c == '?') {
      it.kind = PatternItem::kOne;
    } else if (c == '#') {
      it.kind = PatternItem::kDigit;
    } else if (c == '[') {
      it.kind = PatternItem::kSet;
      size_t j = i + 1;
      if (j < cps.size() && cps[j] == '!') {
        it.negate = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      for (; j < cps.size(); ++j) {
        if (cps[j] == ']' && !first) {
          closed = true;
          break;
        }
        if (cps[j] == ']' && first) {  // "[]" matches nothing special: an empty list
          closed = true;
          break;
        }
        first = false;
        uint32_t lo = cps[j], hi = cps[j];
        if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
          hi = cps[j + 2];
          j += 2;
          if (hi < lo) return false;
        }
        it.ranges.emplace_back(lo, hi);
      }
      if (!closed) return false;
      i = j;
      if (it.ranges.empty() && !it.negate) continue;  // "[]" is the empty string
    } else {
      it.ch = c;
    }
    out->push_back(std::move(it));
  }
  return true;
}

bool MatchOne(const PatternItem& it, uint32_t c) {
  switch (it.kind) {
    case PatternItem::kChar:
      return it.ch == c;
    case PatternItem::kOne:
      return true;
    case PatternItem::kDigit:
      return c >= '0' && c <= '9';
    case PatternItem::kSet: {
      bool in = false;
      for (const auto& [lo, hi] : it.ranges) in = in || (c >= lo && c <= hi);
      return in != it.negate;
    }
    case PatternItem::kAny:
      return true;
  }
  return false;
}

// Reads one UTF-8 character at s[*i] and moves past it.
uint32_t NextChar(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (*i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return cp;
}

// Matches text `s` (UTF-8, folded while read) against a compiled pattern, backtracking to the
// last '*'.
bool Match(const std::vector<PatternItem>& p, std::string_view s) {
  size_t pi = 0, si = 0, star = SIZE_MAX, mark = 0;
  while (si < s.size()) {
    size_t next = si;
    uint32_t c = Lower(NextChar(s, &next));
    if (pi < p.size() && p[pi].kind == PatternItem::kAny) {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && MatchOne(p[pi], c)) {
      ++pi;
      si = next;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      NextChar(s, &mark);
      si = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == PatternItem::kAny) ++pi;
  return pi == p.size();
}

void FreePattern(void* p) { delete static_cast<std::vector<PatternItem>*>(p); }

void Like(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  auto* pat = static_cast<std::vector<PatternItem>*>(sqlite3_get_auxdata(ctx, 1));
  if (pat == nullptr) {
    auto* made = new std::vector<PatternItem>();
    if (!CompilePattern(TextOf(argv[1]), made)) {
      delete made;
      sqlite3_result_error(ctx, "Invalid pattern string in LIKE", -1);
      return;
    }
    sqlite3_set_auxdata(ctx, 1, made, FreePattern);
    pat = static_cast<std::vector<PatternItem>*>(sqlite3_get_auxdata(ctx, 1));
    if (pat == nullptr) {  // SQLite could not keep it: compile again for this call
      std::vector<PatternItem> local;
      CompilePattern(TextOf(argv[1]), &local);
      std::string keep;
      sqlite3_result_int(ctx, Match(local, ViewOf(argv[0], &keep)) ? 1 : 0);
      return;
    }
  }
  std::string keep;
  sqlite3_result_int(ctx, Match(*pat, ViewOf(argv[0], &keep)) ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Tests and conversions.

void IsNumeric(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  int t = sqlite3_value_type(argv[0]);
  bool yes = t == SQLITE_INTEGER || t == SQLITE_FLOAT ||
             (t == SQLITE_TEXT && ParseNumber(TextOf(argv[0]), &d));
  sqlite3_result_int(ctx, yes ? -1 : 0);
}

void IsDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Civil c;
  bool yes = sqlite3_value_type(argv[0]) == SQLITE_TEXT && ParseDate(TextOf(argv[0]), &c);
  sqlite3_result_int(ctx, yes ? -1 : 0);
}

void CBool(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "CBool")) return;
  sqlite3_result_int(ctx, d != 0 ? -1 : 0);
}

void CWhole(sqlite3_context* ctx, sqlite3_value** argv, double lo, double hi, const char* fn) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, fn)) return;
  d = BankRound(d);
  if (d < lo || d > hi) {
    ErrorIn(ctx, "Overflow", fn);
    return;
  }
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(d));
}
void CByte(sqlite3_context* ctx, int, sqlite3_value** argv) { CWhole(ctx, argv, 0, 255, "CByte"); }
void CInt(sqlite3_context* ctx, int, sqlite3_value** argv) {
  CWhole(ctx, argv, -32768, 32767, "CInt");
}
void CLng(sqlite3_context* ctx, int, sqlite3_value** argv) {
  CWhole(ctx, argv, -2147483648.0, 2147483647.0, "CLng");
}
void CSng(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "CSng")) return;
  if (std::fabs(d) > 3.402823466e38) {
    ErrorIn(ctx, "Overflow", "CSng");
    return;
  }
  // A Single keeps about 7 digits; the value is given back as the nearest double of that.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(static_cast<float>(d)));
  sqlite3_result_double(ctx, std::strtod(buf, nullptr));
}
void CDbl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "CDbl")) return;
  sqlite3_result_double(ctx, d);
}
void CCur(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "CCur")) return;
  if (std::fabs(d) > 922337203685477.0) {
    ErrorIn(ctx, "Overflow", "CCur");
    return;
  }
  sqlite3_result_double(ctx, BankRound(d * 10000.0) / 10000.0);
}
void CDec(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "CDec")) return;
  ResultNumber(ctx, d);
}
void CStr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) {
    NullUse(ctx, "CStr");
    return;
  }
  ResultText(ctx, TextOf(argv[0]));
}
void CDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) {
    NullUse(ctx, "CDate");
    return;
  }
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, "CDate")) return;
  ResultDate(ctx, c, "CDate");
}
void CVar(sqlite3_context* ctx, int, sqlite3_value** argv) { sqlite3_result_value(ctx, argv[0]); }

bool IsDateText(sqlite3_value* v);

// A value written to a Date field: dates in any accepted text form, and numbers (OLE date
// values), are stored as "YYYY-MM-DD HH:MM:SS"; anything else is refused.
void ToDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  Civil c;
  if (!DateOf(argv[0], &c)) {
    if (sqlite3_value_type(argv[0]) == SQLITE_TEXT || sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
      std::string m = "Data type mismatch: '" + TextOf(argv[0]) + "' is not a date";
      return sqlite3_result_error(ctx, m.c_str(), -1);
    }
    return sqlite3_result_error(ctx, "Date out of range (years 100 to 9999)", -1);
  }
  ResultDate(ctx, c, "a Date field");
}

// jet_datearg(field, text): the text as a stored date when the field's value is a stored date,
// else the text unchanged (a text field compares with the text as written).
void DateArgFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Civil c;
  if (IsDateText(argv[0]) && ParseDate(TextOf(argv[1]), &c))
    return ResultDate(ctx, c, "a comparison");
  sqlite3_result_value(ctx, argv[1]);
}

// A value written to a Yes/No field: any number other than 0 is True (-1); a Yes/No field holds
// no null, so null is False.
void ToBool(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_int(ctx, 0);
  double d;
  if (!NumOf(argv[0], &d)) {
    std::string m = "Data type mismatch: '" + TextOf(argv[0]) + "' is not a Yes/No value";
    return sqlite3_result_error(ctx, m.c_str(), -1);
  }
  sqlite3_result_int(ctx, d != 0 ? -1 : 0);
}

void Val(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) {
    NullUse(ctx, "Val");
    return;
  }
  int t = sqlite3_value_type(argv[0]);
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  // Val reads a number from the start of the text, skipping blanks, and stops at the first
  // character that cannot continue it.
  std::string s;
  for (char c : TextOf(argv[0])) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += c;
  }
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
    int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
    long long v = std::strtoll(s.c_str() + 2, nullptr, base);
    sqlite3_result_int64(ctx, v);
    return;
  }
  size_t i = 0;
  std::string num;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) num += s[i++];
  bool dot = false, digits = false;
  while (i < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] == '.' && !dot))) {
    if (s[i] == '.')
      dot = true;
    else
      digits = true;
    num += s[i++];
  }
  if (digits && i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    std::string e = "e";
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) e += s[j++];
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) e += s[j++];
      num += e;
    }
  }
  double v = digits ? std::strtod(num.c_str(), nullptr) : 0.0;
  sqlite3_result_double(ctx, v);
}

void Str(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) {
    sqlite3_result_null(ctx);
    return;
  }
  double d;
  if (!NumOf(argv[0], &d)) {
    Mismatch(ctx, "Str");
    return;
  }
  std::string s = NumberText(d);
  ResultText(ctx, d >= 0 ? " " + s : s);
}

// ---------------------------------------------------------------------------------------------
// Text.

// Argument k as a whole number of characters; null is refused.
bool CountArg(sqlite3_context* ctx, sqlite3_value** argv, int k, long* out, const char* fn) {
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  d = BankRound(d);
  if (d < 0 || d > 2147483647.0) {
    BadCall(ctx, fn);
    return false;
  }
  *out = static_cast<long>(d);
  return true;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset just after the first `n` characters of UTF-8 text `s` (or its size).
size_t CharOffset(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && IsContinuation(s[i])) ++i;
    --n;
  }
  return i;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !IsContinuation(c);
  return n;
}

void ResultView(sqlite3_context* ctx, std::string_view s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void Left(sqlite3_context* ctx, int, sqlite3_value** argv) {
  long n;
  if (!CountArg(ctx, argv, 1, &n, "Left")) return;
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string keep;
  std::string_view s = ViewOf(argv[0], &keep);
  ResultView(ctx, s.substr(0, CharOffset(s, static_cast<size_t>(n))));
}

void Right(sqlite3_context* ctx, int, sqlite3_value** argv) {
  long n;
  if (!CountArg(ctx, argv, 1, &n, "Right")) return;
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string keep;
  std::string_view s = ViewOf(argv[0], &keep);
  size_t count = CharCount(s);
  size_t skip = count > static_cast<size_t>(n) ? count - static_cast<size_t>(n) : 0;
  ResultView(ctx, s.substr(CharOffset(s, skip)));
}

void Mid(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  long start, len = -1;
  if (!CountArg(ctx, argv, 1, &start, "Mid")) return;
  if (start < 1) return BadCall(ctx, "Mid");
  if (argc > 2 && !CountArg(ctx, argv, 2, &len, "Mid")) return;
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string keep;
  std::string_view s = ViewOf(argv[0], &keep);
  std::string_view rest = s.substr(CharOffset(s, static_cast<size_t>(start - 1)));
  ResultView(ctx, len < 0 ? rest : rest.substr(0, CharOffset(rest, static_cast<size_t>(len))));
}

void Len(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string keep;
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(CharCount(ViewOf(argv[0], &keep))));
}

void InStr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  long start = 1;
  int a = 0;
  if (argc >= 3) {
    if (!CountArg(ctx, argv, 0, &start, "InStr")) return;
    if (start < 1) return BadCall(ctx, "InStr");
    a = 1;
  }
  if (IsNullArg(argv[a]) || IsNullArg(argv[a + 1])) return sqlite3_result_null(ctx);
  bool binary = argc == 4 && BinaryCompare(argv[3]);
  auto hay = Decode(TextOf(argv[a]));
  auto needle = Decode(TextOf(argv[a + 1]));
  if (!binary) {
    hay = Folded(hay);
    needle = Folded(needle);
  }
  if (static_cast<size_t>(start) > hay.size()) return sqlite3_result_int(ctx, 0);
  if (needle.empty()) return sqlite3_result_int64(ctx, start);
  long p = Find(hay, needle, static_cast<size_t>(start - 1));
  sqlite3_result_int64(ctx, p < 0 ? 0 : p + 1);
}

void InStrRev(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  double sd = -1;
  if (argc > 2 && !NumArg(ctx, argv, 2, &sd, "InStrRev")) return;
  long start = static_cast<long>(BankRound(sd));
  if (start == 0 || start < -1) return BadCall(ctx, "InStrRev");
  bool binary = argc == 4 && BinaryCompare(argv[3]);
  auto hay = Decode(TextOf(argv[0]));
  auto needle = Decode(TextOf(argv[1]));
  if (!binary) {
    hay = Folded(hay);
    needle = Folded(needle);
  }
  if (start == -1) start = static_cast<long>(hay.size());
  if (static_cast<size_t>(start) > hay.size()) return sqlite3_result_int(ctx, 0);
  if (needle.empty()) return sqlite3_result_int64(ctx, start);
  for (long i = start - static_cast<long>(needle.size()); i >= 0; --i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + i))
      return sqlite3_result_int64(ctx, i + 1);
  }
  sqlite3_result_int(ctx, 0);
}

void Case(sqlite3_context* ctx, sqlite3_value** argv, bool upper) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  auto cps = Decode(TextOf(argv[0]));
  for (auto& c : cps) c = upper ? Upper(c) : Lower(c);
  ResultText(ctx, Encode(cps));
}
void LCase(sqlite3_context* ctx, int, sqlite3_value** argv) { Case(ctx, argv, false); }
void UCase(sqlite3_context* ctx, int, sqlite3_value** argv) { Case(ctx, argv, true); }

void TrimSides(sqlite3_context* ctx, sqlite3_value** argv, bool left, bool right) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string s = TextOf(argv[0]);
  size_t a = 0, b = s.size();
  if (left)
    while (a < b && s[a] == ' ') ++a;
  if (right)
    while (b > a && s[b - 1] == ' ') --b;
  ResultText(ctx, s.substr(a, b - a));
}
void Trim(sqlite3_context* ctx, int, sqlite3_value** argv) { TrimSides(ctx, argv, true, true); }
void LTrim(sqlite3_context* ctx, int, sqlite3_value** argv) { TrimSides(ctx, argv, true, false); }
void RTrim(sqlite3_context* ctx, int, sqlite3_value** argv) { TrimSides(ctx, argv, false, true); }

constexpr long kMaxBuilt = 1 << 20;  // the longest text Space and String build

void Space(sqlite3_context* ctx, int, sqlite3_value** argv) {
  long n;
  if (!CountArg(ctx, argv, 0, &n, "Space")) return;
  if (n > kMaxBuilt) return BadCall(ctx, "Space");
  ResultText(ctx, std::string(static_cast<size_t>(n), ' '));
}

void StringFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  long n;
  if (!CountArg(ctx, argv, 0, &n, "String")) return;
  if (n > kMaxBuilt) return BadCall(ctx, "String");
  if (IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  std::vector<uint32_t> one;
  if (sqlite3_value_type(argv[1]) == SQLITE_TEXT) {
    auto cps = Decode(TextOf(argv[1]));
    if (cps.empty()) return BadCall(ctx, "String");
    one.push_back(cps[0]);
  } else {
    double d;
    if (!NumOf(argv[1], &d)) return Mismatch(ctx, "String");
    long code = static_cast<long>(BankRound(d));
    if (code < 0 || code > 255) return BadCall(ctx, "String");
    one.push_back(static_cast<uint32_t>(code));
  }
  std::string c = Encode(one);
  std::string r;
  r.reserve(c.size() * static_cast<size_t>(n));
  for (long k = 0; k < n; ++k) r += c;
  ResultText(ctx, r);
}

void Replace(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int k = 0; k < 3; ++k) {
    if (IsNullArg(argv[k])) return NullUse(ctx, "Replace");
  }
  long start = 1, count = -1;
  if (argc > 3 && !CountArg(ctx, argv, 3, &start, "Replace")) return;
  if (start < 1) return BadCall(ctx, "Replace");
  if (argc > 4) {
    double d;
    if (!NumArg(ctx, argv, 4, &d, "Replace")) return;
    count = static_cast<long>(BankRound(d));
    if (count < -1) return BadCall(ctx, "Replace");
  }
  bool binary = argc > 5 && BinaryCompare(argv[5]);
  auto s = Decode(TextOf(argv[0]));
  auto find = Decode(TextOf(argv[1]));
  auto with = Decode(TextOf(argv[2]));
  if (static_cast<size_t>(start) > s.size()) return ResultText(ctx, "");
  std::vector<uint32_t> src(s.begin() + (start - 1), s.end());
  if (find.empty() || count == 0) return ResultText(ctx, Encode(src));
  auto hay = binary ? src : Folded(src);
  auto needle = binary ? find : Folded(find);
  std::vector<uint32_t> out;
  size_t i = 0;
  long done = 0;
  while (i < src.size()) {
    if ((count < 0 || done < count) && i + needle.size() <= hay.size() &&
        std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) {
      out.insert(out.end(), with.begin(), with.end());
      i += needle.size();
      ++done;
    } else {
      out.push_back(src[i++]);
    }
  }
  ResultText(ctx, Encode(out));
}

void StrComp(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  bool binary = argc > 2 && BinaryCompare(argv[2]);
  auto a = Decode(TextOf(argv[0]));
  auto b = Decode(TextOf(argv[1]));
  if (!binary) {
    a = Folded(a);
    b = Folded(b);
  }
  int r = a < b ? -1 : (b < a ? 1 : 0);
  sqlite3_result_int(ctx, r);
}

void StrReverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "StrReverse");
  auto cps = Decode(TextOf(argv[0]));
  std::reverse(cps.begin(), cps.end());
  ResultText(ctx, Encode(cps));
}

void Chr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "Chr")) return;
  long code = static_cast<long>(BankRound(d));
  if (code < 0 || code > 255) return BadCall(ctx, "Chr");
  ResultText(ctx, Encode({static_cast<uint32_t>(code)}));
}

void Asc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "Asc");
  auto cps = Decode(TextOf(argv[0]));
  if (cps.empty()) return BadCall(ctx, "Asc");
  sqlite3_result_int64(ctx, cps[0]);
}

// ---------------------------------------------------------------------------------------------
// Dates.

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

// Day of the week, 1 = Sunday.
int DayOfWeek(const Civil& c) {
  int64_t d = DaysFromCivil(c.year, c.month, c.day);
  return static_cast<int>(((d % 7) + 7 + 6) % 7) + 1;
}

// Weekday relative to a first day of the week (1 = Sunday ... 7 = Saturday; 0 = Sunday).
int WeekdayFrom(const Civil& c, int first) {
  if (first == 0) first = 1;
  return (DayOfWeek(c) - first + 7) % 7 + 1;
}

bool FirstDayArg(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, int* first,
                 const char* fn) {
  *first = 1;
  if (argc <= k || IsNullArg(argv[k])) return true;
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  if (d < 0 || d > 7) {
    BadCall(ctx, fn);
    return false;
  }
  *first = static_cast<int>(d);
  if (*first == 0) *first = 1;
  return true;
}

// The firstweekofyear argument: 1 (or 0, the system's) the week holding 1 January, 2 the first
// week with four days of the year, 3 the first whole week.
bool FirstWeekArg(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, int* week1,
                  const char* fn) {
  *week1 = 1;
  if (argc <= k || IsNullArg(argv[k])) return true;
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  if (d < 0 || d > 3) {
    BadCall(ctx, fn);
    return false;
  }
  *week1 = static_cast<int>(d);
  if (*week1 == 0) *week1 = 1;
  return true;
}

void NowParts(Civil* c) {
  time_t t = kiv::sys::Api().time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  c->year = tm.tm_year + 1900;
  c->month = tm.tm_mon + 1;
  c->day = tm.tm_mday;
  c->hour = tm.tm_hour;
  c->minute = tm.tm_min;
  c->second = tm.tm_sec;
}

void DateFn(sqlite3_context* ctx, int, sqlite3_value**) {
  Civil c;
  NowParts(&c);
  c.hour = c.minute = c.second = 0;
  ResultDate(ctx, c, "Date");
}
void TimeFn(sqlite3_context* ctx, int, sqlite3_value**) {
  Civil c;
  NowParts(&c);
  c.year = 1899;
  c.month = 12;
  c.day = 30;
  ResultDate(ctx, c, "Time");
}
void NowFn(sqlite3_context* ctx, int, sqlite3_value**) {
  Civil c;
  NowParts(&c);
  ResultDate(ctx, c, "Now");
}

// One part of a date argument; null gives null.
template <int Part>
void DatePartOf(sqlite3_context* ctx, int, sqlite3_value** argv) {
  static const char* const kNames[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, kNames[Part])) return;
  const int v[] = {c.year, c.month, c.day, c.hour, c.minute, c.second};
  sqlite3_result_int(ctx, v[Part]);
}

void Weekday(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  Civil c;
  int first;
  if (!DateArg(ctx, argv, 0, &c, "Weekday")) return;
  if (!FirstDayArg(ctx, argc, argv, 1, &first, "Weekday")) return;
  sqlite3_result_int(ctx, WeekdayFrom(c, first));
}

bool Abbrev(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, bool* abbrev,
            const char* fn) {
  *abbrev = false;
  if (argc <= k || IsNullArg(argv[k])) return true;
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  *abbrev = d != 0;
  return true;
}

void WeekdayName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  double d;
  bool ab;
  int first;
  if (!NumArg(ctx, argv, 0, &d, "WeekdayName")) return;
  if (!Abbrev(ctx, argc, argv, 1, &ab, "WeekdayName")) return;
  if (!FirstDayArg(ctx, argc, argv, 2, &first, "WeekdayName")) return;
  int n = static_cast<int>(BankRound(d));
  if (n < 1 || n > 7) return BadCall(ctx, "WeekdayName");
  std::string name = kDays[(n - 1 + first - 1) % 7];
  ResultText(ctx, ab ? name.substr(0, 3) : name);
}

void MonthName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  double d;
  bool ab;
  if (!NumArg(ctx, argv, 0, &d, "MonthName")) return;
  if (!Abbrev(ctx, argc, argv, 1, &ab, "MonthName")) return;
  int n = static_cast<int>(BankRound(d));
  if (n < 1 || n > 12) return BadCall(ctx, "MonthName");
  std::string name = kMonths[n - 1];
  ResultText(ctx, ab ? name.substr(0, 3) : name);
}

std::string IntervalOf(sqlite3_value* v) {
  std::string s = Trimmed(TextOf(v));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Seconds since 30 December 1899 of a date (negative before it), for the time intervals.
int64_t SecondsOf(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil FromSeconds(int64_t s) {
  Civil c;
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rest = s - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void DateAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DateAdd");
  if (IsNullArg(argv[1]) || IsNullArg(argv[2])) return sqlite3_result_null(ctx);
  std::string iv = IntervalOf(argv[0]);
  double nd;
  if (!NumOf(argv[1], &nd)) return Mismatch(ctx, "DateAdd");
  Civil c;
  if (!DateArg(ctx, argv, 2, &c, "DateAdd")) return;
  if (std::fabs(nd) > 1e8 * 86400)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateAdd");
  int64_t n = static_cast<int64_t>(BankRound(nd));
  auto add_months = [&](int64_t months) {
    int64_t total = static_cast<int64_t>(c.year) * 12 + (c.month - 1) + months;
    if (total < 0 || total > 12 * 10000) return false;
    c.year = static_cast<int>(total / 12);
    c.month = static_cast<int>(total % 12) + 1;
    c.day = std::min(c.day, DaysInMonth(c.year, c.month));
    return true;
  };
  bool ok = true;
  if (iv == "yyyy") {
    ok = add_months(n * 12);
  } else if (iv == "q") {
    ok = add_months(n * 3);
  } else if (iv == "m") {
    ok = add_months(n);
  } else if (iv == "d" || iv == "y" || iv == "w") {
    c = FromSeconds(SecondsOf(c) + n * 86400);
  } else if (iv == "ww") {
    c = FromSeconds(SecondsOf(c) + n * 7 * 86400);
  } else if (iv == "h") {
    c = FromSeconds(SecondsOf(c) + n * 3600);
  } else if (iv == "n") {
    c = FromSeconds(SecondsOf(c) + n * 60);
  } else if (iv == "s") {
    c = FromSeconds(SecondsOf(c) + n);
  } else {
    return BadCall(ctx, "DateAdd");
  }
  if (!ok) return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateAdd");
  ResultDate(ctx, c, "DateAdd");
}

// Start (in days) of the week holding day `days`, weeks beginning on `first` (1 = Sunday).
int64_t WeekStart(int64_t days, int first) {
  int dow = static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
  return days - (dow - first + 7) % 7;
}

// Week of the year of day `days` of `year`, weeks beginning on `first` (1 = Sunday) and week 1
// chosen by `week1` (see FirstWeekArg). A day before week 1 is in the last week of the year
// before (DatePart("ww", #1/1/2021#, 2, 2) is 53).
int64_t WeekOfYear(int64_t days, int year, int first, int week1) {
  auto week1_start = [first, week1](int y) {
    int64_t jan1 = DaysFromCivil(y, 1, 1);
    int64_t s = WeekStart(jan1, first);
    if ((week1 == 2 && jan1 - s >= 4) || (week1 == 3 && s != jan1)) s += 7;
    return s;
  };
  int64_t s = week1_start(year);
  if (days < s) s = week1_start(year - 1);
  return (WeekStart(days, first) - s) / 7 + 1;
}

void DateDiff(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DateDiff");
  if (IsNullArg(argv[1]) || IsNullArg(argv[2])) return sqlite3_result_null(ctx);
  std::string iv = IntervalOf(argv[0]);
  Civil a, b;
  int first;
  if (!DateArg(ctx, argv, 1, &a, "DateDiff") || !DateArg(ctx, argv, 2, &b, "DateDiff")) return;
  int week1;  // checked, but a count of week starts does not depend on it
  if (!FirstDayArg(ctx, argc, argv, 3, &first, "DateDiff")) return;
  if (!FirstWeekArg(ctx, argc, argv, 4, &week1, "DateDiff")) return;
  int64_t da = DaysFromCivil(a.year, a.month, a.day), db = DaysFromCivil(b.year, b.month, b.day);
  int64_t r;
  if (iv == "yyyy") {
    r = b.year - a.year;
  } else if (iv == "q") {
    r = (b.year * 4 + (b.month - 1) / 3) - (a.year * 4 + (a.month - 1) / 3);
  } else if (iv == "m") {
    r = (b.year * 12 + b.month) - (a.year * 12 + a.month);
  } else if (iv == "d" || iv == "y") {
    r = db - da;
  } else if (iv == "w") {
    r = (db - da) / 7;
  } else if (iv == "ww") {
    r = (WeekStart(db, first) - WeekStart(da, first)) / 7;
  } else if (iv == "h") {
    r = FloorDiv(SecondsOf(b), 3600) - FloorDiv(SecondsOf(a), 3600);
  } else if (iv == "n") {
    r = FloorDiv(SecondsOf(b), 60) - FloorDiv(SecondsOf(a), 60);
  } else if (iv == "s") {
    r = SecondsOf(b) - SecondsOf(a);
  } else {
    return BadCall(ctx, "DateDiff");
  }
  sqlite3_result_int64(ctx, r);
}

void DatePart(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DatePart");
  if (IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  std::string iv = IntervalOf(argv[0]);
  Civil c;
  int first;
  if (!DateArg(ctx, argv, 1, &c, "DatePart")) return;
  int week1;
  if (!FirstDayArg(ctx, argc, argv, 2, &first, "DatePart")) return;
  if (!FirstWeekArg(ctx, argc, argv, 3, &week1, "DatePart")) return;
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  int64_t jan1 = DaysFromCivil(c.year, 1, 1);
  int64_t r;
  if (iv == "yyyy")
    r = c.year;
  else if (iv == "q")
    r = (c.month - 1) / 3 + 1;
  else if (iv == "m")
    r = c.month;
  else if (iv == "y")
    r = days - jan1 + 1;
  else if (iv == "d")
    r = c.day;
  else if (iv == "w")
    r = WeekdayFrom(c, first);
  else if (iv == "ww")
    r = WeekOfYear(days, c.year, first, week1);
  else if (iv == "h")
    r = c.hour;
  else if (iv == "n")
    r = c.minute;
  else if (iv == "s")
    r = c.second;
  else
    return BadCall(ctx, "DatePart");
  sqlite3_result_int64(ctx, r);
}

void DateSerial(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double y, m, d;
  if (!NumArg(ctx, argv, 0, &y, "DateSerial") || !NumArg(ctx, argv, 1, &m, "DateSerial") ||
      !NumArg(ctx, argv, 2, &d, "DateSerial"))
    return;
  int64_t yy = static_cast<int64_t>(BankRound(y));
  if (yy >= 0 && yy < 30)
    yy += 2000;
  else if (yy >= 30 && yy < 100)
    yy += 1900;
  if (std::fabs(m) > 1e6 || std::fabs(d) > 1e8 || yy < 0 || yy > 20000)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateSerial");
  int64_t total = yy * 12 + static_cast<int64_t>(BankRound(m)) - 1;
  int64_t year = FloorDiv(total, 12);
  int month = static_cast<int>(total - year * 12) + 1;
  if (year < kMinYear || year > kMaxYear)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateSerial");
  int64_t days =
      DaysFromCivil(static_cast<int>(year), month, 1) + static_cast<int64_t>(BankRound(d)) - 1;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  ResultDate(ctx, c, "DateSerial");
}

void TimeSerial(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double h, m, s;
  if (!NumArg(ctx, argv, 0, &h, "TimeSerial") || !NumArg(ctx, argv, 1, &m, "TimeSerial") ||
      !NumArg(ctx, argv, 2, &s, "TimeSerial"))
    return;
  double total = BankRound(h) * 3600 + BankRound(m) * 60 + BankRound(s);
  if (std::fabs(total) > 1e12)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "TimeSerial");
  Civil c = FromSeconds(static_cast<int64_t>(total));
  ResultDate(ctx, c, "TimeSerial");
}

void DateValue(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DateValue");
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, "DateValue")) return;
  c.hour = c.minute = c.second = 0;
  ResultDate(ctx, c, "DateValue");
}

void TimeValue(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "TimeValue");
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, "TimeValue")) return;
  c.year = 1899;
  c.month = 12;
  c.day = 30;
  ResultDate(ctx, c, "TimeValue");
}

// ---------------------------------------------------------------------------------------------
// Format.

std::string Pad2(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Expands a date pattern; `pattern` has been split from its quoted literals already by the
// caller (literal runs come as is through `lit`).
// `first` and `week1` are Format's firstdayofweek and firstweekofyear (for "w" and "ww").
std::string FormatDatePattern(const Civil& c, std::string_view f, int first = 1, int week1 = 1);

std::string GeneralDate(const Civil& c) {
  const bool has_time = c.hour != 0 || c.minute != 0 || c.second != 0;
  const bool base_day = c.year == 1899 && c.month == 12 && c.day == 30;
  if (base_day && has_time) return FormatDatePattern(c, "h:nn:ss AM/PM");
  if (!has_time) return FormatDatePattern(c, "m/d/yyyy");
  return FormatDatePattern(c, "m/d/yyyy h:nn:ss AM/PM");
}

bool StartsNoCase(std::string_view s, size_t i, std::string_view w) {
  if (i + w.size() > s.size()) return false;
  for (size_t k = 0; k < w.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[i + k])) !=
        std::tolower(static_cast<unsigned char>(w[k])))
      return false;
  }
  return true;
}

std::string FormatDatePattern(const Civil& c, std::string_view f, int first, int week1) {
  std::string out;
  bool ampm = false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (StartsNoCase(f, i, "am/pm") || StartsNoCase(f, i, "a/p") || StartsNoCase(f, i, "ampm"))
      ampm = true;
  }
  bool after_hour = false;
  for (size_t i = 0; i < f.size();) {
    char ch = f[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t run = 1;
    while (i + run < f.size() && std::tolower(static_cast<unsigned char>(f[i + run])) == lc) ++run;
    if (ch == '\\' && i + 1 < f.size()) {
      out += f[i + 1];
      i += 2;
      continue;
    }
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size();
      out += std::string(f.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (StartsNoCase(f, i, "am/pm")) {
      bool upper = f[i] == 'A';
      out += c.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    if (StartsNoCase(f, i, "a/p")) {
      bool upper = f[i] == 'A';
      out += c.hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
      i += 3;
      continue;
    }
    if (StartsNoCase(f, i, "ampm")) {
      out += c.hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    int hour = ampm ? h12 : c.hour;
    switch (lc) {
      case 'y':
        if (run >= 4)
          out += std::to_string(c.year), run = 4;
        else if (run >= 2)
          out += Pad2(c.year % 100), run = 2;
        else
          out += std::to_string(DaysFromCivil(c.year, c.month, c.day) -
                                DaysFromCivil(c.year, 1, 1) + 1);
        break;
      case 'q':
        out += std::to_string((c.month - 1) / 3 + 1);
        run = 1;
        break;
      case 'm': {
        // m after an hour, or before seconds, is minutes
        size_t j = i + run;
        while (j < f.size() && (f[j] == ':' || f[j] == ' ')) ++j;
        bool minutes =
            run <= 2 &&
            (after_hour || (j < f.size() && std::tolower(static_cast<unsigned char>(f[j])) == 's'));
        if (minutes)
          out += run == 2 ? Pad2(c.minute) : std::to_string(c.minute);
        else if (run >= 4)
          out += kMonths[c.month - 1], run = 4;
        else if (run == 3)
          out += std::string(kMonths[c.month - 1]).substr(0, 3);
        else if (run == 2)
          out += Pad2(c.month);
        else
          out += std::to_string(c.month);
        after_hour = false;
        break;
      }
      case 'd':
        if (run >= 6)
          out += FormatDatePattern(c, "dddd, mmmm d, yyyy"), run = 6;
        else if (run == 5)
          out += FormatDatePattern(c, "m/d/yyyy");
        else if (run == 4)
          out += kDays[DayOfWeek(c) - 1];
        else if (run == 3)
          out += std::string(kDays[DayOfWeek(c) - 1]).substr(0, 3);
        else if (run == 2)
          out += Pad2(c.day);
        else
          out += std::to_string(c.day);
        break;
      case 'w':
        if (run >= 2) {
          int64_t days = DaysFromCivil(c.year, c.month, c.day);
          out += std::to_string(WeekOfYear(days, c.year, first, week1));
          run = 2;
        } else {
          out += std::to_string(WeekdayFrom(c, first));
        }
        break;
      case 'h':
        out += run >= 2 ? Pad2(hour) : std::to_string(hour);
        run = std::min<size_t>(run, 2);
        after_hour = true;
        i += run;
        continue;
      case 'n':
        out += run >= 2 ? Pad2(c.minute) : std::to_string(c.minute);
        run = std::min<size_t>(run, 2);
        break;
      case 's':
        out += run >= 2 ? Pad2(c.second) : std::to_string(c.second);
        run = std::min<size_t>(run, 2);
        break;
      case 't':
        if (run >= 5) {
          out += FormatDatePattern(c, "h:nn:ss AM/PM");
          run = 5;
        } else {
          out += std::string(run, ch);
        }
        break;
      case 'c':
        out += GeneralDate(c);
        run = 1;
        break;
      default:
        out += std::string(run, ch);
    }
    if (lc != ':' && lc != ' ' && lc != 'm') after_hour = after_hour && (lc == 'h');
    i += run;
  }
  return out;
}

std::string Group3(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int k = 0; k < n; ++k) {
    out += digits[static_cast<size_t>(k)];
    int left = n - k - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

// Formats |v| by one section of a number pattern: 0 and # digit places, '.', ',' thousands,
// '%', E+/E- exponents, quoted and escaped literals.
std::string FormatNumberSection(double v, std::string_view f) {
  std::string prefix, suffix;
  int int_zeros = 0, dec_zeros = 0, dec_places = 0;
  bool seen_digit = false, after_dot = false, thousands = false, percent = false, sci = false;
  int exp_digits = 0;
  bool exp_plus = false;
  size_t i = 0;
  bool in_number = false, number_done = false;
  for (; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size();
      (number_done || seen_digit ? suffix : prefix) += std::string(f.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (ch == '\\' && i + 1 < f.size()) {
      (number_done || seen_digit ? suffix : prefix) += f[++i];
      continue;
    }
    if (!number_done && (ch == '0' || ch == '#')) {
      seen_digit = in_number = true;
      if (after_dot) {
        ++dec_places;
        if (ch == '0') dec_zeros = dec_places;
      } else if (ch == '0') {
        ++int_zeros;
      }
      continue;
    }
    if (!number_done && ch == '.') {
      after_dot = true;
      in_number = true;
      seen_digit = true;
      continue;
    }
    if (!number_done && ch == ',' && in_number) {
      thousands = true;
      continue;
    }
    if (in_number && (ch == 'E' || ch == 'e') && i + 1 < f.size() &&
        (f[i + 1] == '+' || f[i + 1] == '-')) {
      sci = true;
      exp_plus = f[i + 1] == '+';
      i += 2;
      while (i < f.size() && (f[i] == '0' || f[i] == '#')) {
        ++exp_digits;
        ++i;
      }
      --i;
      number_done = true;
      continue;
    }
    if (ch == '%') percent = true;
    if (in_number) number_done = true;
    (number_done || seen_digit ? suffix : prefix) += ch;
  }
  if (percent) v *= 100;
  dec_places = std::min(dec_places, 30);
  dec_zeros = std::min(dec_zeros, 30);
  int_zeros = std::min(int_zeros, 300);
  exp_digits = std::min(exp_digits, 10);
  std::string body;
  if (sci) {
    int e = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(v)));
    double m = v / std::pow(10.0, e);
    double scale = std::pow(10.0, dec_places);
    m = std::round(m * scale) / scale;
    if (m >= 10) {
      m /= 10;
      ++e;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", dec_places, m);
    body = buf;
    std::string es = std::to_string(std::abs(e));
    while (static_cast<int>(es.size()) < exp_digits) es = "0" + es;
    body += std::string("E") + (e < 0 ? "-" : (exp_plus ? "+" : "")) + es;
  } else {
    // A double holds about 15 digits: places beyond them are zeros.
    const int eff = std::min(dec_places, 15);
    double scale = std::pow(10.0, eff);
    double r = std::fabs(v) < 1e15 ? std::round(v * scale) / scale : v;  // halves away from zero
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", eff, r);
    std::string s = buf;
    if (dec_places > eff) s += std::string(static_cast<size_t>(dec_places - eff), '0');
    std::string ip = s.substr(0, s.find('.'));
    std::string dp = s.find('.') == std::string::npos ? "" : s.substr(s.find('.') + 1);
    while (static_cast<int>(dp.size()) > dec_zeros && !dp.empty() && dp.back() == '0')
      dp.pop_back();
    if (ip == "0" && int_zeros == 0) ip.clear();
    while (static_cast<int>(ip.size()) < int_zeros) ip = "0" + ip;
    if (thousands) ip = Group3(ip);
    body =
        ip + (after_dot && (!dp.empty() || dec_zeros > 0) ? "." + dp
                                                          : (after_dot && dp.empty() ? "." : ""));
    if (after_dot && dp.empty() && dec_zeros == 0) {
      // "#.##" of a whole number keeps its point, as Access shows "5."
    }
  }
  return prefix + body + suffix;
}

std::vector<std::string> SplitSections(std::string_view f) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size() - 1;
      out.back() += std::string(f.substr(i, end - i + 1));
      i = end;
    } else if (f[i] == '\\' && i + 1 < f.size()) {
      out.back() += f[i];
      out.back() += f[++i];
    } else if (f[i] == ';') {
      out.emplace_back();
    } else {
      out.back() += f[i];
    }
  }
  return out;
}

std::string FormatNumber(double v, std::string_view f) {
  auto sec = SplitSections(f);
  if (v < 0 && sec.size() >= 2 && !sec[1].empty()) return FormatNumberSection(-v, sec[1]);
  if (v == 0 && sec.size() >= 3 && !sec[2].empty()) return FormatNumberSection(0, sec[2]);
  std::string s = FormatNumberSection(std::fabs(v), sec[0]);
  if (v < 0) {
    // "-0" is not shown when the rounded value is zero
    bool nonzero = s.find_first_of("123456789") != std::string::npos;
    if (nonzero) s = "-" + s;
  }
  return s;
}

bool IsDatePattern(std::string_view f) {
  bool in_quote = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
    if (f[i] == '"') in_quote = !in_quote;
    if (in_quote) continue;
    if (f[i] == '\\') {
      ++i;
      continue;
    }
    if (c == '0' || c == '#') return false;
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 'n' || c == 's' || c == 'q' ||
        c == 'w' || c == 'c' || c == 't')
      return true;
  }
  return false;
}

void Format(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string f = argc > 1 && !IsNullArg(argv[1]) ? TextOf(argv[1]) : "";
  std::string lf = f;
  for (char& c : lf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const int type = sqlite3_value_type(argv[0]);
  Civil c;
  const bool is_date_text = type == SQLITE_TEXT && ParseDate(TextOf(argv[0]), &c);
  double num = 0;
  const bool is_num = (type == SQLITE_INTEGER || type == SQLITE_FLOAT) ||
                      (type == SQLITE_TEXT && !is_date_text && ParseNumber(TextOf(argv[0]), &num));
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) num = sqlite3_value_double(argv[0]);
  if (f.empty()) return ResultText(ctx, is_date_text ? GeneralDate(c) : TextOf(argv[0]));
  // Named date formats, in the US English forms.
  struct Named {
    const char* name;
    const char* pattern;
  };
  static const Named kDateNamed[] = {
      {"general date", "c"},          {"long date", "dddd, mmmm d, yyyy"},
      {"medium date", "dd-mmm-yy"},   {"short date", "m/d/yyyy"},
      {"long time", "h:nn:ss AM/PM"}, {"medium time", "hh:nn AM/PM"},
      {"short time", "hh:nn"}};
  for (const Named& n : kDateNamed) {
    if (lf == n.name) {
      if (!is_date_text) {
        if (!is_num || !FromOle(num, &c)) return ResultText(ctx, TextOf(argv[0]));
      }
      return ResultText(ctx, FormatDatePattern(c, n.pattern));
    }
  }
  int first, week1;
  if (!FirstDayArg(ctx, argc, argv, 2, &first, "Format")) return;
  if (!FirstWeekArg(ctx, argc, argv, 3, &week1, "Format")) return;
  if (is_date_text && IsDatePattern(f))
    return ResultText(ctx, FormatDatePattern(c, f, first, week1));
  if (!is_num) {
    // Text patterns: > upper case, < lower case; anything else shows the text itself.
    if (f == ">" || f == "<") {
      auto cps = Decode(TextOf(argv[0]));
      for (auto& ch : cps) ch = f == ">" ? Upper(ch) : Lower(ch);
      return ResultText(ctx, Encode(cps));
    }
    return ResultText(ctx, TextOf(argv[0]));
  }
  static const Named kNumNamed[] = {{"general number", ""}, {"currency", "$#,##0.00;($#,##0.00)"},
                                    {"fixed", "0.00"},      {"standard", "#,##0.00"},
                                    {"percent", "0.00%"},   {"scientific", "0.00E+00"}};
  for (const Named& n : kNumNamed) {
    if (lf == n.name) {
      if (n.pattern[0] == 0) return ResultText(ctx, NumberText(num));
      return ResultText(ctx, FormatNumber(num, n.pattern));
    }
  }
  if (lf == "yes/no") return ResultText(ctx, num != 0 ? "Yes" : "No");
  if (lf == "true/false") return ResultText(ctx, num != 0 ? "True" : "False");
  if (lf == "on/off") return ResultText(ctx, num != 0 ? "On" : "Off");
  if (IsDatePattern(f) && (is_date_text || is_num)) {
    if (!is_date_text && !FromOle(num, &c))
      return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "Format");
    return ResultText(ctx, FormatDatePattern(c, f, first, week1));
  }
  ResultText(ctx, FormatNumber(num, f));
}

// ---------------------------------------------------------------------------------------------
// Arithmetic.

void Abs(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER) {
    sqlite3_int64 v = sqlite3_value_int64(argv[0]);
    if (v == INT64_MIN) return sqlite3_result_error(ctx, "Overflow", -1);
    return sqlite3_result_int64(ctx, v < 0 ? -v : v);
  }
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, "Abs");
  sqlite3_result_double(ctx, std::fabs(d));
}

void Sgn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, "Sgn");
  sqlite3_result_int(ctx, d > 0 ? 1 : (d < 0 ? -1 : 0));
}

void IntFix(sqlite3_context* ctx, sqlite3_value** argv, bool floor, const char* fn) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER) return sqlite3_result_value(ctx, argv[0]);
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, fn);
  double r = floor ? std::floor(d) : std::trunc(d);
  if (sqlite3_value_type(argv[0]) == SQLITE_FLOAT) return sqlite3_result_double(ctx, r);
  ResultNumber(ctx, r);
}
void Int(sqlite3_context* ctx, int, sqlite3_value** argv) { IntFix(ctx, argv, true, "Int"); }
void Fix(sqlite3_context* ctx, int, sqlite3_value** argv) { IntFix(ctx, argv, false, "Fix"); }

void Round(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double places = 0;
  if (argc > 1) {
    if (IsNullArg(argv[1])) return NullUse(ctx, "Round");
    if (!NumOf(argv[1], &places)) return Mismatch(ctx, "Round");
  }
  places = BankRound(places);
  if (places < 0 || places > 22) return BadCall(ctx, "Round");
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER) return sqlite3_result_value(ctx, argv[0]);
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, "Round");
  double scale = std::pow(10.0, places);
  double r = BankRound(d * scale) / scale;
  if (!std::isfinite(d * scale)) r = d;
  if (places == 0 && sqlite3_value_type(argv[0]) == SQLITE_TEXT) return ResultNumber(ctx, r);
  sqlite3_result_double(ctx, r);
}

template <double (*F)(double)>
void Math1(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, "a math function");
  double r = F(d);
  if (!std::isfinite(r)) return sqlite3_result_error(ctx, "Overflow", -1);
  sqlite3_result_double(ctx, r);
}
double Atan(double d) { return std::atan(d); }
double Sin(double d) { return std::sin(d); }
double Cos(double d) { return std::cos(d); }
double Tan(double d) { return std::tan(d); }
double ExpF(double d) { return std::exp(d); }

void Sqr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, "Sqr");
  if (d < 0) return BadCall(ctx, "Sqr");
  sqlite3_result_double(ctx, std::sqrt(d));
}

void Log(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  if (!NumOf(argv[0], &d)) return Mismatch(ctx, "Log");
  if (d <= 0) return BadCall(ctx, "Log");
  sqlite3_result_double(ctx, std::log(d));
}

void Rnd(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  thread_local std::mt19937 gen{std::random_device{}()};
  thread_local double last = 0;
  double x = 1;
  if (argc > 0 && !IsNullArg(argv[0]) && !NumOf(argv[0], &x)) return Mismatch(ctx, "Rnd");
  if (x == 0) return sqlite3_result_double(ctx, last);
  if (x < 0) gen.seed(static_cast<uint32_t>(std::fabs(x) * 1000003));
  last = static_cast<float>(std::uniform_real_distribution<double>(0.0, 1.0)(gen));
  if (last >= 1.0) last = 0.0;
  sqlite3_result_double(ctx, last);
}

// ---------------------------------------------------------------------------------------------
// Domain aggregates: a query of the dialect built from the arguments and run on the same
// connection.

// Domain aggregates running inside one another on this thread. A domain may be a view whose
// column is a domain aggregate over the same view: without a bound each level would start the
// next until the thread's stack ran out and the server crashed.
thread_local int t_domain_depth = 0;
constexpr int kMaxDomainDepth = 16;

struct DomainLevel {
  DomainLevel() { ++t_domain_depth; }
  ~DomainLevel() { --t_domain_depth; }
  DomainLevel(const DomainLevel&) = delete;
  DomainLevel& operator=(const DomainLevel&) = delete;
};

template <int Kind>
void Domain(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  static const char* const kNames[] = {"DCount", "DSum",   "DAvg",  "DMin",
                                       "DMax",   "DFirst", "DLast", "DLookup"};
  static const char* const kAgg[] = {"Count", "Sum", "Avg", "Min", "Max", "First", "Last", ""};
  const char* fn = kNames[Kind];
  if (t_domain_depth >= kMaxDomainDepth)
    return ErrorIn(ctx, "Domain aggregates nested too deeply (a domain that refers to itself?)",
                   fn);
  DomainLevel level;
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) return NullUse(ctx, fn);
  std::string expr = TextOf(argv[0]);
  std::string domain = Trimmed(TextOf(argv[1]));
  if (domain.empty() || Trimmed(expr).empty()) return BadCall(ctx, fn);
  // A domain written without brackets may still hold blanks: it names one table or query.
  if (domain.front() != '[' && domain.find_first_of(" -/") != std::string::npos)
    domain = "[" + domain + "]";
  std::string q = "SELECT ";
  q += kAgg[Kind][0] != 0 ? std::string(kAgg[Kind]) + "(" + expr + ")" : expr;
  q += " FROM " + domain;
  if (argc > 2 && !IsNullArg(argv[2]) && !Trimmed(TextOf(argv[2])).empty())
    q += " WHERE " + TextOf(argv[2]);
  sqlite3* db = sqlite3_context_db_handle(ctx);
  Translation t = Translate(db, q);
  if (!t.ok) return ErrorIn(ctx, ("Bad domain expression (" + t.error + ")").c_str(), fn);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, t.sql.c_str(), -1, &st, nullptr) != SQLITE_OK || st == nullptr) {
    std::string m = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return ErrorIn(ctx, ("Bad domain expression (" + m + ")").c_str(), fn);
  }
  if (!sqlite3_stmt_readonly(st)) {
    sqlite3_finalize(st);
    return ErrorIn(ctx, "Bad domain expression (not a query)", fn);
  }
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
  } else if (rc == SQLITE_DONE) {
    sqlite3_result_null(ctx);
  } else {
    std::string m = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return ErrorIn(ctx, m.c_str(), fn);
  }
  sqlite3_finalize(st);
}

// ---------------------------------------------------------------------------------------------
// Aggregates.

struct FirstLastState {
  sqlite3_value* value;
  bool seen;
};

template <bool Last>
void FirstLastStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* s = static_cast<FirstLastState*>(sqlite3_aggregate_context(ctx, sizeof(FirstLastState)));
  if (s == nullptr) return sqlite3_result_error_nomem(ctx);
  if (s->seen && !Last) return;
  sqlite3_value* copy = sqlite3_value_dup(argv[0]);
  if (copy == nullptr) return sqlite3_result_error_nomem(ctx);
  sqlite3_value_free(s->value);
  s->value = copy;
  s->seen = true;
}

void FirstLastFinal(sqlite3_context* ctx) {
  auto* s = static_cast<FirstLastState*>(sqlite3_aggregate_context(ctx, 0));
  if (s == nullptr || !s->seen) return sqlite3_result_null(ctx);
  sqlite3_result_value(ctx, s->value);
  sqlite3_value_free(s->value);
  s->value = nullptr;
}

struct VarState {
  int64_t n;
  double mean, m2;
  bool bad;
};

void VarStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* s = static_cast<VarState*>(sqlite3_aggregate_context(ctx, sizeof(VarState)));
  if (s == nullptr) return sqlite3_result_error_nomem(ctx);
  if (IsNullArg(argv[0])) return;
  double x;
  if (!NumOf(argv[0], &x)) {
    s->bad = true;
    return;
  }
  ++s->n;
  double d = x - s->mean;
  s->mean += d / static_cast<double>(s->n);
  s->m2 += d * (x - s->mean);
}

template <bool Sample, bool Root>
void VarFinal(sqlite3_context* ctx) {
  auto* s = static_cast<VarState*>(sqlite3_aggregate_context(ctx, 0));
  if (s != nullptr && s->bad)
    return sqlite3_result_error(ctx, "Data type mismatch in an aggregate", -1);
  int64_t need = Sample ? 2 : 1;
  if (s == nullptr || s->n < need) return sqlite3_result_null(ctx);
  double v = s->m2 / static_cast<double>(Sample ? s->n - 1 : s->n);
  sqlite3_result_double(ctx, Root ? std::sqrt(v) : v);
}

struct Scalar {
  const char* name;
  int nargs;  // -1: any
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  bool deterministic;
};

const Scalar kScalars[] = {
    {"jet_concat", 2, Concat, true},
    {"jet_add", 2, Add, true},
    {"jet_sub", 2, Sub, true},
    {"jet_div", 2, Div, true},
    {"jet_idiv", 2, IntDiv, true},
    {"jet_mod", 2, Mod, true},
    {"jet_pow", 2, Pow, true},
    {"jet_like", 2, Like, true},
    {"jet_isnumeric", 1, IsNumeric, true},
    {"jet_isdate", 1, IsDate, true},
    {"jet_cbool", 1, CBool, true},
    {"jet_cbyte", 1, CByte, true},
    {"jet_cint", 1, CInt, true},
    {"jet_clng", 1, CLng, true},
    {"jet_csng", 1, CSng, true},
    {"jet_cdbl", 1, CDbl, true},
    {"jet_ccur", 1, CCur, true},
    {"jet_cdec", 1, CDec, true},
    {"jet_cstr", 1, CStr, true},
    {"jet_cdate", 1, CDate, true},
    {"jet_cvar", 1, CVar, true},
    {"jet_todate", 1, ToDate, true},
    {"jet_tobool", 1, ToBool, true},
    {"jet_datearg", 2, DateArgFn, true},
    {"jet_val", 1, Val, true},
    {"jet_str", 1, Str, true},
    {"jet_left", 2, Left, true},
    {"jet_right", 2, Right, true},
    {"jet_mid", -1, Mid, true},
    {"jet_len", 1, Len, true},
    {"jet_instr", -1, InStr, true},
    {"jet_instrrev", -1, InStrRev, true},
    {"jet_lcase", 1, LCase, true},
    {"jet_ucase", 1, UCase, true},
    {"jet_trim", 1, Trim, true},
    {"jet_ltrim", 1, LTrim, true},
    {"jet_rtrim", 1, RTrim, true},
    {"jet_space", 1, Space, true},
    {"jet_string", 2, StringFn, true},
    {"jet_replace", -1, Replace, true},
    {"jet_strcomp", -1, StrComp, true},
    {"jet_strreverse", 1, StrReverse, true},
    {"jet_chr", 1, Chr, true},
    {"jet_asc", 1, Asc, true},
    {"jet_format", -1, Format, true},
    {"jet_date", 0, DateFn, false},
    {"jet_time", 0, TimeFn, false},
    {"jet_now", 0, NowFn, false},
    {"jet_year", 1, DatePartOf<0>, true},
    {"jet_month", 1, DatePartOf<1>, true},
    {"jet_day", 1, DatePartOf<2>, true},
    {"jet_hour", 1, DatePartOf<3>, true},
    {"jet_minute", 1, DatePartOf<4>, true},
    {"jet_second", 1, DatePartOf<5>, true},
    {"jet_weekday", -1, Weekday, true},
    {"jet_weekdayname", -1, WeekdayName, true},
    {"jet_monthname", -1, MonthName, true},
    {"jet_dateadd", 3, DateAdd, true},
    {"jet_datediff", -1, DateDiff, true},
    {"jet_datepart", -1, DatePart, true},
    {"jet_dateserial", 3, DateSerial, true},
    {"jet_timeserial", 3, TimeSerial, true},
    {"jet_datevalue", 1, DateValue, true},
    {"jet_timevalue", 1, TimeValue, true},
    {"jet_abs", 1, Abs, true},
    {"jet_sgn", 1, Sgn, true},
    {"jet_int", 1, Int, true},
    {"jet_fix", 1, Fix, true},
    {"jet_round", -1, Round, true},
    {"jet_sqr", 1, Sqr, true},
    {"jet_exp", 1, Math1<ExpF>, true},
    {"jet_log", 1, Log, true},
    {"jet_atn", 1, Math1<Atan>, true},
    {"jet_sin", 1, Math1<Sin>, true},
    {"jet_cos", 1, Math1<Cos>, true},
    {"jet_tan", 1, Math1<Tan>, true},
    {"jet_rnd", -1, Rnd, false},
    {"jet_dcount", -1, Domain<0>, false},
    {"jet_dsum", -1, Domain<1>, false},
    {"jet_davg", -1, Domain<2>, false},
    {"jet_dmin", -1, Domain<3>, false},
    {"jet_dmax", -1, Domain<4>, false},
    {"jet_dfirst", -1, Domain<5>, false},
    {"jet_dlast", -1, Domain<6>, false},
    {"jet_dlookup", -1, Domain<7>, false},
};

const FunctionInfo kFunctions[] = {
    {"IIf", "", 3, 3, "=2", true},
    {"Nz", "", 1, 2, "=1", false},
    {"IsNull", "", 1, 1, "YESNO", false},
    {"IsNumeric", "jet_isnumeric", 1, 1, "YESNO", false},
    {"IsDate", "jet_isdate", 1, 1, "YESNO", false},
    {"Switch", "", 2, 126, "", false},
    {"Choose", "", 2, 127, "", false},
    {"CBool", "jet_cbool", 1, 1, "YESNO", false},
    {"CByte", "jet_cbyte", 1, 1, "BYTE", false},
    {"CInt", "jet_cint", 1, 1, "SHORT", false},
    {"CLng", "jet_clng", 1, 1, "LONG", false},
    {"CSng", "jet_csng", 1, 1, "SINGLE", false},
    {"CDbl", "jet_cdbl", 1, 1, "DOUBLE", false},
    {"CCur", "jet_ccur", 1, 1, "CURRENCY", false},
    {"CDec", "jet_cdec", 1, 1, "DOUBLE", false},
    {"CStr", "jet_cstr", 1, 1, "TEXT", false},
    {"CDate", "jet_cdate", 1, 1, "DATETIME", false},
    {"CVDate", "jet_cdate", 1, 1, "DATETIME", false},
    {"CVar", "jet_cvar", 1, 1, "=1", false},
    {"Val", "jet_val", 1, 1, "DOUBLE", false},
    {"Str", "jet_str", 1, 1, "TEXT", false},
    {"Left", "jet_left", 2, 2, "TEXT", false},
    {"Right", "jet_right", 2, 2, "TEXT", false},
    {"Mid", "jet_mid", 2, 3, "TEXT", false},
    {"Len", "jet_len", 1, 1, "LONG", false},
    {"InStr", "jet_instr", 2, 4, "LONG", true},
    {"InStrRev", "jet_instrrev", 2, 4, "LONG", false},
    {"LCase", "jet_lcase", 1, 1, "TEXT", false},
    {"UCase", "jet_ucase", 1, 1, "TEXT", false},
    {"Trim", "jet_trim", 1, 1, "TEXT", true},
    {"LTrim", "jet_ltrim", 1, 1, "TEXT", true},
    {"RTrim", "jet_rtrim", 1, 1, "TEXT", true},
    {"Space", "jet_space", 1, 1, "TEXT", false},
    {"String", "jet_string", 2, 2, "TEXT", false},
    {"Replace", "jet_replace", 3, 6, "TEXT", true},
    {"StrComp", "jet_strcomp", 2, 3, "SHORT", false},
    {"StrReverse", "jet_strreverse", 1, 1, "TEXT", false},
    {"Chr", "jet_chr", 1, 1, "TEXT", false},
    {"Asc", "jet_asc", 1, 1, "SHORT", false},
    {"Format", "jet_format", 1, 4, "TEXT", true},
    {"Date", "jet_date", 0, 0, "DATETIME", true},
    {"Time", "jet_time", 0, 0, "DATETIME", true},
    {"Now", "jet_now", 0, 0, "DATETIME", false},
    {"Year", "jet_year", 1, 1, "SHORT", false},
    {"Month", "jet_month", 1, 1, "SHORT", false},
    {"Day", "jet_day", 1, 1, "SHORT", false},
    {"Hour", "jet_hour", 1, 1, "SHORT", false},
    {"Minute", "jet_minute", 1, 1, "SHORT", false},
    {"Second", "jet_second", 1, 1, "SHORT", false},
    {"Weekday", "jet_weekday", 1, 2, "SHORT", false},
    {"WeekdayName", "jet_weekdayname", 1, 3, "TEXT", false},
    {"MonthName", "jet_monthname", 1, 2, "TEXT", false},
    {"DateAdd", "jet_dateadd", 3, 3, "DATETIME", false},
    {"DateDiff", "jet_datediff", 3, 5, "LONG", false},
    {"DatePart", "jet_datepart", 2, 4, "SHORT", false},
    {"DateSerial", "jet_dateserial", 3, 3, "DATETIME", false},
    {"DateValue", "jet_datevalue", 1, 1, "DATETIME", false},
    {"TimeSerial", "jet_timeserial", 3, 3, "DATETIME", false},
    {"TimeValue", "jet_timevalue", 1, 1, "DATETIME", false},
    {"Abs", "jet_abs", 1, 1, "=1", true},
    {"Sgn", "jet_sgn", 1, 1, "SHORT", false},
    {"Int", "jet_int", 1, 1, "=1", false},
    {"Fix", "jet_fix", 1, 1, "=1", false},
    {"Round", "jet_round", 1, 2, "=1", true},
    {"Sqr", "jet_sqr", 1, 1, "DOUBLE", false},
    {"Exp", "jet_exp", 1, 1, "DOUBLE", true},
    {"Log", "jet_log", 1, 1, "DOUBLE", true},
    {"Atn", "jet_atn", 1, 1, "DOUBLE", false},
    {"Sin", "jet_sin", 1, 1, "DOUBLE", true},
    {"Cos", "jet_cos", 1, 1, "DOUBLE", true},
    {"Tan", "jet_tan", 1, 1, "DOUBLE", true},
    {"Rnd", "jet_rnd", 0, 1, "DOUBLE", false},
    {"DCount", "jet_dcount", 2, 3, "LONG", false},
    {"DSum", "jet_dsum", 2, 3, "", false},
    {"DAvg", "jet_davg", 2, 3, "DOUBLE", false},
    {"DMin", "jet_dmin", 2, 3, "", false},
    {"DMax", "jet_dmax", 2, 3, "", false},
    {"DFirst", "jet_dfirst", 2, 3, "", false},
    {"DLast", "jet_dlast", 2, 3, "", false},
    {"DLookup", "jet_dlookup", 2, 3, "", false},
    {"First", "jet_first", 1, 1, "=1", false},
    {"Last", "jet_last", 1, 1, "=1", false},
    {"StDev", "jet_stdev", 1, 1, "DOUBLE", false},
    {"StDevP", "jet_stdevp", 1, 1, "DOUBLE", false},
    {"Var", "jet_var", 1, 1, "DOUBLE", false},
    {"VarP", "jet_varp", 1, 1, "DOUBLE", false},
    {"Count", "count", 1, 1, "LONG", true},
};

}  // namespace

const FunctionInfo* FindFunction(std::string_view name) {
  static const std::unordered_map<std::string, const FunctionInfo*> kByName = [] {
    std::unordered_map<std::string, const FunctionInfo*> m;
    for (const FunctionInfo& f : kFunctions) {
      std::string l = f.name;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      m.emplace(l, &f);
    }
    return m;
  }();
  if (name.size() > 16) return nullptr;
  char buf[16];
  for (size_t i = 0; i < name.size(); ++i)
    buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  auto it = kByName.find(std::string(buf, name.size()));
  return it == kByName.end() ? nullptr : it->second;
}

std::string NumberText(double v) {
  if (v == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    int ex = std::atoi(s.c_str() + e + 1);
    s = mant + "E" + (ex < 0 ? "-" : "+") + (std::abs(ex) < 10 ? "0" : "") +
        std::to_string(std::abs(ex));
  }
  return s;
}

int RegisterFunctions(sqlite3* db) {
  for (const Scalar& s : kScalars) {
    int flags = SQLITE_UTF8 | (s.deterministic ? SQLITE_DETERMINISTIC : 0);
    int rc = sqlite3_create_function_v2(db, s.name, s.nargs, flags, nullptr, s.fn, nullptr, nullptr,
                                        nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  struct Agg {
    const char* name;
    void (*step)(sqlite3_context*, int, sqlite3_value**);
    void (*final)(sqlite3_context*);
  };
  const Agg aggs[] = {
      {"jet_first", FirstLastStep<false>, FirstLastFinal},
      {"jet_last", FirstLastStep<true>, FirstLastFinal},
      {"jet_stdev", VarStep, VarFinal<true, true>},
      {"jet_stdevp", VarStep, VarFinal<false, true>},
      {"jet_var", VarStep, VarFinal<true, false>},
      {"jet_varp", VarStep, VarFinal<false, false>},
  };
  for (const Agg& a : aggs) {
    int rc = sqlite3_create_function_v2(db, a.name, 1, SQLITE_UTF8, nullptr, nullptr, a.step,
                                        a.final, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace jet
