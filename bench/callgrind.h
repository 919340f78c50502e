// Reading callgrind's output, and the per-stage breakdown of one request built from two runs.
//
// `valgrind --tool=callgrind` counts the instructions every function of the server executes,
// and (with --collect-systime) the system calls it makes, the same on every run: unlike time,
// the counts do not move with the machine's load. ReadCallgrind sums a callgrind output file per
// function name (all threads together): its own cost, its inclusive cost (its own and that of
// everything it calls) and how often it was called.
//
// A breakdown compares two runs of the same workload that differ only in their number of
// requests: the difference of every figure divided by the difference of the requests is the
// cost of one request, free of start-up, warm-up and shut-down. Pure functions over plain
// values; any thread.
#ifndef KIV_BENCH_CALLGRIND_H_
#define KIV_BENCH_CALLGRIND_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/workload.h"

namespace kivbench {

struct CgCost {
  double ir = 0;        // instructions executed
  double syscalls = 0;  // system calls made (0 when the run did not collect them)
};

struct CgFunction {
  CgCost self;
  CgCost inclusive;
  double calls = 0;  // calls to it, from anywhere
};

struct CgProfile {
  CgCost total;  // the whole process
  std::map<std::string, CgFunction> functions;
  // Caller -> callee -> the inclusive cost of the caller's direct calls to the callee.
  std::map<std::string, std::map<std::string, CgCost>> calls;
};

// Reads one callgrind output file (format version 1, positions "line" or "instr line", any
// events among which "Ir" and optionally "sysCount"). A function called from itself keeps the
// inner calls out of its inclusive cost. False (with *error) when the file cannot be read or is
// not callgrind's.
bool ReadCallgrind(const std::string& path, CgProfile* out, std::string* error);
bool ParseCallgrind(const std::string& text, CgProfile* out, std::string* error);

// The sum over the functions that `pattern` names: the name exactly, the name followed by its
// parameter list ("Class::Fn" matches "Class::Fn(int) const"), or, for a pattern ending in "*",
// every name that begins with the rest. Callgrind's names of recursive activations ("fn'2") are
// matched only by a "*" pattern.
CgFunction MatchFunctions(const CgProfile& profile, const std::string& pattern);
// The inclusive cost of the direct calls from the functions `caller` names to those `callee`
// names (patterns as above).
CgCost MatchCalls(const CgProfile& profile, const std::string& caller, const std::string& callee);

// One line of the breakdown: the sum of the `plus` patterns less the `minus` ones, less the
// direct calls that `minus_calls` name (caller and callee patterns), plus those `plus_calls`
// name.
struct CgStage {
  std::string label;
  std::vector<std::string> plus;
  std::vector<std::string> minus;
  std::vector<std::pair<std::string, std::string>> minus_calls;
  std::vector<std::pair<std::string, std::string>> plus_calls;
};

// The parts of the road of one request of `w` through the server, in order, indented by depth.
std::vector<CgStage> ServerStages(Workload w);

struct CgStageCost {
  std::string label;
  double ir = 0;        // instructions per request
  double syscalls = 0;  // system calls per request
  double calls = 0;     // calls per request of the first `plus` pattern
  bool found = false;   // some function of the stage was in the profile
};

// Per-request costs of the stages from a run of `small_n` requests and one of `large_n`
// (large_n > small_n); the first line is the whole process.
std::vector<CgStageCost> Breakdown(const std::vector<CgStage>& stages, const CgProfile& small,
                                   std::uint64_t small_n, const CgProfile& large,
                                   std::uint64_t large_n);

// SQLite statements prepared per request (every sqlite3_prepare* call, nested ones included).
double PreparesPerRequest(const CgProfile& small, std::uint64_t small_n, const CgProfile& large,
                          std::uint64_t large_n);

// The breakdown as a table: instructions and system calls per request, and each stage's share
// of the whole process's instructions.
std::string FormatBreakdown(const std::vector<CgStageCost>& costs);

}  // namespace kivbench

#endif  // KIV_BENCH_CALLGRIND_H_
