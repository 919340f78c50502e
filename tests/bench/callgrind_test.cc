// Callgrind's output, read back: compressed names, inclusive costs through calls, a function
// that calls itself, call counts, and the per-request difference of two runs.
#include "bench/callgrind.h"

#include <gtest/gtest.h>

namespace kivbench {
namespace {

// A hand-made output of callgrind's format: main calls Process; Process calls prepare (its name
// given at the call, referred to later by its number) and step, which calls itself.
// Events: instructions, then system calls; costs given with fewer fields are zero.
std::string Output(int process_calls, int prepare_ir) {
  // The figures depend on each other. With process_calls 2 and prepare_ir 300, main's own 1000
  // plus 2 * (100 + 300 + 50) makes the summary's 1900, and the system calls 2 + 1 + 4 make its 7.
  // A cost changed in one place must be carried into the call lines above it and into the tests'
  // expectations.
  const std::string n = std::to_string(process_calls);
  // The cost line right after a calls= line is the inclusive cost of that call, not the caller's
  // own. In the last block "0 20" therefore belongs to step's three calls of itself, while "+1", a
  // position relative to the one before, is step's own cost again: 30 + 20 for each call of
  // Process.
  return "# callgrind format\n"
         "version: 1\n"
         "creator: callgrind-3.19.0\n"
         "positions: line\n"
         "events: Ir sysCount\n"
         "summary: " +
         std::to_string(1000 + process_calls * (100 + prepare_ir + 50)) +
         " 7\n"
         "\n"
         "ob=(1) /srv/kiv5\n"
         "fl=(1) main.cc\n"
         "fn=(1) main\n"
         "10 1000 2\n"
         "cfn=(2) TKivDataWorker::Process(unsigned char const*, int)\n"
         "calls=" +
         n + " 20\n" + "11 " + std::to_string(process_calls * (100 + prepare_ir + 50)) +
         " 5\n"
         "\n"
         "fn=(2)\n"
         "20 " +
         std::to_string(process_calls * 100) +
         " 1\n"
         "cob=(2) /usr/lib/libsqlite3.so\n"
         "cfi=(2) ???\n"
         "cfn=(3) sqlite3_prepare_v2\n"
         "calls=" +
         n + " 0\n" + "21 " + std::to_string(process_calls * prepare_ir) +
         "\n"
         "cfn=(4) sqlite3_step\n"
         "calls=" +
         n + " 0\n" + "22 " + std::to_string(process_calls * 50) +
         " 4\n"
         "\n"
         "ob=(2)\n"
         "fl=(2)\n"
         "fn=(3)\n"
         "0 " +
         std::to_string(process_calls * prepare_ir) +
         "\n"
         "fn=(4)\n"
         "0 " +
         std::to_string(process_calls * 30) +
         " 4\n"
         "cfn=(4)\n"
         "calls=3 0\n"
         "0 20\n"
         "+1 " +
         std::to_string(process_calls * 20) + "\n";
}

TEST(CallgrindTest, ReadsSelfAndInclusiveCostsAndCalls) {
  CgProfile p;
  std::string error;
  ASSERT_TRUE(ParseCallgrind(Output(2, 300), &p, &error)) << error;
  EXPECT_EQ(p.total.ir, 1000 + 2 * 450);
  EXPECT_EQ(p.total.syscalls, 7);
  const CgFunction process = MatchFunctions(p, "TKivDataWorker::Process");
  EXPECT_EQ(process.self.ir, 200);
  // Its own cost, prepare's 2 * 300 and step's 2 * 50. Main's inclusive cost further down adds
  // this 900 to its own 1000.
  EXPECT_EQ(process.inclusive.ir, 200 + 600 + 100);
  EXPECT_EQ(process.inclusive.syscalls, 1 + 4);
  EXPECT_EQ(process.calls, 2);
  const CgFunction prepare = MatchFunctions(p, "sqlite3_prepare_v2");
  EXPECT_EQ(prepare.inclusive.ir, 600);
  EXPECT_EQ(prepare.calls, 2);
  // The step's calls into itself are inside its own cost, not added to it.
  const CgFunction step = MatchFunctions(p, "sqlite3_step");
  EXPECT_EQ(step.self.ir, 60 + 40);
  EXPECT_EQ(step.inclusive.ir, 100);
  // Both callers count here: two calls from Process and three from step itself, although those
  // three add nothing to the inclusive cost.
  EXPECT_EQ(step.calls, 2 + 3);
  const CgFunction main = MatchFunctions(p, "main");
  EXPECT_EQ(main.inclusive.ir, 1000 + 900);
  // Only direct calls are summed, from callers matching the first pattern to callees matching the
  // second. Main reaches SQLite through Process alone, so its sum is 0.
  EXPECT_EQ(MatchCalls(p, "TKiv*", "sqlite3_*").ir, 600 + 100);
  EXPECT_EQ(MatchCalls(p, "main", "sqlite3_*").ir, 0);
}

TEST(CallgrindTest, PatternsMatchNamesWithTheirParametersOrByPrefix) {
  CgProfile p;
  std::string error;
  ASSERT_TRUE(ParseCallgrind(Output(1, 10), &p, &error)) << error;
  EXPECT_EQ(MatchFunctions(p, "TKivDataWorker::Process").calls, 1);
  EXPECT_EQ(MatchFunctions(p, "TKivDataWorker::Proc").calls, 0);  // not a whole name
  // One call of prepare, one of step from Process and three of step from itself.
  EXPECT_EQ(MatchFunctions(p, "sqlite3_*").calls, 1 + 1 + 3);
  EXPECT_EQ(MatchFunctions(p, "nothing").calls, 0);
}

TEST(CallgrindTest, TheDifferenceOfTwoRunsIsOneRequest) {
  CgProfile small, large;
  std::string error;
  // The runs differ only in their number of requests, so main's fixed 1000 cancels out: 14500 -
  // 5500 = 9000 over 20 requests gives 450 each.
  ASSERT_TRUE(ParseCallgrind(Output(10, 300), &small, &error)) << error;
  ASSERT_TRUE(ParseCallgrind(Output(30, 300), &large, &error)) << error;
  // In a stage the first list names functions taken with their inclusive cost, the third calls to
  // subtract and the fourth calls to add. The second stage is thus 450 - (300 + 50) = 100, and the
  // third is 300.
  const std::vector<CgStage> stages = {
      {"data worker", {"TKivDataWorker::Process"}, {}, {}, {}},
      {"  without SQLite", {"TKivDataWorker::Process"}, {}, {{"TKiv*", "sqlite3_*"}}, {}},
      {"  SQLite prepare", {}, {}, {}, {{"TKiv*", "sqlite3_prepare*"}}},
      {"  missing", {"TKivQueryExecutor::ExecuteInfo"}, {}, {}, {}},
  };
  const auto costs = Breakdown(stages, small, 10, large, 30);
  // The whole process comes first, so stage i is at index i + 1.
  ASSERT_EQ(costs.size(), 5u);
  EXPECT_EQ(costs[0].label, "the whole server process");
  EXPECT_DOUBLE_EQ(costs[0].ir, 450);
  EXPECT_DOUBLE_EQ(costs[1].ir, 450);
  EXPECT_DOUBLE_EQ(costs[1].calls, 1);
  EXPECT_DOUBLE_EQ(costs[2].ir, 100);
  EXPECT_DOUBLE_EQ(costs[3].ir, 300);
  EXPECT_TRUE(costs[3].found);
  // A function absent from both runs keeps its row, marked as not found, so that it cannot be
  // mistaken for a stage that costs nothing.
  EXPECT_FALSE(costs[4].found);
  EXPECT_DOUBLE_EQ(PreparesPerRequest(small, 10, large, 30), 1);
  const std::string table = FormatBreakdown(costs);
  EXPECT_NE(table.find("data worker"), std::string::npos) << table;
  EXPECT_NE(table.find("100.0 %"), std::string::npos) << table;
}

TEST(CallgrindTest, OtherFilesAreRefused) {
  CgProfile p;
  std::string error;
  EXPECT_FALSE(ParseCallgrind("", &p, &error));
  EXPECT_FALSE(ParseCallgrind("way,workload\nkiv5,point\n", &p, &error));
  // This has the shape of a profile but no Ir event.
  EXPECT_FALSE(ParseCallgrind("events: sysCount\nfn=main\n0 1\n", &p, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ReadCallgrind("/nonexistent/callgrind.out", &p, &error));
  EXPECT_NE(error.find("/nonexistent/callgrind.out"), std::string::npos);
}

}  // namespace
}  // namespace kivbench
