// The per-stage breakdown of one request through the server (kivbench --profile WORKLOAD): the
// server started twice under callgrind (valgrind), loaded at one connection and depth 1 with a
// small and a larger fixed number of requests of one workload, and the two outputs compared
// (callgrind.h), so that what is left is the cost of one request, stage by stage. Main thread
// of kivbench.
#ifndef KIV_BENCH_PROFILE_H_
#define KIV_BENCH_PROFILE_H_

#include <cstdint>
#include <string>

#include "bench/kiv_way.h"
#include "bench/workload.h"

namespace kivbench {

struct ProfileSettings {
  Workload workload = Workload::kPoint;
  KivServerSettings server;       // everything but the launcher, which RunProfile sets
  std::string work_dir;           // where callgrind's outputs go
  std::uint64_t requests = 1000;  // the difference between the two runs
  std::uint64_t small = 200;      // requests of the smaller run
  int warmup = 20;
};

// Runs both servers and returns the report (a title line, the table, the prepares per request).
// False (with *error) when valgrind is missing, a server cannot run, or a run fails; exit status
// 3 is meant for the first.
bool RunProfile(const ProfileSettings& settings, std::string* report, std::string* error,
                bool* unavailable);

}  // namespace kivbench

#endif  // KIV_BENCH_PROFILE_H_
