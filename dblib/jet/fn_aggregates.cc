// The dialect's domain aggregates (DCount ... DLookup: a query run on the same connection) and
// aggregates (First, Last, StDev, StDevP, Var, VarP).
#include "dblib/jet/fn_common.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "dblib/jet/jet.h"

namespace jet::fn {

namespace {

// ---------------------------------------------------------------------------------------------
// Domain aggregates: a query of the dialect built from the arguments and run on the same
// connection.

// How many domain aggregates run within each other on this thread: a query of one may call
// another, through its criteria, its expression or a view it reads, and one that reaches itself
// again would never end. Beyond kMaxDomainNesting the call fails with kNestingLimit, which the
// calls around it pass on unchanged.
thread_local int tl_domain_nesting = 0;

constexpr char kNestingLimit[] = "Nesting limit of domain aggregates reached";

struct DomainLevel {
  DomainLevel() { ++tl_domain_nesting; }
  ~DomainLevel() { --tl_domain_nesting; }
  DomainLevel(const DomainLevel&) = delete;
  DomainLevel& operator=(const DomainLevel&) = delete;
};

template <int Kind>
void Domain(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  static const char* const kNames[] = {"DCount", "DSum",   "DAvg",  "DMin",
                                       "DMax",   "DFirst", "DLast", "DLookup"};
  static const char* const kAgg[] = {"Count", "Sum", "Avg", "Min", "Max", "First", "Last", ""};
  const char* fn = kNames[Kind];
  const DomainLevel level;
  if (tl_domain_nesting > kMaxDomainNesting) {
    const std::string m = std::string(kNestingLimit) + " (" + std::to_string(kMaxDomainNesting) +
                          " within each other)";
    return ErrorIn(ctx, m.c_str(), fn);
  }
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
  sqlite3_stmt* raw = nullptr;
  const int prc = sqlite3_prepare_v2(db, t.sql.c_str(), -1, &raw, nullptr);
  // The statement is finalized on every way out, also when an exception leaves.
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  if (prc != SQLITE_OK || st == nullptr)
    return ErrorIn(ctx, ("Bad domain expression (" + std::string(sqlite3_errmsg(db)) + ")").c_str(),
                   fn);
  if (!sqlite3_stmt_readonly(st.get()))
    return ErrorIn(ctx, "Bad domain expression (not a query)", fn);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return sqlite3_result_value(ctx, sqlite3_column_value(st.get(), 0));
  if (rc == SQLITE_DONE) return sqlite3_result_null(ctx);
  const std::string m = sqlite3_errmsg(db);
  if (m.rfind(kNestingLimit, 0) == 0) {
    sqlite3_result_error(ctx, m.c_str(), -1);
  } else {
    ErrorIn(ctx, m.c_str(), fn);
  }
  // An interrupted query (the request's time limit) or one too large stays that for the
  // statement around it.
  const int code = rc & 0xff;
  if (code == SQLITE_INTERRUPT || code == SQLITE_TOOBIG || code == SQLITE_NOMEM)
    sqlite3_result_error_code(ctx, code);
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

}  // namespace

// jet_dcount ... jet_dlookup.
std::span<const Scalar> DomainFunctions() {
  static const Scalar kList[] = {
      {"jet_dcount", -1, Domain<0>, false}, {"jet_dsum", -1, Domain<1>, false},
      {"jet_davg", -1, Domain<2>, false},   {"jet_dmin", -1, Domain<3>, false},
      {"jet_dmax", -1, Domain<4>, false},   {"jet_dfirst", -1, Domain<5>, false},
      {"jet_dlast", -1, Domain<6>, false},  {"jet_dlookup", -1, Domain<7>, false},
  };
  return kList;
}

// jet_first, jet_last, jet_stdev, jet_stdevp, jet_var, jet_varp.
std::span<const Aggregate> AggregateFunctions() {
  static const Aggregate kList[] = {
      {"jet_first", FirstLastStep<false>, FirstLastFinal},
      {"jet_last", FirstLastStep<true>, FirstLastFinal},
      {"jet_stdev", VarStep, VarFinal<true, true>},
      {"jet_stdevp", VarStep, VarFinal<false, true>},
      {"jet_var", VarStep, VarFinal<true, false>},
      {"jet_varp", VarStep, VarFinal<false, false>},
  };
  return kList;
}

}  // namespace jet::fn
