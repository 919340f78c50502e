// kivbench --cpus: the split of this process's CPUs between servers and clients, and that a
// started server and what it forks, and a load thread, really run where the split says.
#include "bench/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/proc.h"

namespace {

using namespace kivbench;

cpu_set_t Mine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// The split is undone when a test ends, whatever it checked.
struct SplitGuard {
  ~SplitGuard() { UseSplit(CpuSplit{}); }
};

TEST(CpuSplitTest, ServersTakeTheFirstAndClientsTheRest) {
  const cpu_set_t mine = Mine();
  const int have = CPU_COUNT(&mine);
  std::string error;
  CpuSplit s;
  EXPECT_FALSE(SplitCpus(0, &s, &error));
  EXPECT_FALSE(SplitCpus(have + 1, &s, &error));
  EXPECT_NE(error.find("may run on " + std::to_string(have) + " CPUs"), std::string::npos) << error;

  ASSERT_TRUE(SplitCpus(1, &s, &error)) << error;
  EXPECT_TRUE(s.active);
  EXPECT_EQ(CPU_COUNT(&s.servers), 1);
  EXPECT_EQ(s.clients_pinned, have > 1);
  cpu_set_t both;
  CPU_OR(&both, &s.servers, &s.clients);
  EXPECT_TRUE(CPU_EQUAL(&both, &mine));
  cpu_set_t overlap;
  CPU_AND(&overlap, &s.servers, &s.clients);
  EXPECT_EQ(CPU_COUNT(&overlap), 0);

  ASSERT_TRUE(SplitCpus(have, &s, &error)) << error;
  EXPECT_FALSE(s.clients_pinned);  // nothing left: the clients share the servers' CPUs
  EXPECT_NE(DescribeSplit(s).find(", clients on the same CPUs"), std::string::npos);
}

TEST(CpuSplitTest, ListText) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(CpuListText(set), "");
  for (int cpu : {0, 2, 4, 5, 6, 7, 9}) CPU_SET(cpu, &set);
  EXPECT_EQ(CpuListText(set), "0,2,4-7,9");
}

// A server started by kivbench is pinned before its program runs, and a process it forks (as
// PostgreSQL's postmaster forks its backends, kiv5 its siblings) inherits the pinning.
TEST(CpuSplitTest, StartedProcessesAndTheirChildrenRunOnTheServersCpus) {
  SplitGuard guard;
  CpuSplit s;
  std::string error;
  ASSERT_TRUE(SplitCpus(1, &s, &error)) << error;
  UseSplit(s);
  EXPECT_EQ(ServerCpuCount(), 1);
  TempDir dir("/tmp", "kivbench-cpus-");
  ASSERT_TRUE(dir.ok());
  RunAs me;
  const int rc = RunToEnd({"/bin/sh", "-c",
                           "grep Cpus_allowed_list /proc/self/status; "
                           "/bin/sh -c 'grep Cpus_allowed_list /proc/self/status'"},
                          me, dir.File("out.txt"), 30000, &error);
  ASSERT_EQ(rc, 0) << error;
  std::string out;
  ASSERT_TRUE(ReadText(dir.File("out.txt"), &out));
  const std::string line = "Cpus_allowed_list:\t" + CpuListText(s.servers) + "\n";
  EXPECT_EQ(out, line + line);

  // A load thread, on the clients' CPUs when there are any.
  cpu_set_t seen;
  CPU_ZERO(&seen);
  std::thread([&] {
    PinThisThreadToClients();
    ::sched_getaffinity(0, sizeof seen, &seen);
  }).join();
  const cpu_set_t expected = s.clients_pinned ? s.clients : Mine();
  EXPECT_TRUE(CPU_EQUAL(&seen, &expected)) << CpuListText(seen);
}

}  // namespace
