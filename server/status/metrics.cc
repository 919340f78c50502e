/*
 * Turns events into relaxed additions on one shared set of atomic counters, and supplies the
 * monotonic clock they are timed with. The time NowNs gave at a request's arrival comes back in
 * NoteAnswer, which counts the outcome and passes the elapsed time to the class's histogram.
 * Out-of-range classes are dropped, while out-of-range error codes share one slot.
 */
#include "server/status/metrics.h"

#include <time.h>

#include "shared/sys.h"

namespace kiv::metrics {

const char* ClassName(RequestClass c) {
  switch (c) {
    case RequestClass::kRead:
      return "read";
    case RequestClass::kEdit:
      return "edit";
    case RequestClass::kScript:
      return "script";
    case RequestClass::kInfo:
      return "info";
    case RequestClass::kBackup:
      return "backup";
    default:
      return "other";
  }
}

void Histogram::Observe(std::int64_t ns) {
  if (ns < 0) ns = 0;
  const double seconds = static_cast<double>(ns) / 1e9;
  // A value equal to a bound stays in that bucket: 0.00025 s goes to index 1, 0.0003 s to 2,
  // anything above 10 s to 16, the last slot.
  std::size_t i = 0;
  while (i < kLatencyBounds.size() && seconds > kLatencyBounds[i]) ++i;
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

Counters& Global() {
  static Counters* counters = new Counters;  // never destroyed: readers may outlive main
  return *counters;
}

std::int64_t NowNs() {
  timespec ts{};
  kiv::sys::Api().clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t StartNs() {
  static const std::int64_t start = NowNs();
  return start;
}

void NoteAnswer(RequestClass c, bool ok, std::int64_t queued_ns) {
  // A negative class becomes a huge index here, so one test covers both ends.
  const auto i = static_cast<std::size_t>(c);
  if (i >= static_cast<std::size_t>(RequestClass::kCount)) return;
  Counters& g = Global();
  g.answered[i][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  if (queued_ns > 0) g.latency[i].Observe(NowNs() - queued_ns);
}

bool IsErrorReply(const std::uint8_t* reply, std::int32_t length) {
  return reply != nullptr && length >= 5 && reply[4] == 'E';
}

void NoteError(std::int32_t code) {
  const int i = code >= 0 && code <= kMaxErrorCode ? code : kMaxErrorCode + 1;
  Global().errors[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kiv::metrics
