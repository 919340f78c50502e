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
  std::string level;  // the load the phase was asked for, "CxD" (in-process ways run at 1x1)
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
  int contend = 0;                 // busy processes during the phase
};

std::vector<ResultRow> Flatten(const std::vector<PhaseResult>& phases);

// The way the ratios are of: "kiv5" when the run has it, else its first "kiv5..." variant; ""
// when there is none.
std::string ServerWay(const std::vector<ResultRow>& rows);

// The side-by-side table: a block per figure with a column per way and a line per workload (and
// level, when the run has several), and the throughput ratios of the server (ServerWay) to the
// other ways. An in-process way's figures stand on the lines of the first level. `header` is
// printed first. `compact`: requests/s and the latencies p50 and p99 only.
std::string FormatTable(const std::vector<ResultRow>& rows, const std::string& header,
                        bool compact = false);

// Writes the CSV (with a header line). False when the file cannot be written.
bool WriteCsv(const std::string& path, const std::vector<ResultRow>& rows);

// Draws requests per second and p50 latency per workload and way into `png` with gnuplot (data
// and script beside it, in `work_dir`). False (with *error) when gnuplot is missing or fails.
bool DrawChart(const std::string& png, const std::string& work_dir,
               const std::vector<ResultRow>& rows, const std::string& title, std::string* error);

}  // namespace kivbench

#endif  // KIV_BENCH_REPORT_H_
