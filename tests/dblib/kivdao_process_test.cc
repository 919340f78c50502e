// kivdao.so in processes of its own: kivdao.ini beside the host program (code page, busy
// timeout, dialect), committed edits that survive a crash, and other connections holding locks.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

class KivDaoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    host_ = dir_.File("kivdao_host");
    std::filesystem::copy_file(KIV_TEST_DIR "/kivdao_host", host_);
    std::filesystem::permissions(host_, std::filesystem::perms::owner_all);
    db_ = dir_.File("p.db");
  }

  void Ini(const std::string& text) { WriteAll(dir_.File("kivdao.ini"), text); }

  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'')
        out += "'\\''";
      else
        out.push_back(c);
    }
    return out + "'";
  }

  // Runs the host with `args` (command, text pairs); returns its output.
  std::string Run(const std::vector<std::string>& args) {
    std::string cmd = Quote(host_) + " " + Quote(db_);
    for (auto& a : args) cmd += " " + Quote(a);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  TempDir dir_;
  std::string host_;
  std::string db_;
};

TEST_F(KivDaoProcess, CommittedEditSurvivesACrash) {
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit",
                         "INSERT INTO t VALUES (41)\nINSERT INTO t VALUES (42)", "kill", "-"});
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\n");
  out = Run({"open", "0", "read", "SELECT a FROM t ORDER BY a"});
  EXPECT_EQ(out, "open 1\nread 1\n4:29000000\n4:2a000000\n");
}

TEST_F(KivDaoProcess, LockHeldElsewhereFailsAfterTheBusyTimeout) {
  Ini("[Engine]\nBusyTimeout=300\n");
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}), "open 1\nscript 1\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Run({"open", "0", "edit", "INSERT INTO t VALUES (2)", "script",
                         "INSERT INTO t VALUES (3)", "read", "SELECT count(*) FROM t"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The edit block cannot take the write lock: BeginTrans raises after the timeout; the script
  // statement fails and is logged; reads still work (WAL: readers are never blocked).
  EXPECT_EQ(out.substr(0, 7), "open 1\n");
  EXPECT_NE(out.find("edit raised"), std::string::npos) << out;
  EXPECT_NE(out.find("script 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read 1\n4:00000000\n"), std::string::npos) << out;
  EXPECT_LT(secs, 10.0);
  EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(" Bad script : \r\nINSERT INTO t VALUES (3)"),
            std::string::npos);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(KivDaoProcess, FileLockedExclusivelyRaisesOnOpen) {
  Ini("[Engine]\nBusyTimeout=200\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE t(a); PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string out = Run({"open", "0"});
  EXPECT_EQ(out.rfind("open raised ", 0), 0u) << out;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(Run({"open", "0", "read", "SELECT count(*) FROM t"}), "open 1\nread 1\n4:00000000\n");
}

TEST_F(KivDaoProcess, OtherProcessesReadWhileTheDatabaseIsOpen) {
  ASSERT_EQ(
      Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit", "INSERT INTO t VALUES (5)"}),
      "open 1\nscript 1\nedit 1\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(other);
}

TEST_F(KivDaoProcess, CodePageConvertsBothWays) {
  Ini("[Engine]\nCodePage=CP1251\n");
  // "Привет" in CP1251 as the client sends it.
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(s TEXT(10))", "edit",
                         "INSERT INTO t VALUES ('" + cp1251 + "')", "read", "SELECT s FROM t",
                         "read", "SELECT length(s) FROM t"});
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\nread 1\n6:cff0e8e2e5f2\nread 1\n4:06000000\n");
  // Stored as UTF-8: another reader sees the real characters.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT s FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  sqlite3_finalize(st);
  // A text the code page cannot carry fails the read cleanly.
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES ('\xE2\x82\xAC\xF0\x9F\x98\x80')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  out = Run({"open", "0", "read", "SELECT s FROM t"});
  EXPECT_EQ(out, "open 1\nread 0\n");
}

TEST_F(KivDaoProcess, Utf8IsTheDefaultAndWidensShortColumns) {
  const std::string utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // 12 bytes
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(s TEXT(6))", "edit",
                         "INSERT INTO t VALUES ('" + utf8 + "')", "read", "SELECT s FROM t"});
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\nread 1\n12:d09fd180d0b8d0b2d0b5d182\n");
}

TEST_F(KivDaoProcess, DialectNoneLeavesTextsUntouched) {
  Ini("[Engine]\nDialect=None\nSynchronous=NORMAL\n");
  std::string out = Run({"open", "1", "read", "SELECT 2 + 3"});
  EXPECT_EQ(out, "open 1\nread 1\n4:05000000\n");
}

// The host keeps its worker, connection and kept statements between the requests of one run;
// each change of kivdao.ini takes effect at the next opening: a file created, rewritten (also to
// the same size within the same second, where only its bytes tell) and removed.
TEST_F(KivDaoProcess, KeptObjectsFollowChangesOfKivdaoIni) {
  // 'a' & 'b' is a concatenation in the Access dialect, a bitwise AND to SQLite; hex() shows the
  // UTF-8 bytes a request's 0xC0 became under the code page.
  const std::string concat = "SELECT 'a' & 'b'";
  const std::string hex = "SELECT hex('\xC0')";
  const std::string ab = "4:020000006162\n", zero = "4:00000000\n";
  const std::string cyrillic = "4:0400000044303930\n", latin = "4:0400000043333830\n";
  auto thrice = [](const std::string& query) {
    std::vector<std::string> args;
    for (int k = 0; k < 3; ++k) args.insert(args.end(), {"open", "0", "read", query, "free", "-"});
    return args;
  };
  auto expect_thrice = [](const std::string& rows) {
    std::string out;
    for (int k = 0; k < 3; ++k) out += "open 1\nread 1\n" + rows + "free 1\n";
    return out;
  };
  ASSERT_EQ(Run({"open", "1", "free", "-"}), "open 1\nfree 1\n");
  std::vector<std::string> args = thrice(concat);  // no kivdao.ini: the dialect is on
  std::string want = expect_thrice(ab);
  for (auto& [ini, query, rows] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"[Engine]\nDialect=None\n", concat, zero},      // created
           {"[Engine]\nDialect=Jet\n", concat, ab},         // rewritten
           {"[Engine]\nCodePage=CP1251\n", hex, cyrillic},  // rewritten
           {"[Engine]\nCodePage=CP1252\n", hex, latin},     // same size, same second
           {"", concat, ab}}) {                             // removed
    args.insert(args.end(), {ini.empty() ? "noini" : "ini", ini});
    want += ini.empty() ? "noini 1\n" : "ini 1\n";
    auto more = thrice(query);
    args.insert(args.end(), more.begin(), more.end());
    want += expect_thrice(rows);
  }
  EXPECT_EQ(Run(args), want);
}

// A read beyond MaxRows or MaxResultBytes fails with its own line in daomsg.log while the rows
// are read, and the next request is served. The bytes are those the reply carries: a lead byte
// per value and its data (4 for an integer, 8 for a number, the text and, for a long text, its
// 4-byte length).
TEST_F(KivDaoProcess, ReadsBeyondALimitFailAndTheNextIsServed) {
  ASSERT_EQ(Run({"open", "1", "script",
                 "CREATE TABLE t(a INTEGER)\nGO\nINSERT INTO t WITH RECURSIVE n(a) AS (SELECT 1 "
                 "UNION ALL SELECT a + 1 FROM n WHERE a < 1000) SELECT a FROM n"}),
            "open 1\nscript 1\n");
  struct Case {
    const char* ini;
    const char* query;
    std::string out;
  };
  const std::string rows_line =
      " Too large : The result has more than 100 rows (MaxRows in kivdao.ini).";
  const std::string bytes_line =
      " Too large : The result takes more than 500 bytes (MaxResultBytes in kivdao.ini).";
  const Case cases[] = {
      {"MaxRows=100", "SELECT a FROM t WHERE a <= 100", "count 1 100\n"},
      {"MaxRows=100", "SELECT a FROM t WHERE a <= 101", "count 0 0\n"},
      {"MaxResultBytes=500", "SELECT a FROM t WHERE a <= 100", "count 1 100\n"},  // 100 x 5
      {"MaxResultBytes=500", "SELECT a FROM t WHERE a <= 101", "count 0 0\n"},
      // A column typed by its values, known only after the last row: 55 x 9, then 56 x 9.
      {"MaxResultBytes=500", "SELECT a * 1.5 FROM t WHERE a <= 55", "count 1 55\n"},
      {"MaxResultBytes=500", "SELECT a * 1.5 FROM t WHERE a <= 56", "count 0 0\n"},
      // Long texts: 4 + 16 bytes and the lead byte, 23 rows of 21 bytes, then 24.
      {"MaxResultBytes=500", "SELECT printf('%016d', a) FROM t WHERE a <= 23", "count 1 23\n"},
      {"MaxResultBytes=500", "SELECT printf('%016d', a) FROM t WHERE a <= 24", "count 0 0\n"},
      {"MaxRows=0\nMaxResultBytes=0", "SELECT a FROM t", "count 1 1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + ": " + c.query);
    std::remove(dir_.File("daomsg.log").c_str());
    std::string out = Run({"ini", std::string("[Engine]\n") + c.ini + "\n", "open", "0", "count",
                           c.query, "count", "SELECT count(*) FROM t"});
    EXPECT_EQ(out, "ini 1\nopen 1\n" + c.out + "count 1 1\n");
    std::string log = ReadAll(dir_.File("daomsg.log"));
    if (c.out == "count 0 0\n") {
      const std::string& line =
          std::string(c.ini).rfind("MaxRows", 0) == 0 ? rows_line : bytes_line;
      EXPECT_NE(log.find(" Cann't open recordset !\r\n Query : \r\n"), std::string::npos) << log;
      EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Memory stays bounded: a read refused at MaxResultBytes grows the process by little more than
// the limit, where its rows would take some sixty times that; and once a large result has been
// released, the process is back near its size before it.
TEST_F(KivDaoProcess, MemoryOfLargeReadsIsBoundedAndGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps released memory and pads every block";
#endif
  const std::string make =
      "CREATE TABLE t(a INTEGER)\nGO\nINSERT INTO t WITH RECURSIVE n(a) AS (SELECT 1 UNION ALL "
      "SELECT a + 1 FROM n WHERE a < 300000) SELECT a FROM n";
  const std::string wide = "SELECT a, printf('%0200d', a) FROM t";  // about 64 MB of rows
  std::string out = Run({"ini",    "[Engine]\nMaxResultBytes=1000000\n",
                         "open",   "1",
                         "script", make,
                         "count",  "SELECT a FROM t WHERE a < 100",
                         "rss",    "-",
                         "peak",   "-",
                         "count",  wide,
                         "rss",    "-",
                         "free",   "-",
                         "ini",    "[Engine]\nMaxResultBytes=0\n",
                         "open",   "0",
                         "count",  "SELECT a FROM t WHERE a < 100",
                         "free",   "-",
                         "rss",    "-",
                         "open",   "0",
                         "count",  "SELECT a FROM t",
                         "free",   "-",
                         "rss",    "-"});
  long rss[4] = {0, 0, 0, 0}, peak[4] = {0, 0, 0, 0};
  int n = 0;
  std::size_t at = 0;
  while (n < 4 && (at = out.find("rss ", at)) != std::string::npos) {
    std::sscanf(out.c_str() + at, "rss %ld %ld", &rss[n], &peak[n]);
    ++n;
    ++at;
  }
  ASSERT_EQ(n, 4) << out;
  EXPECT_NE(out.find("count 0 0\n"), std::string::npos) << out;       // the wide read refused
  EXPECT_NE(out.find("count 1 300000\n"), std::string::npos) << out;  // the long one served
  // The refused read: its peak above the size before it (the limit, SQLite's page cache).
  EXPECT_LT(peak[1] - rss[0], 16 * 1024) << out;
  // 300000 rows took tens of MB while they were held; released, they are given back.
  EXPECT_LT(rss[3] - rss[2], 8 * 1024) << out;
}

}  // namespace
}  // namespace kivtest
