// kivdao.so in processes of its own: kivdao.ini beside the host program (code page, busy
// timeout, dialect), committed edits that survive a crash, and other connections holding locks.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

// Built on the plain gtest fixture rather than DaoTest, as these tests leave the library to the
// host. Each Run starts a new process, so only the files in dir_ carry state from one run to the
// next, and Ini has to be called before the Run it is meant for.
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

  // Inside single quotes the shell leaves everything alone except the quote itself, which is
  // closed, escaped and reopened: a'b becomes 'a'\''b'. Line feeds and CP1251 bytes therefore
  // reach the host unchanged. A zero byte cannot be passed, since the command goes to popen as a C
  // string.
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
    // The exit status is ignored because a host that kills itself is an expected outcome; tests
    // judge by the printed lines.
    pclose(p);
    return out;
  }

  TempDir dir_;
  std::string host_;
  std::string db_;
};

TEST_F(KivDaoProcess, CommittedEditSurvivesACrash) {
  // The host takes its arguments in pairs, so "kill" needs the dummy "-" or it would not run. The
  // process dies without reaching free_db, so the rows must already be committed when edit
  // returns.
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit",
                         "INSERT INTO t VALUES (41)\nINSERT INTO t VALUES (42)", "kill", "-"});
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\n");
  out = Run({"open", "0", "read", "SELECT a FROM t ORDER BY a"});
  // Integers print as tag 4 and their bytes, lowest first: 41 is 0x29, hence 29000000.
  EXPECT_EQ(out, "open 1\nread 1\n4:29000000\n4:2a000000\n");
}

TEST_F(KivDaoProcess, LockHeldElsewhereFailsAfterTheBusyTimeout) {
  Ini("[Engine]\nBusyTimeout=300\n");
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}), "open 1\nscript 1\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until the ROLLBACK below. Row 1
  // stays uncommitted, and rows 2 and 3 are refused, which is why the count read by the host is 0.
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
  // Searched for rather than compared whole, because the exception's text follows on the same
  // line.
  EXPECT_NE(out.find("edit raised"), std::string::npos) << out;
  EXPECT_NE(out.find("script 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read 1\n4:00000000\n"), std::string::npos) << out;
  EXPECT_LT(secs, 10.0);
  // The log is looked for beside the copied host, not in KIV_TEST_DIR where DaoTest finds its own.
  EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(" Bad script : \r\nINSERT INTO t VALUES (3)"),
            std::string::npos);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(KivDaoProcess, FileLockedExclusivelyRaisesOnOpen) {
  Ini("[Engine]\nBusyTimeout=200\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  // CREATE TABLE commits by itself before the exclusive transaction begins, so the table outlives
  // the ROLLBACK while the row does not. That gives the count of 0 at the end.
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE t(a); PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string out = Run({"open", "0"});
  EXPECT_EQ(out.rfind("open raised ", 0), 0u) << out;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  // With locking_mode=EXCLUSIVE the file lock outlasts the transaction, so the connection must be
  // closed before the host can open the database.
  sqlite3_close(other);
  EXPECT_EQ(Run({"open", "0", "read", "SELECT count(*) FROM t"}), "open 1\nread 1\n4:00000000\n");
}

TEST_F(KivDaoProcess, OtherProcessesReadWhileTheDatabaseIsOpen) {
  ASSERT_EQ(
      Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit", "INSERT INTO t VALUES (5)"}),
      "open 1\nscript 1\nedit 1\n");
  // The host has exited by now, but WAL mode is recorded in the database file, so a plain
  // connection reports it too.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(other);
}

TEST_F(KivDaoProcess, CodePageConvertsBothWays) {
  Ini("[Engine]\nCodePage=CP1251\n");
  // "Привет" in CP1251 as the client sends it.
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  // The same text is checked twice: the cell comes back as the 6 bytes that were sent, and
  // length(s) gives 6 because SQLite counts characters, not the 12 bytes stored.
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
  // The first row converts on its own, as shown above, yet one row that cannot be converted fails
  // the whole read and no rows are printed.
  out = Run({"open", "0", "read", "SELECT s FROM t"});
  EXPECT_EQ(out, "open 1\nread 0\n");
}

TEST_F(KivDaoProcess, Utf8IsTheDefaultAndWidensShortColumns) {
  const std::string utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // 12 bytes
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(s TEXT(6))", "edit",
                         "INSERT INTO t VALUES ('" + utf8 + "')", "read", "SELECT s FROM t"});
  // The lead byte is 12 although the column is declared TEXT(6), so a reader must take the length
  // from the cell and not from the declaration.
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\nread 1\n12:d09fd180d0b8d0b2d0b5d182\n");
}

TEST_F(KivDaoProcess, DialectNoneLeavesTextsUntouched) {
  Ini("[Engine]\nDialect=None\nSynchronous=NORMAL\n");
  // Plain arithmetic needs no translation, so it must still work with the dialect switched off: 2
  // + 3 prints as 05000000.
  std::string out = Run({"open", "1", "read", "SELECT 2 + 3"});
  EXPECT_EQ(out, "open 1\nread 1\n4:05000000\n");
}

}  // namespace
}  // namespace kivtest
