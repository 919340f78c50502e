/*
 * Feeds known samples into a histogram through Record and compares what Percentile, Max, Count and
 * Merge answer with figures worked out by hand. Percentiles are allowed the bucket error; the
 * maximum and the count must be exact.
 */
#include "bench/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace kivbench {
namespace {

// A percentile is reported within the bucket precision (1/64 of the value) and never above
// the maximum.
TEST(HistogramTest, PercentilesOfKnownDistributions) {
  struct Case {
    const char* name;
    std::uint64_t (*value)(std::uint64_t i);  // i-th of 10000 samples
    double q;
    double want;
  };
  // One slow in 100 leaves 9900 fast samples, so rank 9900, the p99, is still fast; one in 50
  // leaves 9800, and the same rank is slow.
  const Case cases[] = {
      {"uniform 1..10000 us, p50", [](std::uint64_t i) { return (i + 1) * 1000; }, 0.50, 5000e3},
      {"uniform 1..10000 us, p99", [](std::uint64_t i) { return (i + 1) * 1000; }, 0.99, 9900e3},
      {"constant 37 ns, p99", [](std::uint64_t) -> std::uint64_t { return 37; }, 0.99, 37},
      {"one slow in 100, p99 still fast",
       [](std::uint64_t i) -> std::uint64_t { return i % 100 == 0 ? 5000000 : 20000; }, 0.99,
       20000},
      {"two slow in 100, p99 slow",
       [](std::uint64_t i) -> std::uint64_t { return i % 50 == 0 ? 5000000 : 20000; }, 0.99,
       5000000},
  };
  for (const Case& c : cases) {
    Histogram h;
    for (std::uint64_t i = 0; i < 10000; ++i) h.Record(c.value(i));
    const double got = static_cast<double>(h.Percentile(c.q));
    // The added 1 matters for small values: for 37 the allowance is 37/64 + 1, so 36 to 38 pass.
    EXPECT_LE(std::fabs(got - c.want), c.want / 64 + 1) << c.name << ": got " << got;
    EXPECT_LE(h.Percentile(c.q), h.Max()) << c.name;
  }
}

TEST(HistogramTest, MaxIsExactAndMergeAddsCounts) {
  Histogram a, b;
  a.Record(1000);
  a.Record(123456789);
  b.Record(5);
  EXPECT_EQ(a.Max(), 123456789u);
  a.Merge(b);
  EXPECT_EQ(a.Count(), 3u);
  EXPECT_EQ(a.Max(), 123456789u);
  EXPECT_EQ(a.Percentile(0.0), 5u);
  // An empty histogram answers 0.
  EXPECT_EQ(Histogram().Percentile(0.5), 0u);
}

TEST(HistogramTest, HugeValuesStayInRange) {
  Histogram h;
  h.Record(~std::uint64_t{0});
  EXPECT_EQ(h.Max(), ~std::uint64_t{0});
  // A loose bound: it catches a bucket index or shift that overflows and reports a small value.
  EXPECT_GT(h.Percentile(0.5), std::uint64_t{1} << 62);
}

}  // namespace
}  // namespace kivbench
