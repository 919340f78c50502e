// The dialect's functions as the translator knows them (names, argument counts, result types)
// and their registration on a connection. The functions themselves are in the fn_*.cc files.
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dblib/jet/fn_common.h"
#include "dblib/jet/internal.h"
#include "dblib/jet/jet.h"

namespace jet {

namespace {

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
    {"StrConv", "jet_strconv", 2, 3, "TEXT", false},
    {"Hex", "jet_hex", 1, 1, "TEXT", true},
    {"Oct", "jet_oct", 1, 1, "TEXT", false},
    {"Partition", "jet_partition", 4, 4, "TEXT", false},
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

// The region of the call being run on this thread (null: none, US English).
thread_local const Region* t_region = nullptr;

// What a connection registers as a function's user data: the function's entry and the region
// bound to that connection. One per function and region, made once and kept for the program's
// life, so no connection owns them.
template <typename F>
struct Bound {
  const F* f;
  const Region* region;
};

// Sets the thread's region for the length of one call and puts back the one before (a domain
// aggregate runs a statement, and so calls, within a call).
class RegionScope {
 public:
  explicit RegionScope(const Region* r) : before_(t_region) { t_region = r; }
  ~RegionScope() { t_region = before_; }
  RegionScope(const RegionScope&) = delete;
  RegionScope& operator=(const RegionScope&) = delete;

 private:
  const Region* before_;
};

// Every function is called through these, which pass SQLite the function's own entry: an
// exception (a text too long for memory) must not go through SQLite's C frames, so it fails the
// call instead.
void CallScalar(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* b = static_cast<const Bound<fn::Scalar>*>(sqlite3_user_data(ctx));
  const fn::Scalar* f = b->f;
  RegionScope scope(b->region);
  try {
    f->fn(ctx, argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    fn::ErrorIn(ctx, e.what(), f->name);
  }
}

void CallStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* b = static_cast<const Bound<fn::Aggregate>*>(sqlite3_user_data(ctx));
  const fn::Aggregate* a = b->f;
  RegionScope scope(b->region);
  try {
    a->step(ctx, argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    fn::ErrorIn(ctx, e.what(), a->name);
  }
}

void CallFinal(sqlite3_context* ctx) {
  const auto* b = static_cast<const Bound<fn::Aggregate>*>(sqlite3_user_data(ctx));
  const fn::Aggregate* a = b->f;
  RegionScope scope(b->region);
  try {
    a->final(ctx);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    fn::ErrorIn(ctx, e.what(), a->name);
  }
}

// The bound entries of every function for every region, made on first use (thread-safe static).
struct BoundTables {
  std::vector<std::vector<Bound<fn::Scalar>>> scalars;  // by region, then function
  std::vector<std::vector<Bound<fn::Aggregate>>> aggregates;
};

const BoundTables& Tables() {
  static const BoundTables kTables = [] {
    BoundTables t;
    for (const Region& r : Regions()) {
      std::vector<Bound<fn::Scalar>> s;
      for (std::span<const fn::Scalar> group :
           {fn::OperatorFunctions(), fn::ConversionFunctions(), fn::TextFunctions(),
            fn::DateFunctions(), fn::FormatFunctions(), fn::NumberFunctions(),
            fn::DomainFunctions()})
        for (const fn::Scalar& f : group) s.push_back({&f, &r});
      std::vector<Bound<fn::Aggregate>> a;
      for (const fn::Aggregate& f : fn::AggregateFunctions()) a.push_back({&f, &r});
      t.scalars.push_back(std::move(s));
      t.aggregates.push_back(std::move(a));
    }
    return t;
  }();
  return kTables;
}

}  // namespace

namespace fn {
const Region& CurrentRegion() { return t_region != nullptr ? *t_region : UsEnglish(); }
}  // namespace fn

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
  std::string key(buf, name.size());
  // The "$" forms of the text functions (Left$, Mid$, Format$ ...) are the same functions.
  static const std::unordered_map<std::string, bool> kDollar = {
      {"chr$", true},   {"format$", true}, {"hex$", true},    {"lcase$", true}, {"left$", true},
      {"ltrim$", true}, {"mid$", true},    {"oct$", true},    {"right$", true}, {"rtrim$", true},
      {"space$", true}, {"str$", true},    {"string$", true}, {"trim$", true},  {"ucase$", true}};
  if (!key.empty() && key.back() == '$' && kDollar.count(key) != 0) key.pop_back();
  auto it = kByName.find(key);
  return it == kByName.end() ? nullptr : it->second;
}

std::string NumberText(double v) {
  // Negative zero compares equal to 0 as well, so "-0" never appears.
  if (v == 0) return "0";
  char buf[64];
  // Fifteen digits hide the noise of binary fractions: 0.1 + 0.2 is written as 0.3.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    // Rewrites the exponent with a capital E, a sign and at least two digits: "1e+20" becomes
    // "1E+20" and "1e-05" becomes "1E-05".
    int ex = std::atoi(s.c_str() + e + 1);
    s = mant + "E" + (ex < 0 ? "-" : "+") + (std::abs(ex) < 10 ? "0" : "") +
        std::to_string(std::abs(ex));
  }
  return s;
}

int RegisterFunctions(sqlite3* db, const Region& region) {
  const std::span<const Region> regions = Regions();
  const size_t at = static_cast<size_t>(&region - regions.data());
  if (at >= regions.size()) return SQLITE_MISUSE;  // not one of the program's regions
  const BoundTables& tables = Tables();
  for (const Bound<fn::Scalar>& b : tables.scalars[at]) {
    int flags = SQLITE_UTF8 | (b.f->deterministic ? SQLITE_DETERMINISTIC : 0);
    int rc = sqlite3_create_function_v2(db, b.f->name, b.f->nargs, flags,
                                        const_cast<Bound<fn::Scalar>*>(&b), CallScalar, nullptr,
                                        nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  for (const Bound<fn::Aggregate>& b : tables.aggregates[at]) {
    int rc = sqlite3_create_function_v2(db, b.f->name, 1, SQLITE_UTF8,
                                        const_cast<Bound<fn::Aggregate>*>(&b), nullptr, CallStep,
                                        CallFinal, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  // A function of no use but its destructor, which SQLite calls when the connection closes (or
  // the functions are registered again): then the translator forgets what it kept of it.
  int rc = sqlite3_create_function_v2(
      db, "jet_connection", 0, SQLITE_UTF8, db,
      [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }, nullptr,
      nullptr, [](void* conn) { ForgetConnection(static_cast<sqlite3*>(conn)); });
  if (rc != SQLITE_OK) return rc;
  WatchConnection(db);
  return SQLITE_OK;
}

}  // namespace jet
