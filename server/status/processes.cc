/*
 * Collects the figures of several worker processes and turns them into one page. The first process
 * makes a directory for sockets and publishes its path in the environment; Gather then reads its
 * own snapshot directly and each sibling's over a socket, on one thread per sibling. Total folds
 * the results into a single snapshot, and ProcessesMetricsText writes that, followed by the
 * figures of each process. Start counts, the process count and the made directory are process-wide
 * state. MakeChannel has to run before siblings start, since they learn the path from their
 * environment.
 */
#include "server/status/processes.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "server/status/text_format.h"
#include "shared/sys.h"

namespace kiv::status {
namespace {

using text::Escape;
using text::Header;
using text::Sample;

// Indexed by process number, so slot 0 stays unused and slot 64 exists. Allocated once and never
// freed, so that a thread still running at exit finds it intact.
std::array<std::atomic<std::uint32_t>, kMaxProcesses + 1>& StartCounts() {
  static auto* counts = new std::array<std::atomic<std::uint32_t>, kMaxProcesses + 1>{};
  return *counts;
}

// The directory MakeChannel made in this process, for RemoveChannel.
std::string& MadeDir() {
  static auto* dir = new std::string;
  return *dir;
}

// The longest socket path the system takes (sun_path holds its terminating zero too).
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// Reads one sibling's page: /metrics into its snapshot, or with `figures` false only /health's
// state. Leaves `p` unreachable when the page cannot be read in time or is not a kiv5 page.
void ReadSibling(const std::string& dir, bool figures, ProcessFigures* p) {
  httplib::Client client(ChannelSocket(dir, p->number));
  // With AF_UNIX httplib takes the host string as the path of a socket.
  client.set_address_family(AF_UNIX);
  const time_t sec = kSiblingTimeoutMs / 1000;
  // The remainder in microseconds: 1000 ms gives 1 s and 0, 1500 ms would give 1 s and 500000.
  const time_t usec = (kSiblingTimeoutMs % 1000) * 1000;
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
  client.set_keep_alive(false);
  auto res = client.Get(figures ? "/metrics" : "/health");
  if (!res) return;
  if (figures) {
    if (res->status != 200) return;
    p->reachable = ParseSnapshot(res->body, &p->snapshot);
    return;
  }
  // A process that is not Ready still answers, with 503, so both codes count as an answer; any
  // other leaves `p` unreachable.
  if (res->status != 200 && res->status != 503) return;
  std::string state = res->body;
  if (!state.empty() && state.back() == '\n') state.pop_back();
  p->snapshot.state_text = state;
  // 503 says "Only test" or "Not ready"; only 200 is Ready, whatever the text.
  p->snapshot.state = res->status == 200 ? 1 : state == "Only test" ? 0 : -1;
  p->reachable = true;
}

// Adds field by field: a field added to KivNetStats is missing from the server's totals until it
// is added here too. Limits add up as well, so two processes of 100 connections each show 200.
void AddNet(KivNetStats* to, const KivNetStats& n) {
  to->live += n.live;
  to->outstanding += n.outstanding;
  to->accepted += n.accepted;
  to->denied += n.denied;
  to->over_limit += n.over_limit;
  to->address_limit += n.address_limit;
  to->broken += n.broken;
  to->slow += n.slow;
  to->stalled += n.stalled;
  to->idle += n.idle;
  to->busy += n.busy;
  to->unread += n.unread;
  to->skipped += n.skipped;
  to->dropped += n.dropped;
  to->bytes_in += n.bytes_in;
  to->bytes_out += n.bytes_out;
  to->max_connections += n.max_connections;
}

std::string ProcessLabel(const ProcessFigures& p) {
  return "process=\"" + std::to_string(p.number) + "\"";
}

}  // namespace

bool MakeChannel(std::string* error) {
  ::unsetenv(kChannelVariable);
  std::string base = "/tmp";
  // The fixed part after the base is 27 characters: 19 for the directory, 8 for "/64.sock". Where
  // sun_path has 108 bytes, as on Linux, TMPDIR may thus have up to 79; a longer or relative one
  // falls back to /tmp.
  const char* tmp = kiv::sys::Api().getenv("TMPDIR");
  // "<base>/kiv5-status-XXXXXX/64.sock" must fit a socket's path.
  if (tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) + 28 <= kMaxSocketPath) base = tmp;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = base + "/kiv5-status-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    *error = "cannot make a directory in " + base + ": " + std::strerror(errno);
    return false;
  }
  MadeDir() = templ;
  kiv::sys::Api().setenv(kChannelVariable, templ.c_str(), 1);
  return true;
}

void RemoveChannel() {
  std::string& dir = MadeDir();
  if (dir.empty()) return;
  // With an error_code remove_all reports a failure there instead of throwing it, and the failure
  // is ignored. Clearing the path makes a second call do nothing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  dir.clear();
}

std::string ChannelDir() {
  const char* dir = kiv::sys::Api().getenv(kChannelVariable);
  return dir != nullptr ? std::string(dir) : std::string();
}

std::string ChannelSocket(const std::string& dir, std::int32_t number) {
  return dir + "/" + std::to_string(number) + ".sock";
}

namespace {
std::atomic<std::int32_t> g_process_count{1};
}  // namespace

void SetProcessCount(std::int32_t count) {
  // 0 becomes 1 and 100 becomes 64, so the count fits StartCounts' index range.
  g_process_count.store(std::clamp(count, 1, kMaxProcesses));
}

std::int32_t ProcessCount() { return g_process_count.load(); }

void NoteStart(std::int32_t number) {
  if (number > 1 && number <= kMaxProcesses)
    StartCounts()[static_cast<std::size_t>(number)].fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t Restarts(std::int32_t number) {
  if (number <= 1 || number > kMaxProcesses) return 0;
  const std::uint32_t starts = StartCounts()[static_cast<std::size_t>(number)].load();
  // Three starts are two restarts; the test keeps zero starts from wrapping round below zero.
  return starts > 0 ? starts - 1 : 0;
}

std::vector<ProcessFigures> Gather(std::int32_t count, const std::string& dir, bool figures) {
  count = std::clamp(count, 1, kMaxProcesses);
  std::vector<ProcessFigures> processes(static_cast<std::size_t>(count));
  for (std::int32_t k = 1; k <= count; ++k) {
    processes[k - 1].number = k;
    processes[k - 1].restarts = Restarts(k);
  }
  processes[0].snapshot = TakeSnapshot();
  processes[0].reachable = true;
  // Without a channel the siblings stay unreachable and count as down.
  if (dir.empty()) return processes;
  // All siblings at once, so that the page waits for the slowest one only; a sibling that gets
  // no thread is read on this one.
  std::vector<std::thread> readers;
  for (std::size_t i = 1; i < processes.size(); ++i) {
    // Each reader writes to its own element, so no lock is needed; `processes` must not be resized
    // while they run, or the pointers dangle.
    ProcessFigures* p = &processes[i];
    try {
      readers.emplace_back([&dir, figures, p] { ReadSibling(dir, figures, p); });
    } catch (const std::system_error&) {
      ReadSibling(dir, figures, p);
    }
  }
  // The threads hold references to `dir` and pointers into `processes`, so all must end before the
  // return.
  for (std::thread& t : readers) t.join();
  return processes;
}

// Starts from Ready and lets each worse process pull the state down: with states 1, 0 and one
// down, the total goes to 0 "Only test", then to -1 "Not ready". On a tie the earlier process's
// text stays.
Snapshot Total(const std::vector<ProcessFigures>& processes) {
  Snapshot t;
  t.state = 1;
  t.state_text = "Ready";
  bool first = true;
  for (const ProcessFigures& p : processes) {
    const Snapshot& s = p.snapshot;
    const std::int32_t state = p.reachable ? s.state : -1;
    if (state < t.state) {
      t.state = state;
      t.state_text = p.reachable ? s.state_text : std::string("Not ready");
    }
    if (!p.reachable) continue;
    // Takes the uptime of the first reachable process; the check after the loop sets it to 0 when
    // that was not process 1.
    if (first) t.uptime_s = s.uptime_s;
    first = false;
    t.resident_bytes += s.resident_bytes;
    for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
      for (std::size_t o = 0; o < 2; ++o) t.answered[c][o] += s.answered[c][o];
      for (std::size_t b = 0; b < s.latency[c].buckets.size(); ++b)
        t.latency[c].buckets[b] += s.latency[c].buckets[b];
      t.latency[c].count += s.latency[c].count;
      t.latency[c].sum_s += s.latency[c].sum_s;
    }
    t.queued += s.queued;
    t.engine_opens += s.engine_opens;
    t.engine_open_failures += s.engine_open_failures;
    t.groups += s.groups;
    // Merges by number: {22: 3} and {22: 2, 40: 1} give {22: 5, 40: 1}.
    for (const auto& [code, n] : s.errors) {
      auto it = std::find_if(t.errors.begin(), t.errors.end(),
                             [code = code](const auto& e) { return e.first == code; });
      if (it == t.errors.end()) {
        t.errors.emplace_back(code, n);
      } else {
        it->second += n;
      }
    }
    if (s.transport) {
      t.transport = true;
      AddNet(&t.net, s.net);
    }
  }
  if (processes.empty() || !processes[0].reachable) t.uptime_s = 0;
  // Codes first met in a later process were appended at the end; sorting restores the order by
  // number.
  std::sort(t.errors.begin(), t.errors.end());
  return t;
}

std::string ProcessesMetricsText(const std::vector<ProcessFigures>& processes) {
  std::ostringstream out;
  out << MetricsText(Total(processes));

  struct StateCount {
    const char* text;
    int n;
  } states[] = {{"Ready", 0}, {"Only test", 0}, {"Not ready", 0}, {"down", 0}};
  for (const ProcessFigures& p : processes) {
    // The indices follow the order of `states` above; a process that is down is tested first,
    // since its snapshot means nothing.
    const int i = !p.reachable ? 3 : p.snapshot.state == 1 ? 0 : p.snapshot.state == 0 ? 1 : 2;
    ++states[i].n;
  }
  Header(out, "kiv5_processes", "gauge",
         "Worker processes by state; down: ended, being started again, or not answering in "
         "time (its figures are left out of the sums).");
  for (const StateCount& s : states)
    Sample(out, "kiv5_processes", std::string("state=\"") + s.text + "\"", s.n);

  Header(out, "kiv5_process_ready", "gauge", "1 when the process is Ready, else 0.");
  for (const ProcessFigures& p : processes)
    Sample(out, "kiv5_process_ready", ProcessLabel(p),
           p.reachable && p.snapshot.state == 1 ? 1 : 0);
  Header(out, "kiv5_process_state", "gauge",
         "The process's state: 1 Ready, 0 Only test, -1 Not ready or down.");
  for (const ProcessFigures& p : processes) {
    const std::string state = p.reachable ? Escape(p.snapshot.state_text) : "down";
    Sample(out, "kiv5_process_state", ProcessLabel(p) + ",state=\"" + state + "\"",
           p.reachable ? p.snapshot.state : -1);
  }
  Header(out, "kiv5_process_restarts_total", "counter",
         "Times the first process has started the process again after it ended.");
  for (const ProcessFigures& p : processes)
    Sample(out, "kiv5_process_restarts_total", ProcessLabel(p), p.restarts);

  // The figures of the processes that answered.
  Header(out, "kiv5_process_uptime_seconds", "gauge", "Seconds since the process started.");
  // No sample for a process that is down: a 0 would read as a measured value.
  for (const ProcessFigures& p : processes)
    if (p.reachable)
      Sample(out, "kiv5_process_uptime_seconds", ProcessLabel(p), p.snapshot.uptime_s);
  Header(out, "kiv5_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  for (const ProcessFigures& p : processes)
    if (p.reachable)
      Sample(out, "kiv5_process_resident_memory_bytes", ProcessLabel(p),
             static_cast<double>(p.snapshot.resident_bytes));
  Header(out, "kiv5_process_requests_total", "counter",
         "Requests the process answered, by class and outcome.");
  for (const ProcessFigures& p : processes) {
    if (!p.reachable) continue;
    for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
      const std::string cls = metrics::ClassName(static_cast<metrics::RequestClass>(c));
      for (std::size_t o = 0; o < 2; ++o)
        Sample(out, "kiv5_process_requests_total",
               ProcessLabel(p) + ",class=\"" + cls + "\",outcome=\"" + (o == 0 ? "ok" : "error") +
                   "\"",
               static_cast<double>(p.snapshot.answered[c][o]));
    }
  }
  Header(out, "kiv5_process_queue_length", "gauge",
         "Requests waiting for the process's worker, the one it executes included.");
  for (const ProcessFigures& p : processes)
    if (p.reachable)
      Sample(out, "kiv5_process_queue_length", ProcessLabel(p),
             static_cast<double>(p.snapshot.queued));
  Header(out, "kiv5_process_connections_open", "gauge", "Client connections the process holds.");
  // A process without transport figures has no connection count, so it is left out rather than
  // shown as 0.
  for (const ProcessFigures& p : processes)
    if (p.reachable && p.snapshot.transport)
      Sample(out, "kiv5_process_connections_open", ProcessLabel(p),
             static_cast<double>(p.snapshot.net.live));
  return out.str();
}

}  // namespace kiv::status
