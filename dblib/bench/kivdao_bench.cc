// kivdao_bench: what one request costs inside the engine library. A request is one open, one
// point select and one close through the exports of the dlopen-ed kivdao.so, as the server
// makes it; beside it the same point select done directly with the SQLite C API, on a
// connection kept open, and with an open and close of its own. Also: point selects whose keys
// differ (translated every time, prepared once), a one-row edit block, a scan of the whole table
// through the exports, and a read of 100000 rows with the process's resident memory while its
// result set is held and after it is released (counters rss_held_kB and rss_after_kB, relative
// to before the read).
//
//   kivdao_bench [--benchmark_filter=...]   (Google Benchmark options)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dblib/kivdao.h"
#include "shared/sql_res.h"

namespace {

struct Fixture {
  std::string dir;
  std::string db;
  void* lib = nullptr;
  KivInitDBDAOFn init = nullptr;
  KivFreeDBDAOFn free_db = nullptr;
  KivReadDateFn read = nullptr;
  KivEditDateFn edit = nullptr;

  Fixture() {
    char tmpl[] = "/tmp/kivbench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = dir + "/bench.db";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h,
                 "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT(20),"
                 " qty INTEGER, price CURRENCY);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 10000)"
                 " INSERT INTO t SELECT i, 'name ' || i, i % 100, i * 0.25 FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
    lib = dlopen(KIV_BIN_DIR "/kivdao.so", RTLD_NOW);
    if (lib == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::exit(1);
    }
    init = reinterpret_cast<KivInitDBDAOFn>(dlsym(lib, "_InitDBDAO"));
    free_db = reinterpret_cast<KivFreeDBDAOFn>(dlsym(lib, "_FreeDBDAO"));
    read = reinterpret_cast<KivReadDateFn>(dlsym(lib, "_ReadDate"));
    edit = reinterpret_cast<KivEditDateFn>(dlsym(lib, "_EditDate"));
  }
  ~Fixture() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

const std::string kQuery = std::string("SELECT id, name, qty, price FROM t WHERE id = 4242") + '\0';

// One request through the exports: open, point select into a result set, release, close.
void BM_ExportsOpenSelectClose(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
    SqlResTable* t = nullptr;
    if (!f.read(kQuery.data(), static_cast<int>(kQuery.size()), &t))
      state.SkipWithError("read failed");
    FreeSqlResTable(t);
    f.free_db();
  }
}
BENCHMARK(BM_ExportsOpenSelectClose);

// Only the point select through _ReadDate, on a database opened once.
void BM_ExportsSelectOnly(benchmark::State& state) {
  Fixture& f = F();
  if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
  for (auto _ : state) {
    SqlResTable* t = nullptr;
    if (!f.read(kQuery.data(), static_cast<int>(kQuery.size()), &t))
      state.SkipWithError("read failed");
    FreeSqlResTable(t);
  }
  f.free_db();
}
BENCHMARK(BM_ExportsSelectOnly);

// Point selects of 1000 keys in turn: the text differs every time, its shape does not.
void BM_ExportsPointVaryingKey(benchmark::State& state) {
  Fixture& f = F();
  std::int64_t key = 0;
  for (auto _ : state) {
    std::string q = "SELECT id, name, qty, price FROM t WHERE id = " +
                    std::to_string(1 + (key++ * 7919) % 1000) + '\0';
    if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
    SqlResTable* t = nullptr;
    if (!f.read(q.data(), static_cast<int>(q.size()), &t)) state.SkipWithError("read failed");
    FreeSqlResTable(t);
    f.free_db();
  }
}
BENCHMARK(BM_ExportsPointVaryingKey);

// A one-row edit block: open, one update in its transaction (committed to disk), close.
void BM_ExportsEditOneRow(benchmark::State& state) {
  Fixture& f = F();
  std::int64_t key = 0;
  for (auto _ : state) {
    std::string q =
        "UPDATE t SET qty = qty + 1 WHERE id = " + std::to_string(1 + (key++ * 7919) % 10000) +
        '\0';
    if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
    if (!f.edit(q.data(), static_cast<int>(q.size()))) state.SkipWithError("edit failed");
    f.free_db();
  }
}
BENCHMARK(BM_ExportsEditOneRow);

long StatusKb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  return 0;
}

// 100000 rows of four columns (ten copies of the table) into one result set.
void BM_ExportsLargeRead(benchmark::State& state) {
  Fixture& f = F();
  const std::string q =
      std::string(
          "SELECT t.id, t.name, t.qty, t.price FROM t, (SELECT 1 UNION ALL SELECT 2 UNION "
          "ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION "
          "ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL SELECT 10)") +
      '\0';
  long before = 0, held = 0, after = 0;
  for (auto _ : state) {
    before = StatusKb("VmRSS:");
    if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
    SqlResTable* t = nullptr;
    if (!f.read(q.data(), static_cast<int>(q.size()), &t)) state.SkipWithError("read failed");
    held = StatusKb("VmRSS:");
    FreeSqlResTable(t);
    f.free_db();
    after = StatusKb("VmRSS:");
  }
  state.counters["rss_held_kB"] = static_cast<double>(held - before);
  state.counters["rss_after_kB"] = static_cast<double>(after - before);
}
BENCHMARK(BM_ExportsLargeRead)->Unit(benchmark::kMillisecond);

// A read that steps SQLite's virtual machine about a hundred thousand times (a scan of the
// 10000 rows with an aggregate): what the time limit's progress handler and the authorizer add
// to a statement that does real work.
void BM_ExportsScan(benchmark::State& state) {
  Fixture& f = F();
  const std::string scan = std::string("SELECT sum(qty * price), count(*) FROM t") + '\0';
  if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
  for (auto _ : state) {
    SqlResTable* t = nullptr;
    if (!f.read(scan.data(), static_cast<int>(scan.size()), &t)) state.SkipWithError("read failed");
    FreeSqlResTable(t);
  }
  f.free_db();
}
BENCHMARK(BM_ExportsScan);

void Select(sqlite3* h, benchmark::State& state) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, kQuery.c_str(), -1, &st, nullptr) != SQLITE_OK)
    state.SkipWithError("prepare failed");
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_int(st, 2));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 3));
  }
  sqlite3_finalize(st);
}

// The same point select with the SQLite C API on a connection kept open (prepared each time).
void BM_SqliteSelect(benchmark::State& state) {
  Fixture& f = F();
  sqlite3* h = nullptr;
  sqlite3_open_v2(f.db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  for (auto _ : state) Select(h, state);
  sqlite3_close(h);
}
BENCHMARK(BM_SqliteSelect);

// The SQLite C API with an open and a close of its own around the select.
void BM_SqliteOpenSelectClose(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(f.db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    Select(h, state);
    sqlite3_close(h);
  }
}
BENCHMARK(BM_SqliteOpenSelectClose);

// One-row edit requests (open, an update in its own transaction, close) as the server makes
// them: on their own (group size 1: every commit waits for its sync), and in groups of 8 and
// 64 opened and ended with _GroupDBDAO (one sync per group). Wall time, since the sync is
// waiting rather than work.
void BM_ExportsEditGroup(benchmark::State& state) {
  Fixture& f = F();
  auto edit = reinterpret_cast<KivEditDateFn>(dlsym(f.lib, "_EditDate"));
  auto group = reinterpret_cast<KivGroupDBDAOFn>(dlsym(f.lib, "_GroupDBDAO"));
  if (edit == nullptr || group == nullptr) state.SkipWithError("no _EditDate or _GroupDBDAO");
  const int size = static_cast<int>(state.range(0));
  int key = 0;
  for (auto _ : state) {
    if (size > 1 && group(1) != 1) state.SkipWithError("no group");
    for (int i = 0; i < size; ++i) {
      std::string text =
          "UPDATE t SET qty = qty + 1 WHERE id = " + std::to_string(1 + (key++ * 7919) % 10000) +
          '\0';
      if (f.init(f.db.c_str(), 1) != 1) state.SkipWithError("open failed");
      if (!edit(text.data(), static_cast<int>(text.size()))) state.SkipWithError("edit failed");
      f.free_db();
    }
    if (size > 1 && group(0) != 1) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * size);  // edits per second of wall time
}
BENCHMARK(BM_ExportsEditGroup)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
