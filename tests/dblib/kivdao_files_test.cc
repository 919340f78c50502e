// kivdao.so while its database file changes under it, each run in a host process of its own:
// the file deleted while in use, made read-only and writable again, a disk that fills up at a
// commit. Root writes read-only files, so as root (as in CI) the permission tests run the host
// as an unprivileged user; the full disk is a small tmpfs mounted in a mount namespace of the
// host's own (a user namespace too when not root), so nothing stays mounted after it.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

namespace fs = std::filesystem;

// The user an unprivileged host runs as when the tests run as root ("nobody").
constexpr uid_t kUnprivileged = 65534;
// Exit status of a child whose set-up (user, mount) failed.
constexpr int kSetupFailed = 125;

struct HostOptions {
  bool unprivileged = false;  // run as a user that file permissions apply to
  std::string tmpfs;          // mount a tmpfs here first (private to the host)
  std::string tmpfs_size;     // its size, as mount takes it ("512k")
};

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the forked child: the host's own mount namespace with a tmpfs at o.tmpfs.
bool MountPrivateTmpfs(const HostOptions& o) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string data = "size=" + o.tmpfs_size + ",mode=0777";
  return ::mount("tmpfs", o.tmpfs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
}

class KivDaoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    host_ = dir_.File("kivdao_host");
    fs::copy_file(KIV_TEST_DIR "/kivdao_host", host_);
    // A copy beside the host, which loads it from there: an unprivileged host may not reach the
    // build's directory.
    fs::copy_file(KIV_BIN_DIR "/kivdao.so", dir_.File("kivdao.so"));
    db_ = dir_.File("f.db");
  }

  // Hands the test's directory to the unprivileged user, when the tests run as root.
  void GiveDirectoryAway() {
    if (::geteuid() != 0) return;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      ASSERT_EQ(::chown(e.path().c_str(), kUnprivileged, kUnprivileged), 0);
    ASSERT_EQ(::chown(dir_.path().c_str(), kUnprivileged, kUnprivileged), 0);
  }

  // Runs the host on `db` (the test's database when empty) with `args` (command, text pairs);
  // returns its output lines. When the user or the mount cannot be had on this machine, sets
  // skipped_ and returns nothing; the test then skips, saying why.
  std::vector<std::string> Run(const std::vector<std::string>& args, const HostOptions& o = {},
                               const std::string& db = "") {
    std::vector<std::string> argv = {host_, db.empty() ? db_ : db};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      if (!o.tmpfs.empty() && !MountPrivateTmpfs(o)) ::_exit(kSetupFailed);
      if (o.unprivileged && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
           ::setuid(kUnprivileged) != 0))
        ::_exit(kSetupFailed);
      ::dup2(out[1], 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      // A directory the unprivileged user cannot reach ($TMPDIR under /root) is a set-up fault.
      ::_exit(errno == EACCES ? kSetupFailed : 127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed) {
      skipped_ = true;
      return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string Log() const { return ReadAll(dir_.File("daomsg.log")); }

  // A read's count through SQLite itself, with the file's integrity checked first.
  static void ExpectIntactWithRows(const std::string& path, int rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto one = [&](const char* sql) {
      sqlite3_stmt* st = nullptr;
      std::string v;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      return v;
    };
    EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(one("SELECT count(*) FROM t"), std::to_string(rows));
    sqlite3_close(db);
  }

  TempDir dir_;
  std::string host_;
  std::string db_;
  bool skipped_ = false;
};

// The host's answer for a failed edit: false, or the failure raised out of the export.
bool EditFailed(const std::string& line) {
  return line == "edit 0" || line.rfind("edit raised ", 0) == 0;
}

TEST_F(KivDaoFiles, DatabaseDeletedWhileInUseIsMissingNotCreatedAnew) {
  auto out = Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit",
                  "INSERT INTO t VALUES (1)", "free", "-", "held", db_,
                  // deleted while the connection cache holds it
                  "unlink", "-", "open", "1", "held", db_, "edit", "INSERT INTO t VALUES (2)",
                  "open", "0"});
  EXPECT_EQ(out, (std::vector<std::string>{"open 1", "script 1", "edit 1", "free 1", "held 1",
                                           "unlink 1", "open -1",
                                           "held 0",  // the deleted file is let go
                                           "edit 0", "open -1"}));
  EXPECT_FALSE(Exists(db_));  // nothing was created in its place
  auto lines = CrLfLines(Log());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[0].size() == 17) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
            (std::vector<std::string>{" Database missing : ", db_,
                                      " Not created : the file was opened before and has gone "
                                      "since"}));
  // A process that never had it open (the server started again) may create it.
  EXPECT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}),
            (std::vector<std::string>{"open 1", "script 1"}));
  ExpectIntactWithRows(db_, 0);
}

// Made read-only, the database refuses edits with a reason in daomsg.log; made writable again,
// the next request writes, with the connection cache on and off, though SQLite re-created the
// side files read-only in between.
TEST_F(KivDaoFiles, ReadOnlyDatabaseFailsWithAReasonAndRecoversWhenWritable) {
  for (const char* cache : {"1", "0"}) {
    SCOPED_TRACE(std::string("ConnectionCache=") + cache);
    for (const char* f : {"f.db", "f.db-wal", "f.db-shm", "daomsg.log"}) fs::remove(dir_.File(f));
    WriteAll(dir_.File("kivdao.ini"), std::string("[Engine]\nConnectionCache=") + cache + "\n");
    GiveDirectoryAway();
    HostOptions as_user;
    as_user.unprivileged = true;
    auto out = Run({"open",   "1",
                    "script", "CREATE TABLE t(a INTEGER)",
                    "edit",   "INSERT INTO t VALUES (1)",
                    "free",   "-",
                    "chmod",  "444",
                    "open",   "1",
                    "edit",   "INSERT INTO t VALUES (2)",
                    "read",   "SELECT count(*) FROM t",
                    "free",   "-",
                    "open",   "1",
                    "script", "INSERT INTO t VALUES (3)",
                    "free",   "-",
                    "chmod",  "644",
                    "open",   "1",
                    "edit",   "INSERT INTO t VALUES (4)",
                    "free",   "-",
                    "open",   "1",
                    "script", "INSERT INTO t VALUES (5)",
                    "free",   "-"},
                   as_user);
    if (skipped_) GTEST_SKIP() << "cannot run a process as an unprivileged user here";
    ASSERT_EQ(out.size(), 20u) << testing::PrintToString(out);
    EXPECT_EQ(out[2], "edit 1");
    EXPECT_TRUE(EditFailed(out[6])) << out[6];
    EXPECT_EQ(out[7], "read 1");
    EXPECT_EQ(out[8], "4:01000000");  // reads still work
    EXPECT_EQ(out[11], "script 0");
    EXPECT_EQ(out[13], "chmod 1");
    EXPECT_EQ(out[15], "edit 1");  // writable again: written at once
    EXPECT_EQ(out[18], "script 1");
    std::string log = Log();
    EXPECT_NE(log.find(" Read only : the database file " + db_ + " cannot be written\r\n"),
              std::string::npos)
        << log;
    // Both failures say why, and nothing after the recovery failed.
    std::size_t reasons = 0;
    for (std::size_t at = 0; (at = log.find(" Read only : ", at)) != std::string::npos; ++at)
      ++reasons;
    EXPECT_EQ(reasons, 2u) << log;
    // The side files left behind can be written by the user again.
    for (const char* side : {"-wal", "-shm"}) {
      struct stat st {};
      if (::stat((db_ + side).c_str(), &st) == 0) {
        EXPECT_NE(st.st_mode & S_IWUSR, 0u) << side;
      }
    }
    ExpectIntactWithRows(db_, 3);
  }
}

// A read-only side file: one of the server's own user is mended before the database is opened;
// one of another user is left as it is, and the failures name it.
TEST_F(KivDaoFiles, ReadOnlySideFileIsMendedOrNamed) {
  GiveDirectoryAway();
  HostOptions as_user;
  as_user.unprivileged = true;
  auto out = Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}, as_user);
  if (skipped_) GTEST_SKIP() << "cannot run a process as an unprivileged user here";
  ASSERT_EQ(out, (std::vector<std::string>{"open 1", "script 1"}));
  const std::string shm = db_ + "-shm";
  auto leave_shm = [&](uid_t owner) {
    WriteAll(shm, std::string(32768, '\0'));
    ASSERT_EQ(::chmod(shm.c_str(), 0444), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(shm.c_str(), owner, owner), 0);
    }
  };
  leave_shm(kUnprivileged);
  EXPECT_EQ(Run({"open", "1", "edit", "INSERT INTO t VALUES (1)"}, as_user),
            (std::vector<std::string>{"open 1", "edit 1"}));
  EXPECT_EQ(Log(), "");
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to be made";
  leave_shm(0);
  out = Run({"open", "1", "edit", "INSERT INTO t VALUES (2)", "script", "INSERT INTO t VALUES (3)"},
            as_user);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(EditFailed(out[1])) << out[1];
  EXPECT_EQ(out[2], "script 0");
  auto lines = CrLfLines(Log());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       " Read only : its side file " + shm + " cannot be written"),
            2)
      << Log();
  fs::remove(shm);
  ExpectIntactWithRows(db_, 1);
}

// A disk that fills up at the commit of an edit block: the failure is recorded with its reason,
// nothing of the block is kept, what was committed before stays, and the next edit that fits is
// written. A script statement that does not fit says so too.
TEST_F(KivDaoFiles, DiskFullAtCommitIsRecordedAndLosesNothing) {
  std::string mount = dir_.File("disk");
  ASSERT_TRUE(fs::create_directory(mount));
  HostOptions disk;
  disk.tmpfs = mount;
  disk.tmpfs_size = "512k";
  std::string db = mount + "/d.db";
  // Three rows of 200 KB: the block's pages stay in SQLite's cache until the commit writes them.
  std::string big;
  for (int k = 0; k < 3; ++k) big += "INSERT INTO t VALUES (randomblob(200000))\n";
  auto out = Run({"open",   "1",
                  "script", "CREATE TABLE t(a BLOB)",
                  "edit",   "INSERT INTO t VALUES (randomblob(1))",
                  "edit",   big,
                  "read",   "SELECT count(*) FROM t",
                  "edit",   "INSERT INTO t VALUES (randomblob(1))",
                  "read",   "SELECT count(*), sum(length(a)) FROM t",
                  "script", "INSERT INTO t VALUES (randomblob(900000))",
                  "free",   "-",
                  "open",   "0",
                  "read",   "SELECT count(*) FROM t"},
                 disk, db);
  if (skipped_) GTEST_SKIP() << "cannot mount a tmpfs in a namespace of its own here";
  ASSERT_EQ(out.size(), 14u) << testing::PrintToString(out);
  EXPECT_EQ(out[2], "edit 1");
  EXPECT_EQ(out[3], "edit raised database or disk is full");
  EXPECT_EQ(out[5], "4:01000000");  // the block left nothing
  EXPECT_EQ(out[6], "edit 1");      // the space its commit took is reused
  EXPECT_EQ(out[8], "4:02000000 4:02000000");
  EXPECT_EQ(out[9], "script 0");     // a script statement that does not fit
  EXPECT_EQ(out[13], "4:02000000");  // and all is there when opened afresh
  auto lines = CrLfLines(Log());
  ASSERT_EQ(lines.size(), 7u) << Log();
  EXPECT_EQ(lines[1], " Bad commit : ");
  EXPECT_EQ(lines[2], "database or disk is full");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{" Bad script : ", "INSERT INTO t VALUES (randomblob(900000))",
                                      " Disk : database or disk is full"}));
}

}  // namespace
}  // namespace kivtest
