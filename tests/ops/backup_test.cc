// Online backup: the engine layer's copy on its own (with the file operations made to fail), and
// kiv5 --backup taken from a running server's database while a client writes to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv5_process.h"
#include "client/kiv_client.h"
#include "client/run_process.h"
#include "dblib/dao/backup.h"
#include "shared/sys.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using dao::BackupResult;

// Runs `sql` on the database at `path`; the first column of every row, one per line.
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* user, int, char** values, char**) {
          auto* text = static_cast<std::string*>(user);
          if (!text->empty()) text->push_back('\n');
          text->append(values[0] != nullptr ? values[0] : "NULL");
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// A WAL database of some megabytes, so that a copy takes many steps.
void MakeDatabase(const std::string& path) {
  Sql(path,
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE filler(id INTEGER PRIMARY KEY, pad TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)"
      " INSERT INTO filler SELECT i, printf('%.1000c', 'x') FROM n;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE INDEX t_v ON t(v);"
      "INSERT INTO t VALUES (1, 'one'), (2, 'two');");
}

std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

class EngineBackup : public ::testing::Test {
 public:
  void SetUp() override {
    source_ = dir_.File("src.db");
    dest_ = dir_.File("copy.db");
    MakeDatabase(source_);
  }
  dao::BackupOutcome Run(dao::BackupOptions options = {}) {
    options.busy_ms = 2000;
    return dao::BackupDatabase(source_, dest_, options);
  }
  kivtest::TempDir dir_;
  std::string source_;
  std::string dest_;
};

TEST_F(EngineBackup, CopyIsWholePlainAndChecked) {
  dao::BackupOutcome out = Run();
  ASSERT_EQ(out.result, BackupResult::kDone) << out.message;
  EXPECT_GT(out.pages, 256) << "the copy should have taken several steps";
  EXPECT_EQ(Sql(dest_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sql(dest_, "SELECT count(*) FROM filler"), "4000");
  EXPECT_EQ(Sql(dest_, "SELECT group_concat(v) FROM t"), "one,two");
  // A plain file: no WAL to carry beside it.
  EXPECT_EQ(Sql(dest_, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(std::filesystem::status(dest_).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

// A write committed by another connection while the copy runs is not in it, and does not make
// the copy start again: the copy is the snapshot of its start.
TEST_F(EngineBackup, WritesDuringTheCopyStayOut) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(source_.c_str(), &writer), SQLITE_OK);
  int steps = 0;
  dao::BackupOptions options;
  options.pages_per_step = 64;
  options.cancelled = [&] {
    if (++steps == 3) {
      EXPECT_EQ(
          sqlite3_exec(writer, "INSERT INTO t VALUES (3, 'three')", nullptr, nullptr, nullptr),
          SQLITE_OK);
    }
    return false;
  };
  dao::BackupOutcome out = Run(options);
  sqlite3_close(writer);
  ASSERT_EQ(out.result, BackupResult::kDone) << out.message;
  EXPECT_GT(steps, 3);
  EXPECT_EQ(out.restarts, 0);
  EXPECT_EQ(Sql(dest_, "SELECT count(*) FROM t"), "2");
  EXPECT_EQ(Sql(source_, "SELECT count(*) FROM t"), "3");
}

// Each way the copy can fail leaves the destination as it was and no temporary file behind.
TEST_F(EngineBackup, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    BackupResult expected;
    std::function<void(EngineBackup*, dao::BackupOptions*)> arrange;
  };
  const std::vector<Case> cases = {
      {"sync of the copy fails", BackupResult::kWriteFailed,
       [](EngineBackup*, dao::BackupOptions*) {
         kiv::sys::Api().fsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"rename fails", BackupResult::kWriteFailed,
       [](EngineBackup*, dao::BackupOptions*) {
         kiv::sys::Api().rename_noreplace = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       }},
      {"destination made meanwhile", BackupResult::kExists,
       [](EngineBackup*, dao::BackupOptions*) {
         kiv::sys::Api().rename_noreplace = [](const char*, const char*) {
           errno = EEXIST;
           return -1;
         };
       }},
      {"cancelled", BackupResult::kCancelled,
       [](EngineBackup*, dao::BackupOptions* o) { o->cancelled = [] { return true; }; }},
      {"temporary file cannot be made", BackupResult::kWriteFailed,
       [](EngineBackup*, dao::BackupOptions*) {
         kiv::sys::Api().open = [](const char* path, int flags, mode_t mode) {
           if ((flags & O_EXCL) != 0) {
             errno = EACCES;
             return -1;
           }
           return kiv::sys::RealApi().open(path, flags, mode);
         };
       }},
      {"source is not a database", BackupResult::kNoSource,
       [](EngineBackup* t, dao::BackupOptions*) {
         t->source_ = t->dir_.File("text.db");
         kivtest::WriteAll(t->source_, std::string(8192, 'z'));
       }},
      {"source is missing", BackupResult::kNoSource,
       [](EngineBackup* t, dao::BackupOptions*) { t->source_ = t->dir_.File("none.db"); }},
      {"destination is a directory", BackupResult::kBadArgument,
       [](EngineBackup* t, dao::BackupOptions* o) {
         t->dest_ = t->dir_.path();
         o->replace = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = dir_.File("src.db");
    dest_ = dir_.File("copy.db");
    kiv::sys::ScopedSysOverride restore;
    dao::BackupOptions options;
    c.arrange(this, &options);
    dao::BackupOutcome out = Run(options);
    EXPECT_EQ(out.result, c.expected) << out.message;
    EXPECT_FALSE(out.message.empty());
    EXPECT_FALSE(kivtest::Exists(dir_.File("copy.db")));
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
  }
}

TEST_F(EngineBackup, ExistingDestinationKeptUnlessReplaced) {
  kivtest::WriteAll(dest_, "keep me");
  dao::BackupOutcome out = Run();
  EXPECT_EQ(out.result, BackupResult::kExists) << out.message;
  EXPECT_EQ(kivtest::ReadAll(dest_), "keep me");
  dao::BackupOptions replace;
  replace.replace = true;
  out = Run(replace);
  ASSERT_EQ(out.result, BackupResult::kDone) << out.message;
  EXPECT_EQ(Sql(dest_, "SELECT count(*) FROM t"), "2");
}

// A source whose index no longer matches its table is copied page by page as it is; the check
// of the copy finds the damage and the copy is not kept.
TEST_F(EngineBackup, DamagedCopyIsRefused) {
  const std::string damaged = dir_.File("damaged.db");
  Sql(damaged,
      "CREATE TABLE d(id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE INDEX d_v ON d(v);"
      "INSERT INTO d VALUES (1, 'aaaa'), (2, 'bbbb'), (3, 'cccc');"
      // Changes the table's rows behind the index's back.
      "PRAGMA writable_schema=ON;"
      "UPDATE sqlite_schema SET sql = 'CREATE INDEX d_v ON d(id)' WHERE name = 'd_v';");
  ASSERT_NE(Sql(damaged, "PRAGMA integrity_check"), "ok");
  source_ = damaged;
  dao::BackupOutcome out = Run();
  EXPECT_EQ(out.result, BackupResult::kDamaged) << out.message;
  EXPECT_FALSE(kivtest::Exists(dest_));
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

// ---- kiv5 --backup beside the running server ----

// A client that writes edit blocks of two rows, one after another without pause, from its own
// thread; acked() edits (0 .. acked()-1) have been answered "All Ok".
class EditWriter {
 public:
  explicit EditWriter(int port) {
    thread_ = std::thread([this, port] { Run(port); });
  }
  ~EditWriter() { Stop(); }
  // Waits until `n` edits are acknowledged; false when the writer failed or 30 s went by.
  bool WaitFor(int n) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (acked_.load() < n && !failed_.load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return acked_.load() >= n;
  }
  int acked() const { return acked_.load(); }
  // Stops the writer; true when every edit it sent was acknowledged.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !failed_.load();
  }

 private:
  void Run(int port) {
    const std::string all_ok("\x0B\0\0\0SAll Ok", 11);
    kiv::client::KivClient client(20000);
    kiv::client::CallError error;
    if (!client.Connect("127.0.0.1", static_cast<std::uint16_t>(port), &error)) {
      failed_ = true;
      return;
    }
    for (int seq = 0; !stop_.load(); ++seq) {
      const std::string s = std::to_string(seq);
      kiv::client::Result r;
      if (!client.Query(
              "insert into acked values (" + s + ", 1)\ninsert into acked values (" + s + ", 2)",
              &r, &error) ||
          r.frame.payload != std::vector<std::uint8_t>(all_ok.begin(), all_ok.end())) {
        failed_ = true;
        return;
      }
      acked_.store(seq + 1);
    }
  }
  std::atomic<int> acked_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// What a backup taken while EditWriter ran must hold: a clean integrity check, every edit
// acknowledged before it began, each edit whole or not at all, and the rest of the database.
void ExpectConsistentCopy(const std::string& file, int acked_before) {
  EXPECT_EQ(Sql(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sql(file, "SELECT count(*) FROM acked WHERE seq < " + std::to_string(acked_before)),
            std::to_string(2 * acked_before));
  EXPECT_EQ(
      Sql(file, "SELECT count(*) FROM (SELECT seq FROM acked GROUP BY seq HAVING count(*) <> 2)"),
      "0");
  EXPECT_EQ(Sql(file, "SELECT count(*) FROM filler"), "3000");
}

// The shop database with the table the writer fills and some megabytes of rows.
void PrepareShop(const kivtest::Kiv5Process& server) {
  Sql(server.dir().File("shop.db"),
      "CREATE TABLE acked(seq INTEGER, part INTEGER, PRIMARY KEY(seq, part));"
      "CREATE TABLE filler(id INTEGER PRIMARY KEY, pad TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO filler SELECT i, printf('%.1000c', 'x') FROM n;");
}

class ServerBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    PrepareShop(server_);
    ASSERT_TRUE(server_.Start()) << server_.Diagnostics();
  }
  kivtest::ProcessResult Backup(const std::vector<std::string>& args) {
    std::vector<std::string> all = {server_.dir().File("kiv5")};
    all.insert(all.end(), args.begin(), args.end());
    return kivtest::RunProcess(all, "", 120000);
  }
  kivtest::Kiv5Process server_;
};

// The test of the whole: a backup taken while a client writes edit blocks continuously.
TEST_F(ServerBackup, TakenWhileEditsRun) {
  EditWriter writer(server_.port());
  ASSERT_TRUE(writer.WaitFor(50)) << server_.Diagnostics();
  const int before = writer.acked();
  const std::string file = server_.dir().File("backup.db");
  kivtest::ProcessResult r = Backup({"--backup", file});
  const int after_backup = writer.acked();
  ASSERT_TRUE(writer.Stop()) << server_.Diagnostics();
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.Diagnostics();
  EXPECT_NE(r.out.find("integrity check ok"), std::string::npos) << r.out;
  EXPECT_GT(after_backup, before) << "the edits went on while the backup ran";
  ExpectConsistentCopy(file, before);
  EXPECT_TRUE(Leftovers(server_.dir().path()).empty());
}

// Exit statuses of kiv5 --backup for what an operator gets wrong.
TEST_F(ServerBackup, RefusalsHaveTheirStatus) {
  const std::string dir = server_.dir().path();
  kivtest::WriteAll(dir + "/taken.db", "earlier backup");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_has;
  };
  const std::vector<Case> cases = {
      {{"--backup", dir + "/taken.db"}, 73, "exists"},
      {{"--backup", dir + "/no/such/dir/x.db"}, 74, "cannot create"},
      {{"--backup", dir}, 64, "is a directory"},
      {{"--backup", dir + "/x.db", "--config", dir + "/none"}, 2, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    kivtest::ProcessResult r = Backup(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
  }
  // A backup is its own run: not together with a server or a self-test.
  for (const char* other : {"--headless", "--self-test=single"}) {
    kivtest::ProcessResult r = Backup({"--backup", dir + "/x.db", other});
    EXPECT_NE(r.status, 0) << other;
    EXPECT_FALSE(kivtest::Exists(dir + "/x.db")) << other;
  }
  EXPECT_EQ(kivtest::ReadAll(dir + "/taken.db"), "earlier backup");
  kivtest::ProcessResult forced = Backup({"--backup", dir + "/taken.db", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Sql(dir + "/taken.db", "SELECT count(*) FROM filler"), "3000");
  EXPECT_TRUE(Leftovers(dir).empty());
}

// Root may not back up a database another user owns: its connection could leave the side files
// root's. Only where the test runs as root.
TEST_F(ServerBackup, RootRefusesAnotherUsersDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string db = server_.dir().File("shop.db");
  ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);
  kivtest::ProcessResult r = Backup({"--backup", server_.dir().File("b.db")});
  ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
  EXPECT_EQ(r.status, 77) << r.err;
  EXPECT_NE(r.err.find("run the backup as that user"), std::string::npos) << r.err;
  EXPECT_FALSE(kivtest::Exists(server_.dir().File("b.db")));
}

// A configuration whose database is not there: 66, and nothing is created in its place.
TEST(ServerBackupConfig, MissingDatabase) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 not built yet";
  kivtest::TempDir dir;
  kivtest::WriteAll(dir.File("kiv5.ini"), "[login]\nDB=" + dir.File("gone.db") +
                                              "\n[Files]\nDBLib=" KIV_BIN_DIR "/kivdao.so\n");
  kivtest::ProcessResult r = kivtest::RunProcess(
      {KIV_BIN_DIR "/kiv5", "--config", dir.path(), "--backup", dir.File("b.db")});
  EXPECT_EQ(r.status, 66) << r.err;
  EXPECT_FALSE(kivtest::Exists(dir.File("gone.db")));
  EXPECT_FALSE(kivtest::Exists(dir.File("b.db")));
}

// ---- kivq --backup: a backup made by the server into its own directory ----

// kivq --backup against the server on `port`.
kivtest::ProcessResult Kivq(int port, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {KIV_BIN_DIR "/kivq", "--port", std::to_string(port), "--backup"};
  args.insert(args.end(), more.begin(), more.end());
  return kivtest::RunProcess(args, "", 120000);
}

std::string Chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class RemoteBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    std::filesystem::create_directory(server_.dir().File("backups"));
    PrepareShop(server_);
    ASSERT_TRUE(server_.Start()) << server_.Diagnostics();
  }
  std::string Dir() const { return server_.dir().File("backups"); }
  kivtest::Kiv5Process server_{"", "[Backup]\nRemote=1\nDir=backups\nKeep=2\n"};
};

TEST_F(RemoteBackup, TakenWhileEditsRun) {
  EditWriter writer(server_.port());
  ASSERT_TRUE(writer.WaitFor(50)) << server_.Diagnostics();
  const int before = writer.acked();
  kivtest::ProcessResult r = Kivq(server_.port());
  const int after_backup = writer.acked();
  ASSERT_TRUE(writer.Stop()) << server_.Diagnostics();
  ASSERT_EQ(r.status, 0) << r.out << r.err << server_.Diagnostics();
  const std::string name = Chomp(r.out);
  EXPECT_EQ(name.rfind("kiv5-", 0), 0u) << name;
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_GT(after_backup, before) << "the edits went on while the backup ran";
  ExpectConsistentCopy(Dir() + "/" + name, before);
  EXPECT_NE(server_.Log("kiv5.log").find("Backup = Success : "), std::string::npos);
  EXPECT_TRUE(Leftovers(Dir()).empty());
}

// Backups follow each other within one second under names of their own; only the newest Keep
// of the server's backups stay, and no other file of the directory is touched.
TEST_F(RemoteBackup, NamesAreNewAndOldOnesGo) {
  kivtest::WriteAll(Dir() + "/notes.txt", "mine");
  kivtest::WriteAll(Dir() + "/kiv5-by-hand.db", "mine too");
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    kivtest::ProcessResult r = Kivq(server_.port());
    ASSERT_EQ(r.status, 0) << r.err << server_.Diagnostics();
    names.push_back(Chomp(r.out));
  }
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::set<std::string> present;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    present.insert(e.path().filename().string());
  }
  EXPECT_EQ(present, (std::set<std::string>{"notes.txt", "kiv5-by-hand.db", names[2], names[3]}));
  EXPECT_EQ(Sql(Dir() + "/" + names[3], "SELECT count(*) FROM filler"), "3000");
}

// A server that does not allow it, or has no directory for it, refuses with an error reply
// (kivq's status 1) and writes nothing.
TEST(RemoteBackupRefused, ByConfiguration) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  struct Case {
    const char* name;
    const char* ini;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"off by default", "", "does not make backups for clients"},
      {"switched off", "[Backup]\nRemote=0\nDir=backups\n", "does not make backups for clients"},
      {"no directory", "[Backup]\nRemote=1\n", "no backup directory"},
      {"missing directory", "[Backup]\nRemote=1\nDir=gone\n", "no backup directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::Kiv5Process server("", c.ini);
    std::filesystem::create_directory(server.dir().File("backups"));
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    kivtest::ProcessResult r = Kivq(server.port());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(server.dir().File("backups")));
    // The server goes on serving.
    kivtest::ProcessResult info = kivtest::RunProcess(
        {KIV_BIN_DIR "/kivq", "--port", std::to_string(server.port()), "--info"});
    EXPECT_EQ(info.status, 0) << info.err;
  }
}

}  // namespace
