// The dialect's number functions: Abs, Sgn, Int, Fix, Round, the math functions, Rnd, Hex,
// Oct and Partition.
#include "dblib/jet/fn_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace jet::fn {

namespace {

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
  // Of a date: the day itself, still a date (it compares equal to the day's literal).
  if (IsDateText(argv[0])) return ResultOle(ctx, r, fn);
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

// Hex(n) and Oct(n): the whole number nearest n (halves to even) in base 16 or 8, capital
// digits. A negative number is shown as its two's complement: of 16 bits down to -32768 (Hex(-1)
// is FFFF), of 32 bits below (Hex(-32769) is FFFF7FFF). Beyond the 32-bit range: "Overflow".
// Hex of a blob or of a text that is no number gives its bytes in hex, as SQLite's hex() does.
void Radix(sqlite3_context* ctx, sqlite3_value** argv, int base, const char* fn) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double d;
  const int t = sqlite3_value_type(argv[0]);
  if (base == 16 && (t == SQLITE_BLOB || (t == SQLITE_TEXT && !ParseNumber(TextOf(argv[0]), &d)))) {
    // A blob, or a text that is no number: its bytes in hex, as SQLite's own hex() gives them
    // (which plain SQL sent to the server uses).
    const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    if (!Fits(ctx, static_cast<size_t>(n) * 2)) return;
    std::string out;
    out.reserve(static_cast<size_t>(n) * 2);
    for (int k = 0; k < n; ++k) {
      out.push_back("0123456789ABCDEF"[b[k] >> 4]);
      out.push_back("0123456789ABCDEF"[b[k] & 15]);
    }
    return ResultText(ctx, out);
  }
  if (!NumArg(ctx, argv, 0, &d, fn)) return;
  d = BankRound(d);
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return ErrorIn(ctx, "Overflow", fn);
  auto v = static_cast<std::int64_t>(d);
  std::uint64_t u = v >= 0        ? static_cast<std::uint64_t>(v)
                    : v >= -32768 ? static_cast<std::uint64_t>(v + 65536)
                                  : static_cast<std::uint64_t>(v + 4294967296LL);
  std::string out;
  do {
    out.insert(out.begin(), "0123456789ABCDEF"[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  ResultText(ctx, out);
}
void Hex(sqlite3_context* ctx, int, sqlite3_value** argv) { Radix(ctx, argv, 16, "Hex"); }
void Oct(sqlite3_context* ctx, int, sqlite3_value** argv) { Radix(ctx, argv, 8, "Oct"); }

// Partition(n, start, stop, interval): the range of the intervals from start to stop that holds
// n, as "lo:hi"; " :start-1" below start and "stop+1: " above stop. Both sides are padded with
// leading blanks to the width of the longer of stop + 1 and start - 1, so that the ranges sort
// as texts. The last interval ends at stop. A null n gives null; start below 0, stop not above
// start, or an interval below 1 fail ("Invalid procedure call or argument").
void Partition(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  double a[4];
  for (int k = 0; k < 4; ++k) {
    if (IsNullArg(argv[k])) return NullUse(ctx, "Partition");
    if (!NumArg(ctx, argv, k, &a[k], "Partition")) return;
    a[k] = BankRound(a[k]);
    if (!(a[k] >= -2147483648.0 && a[k] <= 2147483647.0))
      return ErrorIn(ctx, "Overflow", "Partition");
  }
  const auto n = static_cast<std::int64_t>(a[0]), start = static_cast<std::int64_t>(a[1]),
             stop = static_cast<std::int64_t>(a[2]), step = static_cast<std::int64_t>(a[3]);
  if (start < 0 || stop <= start || step < 1) return BadCall(ctx, "Partition");
  const size_t width = std::max(std::to_string(stop + 1).size(), std::to_string(start - 1).size());
  auto pad = [&](const std::string& t) {
    return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
  };
  std::string lo, hi;
  if (n < start) {
    hi = std::to_string(start - 1);
  } else if (n > stop) {
    lo = std::to_string(stop + 1);
  } else {
    std::int64_t first = start + (n - start) / step * step;
    lo = std::to_string(first);
    hi = std::to_string(std::min(first + step - 1, stop));
  }
  ResultText(ctx, pad(lo) + ":" + pad(hi));
}

}  // namespace

// jet_abs ... jet_rnd.
std::span<const Scalar> NumberFunctions() {
  static const Scalar kList[] = {
      {"jet_abs", 1, Abs, true},         {"jet_sgn", 1, Sgn, true},
      {"jet_int", 1, Int, true},         {"jet_fix", 1, Fix, true},
      {"jet_round", -1, Round, true},    {"jet_sqr", 1, Sqr, true},
      {"jet_exp", 1, Math1<ExpF>, true}, {"jet_log", 1, Log, true},
      {"jet_atn", 1, Math1<Atan>, true}, {"jet_sin", 1, Math1<Sin>, true},
      {"jet_cos", 1, Math1<Cos>, true},  {"jet_tan", 1, Math1<Tan>, true},
      {"jet_rnd", -1, Rnd, false},       {"jet_hex", 1, Hex, true},
      {"jet_oct", 1, Oct, true},         {"jet_partition", 4, Partition, true},
  };
  return kList;
}

}  // namespace jet::fn
