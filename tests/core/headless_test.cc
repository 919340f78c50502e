// The real program: kiv5 is copied with its configuration into a fresh directory, started as its
// own process, stopped with a signal, and its exit status and log files are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#ifdef KIV_TEST_HAS_DATA_WORKER
// Sets/ErrorLogTime puts the time before the error log's line; the line itself is unchanged.
TEST_F(HeadlessTest, ErrorLogTimeStampsTheStartFailure) {
  WriteAll(dir_.File("kiv5.ini"), "[Sets]\nErrorLogTime=1\n");
  Kiv5Process kiv5(dir_);
  ASSERT_TRUE(kiv5.Spawn({"--headless"}));
  ASSERT_EQ(kiv5.ReadLine(), "Not ready");
  ASSERT_EQ(kiv5.Wait(), 3) << ReadAll(dir_.File("stderr.txt"));
  const std::string log = ReadAll(dir_.File("kiv5err.log"));
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d DBLIB_LOAD Database engine )"
                      R"(library\.The database engine library could not be loaded\r\n)")))
      << log;
}
#endif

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
  // Options the program does not know, or bad values of its own, in every mode: the usage text
  // and status 64. The window toolkit's options are for the window mode only.
  const std::vector<std::vector<std::string>> bad = {
      {"--no-such-option"},
      {"--headless", "--no-such-option"},
      {"--headless", "extra"},
      {"--self-test", "foo"},
      {"--self-test", "single", "--bogus"},
      {"--check-config", "--bogus"},
      {"--headless", "-platform", "offscreen"},
      {"--headless", "--self-test", "single"},
      {"-platform"},
      {"-platform", "offscreen", "-bogus"},
  };
  for (const auto& args : bad) {
    Kiv5Process kiv5(dir_);
    ASSERT_TRUE(kiv5.Spawn(args));
    EXPECT_EQ(kiv5.Wait(), 64) << args.front();
    const std::string err = ReadAll(dir_.File("stderr.txt"));
    EXPECT_EQ(err.rfind("kiv5: ", 0), 0u) << err;
    EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
  }
  // Nothing was started, so nothing was logged.
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
  // A toolkit option with its value goes on to the window mode, which here has no module.
  Kiv5Process window(dir_);
  ASSERT_TRUE(window.Spawn({"-platform", "offscreen", "-style=fusion"}));
  EXPECT_EQ(window.Wait(), 2);
  EXPECT_NE(ReadAll(dir_.File("stderr.txt")).find("kiv5window.so"), std::string::npos);
}

// A database path that does not exist is created, and the start says so with the full path on
// standard output and in the server log; a second start finds the file and says nothing.
TEST_F(HeadlessTest, ANewDatabaseIsAnnounced) {
  std::filesystem::copy_file(std::string(KIV_BIN_DIR) + "/kivdao.so", dir_.File("kivdao.so"));
  WriteAll(dir_.File("kiv5.ini"), "[login]\nDB=typo.db\n[Sets]\nNet=0\nSaveLog=1\n");
  const std::string said = "kiv5: created a new, empty database: " + dir_.File("typo.db");
  {
    Kiv5Process kiv5(dir_);
    ASSERT_TRUE(kiv5.Spawn({"--headless"}));
    EXPECT_EQ(kiv5.ReadLine(), "Only test");
    EXPECT_EQ(kiv5.ReadLine(), said);
    EXPECT_EQ(kiv5.Wait(), 4);
  }
  EXPECT_TRUE(kivtest::Exists(dir_.File("typo.db")));
  std::vector<std::string> lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " DB created a new, empty database: " + dir_.File("typo.db")),
            lines.end())
      << ReadAll(dir_.File("kiv5.log"));
  std::remove(dir_.File("kiv5.log").c_str());
  {
    Kiv5Process kiv5(dir_);
    ASSERT_TRUE(kiv5.Spawn({"--headless"}));
    EXPECT_EQ(kiv5.ReadLine(), "Only test");
    EXPECT_EQ(kiv5.ReadLine(), "");  // the output ends: nothing was created
    EXPECT_EQ(kiv5.Wait(), 4);
  }
  EXPECT_EQ(ReadAll(dir_.File("kiv5.log")).find("created"), std::string::npos);
}

// A value that cannot be read stops every start before anything is loaded, with the file, its
// line, the key and the value on standard error, and status 2.
TEST_F(HeadlessTest, UnusableSettingsStopTheStart) {
  struct Case {
    const char* file;
    const char* text;
    const char* said;
  } cases[] = {
      {"netlnk2.ini", "[Listen]\nPort=74o7\n",
       "netlnk2.ini:2: [Listen] Port=74o7: not a whole number; the default 7405 would be used"},
      {"netlnk2.ini", "[Listen]\nPort=70000\n", "[Listen] Port=70000: not a port number"},
      {"netlnk2.ini", "[Listen]\nAddress=localhost\n",
       "[Listen] Address=localhost: not an IPv4 or IPv6 address"},
      {"netlnk2.ini", "[Listen]\nAllow=10.0.0.300\n", "[Listen] Allow=10.0.0.300: "},
      {"netlnk2.ini", "[Limits]\nMaxFrame=1M\n", "[Limits] MaxFrame=1M: not a whole number"},
      {"kiv5.ini", "[Sets]\nSaveLog=yes\n", "kiv5.ini:2: [Sets] SaveLog=yes: not a whole number"},
      {"kiv5.ini", "[Sets]\nNet=on\n", "[Sets] Net=on: not 0 or 1"},
      {"kiv5.ini", "[Limits]\nMaxQueued=-5\n", "[Limits] MaxQueued=-5: below 0"},
      {"kivdao.ini", "[Engine]\nSynchronous=FAST\n",
       "kivdao.ini:2: [Engine] Synchronous=FAST: not one of OFF, NORMAL, FULL, EXTRA"},
      {"kivdao.ini", "[Engine]\nCodePage=NO-SUCH-CP\n", "[Engine] CodePage=NO-SUCH-CP: not a code"},
      {"kivdao.ini", "[Engine]\nDialect=Access\n", "[Engine] Dialect=Access: not one of Jet, None"},
      {"kivdao.ini", "[Engine]\nTimeLimit=30s\n", "[Engine] TimeLimit=30s: not a whole number"},
      {"kivdao.ini", "[Engine]\nRegional=fr-FR\n",
       "[Engine] Regional=fr-FR: not one of en-US, de-DE; no database can be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* f : {"kiv5.ini", "kivdao.ini", "netlnk2.ini"})
      std::remove(dir_.File(f).c_str());
    WriteAll(dir_.File(c.file), c.text);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--headless"},
          std::vector<std::string>{"--self-test", "single"}}) {
      Kiv5Process kiv5(dir_);
      ASSERT_TRUE(kiv5.Spawn(mode));
      EXPECT_EQ(kiv5.Wait(), 2);
      const std::string err = ReadAll(dir_.File("stderr.txt"));
      EXPECT_NE(err.find("kiv5: " + dir_.File(c.file)), std::string::npos) << err;
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      EXPECT_NE(err.find("kiv5: not started: a setting cannot be used"), std::string::npos) << err;
    }
    EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
  }
}

// kiv5 --check-config: every file read, the settings in force, each problem; 1 when one of them
// would stop a start or fail it.
TEST_F(HeadlessTest, CheckConfigTellsWhatWouldBeUsedAndWhatIsWrong) {
  std::filesystem::copy_file(std::string(KIV_BIN_DIR) + "/kivdao.so", dir_.File("kivdao.so"));
  std::filesystem::copy_file(std::string(KIV_BIN_DIR) + "/netlnk2.so", dir_.File("netlnk2.so"));
  auto check = [&](std::string* out) {
    Kiv5Process kiv5(dir_);
    EXPECT_TRUE(kiv5.Spawn({"--check-config"}));
    out->clear();
    for (std::string line = kiv5.ReadLine(); !line.empty(); line = kiv5.ReadLine())
      *out += line + "\n";
    return kiv5.Wait();
  };
  std::string out;
  // Good files, one warning only (a key no component reads): status 0.
  WriteAll(dir_.File("kiv5.ini"), "[login]\nDB=shop.db\n[Sets]\nSaveLog=2\nSaveLgo=1\n");
  WriteAll(dir_.File("netlnk2.ini"), "[Listen]\nPort=7407\n[Limits]\nThreads=99\n");
  EXPECT_EQ(check(&out), 0) << out;
  for (const std::string& want :
       {dir_.File("kiv5.ini") + ": read",
        dir_.File("kivdao.ini") + ": absent, the defaults are used",
        std::string("  kiv5.ini [login] DB=") + dir_.File("shop.db") + "\n",
        std::string("  kiv5.ini [Sets] SaveLog=2\n"),
        std::string("  netlnk2.ini [Listen] Port=7407\n"),
        std::string("  netlnk2.ini [Limits] Threads=16\n"),
        std::string("  kivdao.ini [Engine] Synchronous=FULL (default)\n"),
        "warning: " + dir_.File("kiv5.ini") + ":5: [Sets] SaveLgo=1: no such key in this section",
        "warning: " + dir_.File("netlnk2.ini") +
            ":4: [Limits] Threads=99: outside 1 to 16; taken as 16"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  }
  EXPECT_EQ(out.find("error: "), std::string::npos) << out;
  // The shipped files: every key they set is one a component reads, every value usable.
  for (const char* f : {"kiv5.ini", "kivdao.ini", "netlnk2.ini"}) {
    std::filesystem::copy_file(std::string(KIV_SOURCE_DIR) + "/config/" + f, dir_.File(f),
                               std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(check(&out), 0) << out;
  EXPECT_NE(out.find("No problems."), std::string::npos) << out;
  // Several problems at once, each told; a misspelt section and a missing library among them.
  WriteAll(dir_.File("kiv5.ini"), "[Set]\nSaveLog=1\n[Files]\nDBLib=nope.so\n");
  WriteAll(dir_.File("netlnk2.ini"), "[Listen]\nPort=74o7\nPort=7405\n");
  EXPECT_EQ(check(&out), 1) << out;
  for (const std::string& want :
       {"warning: " + dir_.File("kiv5.ini") + ":2: [Set] SaveLog=1: no such section in this file",
        "error: " + dir_.File("kiv5.ini") + ":4: [Files] DBLib=nope.so: the file " +
            dir_.File("nope.so") + " does not exist",
        "error: " + dir_.File("netlnk2.ini") + ":2: [Listen] Port=74o7: not a whole number",
        "warning: " + dir_.File("netlnk2.ini") + ":3: [Listen] Port=7405: given before"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  }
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
