// The load driver: runs one phase of requests against one way and gathers its figures.
//
// A way (Way) is one of the systems compared: it opens sessions, and says how much resident
// memory its server holds. A session is one client connection that can keep several requests
// in flight: Send queues a request, Receive waits for the reply of the oldest one, in order.
// RunPhase opens the connections first, then starts all load threads together; each thread
// keeps `depth` requests in flight on its own session until the shared request budget or the
// deadline is used up (or Stop() was asked, for example by Ctrl+C), then collects the replies
// still owed. Latency is the time from a request's Send to the return of its Receive.
//
// Threads: RunPhase runs on the caller's thread and starts one thread per connection; a
// session is used by that one thread only. Stop() and StopRequested() may be called anywhere.
#ifndef KIV_BENCH_DRIVER_H_
#define KIV_BENCH_DRIVER_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/stats.h"
#include "bench/workload.h"

namespace kivbench {

// What came back for one request.
struct Reply {
  bool ok = true;           // false: an error reply (the session itself goes on)
  std::uint64_t bytes = 0;  // reply bytes received
  std::string error;        // the error text when !ok
};

class Session {
 public:
  virtual ~Session() = default;
  // Queues one request. False (with *error) when the session broke.
  virtual bool Send(const Op& op, std::string* error) = 0;
  // Waits for the reply of the oldest request sent. False (with *error) when the session broke.
  virtual bool Receive(Reply* reply, std::string* error) = 0;
};

class Way {
 public:
  virtual ~Way() = default;
  // The way's name in the table and the CSV ("sqlite", "kiv5", "pg", ...).
  virtual std::string Name() const = 0;
  virtual bool Supports(Workload w) const = 0;
  // Opens one session; null (with *error) on failure.
  virtual std::unique_ptr<Session> Connect(std::string* error) = 0;
  // Largest number of sessions and of requests in flight per session the way can use; the
  // in-process ways execute one request at a time.
  virtual int MaxConnections() const { return 1 << 20; }
  virtual int MaxDepth() const { return 1 << 20; }
  // Resident memory (kB) of the server this way talks to (for an in-process way: this
  // process); -1 when unknown.
  virtual long ResidentKb() const = 0;
  // CPU time (user and system, seconds) its server has used so far; for an in-process way this
  // process; negative when unknown. The difference over a phase, divided by its requests, is
  // the server's CPU per request, which stays meaningful on a busy machine where wall times
  // vary.
  virtual double CpuSeconds() const = 0;
};

struct PhaseSpec {
  std::vector<std::pair<Workload, int>> mix;  // workloads and their weights
  std::uint64_t requests = 0;                 // request budget over all connections; 0: none
  double seconds = 0;                         // time budget; 0: none
  int connections = 1;
  int depth = 1;
  int warmup = 0;  // unmeasured requests per connection first
  std::uint64_t seed = 1;
  int contend = 0;  // processes that keep a CPU busy each, from the warm-up to the phase's end
};

struct PhaseResult {
  std::string way;
  std::map<Workload, WorkloadStats> stats;
  double seconds = 0;   // wall time of the measured part
  int connections = 0;  // as used (after the way's limits)
  int depth = 0;
  int requested_connections = 0;  // as the plan asked (the level the phase stands for)
  int requested_depth = 0;
  int contend = 0;
  long rss_before_kb = -1;
  long rss_after_kb = -1;
  double cpu_seconds = -1;  // the server's CPU time during the measured part
  std::string error;        // the first session failure, if any
};

PhaseResult RunPhase(Way& way, const PhaseSpec& spec, std::int64_t rows);

// Asks every running phase to stop sending; safe from a signal handler.
void Stop();
bool StopRequested();

// VmRSS of a process in kB from /proc/<pid>/status; -1 when it cannot be read.
long VmRssKb(pid_t pid);
// User and system CPU time of a process in seconds from /proc/<pid>/stat; -1 when unreadable.
double ProcessCpuSeconds(pid_t pid);

}  // namespace kivbench

#endif  // KIV_BENCH_DRIVER_H_
