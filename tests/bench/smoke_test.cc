// Tiny runs of the comparison through scripts/bench, as a user runs it: every way that can run
// here, every workload, a few hundred requests on 2 connections and a small table; the goals run
// at its two levels; a contended run; the per-stage profile. They check that the CSV has a line
// of the right figures for every way, workload and level, that the goals were read, that the
// chart was drawn, and that nothing is left behind: no temporary directory, no server, no busy
// process. The cases that need PostgreSQL, the server or valgrind skip when those are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/kiv_way.h"
#include "bench/pg_server.h"
#include "bench/proc.h"
#include "tests/support/temp_dir.h"

namespace kivbench {
namespace {

namespace fs = std::filesystem;

const std::string kBin = KIV_BIN_DIR;
const std::string kScript = std::string(KIV_SOURCE_DIR) + "/scripts/bench";

struct CsvLine {
  int contend = 0;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  double rps = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

// way/workload/level -> figures.
std::map<std::string, CsvLine> ReadCsv(const std::string& path) {
  std::map<std::string, CsvLine> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (f.size() != 17) continue;
    CsvLine c;
    c.contend = std::stoi(f[16]);
    c.requests = std::stoull(f[4]);
    c.errors = std::stoull(f[5]);
    c.rps = std::stod(f[7]);
    c.p50 = std::stod(f[8]);
    c.p99 = std::stod(f[9]);
    c.max = std::stod(f[10]);
    out[f[0] + "/" + f[1] + "/" + f[15]] = c;
  }
  return out;
}

// Runs scripts/bench (with `script_args`, and `args` for kivbench) with TMPDIR inside `tmp`;
// returns its exit status.
// `timeout --foreground` keeps the script in the caller's process group, so that a Ctrl+C sent
// to the group reaches it.
int RunBench(const kivtest::TempDir& tmp, const std::string& out_dir,
             const std::string& script_args, const std::string& args) {
  // As root, PostgreSQL runs as its own user beneath this directory: let it pass.
  ::chmod(tmp.path().c_str(), 0711);
  const std::string cmd = "TMPDIR='" + tmp.path() + "' timeout --foreground 100 '" + kScript +
                          "' --no-build --bin-dir '" + kBin + "' --out-dir '" + out_dir + "' " +
                          script_args + " -- " + args + " >'" + tmp.File("bench.log") + "' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Entries kivbench or the script left in the temporary directory (the log and the output
// directory excepted).
std::vector<std::string> Leftovers(const kivtest::TempDir& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(tmp.path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    if (name != "bench.log" && name != "out") out.push_back(name);
  }
  return out;
}

// Processes whose command line names `dir` (servers started under it).
std::vector<std::string> ProcessesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;  // processes come and go while /proc is read
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto& e = *it;
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(dir) != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::string Log(const kivtest::TempDir& tmp) { return kivtest::ReadAll(tmp.File("bench.log")); }

// goal text -> the rest of its CSV line (level, ratio, bound, verdict).
std::map<std::string, std::vector<std::string>> ReadGoalsCsv(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (f.size() != 5) continue;
    out[f[0] + "@" + f[1]] = {f.begin() + 1, f.end()};
  }
  return out;
}

void ExpectFigures(const std::map<std::string, CsvLine>& csv, const std::string& way,
                   const std::string& workload, const std::string& level, std::uint64_t requests) {
  const auto it = csv.find(way + "/" + workload + "/" + level);
  ASSERT_NE(it, csv.end()) << "no CSV line for " << way << "/" << workload << " at " << level;
  const CsvLine& c = it->second;
  EXPECT_EQ(c.requests, requests) << way << "/" << workload;
  EXPECT_EQ(c.errors, 0u) << way << "/" << workload;
  EXPECT_GT(c.rps, 0) << way << "/" << workload;
  EXPECT_GT(c.p50, 0) << way << "/" << workload;
  EXPECT_LE(c.p50, c.p99) << way << "/" << workload;
  EXPECT_LE(c.p99, c.max * 1.02 + 0.01) << way << "/" << workload;
}

const char* const kWorkloads[] = {"point", "range", "stored", "edit1", "edit10", "script", "info"};

TEST(BenchSmokeTest, SqliteRunWritesTableCsvAndChartAndCleansUp) {
  kivtest::TempDir tmp;
  const std::string out = tmp.File("out");
  ASSERT_EQ(RunBench(tmp, out, "", "--ways sqlite -n 200 -t 0 -c 2 --rows 300 --warmup 2"), 0)
      << Log(tmp);
  const auto csv = ReadCsv(out + "/kivbench.csv");
  for (const char* w : kWorkloads) ExpectFigures(csv, "sqlite", w, "2x1", 200);
  const std::string png = kivtest::ReadAll(out + "/kivbench.png");
  if (FileExists("/usr/bin/gnuplot")) {
    ASSERT_GE(png.size(), 8u) << Log(tmp);
    EXPECT_EQ(png.substr(1, 3), "PNG");
  }
  EXPECT_NE(kivtest::ReadAll(out + "/kivbench.txt").find("requests/s"), std::string::npos);
  EXPECT_TRUE(Leftovers(tmp).empty());
}

TEST(BenchSmokeTest, AllWaysSideBySide) {
  if (FindPgBinDir().empty()) GTEST_SKIP() << "no PostgreSQL binaries under /usr/lib/postgresql";
  if (!KivServerAvailable(kBin)) GTEST_SKIP() << "no kiv5 with its libraries in " << kBin;
#ifndef KIVBENCH_HAS_CLIENT
  GTEST_SKIP() << "kivbench was built without the client library";
#endif
  kivtest::TempDir tmp;
  const std::string out = tmp.File("out");
  ASSERT_EQ(
      RunBench(tmp, out, "",
               "--ways loopback,sqlite,kivdao,kiv5,kiv5-nolog,pg,kiv5-pg -n 200 -t 0 -c 2 -d 2 "
               "--rows 300 --warmup 2"),
      0)
      << Log(tmp);
  const auto csv = ReadCsv(out + "/kivbench.csv");
  for (const char* way : {"sqlite", "kivdao", "kiv5", "kiv5-nolog", "pg", "kiv5-pg"}) {
    for (const char* w : kWorkloads) {
      if (std::string(way) == "kivdao" && std::string(w) == "info") continue;  // no such entry
      ExpectFigures(csv, way, w, "2x2", 200);
    }
  }
  ExpectFigures(csv, "loopback", "point", "2x2", 200);
  const std::string table = kivtest::ReadAll(out + "/kivbench.txt");
  EXPECT_NE(table.find("kiv5/pg"), std::string::npos) << table;
  EXPECT_NE(table.find("kiv5/sqlite"), std::string::npos) << table;
  EXPECT_NE(table.find("kiv5/loopback"), std::string::npos) << table;
  EXPECT_NE(table.find("kiv5-pg/pg"), std::string::npos) << table;
  // At 2x2 the goals of other levels are shown, not judged; the in-process one is judged.
  const auto goals = ReadGoalsCsv(out + "/kivbench-goals.csv");
  ASSERT_EQ(goals.count("kiv5 point p50 / loopback point p50@2x2"), 1u) << table;
  EXPECT_EQ(goals.at("kiv5 point p50 / loopback point p50@2x2")[3], "read at 1x1");
  ASSERT_EQ(goals.count("kivdao point req/s / sqlite point req/s@"), 1u) << table;
  const std::string verdict = goals.at("kivdao point req/s / sqlite point req/s@")[3];
  EXPECT_TRUE(verdict == "met" || verdict == "not met") << verdict;
  EXPECT_TRUE(Leftovers(tmp).empty());
  EXPECT_TRUE(ProcessesUnder(tmp.path()).empty());
}

// The goals run: every way at one connection and at 64, and a judged verdict for every goal.
TEST(BenchSmokeTest, GoalsRunJudgesEveryGoal) {
  if (FindPgBinDir().empty()) GTEST_SKIP() << "no PostgreSQL binaries under /usr/lib/postgresql";
  if (!KivServerAvailable(kBin)) GTEST_SKIP() << "no kiv5 with its libraries in " << kBin;
#ifndef KIVBENCH_HAS_CLIENT
  GTEST_SKIP() << "kivbench was built without the client library";
#endif
  kivtest::TempDir tmp;
  const std::string out = tmp.File("out");
  ASSERT_EQ(RunBench(tmp, out, "--goals", "-n 128 -t 0 --rows 300 --warmup 1"), 0) << Log(tmp);
  const auto csv = ReadCsv(out + "/goals-figures.csv");
  for (const char* way : {"loopback", "kiv5", "pg"}) {
    ExpectFigures(csv, way, "point", "1x1", 128);
    ExpectFigures(csv, way, "point", "64x1", 128);
  }
  for (const char* way : {"kiv5", "pg"}) {
    ExpectFigures(csv, way, "info", "1x1", 128);
    ExpectFigures(csv, way, "edit1", "1x1", 128);
    ExpectFigures(csv, way, "edit1", "64x1", 128);
  }
  ExpectFigures(csv, "kivdao", "point", "1x1", 128);
  ExpectFigures(csv, "sqlite", "point", "1x1", 128);
  EXPECT_EQ(csv.count("sqlite/point/64x1"), 0u);  // an in-process way runs its phase once
  const auto goals = ReadGoalsCsv(out + "/goals.csv");
  EXPECT_EQ(goals.size(), 7u);
  for (const auto& [goal, rest] : goals) {
    EXPECT_FALSE(rest[1].empty()) << goal << ": no ratio";
    EXPECT_TRUE(rest[3] == "met" || rest[3] == "not met") << goal << ": " << rest[3];
  }
  const std::string table = kivtest::ReadAll(out + "/goals.txt");
  EXPECT_NE(table.find("kiv5 edit1 req/s / pg edit1 req/s"), std::string::npos) << table;
  EXPECT_TRUE(Leftovers(tmp).empty());
  EXPECT_TRUE(ProcessesUnder(tmp.path()).empty());
}

// The loopback way needs neither PostgreSQL nor the server; a contended run and its busy
// processes leave nothing behind, and the run is repeated with --contended.
TEST(BenchSmokeTest, LoopbackAndAContendedRunLeaveNothingBehind) {
#ifndef KIVBENCH_HAS_CLIENT
  GTEST_SKIP() << "kivbench was built without the client library";
#endif
  kivtest::TempDir tmp;
  const std::string out = tmp.File("out");
  ASSERT_EQ(RunBench(tmp, out, "--contended 2",
                     "--ways loopback,sqlite --workloads point -n 200 -t 0 -c 2 -d 2 --rows 300 "
                     "--warmup 2"),
            0)
      << Log(tmp);
  for (const auto& [name, contend] :
       {std::pair{"/kivbench.csv", 0}, {"/kivbench-contend.csv", 2}}) {
    const auto csv = ReadCsv(out + name);
    ExpectFigures(csv, "loopback", "point", "2x2", 200);
    ExpectFigures(csv, "sqlite", "point", "2x2", 200);
    const auto it = csv.find("loopback/point/2x2");
    if (it != csv.end()) {
      EXPECT_EQ(it->second.contend, contend) << name;
    }
  }
  EXPECT_NE(kivtest::ReadAll(out + "/kivbench-contend.txt").find("2 busy processes"),
            std::string::npos);
  EXPECT_TRUE(Leftovers(tmp).empty());
  EXPECT_TRUE(ProcessesUnder(tmp.path()).empty());
}

// The per-stage profile under callgrind: every part of a point read's road is found in the
// server as it is built today, so a renamed function shows here and not as a silent gap.
TEST(BenchSmokeTest, ProfileFindsEveryPartOfAPointRead) {
  if (FindProgram("valgrind").empty()) GTEST_SKIP() << "no valgrind";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "valgrind cannot run a server built with a sanitizer";
#endif
  if (!KivServerAvailable(kBin)) GTEST_SKIP() << "no kiv5 with its libraries in " << kBin;
#ifndef KIVBENCH_HAS_CLIENT
  GTEST_SKIP() << "kivbench was built without the client library";
#endif
  kivtest::TempDir tmp;
  const std::string out = tmp.File("out");
  ASSERT_EQ(RunBench(tmp, out, "--profile point", "-n 20 --rows 300 --warmup 2"), 0) << Log(tmp);
  const std::string report = kivtest::ReadAll(out + "/profile-point.txt");
  std::istringstream lines(report);
  std::string line;
  int parts = 0;
  while (std::getline(lines, line)) {
    if (line.find("field-type") != std::string::npos || line.find("exec (") != std::string::npos) {
      continue;  // a read has neither
    }
    if (line.find("  ") == std::string::npos || line.rfind("part of", 0) == 0) continue;
    ++parts;
    EXPECT_EQ(line.find(" - "), std::string::npos) << "not found in the server: " << line;
  }
  EXPECT_GE(parts, 15) << report;
  EXPECT_NE(report.find("SQLite statements prepared per request: "), std::string::npos) << report;
  EXPECT_TRUE(Leftovers(tmp).empty());
  EXPECT_TRUE(ProcessesUnder(tmp.path()).empty());
}

// Ctrl+C in the middle of a run: kivbench stops sending, stops its PostgreSQL server, and the
// script removes everything.
TEST(BenchSmokeTest, InterruptStopsTheServersAndRemovesEverything) {
  if (FindPgBinDir().empty()) GTEST_SKIP() << "no PostgreSQL binaries under /usr/lib/postgresql";
  kivtest::TempDir tmp;
  const std::string out = tmp.File("out");
  ::chmod(tmp.path().c_str(), 0711);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The script itself, in a process group of its own, as a terminal's foreground job: the
    // signal must reach it and kivbench, and the wait below must end only when it has cleaned up.
    ::setpgid(0, 0);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const int fd = ::open(tmp.File("bench.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(kScript.c_str(), kScript.c_str(), "--no-build", "--bin-dir", kBin.c_str(), "--out-dir",
            out.c_str(), "--", "--ways", "pg", "-t", "60", "-c", "2", "--rows", "300",
            "--workloads", "point", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Wait until the PostgreSQL server runs under the temporary directory.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  bool running = false;
  while (!running && std::chrono::steady_clock::now() < until) {
    for (const auto& p : ProcessesUnder(tmp.path())) {
      std::ifstream in("/proc/" + p + "/cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find("postgres") == 0 || cmd.find("/postgres") != std::string::npos) running = true;
    }
    if (Log(tmp).find("point") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running) << Log(tmp);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the load phase
  ::kill(-pid, SIGINT);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the run did not end within 30 s of Ctrl+C\n" << Log(tmp);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << Log(tmp);
  EXPECT_NE(Log(tmp).find("interrupted"), std::string::npos) << Log(tmp);
  EXPECT_TRUE(Leftovers(tmp).empty());
  // The server's processes may take a moment to go after the postmaster has ended.
  for (int i = 0; i < 100 && !ProcessesUnder(tmp.path()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ProcessesUnder(tmp.path()).empty());
}

}  // namespace
}  // namespace kivbench
