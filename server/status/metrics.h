// metrics: the server's own counters for its status page, process-wide and lock-free.
//
// The pipeline, the data worker and the error catalogue add to them as they work (relaxed
// atomic additions, no lock, no allocation: counting never slows a request); the status page
// reads them from its own threads. They live as long as the process and are never reset, so a
// reader may look at them at any time, also while the server starts or stops (Prometheus counts
// from the process's start).
//
// Any thread.
#ifndef KIV_SERVER_STATUS_METRICS_H_
#define KIV_SERVER_STATUS_METRICS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kiv::metrics {

// The class of an answered request.
enum class RequestClass : int {
  kRead = 0,  // select, with, explain, stored
  kEdit,      // update, delete, insert: an edit block
  kScript,    // script
  kInfo,      // an information request ("R")
  kBackup,    // a backup request ("B")
  kOther,     // a database request that is none of these (error 22)
  kCount
};
const char* ClassName(RequestClass c);

// The latency histogram's upper bounds in seconds (the last bucket, +Inf, is implicit).
inline constexpr std::array<double, 16> kLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

struct Histogram {
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets{};  // not cumulative
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum_ns{0};
  void Observe(std::int64_t ns);
};

// Error numbers 0 to kMaxErrorCode have counters of their own; others count as kMaxErrorCode + 1.
inline constexpr int kMaxErrorCode = 999;

struct Counters {
  // [class][0 answered with a message, table or information reply; 1 with an error reply]
  std::array<std::array<std::atomic<std::uint64_t>, 2>,
             static_cast<std::size_t>(RequestClass::kCount)>
      answered{};
  // From the request's arrival in the queue to its reply handed to the transport, per class.
  std::array<Histogram, static_cast<std::size_t>(RequestClass::kCount)> latency{};
  std::atomic<std::int64_t> queued{0};         // requests waiting now (the one in hand too)
  std::atomic<std::uint64_t> engine_opens{0};  // openings of the database by the engine
  std::atomic<std::uint64_t> engine_open_failures{0};
  std::array<std::atomic<std::uint64_t>, kMaxErrorCode + 2> errors{};  // recorded, by number
  std::atomic<std::uint64_t> groups{0};                                // group commits ended
};

// The one set of counters of the process.
Counters& Global();

// Monotonic nanoseconds (CLOCK_MONOTONIC through the sys seam), for latencies and uptime.
std::int64_t NowNs();
// NowNs at the first call in the process (made at the controller's start).
std::int64_t StartNs();

// Counts an answer of class `c`: `ok` false for an error reply; `queued_ns` is NowNs at its
// arrival (0: unknown, no latency observed).
void NoteAnswer(RequestClass c, bool ok, std::int64_t queued_ns);
// Whether the reply bytes are an error reply (length, then the tag "E").
bool IsErrorReply(const std::uint8_t* reply, std::int32_t length);
// Counts a recorded error.
void NoteError(std::int32_t code);

}  // namespace kiv::metrics

#endif  // KIV_SERVER_STATUS_METRICS_H_
