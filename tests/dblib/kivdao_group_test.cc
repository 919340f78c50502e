// Group commit inside the engine library: edit blocks of a group commit each on its own (atomic,
// visible) without syncing, and the end makes them durable with one sync of the WAL; a sync
// that fails, at the end or when a connection closes during the group, fails the group; the
// connections go back to their own setting afterwards. The engine's parts and its exports are
// linked statically; SQLite's file layer is the counting, failing fixture of sync_vfs.h.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <thread>

#include "dblib/dao/com.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/group.h"
#include "dblib/kivdao.h"
#include "gtest/gtest.h"
#include "tests/dblib/sync_vfs.h"
#include "tests/support/crlf_lines.h"
#include "tests/support/temp_dir.h"

namespace {

using kivtest::SyncVfs;

// A database of one table, driven through the exports as the server drives them: every request
// opens the database, runs one edit block and closes it.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SyncVfs::Install());
    std::remove(LogPath().c_str());
    db_ = dir_.File("g.db");
    ASSERT_EQ(_InitDBDAO(db_.c_str(), 1), 1);
    ASSERT_TRUE(Script("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)"));
    _FreeDBDAO();
    ASSERT_TRUE(Request("INSERT INTO t VALUES (0, 0)"));  // the WAL exists from here on
  }
  void TearDown() override {
    SyncVfs::FailWalSyncs() = false;
    _GroupDBDAO(0);
  }

  static std::string LogPath() { return KIV_TEST_DIR "/daomsg.log"; }
  static bool Script(const std::string& text) {
    std::string z = text + '\0';
    return _ScrptRun(z.data(), static_cast<std::int32_t>(z.size()));
  }
  // One request: open, the edit block, close. The edit's outcome.
  bool Request(const std::string& edit) {
    if (_InitDBDAO(db_.c_str(), 1) != 1) return false;
    std::string z = edit + '\0';
    bool ok = _EditDate(z.data(), static_cast<std::int32_t>(z.size()));
    _FreeDBDAO();
    return ok;
  }
  long long Count(const std::string& where) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open(db_.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      std::string sql = "SELECT count(*) FROM t WHERE " + where;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  kivtest::TempDir dir_;
  std::string db_;
};

TEST_F(GroupTest, OneSyncAtTheEndForAllBlocksEachAtomic) {
  // Without a group every commit syncs the WAL.
  int before = SyncVfs::WalSyncs();
  ASSERT_TRUE(Request("INSERT INTO t VALUES (1, 1)"));
  ASSERT_TRUE(Request("INSERT INTO t VALUES (2, 1)"));
  EXPECT_GE(SyncVfs::WalSyncs() - before, 2);

  ASSERT_EQ(_GroupDBDAO(1), 1);
  EXPECT_EQ(_GroupDBDAO(1), 1);  // already open
  before = SyncVfs::WalSyncs();
  EXPECT_TRUE(Request("INSERT INTO t VALUES (10, 1)"));
  // The second statement fails: the block is rolled back as a whole, its neighbours stay.
  EXPECT_FALSE(Request("INSERT INTO t VALUES (11, 1)\nINSERT INTO t VALUES (10, 2)"));
  EXPECT_TRUE(Request("UPDATE t SET v = v + 1 WHERE k = 10"));
  EXPECT_TRUE(Request("INSERT INTO t VALUES (12, 1)"));
  EXPECT_EQ(SyncVfs::WalSyncs(), before);   // nothing synced yet...
  EXPECT_EQ(Count("k = 10 AND v = 2"), 1);  // ...but every commit is visible at once
  EXPECT_EQ(Count("k = 11"), 0);
  EXPECT_EQ(_GroupDBDAO(0), 1);
  EXPECT_EQ(SyncVfs::WalSyncs(), before + 1);
  EXPECT_EQ(Count("k >= 10"), 2);

  // The connection commits with its own setting again.
  before = SyncVfs::WalSyncs();
  ASSERT_TRUE(Request("INSERT INTO t VALUES (13, 1)"));
  EXPECT_GE(SyncVfs::WalSyncs() - before, 1);
  EXPECT_EQ(_GroupDBDAO(0), 0);  // no group open
}

TEST_F(GroupTest, FailedSyncAtTheEndFailsTheGroupAndIsLogged) {
  ASSERT_EQ(_GroupDBDAO(1), 1);
  ASSERT_TRUE(Request("INSERT INTO t VALUES (1, 1)"));
  ASSERT_TRUE(Request("INSERT INTO t VALUES (2, 1)"));
  SyncVfs::FailWalSyncs() = true;
  EXPECT_EQ(_GroupDBDAO(0), -1);
  SyncVfs::FailWalSyncs() = false;
  std::vector<std::string> lines = kivtest::CrLfLines(kivtest::ReadAll(LogPath()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], " Cann't flush group commit : ");
  EXPECT_EQ(lines[2], db_ + " : disk I/O error (" + std::to_string(SQLITE_IOERR_FSYNC) + ")");
  // The group is over: the next one starts clean, and the connection syncs its commits again.
  int before = SyncVfs::WalSyncs();
  ASSERT_TRUE(Request("INSERT INTO t VALUES (3, 1)"));
  EXPECT_GE(SyncVfs::WalSyncs() - before, 1);
  ASSERT_EQ(_GroupDBDAO(1), 1);
  ASSERT_TRUE(Request("INSERT INTO t VALUES (4, 1)"));
  EXPECT_EQ(_GroupDBDAO(0), 1);
}

// A sealed group is flushed on another thread while the next edit blocks commit: the flush
// syncs the WAL once and covers every commit before the seal; the group stays open, so the
// edits after the seal still wait for the end's sync. A failed flush is reported (and logged)
// by the flush itself; the end after it starts clean. With nothing committed since the last
// flush the group ends without a sync.
TEST_F(GroupTest, SealedGroupIsFlushedWhileTheNextEditsRun) {
  struct Case {
    const char* name;
    bool fail_flush;
    bool edit_after_seal;
  };
  const Case cases[] = {
      {"flushed beside the next edit", false, true},
      {"flush failed", true, true},
      {"nothing after the seal", false, false},
  };
  int key = 100;
  for (const Case& c : cases) {
    std::remove(LogPath().c_str());
    ASSERT_EQ(_GroupDBDAO(1), 1) << c.name;
    const int first = key++;
    ASSERT_TRUE(Request("INSERT INTO t VALUES (" + std::to_string(first) + ", 1)")) << c.name;
    int before = SyncVfs::WalSyncs();
    ASSERT_EQ(_GroupDBDAO(2), 1) << c.name;
    SyncVfs::FailWalSyncs() = c.fail_flush;
    std::int32_t flushed = 0;
    std::thread flush([&] { flushed = _GroupDBDAO(3); });
    bool next_ok = true;
    const int next = key++;
    if (c.edit_after_seal) {
      next_ok = Request("INSERT INTO t VALUES (" + std::to_string(next) + ", 1)");
    }
    flush.join();
    SyncVfs::FailWalSyncs() = false;
    EXPECT_TRUE(next_ok) << c.name;
    EXPECT_EQ(flushed, c.fail_flush ? -1 : 1) << c.name;
    EXPECT_EQ(SyncVfs::WalSyncs() - before, 1) << c.name;  // the flush's one sync
    EXPECT_EQ(kivtest::ReadAll(LogPath()).find("Cann't flush group commit") != std::string::npos,
              c.fail_flush)
        << c.name;
    before = SyncVfs::WalSyncs();
    if (c.edit_after_seal) {
      EXPECT_EQ(Count("k = " + std::to_string(next)), 1) << c.name;  // visible at once
      EXPECT_EQ(_GroupDBDAO(0), 1) << c.name;
      EXPECT_EQ(SyncVfs::WalSyncs() - before, 1) << c.name;
    } else {
      EXPECT_EQ(_GroupDBDAO(4), 1) << c.name;
      EXPECT_EQ(SyncVfs::WalSyncs(), before) << c.name;
    }
    EXPECT_EQ(_GroupDBDAO(2), 0) << c.name;  // the group is over
    EXPECT_EQ(_GroupDBDAO(3), 0) << c.name;
    // Its connections commit with their own setting again.
    before = SyncVfs::WalSyncs();
    ASSERT_TRUE(Request("INSERT INTO t VALUES (" + std::to_string(key++) + ", 1)")) << c.name;
    EXPECT_GE(SyncVfs::WalSyncs() - before, 1) << c.name;
  }
}

// A connection that closes during the group (here: no connection cache) while another
// connection keeps the file open, so that closing checkpoints nothing: its commits are synced as
// it closes, and a failure there fails the group.
TEST_F(GroupTest, ConnectionClosedDuringTheGroupIsSyncedAsItCloses) {
  // Not negative: the worker the library keeps between requests may hold this thread's
  // initialisation already.
  ASSERT_GE(dao::InitThread(dao::ThreadModel::kApartment), 0);
  dao::Settings s;
  s.jet_dialect = false;
  s.connection_cache = false;
  auto engine = dao::Engine::Create(s);
  // A reader of the file's own: in WAL mode it holds the file open, so a closing connection is
  // never the last one.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  auto edit = [&](const std::string& sql) {
    auto ws = engine->Workspaces(0);
    auto db = dao::As<dao::Workspace>(ws).OpenDatabase(db_);
    dao::As<dao::Workspace>(ws).BeginTrans();
    dao::As<dao::Database>(db).Execute(sql, dao::kFailOnError);
    dao::As<dao::Workspace>(ws).CommitTrans();
    dao::As<dao::Database>(db).Close();
  };
  for (bool fail : {false, true}) {
    ASSERT_EQ(dao::group::Begin(s), 1);
    int before = SyncVfs::WalSyncs();
    SyncVfs::FailWalSyncs() = fail;
    edit("INSERT INTO t VALUES (" + std::to_string(20 + fail) + ", 1)");
    SyncVfs::FailWalSyncs() = false;
    EXPECT_EQ(SyncVfs::WalSyncs() - before, 1) << fail;
    EXPECT_EQ(_GroupDBDAO(0), fail ? -1 : 1);
  }
  sqlite3_close(other);
  dao::UninitThread();
}

// Only a setting that syncs commits is worth grouping; the others commit as always.
TEST(GroupSettings, OnlySyncingSettingsOpenAGroup) {
  const struct {
    const char* synchronous;
    std::int32_t begin;
  } cases[] = {{"FULL", 1}, {"EXTRA", 1}, {"NORMAL", 0}, {"OFF", 0}};
  for (const auto& c : cases) {
    dao::Settings s;
    s.synchronous = c.synchronous;
    EXPECT_EQ(dao::group::Begin(s), c.begin) << c.synchronous;
    EXPECT_EQ(dao::group::IsOpen(), c.begin == 1) << c.synchronous;
    std::string path, reason;
    dao::group::End(&path, &reason);
  }
}

}  // namespace
