// The dialect's text functions: Left, Mid, InStr, Replace, ... counted in characters (UTF-8).
#include "dblib/jet/fn_common.h"

#include <algorithm>
#include <cstdint>

namespace jet::fn {

namespace {

// Argument k as a whole number of characters; null is refused.
bool CountArg(sqlite3_context* ctx, sqlite3_value** argv, int k, long* out, const char* fn) {
  double d;
  // NumArg has already set the error for null or unreadable input, so callers just return when
  // this gives false.
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  // Rounding comes before the range test, and halves go to the even neighbour: 2.5 counts as 2,
  // 3.5 as 4, and -0.4 passes as zero.
  d = BankRound(d);
  // The upper bound keeps the cast below in range even where long has 32 bits.
  if (d < 0 || d > 2147483647.0) {
    BadCall(ctx, fn);
    return false;
  }
  *out = static_cast<long>(d);
  return true;
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so any other byte begins a
// character.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset just after the first `n` characters of UTF-8 text `s` (or its size).
size_t CharOffset(std::string_view s, size_t n) {
  size_t i = 0;
  // Each turn steps over a lead byte, then over its continuation bytes. For "aéb", n = 2 gives
  // byte offset 3; an n past the end stops at the size, so the result can go straight to substr.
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
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once; the view may point into a local string
  // of the caller that is gone after the return.
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Left(sqlite3_context* ctx, int, sqlite3_value** argv) {
  long n;
  // The count is checked before the text, so a bad count is an error even when the text is null.
  if (!CountArg(ctx, argv, 1, &n, "Left")) return;
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  // ViewOf puts the text of a number in here and returns a view of it, so it must live until the
  // result is set.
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
  // The comparison comes first because the subtraction is unsigned and would wrap. With 5
  // characters and n = 2, 3 are skipped; with n = 9, none.
  size_t skip = count > static_cast<size_t>(n) ? count - static_cast<size_t>(n) : 0;
  ResultView(ctx, s.substr(CharOffset(s, skip)));
}

void Mid(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A length of -1 means none was given; CountArg refuses negative numbers, so an argument can't
  // be mistaken for it.
  long start, len = -1;
  if (!CountArg(ctx, argv, 1, &start, "Mid")) return;
  if (start < 1) return BadCall(ctx, "Mid");
  if (argc > 2 && !CountArg(ctx, argv, 2, &len, "Mid")) return;
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string keep;
  std::string_view s = ViewOf(argv[0], &keep);
  // A start past the end gives an offset equal to the size, for which substr returns an empty text
  // instead of throwing.
  std::string_view rest = s.substr(CharOffset(s, static_cast<size_t>(start - 1)));
  // The second offset is counted within rest. Mid("héllo", 2, 3) drops 1 byte, then keeps 3
  // characters in 4 bytes: "éll".
  ResultView(ctx, len < 0 ? rest : rest.substr(0, CharOffset(rest, static_cast<size_t>(len))));
}

void Len(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string keep;
  // A number is measured by its written form, so 123 has length 3.
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(CharCount(ViewOf(argv[0], &keep))));
}

void InStr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  long start = 1;
  int a = 0;
  // The optional start comes first in the argument list, so its presence moves both texts up by
  // one. A compare argument is therefore read only when all four are given.
  if (argc >= 3) {
    if (!CountArg(ctx, argv, 0, &start, "InStr")) return;
    if (start < 1) return BadCall(ctx, "InStr");
    a = 1;
  }
  if (IsNullArg(argv[a]) || IsNullArg(argv[a + 1])) return sqlite3_result_null(ctx);
  bool binary = argc == 4 && BinaryCompare(argv[3]);
  auto hay = Decode(TextOf(argv[a]));
  auto needle = Decode(TextOf(argv[a + 1]));
  // Folding swaps one code point for one other, so positions in the folded text hold for the
  // original too.
  if (!binary) {
    hay = Folded(hay);
    needle = Folded(needle);
  }
  // This test precedes the one for an empty needle, so an empty hay gives 0 whatever is sought.
  if (static_cast<size_t>(start) > hay.size()) return sqlite3_result_int(ctx, 0);
  if (needle.empty()) return sqlite3_result_int64(ctx, start);
  // Find works from zero, the dialect from one. InStr(3, "abcabc", "b") searches from index 2,
  // finds index 4 and returns 5.
  long p = Find(hay, needle, static_cast<size_t>(start - 1));
  sqlite3_result_int64(ctx, p < 0 ? 0 : p + 1);
}

void InStrRev(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0]) || IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  // -1, given or by default, means from the end of the text. CountArg would refuse it, hence
  // NumArg and a range test of its own.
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
  // A match must end within the first start characters. InStrRev("abcabc", "bc", 5) passes over
  // the match at index 4, which would end at 6, and returns 2 for the one at index 1.
  long p = FindLast(hay, needle, static_cast<size_t>(start));
  sqlite3_result_int64(ctx, p < 0 ? 0 : p + 1);
}

void Case(sqlite3_context* ctx, sqlite3_value** argv, bool upper) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  auto cps = Decode(TextOf(argv[0]));
  // Upper and Lower return characters outside their ranges unchanged, so "ß" stays as it is in
  // capitals.
  for (auto& c : cps) c = upper ? Upper(c) : Lower(c);
  ResultText(ctx, Encode(cps));
}
void LCase(sqlite3_context* ctx, int, sqlite3_value** argv) { Case(ctx, argv, false); }
void UCase(sqlite3_context* ctx, int, sqlite3_value** argv) { Case(ctx, argv, true); }

// StrConv(s, conversion [, lcid]): 1 upper case, 2 lower case, 3 proper case (the first letter
// of each word in capitals, the others small; words are apart by blanks, tabs, line ends and
// zero characters). The conversions of East Asian scripts and of byte strings are refused.
void StrConv(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  if (IsNullArg(argv[1])) return NullUse(ctx, "StrConv");
  double conv;
  if (!NumArg(ctx, argv, 1, &conv, "StrConv")) return;
  const double k = BankRound(conv);
  // The rounded value stays a double and is compared with the three allowed ones, so a huge number
  // is refused without ever being cast.
  if (k != 1 && k != 2 && k != 3) return BadCall(ctx, "StrConv");
  auto cps = Decode(TextOf(argv[0]));
  bool word_start = true;
  for (auto& c : cps) {
    const bool apart =
        c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0;
    if (k == 1) {
      c = Upper(c);
    } else if (k == 2) {
      c = Lower(c);
    } else {
      c = word_start ? Upper(c) : Lower(c);
    }
    // Only the listed separators open a new word; hyphens and apostrophes don't, so "mary-ann
    // o'neil" becomes "Mary-ann O'neil".
    word_start = apart;
  }
  ResultText(ctx, Encode(cps));
}

// Only the plain blank is cut; tabs and line ends stay. Working on bytes can't split a character,
// as the bytes of a longer UTF-8 character are all above 0x7F.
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
  // Refused before the string is allocated.
  if (n > kMaxBuilt) return BadCall(ctx, "Space");
  ResultText(ctx, std::string(static_cast<size_t>(n), ' '));
}

void StringFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  long n;
  if (!CountArg(ctx, argv, 0, &n, "String")) return;
  if (n > kMaxBuilt) return BadCall(ctx, "String");
  if (IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  std::vector<uint32_t> one;
  // The type decides, not the look: String(3, "65") repeats the first character and gives "666",
  // while String(3, 65) takes a code and gives "AAA".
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
  // The limit on n counts characters, but the space needed is in bytes, and one encoded character
  // can take several.
  r.reserve(c.size() * static_cast<size_t>(n));
  for (long k = 0; k < n; ++k) r += c;
  ResultText(ctx, r);
}

void Replace(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Unlike InStr, a null in any of the three texts is an error, not a null result.
  for (int k = 0; k < 3; ++k) {
    if (IsNullArg(argv[k])) return NullUse(ctx, "Replace");
  }
  long start = 1, count = -1;
  if (argc > 3 && !CountArg(ctx, argv, 3, &start, "Replace")) return;
  if (start < 1) return BadCall(ctx, "Replace");
  if (argc > 4) {
    double d;
    if (!NumArg(ctx, argv, 4, &d, "Replace")) return;
    // -1 stands for no limit and must be let through, which CountArg would not do.
    count = static_cast<long>(BankRound(d));
    if (count < -1) return BadCall(ctx, "Replace");
  }
  bool binary = argc > 5 && BinaryCompare(argv[5]);
  auto s = Decode(TextOf(argv[0]));
  auto find = Decode(TextOf(argv[1]));
  auto with = Decode(TextOf(argv[2]));
  if (static_cast<size_t>(start) > s.size()) return ResultText(ctx, "");
  // The text before start is left out of the result, not just of the search: Replace("abcabc",
  // "b", "x", 3) gives "caxc".
  std::vector<uint32_t> src(s.begin() + (start - 1), s.end());
  if (find.empty() || count == 0) return ResultText(ctx, Encode(src));
  // The search runs on folded copies while the result is built from src, so the parts not replaced
  // keep their case. Both have the same indexes.
  auto hay = binary ? src : Folded(src);
  auto needle = binary ? find : Folded(find);
  // The places replaced, left to right, then the size of the result: a text replaced many times
  // by a long one can be far longer than SQLite takes, and is refused before it is made.
  std::vector<size_t> at;
  // The search goes on after the whole match, so places never overlap: "aa" is found once in
  // "aaa".
  for (long p = Find(hay, needle, 0); p >= 0 && (count < 0 || static_cast<long>(at.size()) < count);
       p = Find(hay, needle, static_cast<size_t>(p) + needle.size()))
    at.push_back(static_cast<size_t>(p));
  // Computed in doubles because the difference is negative when the new text is shorter. With 10
  // characters, 3 places and 1 character replaced by 4, it is 10 + 3 * 3 = 19.
  const double chars = static_cast<double>(src.size()) +
                       static_cast<double>(at.size()) *
                           (static_cast<double>(with.size()) - static_cast<double>(needle.size()));
  // The limit is in bytes and chars counts characters; each takes at least one byte, so whatever
  // is refused here would surely be too long. Passing -1 reads the limit without changing it.
  if (chars > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1))
    return sqlite3_result_error_toobig(ctx);
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(chars));
  // i is the position in src just after the last replaced place; the text from there to the next
  // place is copied unchanged.
  size_t i = 0;
  for (size_t p : at) {
    out.insert(out.end(), src.begin() + static_cast<long>(i), src.begin() + static_cast<long>(p));
    out.insert(out.end(), with.begin(), with.end());
    i = p + needle.size();
  }
  out.insert(out.end(), src.begin() + static_cast<long>(i), src.end());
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
  // Vectors compare by code point, and a prefix comes before the longer text. "B" against "a"
  // gives 1 when folded, but -1 in binary, as 66 is less than 97.
  int r = a < b ? -1 : (b < a ? 1 : 0);
  sqlite3_result_int(ctx, r);
}

void StrReverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "StrReverse");
  auto cps = Decode(TextOf(argv[0]));
  // Reversing code points instead of bytes keeps the bytes of each character in order.
  std::reverse(cps.begin(), cps.end());
  ResultText(ctx, Encode(cps));
}

void Chr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double d;
  if (!NumArg(ctx, argv, 0, &d, "Chr")) return;
  long code = static_cast<long>(BankRound(d));
  if (code < 0 || code > 255) return BadCall(ctx, "Chr");
  // The code is taken as a Unicode code point, so 233 gives "é", two bytes in UTF-8.
  ResultText(ctx, Encode({static_cast<uint32_t>(code)}));
}

void Asc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "Asc");
  auto cps = Decode(TextOf(argv[0]));
  if (cps.empty()) return BadCall(ctx, "Asc");
  // The result is the code point of the first character and can exceed the 255 that Chr accepts:
  // "€" gives 8364.
  sqlite3_result_int64(ctx, cps[0]);
}

}  // namespace

// jet_left ... jet_asc.
std::span<const Scalar> TextFunctions() {
  // Static, because the returned span only points at the array and must stay valid after the call.
  static const Scalar kList[] = {
      {"jet_left", 2, Left, true},        {"jet_right", 2, Right, true},
      {"jet_mid", -1, Mid, true},         {"jet_len", 1, Len, true},
      {"jet_instr", -1, InStr, true},     {"jet_instrrev", -1, InStrRev, true},
      {"jet_lcase", 1, LCase, true},      {"jet_ucase", 1, UCase, true},
      {"jet_trim", 1, Trim, true},        {"jet_ltrim", 1, LTrim, true},
      {"jet_rtrim", 1, RTrim, true},      {"jet_space", 1, Space, true},
      {"jet_string", 2, StringFn, true},  {"jet_replace", -1, Replace, true},
      {"jet_strcomp", -1, StrComp, true}, {"jet_strreverse", 1, StrReverse, true},
      {"jet_chr", 1, Chr, true},          {"jet_asc", 1, Asc, true},
      {"jet_strconv", -1, StrConv, true},
  };
  return kList;
}

}  // namespace jet::fn
