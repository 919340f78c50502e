// The run plan (which workloads run at which load) and the goals read from one run's figures.
//
// A level is a load: connections x requests in flight per connection ("1x1", "64x1"). A plan
// lists levels, each with its workloads; every way runs every entry it can (an in-process way
// runs each workload once, at one connection and depth 1, however many levels the plan has).
//
// A goal is a ratio of two figures of the same run (a median latency or requests per second of
// one way and workload over another's), a bound, and the level it is read at. EvaluateGoals
// computes each goal's ratio at every level the run has figures for and says whether the bound
// is met where the goal applies; elsewhere the ratio is shown for information only. Pure
// functions over plain values; main thread of kivbench.
#ifndef KIV_BENCH_GOALS_H_
#define KIV_BENCH_GOALS_H_

#include <string>
#include <vector>

#include "bench/report.h"
#include "bench/workload.h"

namespace kivbench {

struct Level {
  int connections = 1;
  int depth = 1;
  bool operator==(const Level&) const = default;
};
// "CxD", e.g. "64x1".
std::string LevelName(const Level& level);

struct PlanEntry {
  Level level;
  std::vector<Workload> workloads;
};

// Parses "1x1:point,info,edit1 64x1:edit1,point" (groups separated by blanks; connections 1 to
// 4096, depth 1 to 1024). False (with *error) on a malformed group, an unknown workload or a
// number out of range.
bool ParsePlan(const std::string& text, std::vector<PlanEntry>* plan, std::string* error);

// The plan the goals are read from: one connection at depth 1 (point, info, edit1), then 64
// connections (edit1, point).
std::vector<PlanEntry> GoalsPlan();
// The ways of that run, in order.
inline constexpr const char* kGoalsWays = "loopback,sqlite,kivdao,kiv5,pg";

enum class Figure { kP50, kRps };

struct Goal {
  std::string num_way, num_workload;
  std::string den_way, den_workload;
  Figure figure;
  bool at_most;  // the ratio must stay at or below the target (else at or above it)
  double target;
  Level level;           // where the goal applies (connections 0: at every level)
  bool durable = false;  // applies only when both commit durably (--durability full)
};
const std::vector<Goal>& Goals();

struct GoalResult {
  std::string text;   // "kiv5 point p50 / pg point p50"
  std::string level;  // the level of the figures ("" when both ways are in-process)
  double ratio = 0;
  std::string bound;    // "<= 0.7"
  std::string verdict;  // "met", "not met", or why it is not judged ("read at 1x1")
};

// Every goal at every level where both of its figures are in `rows` (an in-process way's one
// row stands for every level). `server` is the way that stands for "kiv5" (the first kiv5
// variant of the run when it has no plain kiv5); `durability` is the run's --durability.
std::vector<GoalResult> EvaluateGoals(const std::vector<ResultRow>& rows, const std::string& server,
                                      const std::string& durability);

// The goals as a compact table, and as CSV lines (with a header line) in `path`. WriteGoalsCsv
// is false when the file cannot be written.
std::string FormatGoals(const std::vector<GoalResult>& goals);
bool WriteGoalsCsv(const std::string& path, const std::vector<GoalResult>& goals);

}  // namespace kivbench

#endif  // KIV_BENCH_GOALS_H_
