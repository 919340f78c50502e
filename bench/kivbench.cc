// kivbench: loads the request server and compares it, on the same generated data and the same
// workloads, with SQLite in this process (the engine's own cost), the engine library in this
// process, a PostgreSQL server started for the run, and the bare loopback round trip to an echo
// peer (the floor under any server). Prints one side-by-side table with the goals read from it
// and writes it as CSV and as a PNG chart. docs/benchmarks.md describes the options and the
// method. Started as "kivbench --echo-peer ..." it is the loopback way's echo peer instead.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "bench/cpus.h"
#include "bench/dataset.h"
#include "bench/driver.h"
#include "bench/echo_peer.h"
#include "bench/goals.h"
#include "bench/kiv_way.h"
#include "bench/pg_server.h"
#include "bench/pg_way.h"
#include "bench/proc.h"
#include "bench/profile.h"
#include "bench/report.h"
#include "bench/ways.h"

namespace kivbench {
namespace {

// Codes Main and Profile return themselves: 0 for success, 1 for something that failed while
// running, 2 for arguments they reject, 3 for this case, and 130 after a stop request. Errors
// found by CLI11 while parsing leave with that library's own codes.
constexpr int kExitUnavailable = 3;  // a requested way cannot run here (no PostgreSQL, no kiv5)

// Main binds the fields to command-line options, so an initial value here is also the default that
// capture_default_str puts into the help text. An empty string stands for "not given": Main tests
// plan, mix and profile that way to choose the kind of run, and fills in temp_base and kiv_bin
// after parsing when they are still empty.
struct Options {
  std::string ways = "loopback,sqlite,kivdao,kiv5,kiv5-nolog,pg,kiv5-pg";
  std::string workloads = "point,range,stored,edit1,edit10,script,info";
  std::string mix;
  std::string plan;
  bool goals = false;
  int contend = 0;
  int cpus = 0;
  int processes = 1;
  std::size_t loopback_reply = kPointReplyBytes;
  std::string kiv_launcher;
  std::string profile;
  int connections = 4;
  int depth = 1;
  // Zero means no limit by count, so that a phase ends by time; in Profile, zero keeps the default
  // of ProfileSettings.
  std::uint64_t requests = 0;
  double seconds = 3;
  int warmup = 20;
  std::int64_t rows = 10000;
  int note_size = 200;
  std::string durability = "full";
  std::string journal = "wal";
  std::string out_dir = ".";
  std::string csv = "kivbench.csv";
  std::string png = "kivbench.png";
  std::string table = "kivbench.txt";
  std::string goals_csv = "kivbench-goals.csv";
  std::string temp_base;
  std::string kiv_bin;
  std::string pg_bin;
  std::string pg_user = "postgres";
  bool skip_missing = false;
  bool keep = false;
  std::uint64_t seed = 1;
};

// Only asks for a stop. The loops in Main poll StopRequested(), so an interrupted run still goes
// through the normal exit path, with the results gathered so far printed and destructors run.
void OnSignal(int) { Stop(); }

// An empty name stays empty and an absolute one is kept; anything else goes under out_dir, so
// "kivbench.csv" with the default directory becomes "./kivbench.csv".
std::string OutPath(const Options& o, const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return o.out_dir + "/" + name;
}

// Empty items are dropped, so "pg,,kiv5," gives two names. Blanks are not trimmed: "pg, kiv5"
// gives " kiv5" with its leading blank, which matches no way or workload name that Main compares
// it with.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Parses "point:5,range:1" (a weight defaults to 1).
bool ParseMix(const std::string& text, std::vector<std::pair<Workload, int>>* mix,
              std::string* error) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const auto colon = item.find(':');
    // Without a colon, find gives npos, and substr(0, npos) is the whole item.
    const std::string name = item.substr(0, colon);
    // atoi gives 0 for text that does not start with a number, so "point:x" is refused by the
    // check below, just as "point:0" and "point:-1" are.
    const int weight = colon == std::string::npos ? 1 : std::atoi(item.c_str() + colon + 1);
    const auto w = ParseWorkload(name);
    // A failure returns at once; entries parsed before the bad one stay in *mix, so the caller
    // must not use it after false.
    if (!w || weight <= 0) {
      *error = "bad mix entry '" + item + "'";
      return false;
    }
    mix->push_back({*w, weight});
  }
  // Reached with nothing added when the text holds only commas, because empty items are skipped
  // above.
  if (mix->empty()) *error = "empty mix";
  return !mix->empty();
}

// %g drops trailing zeros: 3 prints as "3" and 0.5 as "0.5", where std::to_string would give
// "3.000000".
std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Builds the lines above the table from the options and the plan. It reads the CPU split through
// CurrentSplit(), so UseSplit must have been called before for the pinning to be mentioned.
std::string Header(const Options& o, const std::vector<PlanEntry>& plan) {
  std::ostringstream h;
  // Zero-filled, and gethostname is given one byte less than the size, so the text ends in a null
  // even when the name is cut short or the call fails.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  const std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  std::string load;
  // One entry covers the -c/-d run and the mixed run, as Main makes a single entry for both; with
  // several levels each is listed by its name instead.
  if (plan.size() == 1) {
    load = "connections " + std::to_string(plan[0].level.connections) + ", depth " +
           std::to_string(plan[0].level.depth);
  } else {
    load = "levels (connections x depth)";
    for (const auto& e : plan) load += " " + LevelName(e.level);
  }
  // The two limits are joined only when both are set: 500 requests and 3 seconds read "per
  // workload 500 requests or 3 s", while zero requests leave just "3 s".
  h << "kivbench " << when << " on " << host << ", " << std::thread::hardware_concurrency()
    << " cores; " << o.rows << " rows; " << load << "; per workload "
    << (o.requests ? std::to_string(o.requests) + " requests" : "")
    << (o.requests && o.seconds > 0 ? " or " : "")
    << (o.seconds > 0 ? Seconds(o.seconds) + " s" : "") << "; durability " << o.durability
    << (o.contend > 0 ? "; " + std::to_string(o.contend) + " busy processes contending for the CPUs"
                      : "")
    << (CurrentSplit().active ? "; " + DescribeSplit(CurrentSplit()) : std::string()) << "\n"
    << "in-process ways (sqlite, kivdao) run one connection at depth 1; "
       "info is the server's information request, elsewhere SELECT 1; loopback is a point "
       "read's round trip to an echo peer\n";
  return h.str();
}

// Turns a way's name into server settings: the names differ only in the switches set below, and
// everything else comes from the options alike. The engine and the launcher keep their defaults
// here; Main sets them afterwards where a way needs them.
KivServerSettings ServerSettings(const Options& o, const std::string& way_name, const TempDir& work,
                                 const std::string& master) {
  KivServerSettings ks;
  ks.bin_dir = o.kiv_bin;
  ks.temp_base = work.path();
  ks.db_source = master;
  ks.name = way_name;
  ks.rows = o.rows;
  ks.keep = o.keep;
  ks.durability = o.durability;
  // The other ways keep the defaults of KivServerSettings, where SaveLog is on and SaveUserLog is
  // off.
  if (way_name == "kiv5-nolog") {
    ks.save_log = 0;
    ks.save_user_log = 0;
  }
  ks.tls = way_name == "kiv5-tls";
  // Zero asks for one worker per processor, so kiv5-mp ignores --processes; the other names follow
  // it.
  ks.processes = way_name == "kiv5-mp" ? 0 : o.processes;
  ks.writer_lock = way_name != "kiv5-nowl";
  return ks;
}

// --profile: the breakdown of one request instead of the comparison.
int Profile(const Options& o, bool ways_given, const TempDir& work, const std::string& master) {
  const auto w = ParseWorkload(o.profile);
  if (!w) {
    std::fprintf(stderr, "kivbench: unknown workload '%s'\n", o.profile.c_str());
    return 2;
  }
  const std::vector<std::string> ways = SplitList(o.ways);
  // The default list of ways starts with "loopback", so o.ways counts only when the user gave
  // --ways; then its first name is taken and the rest are ignored.
  const std::string way_name = ways_given && !ways.empty() ? ways.front() : "kiv5";
  if (way_name != "kiv5" && way_name != "kiv5-nolog") {
    std::fprintf(stderr, "kivbench: --profile runs kiv5 or kiv5-nolog, not '%s'\n",
                 way_name.c_str());
    return 2;
  }
  ProfileSettings ps;
  ps.workload = *w;
  ps.server = ServerSettings(o, way_name, work, master);
  ps.work_dir = work.path();
  // Set before ps.small, which is derived from it: 500 requests give a small run of 100, 1000 or
  // more give 200, and 30 give 10 because a fifth would be only 6.
  if (o.requests > 0) ps.requests = o.requests;
  // The smaller run only has to be past the start-up; a fifth of the difference, 10 to 200.
  ps.small = std::clamp<std::uint64_t>(ps.requests / 5, 10, 200);
  ps.warmup = o.warmup;
  std::string report, error;
  bool unavailable = false;
  // A stop request can also make the run fail, so it is checked first: the message says
  // "interrupted" and the code is 130, ahead of "unavailable" (3) and any other failure (1).
  if (!RunProfile(ps, &report, &error, &unavailable)) {
    std::fprintf(stderr, "kivbench: %s\n", StopRequested() ? "interrupted" : error.c_str());
    return StopRequested() ? 130 : unavailable ? kExitUnavailable : 1;
  }
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  if (!o.table.empty() && !WriteText(OutPath(o, o.table), report)) {
    std::fprintf(stderr, "kivbench: cannot write %s\n", OutPath(o, o.table).c_str());
    return 1;
  }
  return StopRequested() ? 130 : 0;
}

// Settles the options, turns them into a list of phases, generates one master database, then takes
// the ways one after the other: start it, run the phases on it, stop it. The results are flattened
// into rows at the end, and the table, the goals, the CSV files and the chart are all made from
// those same rows. Arguments are mostly checked before the database is generated, as generating
// and starting servers is the slow part.
int Main(int argc, char** argv) {
  Options o;
  CLI::App app{"kivbench: the request server side by side with SQLite in-process and PostgreSQL"};
  // An option given twice takes its last value, so that a script's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--ways", o.ways,
                 "ways to run: loopback, sqlite, sqlite-reopen, kivdao, kiv5, kiv5-nolog, "
                 "kiv5-tls, kiv5-mp (one worker process per processor), kiv5-nowl (kiv5 without "
                 "the writer lock), pg, kiv5-pg")
      ->capture_default_str();
  app.add_option("--plan", o.plan,
                 "levels and their workloads instead of -c, -d and --workloads, e.g. "
                 "\"1x1:point,info 64x1:point\" (connections x depth)");
  app.add_flag("--goals", o.goals,
               "the run the goals are read from: the ways " + std::string(kGoalsWays) +
                   " and the plan \"1x1:point,info,edit1 64x1:edit1,point\" (unless --ways or "
                   "--plan say otherwise); prints the goals and the main figures only");
  app.add_option("--contend", o.contend,
                 "processes that keep a CPU busy each during every phase (0: none)")
      ->check(CLI::Range(0, 4096))
      ->capture_default_str();
  app.add_option("--cpus", o.cpus,
                 "pin every server process (kiv5 and its siblings, PostgreSQL's postmaster and "
                 "backends, the echo peer) to this many CPUs and the client threads to the "
                 "others, when there are others (0: no pinning)")
      ->check(CLI::Range(0, CPU_SETSIZE))
      ->capture_default_str();
  app.add_option("--loopback-reply", o.loopback_reply,
                 "payload bytes of the echo peer's reply (a point read's reply)")
      ->check(CLI::Range(static_cast<std::size_t>(0), kEchoMaxReply))
      ->capture_default_str();
  app.add_option("--profile", o.profile,
                 "instead of the comparison: where one request of this workload goes inside the "
                 "server, from two runs under callgrind (-n: requests between them, default "
                 "1000; --ways: kiv5 or kiv5-nolog)");
  app.add_option("--kiv-launcher", o.kiv_launcher,
                 "command the kiv5 ways' server is started under, words separated by blanks "
                 "(e.g. \"valgrind --tool=callgrind\")");
  app.add_option("--workloads", o.workloads,
                 "workloads, each its own phase: point, range, stored, edit1, edit10, script, info")
      ->capture_default_str();
  app.add_option("--mix", o.mix,
                 "one mixed phase instead, weights per workload, e.g. point:8,range:1,edit1:1");
  app.add_option("--processes", o.processes,
                 "worker processes of the kiv5 and kiv5-nolog ways' server (kiv5.ini "
                 "Pipeline/Processes; 0: one per processor)")
      ->check(CLI::Range(0, 64))
      ->capture_default_str();
  app.add_option("-c,--connections", o.connections, "client connections")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  app.add_option("-d,--depth", o.depth, "requests in flight per connection")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  app.add_option("-n,--requests", o.requests, "requests per phase (0: bounded by time only)")
      ->capture_default_str();
  app.add_option("-t,--seconds", o.seconds, "seconds per phase (0: bounded by requests only)")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--warmup", o.warmup, "unmeasured requests per connection before a phase")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app.add_option("--rows", o.rows, "rows in the generated table")
      ->check(CLI::Range(static_cast<std::int64_t>(200), static_cast<std::int64_t>(100000000)))
      ->capture_default_str();
  app.add_option("--note-size", o.note_size, "declared size of the longest text column")
      ->check(CLI::Range(2, 4000))
      ->capture_default_str();
  app.add_option("--durability", o.durability,
                 "full: sync every commit; normal: SQLite synchronous=NORMAL, PostgreSQL "
                 "synchronous_commit=off; off: no syncing at all")
      ->check(CLI::IsMember({"full", "normal", "off"}))
      ->capture_default_str();
  app.add_option("--journal", o.journal, "journal mode of the generated SQLite file")
      ->check(CLI::IsMember({"delete", "wal"}))
      ->capture_default_str();
  app.add_option("--out-dir", o.out_dir, "directory for the CSV, the PNG and the table")
      ->capture_default_str();
  app.add_option("--csv", o.csv, "CSV file (relative to --out-dir)")->capture_default_str();
  app.add_option("--png", o.png, "PNG chart (relative to --out-dir; empty: none)")
      ->capture_default_str();
  app.add_option("--table", o.table, "text table (relative to --out-dir)")->capture_default_str();
  app.add_option("--goals-csv", o.goals_csv,
                 "the goals as CSV (relative to --out-dir; empty: none)")
      ->capture_default_str();
  app.add_option("--tmp", o.temp_base, "where temporary directories go (default $TMPDIR or /tmp)");
  app.add_option("--kiv-bin", o.kiv_bin,
                 "ready-to-run directory with kiv5, kivdao.so, netlnk2.so (default: beside "
                 "kivbench)");
  app.add_option("--pg-bin", o.pg_bin,
                 "PostgreSQL binaries (default: newest under "
                 "/usr/lib/postgresql/*/bin)");
  app.add_option("--pg-user", o.pg_user, "user PostgreSQL runs as when kivbench is root")
      ->capture_default_str();
  app.add_flag("--skip-missing", o.skip_missing,
               "leave out a way that cannot run here instead of failing");
  app.add_flag("--keep", o.keep, "keep the temporary directories (logs) for inspection");
  app.add_option("--seed", o.seed, "seed of the key choice")->capture_default_str();
  // The macro returns from Main on a parse error and also after --help. The code below can
  // therefore rely on the ranges and the fixed word lists checked above.
  CLI11_PARSE(app, argc, argv);

  // Done before any server or client session is started, so that the split is known by the time
  // they are. Zero leaves the split unset, and the header then says nothing about pinning.
  if (o.cpus > 0) {
    CpuSplit split;
    std::string cpu_error;
    if (!SplitCpus(o.cpus, &split, &cpu_error)) {
      std::fprintf(stderr, "kivbench: %s\n", cpu_error.c_str());
      return 2;
    }
    UseSplit(split);
  }

  if (o.temp_base.empty()) {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    o.temp_base = t != nullptr && *t != 0 ? t : "/tmp";
  }
  if (o.kiv_bin.empty()) o.kiv_bin = ProgramDir();

  // Value-initialised, so no signal is blocked in the handler and SA_RESTART is not set: a
  // blocking system call in the interrupted thread can return with EINTR instead of being resumed.
  // SIGPIPE is ignored further down, so writing to a peer that has gone gives an error return
  // rather than ending the whole process.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  // app.count tells an option the user typed from one holding its default, so --goals replaces
  // only what was not given. The plan is also left empty when --mix is given; otherwise the check
  // below would refuse --goals together with --mix.
  if (o.goals) {
    if (app.count("--ways") == 0) o.ways = kGoalsWays;
    if (app.count("--plan") == 0 && o.mix.empty()) o.plan = "1x1:point,info,edit1 64x1:edit1,point";
  }
  if (!o.mix.empty() && !o.plan.empty()) {
    std::fprintf(stderr, "kivbench: --mix and --plan exclude each other\n");
    return 2;
  }
  // The levels and their workloads: --plan, or the workloads at -c and -d.
  std::vector<PlanEntry> plan;
  if (!o.plan.empty()) {
    if (!ParsePlan(o.plan, &plan, &error)) {
      std::fprintf(stderr, "kivbench: %s\n", error.c_str());
      return 2;
    }
  } else {
    // With --mix the workload list of this entry stays empty, but the entry is still added,
    // because the header and the chart title read the level from plan[0].
    PlanEntry e;
    e.level = {o.connections, o.depth};
    if (o.mix.empty()) {
      for (const auto& name : SplitList(o.workloads)) {
        const auto w = ParseWorkload(name);
        if (!w) {
          std::fprintf(stderr, "kivbench: unknown workload '%s'\n", name.c_str());
          return 2;
        }
        e.workloads.push_back(*w);
      }
    }
    plan.push_back(e);
  }

  std::vector<PhaseSpec> phases;
  // Holds the limits, warm-up, seed and contention that are the same for every phase; each phase
  // below copies it and adds its level and its mix.
  PhaseSpec base;
  base.requests = o.requests;
  base.seconds = o.seconds;
  base.warmup = o.warmup;
  base.seed = o.seed;
  base.contend = o.contend;
  if (!o.mix.empty()) {
    PhaseSpec p = base;
    p.connections = o.connections;
    p.depth = o.depth;
    if (!ParseMix(o.mix, &p.mix, &error)) {
      std::fprintf(stderr, "kivbench: %s\n", error.c_str());
      return 2;
    }
    phases.push_back(p);
  } else {
    // Levels are the outer loop, so the phases follow the order of the plan: "1x1:point,info
    // 64x1:point" gives point and info at 1x1, then point at 64x1.
    for (const PlanEntry& e : plan) {
      for (Workload w : e.workloads) {
        PhaseSpec p = base;
        p.connections = e.level.connections;
        p.depth = e.level.depth;
        // A single workload is a mix of one entry; with nothing beside it, the weight of 1 means
        // every request.
        p.mix = {{w, 1}};
        phases.push_back(p);
      }
    }
  }
  std::vector<std::string> launcher;
  {
    // Splits at white space only, with no quoting, so an argument that itself contains a blank
    // cannot be passed. An empty option leaves the list empty, which means no launcher.
    std::istringstream words(o.kiv_launcher);
    std::string word;
    while (words >> word) launcher.push_back(word);
  }

  // Declared ahead of the loop over the ways, so it is destroyed after the servers and databases
  // that live beneath its path.
  TempDir work(o.temp_base, "kivbench-");
  if (!work.ok()) {
    std::fprintf(stderr, "kivbench: cannot make a temporary directory under %s\n",
                 o.temp_base.c_str());
    return 1;
  }
  if (o.keep) work.Keep();
  // Passable for others: as root, PostgreSQL runs as its own user in a directory beneath.
  ::chmod(work.path().c_str(), 0711);

  // The same specification goes to CreateSqliteDb here and to PgServer::Start in the loop, which
  // is what keeps the rows equal on both sides.
  DataSpec data;
  data.rows = o.rows;
  data.note_size = o.note_size;
  const std::string master = work.File("master.db");
  std::fprintf(stderr, "kivbench: generating %lld rows\n", static_cast<long long>(o.rows));
  if (!CreateSqliteDb(master, data, o.journal, &error)) {
    std::fprintf(stderr, "kivbench: %s\n", error.c_str());
    return 1;
  }
  const std::string sqlite_sync = o.durability == "full"     ? "FULL"
                                  : o.durability == "normal" ? "NORMAL"
                                                             : "OFF";

  // Placed after the master file exists and before any way is started, as the profile replaces the
  // whole comparison.
  if (!o.profile.empty()) return Profile(o, app.count("--ways") > 0, work, master);

  std::vector<PhaseResult> results;
  int status = 0;
  for (const std::string& way_name : SplitList(o.ways)) {
    if (StopRequested()) break;
    // Every way starts from its own copy of the same generated file.
    const std::string db = work.File(way_name + ".db");
    // The order of these two matters: locals are destroyed in reverse, so on an early exit from
    // the loop body the way goes first and the PostgreSQL server it may be connected to goes after
    // it.
    std::unique_ptr<PgServer> pg;
    std::unique_ptr<Way> way;
    // The string is shared by all the ways, so it is emptied to keep one way's message out of the
    // next one's report.
    error.clear();
    if (way_name == "loopback") {
      LoopbackSettings ls;
      ls.program = ProgramPath();
      ls.temp_base = work.path();
      ls.reply_bytes = o.loopback_reply;
      ls.rows = o.rows;
      way = MakeLoopbackWay(ls, &error);
    } else if (way_name == "sqlite" || way_name == "sqlite-reopen") {
      // When the copy fails, way stays null and error holds the reason; the common check after
      // this chain reports it like a failed start.
      if (CopyFile(master, db, &error)) {
        way = MakeSqliteWay({db, sqlite_sync, way_name == "sqlite-reopen", o.rows});
      }
    } else if (way_name == "kivdao") {
      if (CopyFile(master, db, &error)) {
        way = MakeDaoWay({o.kiv_bin + "/kivdao.so", db, o.rows}, &error);
      }
    } else if (way_name == "pg" || way_name == "kiv5-pg") {
      PgServerSettings ps;
      ps.bin_dir = o.pg_bin;
      ps.temp_base = work.path();
      ps.run_as = o.pg_user;
      // The server is started once for all phases, so its limit must fit the largest level: a plan
      // reaching 64 connections with -c at 4 gives 64 + 10 = 74. The extra ten leave room for
      // connections beyond those of the phases.
      int most = o.connections;
      for (const PhaseSpec& spec : phases) most = std::max(most, spec.connections);
      ps.max_connections = most + 10;
      ps.durability = o.durability;
      pg = std::make_unique<PgServer>(ps);
      std::fprintf(stderr, "kivbench: starting PostgreSQL\n");
      // For kiv5-pg the database must be up first, because the kiv5 server's settings take the
      // connection string from it.
      if (pg->Start(data, &error)) {
        if (way_name == "pg") {
          way = MakePgWay(*pg, o.rows);
        } else {
          KivServerSettings ks = ServerSettings(o, way_name, work, master);
          ks.engine = "kivpg.so";
          ks.pg_conninfo = pg->ConnInfo();
          ks.launcher = launcher;
          std::fprintf(stderr, "kivbench: starting %s\n", way_name.c_str());
          way = MakeKivWay(ks, &error);
        }
      }
    } else if (way_name == "kiv5" || way_name == "kiv5-nolog" || way_name == "kiv5-tls" ||
               way_name == "kiv5-mp" || way_name == "kiv5-nowl") {
      KivServerSettings ks = ServerSettings(o, way_name, work, master);
      ks.launcher = launcher;
      std::fprintf(stderr, "kivbench: starting %s\n", way_name.c_str());
      way = MakeKivWay(ks, &error);
    } else {
      std::fprintf(stderr, "kivbench: unknown way '%s'\n", way_name.c_str());
      return 2;
    }
    // All failures to start end here. With --skip-missing the way is left out and the exit status
    // is not touched; without it the loop ends, but the results of the ways already run are still
    // printed and written.
    if (way == nullptr) {
      std::fprintf(stderr, "kivbench: %s is not available: %s\n", way_name.c_str(), error.c_str());
      if (!o.skip_missing) {
        status = kExitUnavailable;
        break;
      }
      continue;
    }
    // A way that runs fewer connections or a smaller depth than a level asks for (the in-process
    // ways) runs each of its phases once.
    std::set<std::string> done;
    for (const PhaseSpec& spec : phases) {
      if (StopRequested()) break;
      // The key is the mix plus the level the way can really run. If a way allows one connection
      // at depth 1, a workload planned at 1x1 and 64x1 gives the same key ending in "1x1" twice,
      // and insert reports the second as already present.
      std::string key;
      for (const auto& [w, weight] : spec.mix) {
        key += std::string(WorkloadName(w)) + ":" + std::to_string(weight) + ",";
      }
      key += std::to_string(std::clamp(spec.connections, 1, way->MaxConnections())) + "x" +
             std::to_string(std::clamp(spec.depth, 1, way->MaxDepth()));
      if (!done.insert(key).second) continue;
      PhaseResult r = RunPhase(*way, spec, o.rows);
      // A failed phase sets the status but does not end the way: its result is kept with the
      // others and the next phase still runs.
      if (!r.error.empty()) {
        std::fprintf(stderr, "kivbench: %s: %s\n", way_name.c_str(), r.error.c_str());
        status = 1;
      }
      // A mixed phase prints one line for each workload in its statistics. The level shown comes
      // from the result, not from the specification.
      for (const auto& [w, st] : r.stats) {
        std::fprintf(stderr, "kivbench: %-11s %-7s %-6s %8llu requests in %.2f s\n",
                     way_name.c_str(), std::string(WorkloadName(w)).c_str(),
                     LevelName({r.connections, r.depth}).c_str(),
                     static_cast<unsigned long long>(st.requests), r.seconds);
      }
      results.push_back(std::move(r));
    }
    way.reset();  // stops the server of this way before the next one starts
    // Must follow way.reset(): in the kiv5-pg way the kiv5 server works on this database, so it
    // has to be gone before PostgreSQL is stopped.
    if (pg) pg->Stop();
  }

  // Also reached after an interruption or an unavailable way, so the rows may cover only some of
  // the ways, or none.
  const std::vector<ResultRow> rows = Flatten(results);
  const std::vector<GoalResult> goals = EvaluateGoals(rows, ServerWay(rows), o.durability);
  const std::string table =
      FormatTable(rows, Header(o, plan), o.goals) + "\ngoals\n" + FormatGoals(goals);
  std::fputs(table.c_str(), stdout);
  std::fflush(stdout);
  if (!o.table.empty()) WriteText(OutPath(o, o.table), table);
  // An empty name switches the file off. A failure to write sets the status to 1, but the
  // remaining outputs are still tried.
  if (!o.csv.empty() && !WriteCsv(OutPath(o, o.csv), rows)) {
    std::fprintf(stderr, "kivbench: cannot write %s\n", OutPath(o, o.csv).c_str());
    status = 1;
  }
  if (!o.goals_csv.empty() && !WriteGoalsCsv(OutPath(o, o.goals_csv), goals)) {
    std::fprintf(stderr, "kivbench: cannot write %s\n", OutPath(o, o.goals_csv).c_str());
    status = 1;
  }
  // Skipped when there is nothing to draw. A chart that cannot be made is only reported and leaves
  // the status as it was, unlike the CSV files.
  if (!o.png.empty() && !rows.empty()) {
    std::string chart_error;
    if (!DrawChart(
            OutPath(o, o.png), work.path(), rows,
            "kivbench, " + std::to_string(std::thread::hardware_concurrency()) + " cores, " +
                std::to_string(o.rows) + " rows" +
                (plan.size() == 1 ? ", " + std::to_string(plan[0].level.connections) +
                                        " connections, depth " + std::to_string(plan[0].level.depth)
                                  : std::string()) +
                (o.contend > 0 ? ", " + std::to_string(o.contend) + " busy processes"
                               : std::string()) +
                (o.cpus > 0 ? ", servers on " + std::to_string(o.cpus) + " CPUs" : std::string()),
            &chart_error)) {
      std::fprintf(stderr, "kivbench: no chart: %s\n", chart_error.c_str());
    }
  }
  if (StopRequested()) {
    std::fprintf(stderr, "kivbench: interrupted\n");
    // An earlier failure keeps its own code; 130 replaces only a status of success.
    if (status == 0) status = 130;
  }
  return status;
}

}  // namespace
}  // namespace kivbench

int main(int argc, char** argv) {
  // Checked before Main because the flag is not among the options registered with CLI11, which
  // would refuse it. The string_view makes this a comparison of the text rather than of two
  // pointers.
  if (argc > 1 && std::string_view(argv[1]) == kivbench::kEchoPeerFlag) {
    return kivbench::RunEchoPeer(argc, argv);
  }
  return kivbench::Main(argc, argv);
}
