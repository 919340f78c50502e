#include "bench/pg_server.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/driver.h"

namespace kivbench {

namespace fs = std::filesystem;

std::string FindPgBinDir() {
  std::error_code ec;
  std::string best;
  int best_version = -1;
  // With `ec` passed, a missing directory gives an empty range instead of an exception, and the
  // result is "".
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (!FileExists(bin + "/pg_ctl") || !FileExists(bin + "/initdb")) continue;
    // Compared as numbers, so that 16 beats 9, which text order would get wrong.
    const int v = std::atoi(e.path().filename().c_str());
    if (v > best_version) {
      best_version = v;
      best = bin;
    }
  }
  return best;
}

PgServer::PgServer(PgServerSettings settings) : s_(std::move(settings)) {
  if (s_.bin_dir.empty()) s_.bin_dir = FindPgBinDir();
}

PgServer::~PgServer() { Stop(); }

bool PgServer::Start(const DataSpec& data, std::string* error) {
  if (s_.bin_dir.empty() || !FileExists(s_.bin_dir + "/pg_ctl")) {
    *error = "no PostgreSQL binaries (looked under /usr/lib/postgresql/*/bin)";
    return false;
  }
  if (!ResolveRunAs(s_.run_as, &who_, error)) return false;
  dir_ = std::make_unique<TempDir>(s_.temp_base, "kivbench-pg-");
  if (!dir_->ok()) {
    *error = "cannot make a temporary directory under " + s_.temp_base;
    return false;
  }
  if (who_.switch_user) {
    // The server's user must be able to reach its directory: let it pass through the base.
    struct stat st {};
    // Adds just the search bit for others, and only on a base this process owns: 0700 becomes
    // 0701.
    if (::stat(s_.temp_base.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0 &&
        st.st_uid == ::geteuid()) {
      ::chmod(s_.temp_base.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
    // Must come before initdb, which runs as that user and creates "data" in here.
    if (!ChownTree(dir_->path(), who_, error)) return false;
    // Every directory above must be passable for that user, or initdb fails obscurely.
    for (fs::path p = fs::path(s_.temp_base); !p.empty(); p = p.parent_path()) {
      struct stat up {};
      if (::stat(p.c_str(), &up) == 0) {
        // The usual three ways in: others, owner, group. Checking the primary group alone is
        // enough, because ExecChild drops the supplementary groups before it switches user.
        const bool passable = (up.st_mode & S_IXOTH) != 0 ||
                              (up.st_uid == who_.uid && (up.st_mode & S_IXUSR) != 0) ||
                              (up.st_gid == who_.gid && (up.st_mode & S_IXGRP) != 0);
        if (!passable) {
          *error = "PostgreSQL runs as user " + who_.name + ", who cannot pass through " +
                   p.string() + " (chmod o+x it, or choose another --tmp)";
          return false;
        }
      }
      // The parent of "/" is "/" itself, so without this an absolute path would loop forever; a
      // relative one ends by becoming empty.
      if (p == p.parent_path()) break;
    }
  }
  const std::string pgdata = dir_->File("data");
  const std::string log = dir_->File("server.log");
  // -U names the superuser that ConnInfo connects as, and -A trust lets it in without a password.
  // --no-sync concerns the writing of the new cluster alone, not the durability of the server that
  // runs on it.
  if (RunToEnd({s_.bin_dir + "/initdb", "-D", pgdata, "-U", "kivbench", "-A", "trust", "-E", "UTF8",
                "--no-locale", "--no-sync"},
               who_, dir_->File("initdb.log"), 120000, error) != 0) {
    std::string tail;
    ReadText(dir_->File("initdb.log"), &tail);
    // RunToEnd sets the message for a failed fork, a timeout or an abnormal end, but not for a
    // plain nonzero exit; then the last 400 characters of the log have to explain it.
    if (error->empty())
      *error = "initdb failed: " + tail.substr(tail.size() > 400 ? tail.size() - 400 : 0);
    return false;
  }
  // "full" adds nothing, as PostgreSQL syncs every commit by default. "normal" still writes its
  // log to disk, but a commit no longer waits for that.
  std::string sync_opts;
  if (s_.durability == "normal") sync_opts = " -c synchronous_commit=off";
  if (s_.durability == "off")
    sync_opts = " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  // The port was free when asked for, but another process can take it before the server binds it,
  // so each attempt picks a new one.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      *error = "no free loopback port";
      return false;
    }
    const std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                             " -c unix_socket_directories=" + dir_->path() +
                             " -c max_connections=" + std::to_string(s_.max_connections) +
                             sync_opts;
    error->clear();
    const int rc = RunToEnd(
        {s_.bin_dir + "/pg_ctl", "-D", pgdata, "-l", log, "-w", "-t", "60", "-o", opts, "start"},
        who_, dir_->File("pg_ctl.log"), 90000, error);
    started_ = rc == 0;
    if (!started_ && PostmasterPid() > 0) started_ = true;  // came up after all: stop it later
  }
  if (!started_) {
    std::string tail;
    ReadText(log, &tail);
    *error = "pg_ctl start failed: " + tail.substr(tail.size() > 600 ? tail.size() - 600 : 0);
    return false;
  }
  postmaster_ = PostmasterPid();
  return Load(data, error);
}

// A null dir_ means there is nothing to stop, which makes a second call harmless. The directory
// goes last because pg_ctl finds the server through the files in "data".
void PgServer::Stop() {
  if (dir_ == nullptr) return;
  if (started_) {
    std::string error;
    const int rc = RunToEnd(
        {s_.bin_dir + "/pg_ctl", "-D", dir_->File("data"), "-m", "fast", "-w", "-t", "30", "stop"},
        who_, dir_->File("pg_ctl.log"), 40000, &error);
    const pid_t pm = postmaster_ > 0 ? postmaster_ : PostmasterPid();
    if (rc != 0 && pm > 0) {
      // pg_ctl could not do it (its directory may be damaged): immediate shut-down, then kill.
      ::kill(pm, SIGQUIT);
      // Signal 0 merely tests whether the process exists: 100 rounds of 50 ms give it up to 5
      // seconds before SIGKILL.
      for (int i = 0; i < 100 && ::kill(pm, 0) == 0; ++i) ::usleep(50000);
      ::kill(pm, SIGKILL);
    }
    started_ = false;
    postmaster_ = -1;
  }
  dir_.reset();
}

bool PgServer::Restart(std::string* error) {
  if (dir_ == nullptr || !started_) {
    *error = "the server is not running";
    return false;
  }
  const int rc = RunToEnd({s_.bin_dir + "/pg_ctl", "-D", dir_->File("data"), "-l",
                           dir_->File("server.log"), "-m", "fast", "-w", "-t", "60", "restart"},
                          who_, dir_->File("pg_ctl.log"), 90000, error);
  postmaster_ = PostmasterPid();
  if (rc != 0) {
    if (error->empty()) *error = "pg_ctl restart failed";
    return false;
  }
  return true;
}

// initdb creates the "postgres" database, so none has to be made first.
std::string PgServer::ConnInfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=kivbench dbname=postgres";
}

// The first line of postmaster.pid is the process id; a missing or unreadable file gives -1.
pid_t PgServer::PostmasterPid() const {
  if (dir_ == nullptr) return -1;
  std::ifstream in(dir_->File("data/postmaster.pid"));
  long pid = -1;
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

namespace {

// The children of `parent` (one level: the postmaster's backends and helpers).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    // Names such as "self" or "meminfo" convert to 0 and are passed over.
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // For "812 (a) b) S 700 ..." the scan starts after the last ')' and reads state S and parent
    // 700.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Without a figure for the postmaster the whole is unknown, but a child that ended meanwhile is
// just left out of the sum.
long PgServer::ResidentKb() const {
  const pid_t pm = postmaster_ > 0 ? postmaster_ : PostmasterPid();
  if (pm <= 0) return -1;
  long total = VmRssKb(pm);
  if (total < 0) return -1;
  for (pid_t child : ChildrenOf(pm)) {
    const long kb = VmRssKb(child);
    if (kb > 0) total += kb;
  }
  return total;
}

double PgServer::CpuSeconds() const {
  const pid_t pm = postmaster_ > 0 ? postmaster_ : PostmasterPid();
  if (pm <= 0) return -1;
  double total = ProcessCpuSeconds(pm);
  if (total < 0) return -1;
  for (pid_t child : ChildrenOf(pm)) {
    const double s = ProcessCpuSeconds(child);
    if (s > 0) total += s;
  }
  return total;
}

bool PgServer::Load(const DataSpec& data, std::string* error) {
  PGconn* c = PQconnectdb(ConnInfo().c_str());
  // The message is read before PQfinish, which frees the connection that holds it.
  auto fail = [&](const std::string& what) {
    *error = what + ": " + PQerrorMessage(c);
    PQfinish(c);
    return false;
  };
  if (PQstatus(c) != CONNECTION_OK) return fail("connect to PostgreSQL");
  PGresult* r = PQexec(c, PgDdl(data).c_str());
  const bool ddl_ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ddl_ok) return fail("create table");
  r = PQexec(c, "COPY items FROM STDIN");
  const bool copy_ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!copy_ok) return fail("copy");
  constexpr std::int64_t kChunk = 1000;
  for (std::int64_t first = 1; first <= data.rows; first += kChunk) {
    // The last chunk is cut to what is left: 2500 rows go as 1000 from row 1, 1000 from 1001 and
    // 500 from 2001.
    const std::string chunk = PgCopyChunk(first, std::min(kChunk, data.rows - first + 1), data);
    if (PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size())) != 1) return fail("copy");
  }
  if (PQputCopyEnd(c, nullptr) != 1) return fail("copy end");
  // This first result tells whether the COPY succeeded. The others must be read up to the null
  // before the connection takes another command.
  r = PQgetResult(c);
  const bool end_ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(c)) != nullptr) PQclear(r);
  if (!end_ok) return fail("copy");
  // Gives the planner its statistics before the first phase, rather than leaving that to
  // autovacuum during a measurement.
  r = PQexec(c, "VACUUM ANALYZE items");
  PQclear(r);
  PQfinish(c);
  return true;
}

}  // namespace kivbench
