#include "shared/kiv_messager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "shared/sys.h"
#include "tests/support/temp_dir.h"

namespace {

using kivtest::ReadAll;
using kivtest::TempDir;

TEST(KivMessagerTest, WriteResults) {
  TempDir dir;
  TKivMessager log(dir.File("a.log"), true);
  EXPECT_EQ(log.Write("hello"), 5);
  // The result 0 does not mean that nothing was written: the file still gains an empty line.
  EXPECT_EQ(log.Write(""), 0);
  EXPECT_EQ(log.Write("a\r\nb"), 4);  // own line ends kept, one more added
  EXPECT_EQ(ReadAll(dir.File("a.log")), "hello\r\n\r\na\r\nb\r\n");
}

TEST(KivMessagerTest, DisabledWriterLeavesFileAlone) {
  TempDir dir;
  TKivMessager log(dir.File("a.log"), false);
  EXPECT_EQ(log.Write("x"), 0);
  EXPECT_FALSE(kivtest::Exists(dir.File("a.log")));
  // Enabled is consulted at the time of the write, so the same object can be switched on later.
  log.Enabled = true;
  EXPECT_EQ(log.Write("x"), 1);
}

TEST(KivMessagerTest, EmptyNameAndUnwritableFileGiveMinusOne) {
  TKivMessager none("", true);
  EXPECT_EQ(none.Write("x"), -1);
  TKivMessager off("", false);
  // The missing name outranks the disabled state, which alone would give 0.
  EXPECT_EQ(off.Write("x"), -1);
  TempDir dir;
  TKivMessager bad(dir.File("missing/dir/a.log"), true);
  EXPECT_EQ(bad.Write("x"), -1);
}

TEST(KivMessagerTest, AppendsToExistingFile) {
  TempDir dir;
  kivtest::WriteAll(dir.File("a.log"), "old\r\n");
  TKivMessager log(dir.File("a.log"), true);
  log.Write("new");
  EXPECT_EQ(ReadAll(dir.File("a.log")), "old\r\nnew\r\n");
}

// The descriptor is kept open between lines, yet the name always gets the next line: a file
// moved away (logrotate's rename before it creates a new one), deleted, or replaced by another
// file keeps the lines it had, and the next line lands in the file now at the name.
TEST(KivMessagerTest, FollowsTheNameWhenTheFileIsMovedDeletedOrReplaced) {
  struct Case {
    const char* name;
    void (*act)(const std::string& path);
    const char* moved;  // where the first lines are afterwards ("" when gone)
    const char* after;  // the file at the name after the second line
  };
  const Case cases[] = {
      {"moved away", [](const std::string& p) { std::rename(p.c_str(), (p + ".1").c_str()); }, ".1",
       "two\r\n"},
      {"deleted", [](const std::string& p) { std::remove(p.c_str()); }, "", "two\r\n"},
      {"moved, then created empty as logrotate does",
       [](const std::string& p) {
         std::rename(p.c_str(), (p + ".1").c_str());
         kivtest::WriteAll(p, "");
       },
       ".1", "two\r\n"},
      {"replaced by another file",
       [](const std::string& p) {
         kivtest::WriteAll(p + ".new", "other\r\n");
         std::rename((p + ".new").c_str(), p.c_str());
       },
       "", "other\r\ntwo\r\n"},
      {"truncated in place", [](const std::string& p) { kivtest::WriteAll(p, ""); }, "", "two\r\n"},
  };
  // With the watch on the file (the usual way), and without one (every line looks at the name).
  for (bool watch : {true, false}) {
    kiv::sys::ScopedSysOverride restore;
    if (!watch) {
      kiv::sys::Api().inotify_init1 = [](int) -> int {
        errno = EMFILE;
        return -1;
      };
    }
    for (const Case& c : cases) {
      TempDir dir;
      const std::string path = dir.File("a.log");
      TKivMessager log(path, true);
      ASSERT_EQ(log.Write("one"), 3);
      ASSERT_EQ(log.Write(""), 0);
      c.act(path);
      EXPECT_EQ(log.Write("two"), 3) << c.name << " watch " << watch;
      EXPECT_EQ(ReadAll(path), c.after) << c.name << " watch " << watch;
      if (*c.moved != '\0') {
        EXPECT_EQ(ReadAll(path + c.moved), "one\r\n\r\n") << c.name << " watch " << watch;
      }
    }
  }
}

int g_stats = 0;
int CountingStat(const char* path, struct stat* st) {
  ++g_stats;
  return kiv::sys::RealApi().stat(path, st);
}

// While the file stays where it is, its watch spares every line the look at the name; a change
// the watch reports sends the next line to the name again.
TEST(KivMessagerTest, WatchSparesTheLookAtTheName) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  kiv::sys::ScopedSysOverride restore;
  kiv::sys::Api().stat = CountingStat;
  g_stats = 0;
  TKivMessager log(path, true);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(log.Write("line"), 4);
  EXPECT_LE(g_stats, 1);                      // once, when the watch is set
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // a notice that changes nothing
  g_stats = 0;
  ASSERT_EQ(log.Write("line"), 4);
  EXPECT_EQ(g_stats, 1);
  EXPECT_EQ(ReadAll(path).size(), 101u * 6u);
}

int g_opens = 0;
int CountingOpen(const char* path, int flags, mode_t mode) {
  ++g_opens;
  return kiv::sys::RealApi().open(path, flags, mode);
}

TEST(KivMessagerTest, OneOpenForManyLines) {
  TempDir dir;
  kiv::sys::ScopedSysOverride restore;
  g_opens = 0;
  kiv::sys::Api().open = CountingOpen;
  {
    TKivMessager log(dir.File("a.log"), true);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(log.Write("line"), 4);
  }
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(ReadAll(dir.File("a.log")).size(), 600u);
}

// Faults of the system calls, through the seam: each costs at most the line it happens on.
TEST(KivMessagerTest, FailingCallsLoseOnlyTheirLine) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  TKivMessager log(path, true);
  ASSERT_EQ(log.Write("a"), 1);
  {
    // A failing write: the line is lost and reported, the descriptor dropped.
    kiv::sys::ScopedSysOverride restore;
    kiv::sys::Api().write = [](int, const void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(log.Write("lost"), -1);
  }
  {
    // The next line must open again; that failing too loses it.
    kiv::sys::ScopedSysOverride restore;
    kiv::sys::Api().open = [](const char*, int, mode_t) -> int {
      errno = EACCES;
      return -1;
    };
    EXPECT_EQ(log.Write("lost too"), -1);
  }
  {
    // Without the file's identity (fstat fails) or the name's (stat fails) every line still
    // reaches the file, opened for it.
    kiv::sys::ScopedSysOverride restore;
    kiv::sys::Api().fstat = [](int, struct stat*) -> int {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(log.Write("b"), 1);
    EXPECT_EQ(log.Write("c"), 1);
  }
  {
    kiv::sys::ScopedSysOverride restore;
    kiv::sys::Api().stat = [](const char*, struct stat*) -> int {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(log.Write("d"), 1);
    EXPECT_EQ(log.Write("e"), 1);
  }
  EXPECT_EQ(log.Write("f"), 1);
  EXPECT_EQ(ReadAll(path), "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n");
}

TEST(KivMessagerTest, ConcurrentWritersLoseAndInterleaveNothing) {
  TempDir dir;
  TKivMessager log(dir.File("a.log"), true);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(100, 'a' + t));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(ReadAll(dir.File("a.log")));
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    // "thread " takes 7 characters, so index 7 holds the thread number. This works only while the
    // number has one digit.
    int t = line[7] - '0';
    ASSERT_EQ(line.substr(line.size() - 100), std::string(100, 'a' + t)) << line;
    seen.insert(line);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The count of 8 * 500 = 4000 shows that no line is lost; 4000 distinct lines show that none is
  // repeated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
