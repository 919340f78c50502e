// The dialect's tests and conversions: IsNumeric, IsDate, CBool ... CVar, Val, Str, and the
// conversions of values written to Date and Yes/No fields.
#include "dblib/jet/fn_common.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dblib/jet/dates.h"
#include "dblib/jet/internal.h"

namespace jet::fn {

namespace {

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

}  // namespace

// jet_isnumeric ... jet_str.
std::span<const Scalar> ConversionFunctions() {
  static const Scalar kList[] = {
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
  };
  return kList;
}

}  // namespace jet::fn
