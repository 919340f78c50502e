/*
 * Reads callgrind text one line at a time into sums per function name and per caller-callee pair,
 * then turns two such profiles into costs per request. ParseCallgrind carries the current
 * function, the pending callee and the column layout from one line to the next, so the order of
 * lines in the input matters. MatchFunctions and MatchCalls add up what a name pattern selects,
 * and Breakdown applies them to the stages of ServerStages, subtracting the small run from the
 * large one. FormatBreakdown prints the result and takes its first entry as the whole that shares
 * refer to.
 */
#include "bench/callgrind.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "bench/proc.h"

namespace kivbench {

namespace {

// "(12) name" defines id 12 as `name`; "(12)" refers to it; a plain name is itself.
std::string Resolve(const std::string& spec, std::map<std::string, std::string>* names) {
  // With "(12) main" the key "(12)" is stored, brackets included, and "main" comes back; a later
  // "(12)" then gives "main" too. An id that was never defined comes back unchanged, so its costs
  // still gather under one key.
  if (spec.empty() || spec[0] != '(') return spec;
  const auto close = spec.find(')');
  if (close == std::string::npos) return spec;
  const std::string id = spec.substr(0, close + 1);
  std::string rest = spec.substr(close + 1);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (!rest.empty()) {
    (*names)[id] = rest;
    return rest;
  }
  const auto it = names->find(id);
  return it != names->end() ? it->second : spec;
}

// Positions may be written relative to the line before, hence "+", "-" and "*" beside the digits.
// The parser drops empty lines before asking.
bool IsCostLine(const std::string& line) {
  const char c = line[0];
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*';
}

// The event costs of a cost line, after its `positions` position fields.
CgCost Costs(const std::string& line, int positions, int ir_index, int sys_index) {
  CgCost cost;
  std::istringstream in(line);
  std::string token;
  // The count is tested before the read, so no event token is swallowed once the positions are
  // skipped.
  for (int i = 0; i < positions && in >> token; ++i) {
  }
  // Events are numbered from the first token after the positions. With one position, ir_index 0
  // and sys_index 1, "16 400 2" gives ir 400 and syscalls 2. An index of -1 matches nothing, and
  // costs left off the end of a line stay 0.
  for (int i = 0; in >> token; ++i) {
    const double v = std::strtod(token.c_str(), nullptr);
    if (i == ir_index) cost.ir = v;
    if (i == sys_index) cost.syscalls = v;
  }
  return cost;
}

void Add(CgCost* to, const CgCost& c, double sign = 1) {
  to->ir += sign * c.ir;
  to->syscalls += sign * c.syscalls;
}

bool Matches(const std::string& name, const std::string& pattern) {
  // "jet::*" compares the first five characters; a shorter name compares unequal, and a lone "*"
  // matches any name.
  if (!pattern.empty() && pattern.back() == '*') {
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  // The bracket must follow directly: "A::Run" takes "A::Run(int)" but not "A::RunAll(int)".
  return name == pattern ||
         (name.size() > pattern.size() && name.compare(0, pattern.size(), pattern) == 0 &&
          name[pattern.size()] == '(');
}

std::string Fixed(double v, const char* spec) {
  if (v > -0.05 && v < 0.05) v = 0;  // no "-0.0" from differences that cancel
  char buf[32];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

}  // namespace

// Clears *out first and fills it as it goes, so after a false return it may hold part of a
// profile. Keys it does not know are skipped, which merges functions of the same name from
// different source files or objects.
bool ParseCallgrind(const std::string& text, CgProfile* out, std::string* error) {
  *out = CgProfile{};
  // Shared by fn= and cfn= lines: an id first defined as a callee is often only referred to when
  // its own block comes.
  std::map<std::string, std::string> fn_names;
  int positions = 1;
  int ir_index = -1;
  int sys_index = -1;
  bool have_summary = false;
  bool seen_events = false;
  std::string current;        // the function whose costs follow
  std::string callee;         // the function of the next calls= line
  double pending_calls = -1;  // >= 0: the next cost line is a call's inclusive cost
  CgCost self_sum;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (IsCostLine(line)) {
      // Until the events line is read, nobody knows which column is Ir, so such a line cannot be
      // used.
      if (!seen_events) continue;
      const CgCost c = Costs(line, positions, ir_index, sys_index);
      CgFunction& f = out->functions[current];
      // Example: fn=A, "5 10", cfn=B, "calls=3 20", "6 90" gives A self 10 and inclusive 100, the
      // pair A to B 90, and B 3 calls. The 90 stays out of A's self cost.
      if (pending_calls >= 0) {
        // A direct recursive call is already covered by the function's own lines; adding it would
        // count the same instructions again. The pair's entry below still records it.
        if (callee != current) Add(&f.inclusive, c);
        Add(&out->calls[current][callee], c);
        // A calls= line claims just one cost line; the next one is the function's own again.
        pending_calls = -1;
      } else {
        Add(&f.self, c);
        Add(&f.inclusive, c);
        // Sums self costs alone, since inclusive costs would count a callee once more for its
        // callers.
        Add(&self_sum, c);
      }
      continue;
    }
    const auto eq = line.find('=');
    const auto colon = line.find(':');
    // Whichever separator comes first decides the kind of line. "fn=ns::f" is an assignment
    // despite its colons, and "cmd: x --a=b" is a header despite its equals sign.
    if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
      const std::string key = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (key == "positions") {
        std::istringstream words(value);
        std::string w;
        // "instr line" gives 2, the number of leading fields that Costs skips.
        positions = 0;
        while (words >> w) ++positions;
      } else if (key == "events") {
        std::istringstream words(value);
        std::string w;
        // A later events line replaces the layout completely, so a column it lacks does not keep
        // its old index.
        ir_index = sys_index = -1;
        for (int i = 0; words >> w; ++i) {
          if (w == "Ir") ir_index = i;
          if (w == "sysCount") sys_index = i;
        }
        seen_events = true;
      } else if (key == "summary" || key == "totals") {
        // These lines carry no position fields, hence the 0. The first one met is kept, and it
        // needs the events line before it to know its columns.
        if (!have_summary) out->total = Costs(value, 0, ir_index, sys_index);
        have_summary = true;
      }
      continue;
    }
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "fn") {
      current = Resolve(value, &fn_names);
      // Creates the entry even when no cost line follows, so the function is present with zeros.
      out->functions[current];
    } else if (key == "cfn") {
      callee = Resolve(value, &fn_names);
    } else if (key == "calls") {
      // strtod stops at the blank: "3 20" gives 3 calls, and the target position after it is
      // ignored.
      pending_calls = std::strtod(value.c_str(), nullptr);
      // Counted for the callee, recursive calls included, although their cost is kept out of its
      // inclusive sum.
      out->functions[callee].calls += pending_calls;
    }
  }
  // Ir is required; without sysCount the system calls simply stay 0.
  if (!seen_events || ir_index < 0) {
    *error = "not a callgrind output file (no events line with Ir)";
    return false;
  }
  if (!have_summary) out->total = self_sum;
  return true;
}

bool ReadCallgrind(const std::string& path, CgProfile* out, std::string* error) {
  std::string text;
  if (!ReadText(path, &text)) {
    *error = "cannot read " + path;
    return false;
  }
  if (!ParseCallgrind(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// A pattern without a match gives zeros. Inclusive costs are added as they stand, so when one
// matched function calls another, the inner cost is in both terms; patterns for a stage should be
// chosen with that in mind.
CgFunction MatchFunctions(const CgProfile& profile, const std::string& pattern) {
  CgFunction sum;
  for (const auto& [name, f] : profile.functions) {
    if (!Matches(name, pattern)) continue;
    Add(&sum.self, f.self);
    Add(&sum.inclusive, f.inclusive);
    sum.calls += f.calls;
  }
  return sum;
}

// Looks at direct pairs alone: a callee reached through a function in between is not counted for
// the outer caller.
CgCost MatchCalls(const CgProfile& profile, const std::string& caller, const std::string& callee) {
  CgCost sum;
  for (const auto& [from, targets] : profile.calls) {
    if (!Matches(from, caller)) continue;
    for (const auto& [to, cost] : targets) {
      if (Matches(to, callee)) Add(&sum, cost);
    }
  }
  return sum;
}

// The workload changes just the engine and reply functions; the other stages are the same for all.
// A workload not named in the chain below falls through to the editing engine.
std::vector<CgStage> ServerStages(Workload w) {
  const bool read = w == Workload::kPoint || w == Workload::kRange || w == Workload::kStored;
  const char* engine = read                     ? "_ReadDate"
                       : w == Workload::kScript ? "_ScrptRun"
                       : w == Workload::kInfo   ? "TKivQueryExecutor::ExecuteInfo"
                                                : "_EditDate";
  const char* reply =
      read ? "TKivResultBuilder::BuildTableReply" : "TKivResultBuilder::BuildMessageReply";
  // The transport's threads: the read of a request (its frame cut out and handed over), the
  // reply written, and the rest (waiting in epoll and being woken, the read system call). A
  // reply that is next in line is written by the worker's own call of SendFromServer (Deliver);
  // the rest by the connection's asynchronous send.
  const char* frames = "kiv::net::Connection::ProcessInput";
  const char* write = "kiv::net::Connection::Deliver";
  const char* write_done = "asio::detail::reactive_socket_send_op<*";
  // The engine's parts. The engine layer (dao::) calls SQLite for the request's statements; the
  // dialect translator (jet::) looks up field types with SQLite calls of its own.
  const char* kTranslate = "jet::Translate";
  const char* kRows = "TDAOTran::Translate";
  // Taken off the translation's row and shown as a row of its own, so that SQLite work is not
  // counted in both.
  const std::pair<std::string, std::string> kJetSqlite{"jet::*", "sqlite3_*"};
  const std::pair<std::string, std::string> kPrepare{"dao::*", "sqlite3_prepare*"};
  const std::pair<std::string, std::string> kStep{"dao::*", "sqlite3_step*"};
  const std::pair<std::string, std::string> kExec{"dao::*", "sqlite3_exec*"};
  const std::pair<std::string, std::string> kFinalize{"dao::*", "sqlite3_finalize*"};
  // Fields in order: label, plus, minus, minus_calls, plus_calls. The "rest of the engine" row
  // subtracts kTranslate whole, which already contains its SQLite calls, so kJetSqlite must not be
  // subtracted there again.
  return {
      {"transport threads, all of it", {"asio::detail::scheduler::run*"}, {}, {}, {}},
      {"  request frames cut out and handed over", {frames}, {"TKivWQ::Put"}, {}, {}},
      {"  queueing: copy, queue, wake the worker", {"TKivWQ::Put"}, {}, {}, {}},
      {"  reply written (place filled, send)", {write, write_done}, {}, {}, {}},
      {"  epoll waits, wake-ups, reads",
       {"asio::detail::scheduler::run*"},
       {frames, write, write_done},
       {},
       {}},
      {"reply writer thread (replies handed over by the worker)",
       {"kiv::net::ReplyWriter::Run"},
       {},
       {},
       {}},
      {"worker thread, all of it", {"TKivWorkerQueryThread::Execute"}, {}, {}, {}},
      {"  its wait and wake-up, queue look-ups",
       {"TKivWorkerQueryThread::Execute"},
       {"TKivQueryExecutor::ExecuteFirst"},
       {},
       {}},
      {"  data worker (one request)", {"TKivDataWorker::Process"}, {}, {}, {}},
      {"    opening (_InitDBDAO)", {"_InitDBDAO"}, {}, {}, {}},
      {std::string("    engine (") + engine + ")", {engine}, {}, {}, {}},
      {"      dialect translation, without its SQLite calls", {kTranslate}, {}, {kJetSqlite}, {}},
      {"      the translation's field-type look-ups (SQLite)", {}, {}, {}, {kJetSqlite}},
      {"      SQLite prepare", {}, {}, {}, {kPrepare}},
      {"      SQLite step", {}, {}, {}, {kStep}},
      {"      SQLite exec (BEGIN, COMMIT)", {}, {}, {}, {kExec}},
      {"      SQLite finalize", {}, {}, {}, {kFinalize}},
      {"      rows into the result set", {kRows}, {}, {}, {}},
      {"      rest of the engine (own work, column reads)",
       {engine},
       {kTranslate, kRows},
       {kPrepare, kStep, kExec, kFinalize},
       {}},
      {"    closing (_FreeDBDAO)", {"_FreeDBDAO"}, {}, {}, {}},
      {"    reply building", {reply}, {}, {}, {}},
      {"    log lines (time stamps, checks of the name, writes)",
       {"TKivMessager::Write", "TKivMessager::WriteLines", "kiv::sys::LogTime*"},
       {},
       {},
       {}},
      {"  reply handed to the transport", {"TKivWQ::SendReply"}, {}, {}, {}},
  };
}

// Start-up cost is in both runs and cancels. With 5,000,000 instructions for 100 requests and
// 9,000,000 for 300, a request costs 4,000,000 / 200 = 20,000.
std::vector<CgStageCost> Breakdown(const std::vector<CgStage>& stages, const CgProfile& small,
                                   std::uint64_t small_n, const CgProfile& large,
                                   std::uint64_t large_n) {
  std::vector<CgStageCost> out;
  // The counts are unsigned, so they are compared before subtracting; otherwise a smaller large_n
  // would wrap to a huge number. With n at 1 the figures are plain differences.
  const double n = large_n > small_n ? static_cast<double>(large_n - small_n) : 1.0;
  CgStageCost whole;
  whole.label = "the whole server process";
  whole.ir = (large.total.ir - small.total.ir) / n;
  whole.syscalls = (large.total.syscalls - small.total.syscalls) / n;
  whole.found = true;
  // Must stay first: FormatBreakdown divides by the front entry.
  out.push_back(whole);
  for (const CgStage& stage : stages) {
    CgStageCost c;
    c.label = stage.label;
    for (std::size_t i = 0; i < stage.plus.size(); ++i) {
      const CgFunction a = MatchFunctions(small, stage.plus[i]);
      const CgFunction b = MatchFunctions(large, stage.plus[i]);
      // Judged by the large run alone; the minus patterns have no say in it.
      c.found = c.found || b.calls > 0 || b.inclusive.ir > 0;
      c.ir += (b.inclusive.ir - a.inclusive.ir) / n;
      c.syscalls += (b.inclusive.syscalls - a.inclusive.syscalls) / n;
      // Calls come from the first pattern alone, as adding calls of different functions would give
      // no meaningful count.
      if (i == 0) c.calls = (b.calls - a.calls) / n;
    }
    for (const std::string& m : stage.minus) {
      const CgFunction a = MatchFunctions(small, m);
      const CgFunction b = MatchFunctions(large, m);
      c.ir -= (b.inclusive.ir - a.inclusive.ir) / n;
      c.syscalls -= (b.inclusive.syscalls - a.inclusive.syscalls) / n;
    }
    // One loop serves both lists, with the sign choosing between subtracting and adding.
    for (const auto& [sign, list] :
         {std::pair{-1.0, &stage.minus_calls}, std::pair{1.0, &stage.plus_calls}}) {
      for (const auto& [caller, callee] : *list) {
        const CgCost a = MatchCalls(small, caller, callee);
        const CgCost b = MatchCalls(large, caller, callee);
        c.ir += sign * (b.ir - a.ir) / n;
        c.syscalls += sign * (b.syscalls - a.syscalls) / n;
        // A stage with an empty plus list, such as "SQLite step", can be found through this line
        // alone.
        if (sign > 0) c.found = c.found || b.ir > 0;
      }
    }
    out.push_back(c);
  }
  return out;
}

double PreparesPerRequest(const CgProfile& small, std::uint64_t small_n, const CgProfile& large,
                          std::uint64_t large_n) {
  // The same divisor as in Breakdown: 520 prepares against 120, over 200 more requests, gives 2.
  const double n = large_n > small_n ? static_cast<double>(large_n - small_n) : 1.0;
  return (MatchFunctions(large, "sqlite3_prepare*").calls -
          MatchFunctions(small, "sqlite3_prepare*").calls) /
         n;
}

std::string FormatBreakdown(const std::vector<CgStageCost>& costs) {
  std::ostringstream out;
  // snprintf cuts a line that would not fit, so a very long label shortens the row instead of
  // overrunning it.
  char line[256];
  std::snprintf(line, sizeof line, "%-52s %13s %8s %13s\n", "part of the road (per request)",
                "instructions", "share", "system calls");
  out << line;
  const double whole = costs.empty() ? 0 : costs.front().ir;
  for (const auto& c : costs) {
    // Dashes tell a stage missing from the profile apart from one that ran and cost nothing.
    if (!c.found) {
      std::snprintf(line, sizeof line, "%-52s %13s %8s %13s\n", c.label.c_str(), "-", "-", "-");
    } else {
      // The temporary strings live until the end of this statement, so their c_str() pointers hold
      // for the call but must not be kept.
      std::snprintf(line, sizeof line, "%-52s %13s %8s %13s\n", c.label.c_str(),
                    Fixed(c.ir, "%.0f").c_str(),
                    whole > 0 ? (Fixed(100.0 * c.ir / whole, "%.1f") + " %").c_str() : "-",
                    Fixed(c.syscalls, "%.1f").c_str());
    }
    out << line;
  }
  return out.str();
}

}  // namespace kivbench
