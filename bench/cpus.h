// cpus: kivbench --cpus N, the CPUs a run's servers and its client threads may use.
//
// SplitCpus takes the first N of the CPUs kivbench may run on for the servers and leaves the
// rest to the client threads (when at least one is left; otherwise the clients share the
// servers' CPUs). UseSplit makes it the run's: every process ChildProcess starts afterwards (the
// kiv5 server, the echo peer, PostgreSQL's postmaster, and through them every sibling and
// backend they fork, which inherit it) is pinned in the child before it runs the program, and
// every load thread of a phase pins itself to the clients' CPUs when it starts.
//
// SplitCpus and UseSplit on the main thread before anything is started; the rest from any
// thread, PinThisProcessToServers also in a child between fork and exec (it only makes the
// system call).
#ifndef KIV_BENCH_CPUS_H_
#define KIV_BENCH_CPUS_H_

#include <sched.h>

#include <string>

namespace kivbench {

struct CpuSplit {
  bool active = false;
  cpu_set_t servers;
  cpu_set_t clients;  // meaningful when clients_pinned
  bool clients_pinned = false;
};

// The split for `n` server CPUs out of those this process may run on. False, with *error, when
// `n` is less than 1 or more than there are.
bool SplitCpus(int n, CpuSplit* out, std::string* error);
void UseSplit(const CpuSplit& split);
const CpuSplit& CurrentSplit();

// "0-1" or "0,2,4-7": a CPU set as a list.
std::string CpuListText(const cpu_set_t& set);
// How the run is pinned, for the report's header ("servers on CPUs 0-1, clients on 2-15"); empty
// without a split.
std::string DescribeSplit(const CpuSplit& split);

// The CPUs a server started now may run on: the split's servers, else this process's own.
int ServerCpuCount();

// Pins the calling process (all of it: called in a fresh child, before exec) to the servers'
// CPUs; nothing without a split. False when the system refuses.
bool PinThisProcessToServers();
// Pins the calling thread to the clients' CPUs when the split gives them some; nothing
// otherwise.
void PinThisThreadToClients();

}  // namespace kivbench

#endif  // KIV_BENCH_CPUS_H_
