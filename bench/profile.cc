#include "bench/profile.h"

#include <cstdio>

#include "bench/callgrind.h"
#include "bench/driver.h"
#include "bench/proc.h"

namespace kivbench {

namespace {

// One server under callgrind for `n` measured requests; its output in *profile.
bool RunOnce(const ProfileSettings& s, const std::string& valgrind, std::uint64_t n,
             CgProfile* profile, std::string* error) {
  const std::string out = s.work_dir + "/callgrind-" + std::to_string(n) + ".out";
  KivServerSettings ks = s.server;
  ks.launcher = {valgrind, "--tool=callgrind", "--collect-systime=yes",
                 "--callgrind-out-file=" + out};
  std::fprintf(stderr, "kivbench: %s under callgrind, %llu requests\n", ks.name.c_str(),
               static_cast<unsigned long long>(n));
  auto way = MakeKivWay(ks, error);
  if (way == nullptr) return false;
  PhaseSpec spec;
  spec.mix = {{s.workload, 1}};
  spec.requests = n;
  spec.seconds = 0;
  spec.connections = 1;
  spec.depth = 1;
  spec.warmup = s.warmup;
  const PhaseResult r = RunPhase(*way, spec, s.server.rows);
  way.reset();  // the clean shut-down, after which callgrind writes its output
  if (!r.error.empty()) {
    *error = r.error;
    return false;
  }
  std::uint64_t done = 0;
  for (const auto& [w, st] : r.stats) done += st.requests;
  if (done != n) {
    *error =
        "the run ended after " + std::to_string(done) + " of " + std::to_string(n) + " requests";
    return false;
  }
  return ReadCallgrind(out, profile, error);
}

}  // namespace

bool RunProfile(const ProfileSettings& s, std::string* report, std::string* error,
                bool* unavailable) {
  *unavailable = false;
  const std::string valgrind = FindProgram("valgrind");
  if (valgrind.empty()) {
    *error = "--profile needs valgrind (Debian package valgrind)";
    *unavailable = true;
    return false;
  }
  CgProfile small, large;
  const std::uint64_t large_n = s.small + s.requests;
  if (!RunOnce(s, valgrind, s.small, &small, error) ||
      !RunOnce(s, valgrind, large_n, &large, error)) {
    return false;
  }
  const auto costs = Breakdown(ServerStages(s.workload), small, s.small, large, large_n);
  char line[256];
  std::snprintf(line, sizeof line,
                "where one '%s' request goes in %s (callgrind; runs of %llu and %llu requests at "
                "1 connection, depth 1; per request: their difference / %llu)\n",
                std::string(WorkloadName(s.workload)).c_str(), s.server.name.c_str(),
                static_cast<unsigned long long>(s.small), static_cast<unsigned long long>(large_n),
                static_cast<unsigned long long>(s.requests));
  *report = line;
  *report += FormatBreakdown(costs);
  std::snprintf(line, sizeof line, "SQLite statements prepared per request: %.2f\n",
                PreparesPerRequest(small, s.small, large, large_n));
  *report += line;
  return true;
}

}  // namespace kivbench
