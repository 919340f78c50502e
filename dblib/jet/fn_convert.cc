// The dialect's tests and conversions: IsNumeric, IsDate, CBool ... CVar, Val, Str, and the
// conversions of values written to Date, Yes/No, number and text fields.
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
  bool yes = sqlite3_value_type(argv[0]) == SQLITE_TEXT && ReadDate(TextOf(argv[0]), &c);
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
  ResultText(ctx, TextOrDate(argv[0]));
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
  if (IsDateText(argv[0]) && ReadDate(TextOf(argv[1]), &c))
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

// The number a value written to a number field stands for: a number, or a text that reads as
// one (blanks around it allowed). False, with the error set, for any other text or a blob.
bool WrittenNumber(sqlite3_context* ctx, sqlite3_value* v, double* d, bool* integer,
                   sqlite3_int64* i) {
  *integer = false;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      *integer = true;
      *i = sqlite3_value_int64(v);
      *d = static_cast<double>(*i);
      return true;
    case SQLITE_FLOAT:
      *d = sqlite3_value_double(v);
      return true;
    default:
      break;
  }
  if (sqlite3_value_type(v) == SQLITE_TEXT && ParseNumber(TextOf(v), d)) return true;
  std::string m = "Data type mismatch: '" + TextOf(v) + "' is not a number";
  sqlite3_result_error(ctx, m.c_str(), -1);
  return false;
}

constexpr char kOverflow[] = "Numeric field overflow.";

// jet_tonum(value, kind): a value written to a number field, as Access stores it. kind: 1 Byte
// (0 to 255), 2 Integer (16 bits), 3 Long (32 bits): a fraction is rounded half to even; 4
// Single, 5 Double; 6 Currency: rounded to 4 decimals. A text that reads as a number is stored
// as that number; other texts fail ("Data type mismatch: 'x' is not a number"), and so does a
// value outside the field's range ("Numeric field overflow."). Null stays null.
void ToNumber(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  bool integer;
  sqlite3_int64 i = 0;
  if (!WrittenNumber(ctx, argv[0], &d, &integer, &i)) return;
  const int kind = sqlite3_value_int(argv[1]);
  if (!std::isfinite(d)) return sqlite3_result_error(ctx, kOverflow, -1);
  switch (kind) {
    case 1:
    case 2:
    case 3: {
      static constexpr double kLow[] = {0, 0, -32768, -2147483648.0};
      static constexpr double kHigh[] = {0, 255, 32767, 2147483647.0};
      if (!integer) {
        d = BankRound(d);
        if (d < -9.2e18 || d > 9.2e18) return sqlite3_result_error(ctx, kOverflow, -1);
        i = static_cast<sqlite3_int64>(d);
      }
      if (static_cast<double>(i) < kLow[kind] || static_cast<double>(i) > kHigh[kind])
        return sqlite3_result_error(ctx, kOverflow, -1);
      return sqlite3_result_int64(ctx, i);
    }
    case 4:
      if (std::fabs(d) > 3.402823466e38) return sqlite3_result_error(ctx, kOverflow, -1);
      break;
    case 6:
      if (std::fabs(d) > 922337203685477.5807) return sqlite3_result_error(ctx, kOverflow, -1);
      d = BankRound(d * 10000.0) / 10000.0;
      break;
    default:
      break;
  }
  if (integer) return sqlite3_result_int64(ctx, i);
  ResultNumber(ctx, d);
}

// jet_todec(value, precision, scale): a value written to a Decimal field, rounded to the
// field's scale (halves away from zero, in decimal: 1.005 to two places is 1.01, as the written
// digits say, not as the nearest double would round). More whole digits than precision - scale
// fail ("Numeric field overflow.").
void ToDecimal(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  bool integer;
  sqlite3_int64 i = 0;
  if (!WrittenNumber(ctx, argv[0], &d, &integer, &i)) return;
  if (!std::isfinite(d)) return sqlite3_result_error(ctx, kOverflow, -1);
  const int precision = sqlite3_value_int(argv[1]);
  const int scale = sqlite3_value_int(argv[2]);
  // The value's shortest decimal digits, rounded at the scale.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  if (std::strtod(buf, nullptr) != d) std::snprintf(buf, sizeof buf, "%.17g", d);
  // The digits of buf are the value meant (the double nearest 1.005 lies below it), spelled
  // out here without an exponent.
  std::string digits;  // all digits, without the sign and point
  int point = 0;       // digits before the point
  bool negative = buf[0] == '-';
  {
    std::string mant = buf + (negative ? 1 : 0);
    int exp10 = 0;
    std::size_t e = mant.find_first_of("eE");
    if (e != std::string::npos) {
      exp10 = std::atoi(mant.c_str() + e + 1);
      mant.resize(e);
    }
    std::size_t dot = mant.find('.');
    std::string whole = dot == std::string::npos ? mant : mant.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : mant.substr(dot + 1);
    digits = whole + frac;
    point = static_cast<int>(whole.size()) + exp10;
    if (point < 0) {
      digits.insert(0, static_cast<std::size_t>(-point), '0');
      point = 0;
    }
    if (static_cast<int>(digits.size()) < point)
      digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  const int keep = point + scale;  // digits kept
  if (static_cast<int>(digits.size()) > keep) {
    bool up = digits[static_cast<std::size_t>(keep)] >= '5';
    digits.resize(static_cast<std::size_t>(keep));
    for (int k = keep - 1; up && k >= 0; --k) {
      if (digits[static_cast<std::size_t>(k)] == '9') {
        digits[static_cast<std::size_t>(k)] = '0';
      } else {
        ++digits[static_cast<std::size_t>(k)];
        up = false;
      }
    }
    if (up) {
      digits.insert(0, "1");
      ++point;
    }
  }
  std::string whole = digits.substr(0, static_cast<std::size_t>(point));
  std::string frac = digits.substr(static_cast<std::size_t>(point));
  std::size_t lead = whole.find_first_not_of('0');
  whole = lead == std::string::npos ? "" : whole.substr(lead);
  if (static_cast<int>(whole.size()) > precision - scale)
    return sqlite3_result_error(ctx, kOverflow, -1);
  std::string text =
      (negative ? "-" : "") + (whole.empty() ? "0" : whole) + (frac.empty() ? "" : "." + frac);
  ResultNumber(ctx, std::strtod(text.c_str(), nullptr));
}

// jet_totext(value): a number written to a Text or Memo field is stored as its text as Access
// writes it (5, not 5.0; 1.5; 1E+20), with the region's decimal separator; other values as they
// are.
void ToText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int t = sqlite3_value_type(argv[0]);
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) return ResultText(ctx, TextOrDate(argv[0]));
  sqlite3_result_value(ctx, argv[0]);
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
    // As Access reads them: a value of up to 16 bits is an Integer (&HFFFF is -1), one of up to
    // 32 bits a Long (&HFFFFFFFF is -1, &H10000 is 65536); the digits stop at the first that
    // does not belong.
    int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
    unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, base);
    long long r;
    if (v <= 0xFFFFull)
      r = v > 0x7FFFull ? static_cast<long long>(v) - 0x10000 : static_cast<long long>(v);
    else if (v <= 0xFFFFFFFFull)
      r = v > 0x7FFFFFFFull ? static_cast<long long>(v) - 0x100000000LL : static_cast<long long>(v);
    else
      return ErrorIn(ctx, "Overflow", "Val");
    sqlite3_result_int64(ctx, r);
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
  // Str writes a fraction without its leading zero: " .5", "-.25".
  std::string s = NumberText(d);
  if (s.rfind("0.", 0) == 0) s.erase(0, 1);
  if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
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
      {"jet_tonum", 2, ToNumber, true},
      {"jet_todec", 3, ToDecimal, true},
      {"jet_totext", 1, ToText, true},
      {"jet_datearg", 2, DateArgFn, true},
      {"jet_val", 1, Val, true},
      {"jet_str", 1, Str, true},
  };
  return kList;
}

}  // namespace jet::fn
