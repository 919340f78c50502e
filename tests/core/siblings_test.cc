// The watch over the further worker processes, with the system calls replaced by a recording
// fake (SiblingOs) and the clock given by the test: what is started with which command, the
// back-off between restarts, a start that fails, the signals passed on, the stop. The real
// processes are in tests/e2e/multi_process_test.cc.
#include "server/core/siblings.h"

#include <sched.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/core/kiv_cfg.h"
#include "shared/ini_file.h"
#include "tests/support/temp_dir.h"

namespace {

using kiv::TKivSiblings;
using std::chrono::seconds;

// The fake system: processes are numbers; the test decides when they end and how.
struct FakeOs {
  pid_t next_pid = 100;
  int spawn_errno = 0;  // not 0: the next start fails with it
  std::vector<std::vector<std::string>> started;
  std::vector<std::pair<pid_t, int>> signals;
  std::map<pid_t, int> ended;  // pid -> wait status, reported once
};
FakeOs* g_os = nullptr;

pid_t FakeSpawn(const std::vector<std::string>& argv, const std::vector<std::string>&) {
  if (g_os->spawn_errno != 0) {
    errno = g_os->spawn_errno;
    g_os->spawn_errno = 0;
    return -1;
  }
  g_os->started.push_back(argv);
  return g_os->next_pid++;
}
int FakeKill(pid_t pid, int signal_number) {
  g_os->signals.emplace_back(pid, signal_number);
  return 0;
}
pid_t FakeTryWait(pid_t pid, int* status) {
  auto it = g_os->ended.find(pid);
  if (it == g_os->ended.end()) return 0;
  *status = it->second;
  g_os->ended.erase(it);
  return pid;
}
constexpr kiv::SiblingOs kFakeOs = {FakeSpawn, FakeKill, FakeTryWait};

int Killed(int signal_number) { return signal_number; }  // a wait status for "killed by"
int Exited(int code) { return code << 8; }

class SiblingsTest : public ::testing::Test {
 protected:
  SiblingsTest() { g_os = &os_; }
  ~SiblingsTest() override { g_os = nullptr; }

  std::unique_ptr<TKivSiblings> Make(int count) {
    return std::make_unique<TKivSiblings>(
        count, std::vector<std::string>{"/opt/kiv5", "--headless"}, std::vector<std::string>{"A=1"},
        [this](const std::string& line) { log_.push_back(line); }, kFakeOs);
  }

  FakeOs os_;
  std::vector<std::string> log_;
  TKivSiblings::Clock::time_point t0_ = TKivSiblings::Clock::now();
};

TEST_F(SiblingsTest, StartsTheOthersWithTheirNumbers) {
  auto s = Make(3);
  s->StartAll(t0_);
  ASSERT_EQ(os_.started.size(), 2u);
  EXPECT_EQ(os_.started[0],
            (std::vector<std::string>{"/opt/kiv5", "--headless", "--sibling", "2"}));
  EXPECT_EQ(os_.started[1],
            (std::vector<std::string>{"/opt/kiv5", "--headless", "--sibling", "3"}));
  EXPECT_EQ(s->Running(), (std::vector<pid_t>{100, 101}));
  EXPECT_EQ(log_, (std::vector<std::string>{"Process 2 of 3 started, pid 100",
                                            "Process 3 of 3 started, pid 101"}));
  EXPECT_FALSE(s->RestartDue(t0_).has_value());
}

// Each row: how long the process ran before it ended, and the wait before its next start.
struct BackOffStep {
  int ran_s;
  int wait_s;
};

TEST_F(SiblingsTest, BackOffDoublesUpToItsLimitAndStartsAnewAfterASteadyRun) {
  const std::vector<BackOffStep> steps = {{0, 1},  {0, 2},  {5, 4},  {0, 8},  {0, 16},
                                          {0, 32}, {0, 60}, {0, 60}, {61, 1}, {0, 2}};
  auto s = Make(2);
  auto now = t0_;
  s->StartAll(now);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const pid_t pid = s->Running().at(0);
    now += seconds(steps[i].ran_s);
    os_.ended[pid] = Killed(SIGKILL);
    s->Reap(now);
    EXPECT_TRUE(s->AllEnded());
    EXPECT_NE(log_.back().find("(pid " + std::to_string(pid) + ") ended by signal 9"),
              std::string::npos)
        << log_.back();
    EXPECT_NE(log_.back().find("started again in " + std::to_string(steps[i].wait_s) + " s"),
              std::string::npos)
        << log_.back();
    // Not before its time; at its time, started.
    auto due = s->RestartDue(now + seconds(steps[i].wait_s) - std::chrono::milliseconds(1));
    ASSERT_TRUE(due.has_value());
    EXPECT_TRUE(s->AllEnded());
    now += seconds(steps[i].wait_s);
    EXPECT_FALSE(s->RestartDue(now).has_value());
    EXPECT_EQ(s->Running().size(), 1u);
  }
}

TEST_F(SiblingsTest, AStartThatFailsIsTriedAgain) {
  auto s = Make(2);
  os_.spawn_errno = EAGAIN;
  s->StartAll(t0_);
  EXPECT_TRUE(s->AllEnded());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], std::string("Process 2 of 2 cannot be started: ") + std::strerror(EAGAIN) +
                         "; started again in 1 s");
  auto due = s->RestartDue(t0_);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, seconds(1));
  EXPECT_FALSE(s->RestartDue(t0_ + seconds(1)).has_value());
  EXPECT_EQ(s->Running(), (std::vector<pid_t>{100}));
}

TEST_F(SiblingsTest, SignalsReachOnlyRunningProcesses) {
  auto s = Make(3);
  s->StartAll(t0_);
  os_.ended[100] = Exited(3);
  s->Reap(t0_);
  EXPECT_NE(log_.back().find("(pid 100) ended with exit status 3"), std::string::npos);
  s->Signal(SIGHUP);
  EXPECT_EQ(os_.signals, (std::vector<std::pair<pid_t, int>>{{101, SIGHUP}}));
}

TEST_F(SiblingsTest, TerminateStopsEveryoneAndStartsNoneAgain) {
  auto s = Make(3);
  s->StartAll(t0_);
  os_.ended[100] = Killed(SIGSEGV);
  s->Reap(t0_);  // a restart is due in 1 s
  s->Terminate();
  EXPECT_EQ(os_.signals, (std::vector<std::pair<pid_t, int>>{{101, SIGTERM}}));
  EXPECT_FALSE(s->RestartDue(t0_ + seconds(5)).has_value());
  EXPECT_EQ(os_.started.size(), 2u);
  os_.ended[101] = Exited(0);
  s->Reap(t0_ + seconds(1));
  EXPECT_TRUE(s->AllEnded());
  EXPECT_EQ(log_.back(), "Process 3 of 3 (pid 101) ended with exit status 0");
}

// Pipeline/Processes: as written within 1 .. 64; 0 or less, one per processor.
TEST(ProcessesSetting, ReadAndLimited) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int processors = std::min(CPU_COUNT(&cpus), 64);
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1},
      {"[Pipeline]\nProcesses=1\n", 1},
      {"[Pipeline]\nProcesses=4\n", 4},
      {"[Pipeline]\nProcesses=64\n", 64},
      {"[Pipeline]\nProcesses=65\n", 64},
      {"[Pipeline]\nProcesses=0\n", processors},
      {"[Pipeline]\nProcesses=-3\n", processors},
      {"[Pipeline]\nProcesses=two\n", 1},
  };
  kivtest::TempDir dir;
  for (const auto& [text, expected] : cases) {
    kivtest::WriteAll(dir.File("kiv5.ini"), text);
    kiv::IniFile ini(dir.File("kiv5.ini"));
    ini.Load();
    EXPECT_EQ(TKivCFG::ReadProcesses(ini), expected) << text;
  }
}

}  // namespace
