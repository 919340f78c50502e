// Latency and volume figures of one benchmark phase.
//
// Histogram keeps request latencies in nanoseconds in log-linear buckets (exact below 128 ns,
// then 64 buckets per power of two, so a percentile is off by at most 1.6 %) and the exact
// maximum; it never allocates after construction, so recording costs the same at the millionth
// request as at the first. Each load thread owns its own Histogram and WorkloadStats; the phase
// merges them after the threads have ended, so nothing here takes a lock.
#ifndef KIV_BENCH_STATS_H_
#define KIV_BENCH_STATS_H_

#include <cstdint>
#include <vector>

namespace kivbench {

class Histogram {
 public:
  Histogram();
  void Record(std::uint64_t ns);
  void Merge(const Histogram& other);
  std::uint64_t Count() const { return count_; }
  std::uint64_t Max() const { return max_; }
  // The latency below which the fraction q (0..1) of the recorded requests lie; 0 when empty.
  std::uint64_t Percentile(double q) const;

 private:
  static int Bucket(std::uint64_t ns);
  static std::uint64_t BucketValue(int bucket);
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

// What one workload did during one phase.
struct WorkloadStats {
  Histogram latency;
  std::uint64_t requests = 0;  // replies received (successes and error replies)
  std::uint64_t errors = 0;    // error replies among them
  std::uint64_t bytes = 0;     // reply bytes received (what each way counts: see docs)
  void Merge(const WorkloadStats& other);
};

}  // namespace kivbench

#endif  // KIV_BENCH_STATS_H_
