/*
 * Checks the log writer's return values, its file output and its behaviour when threads share one
 * object. Write gives the text's length without the added line end, 0 when disabled and -1 when it
 * can't write. The tests compare these results with the bytes in the file.
 */
#include "shared/kiv_messager.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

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
