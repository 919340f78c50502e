// kivpg.so driven through dlopen as the server drives it, against a PostgreSQL of the test's own:
// the reply types of PostgreSQL's column types, edit blocks as one transaction each and scripts
// statement by statement, reads that cannot write, the kinds and messages of failures, the time
// limit and interruption, opening failures (a missing database is never created, a password in the
// path is refused and never logged), default values, and the connection re-established after the
// server restarted. Each test process loads its own copy of the library from a temporary directory,
// so its "SQLmsg.log" and kivpg.ini are its own.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dblib/pg/kivpg.h"
#include "shared/sql_res.h"
#include "shared/sys.h"
#include "tests/dblib/kivdao_lib.h"
#include "tests/pg/pg_fixture.h"

namespace {

namespace fs = std::filesystem;
using kivtest::B;
using kivtest::Cell;
using kivtest::F;
using kivtest::I;
using kivtest::Long;
using kivtest::None;
using kivtest::Short;
using kivtest::Table;

struct PgLibrary {
  kivtest::TempDir dir;
  void* handle = nullptr;
  KivInitDBDAOFn init = nullptr;
  KivFreeDBDAOFn free_db = nullptr;
  KivScrptRunFn script = nullptr;
  KivEditDateFn edit = nullptr;
  KivReadDateFn read = nullptr;
  KivSetDefaultValueFn set_default = nullptr;
  KivFailureDBDAOFn failure = nullptr;
  KivInterruptDBDAOFn interrupt = nullptr;
  KivMessageDBDAOFn message = nullptr;
  KivEngineKindDBDAOFn kind = nullptr;

  static PgLibrary& Get() {
    static PgLibrary lib;
    static bool loaded = [] {
      PgLibrary& l = lib;
      const std::string copy = l.dir.File("kivpg.so");
      fs::copy_file(KIV_BIN_DIR "/kivpg.so", copy);
      ::setenv("KIV5_CONFIG_DIR", l.dir.path().c_str(), 1);
      l.handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (l.handle == nullptr) return false;
      auto sym = [&](const char* name) { return dlsym(l.handle, name); };
      l.init = reinterpret_cast<KivInitDBDAOFn>(sym("_InitDBDAO"));
      l.free_db = reinterpret_cast<KivFreeDBDAOFn>(sym("_FreeDBDAO"));
      l.script = reinterpret_cast<KivScrptRunFn>(sym("_ScrptRun"));
      l.edit = reinterpret_cast<KivEditDateFn>(sym("_EditDate"));
      l.read = reinterpret_cast<KivReadDateFn>(sym("_ReadDate"));
      l.set_default = reinterpret_cast<KivSetDefaultValueFn>(sym("_SetDefaultValue"));
      l.failure = reinterpret_cast<KivFailureDBDAOFn>(sym("_FailureDBDAO"));
      l.interrupt = reinterpret_cast<KivInterruptDBDAOFn>(sym("_InterruptDBDAO"));
      l.message = reinterpret_cast<KivMessageDBDAOFn>(sym("_MessageDBDAO"));
      l.kind = reinterpret_cast<KivEngineKindDBDAOFn>(sym("_EngineKindDBDAO"));
      return true;
    }();
    (void)loaded;
    return lib;
  }
  bool Complete() const {
    return handle && init && free_db && script && edit && read && set_default && failure &&
           interrupt && message && kind;
  }
};

class PgLib : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_NEED_POSTGRES(pg_);
    ASSERT_TRUE(lib().Complete()) << dlerror();
    std::remove(LogPath().c_str());
    std::remove(lib().dir.File("kivpg.ini").c_str());
    db_ = pg_->NewDatabase();
  }
  void TearDown() override {
    if (lib().Complete()) lib().free_db();
    if (HasFailure()) std::cerr << "SQLmsg.log:\n" << Log();
  }

  static PgLibrary& lib() { return PgLibrary::Get(); }
  static std::string LogPath() { return lib().dir.File("SQLmsg.log"); }
  static std::string Log() { return kivtest::ReadAll(LogPath()); }
  static void Settings(const std::string& text) {
    kivtest::WriteAll(lib().dir.File("kivpg.ini"), "[Engine]\n" + text);
  }

  int Open() { return lib().init(pg_->ConnInfo(db_).c_str(), 1); }
  bool Script(const std::string& text) {
    std::string t = text + '\0';
    return lib().script(t.data(), static_cast<std::int32_t>(t.size()));
  }
  bool Edit(const std::string& text) {
    std::string t = text + '\0';
    return lib().edit(t.data(), static_cast<std::int32_t>(t.size()));
  }
  bool SetDefault(const std::string& text) {
    return lib().set_default(text.data(), static_cast<std::int32_t>(text.size()));
  }
  bool Read(const std::string& query, Table* out) {
    std::string t = query + '\0';
    SqlResTable* table = nullptr;
    if (!lib().read(t.data(), static_cast<std::int32_t>(t.size()), &table)) {
      EXPECT_EQ(table, nullptr);
      return false;
    }
    EXPECT_NE(table, nullptr);
    if (table == nullptr) return false;
    if (out != nullptr) *out = kivtest::Decode(table);
    FreeSqlResTable(table);
    return true;
  }
  static std::string Message() {
    char buf[4096];
    const std::int32_t n = lib().message(buf, sizeof buf);
    return n == 0 ? std::string() : std::string(buf);
  }
  std::string Value(const std::string& sql) { return pg_->Value(db_, sql); }

  kivtest::pg::PgTestServer* pg_ = nullptr;
  std::string db_;
};

std::string Int32(std::int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }

TEST_F(PgLib, ColumnTypesBecomeReplyTypes) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(
      Script("CREATE TABLE t (b bool, s int2, i int4, l int8, c numeric(12,2), n numeric(12,6), "
             "nn numeric, r float4, d float8, m money, dt date, ts timestamp, tz timestamptz, "
             "tm time, v varchar(10), vw varchar(40), ch char(3), tx text, vv varchar, u uuid, "
             "bt bytea, j json)\nGO\n"
             "INSERT INTO t VALUES (true, -7, 123456, 42, 12.5, 0.125, 3.25, 1.5, -2.25, 12.34, "
             "'1899-12-30', '2024-02-29 23:59:59', '2001-01-01 00:00:00+00', '12:00', 'short', "
             "'a rather longer text value', 'ab', 'memo text', 'plain', NULL, NULL, '{\"a\":1}')"))
      << Log();
  Table t;
  ASSERT_TRUE(Read("SELECT * FROM t", &t)) << Log();
  struct Want {
    const char* name;
    int code;
    int size;
    Cell cell;
  };
  const Want want[] = {
      {"b", 'b', 1, B(true)},
      {"s", 'i', 2, I(-7)},
      {"i", 'i', 4, I(123456)},
      {"l", 'i', 4, I(42)},
      {"c", 'c', 8, F(12.5)},
      {"n", 'f', 8, F(0.125)},
      {"nn", 'f', 8, F(3.25)},
      {"r", 'f', 4, F(1.5)},
      {"d", 'f', 8, F(-2.25)},
      {"m", 'c', 8, F(12.34)},
      {"dt", 'd', 8, {4, Int32(693594)}},
      {"ts", 'd', 8, {4, Int32(738945)}},
      {"tz", 'd', 8, {4, Int32(730486)}},
      {"tm", 'd', 8, {4, Int32(693594)}},
      {"v", 'A', 10, Short("short")},
      {"vw", 's', 40, Long("a rather longer text value")},
      {"ch", '3', 3, Short("ab ")},
      {"tx", 'm', 0, Long("memo text")},
      {"vv", 'm', 0, Long("plain")},
      {"u", 0, 16, None()},
      {"bt", 0, 0, None()},
      {"j", 'm', 0, Long("{\"a\":1}")},
  };
  ASSERT_EQ(t.columns.size(), std::size(want));
  ASSERT_EQ(t.rows.size(), 1u);
  for (std::size_t k = 0; k < std::size(want); ++k) {
    EXPECT_EQ(t.columns[k].name, want[k].name);
    EXPECT_EQ(t.columns[k].code, want[k].code) << want[k].name;
    EXPECT_EQ(t.columns[k].size, want[k].size) << want[k].name;
    EXPECT_EQ(t.rows[0][k], want[k].cell) << want[k].name;
  }
  // A null is a cell without a value, whatever the type.
  ASSERT_TRUE(Read("SELECT NULL::int4 AS a, NULL::text AS b, ''::text AS c", &t));
  EXPECT_EQ(t.rows.at(0), (std::vector<Cell>{None(), None(), None()}));
}

TEST_F(PgLib, ValuesAreNeverCutOrWrapped) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(
      Script("CREATE TABLE w (k int8, v varchar(3))\nGO\n"
             "INSERT INTO w VALUES (1, 'abc'), (4294967296, 'жжж')"))
      << Log();
  Table t;
  ASSERT_TRUE(Read("SELECT k, v FROM w ORDER BY k", &t)) << Log();
  // int8 beyond 32 bits: the column becomes double; three Cyrillic letters are six UTF-8 bytes.
  EXPECT_EQ(t.columns[0].code, 'f');
  EXPECT_EQ(t.columns[1].code, '6');
  EXPECT_EQ(t.columns[1].size, 6);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1][0], F(4294967296.0));
  EXPECT_EQ(t.rows[1][1], Short("жжж"));
  // Beyond what a double holds exactly: the read fails rather than deliver a wrong number.
  EXPECT_FALSE(Read("SELECT 9007199254740993::int8 AS big", nullptr));
  EXPECT_NE(Message().find("fits neither 32 bits nor a double"), std::string::npos) << Message();
  // A value of a type without a reply code fails the read; a date before year 1 too.
  EXPECT_FALSE(Read("SELECT '\\x01'::bytea AS b", nullptr));
  EXPECT_FALSE(Read("SELECT '0044-03-15 BC'::date AS d", nullptr));
  EXPECT_FALSE(Read("SELECT 'infinity'::timestamp AS d", nullptr));
}

// Under an 8-bit code page PostgreSQL converts texts both ways; the engine's message is UTF-8.
TEST_F(PgLib, CodePageConvertsBothWays) {
  Settings("CodePage=CP1251\n");
  ASSERT_EQ(Open(), 1) << Log();
  // "жжж" and "таб" in code page 1251.
  ASSERT_TRUE(Script("CREATE TABLE w (v varchar(3))\nGO\nINSERT INTO w VALUES ('\xe6\xe6\xe6')"))
      << Log();
  Table t;
  ASSERT_TRUE(Read("SELECT v FROM w", &t)) << Log();
  EXPECT_EQ(t.columns.at(0).code, '3');
  EXPECT_EQ(t.rows.at(0).at(0), Short("\xe6\xe6\xe6"));
  EXPECT_EQ(Value("SELECT v FROM w"), "жжж");
  EXPECT_FALSE(Read("SELECT * FROM \"\xf2\xe0\xe1\"", nullptr));
  EXPECT_NE(Message().find("\"таб\""), std::string::npos) << Message();
}

TEST_F(PgLib, BareNamesReadTablesAndViews) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(
      Script("CREATE TABLE Orders (id int4)\nGO\nINSERT INTO orders VALUES (1), (2)\nGO\n"
             "CREATE VIEW big_orders AS SELECT id FROM orders WHERE id > 1\nGO\n"
             "CREATE TABLE \"My Table\" (x int4)\nGO\nINSERT INTO \"My Table\" VALUES (9)"))
      << Log();
  const struct {
    const char* text;
    std::size_t rows;
  } cases[] = {{"Orders", 2},     {"  orders ; ", 2}, {"public.orders", 2},
               {"big_orders", 1}, {"[My Table]", 1},  {"\"My Table\"", 1}};
  for (const auto& c : cases) {
    Table t;
    ASSERT_TRUE(Read(c.text, &t)) << c.text << "\n" << Log();
    EXPECT_EQ(t.rows.size(), c.rows) << c.text;
  }
}

TEST_F(PgLib, EditBlockIsOneTransaction) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(Script("CREATE TABLE e (id int4 PRIMARY KEY, v text)")) << Log();
  EXPECT_TRUE(Edit("INSERT INTO e VALUES (1, 'a')\nUPDATE e SET v = 'b'\n  WHERE id = 1")) << Log();
  EXPECT_EQ(Value("SELECT v FROM e WHERE id = 1"), "b");
  const struct {
    const char* name;
    const char* block;
    std::int32_t kind;
    const char* log;
  } cases[] = {
      {"second statement fails", "INSERT INTO e VALUES (2, 'x')\nINSERT INTO e VALUES (1, 'dup')",
       0, " Bad update script : "},
      {"a second statement on a line", "INSERT INTO e VALUES (3, 'x'); COMMIT\nDELETE FROM e", 0,
       " Bad update script : "},
      {"a commit of its own", "COMMIT\nDELETE FROM e WHERE id = 1", 3, " Refused : "},
  };
  for (const auto& c : cases) {
    std::remove(LogPath().c_str());
    EXPECT_FALSE(Edit(c.block)) << c.name;
    EXPECT_EQ(lib().failure(), c.kind) << c.name;
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.name << "\n" << Log();
    EXPECT_FALSE(Message().empty()) << c.name;
    EXPECT_EQ(Value("SELECT string_agg(id::text || v, ',' ORDER BY id) FROM e"), "1b") << c.name;
  }
  // Blocks longer than one pipelined chunk: a failure late in the block takes all of it back.
  std::string long_block, bad_block;
  for (int k = 100; k < 140; ++k) {
    long_block += "INSERT INTO e VALUES (" + std::to_string(k) + ", 'n')\n";
    bad_block += "INSERT INTO e VALUES (" + std::to_string(k + 100) + ", 'n')\n";
  }
  bad_block += "INSERT INTO e VALUES (1, 'dup')\nINSERT INTO e VALUES (999, 'after')\n";
  EXPECT_FALSE(Edit(bad_block));
  EXPECT_NE(Log().find("INSERT INTO e VALUES (1, 'dup')\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Value("SELECT count(*) FROM e"), "1");
  EXPECT_TRUE(Edit(long_block)) << Log();
  EXPECT_EQ(Value("SELECT count(*) FROM e"), "41");
  ASSERT_EQ(pg_->Exec(db_, "DELETE FROM e WHERE id >= 100"), "");
  // The failing statement and PostgreSQL's reason are in the entry.
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Edit("UPDATE e SET id = 'x'"));
  const std::string log = Log();
  EXPECT_NE(log.find("UPDATE e SET id = 'x'\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" PostgreSQL : ERROR:  invalid input syntax for type integer"),
            std::string::npos)
      << log;
  // A success after a failure reports none.
  EXPECT_TRUE(Edit("UPDATE e SET v = 'c' WHERE id = 1"));
  EXPECT_EQ(lib().message(nullptr, 0), 0);
}

TEST_F(PgLib, ScriptRunsStatementByStatementAndReadsCannotWrite) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(Script("CREATE TABLE s (id int4)\nGO\nINSERT INTO s VALUES (1)\nGO\n\nGO\n"))
      << Log();
  // As the file engine runs scripts: the statements before a failing one stay, the ones after
  // it do not run.
  EXPECT_FALSE(
      Script("INSERT INTO s VALUES (2)\nGO\nCREATE TABLE s2 (x int4)\nGO\nSELEC 1\nGO\n"
             "INSERT INTO s VALUES (3)"));
  EXPECT_NE(Log().find(" Bad script : \r\nSELEC 1\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Value("SELECT count(*) FROM s"), "2");
  EXPECT_EQ(Value("SELECT to_regclass('s2') IS NULL"), "f");
  // A script may run a transaction of its own; one it leaves open is rolled back and fails.
  EXPECT_TRUE(Script("BEGIN\nGO\nINSERT INTO s VALUES (4)\nGO\nROLLBACK")) << Log();
  EXPECT_TRUE(Script("BEGIN\nGO\nDELETE FROM s WHERE id = 2\nGO\nCOMMIT")) << Log();
  EXPECT_FALSE(Script("BEGIN\nGO\nINSERT INTO s VALUES (5)"));
  EXPECT_NE(Log().find(" Not committed : the script left a transaction open"), std::string::npos)
      << Log();
  EXPECT_EQ(Value("SELECT count(*) FROM s"), "1");
  EXPECT_FALSE(Script("PREPARE TRANSACTION 'x'"));
  EXPECT_EQ(lib().failure(), 3);
  // After a script the session reads again: a read that would write still fails.
  EXPECT_FALSE(Read("DELETE FROM s", nullptr));
  // A read runs read only: a query that would write fails and writes nothing.
  EXPECT_FALSE(Read("WITH d AS (DELETE FROM s RETURNING *) SELECT * FROM d", nullptr));
  EXPECT_NE(Message().find("read-only transaction"), std::string::npos) << Message();
  EXPECT_FALSE(Read("DELETE FROM s", nullptr));
  EXPECT_EQ(Value("SELECT count(*) FROM s"), "1");
  // A read of two statements runs neither.
  EXPECT_FALSE(Read("SELECT 1; SELECT 2", nullptr));
  // A COPY that would wait for the client or send it rows is refused and never hangs; the
  // connection goes on.
  EXPECT_FALSE(Read("COPY s TO STDOUT", nullptr));
  EXPECT_EQ(lib().failure(), 3);
  EXPECT_FALSE(Script("INSERT INTO s VALUES (6)\nGO\nCOPY s FROM STDIN"));
  EXPECT_EQ(lib().failure(), 3);
  EXPECT_FALSE(Script("COPY (SELECT 1) TO STDOUT"));
  EXPECT_FALSE(Edit("COPY s FROM STDIN\nINSERT INTO s VALUES (7)"));
  EXPECT_EQ(lib().failure(), 3);
  EXPECT_EQ(Value("SELECT count(*) FROM s"), "1");
  // A zero byte inside a read's text fails it rather than cutting the text there.
  const std::string zero("SELECT 1\0; SELECT 2", 19);
  SqlResTable* table = nullptr;
  EXPECT_FALSE(lib().read(zero.data(), static_cast<std::int32_t>(zero.size()), &table));
  EXPECT_NE(Message().find("zero byte"), std::string::npos) << Message();
  Table t;
  EXPECT_TRUE(Read("SELECT count(*) AS n FROM s", &t)) << Log();
}

TEST_F(PgLib, FailureKindsAndMessages) {
  Settings("TimeLimit=1\nMaxRows=5\nMaxResultBytes=0\n");
  ASSERT_EQ(Open(), 1) << Log();
  struct Case {
    const char* query;
    std::int32_t kind;
    const char* message;
    const char* log;
  };
  const Case cases[] = {
      {"SELEC 1", 0, "syntax error", " Cann't open recordset !"},
      {"SELECT * FROM no_such", 0, "does not exist", " Query : "},
      {"SELECT pg_sleep(30)", 1, "statement timeout", " Interrupted : "},
      {"SELECT generate_series(1, 10)", 2, "MaxRows", " Too large : "},
  };
  for (const Case& c : cases) {
    std::remove(LogPath().c_str());
    EXPECT_FALSE(Read(c.query, nullptr)) << c.query;
    EXPECT_EQ(lib().failure(), c.kind) << c.query;
    EXPECT_NE(Message().find(c.message), std::string::npos) << c.query << ": " << Message();
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.query << "\n" << Log();
  }
  // Within the limits the same connection goes on.
  Table t;
  EXPECT_TRUE(Read("SELECT generate_series(1, 5) AS n", &t)) << Log();
  EXPECT_EQ(t.rows.size(), 5u);
  // The message is cut to the buffer and still tells its full length.
  EXPECT_FALSE(Read("SELEC 1", nullptr));
  char small[8];
  const std::int32_t full = lib().message(small, sizeof small);
  EXPECT_GT(full, 8);
  EXPECT_EQ(std::strlen(small), 7u);
  EXPECT_EQ(lib().kind(), '1');
  // The log may be moved ([Log] File, relative to the library's directory).
  lib().free_db();
  Settings("\n[Log]\nFile=moved/engine.log\n");
  fs::create_directories(lib().dir.File("moved"));
  ASSERT_EQ(Open(), 1);
  EXPECT_FALSE(Read("SELEC 2", nullptr));
  EXPECT_NE(kivtest::ReadAll(lib().dir.File("moved/engine.log")).find("SELEC 2"),
            std::string::npos);
  EXPECT_EQ(Log().find("SELEC 2"), std::string::npos);
}

// The session serves every client in turn: no request may change its settings for the next.
TEST_F(PgLib, SessionSettingsStayTheEngines) {
  ASSERT_EQ(Open(), 1) << Log();
  const struct {
    const char* script;
    bool ok;
  } cases[] = {
      {"SET statement_timeout = 0", false},
      {"set DateStyle = 'German'", false},
      {"RESET ALL", false},
      {"DISCARD ALL", false},
      {"SET SESSION AUTHORIZATION kivbench", false},
      {"SET LOCAL statement_timeout = 0\nGO\nSELECT 1", true},
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE\nGO\nSELECT 1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Script(c.script), c.ok) << c.script << "\n" << Log();
    if (!c.ok) {
      EXPECT_EQ(lib().failure(), 3) << c.script;
    }
  }
  EXPECT_FALSE(Read("SET DateStyle = 'German'", nullptr));
  // A setting changed from inside a query is noticed after the request: the next one gets a
  // session set up afresh, and dates read as before.
  EXPECT_TRUE(Read("SELECT set_config('DateStyle', 'German', false) AS s", nullptr)) << Log();
  lib().free_db();
  EXPECT_NE(Log().find(" Session reset : "), std::string::npos) << Log();
  ASSERT_EQ(Open(), 1) << Log();
  Table t;
  ASSERT_TRUE(Read("SELECT DATE '1899-12-31' AS d", &t)) << Log();
  EXPECT_EQ(t.rows.at(0).at(0), (Cell{4, Int32(693595)}));
}

TEST_F(PgLib, InterruptStopsTheRunningStatement) {
  ASSERT_EQ(Open(), 1) << Log();
  std::atomic<bool> done{false};
  std::thread other([&] {
    // Interrupts once the statement is seen running (bounded: 60 s).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < end) {
      if (pg_->Value(db_,
                     "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                     "'SELECT pg_sleep(120)%'") == "1") {
        lib().interrupt();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_FALSE(Read("SELECT pg_sleep(120)", nullptr));
  done.store(true);
  other.join();
  EXPECT_EQ(lib().failure(), 1);
  EXPECT_NE(Message().find("interrupted"), std::string::npos) << Message();
  // Every later statement of the request fails too; the next request runs.
  EXPECT_FALSE(Read("SELECT 1 AS one", nullptr));
  lib().free_db();
  ASSERT_EQ(Open(), 1);
  EXPECT_TRUE(Read("SELECT 1 AS one", nullptr)) << Log();
  // Between requests an interruption does nothing.
  lib().free_db();
  lib().interrupt();
  ASSERT_EQ(Open(), 1);
  EXPECT_TRUE(Read("SELECT 1 AS one", nullptr)) << Log();
}

TEST_F(PgLib, OpeningFailures) {
  const std::string missing = "no_such_db_" + std::to_string(::getpid());
  struct Case {
    std::string path;
    std::int32_t result;
    const char* log;
    const char* secret;  // never in the log or the message
  };
  const Case cases[] = {
      {pg_->ConnInfo(missing), -1, " Database missing : ", nullptr},
      {pg_->ConnInfo(db_) + " password=Sesame-4711", -2, " Refused : ", "Sesame-4711"},
      {"postgresql://kivbench:Open-Sesame@127.0.0.1:" + std::to_string(pg_->port()) + "/" + db_, -2,
       " Refused : ", "Open-Sesame"},
      {"host=127.0.0.1 port=1 user=kivbench connect_timeout=5", -2,
       " Cann't open database : ", nullptr},
  };
  for (const Case& c : cases) {
    std::remove(LogPath().c_str());
    EXPECT_EQ(lib().init(c.path.c_str(), 1), c.result) << c.path;
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.path << "\n" << Log();
    EXPECT_FALSE(Message().empty());
    if (c.secret != nullptr) {
      EXPECT_EQ(Log().find(c.secret), std::string::npos) << Log();
      EXPECT_EQ(Message().find(c.secret), std::string::npos) << Message();
    }
    // Nothing runs without an open database.
    EXPECT_FALSE(Read("SELECT 1 AS one", nullptr));
    lib().free_db();
  }
  // create = 1 never makes a database on the server.
  EXPECT_EQ(
      pg_->Value("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + missing + "'"),
      "0");
  // The server's way of passing the path: behind its program directory.
  const std::string behind = kiv::sys::ProgramDir() + pg_->ConnInfo(db_);
  EXPECT_EQ(lib().init(behind.c_str(), 0), 1) << Log();
}

TEST_F(PgLib, DefaultValuesAreBoundNotSpliced) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(Script("CREATE TABLE d (n int4, t text, b bool, w timestamp, \"Odd Name\" text)"))
      << Log();
  EXPECT_TRUE(SetDefault("D:n=5;t='it''s; here';b=True;w=Now();[Odd Name]='x'")) << Log();
  EXPECT_EQ(Value("SELECT column_default FROM information_schema.columns WHERE table_name = 'd' "
                  "AND column_name = 'n'"),
            "5");
  EXPECT_TRUE(Edit("INSERT INTO d (n) VALUES (DEFAULT)")) << Log();
  EXPECT_EQ(Value("SELECT t || '|' || b::text || '|' || (w IS NOT NULL)::text || '|' || "
                  "\"Odd Name\" FROM d"),
            "it's; here|true|true|x");
  // A value is data: text that looks like SQL stays a text, or fails for the column's type.
  EXPECT_TRUE(SetDefault("d:t='1''); DROP TABLE d; --'")) << Log();
  EXPECT_FALSE(SetDefault("d:n=1; DROP TABLE d"));
  EXPECT_FALSE(SetDefault("d:n=1 --"));
  EXPECT_EQ(Value("SELECT count(*) FROM d"), "1");
  // Empty or Null removes the default; one failing item leaves every item as it was.
  EXPECT_FALSE(SetDefault("d:t=;n=oops"));
  EXPECT_NE(Log().find(" Bad default value : "), std::string::npos) << Log();
  EXPECT_EQ(Value("SELECT column_default FROM information_schema.columns WHERE table_name = 'd' "
                  "AND column_name = 't'"),
            "'1''); DROP TABLE d; --'::text");
  EXPECT_TRUE(SetDefault("d:t=Null;n=")) << Log();
  EXPECT_EQ(Value("SELECT count(column_default) FROM information_schema.columns WHERE "
                  "table_name = 'd' AND column_name IN ('t', 'n')"),
            "0");
  EXPECT_FALSE(SetDefault("no colon here"));
  EXPECT_FALSE(SetDefault("d:no_such=1"));
}

TEST_F(PgLib, AccessDialectIsTranslated) {
  Settings("Dialect=Jet\n");
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(
      Script("CREATE TABLE c (id int4 PRIMARY KEY, name varchar(20), city text, "
             "ok bool, born timestamp, n int4)\nGO\n"
             "INSERT INTO c VALUES (1, 'Ann', 'Bath', true, '1990-05-17', 7), "
             "(2, 'bob', NULL, false, '1985-01-02', 10), (3, 'Abe', 'Hull', true, "
             "'2001-12-31', 3)"))
      << Log();
  struct Case {
    const char* query;
    std::vector<std::vector<Cell>> rows;
  };
  const Case cases[] = {
      {"SELECT TOP 2 id FROM c ORDER BY n DESC", {{I(2)}, {I(1)}}},
      {"SELECT name & ' of ' & city FROM c ORDER BY id",
       {{Long("Ann of Bath")}, {Long("bob of ")}, {Long("Abe of Hull")}}},
      {"SELECT 'j' & CAST('{}' AS json) & 5.5 & born FROM c WHERE id = 1",
       {{Long("j{}5.55/17/1990")}}},
      {"SELECT id FROM c WHERE name LIKE 'a*' ORDER BY id", {{I(1)}, {I(3)}}},
      {"SELECT id FROM c WHERE name LIKE '?o?'", {{I(2)}}},
      {"SELECT id FROM c WHERE name LIKE '[!a]*'", {{I(2)}}},
      {"SELECT id FROM c WHERE born < #1/1/1990# AND ok = False", {{I(2)}}},
      {"SELECT id FROM c WHERE name = 'ANN'", {{I(1)}}},
      {"SELECT Left(name, 2), Len(city), UCase(name), Mid(name, 2, 1), InStr(name, 'N') "
       "FROM c WHERE id = 1",
       {{Long("An"), I(4), Long("ANN"), Long("n"), I(2)}}},
      {"SELECT Year(born), n Mod 4, n \\ 4, IIf(ok, 'y', 'n'), Nz(city, '-') FROM c WHERE id = 2",
       {{I(1985), I(2), I(2), Long("n"), Long("-")}}},
  };
  for (const Case& c : cases) {
    Table t;
    ASSERT_TRUE(Read(c.query, &t)) << c.query << "\n" << Log();
    EXPECT_EQ(t.rows, c.rows) << c.query;
  }
  // A Currency conversion is a currency column of the reply; a domain aggregate is a subquery.
  Table money;
  ASSERT_TRUE(
      Read("SELECT CCur(n / 4) AS m, DCount('*', 'c', 'ok = True') AS k, "
           "DateSerial(2024, 2, 30) AS d FROM c WHERE id = 2",
           &money))
      << Log();
  ASSERT_EQ(money.columns.size(), 3u);
  EXPECT_EQ(money.columns[0].code, 'c');
  EXPECT_EQ(money.rows, (std::vector<std::vector<Cell>>{{F(2.5), I(2), {4, Int32(738946)}}}));
  // Edits in the dialect; data definition is PostgreSQL's own.
  EXPECT_TRUE(Edit("UPDATE c SET city = city & '!', born = #2/3/2004#, ok = True WHERE id = 2"))
      << Log();
  EXPECT_EQ(Value("SELECT city IS NULL, born::date, ok FROM c WHERE id = 2"), "f");
  EXPECT_EQ(Value("SELECT city || born::date::text || ok::text FROM c WHERE id = 2"),
            "!2004-02-03true");
  // A text the dialect cannot read is refused with its reason, never run as it is.
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Read("SELECT name FROM c WHERE (id = 1", nullptr));
  EXPECT_NE(Log().find(" Not translated : "), std::string::npos) << Log();
  // The functions are installed once per database, in a schema of their own.
  EXPECT_EQ(Value("SELECT count(*) > 10 FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                  "p.pronamespace WHERE n.nspname = 'kiv_jet'"),
            "t");
}

TEST_F(PgLib, ConnectionIsMadeAgainAfterTheServerRestarted) {
  ASSERT_EQ(Open(), 1) << Log();
  ASSERT_TRUE(Script("CREATE TABLE r (id int4)")) << Log();
  ASSERT_TRUE(Edit("INSERT INTO r VALUES (1)")) << Log();
  lib().free_db();
  std::string error;
  ASSERT_TRUE(pg_->Restart(&error)) << error;
  // The request that finds the connection gone fails cleanly, with the reason in the log.
  ASSERT_EQ(Open(), 1) << Log();
  EXPECT_FALSE(Edit("INSERT INTO r VALUES (2)"));
  EXPECT_NE(Log().find(" Connection lost : "), std::string::npos) << Log();
  lib().free_db();
  // The next one connects again; nothing acknowledged before is lost.
  ASSERT_EQ(Open(), 1) << Log();
  EXPECT_TRUE(Edit("INSERT INTO r VALUES (3)")) << Log();
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM r"), "1,3");
}

}  // namespace
