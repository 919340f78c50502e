#include "shared/sys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

using kiv::sys::Api;
using kiv::sys::ScopedSysOverride;

TEST(SysTest, LogTimeHasTheLogFormat) {
  EXPECT_TRUE(
      std::regex_match(kiv::sys::LogTime(), std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)")));
}

// The text of a second is kept between lines: it must still follow the clock, to the next second
// and back (a clock set back).
TEST(SysTest, LogTimeFollowsTheClock) {
  ScopedSysOverride restore;
  static time_t now = 0;
  Api().time = [](time_t* out) -> time_t {
    if (out != nullptr) *out = now;
    return now;
  };
  auto expected = [](time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf);
  };
  const time_t base = 1700000000;
  for (time_t t : {base, base, base + 1, base + 86400 * 40, base}) {
    now = t;
    EXPECT_EQ(kiv::sys::LogTime(), expected(t)) << t;
  }
}

TEST(SysTest, ProgramDirEndsWithSlash) {
  std::string dir = kiv::sys::ProgramDir();
  ASSERT_FALSE(dir.empty());
  // Callers can append a file name directly to the result.
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir[0], '/');
}

TEST(SysTest, FileExistsIsFalseForDirectories) {
  kivtest::TempDir dir;
  EXPECT_FALSE(kiv::sys::FileExists(dir.path()));
  kivtest::WriteAll(dir.File("f"), "x");
  EXPECT_TRUE(kiv::sys::FileExists(dir.File("f")));
  EXPECT_FALSE(kiv::sys::FileExists(""));
}

TEST(SysTest, FailingWriteIsReported) {
  kivtest::TempDir dir;
  ScopedSysOverride restore;
  // The lambda captures nothing, so it can convert to a plain function pointer. It acts like a
  // full disk: errno is set and -1 returned.
  Api().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(kiv::sys::AppendToFile(dir.File("a"), "x"), -1);
  EXPECT_FALSE(kiv::sys::WriteFile(dir.File("b"), "x"));
}

TEST(SysTest, ReplaceFileFallsBackWhenRenameFails) {
  kivtest::TempDir dir;
  kivtest::WriteAll(dir.File("a"), "old");
  ScopedSysOverride restore;
  // With rename failing, the new content must reach the target another way, and no .tmp file may
  // stay behind.
  Api().rename = [](const char*, const char*) { return -1; };
  EXPECT_TRUE(kiv::sys::ReplaceFile(dir.File("a"), "new"));
  EXPECT_EQ(kivtest::ReadAll(dir.File("a")), "new");
  EXPECT_FALSE(kivtest::Exists(dir.File("a.tmp")));
}

TEST(SysTest, ReadFileRefusesFilesOverTheLimit) {
  kivtest::TempDir dir;
  kivtest::WriteAll(dir.File("a"), std::string(1000, 'x'));
  std::string out;
  // The limit is inclusive: 1000 bytes are refused at 999, leaving the output empty, and accepted
  // at 1000.
  EXPECT_FALSE(kiv::sys::ReadFile(dir.File("a"), &out, 999));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(kiv::sys::ReadFile(dir.File("a"), &out, 1000));
  EXPECT_EQ(out.size(), 1000u);
}

TEST(SysTest, LibraryReportsMissingFileAndSymbol) {
  kiv::sys::Library lib;
  EXPECT_FALSE(lib.Open("/nonexistent/lib.so"));
  EXPECT_FALSE(lib.Error().empty());
  // After a failed Open, a symbol lookup gives null.
  EXPECT_EQ(lib.Symbol("x"), nullptr);
  EXPECT_FALSE(lib.Open(""));
}

TEST(SysTest, TickCountFollowsTheClock) {
  ScopedSysOverride restore;
  Api().clock_gettime = [](clockid_t, struct timespec* ts) {
    ts->tv_sec = 4294967;  // 4294967000 ms: wraps past 2^31 into a negative number
    ts->tv_nsec = 0;
    return 0;
  };
  // 4294967000 is 296 short of 2^32, so as a signed 32-bit value it reads -296.
  EXPECT_EQ(kiv::sys::TickCount(), static_cast<std::int32_t>(4294967000u));
}

// What happens to a watched path, and whether the watch must tell: every change to the file or
// its name does, a change to another file of the directory does not.
TEST(SysTest, PathWatchTellsChangesOfItsFileOnly) {
  struct Case {
    const char* name;
    bool exists;  // the file exists when the watch is set
    void (*act)(const std::string& dir, const std::string& file);
    bool changed;
  };
  const Case cases[] = {
      {"nothing", true, [](const std::string&, const std::string&) {}, false},
      {"nothing while missing", false, [](const std::string&, const std::string&) {}, false},
      {"rewritten, same size", true,
       [](const std::string&, const std::string& f) { kivtest::WriteAll(f, "b"); }, true},
      {"replaced by a rename", true,
       [](const std::string& d, const std::string& f) {
         kivtest::WriteAll(d + "/new", "a");
         ASSERT_EQ(std::rename((d + "/new").c_str(), f.c_str()), 0);
       },
       true},
      {"moved away", true,
       [](const std::string& d, const std::string& f) {
         ASSERT_EQ(std::rename(f.c_str(), (d + "/old").c_str()), 0);
       },
       true},
      {"deleted", true, [](const std::string&, const std::string& f) { std::remove(f.c_str()); },
       true},
      {"made read-only", true,
       [](const std::string&, const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0444), 0); },
       true},
      {"created", false,
       [](const std::string&, const std::string& f) { kivtest::WriteAll(f, "a"); }, true},
      {"another file created and deleted", true,
       [](const std::string& d, const std::string&) {
         kivtest::WriteAll(d + "/settings.ini.tmp", "x");
         std::remove((d + "/settings.ini.tmp").c_str());
       },
       false},
      {"its directory renamed", true,
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(std::rename(d.c_str(), (d + "-moved").c_str()), 0);
         ASSERT_EQ(std::rename((d + "-moved").c_str(), d.c_str()), 0);
       },
       true},
      {"a directory further up renamed", true,
       [](const std::string& d, const std::string&) {
         const std::string up = d.substr(0, d.rfind('/'));
         ASSERT_EQ(std::rename(up.c_str(), (up + "-moved").c_str()), 0);
         ASSERT_EQ(std::rename((up + "-moved").c_str(), up.c_str()), 0);
       },
       true},
      {"another directory further up renamed", true,
       [](const std::string& d, const std::string&) {
         const std::string up = d.substr(0, d.rfind('/'));
         ASSERT_EQ(::mkdir((up + "-other").c_str(), 0700), 0);
         ASSERT_EQ(std::rename((up + "-other").c_str(), (up + "-other2").c_str()), 0);
         ASSERT_EQ(::rmdir((up + "-other2").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::TempDir top;
    // The file two directories below the temporary one, whose siblings the cases may use.
    ASSERT_EQ(::mkdir(top.File("up").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(top.File("up/conf").c_str(), 0700), 0);
    const std::string dir = top.File("up/conf");
    const std::string file = dir + "/settings.ini";
    if (c.exists) kivtest::WriteAll(file, "a");
    kiv::sys::PathWatch watch;
    ASSERT_TRUE(watch.Set(file));
    EXPECT_FALSE(watch.Changed());
    c.act(dir, file);
    EXPECT_EQ(watch.Changed(), c.changed);
    EXPECT_FALSE(watch.Changed());  // a notice is told once
  }
}

// Without a watch to be had (no inotify; a network file system, where changes made on other
// machines bring no notice; a file system that cannot be told), the owner is always sent to look
// for itself.
TEST(SysTest, PathWatchWithoutAWatchAlwaysTellsAChange) {
  struct Case {
    const char* name;
    void (*fail)();
  };
  const Case cases[] = {
      {"no inotify",
       [] {
         Api().inotify_init1 = [](int) -> int {
           errno = EMFILE;
           return -1;
         };
       }},
      {"NFS", [] { Api().fs_type = [](const char*) -> long { return 0x6969; }; }},
      {"CIFS", [] { Api().fs_type = [](const char*) -> long { return 0xFF534D42L; }; }},
      {"statfs fails", [] { Api().fs_type = [](const char*) -> long { return -1; }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::TempDir dir;
    kivtest::WriteAll(dir.File("settings.ini"), "a");
    ScopedSysOverride restore;
    c.fail();
    kiv::sys::PathWatch watch;
    EXPECT_FALSE(watch.Set(dir.File("settings.ini")));
    EXPECT_TRUE(watch.Changed());
    EXPECT_TRUE(watch.Changed());
  }
}

// A path whose meaning may change without a notice to the watch gets none: a symbolic link on
// the way (changed elsewhere), the file itself a link, a path relative to the working directory,
// one with "..".
TEST(SysTest, PathWatchRefusesPathsItCannotFollow) {
  kivtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
  kivtest::WriteAll(dir.File("real/settings.ini"), "a");
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("real/settings.ini").c_str(), dir.File("real/alias.ini").c_str()),
            0);
  for (const std::string& path :
       {dir.File("link/settings.ini"), dir.File("real/alias.ini"), std::string("settings.ini"),
        dir.File("real/../real/settings.ini")}) {
    SCOPED_TRACE(path);
    kiv::sys::PathWatch watch;
    EXPECT_FALSE(watch.Set(path));
    EXPECT_TRUE(watch.Changed());
  }
  kiv::sys::PathWatch plain;
  EXPECT_TRUE(plain.Set(dir.File("real/settings.ini")));
  EXPECT_FALSE(plain.Changed());
}

}  // namespace
