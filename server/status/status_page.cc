#include "server/status/status_page.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "server/core/kiv.h"
#include "server/core/kiv_collection.h"
#include "server/pipeline/kiv_wq.h"
#include "shared/sys.h"

namespace kiv::status {
namespace {

std::uint64_t ResidentBytes() {
  std::string statm;
  if (!kiv::sys::ReadFile("/proc/self/statm", &statm, 4096)) return 0;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// One sample line: name, labels (already written as `a="b",c="d"`, or empty) and value.
void Sample(std::ostringstream& out, const char* name, const std::string& labels, double value) {
  out << name;
  if (!labels.empty()) out << '{' << labels << '}';
  char number[64];
  // Counts are written as whole numbers; times with microseconds.
  if (value == static_cast<double>(static_cast<std::int64_t>(value)) && value < 9e15 &&
      value > -9e15) {
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(number, sizeof number, "%.6f", value);
  }
  out << ' ' << number << '\n';
}

void Header(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
}

std::string Le(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

Snapshot TakeSnapshot() {
  Snapshot s;
  TKiv* server = Server.load();
  if (server != nullptr) {
    s.state = server->Status(0);
    s.state_text = server->StateText();
  }
  s.uptime_s = static_cast<double>(metrics::NowNs() - metrics::StartNs()) / 1e9;
  s.resident_bytes = ResidentBytes();
  const metrics::Counters& g = metrics::Global();
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    for (std::size_t o = 0; o < 2; ++o) s.answered[c][o] = g.answered[c][o].load();
    const metrics::Histogram& h = g.latency[c];
    for (std::size_t b = 0; b < h.buckets.size(); ++b)
      s.latency[c].buckets[b] = h.buckets[b].load();
    s.latency[c].count = h.count.load();
    s.latency[c].sum_s = static_cast<double>(h.sum_ns.load()) / 1e9;
  }
  s.queued = g.queued.load();
  if (s.queued < 0) s.queued = 0;
  s.engine_opens = g.engine_opens.load();
  s.engine_open_failures = g.engine_open_failures.load();
  s.groups = g.groups.load();
  for (std::size_t code = 0; code < g.errors.size(); ++code) {
    const std::uint64_t n = g.errors[code].load();
    if (n > 0) s.errors.emplace_back(static_cast<std::int32_t>(code), n);
  }
  TKivCollection* registry = server != nullptr ? server->Registry() : nullptr;
  TKivWQ* wq = registry != nullptr ? registry->WQ() : nullptr;
  s.transport = wq != nullptr && wq->NetStats(&s.net);
  return s;
}

std::string HealthText(const Snapshot& s) { return s.state_text + "\n"; }

int HealthStatus(const Snapshot& s) { return s.state == 1 ? 200 : 503; }

std::string MetricsText(const Snapshot& s) {
  std::ostringstream out;
  Header(out, "kiv5_ready", "gauge", "1 when the server is Ready, else 0.");
  Sample(out, "kiv5_ready", "", s.state == 1 ? 1 : 0);
  Header(out, "kiv5_state", "gauge", "The server's state: 1 Ready, 0 Only test, -1 Not ready.");
  Sample(out, "kiv5_state", "state=\"" + s.state_text + "\"", s.state);
  Header(out, "kiv5_uptime_seconds", "gauge", "Seconds since the server started.");
  Sample(out, "kiv5_uptime_seconds", "", s.uptime_s);
  Header(out, "process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  Sample(out, "process_resident_memory_bytes", "", static_cast<double>(s.resident_bytes));

  Header(out, "kiv5_requests_total", "counter",
         "Requests answered, by class and outcome (error: an error reply).");
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    const std::string cls = metrics::ClassName(static_cast<metrics::RequestClass>(c));
    Sample(out, "kiv5_requests_total", "class=\"" + cls + "\",outcome=\"ok\"",
           static_cast<double>(s.answered[c][0]));
    Sample(out, "kiv5_requests_total", "class=\"" + cls + "\",outcome=\"error\"",
           static_cast<double>(s.answered[c][1]));
  }
  Header(out, "kiv5_request_duration_seconds", "histogram",
         "From a request's arrival in the queue to its reply handed to the transport.");
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    const std::string cls = metrics::ClassName(static_cast<metrics::RequestClass>(c));
    const Snapshot::Latency& l = s.latency[c];
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < metrics::kLatencyBounds.size(); ++b) {
      cumulative += l.buckets[b];
      Sample(out, "kiv5_request_duration_seconds_bucket",
             "class=\"" + cls + "\",le=\"" + Le(metrics::kLatencyBounds[b]) + "\"",
             static_cast<double>(cumulative));
    }
    cumulative += l.buckets.back();
    Sample(out, "kiv5_request_duration_seconds_bucket", "class=\"" + cls + "\",le=\"+Inf\"",
           static_cast<double>(cumulative));
    Sample(out, "kiv5_request_duration_seconds_sum", "class=\"" + cls + "\"", l.sum_s);
    Sample(out, "kiv5_request_duration_seconds_count", "class=\"" + cls + "\"",
           static_cast<double>(l.count));
  }
  Header(out, "kiv5_queue_length", "gauge",
         "Requests waiting for the worker, the one it executes included.");
  Sample(out, "kiv5_queue_length", "", static_cast<double>(s.queued));
  Header(out, "kiv5_engine_opens_total", "counter", "Openings of the database by the engine.");
  Sample(out, "kiv5_engine_opens_total", "outcome=\"ok\"", static_cast<double>(s.engine_opens));
  Sample(out, "kiv5_engine_opens_total", "outcome=\"failed\"",
         static_cast<double>(s.engine_open_failures));
  Header(out, "kiv5_group_commits_total", "counter",
         "Groups of edit blocks made durable by one flush.");
  Sample(out, "kiv5_group_commits_total", "", static_cast<double>(s.groups));
  Header(out, "kiv5_errors_total", "counter",
         "Errors recorded in the error log, by number (kiv5err.ini).");
  for (const auto& [code, n] : s.errors) {
    Sample(out, "kiv5_errors_total",
           "code=\"" +
               (code > metrics::kMaxErrorCode ? std::string("other") : std::to_string(code)) + "\"",
           static_cast<double>(n));
  }
  if (s.transport) {
    const KivNetStats& n = s.net;
    Header(out, "kiv5_requests_in_flight", "gauge",
           "Requests handed to the server and not yet answered.");
    Sample(out, "kiv5_requests_in_flight", "", static_cast<double>(n.outstanding));
    Header(out, "kiv5_connections_open", "gauge", "Client connections open.");
    Sample(out, "kiv5_connections_open", "", static_cast<double>(n.live));
    Header(out, "kiv5_connections_max", "gauge", "MaxConnections in effect.");
    Sample(out, "kiv5_connections_max", "", static_cast<double>(n.max_connections));
    Header(out, "kiv5_connections_accepted_total", "counter", "Client connections accepted.");
    Sample(out, "kiv5_connections_accepted_total", "", static_cast<double>(n.accepted));
    Header(out, "kiv5_connections_refused_total", "counter",
           "Client connections turned away, by reason.");
    Sample(out, "kiv5_connections_refused_total", "reason=\"not_allowed\"",
           static_cast<double>(n.denied));
    Sample(out, "kiv5_connections_refused_total", "reason=\"max_connections\"",
           static_cast<double>(n.over_limit));
    Sample(out, "kiv5_connections_refused_total", "reason=\"max_per_address\"",
           static_cast<double>(n.address_limit));
    Header(out, "kiv5_connections_closed_total", "counter",
           "Client connections closed by the server, by reason.");
    Sample(out, "kiv5_connections_closed_total", "reason=\"broken\"",
           static_cast<double>(n.broken));
    Sample(out, "kiv5_connections_closed_total", "reason=\"slow\"", static_cast<double>(n.slow));
    Sample(out, "kiv5_connections_closed_total", "reason=\"stalled\"",
           static_cast<double>(n.stalled));
    Sample(out, "kiv5_connections_closed_total", "reason=\"idle\"", static_cast<double>(n.idle));
    Header(out, "kiv5_requests_refused_total", "counter",
           "Requests the transport answered itself instead of the server, by reason.");
    Sample(out, "kiv5_requests_refused_total", "reason=\"queue_full\"",
           static_cast<double>(n.busy));
    Sample(out, "kiv5_requests_refused_total", "reason=\"unread_replies\"",
           static_cast<double>(n.unread));
    Header(out, "kiv5_requests_skipped_total", "counter",
           "Requests not executed because their client no longer waited.");
    Sample(out, "kiv5_requests_skipped_total", "", static_cast<double>(n.skipped));
    Header(out, "kiv5_received_bytes_total", "counter", "Bytes read from clients.");
    Sample(out, "kiv5_received_bytes_total", "", static_cast<double>(n.bytes_in));
    Header(out, "kiv5_sent_bytes_total", "counter", "Bytes written to clients.");
    Sample(out, "kiv5_sent_bytes_total", "", static_cast<double>(n.bytes_out));
  }
  return out.str();
}

}  // namespace kiv::status
