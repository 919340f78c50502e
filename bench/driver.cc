/*
 * Drives one phase of load: RunPhase connects and warms up the sessions one after another, then
 * runs LoadThread for each on its own thread. The threads share one Budget, from which they claim
 * a request before sending it, and write to separate ThreadOut slots that are merged after the
 * join. Stop sets a flag that Claim and WarmUp check, so replies to requests already sent are
 * still collected.
 */
#include "bench/driver.h"

#include "bench/cpus.h"
#include "bench/proc.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kivbench {

namespace {

// Is never cleared: after Stop, later phases send nothing either.
std::atomic<bool> g_stop{false};

using Clock = std::chrono::steady_clock;

struct ThreadOut {
  std::map<Workload, WorkloadStats> stats;
  std::string error;
};

// Shared by the load threads of one phase.
struct Budget {
  // Runs past the limit, as a refused claim counts too. With a limit of 1000, the claims that see
  // 0 to 999 succeed.
  std::atomic<std::uint64_t> issued{0};
  std::uint64_t limit = 0;  // 0: none
  Clock::time_point deadline{};
  bool timed = false;

  // Claims one more request; false when the budget or the time is used up.
  bool Claim() {
    // Stop and deadline are checked before a number is taken, so a refusal here uses up none of
    // the budget.
    if (g_stop.load(std::memory_order_relaxed)) return false;
    if (timed && Clock::now() >= deadline) return false;
    if (limit == 0) return true;
    return issued.fetch_add(1, std::memory_order_relaxed) < limit;
  }
};

// Runs `count` requests at depth 1 without measuring them.
bool WarmUp(Session& s, OpSource& ops, int count, std::string* error) {
  // An error reply does not end the warm-up; just a broken session does.
  for (int i = 0; i < count && !g_stop.load(); ++i) {
    Reply r;
    if (!s.Send(ops.Next(), error) || !s.Receive(&r, error)) return false;
  }
  return true;
}

void LoadThread(Session& s, OpSource& ops, int depth, Budget& budget, ThreadOut& out) {
  struct InFlight {
    Workload w;
    Clock::time_point sent;
  };
  std::deque<InFlight> flight;
  bool sending = true;
  for (;;) {
    // Fills the window up to depth, then takes one reply, so from then on each reply makes room
    // for one new request.
    while (sending && static_cast<int>(flight.size()) < depth) {
      if (!budget.Claim()) {
        sending = false;
        break;
      }
      const Op op = ops.Next();
      // Taken before Send, so time spent blocked in Send counts as latency.
      const auto sent = Clock::now();
      if (!s.Send(op, &out.error)) return;
      flight.push_back({op.workload, sent});
    }
    // Reached empty only once sending has ended and all owed replies are in.
    if (flight.empty()) return;
    Reply r;
    if (!s.Receive(&r, &out.error)) return;
    const auto now = Clock::now();
    // Replies come in the order of sending, so the oldest entry belongs to this one.
    const InFlight f = flight.front();
    flight.pop_front();
    WorkloadStats& st = out.stats[f.w];
    st.latency.Record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - f.sent).count()));
    ++st.requests;
    st.bytes += r.bytes;
    if (!r.ok) {
      ++st.errors;
      // Prints the first error reply per workload and thread, so a failing workload does not flood
      // the terminal.
      if (out.error.empty() && st.errors == 1) {
        std::fprintf(stderr, "kivbench: %s: error reply: %s\n",
                     std::string(WorkloadName(f.w)).c_str(), r.error.c_str());
      }
    }
  }
}

}  // namespace

void Stop() { g_stop.store(true); }
bool StopRequested() { return g_stop.load(); }

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // pid (comm) state ppid ... utime stime: fields 14 and 15, counted after the comm's ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ") " so that the first word read is the state, field 3, which is why i starts at 3. The
  // last ')' is used because the name itself may contain one.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields count clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

PhaseResult RunPhase(Way& way, const PhaseSpec& spec, std::int64_t rows) {
  PhaseResult result;
  result.way = way.Name();
  result.connections = std::clamp(spec.connections, 1, way.MaxConnections());
  result.depth = std::clamp(spec.depth, 1, way.MaxDepth());
  result.requested_connections = spec.connections;
  result.requested_depth = spec.depth;
  result.contend = spec.contend;

  std::vector<std::pair<Workload, int>> mix;
  for (const auto& m : spec.mix) {
    // Workloads the way cannot run are dropped; if none is left, the result comes back without
    // figures and without an error.
    if (way.Supports(m.first) && m.second > 0) mix.push_back(m);
  }
  if (mix.empty()) return result;

  // Busy from the warm-up on, so that the measured part runs in the contended steady state;
  // stopped by the destructor on every way out of here.
  Contenders contenders;
  if (spec.contend > 0) {
    std::string error;
    if (!contenders.Start(spec.contend, &error)) {
      result.error = "contention: " + error;
      return result;
    }
  }

  // Connect everything before the clock starts.
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<OpSource> sources;
  for (int i = 0; i < result.connections; ++i) {
    std::string error;
    auto s = way.Connect(&error);
    if (s == nullptr) {
      result.error = "connect: " + error;
      return result;
    }
    // Gives each connection its own request stream, repeatable for the same seed: seed 1 yields
    // 7919, 7920 and so on.
    sources.emplace_back(mix, rows, spec.seed * 7919 + static_cast<std::uint64_t>(i));
    if (!WarmUp(*s, sources.back(), spec.warmup, &error)) {
      result.error = "warm-up: " + error;
      return result;
    }
    sessions.push_back(std::move(s));
  }

  // Read after the warm-up, so its CPU time stays out of the measured part.
  result.rss_before_kb = way.ResidentKb();
  const double cpu_before = way.CpuSeconds();
  Budget budget;
  budget.limit = spec.requests;
  if (spec.seconds > 0) {
    budget.timed = true;
    budget.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(spec.seconds));
  }
  if (spec.requests == 0 && spec.seconds <= 0) budget.limit = 1000;  // never unbounded

  // Sized before the threads start, so the slots never move and need no lock.
  std::vector<ThreadOut> outs(sessions.size());
  const auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      threads.emplace_back([&, i] {
        PinThisThreadToClients();  // kivbench --cpus
        LoadThread(*sessions[i], sources[i], result.depth, budget, outs[i]);
      });
    }
    for (auto& t : threads) t.join();
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.rss_after_kb = way.ResidentKb();
  const double cpu_after = way.CpuSeconds();
  // If either reading failed, cpu_seconds keeps its -1 for unknown.
  if (cpu_before >= 0 && cpu_after >= 0) result.cpu_seconds = cpu_after - cpu_before;
  for (auto& o : outs) {
    for (auto& [w, st] : o.stats) result.stats[w].Merge(st);
    // First in connection order, not in time.
    if (result.error.empty() && !o.error.empty()) result.error = o.error;
  }
  // Sessions close after the memory and CPU readings, so closing them affects neither.
  sessions.clear();
  return result;
}

}  // namespace kivbench
