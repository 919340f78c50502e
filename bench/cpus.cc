/*
 * Divides the CPUs in the process's affinity mask into a server set and a client set, and applies
 * them to processes and threads. SplitCpus only computes a split; UseSplit stores it in g_split,
 * which the pinning functions and ServerCpuCount read.
 */
#include "bench/cpus.h"

#include <pthread.h>

namespace kivbench {
namespace {

// Has no lock, so it must be set before other threads read it.
CpuSplit g_split;

}  // namespace

bool SplitCpus(int n, CpuSplit* out, std::string* error) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) {
    *error = "cannot read the CPUs this process may run on";
    return false;
  }
  const int have = CPU_COUNT(&mine);
  if (n < 1 || n > have) {
    *error = "--cpus " + std::to_string(n) + ": this process may run on " + std::to_string(have) +
             " CPUs (" + CpuListText(mine) + ")";
    return false;
  }
  CpuSplit s;
  s.active = true;
  CPU_ZERO(&s.servers);
  CPU_ZERO(&s.clients);
  int taken = 0;
  // Goes by rising CPU number: from 0,2,4,5 with n = 2 the servers get 0,2 and the clients 4,5.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    if (taken < n) {
      CPU_SET(cpu, &s.servers);
      ++taken;
    } else {
      CPU_SET(cpu, &s.clients);
    }
  }
  // False when n takes every CPU; the empty client set must then not be used for pinning.
  s.clients_pinned = CPU_COUNT(&s.clients) > 0;
  *out = s;
  return true;
}

void UseSplit(const CpuSplit& split) { g_split = split; }

const CpuSplit& CurrentSplit() { return g_split; }

std::string CpuListText(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(cpu);
    if (last > cpu) text += "-" + std::to_string(last);
    // Continues after the run just written: 0,2,4,5 becomes "0,2,4-5".
    cpu = last;
  }
  return text;
}

std::string DescribeSplit(const CpuSplit& split) {
  if (!split.active) return "";
  return "servers on CPUs " + CpuListText(split.servers) + ", clients on " +
         (split.clients_pinned ? CpuListText(split.clients) : std::string("the same CPUs"));
}

int ServerCpuCount() {
  if (g_split.active) return CPU_COUNT(&g_split.servers);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  return ::sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1;
}

bool PinThisProcessToServers() {
  if (!g_split.active) return true;
  // Pid 0 means the calling thread, which in a freshly forked child is the whole process.
  return ::sched_setaffinity(0, sizeof g_split.servers, &g_split.servers) == 0;
}

void PinThisThreadToClients() {
  if (!g_split.active || !g_split.clients_pinned) return;
  ::pthread_setaffinity_np(::pthread_self(), sizeof g_split.clients, &g_split.clients);
}

}  // namespace kivbench
