// The dialect's operators as functions: & + - / \ Mod ^ with Access's rules for nulls, dates
// and texts, and Like with the dialect's wildcards.
#include "dblib/jet/fn_common.h"

#include <cmath>
#include <cstdint>

#include "dblib/jet/dates.h"

namespace jet::fn {

namespace {

// ---------------------------------------------------------------------------------------------
// Operators.

void Concat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Null comes back only when both sides are null; with one null the join still goes ahead, unlike
  // Add, where a single null makes the whole result null.
  if (IsNullArg(argv[0]) && IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  // The combined size is checked before either string is built, so an oversized result is refused
  // without allocating it.
  if (!Fits(ctx, TextBytes(argv[0]) + TextBytes(argv[1]))) return;
  ResultText(ctx, TextOrDate(argv[0]) + TextOrDate(argv[1]));
}

void Add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  const bool t0 = sqlite3_value_type(argv[0]) == SQLITE_TEXT;
  const bool t1 = sqlite3_value_type(argv[1]) == SQLITE_TEXT;
  const bool d0 = IsDateText(argv[0]), d1 = IsDateText(argv[1]);
  // Entered when both sides are text and either both or neither are dates. Only the pair without
  // dates is joined: "1" + "2" gives "12". Two dates fall through to the numeric sum, as does a
  // date with a plain text or a text with a number, so "5" + 3 gives 8.
  if (t0 && t1 && !(d0 != d1)) {  // two texts are joined
    if (!(d0 && d1)) {
      if (!Fits(ctx, TextBytes(argv[0]) + TextBytes(argv[1]))) return;
      ResultText(ctx, TextOf(argv[0]) + TextOf(argv[1]));
      return;
    }
  }
  double a, b;
  if (!NumOf(argv[0], &a) || !NumOf(argv[1], &b)) {
    Mismatch(ctx, "+");
    return;
  }
  // Exactly one side is a date, so the sum is that date moved by a number of days and goes back as
  // a date. The sum of two dates is a plain number.
  if (d0 != d1) {
    ResultOle(ctx, a + b, "+");
    return;
  }
  // Integers are added as 64-bit values because a double is exact only up to 2^53. If the sum
  // overflows, control falls through to the double result below instead of failing.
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
  // Only a date minus a non-date stays a date. A number minus a date ends as a plain number at the
  // bottom.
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
    // Both dates become seconds from the same day origin, which cancels in the subtraction, and
    // one division turns the difference into days. 2024-01-02 06:00 less 2024-01-01 00:00 is
    // 108000 seconds, giving 1.25.
    double sa = static_cast<double>(DaysFromCivil(ca.year, ca.month, ca.day)) * 86400 +
                ca.hour * 3600 + ca.minute * 60 + ca.second;
    double sb = static_cast<double>(DaysFromCivil(cb.year, cb.month, cb.day)) * 86400 +
                cb.hour * 3600 + cb.minute * 60 + cb.second;
    ResultNumber(ctx, (sa - sb) / 86400.0);
    return;
  }
  ResultNumber(ctx, a - b);
}

// Reads both operands as doubles. On false the result or error is already set, so the caller must
// return at once. Both nulls are tested before any conversion, so null with an unreadable text
// gives null, not a mismatch.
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
  // Tested before dividing, so that 0 / 0 and 1 / 0 report this error and not the overflow below.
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
  // The bound lies just under 2^63 (about 9.223e18), so the casts below stay in range and negating
  // either value cannot overflow.
  if (std::fabs(x) > 9.2e18 || std::fabs(y) > 9.2e18) {
    sqlite3_result_error(ctx, "Overflow", -1);
    return false;
  }
  *a = static_cast<sqlite3_int64>(x);
  *b = static_cast<sqlite3_int64>(y);
  // Tested after rounding, so a divisor of 0.4 counts as zero too.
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
  // The remainder takes the sign of the left operand: -7 Mod 3 gives -1. Any whole number leaves 0
  // when divided by -1.
  sqlite3_result_int64(ctx, b == -1 ? 0 : a % b);
}

void Pow(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double a, b;
  if (!TwoNumbers(ctx, argv, &a, &b, "^")) return;
  // A negative base has a real power only for a whole exponent: (-8) ^ 2 passes, (-8) ^ 0.5 is a
  // bad call. Without this test the NaN from std::pow would be reported as overflow.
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
  // Used by kChar only; already case-folded.
  uint32_t ch = 0;
  // Used, like ranges, by kSet only. Range bounds are inclusive, and a single character is stored
  // as a range with equal ends.
  bool negate = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// Turns a pattern into items for Match. The pattern is folded here and the text in Match, so both
// sides compare in the same case. Returns false for an unclosed '[' or a descending range such as
// [z-a]; out may then hold the items made so far.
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
        // A '-' makes a range only between two characters of the list: in [a-] it is followed by
        // the closing bracket, so both 'a' and '-' are taken literally.
        if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
          hi = cps[j + 2];
          j += 2;
          if (hi < lo) return false;
        }
        it.ranges.emplace_back(lo, hi);
      }
      if (!closed) return false;
      i = j;
      // "[!]" is kept: a negated empty list matches any one character.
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
      // Negation flips membership: for [!a-c], 'b' is in the range and fails, 'd' is not and
      // matches.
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
  // A sequence cut off by the end of the text is read as a single byte, so the loop below stays
  // inside s.
  if (*i + len > s.size()) len = 1;
  // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2, C3 & 1F is 3, and (3 <<
  // 6) | 29 hex gives E9.
  uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return cp;
}

// Matches text `s` (UTF-8, folded while read) against a compiled pattern, backtracking to the
// last '*'.
bool Match(const std::vector<PatternItem>& p, std::string_view s) {
  // star is the index of the last '*' seen, SIZE_MAX while there is none; mark is where in the
  // text the run it swallows currently ends.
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
      // Lets the last '*' swallow one more character and retries what follows it. With "*ab" on
      // "aab", 'b' fails at the second 'a', mark moves to 1, and "ab" then matches from there.
      pi = star + 1;
      NextChar(s, &mark);
      si = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == PatternItem::kAny) ++pi;
  // Trailing '*' items may match nothing, so they are skipped first; anything else left over means
  // the text ended too early.
  return pi == p.size();
}

void FreePattern(void* p) { delete static_cast<std::vector<PatternItem>*>(p); }

void Like(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) {
    sqlite3_result_null(ctx);
    return;
  }
  // The compiled pattern is kept as SQLite auxiliary data on argument 1, so a constant pattern
  // need not be compiled again for each row.
  auto* pat = static_cast<std::vector<PatternItem>*>(sqlite3_get_auxdata(ctx, 1));
  if (pat == nullptr) {
    // The connection's limit for SQLite's own LIKE holds for the dialect's too: a match takes
    // time in proportion to the text times the pattern.
    if (TextBytes(argv[1]) >
        static_cast<size_t>(
            sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
      sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
      return;
    }
    auto* made = new std::vector<PatternItem>();
    if (!CompilePattern(TextOf(argv[1]), made)) {
      delete made;
      sqlite3_result_error(ctx, "Invalid pattern string in LIKE", -1);
      return;
    }
    // SQLite owns the pattern from here and may free it through FreePattern at once, so made must
    // not be used again; the pointer is fetched anew.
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

}  // namespace

// jet_concat, jet_add, ... jet_like.
std::span<const Scalar> OperatorFunctions() {
  // Static because the returned span only points at the table.
  static const Scalar kList[] = {
      {"jet_concat", 2, Concat, true}, {"jet_add", 2, Add, true},     {"jet_sub", 2, Sub, true},
      {"jet_div", 2, Div, true},       {"jet_idiv", 2, IntDiv, true}, {"jet_mod", 2, Mod, true},
      {"jet_pow", 2, Pow, true},       {"jet_like", 2, Like, true},
  };
  return kList;
}

}  // namespace jet::fn
