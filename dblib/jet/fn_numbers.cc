// The dialect's number functions: Abs, Sgn, Int, Fix, Round, the math functions and Rnd.
#include "dblib/jet/fn_common.h"

#include <cmath>
#include <cstdint>
#include <random>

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
      {"jet_rnd", -1, Rnd, false},
  };
  return kList;
}

}  // namespace jet::fn
