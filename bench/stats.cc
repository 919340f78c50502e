/*
 * Counts latencies in a fixed set of buckets and reads percentiles back from the running sum of
 * the counts. Bucket and BucketValue mirror each other and must change together; Merge relies on
 * all histograms sharing one layout.
 */
#include "bench/stats.h"

#include <algorithm>
#include <bit>

namespace kivbench {

namespace {
constexpr int kExact = 128;  // values below are their own bucket
constexpr int kSubBits = 6;  // 64 buckets per power of two above
// The 57 powers from 2^7 to 2^63 get 64 buckets each, 3776 in all, so every 64-bit value has a
// bucket.
constexpr int kBuckets = kExact + (64 - 7) * (1 << kSubBits);
}  // namespace

Histogram::Histogram() : buckets_(kBuckets, 0) {}

int Histogram::Bucket(std::uint64_t ns) {
  if (ns < kExact) return static_cast<int>(ns);
  const int e = 63 - std::countl_zero(ns);  // >= 7
  // The six bits below the leading one select the sub-bucket: 1000 has e = 9 and sub = 61, giving
  // bucket 317, which BucketValue turns into 1004.
  const int sub = static_cast<int>((ns >> (e - kSubBits)) & ((1 << kSubBits) - 1));
  return kExact + (e - 7) * (1 << kSubBits) + sub;
}

std::uint64_t Histogram::BucketValue(int bucket) {
  if (bucket < kExact) return static_cast<std::uint64_t>(bucket);
  const int e = (bucket - kExact) / (1 << kSubBits) + 7;
  const std::uint64_t sub = static_cast<std::uint64_t>((bucket - kExact) % (1 << kSubBits));
  const std::uint64_t low = (std::uint64_t{1} << e) | (sub << (e - kSubBits));
  const std::uint64_t width = std::uint64_t{1} << (e - kSubBits);
  return low + width / 2;  // middle of the bucket
}

void Histogram::Record(std::uint64_t ns) {
  ++buckets_[Bucket(ns)];
  ++count_;
  max_ = std::max(max_, ns);
}

void Histogram::Merge(const Histogram& other) {
  for (int i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t Histogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The smallest bucket whose cumulative count reaches ceil(q * count).
  std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(count_) + 0.999999);
  // At least 1, so q = 0 finds the first occupied bucket.
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // A bucket's middle can exceed the true maximum: a lone 1000 reports 1000, not 1004.
    if (seen >= rank) return std::min(BucketValue(i), max_);
  }
  return max_;
}

void WorkloadStats::Merge(const WorkloadStats& other) {
  latency.Merge(other.latency);
  requests += other.requests;
  errors += other.errors;
  bytes += other.bytes;
}

}  // namespace kivbench
