// The benchmark's output: one side-by-side table on standard output (and in a text file), the
// same figures as CSV (one line per way and workload), and a PNG chart drawn by gnuplot.
// Main thread only.
#ifndef KIV_BENCH_REPORT_H_
#define KIV_BENCH_REPORT_H_

#include <string>
#include <vector>

#include "bench/driver.h"

namespace kivbench {

// One line of the CSV.
struct ResultRow {
  std::string way;
  std::string workload;
  int connections = 0;
  int depth = 0;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  double rps = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  double bytes_per_s = 0;
  long rss_before_kb = -1, rss_after_kb = -1;
  double cpu_us_per_request = -1;  // the server's CPU per request (-1: unknown)
};

std::vector<ResultRow> Flatten(const std::vector<PhaseResult>& phases);

// The side-by-side table: a block per figure with a column per way, and the throughput ratios of
// the server (the first way named "kiv5...") to the other ways. `header` is printed first.
std::string FormatTable(const std::vector<ResultRow>& rows, const std::string& header);

// Writes the CSV (with a header line). False when the file cannot be written.
bool WriteCsv(const std::string& path, const std::vector<ResultRow>& rows);

// Draws requests per second and p50 latency per workload and way into `png` with gnuplot (data
// and script beside it, in `work_dir`). False (with *error) when gnuplot is missing or fails.
bool DrawChart(const std::string& png, const std::string& work_dir,
               const std::vector<ResultRow>& rows, const std::string& title, std::string* error);

}  // namespace kivbench

#endif  // KIV_BENCH_REPORT_H_
