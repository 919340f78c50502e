// The writer lock between processes (dblib/dao/writer_lock.h), with the engine layer linked
// statically and real processes: writers of several processes on one file, a holder killed
// with SIGKILL, a waiter's time limits, the lock file's permissions, and lock files that cannot
// be used (planted, or failing in the OS calls) falling back to SQLite's lock.
#include "dblib/dao/writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dblib/dao/com.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/group.h"
#include "dblib/dao/guard.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kivtest::ReadAll;

// A child process, killed with SIGKILL and reaped when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_) {
    o.pid_ = -1;
    o.out_ = -1;
  }
  ~Child() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  // Sends SIGKILL (only to a real child: never a pid of 0 or below) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // Waits for the child's end; its exit status (-1 when killed by a signal).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads one line the child wrote; false at its end.
  bool ReadLine(std::string* line) {
    line->clear();
    char c;
    for (;;) {
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs `body` in a child process that reports through `say` (one line each); the child ends
// with body's status, or after two minutes at the latest (a bound for a test gone wrong).
Child Fork(const std::function<int(const std::function<void(const std::string&)>& say)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return Child();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(120);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(fds[1], text.data(), text.size());
    };
    int status = 1;
    try {
      status = body(say);
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return Child();
  }
  return Child(pid, fds[0]);
}

// Sleeps until killed (a holder that never ends by itself; alarm() bounds it).
[[noreturn]] void Hang() {
  for (;;) ::pause();
}

class WriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dao::InitThread(dao::ThreadModel::kApartment), dao::kOk);
    dao::testing::DropConnectionCache();
    db_ = dir_.File("w.db");
    MakeDatabase(db_);
  }
  void TearDown() override {
    dao::SetWriterLockOs(nullptr);
    dao::testing::DropConnectionCache();
    dao::UninitThread();
  }

  static void MakeDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, "
                           "proc INTEGER, block INTEGER, part INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  dao::Settings Settings(std::int32_t busy_ms, std::int32_t limit_s) const {
    dao::Settings s;
    s.jet_dialect = false;
    s.busy_timeout_ms = busy_ms;
    s.time_limit_s = limit_s;
    s.message_log = Log();
    return s;
  }
  std::string Log() const { return dir_.File("daomsg.log"); }

  // One edit block on a connection of its own engine: opened, begun, its statements, committed,
  // closed. Raises dao::Error as the engine does.
  static void Edit(const dao::Settings& s, const std::string& path,
                   const std::vector<std::string>& statements) {
    auto engine = dao::Engine::Create(s);
    auto ws = engine->Workspaces(0);
    auto db = dao::As<dao::Workspace>(ws).OpenDatabase(path);
    dao::As<dao::Workspace>(ws).BeginTrans();
    for (const auto& sql : statements) dao::As<dao::Database>(db).Execute(sql, dao::kFailOnError);
    dao::As<dao::Workspace>(ws).CommitTrans();
    dao::As<dao::Database>(db).Close();
  }
  // One statement outside a transaction of the engine's, as a script runs it.
  static void Statement(const dao::Settings& s, const std::string& path, const std::string& sql) {
    auto engine = dao::Engine::Create(s);
    auto db = dao::As<dao::Workspace>(engine->Workspaces(0)).OpenDatabase(path);
    dao::As<dao::Database>(db).Execute(sql);
    dao::As<dao::Database>(db).Close();
  }

  static long long Count(const std::string& path, const std::string& where) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT count(*) FROM t WHERE " + where;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // A child that takes the writer lock of `path` and, with `write`, begins a transaction with
  // one row (id 999) that it never commits; it says "held" and waits to be killed.
  static Child Holder(const std::string& path, bool write) {
    return Fork([&](const auto& say) {
      auto lock = dao::WriterLock::Open(path, "");
      if (lock == nullptr) return 4;
      if (lock->Take(std::numeric_limits<std::int64_t>::max(), nullptr) !=
          dao::WriterLock::Taken::kTaken)
        return 5;
      if (write) {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES (999, 0, 0, 0)", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
          return 6;
      }
      say("held");
      Hang();
    });
  }

  static int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  kivtest::TempDir dir_;
  std::string db_;
};

// Writers of four processes, each with its own engine connection, add blocks of three rows to
// one file; one of them is killed with SIGKILL in the middle. Every block a writer saw committed
// is there exactly once and whole, and no block of the killed one is there in part.
TEST_F(WriterLockTest, SeveralProcessesEditingOneFileKeepEveryBlockOnceAndWhole) {
  constexpr int kProcs = 4;
  constexpr int kBlocks = 150;
  constexpr int kParts = 3;
  const dao::Settings s = Settings(60000, 0);
  std::vector<Child> children;
  for (int p = 0; p < kProcs; ++p) {
    children.push_back(Fork([&, p](const auto& say) {
      for (int b = 0; b < kBlocks; ++b) {
        std::vector<std::string> block;
        for (int part = 0; part < kParts; ++part)
          block.push_back("INSERT INTO t (proc, block, part) VALUES (" + std::to_string(p) + ", " +
                          std::to_string(b) + ", " + std::to_string(part) + ")");
        Edit(s, db_, block);
        say(std::to_string(b));
      }
      return 0;
    }));
    ASSERT_GT(children.back().pid(), 0);
  }
  std::map<int, std::set<int>> acked;
  std::string line;
  // The first writer is killed once it has seen a third of its blocks committed.
  while (acked[0].size() < kBlocks / 3 && children[0].ReadLine(&line))
    acked[0].insert(std::stoi(line));
  children[0].Kill();
  while (children[0].ReadLine(&line)) acked[0].insert(std::stoi(line));
  for (int p = 1; p < kProcs; ++p) {
    while (children[p].ReadLine(&line)) acked[p].insert(std::stoi(line));
    EXPECT_EQ(children[p].Wait(), 0) << "writer " << p;
    EXPECT_EQ(acked[p].size(), static_cast<std::size_t>(kBlocks)) << "writer " << p;
  }
  for (int p = 0; p < kProcs; ++p) {
    for (int b = 0; b < kBlocks; ++b) {
      const long long rows =
          Count(db_, "proc = " + std::to_string(p) + " AND block = " + std::to_string(b));
      if (acked[p].count(b) != 0)
        EXPECT_EQ(rows, kParts) << "acknowledged block " << b << " of writer " << p;
      else
        EXPECT_TRUE(rows == 0 || rows == kParts) << "block " << b << " of writer " << p;
    }
  }
  // No row twice: as many distinct (proc, block, part) as rows.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*), (SELECT count(*) FROM (SELECT DISTINCT proc, "
                               "block, part FROM t)) FROM t",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A holder killed with SIGKILL while it holds the lock and an open transaction: a waiter goes
// on within its time limit, and nothing of the dead holder's transaction is kept.
TEST_F(WriterLockTest, HolderKilledWhileHoldingLetsTheWaitersGoOn) {
  Child holder = Holder(db_, true);
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line, "held");
  // The waiter below waits on the lock; the kill comes while it waits (or, on a slow machine,
  // before it begins: it must go on either way).
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Kill();
  });
  EXPECT_NO_THROW(Edit(Settings(60000, 30), db_, {"INSERT INTO t VALUES (1, 1, 1, 1)"}));
  killer.join();
  EXPECT_EQ(Count(db_, "id = 1"), 1);
  EXPECT_EQ(Count(db_, "id = 999"), 0);

  // A waiter asleep on the lock itself is told the holder died, and holds it.
  Child second = Holder(db_, false);
  ASSERT_TRUE(second.ReadLine(&line));
  auto lock = dao::WriterLock::Open(db_, Log());
  ASSERT_NE(lock, nullptr);
  std::thread killer2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second.Kill();
  });
  EXPECT_EQ(lock->Take(std::numeric_limits<std::int64_t>::max(), nullptr),
            dao::WriterLock::Taken::kTaken);
  killer2.join();
  EXPECT_EQ(lock->recovered(), 1);
  lock->Release();
  EXPECT_EQ(lock->Take(0, nullptr), dao::WriterLock::Taken::kTaken);
  EXPECT_EQ(lock->recovered(), 1);
}

// A waiter gives up at BusyTimeout, at the request's time limit, or when interrupted, with
// SQLite's "database is locked" (error 514 at the server), both for an edit block and for a
// single statement; SQLite's own lock stays free for programs without the writer lock.
TEST_F(WriterLockTest, WaiterGivesUpWithTheLockedError) {
  Child holder = Holder(db_, false);
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line, "held");
  struct Case {
    const char* name;
    std::int32_t busy_ms;
    std::int32_t limit_s;
    bool interrupt;
  };
  for (const Case& c : {Case{"busy timeout", 300, 0, false}, Case{"time limit", 600000, 1, false},
                        Case{"interrupted", 600000, 0, true}}) {
    SCOPED_TRACE(c.name);
    for (bool block : {true, false}) {
      // Interrupts whatever request runs, again and again until the wait has ended (a first
      // interruption could come before the request has begun).
      std::atomic<bool> ended{false};
      std::thread interrupter;
      if (c.interrupt)
        interrupter = std::thread([&ended] {
          while (!ended.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            dao::InterruptRequests();
          }
        });
      std::string what;
      try {
        if (block)
          Edit(Settings(c.busy_ms, c.limit_s), db_, {"INSERT INTO t VALUES (5, 5, 5, 5)"});
        else
          Statement(Settings(c.busy_ms, c.limit_s), db_, "INSERT INTO t VALUES (5, 5, 5, 5)");
      } catch (const dao::Error& e) {
        what = e.what();
      }
      ended.store(true);
      if (interrupter.joinable()) interrupter.join();
      if (c.interrupt && !block)
        EXPECT_EQ(what, "The request was interrupted by the server");
      else
        EXPECT_TRUE(dao::IsLockFault(what)) << what;
    }
  }
  EXPECT_EQ(Count(db_, "1"), 0);
  // Another program writes past the writer lock: SQLite's lock is free.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (7, 7, 7, 7)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  holder.Kill();
  EXPECT_NO_THROW(Edit(Settings(300, 0), db_, {"INSERT INTO t VALUES (5, 5, 5, 5)"}));
  EXPECT_EQ(Count(db_, "1"), 2);
  EXPECT_EQ(ReadAll(Log()).find("No writer lock"), std::string::npos);
}

// Within a group commit the edit blocks of one process keep the lock from one to the next; the
// group's seal and its end hand it on.
TEST_F(WriterLockTest, GroupKeepsTheLockUntilItsSealAndItsEnd) {
  // What a writer of another process finds: "taken" or "busy".
  auto other_process = [this] {
    Child child = Fork([&](const auto& say) {
      auto lock = dao::WriterLock::Open(db_, "");
      if (lock == nullptr) return 4;
      say(lock->Take(0, nullptr) == dao::WriterLock::Taken::kTaken ? "taken" : "busy");
      return 0;
    });
    std::string line;
    child.ReadLine(&line);
    child.Wait();
    return line;
  };
  const dao::Settings s = Settings(1000, 0);  // Synchronous=FULL: the edits are grouped
  Edit(s, db_, {"INSERT INTO t VALUES (1, 1, 1, 1)"});
  EXPECT_EQ(other_process(), "taken");  // without a group each commit hands it on
  ASSERT_EQ(dao::group::Begin(s), 1);
  Edit(s, db_, {"INSERT INTO t VALUES (2, 1, 1, 1)"});
  EXPECT_EQ(other_process(), "busy");
  Edit(s, db_, {"INSERT INTO t VALUES (3, 1, 1, 1)"});
  ASSERT_EQ(dao::group::Seal(), 1);
  EXPECT_EQ(other_process(), "taken");
  Edit(s, db_, {"INSERT INTO t VALUES (4, 1, 1, 1)"});  // the group goes on after its seal
  EXPECT_EQ(other_process(), "busy");
  std::string path, reason;
  ASSERT_EQ(dao::group::End(&path, &reason), 1);
  EXPECT_EQ(other_process(), "taken");
  Edit(s, db_, {"INSERT INTO t VALUES (5, 1, 1, 1)"});
  EXPECT_EQ(other_process(), "taken");
  EXPECT_EQ(Count(db_, "1"), 5);
}

// The lock file gets the database file's permissions whatever the umask, and is one page.
TEST_F(WriterLockTest, LockFileHasTheDatabaseFilesPermissions) {
  const mode_t old_mask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0660, 0644}) {
    SCOPED_TRACE(mode);
    const std::string path = dir_.File("m" + std::to_string(mode) + ".db");
    MakeDatabase(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    Edit(Settings(1000, 0), path, {"INSERT INTO t VALUES (1, 1, 1, 1)"});
    struct stat db {
    }, lock{};
    ASSERT_EQ(::stat(path.c_str(), &db), 0);
    ASSERT_EQ(::lstat(dao::WriterLock::PathFor(path).c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, mode);
    EXPECT_EQ(lock.st_uid, db.st_uid);
    EXPECT_EQ(lock.st_size, 4096);
  }
  ::umask(old_mask);
  EXPECT_EQ(ReadAll(Log()).find("No writer lock"), std::string::npos);
}

// What may be at the lock file's place that must not be used: the writers fall back to
// SQLite's lock (the edits go through), daomsg.log says why once per file, and nothing is
// written through the planted file.
TEST_F(WriterLockTest, UnusableLockFileFallsBackWithOneLogEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& dir)> plant;
    const char* reason;
  };
  auto write_file = [](const std::string& path, const std::string& bytes, mode_t mode) {
    { std::ofstream(path, std::ios::binary) << bytes; }
    ::chmod(path.c_str(), mode);
  };
  std::string header(4096, '\0');
  std::memcpy(header.data(), "KIVLOCK", 8);
  header[8] = 2;  // layout version 2 (little- or big-endian: not 1 either way)
  const Case cases[] = {
      {"symbolic link",
       [](const std::string& lock, const std::string& dir) {
         fs::create_symlink(dir + "/target", lock);
       },
       "a symbolic link is at its place"},
      {"directory", [](const std::string& lock, const std::string&) { fs::create_directory(lock); },
       "cannot open it: Is a directory"},
      {"hard link",
       [&](const std::string& lock, const std::string& dir) {
         write_file(dir + "/other", "", 0600);
         fs::create_hard_link(dir + "/other", lock);
       },
       "it has more than one name"},
      {"writable by others",
       [&](const std::string& lock, const std::string&) { write_file(lock, "", 0666); },
       "others may write it who may not write the database"},
      {"no lock file",
       [&](const std::string& lock, const std::string&) {
         write_file(lock, std::string(4096, 'x'), 0644);
       },
       "it is no writer lock file"},
      {"other layout version",
       [&](const std::string& lock, const std::string&) { write_file(lock, header, 0644); },
       "its layout (version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.File(std::string("case-") + std::to_string(&c - cases));
    fs::create_directory(dir);
    const std::string path = dir + "/f.db";
    MakeDatabase(path);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const std::string lock = dao::WriterLock::PathFor(path);
    c.plant(lock, dir);
    std::remove(Log().c_str());
    dao::Settings s = Settings(1000, 0);
    s.connection_cache = false;  // every edit opens afresh (and looks at the file again)
    EXPECT_NO_THROW(Edit(s, path, {"INSERT INTO t VALUES (1, 1, 1, 1)"}));
    EXPECT_NO_THROW(Edit(s, path, {"INSERT INTO t VALUES (2, 1, 1, 1)"}));
    EXPECT_EQ(Count(path, "1"), 2);
    const std::string log = ReadAll(Log());
    EXPECT_EQ(CountOf(log, " No writer lock : " + lock + " : "), 1) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir + "/target"));
  }
}

// Faults of the OS calls that cannot be caused for real here (a file system without shared
// mappings, a full disk when the file is sized, no lock for its set-up): the same fallback.
TEST_F(WriterLockTest, FailingOsCallsFallBack) {
  static int fail_errno = 0;
  struct Case {
    const char* name;
    dao::WriterLockOs os;
    int error;
    const char* reason;
  };
  const dao::WriterLockOs real = {[](const char* p, int f, mode_t m) { return ::open(p, f, m); },
                                  ::fstat,
                                  ::ftruncate,
                                  ::fchmod,
                                  ::fchown,
                                  ::flock,
                                  ::mmap};
  dao::WriterLockOs no_map = real;
  no_map.mmap = [](void*, size_t, int, int, int, off_t) -> void* {
    errno = fail_errno;
    return MAP_FAILED;
  };
  dao::WriterLockOs no_size = real;
  no_size.ftruncate = [](int, off_t) {
    errno = fail_errno;
    return -1;
  };
  dao::WriterLockOs no_flock = real;
  no_flock.flock = [](int fd, int op) {
    if ((op & LOCK_UN) != 0) return ::flock(fd, op);
    errno = fail_errno;
    return -1;
  };
  const Case cases[] = {{"mmap", no_map, ENODEV, "cannot map it: "},
                        {"ftruncate", no_size, ENOSPC, "cannot size it: "},
                        {"flock", no_flock, ENOLCK, "cannot lock it for its set-up: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string(c.name) + ".db");
    MakeDatabase(path);
    std::remove(Log().c_str());
    fail_errno = c.error;
    dao::SetWriterLockOs(&c.os);
    EXPECT_NO_THROW(Edit(Settings(1000, 0), path, {"INSERT INTO t VALUES (1, 1, 1, 1)"}));
    dao::SetWriterLockOs(nullptr);
    EXPECT_EQ(Count(path, "1"), 1);
    const std::string log = ReadAll(Log());
    EXPECT_NE(log.find(" No writer lock : " + dao::WriterLock::PathFor(path) + " : " + c.reason +
                       std::strerror(c.error)),
              std::string::npos)
        << log;
  }
}

}  // namespace
