// What the dialect costs: translating a statement text against executing the same point select
// on a real database file, the dialect's functions against SQLite's own, and translating long
// texts (the time per term stays the same from 10 000 to 250 000 terms).
//
//   build/tests/jet_bench
//   build/tests/jet_bench --benchmark_filter=BM_Long
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "dblib/jet/jet.h"
#include "tests/support/temp_dir.h"

namespace {

// Measures how long translating a dialect statement takes beside executing it, and how scans with
// dialect functions compare with SQLite's own. Each benchmark builds its own Db ahead of its loop,
// so filling the temporary database file is not timed. Execute reads a statement to its last row,
// so a scan pays for the whole table. The destructor body closes the connection before dir_ is
// destroyed, so the file is no longer open by then.
class Db {
 public:
  Db() {
    std::string path = dir_.File("bench.db");
    sqlite3_open(path.c_str(), &db_);
    jet::RegisterFunctions(db_);
    // The recursive part adds i + 1 only while i is below 10000, so 9999 yields 10000 and 10000
    // yields nothing: IDs run from 1 to 10000.
    sqlite3_exec(db_,
                 "CREATE TABLE People (ID INTEGER PRIMARY KEY, Name TEXT(40), Born DATETIME);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
                 " INSERT INTO People SELECT i, 'name ' || i, '1980-01-01 00:00:00' FROM n",
                 nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  kivtest::TempDir dir_;
  sqlite3* db_ = nullptr;
};

const char kPointSelect[] = "SELECT Name FROM People WHERE ID = 4242";
const char kDialectSelect[] =
    "SELECT TOP 10 [Name] & ' (' & Year(Born) & ')' AS Label, DateAdd(\"d\", 1, Born) FROM People "
    "WHERE Name LIKE 'name 4*' AND Born BETWEEN #1/1/1970# AND #12/31/1990# ORDER BY People!ID";

// Prepare, step and finalize: what the engine does for every read.
void Execute(sqlite3* db, const std::string& sql, benchmark::State& state) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // A failed prepare leaves st null, so this path has nothing to finalize.
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(rows);
}

void BM_TranslatePointSelect(benchmark::State& state) {
  Db db;
  for (auto _ : state) benchmark::DoNotOptimize(jet::Translate(db.get(), kPointSelect));
}
BENCHMARK(BM_TranslatePointSelect);

void BM_ExecutePointSelect(benchmark::State& state) {
  Db db;
  for (auto _ : state) Execute(db.get(), kPointSelect, state);
}
BENCHMARK(BM_ExecutePointSelect);

void BM_TranslateAndExecutePointSelect(benchmark::State& state) {
  Db db;
  // Translates anew in each iteration, giving the combined cost of a read that arrives as text.
  for (auto _ : state) Execute(db.get(), jet::Translate(db.get(), kPointSelect).sql, state);
}
BENCHMARK(BM_TranslateAndExecutePointSelect);

void BM_TranslateStarSelect(benchmark::State& state) {
  Db db;
  for (auto _ : state)
    benchmark::DoNotOptimize(jet::Translate(db.get(), "SELECT * FROM People WHERE ID = 4242"));
}
BENCHMARK(BM_TranslateStarSelect);

void BM_TranslateDialectSelect(benchmark::State& state) {
  Db db;
  for (auto _ : state) benchmark::DoNotOptimize(jet::Translate(db.get(), kDialectSelect));
}
BENCHMARK(BM_TranslateDialectSelect);

// One call of a dialect function against SQLite's own, over 10000 rows.
void BM_ScanWithSqliteSubstr(benchmark::State& state) {
  Db db;
  for (auto _ : state) Execute(db.get(), "SELECT max(substr(Name, 1, 6)) FROM People", state);
}
BENCHMARK(BM_ScanWithSqliteSubstr);

void BM_ScanWithJetLeft(benchmark::State& state) {
  Db db;
  // Translated once, ahead of the loop, so only execution is timed, as in the substr scan.
  std::string sql = jet::Translate(db.get(), "SELECT Max(Left(Name, 6)) FROM People").sql;
  for (auto _ : state) Execute(db.get(), sql, state);
}
BENCHMARK(BM_ScanWithJetLeft);

void BM_ScanWithJetLike(benchmark::State& state) {
  Db db;
  // This pattern and the '%4_2' of the SQLite scan pick the same 100 names, those with hundreds
  // digit 4 and units digit 2, such as 'name 1432'.
  std::string sql =
      jet::Translate(db.get(), "SELECT Count(*) FROM People WHERE Name LIKE '*4?2'").sql;
  for (auto _ : state) Execute(db.get(), sql, state);
}
BENCHMARK(BM_ScanWithJetLike);

void BM_ScanWithSqliteLike(benchmark::State& state) {
  Db db;
  for (auto _ : state)
    Execute(db.get(), "SELECT count(*) FROM People WHERE Name LIKE '%4_2'", state);
}
BENCHMARK(BM_ScanWithSqliteLike);

// The cost of long texts: every form grows one unit per term, so a translator linear in the
// text's length shows the same time per term at 10 000 and 250 000 terms. A text beyond the
// dialect's length limit is refused at once (the time shown is then that of the refusal).
std::string Repeated(const char* head, const char* unit, const char* last, int64_t terms) {
  std::string s = head;
  for (int64_t k = 0; k < terms; ++k) s += unit;
  s += last;
  return s;
}

void TranslateLong(benchmark::State& state, const char* head, const char* unit, const char* last) {
  Db db;
  const std::string text = Repeated(head, unit, last, state.range(0));
  bool ok = false;
  for (auto _ : state) {
    jet::Translation t = jet::Translate(db.get(), text);
    ok = t.ok;
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ok"] = ok ? 1 : 0;
  state.SetComplexityN(state.range(0));
}

#define KIV_LONG_FORM(name, head, unit, last)                                             \
  void BM_Long##name(benchmark::State& state) { TranslateLong(state, head, unit, last); } \
  BENCHMARK(BM_Long##name)->Arg(10000)->Arg(100000)->Arg(250000)->Unit(benchmark::kMillisecond)

KIV_LONG_FORM(PlusChain, "SELECT ", "1+", "1");
KIV_LONG_FORM(ConcatChain, "SELECT ", "'a'&", "'a'");
KIV_LONG_FORM(AndChain, "SELECT * FROM People WHERE ", "ID=1 AND ", "ID=1");
KIV_LONG_FORM(OrChain, "SELECT * FROM People WHERE ", "ID=1 OR ", "ID=1");
KIV_LONG_FORM(CompareChain, "SELECT ", "1<", "1");
KIV_LONG_FORM(InList, "SELECT * FROM People WHERE ID IN (", "1,", "1)");
KIV_LONG_FORM(ManyColumns, "SELECT ", "ID,", "ID FROM People");
KIV_LONG_FORM(ManyValues, "INSERT INTO People (ID) VALUES ", "(1),", "(1)");
KIV_LONG_FORM(ManyArguments, "SELECT coalesce(", "1,", "1)");
KIV_LONG_FORM(LongString, "SELECT '", "ab", "'");
KIV_LONG_FORM(LongName, "SELECT [", "ab", "] FROM People");
KIV_LONG_FORM(LongComment, "SELECT 1 /* ", "ab", " */");
KIV_LONG_FORM(OrderByTerms, "SELECT ID FROM People ORDER BY ", "1,", "1");
KIV_LONG_FORM(NestedParentheses, "SELECT ", "(", "1");
KIV_LONG_FORM(NestedJoins, "SELECT * FROM ", "(People INNER JOIN ", "People");

}  // namespace

BENCHMARK_MAIN();
