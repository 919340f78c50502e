// status_page: what the status page shows, taken from the running server and written in the
// Prometheus text format (version 0.0.4).
//
// TakeSnapshot reads the process-wide counters (metrics.h), the controller's state through
// Server, the transport's counters through the running registry's binding (TKivWQ::NetStats)
// and the resident memory from /proc/self/statm. It takes no lock of the pipeline or the
// worker, so reading the page never holds up a request. The caller must hold the registry
// steady: the status server runs only between the controller's start and the beginning of its
// stop. MetricsText writes a snapshot; it is pure.
//
// Any thread.
#ifndef KIV_SERVER_STATUS_STATUS_PAGE_H_
#define KIV_SERVER_STATUS_STATUS_PAGE_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/status/metrics.h"
#include "transport/net_stats.h"

namespace kiv::status {

struct Snapshot {
  std::int32_t state = -1;  // TKiv::State
  std::string state_text = "Not ready";
  double uptime_s = 0;
  std::uint64_t resident_bytes = 0;  // 0: unknown
  static constexpr std::size_t kClasses = static_cast<std::size_t>(metrics::RequestClass::kCount);
  std::array<std::array<std::uint64_t, 2>, kClasses> answered{};
  struct Latency {
    std::array<std::uint64_t, metrics::kLatencyBounds.size() + 1> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum_s = 0;
  };
  std::array<Latency, kClasses> latency{};
  std::int64_t queued = 0;
  std::uint64_t engine_opens = 0;
  std::uint64_t engine_open_failures = 0;
  std::uint64_t groups = 0;
  std::vector<std::pair<std::int32_t, std::uint64_t>> errors;  // number, count; counts > 0 only
  bool transport = false;  // the transport's counters below are known
  KivNetStats net{};
};

Snapshot TakeSnapshot();

// The text of /metrics.
std::string MetricsText(const Snapshot& s);

// Reads a text MetricsText wrote (another process's page) back into *s. False, with *s as far as
// it got, when the text is not such a page: it carries no kiv5_state sample or a value is not a
// number. Samples it does not know are passed over, so a newer page still reads.
bool ParseSnapshot(const std::string& text, Snapshot* s);

// The text of /health ("Ready" or the state's text, and a line end) and its HTTP status: 200
// when Ready, 503 otherwise.
std::string HealthText(const Snapshot& s);
int HealthStatus(const Snapshot& s);

}  // namespace kiv::status

#endif  // KIV_SERVER_STATUS_STATUS_PAGE_H_
