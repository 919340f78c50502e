// kivdao.so in processes of its own: kivdao.ini beside the host program (code page, busy
// timeout, dialect, time limit, attach directory), committed edits that survive a crash, other
// connections holding locks, and interruptions from another thread.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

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

// A runaway statement of each kind of request is interrupted at the time limit, its request
// fails with the time-limit kind and changes nothing, and the next request is served.
struct RunawayCase {
  const char* name;
  const char* command;
  const char* text;
};

inline void PrintTo(const RunawayCase& c, std::ostream* os) { *os << c.name; }

class KivDaoTimeLimit : public KivDaoProcess, public ::testing::WithParamInterface<RunawayCase> {};

constexpr char kEndless[] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) ";

TEST_P(KivDaoTimeLimit, StopsTheRunawayAndServesTheNext) {
  Ini("[Engine]\nTimeLimit=1\n");
  ASSERT_EQ(Run({"open", "1", "script",
                 "CREATE TABLE t(a INTEGER)\nGO\nCREATE TABLE u(b INTEGER)\nGO\n"
                 "INSERT INTO u VALUES (1)"}),
            "open 1\nscript 1\n");
  const RunawayCase& c = GetParam();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Run({"open", "0", c.command, c.text, "failure", "-", "free", "-", "open", "0",
                         "read", "SELECT count(*) FROM t"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(out, std::string("open 1\n") + c.command +
                     " 0\nfailure 1\nfree 1\nopen 1\nread 1\n4:00000000\n");
  EXPECT_LT(secs, 10.0);
  EXPECT_NE(ReadAll(dir_.File("daomsg.log"))
                .find("\r\n Interrupted : The request ran past its time limit of 1 s\r\n"),
            std::string::npos)
      << ReadAll(dir_.File("daomsg.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KivDaoTimeLimit,
    ::testing::Values(
        RunawayCase{"Read", "read",
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                    "SELECT count(*) FROM c"},
        RunawayCase{"Script", "script",
                    "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                    "SELECT x FROM c"},
        RunawayCase{"Edit", "edit",
                    "INSERT INTO t VALUES (1)\nINSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 "
                    "UNION ALL SELECT x+1 FROM c) SELECT x FROM c"},
        // The statement a domain aggregate runs inside the client's statement.
        RunawayCase{"DomainAggregate", "read",
                    "SELECT DCount('*', 'u', '0 < (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                    "SELECT x+1 FROM c) SELECT count(*) FROM c)')"}),
    [](const ::testing::TestParamInfo<RunawayCase>& info) { return info.param.name; });

// Without a time limit, _InterruptDBDAO from another thread ends the runaway request.
TEST_F(KivDaoProcess, InterruptEndsARequestWithoutTimeLimit) {
  Ini("[Engine]\nTimeLimit=0\n");
  std::string endless = std::string(kEndless) + "SELECT count(*) FROM c";
  std::string out = Run({"open", "1", "interrupt", "200", "read", endless, "failure", "-", "free",
                         "-", "open", "0", "read", "SELECT 7"});
  EXPECT_EQ(out, "open 1\ninterrupt 1\nread 0\nfailure 1\nfree 1\nopen 1\nread 1\n4:07000000\n");
  EXPECT_NE(ReadAll(dir_.File("daomsg.log"))
                .find("\r\n Interrupted : The request was interrupted by the server\r\n"),
            std::string::npos);
}

// Every file under `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> Snapshot(
    const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink())
      out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

// With AttachDir, a request may attach the database files inside that one directory, and only
// those: every way around it is refused and changes no file.
TEST_F(KivDaoProcess, AttachDirAllowsItsOwnFilesOnly) {
  namespace fs = std::filesystem;
  Ini("[Engine]\nAttachDir=att\n");  // relative: beside the program
  const std::string att = dir_.File("att");
  const std::string out_dir = dir_.File("out");
  fs::create_directory(att);
  fs::create_directory(out_dir);
  auto make = [](const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE o(x INTEGER); INSERT INTO o VALUES (42)", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  };
  make(att + "/other.db");
  make(out_dir + "/secret.db");
  WriteAll(out_dir + "/empty", "");
  WriteAll(att + "/x.db-wal", "");
  fs::create_symlink(out_dir + "/secret.db", att + "/link.db");
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}), "open 1\nscript 1\n");

  std::string out = Run({"open", "0", "script", "ATTACH '" + att + "/other.db' AS o", "read",
                         "SELECT x FROM o.o", "script", "DETACH DATABASE o"});
  EXPECT_EQ(out, "open 1\nscript 1\nread 1\n4:2a000000\nscript 1\n");

  const std::pair<std::string, std::string> refused[] = {
      {out_dir + "/secret.db", "is outside the attach directory"},
      {out_dir + "/empty", "is outside the attach directory"},
      {att + "/../out/secret.db", "is outside the attach directory"},
      {att + "/link.db", "is outside the attach directory"},
      {att + "/new.db", "is no existing file"},
      {att + "/x.db-wal", "is the journal of another database"},
      {"file:" + att + "/other.db", "ATTACH of a URI is not allowed"},
      {":memory:", "ATTACH of a temporary or in-memory database is not allowed"},
      {"", "ATTACH of a temporary or in-memory database is not allowed"},
      {"' || '" + att + "/other.db", "the file name must be a plain text"},
  };
  const auto before = Snapshot(dir_.path());
  for (const auto& [name, reason] : refused) {
    std::remove(dir_.File("daomsg.log").c_str());
    out = Run({"open", "0", "script", "ATTACH '" + name + "' AS z", "failure", "-"});
    EXPECT_EQ(out, "open 1\nscript 0\nfailure 3\n") << name;
    EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(" Refused : "), std::string::npos) << name;
    EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(reason), std::string::npos)
        << name << "\n"
        << ReadAll(dir_.File("daomsg.log"));
  }
  out = Run({"open", "0", "script", "VACUUM INTO '" + att + "/copy.db'", "failure", "-"});
  EXPECT_EQ(out, "open 1\nscript 0\nfailure 3\n");
  auto after = Snapshot(dir_.path());
  after.erase(dir_.File("daomsg.log"));
  auto expected = before;
  expected.erase(dir_.File("daomsg.log"));
  for (const char* own : {"/p.db", "/p.db-wal", "/p.db-shm"}) {
    after.erase(dir_.path() + own);
    expected.erase(dir_.path() + own);
  }
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace kivtest
