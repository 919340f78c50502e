// The goals must be read from the right figures: the right way and workload at the right level
// (an in-process way's single row standing for every level), the ratio the right way up, and a
// verdict only where the goal applies.
#include "bench/goals.h"

#include <gtest/gtest.h>

namespace kivbench {
namespace {

// Fills in only the figures that the ratios and verdicts expected here rest on.
ResultRow Row(const std::string& way, const std::string& workload, const std::string& level,
              double rps, double p50) {
  ResultRow r;
  r.way = way;
  r.workload = workload;
  r.level = level;
  r.rps = rps;
  r.p50_us = p50;
  return r;
}

// The result points into `goals`, so that vector must outlive it. Null means that no goal has this
// text at this level, which some checks expect. The empty level belongs to a goal between two
// in-process ways, or to one without figures.
const GoalResult* Find(const std::vector<GoalResult>& goals, const std::string& text,
                       const std::string& level) {
  for (const auto& g : goals) {
    if (g.text == text && g.level == level) return &g;
  }
  return nullptr;
}

// A goals run: 1x1 and 64x1, the in-process ways at 1x1 only.
std::vector<ResultRow> GoalsRun() {
  // Since kivdao has no row at 64x1, its 1x1 row serves there too: kiv5's 8000 against 10000 gives
  // the 0.8 expected at that level.
  return {
      Row("loopback", "point", "1x1", 20000, 50), Row("loopback", "point", "64x1", 200000, 300),
      Row("sqlite", "point", "1x1", 30000, 30),   Row("kivdao", "point", "1x1", 10000, 100),
      Row("kiv5", "point", "1x1", 5000, 90),      Row("kiv5", "info", "1x1", 15000, 60),
      Row("kiv5", "edit1", "1x1", 1000, 900),     Row("kiv5", "point", "64x1", 8000, 8000),
      Row("kiv5", "edit1", "64x1", 3000, 20000),  Row("pg", "point", "1x1", 6000, 150),
      Row("pg", "info", "1x1", 12000, 80),        Row("pg", "edit1", "1x1", 1500, 600),
      Row("pg", "point", "64x1", 60000, 1000),    Row("pg", "edit1", "64x1", 2000, 30000),
  };
}

TEST(GoalsTest, EachGoalIsReadAtItsLevelTheRightWayUp) {
  const auto goals = EvaluateGoals(GoalsRun(), "kiv5", "full");
  // A p50 ratio is better when smaller, a req/s ratio when larger. Each goal has its own limit,
  // and "met" does not imply a ratio on one side of 1: 90 / 50 = 1.8 passes for latency, and 0.5
  // passes for throughput.
  struct Case {
    const char* text;
    const char* level;
    double ratio;
    const char* verdict;
  } cases[] = {
      {"kiv5 point p50 / pg point p50", "1x1", 90.0 / 150, "met"},
      {"kiv5 point p50 / loopback point p50", "1x1", 90.0 / 50, "met"},
      {"kiv5 info p50 / loopback point p50", "1x1", 60.0 / 50, "met"},
      {"kiv5 point req/s / kivdao point req/s", "1x1", 0.5, "met"},
      {"kiv5 point req/s / kivdao point req/s", "64x1", 0.8, "met"},
      {"kivdao point req/s / sqlite point req/s", "", 10000.0 / 30000, "not met"},
      {"kiv5 edit1 req/s / pg edit1 req/s", "64x1", 1.5, "met"},
  };
  for (const Case& c : cases) {
    const GoalResult* g = Find(goals, c.text, c.level);
    ASSERT_NE(g, nullptr) << c.text << " at " << c.level;
    EXPECT_NEAR(g->ratio, c.ratio, 1e-9) << c.text << " at " << c.level;
    EXPECT_EQ(g->verdict, c.verdict) << c.text << " at " << c.level;
  }
  // A goal of one level is not shown at the run's other level.
  EXPECT_EQ(Find(goals, "kiv5 point p50 / pg point p50", "64x1"), nullptr);
  EXPECT_EQ(Find(goals, "kiv5 edit1 req/s / pg edit1 req/s", "1x1"), nullptr);
  // Six goals make seven results, because kiv5 against kivdao is reported at both levels. An extra
  // result at a level where its goal does not apply would fail here.
  EXPECT_EQ(goals.size(), std::size(cases));
}

TEST(GoalsTest, WithoutTheGoalsLevelTheRatioIsShownButNotJudged) {
  // The usual comparison at 4 connections: the latency goals want one connection.
  std::vector<ResultRow> rows = {
      Row("kiv5", "point", "4x1", 5000, 300), Row("pg", "point", "4x1", 9000, 200),
      Row("kiv5", "edit1", "4x1", 1000, 900), Row("pg", "edit1", "4x1", 1500, 600)};
  const auto goals = EvaluateGoals(rows, "kiv5", "full");
  const GoalResult* latency = Find(goals, "kiv5 point p50 / pg point p50", "4x1");
  ASSERT_NE(latency, nullptr);
  // The ratio 300 / 200 still comes from the level that did run; only the verdict is withheld,
  // naming the level the goal needs.
  EXPECT_NEAR(latency->ratio, 1.5, 1e-9);
  EXPECT_EQ(latency->verdict, "read at 1x1");
  const GoalResult* edits = Find(goals, "kiv5 edit1 req/s / pg edit1 req/s", "4x1");
  ASSERT_NE(edits, nullptr);
  EXPECT_EQ(edits->verdict, "read at 64x1");
  // Goals whose ways did not run say so instead of vanishing.
  const GoalResult* floor = Find(goals, "kiv5 point p50 / loopback point p50", "");
  ASSERT_NE(floor, nullptr);
  EXPECT_EQ(floor->verdict, "no figures");
}

TEST(GoalsTest, EditsAreJudgedOnlyWhenBothCommitDurably) {
  // The same rows give 3000 / 2000 = 1.5 and "met" under "full" in the first test, so the
  // durability argument alone changes the verdict.
  const auto goals = EvaluateGoals(GoalsRun(), "kiv5", "off");
  const GoalResult* edits = Find(goals, "kiv5 edit1 req/s / pg edit1 req/s", "64x1");
  ASSERT_NE(edits, nullptr);
  EXPECT_EQ(edits->verdict, "read at --durability full");
}

TEST(GoalsTest, AServerVariantStandsForKiv5WhenThereIsNoPlainOne) {
  std::vector<ResultRow> rows = {Row("kiv5-nolog", "point", "1x1", 5000, 100),
                                 Row("pg", "point", "1x1", 9000, 200)};
  // The second argument names the way that takes kiv5's place, and the goal's text carries that
  // name. The ratio is 100 / 200 = 0.5.
  const auto goals = EvaluateGoals(rows, "kiv5-nolog", "full");
  const GoalResult* g = Find(goals, "kiv5-nolog point p50 / pg point p50", "1x1");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->verdict, "met");
}

TEST(GoalsTest, PlansParseAndBadOnesAreRefused) {
  std::vector<PlanEntry> plan;
  std::string error;
  // Spaces separate the entries, and two in a row do not make an empty entry. In each entry the
  // level comes before the colon and the workloads after it, separated by commas and kept in the
  // order given.
  ASSERT_TRUE(ParsePlan("1x1:point,info  64x8:edit1", &plan, &error)) << error;
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].level, (Level{1, 1}));
  EXPECT_EQ(plan[0].workloads, (std::vector<Workload>{Workload::kPoint, Workload::kInfo}));
  EXPECT_EQ(plan[1].level, (Level{64, 8}));
  EXPECT_EQ(plan[1].workloads, (std::vector<Workload>{Workload::kEdit1}));
  // These cover an empty plan, a missing level or workload list, a level without its "x" part, an
  // unknown workload, counts that are zero, negative or not numbers, and counts too large: 4097
  // before the "x" and 1025 after it.
  for (const char* bad : {"", "point", "1x1", "1x1:", "0x1:point", "1x0:point", "4097x1:point",
                          "1x1025:point", "1x1:poynt", "ax1:point", "1:point", "-1x1:point"}) {
    EXPECT_FALSE(ParsePlan(bad, &plan, &error)) << "'" << bad << "' was accepted";
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
}  // namespace kivbench
