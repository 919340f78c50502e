// The real program: kiv5 is copied with its configuration into a fresh directory, started as its
// own process, stopped with a signal, and its exit status and log files are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/app_dir.h"

extern char** environ;

namespace {

using kivtest::CrLfLines;
using kivtest::ReadAll;
using kivtest::TempDir;
using kivtest::WriteAll;

constexpr auto kTimeout = std::chrono::seconds(30);

// One run of kiv5 from its own directory, with standard output on a pipe and standard error in
// a file. The working directory is "/", as for a service, so nothing may depend on it.
class Kiv5Process {
 public:
  explicit Kiv5Process(const TempDir& dir) : dir_(dir) {}
  ~Kiv5Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool Spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string err = dir_.File("stderr.txt");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    const std::string program = dir_.File("kiv5");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The first line the program writes to standard output, without its end; empty on time-out or
  // when the output ends first.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(out_, &c, 1);
      if (n <= 0) return std::string();
      if (c == '\n') return line;
      line += c;
    }
    return std::string();
  }

  // Waits for the program to end; its exit status, or -1 when it did not exit normally in time.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int out_ = -1;
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::copy_file(std::string(KIV_BIN_DIR) + "/kiv5", dir_.File("kiv5"));
    std::filesystem::copy_file(std::string(KIV_SOURCE_DIR) + "/config/kiv5err.ini",
                               dir_.File("kiv5err.ini"));
  }
  std::vector<std::string> LogLines() const { return CrLfLines(ReadAll(dir_.File("kiv5.log"))); }

  TempDir dir_;
};

const char kStartBanner[] = R"(\*\*\* KIV start \d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)";
const char kDownBanner[] = R"(\*\*\* KIV down \d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)";

// Without its engine library beside it the server ends "Not ready": it shuts down at once, with
// the stop banner, says why on standard error and exits 3, without waiting for a signal.
TEST_F(HeadlessTest, NotReadyBannersLineForLine) {
  WriteAll(dir_.File("kiv5.ini"), "[Sets]\nSaveLog=1\n");
  Kiv5Process kiv5(dir_);
  ASSERT_TRUE(kiv5.Spawn({"--headless"}));
  ASSERT_EQ(kiv5.ReadLine(), "Not ready");
  const pid_t pid = kiv5.pid();
  ASSERT_EQ(kiv5.Wait(), 3) << ReadAll(dir_.File("stderr.txt"));
  const std::string err = ReadAll(dir_.File("stderr.txt"));
  EXPECT_NE(err.find("kiv5: the server is \"Not ready\", not \"Ready\": "), std::string::npos)
      << err;
  EXPECT_NE(err.find("error log " + dir_.File("kiv5err.log")), std::string::npos) << err;

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 7u) << ReadAll(dir_.File("kiv5.log"));
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStartBanner))) << lines[0];
  // The main thread of a process has the process's id.
  EXPECT_EQ(lines[1], " Main Thread = " + std::to_string(pid));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], " WQ down");
  EXPECT_EQ(lines[4], " DB close");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(kDownBanner))) << lines[5];
  EXPECT_EQ(lines[6], "");
#ifdef KIV_TEST_HAS_DATA_WORKER
  EXPECT_NE(err.find("error 210: The database engine library could not be loaded"),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadAll(dir_.File("kiv5err.log")),
            "DBLIB_LOAD Database engine library.The database engine library could not be "
            "loaded\r\n");
#else
  // The database side stops at its first missing component, which records nothing.
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5err.log")));
#endif
}

TEST_F(HeadlessTest, SaveLogZeroWritesNoBanner) {
  WriteAll(dir_.File("kiv5.ini"), "[Sets]\nSaveLog=0\n");
  Kiv5Process kiv5(dir_);
  ASSERT_TRUE(kiv5.Spawn({"--headless"}));
  ASSERT_EQ(kiv5.ReadLine(), "Not ready");
  ASSERT_EQ(kiv5.Wait(), 3);
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
}

TEST_F(HeadlessTest, VersionHelpAndBadOptions) {
  {
    Kiv5Process kiv5(dir_);
    ASSERT_TRUE(kiv5.Spawn({"--version"}));
    EXPECT_EQ(kiv5.ReadLine().rfind("kiv5 ", 0), 0u);
    EXPECT_EQ(kiv5.Wait(), 0);
  }
  {
    Kiv5Process kiv5(dir_);
    ASSERT_TRUE(kiv5.Spawn({"--help"}));
    EXPECT_EQ(kiv5.Wait(), 0);
  }
  {
    Kiv5Process kiv5(dir_);
    ASSERT_TRUE(kiv5.Spawn({"--headless", "--no-such-option"}));
    EXPECT_NE(kiv5.Wait(), 0);
  }
  // Nothing was started, so nothing was logged.
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
}

// The window is a module of its own; a program without it beside (or in ../lib/kiv5) says what
// to install and how to run without it.
TEST_F(HeadlessTest, WithoutWindowModuleTheProgramSaysSoAndFails) {
  Kiv5Process kiv5(dir_);
  ASSERT_TRUE(kiv5.Spawn({}));
  EXPECT_EQ(kiv5.Wait(), 2);
  const std::string err = ReadAll(dir_.File("stderr.txt"));
  EXPECT_NE(err.find("kiv5window.so"), std::string::npos) << err;
  EXPECT_NE(err.find("--headless"), std::string::npos) << err;
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
}

}  // namespace
