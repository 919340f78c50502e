/*
 * Turns plan text into levels and workloads, and judges a run's figures against a fixed table of
 * ratio goals. EvaluateGoals finds two result rows per goal and level, divides one figure by the
 * other and attaches a verdict; FormatGoals and WriteGoalsCsv then write the results out. Level
 * names such as "64x1" join rows to goals, so LevelName must spell them exactly as the rows do. A
 * ratio of -1 marks a goal without figures, and both writers test for it.
 */
#include "bench/goals.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kivbench {

namespace {

// The ways that run in kivbench's own process, at one connection and depth 1 whatever the level.
bool InProcess(const std::string& way) {
  // A way not named here is looked up by level, and its rows add to the list of levels in
  // EvaluateGoals.
  return way == "sqlite" || way == "sqlite-reopen" || way == "kivdao";
}

const char* FigureName(Figure f) { return f == Figure::kP50 ? "p50" : "req/s"; }

// A lower p50 is better but a higher rps is, which is why each goal carries its own at_most.
double Value(const ResultRow& r, Figure f) { return f == Figure::kP50 ? r.p50_us : r.rps; }

// The row of `way` and `workload` at `level`; for an in-process way its one row.
const ResultRow* Lookup(const std::vector<ResultRow>& rows, const std::string& way,
                        const std::string& workload, const std::string& level) {
  // The first match wins. The pointer refers into `rows` and is valid only while that vector is
  // unchanged.
  for (const auto& r : rows) {
    if (r.way == way && r.workload == workload && (InProcess(way) || r.level == level)) return &r;
  }
  return nullptr;
}

// `spec` must format exactly one double; a result over 31 characters is cut.
std::string Format(double v, const char* spec) {
  char buf[32];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

// Strictly positive and not above `max`.
bool ParseCount(const std::string& text, int max, int* out) {
  // Five digits at most keep atoi within int, and digits alone rule out signs and blanks. "99999"
  // gets past this test and is refused by `max`, with *out already written.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::atoi(text.c_str());
  return *out >= 1 && *out <= max;
}

}  // namespace

std::string LevelName(const Level& level) {
  return std::to_string(level.connections) + "x" + std::to_string(level.depth);
}

bool ParsePlan(const std::string& text, std::vector<PlanEntry>* plan, std::string* error) {
  // On failure the plan keeps the groups parsed before the bad one, so callers must go by the
  // result.
  plan->clear();
  std::istringstream in(text);
  std::string group;
  while (in >> group) {
    const auto colon = group.find(':');
    // The first 'x' may lie in a workload name, which `x > colon` refuses. For "64x1:edit1", x is
    // 2 and colon is 4, giving "64" and "1".
    const auto x = group.find('x');
    PlanEntry entry;
    if (colon == std::string::npos || x == std::string::npos || x > colon ||
        !ParseCount(group.substr(0, x), 4096, &entry.level.connections) ||
        !ParseCount(group.substr(x + 1, colon - x - 1), 1024, &entry.level.depth)) {
      *error = "bad plan group '" + group +
               "' (CONNECTIONSxDEPTH:workload,..., connections 1..4096, depth 1..1024)";
      return false;
    }
    std::istringstream names(group.substr(colon + 1));
    std::string name;
    while (std::getline(names, name, ',')) {
      // Stray commas are tolerated, as in "point,,info"; a group left with no names at all is
      // refused below.
      if (name.empty()) continue;
      const auto w = ParseWorkload(name);
      if (!w) {
        *error = "unknown workload '" + name + "' in the plan";
        return false;
      }
      entry.workloads.push_back(*w);
    }
    if (entry.workloads.empty()) {
      *error = "no workloads in plan group '" + group + "'";
      return false;
    }
    plan->push_back(std::move(entry));
  }
  if (plan->empty()) *error = "empty plan";
  return !plan->empty();
}

std::vector<PlanEntry> GoalsPlan() {
  // Has to cover each workload and level that Goals() reads; otherwise a goal ends as "no figures"
  // or is read at another level.
  return {{{1, 1}, {Workload::kPoint, Workload::kInfo, Workload::kEdit1}},
          {{64, 1}, {Workload::kEdit1, Workload::kPoint}}};
}

const std::vector<Goal>& Goals() {
  // The first entry reads: kiv5's point p50 may be at most 0.7 times pg's, judged at 1x1. Level
  // {0, 0} applies everywhere, and a final true sets `durable`.
  static const std::vector<Goal> goals = {
      {"kiv5", "point", "pg", "point", Figure::kP50, true, 0.7, {1, 1}},
      {"kiv5", "point", "loopback", "point", Figure::kP50, true, 2.0, {1, 1}},
      {"kiv5", "info", "loopback", "point", Figure::kP50, true, 1.3, {1, 1}},
      {"kiv5", "point", "kivdao", "point", Figure::kRps, false, 0.5, {0, 0}},
      {"kivdao", "point", "sqlite", "point", Figure::kRps, false, 0.6, {0, 0}},
      {"kiv5", "edit1", "pg", "edit1", Figure::kRps, false, 1.0, {64, 1}, true},
  };
  return goals;
}

std::vector<GoalResult> EvaluateGoals(const std::vector<ResultRow>& rows, const std::string& server,
                                      const std::string& durability) {
  // The levels of the run, in the order they ran (in-process rows stand for every level).
  std::vector<std::string> levels;
  for (const auto& r : rows) {
    if (InProcess(r.way)) continue;
    bool seen = false;
    for (const auto& l : levels) seen = seen || l == r.level;
    if (!seen) levels.push_back(r.level);
  }
  // With in-process rows only there is no level to loop over; one empty name makes the loop run
  // once, and Lookup ignores it for those ways.
  if (levels.empty()) levels.push_back("");
  std::vector<GoalResult> out;
  for (const Goal& g : Goals()) {
    // Only the numerator is replaced, as no goal has kiv5 as its denominator.
    const std::string num_way = g.num_way == "kiv5" && !server.empty() ? server : g.num_way;
    GoalResult base;
    base.text = num_way + " " + g.num_workload + " " + FigureName(g.figure) + " / " + g.den_way +
                " " + g.den_workload + " " + FigureName(g.figure);
    base.bound = std::string(g.at_most ? "<= " : ">= ") + Format(g.target, "%g");
    if (g.level.connections > 0) base.bound += " at " + LevelName(g.level);
    const bool both_in_process = InProcess(num_way) && InProcess(g.den_way);
    // A goal of one level is shown at that level; at the others only when the run lacks it.
    bool has_level = false;
    for (const auto& l : levels) has_level = has_level || l == LevelName(g.level);
    bool any = false;
    for (const std::string& level : levels) {
      // In a run with 1x1 and 64x1, a 64x1 goal gives only its 64x1 row. In a run with 8x1 alone
      // it is still shown, with the verdict "read at 64x1".
      if (g.level.connections > 0 && has_level && level != LevelName(g.level)) continue;
      const ResultRow* num = Lookup(rows, num_way, g.num_workload, level);
      const ResultRow* den = Lookup(rows, g.den_way, g.den_workload, level);
      // A zero denominator counts as having no figure, which also keeps the division below
      // defined.
      if (num == nullptr || den == nullptr || Value(*den, g.figure) <= 0) continue;
      GoalResult r = base;
      r.level = both_in_process ? "" : level;
      r.ratio = Value(*num, g.figure) / Value(*den, g.figure);
      if (!both_in_process && g.level.connections > 0 && level != LevelName(g.level)) {
        r.verdict = "read at " + LevelName(g.level);
      } else if (g.durable && durability != "full") {
        r.verdict = "read at --durability full";
      } else {
        // The bound itself counts as met: 65 us over 100 us is 0.65, which meets "<= 0.7", and so
        // would 70 us.
        const bool met = g.at_most ? r.ratio <= g.target : r.ratio >= g.target;
        r.verdict = met ? "met" : "not met";
      }
      out.push_back(r);
      any = true;
      // Further levels would find the same two rows again.
      if (both_in_process) break;
    }
    if (!any) {
      GoalResult r = base;
      r.ratio = -1;
      r.verdict = "no figures";
      out.push_back(r);
    }
  }
  return out;
}

std::string FormatGoals(const std::vector<GoalResult>& goals) {
  std::ostringstream out;
  // snprintf cuts a longer line to fit, and its newline is lost with it.
  char line[256];
  std::snprintf(line, sizeof line, "%-42s %6s %9s  %-17s %s\n",
                " goal: ratio of this run's figures", "at", "measured", "bound", "verdict");
  out << line;
  for (const auto& g : goals) {
    std::snprintf(line, sizeof line, " %-41s %6s %9s  %-17s %s\n", g.text.c_str(), g.level.c_str(),
                  g.ratio >= 0 ? Format(g.ratio, "%.2f").c_str() : "-", g.bound.c_str(),
                  g.verdict.c_str());
    out << line;
  }
  return out.str();
}

bool WriteGoalsCsv(const std::string& path, const std::vector<GoalResult>& goals) {
  std::ofstream out(path, std::ios::trunc);
  out << "goal,level,ratio,bound,verdict\n";
  for (const auto& g : goals) {
    // Fields are not quoted, so way names, bounds and verdicts must stay free of commas.
    out << g.text << "," << g.level << "," << (g.ratio >= 0 ? Format(g.ratio, "%.4f") : "") << ","
        << g.bound << "," << g.verdict << "\n";
  }
  // A failed open leaves the stream in a failed state: the writes above do nothing and this gives
  // false.
  return static_cast<bool>(out);
}

}  // namespace kivbench
