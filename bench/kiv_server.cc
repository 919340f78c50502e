/*
 * Runs the server under test as a child process in a temporary directory and reports on it while
 * it is up. Start copies the programs and, for the file-based engine, the database, writes three
 * settings files, launches the child and polls the port file and the transport's log until it is
 * ready. The other methods read what Start left in s_, dir_, child_ and port_. A failed Start can
 * leave the directory, and after a timeout the child too, in place until Stop or the destructor
 * runs.
 */
#include "bench/kiv_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bench/cpus.h"
#include "bench/driver.h"

namespace kivbench {

namespace {
// Both checked for and copied by Start. kivpg.so is not listed because only one engine needs it;
// Start copies it separately.
const char* const kPrograms[] = {"kiv5", "kivdao.so", "netlnk2.so", "kiv5err.ini"};
}  // namespace

bool KivServerAvailable(const std::string& bin_dir) {
  for (const char* f : kPrograms) {
    if (!FileExists(bin_dir + "/" + f)) return false;
  }
  return true;
}

KivServer::~KivServer() { Stop(); }

const std::string& KivServer::dir() const {
  // The method returns a reference, so the case without a directory needs a string that outlives
  // the call.
  static const std::string kNone;
  return dir_ ? dir_->path() : kNone;
}

std::string KivServer::certificate() const {
  // Empty without TLS or before Start; KivWay passes the result on as the client's ca_file.
  return s_.tls && dir_ ? dir_->File("server.pem") : std::string();
}

std::vector<pid_t> KivServer::Pids() const {
  std::vector<pid_t> pids;
  const pid_t p = child_.pid();
  if (p <= 0) return pids;
  pids.push_back(p);
  std::string children;
  const std::string id = std::to_string(p);
  // Linux lists here the direct children made by the process's main thread. It is a snapshot, and
  // when it cannot be read only the first pid is returned.
  if (ReadText("/proc/" + id + "/task/" + id + "/children", &children)) {
    std::istringstream in(children);
    for (pid_t c; in >> c;) pids.push_back(c);
  }
  return pids;
}

long KivServer::ResidentKb() const {
  long sum = -1;
  for (pid_t p : Pids()) {
    const long kb = VmRssKb(p);
    // A process that gives no reading is skipped, and -1 is returned only if none gives one: 1000,
    // -1 and 500 add up to 1500.
    if (kb >= 0) sum = (sum < 0 ? 0 : sum) + kb;
  }
  return sum;
}

namespace {

// The processes a server started with Processes=`n` runs (as kiv5 counts them).
int ExpectedProcesses(int n) {
  // The cap has to agree with the server's own. With Processes=100 Start waits for 64 listeners,
  // and a larger number here would make it time out.
  if (n > 0) return std::min(n, 64);
  // The server counts the CPUs it may run on: with --cpus, those it is pinned to.
  return std::min(ServerCpuCount(), 64);
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character on, so overlapping matches would count too; "Listening on"
  // cannot overlap itself.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

bool KivServer::Start(const KivServerSettings& settings, std::string* error) {
  s_ = settings;
  if (!KivServerAvailable(s_.bin_dir)) {
    *error = "no kiv5, kivdao.so, netlnk2.so and kiv5err.ini in " + s_.bin_dir;
    return false;
  }
  dir_ = std::make_unique<TempDir>(s_.temp_base, s_.name + "-");
  if (!dir_->ok()) {
    *error = "cannot make a temporary directory under " + s_.temp_base;
    return false;
  }
  if (s_.keep) dir_->Keep();
  for (const char* f : kPrograms) {
    if (!CopyFile(s_.bin_dir + "/" + f, dir_->File(f), error)) return false;
  }
  ::chmod(dir_->File("kiv5").c_str(), 0755);
  // With this engine DB= carries the connection string and no database file is copied; otherwise
  // the server works on a private copy, bench.db.
  const bool pg = s_.engine == "kivpg.so";
  if (pg) {
    if (!CopyFile(s_.bin_dir + "/kivpg.so", dir_->File("kivpg.so"), error)) return false;
  } else if (!CopyFile(s_.db_source, dir_->File("bench.db"), error)) {
    return false;
  }

  // Settings of the server: network on, the database and the log levels under test.
  const std::string kiv5_ini =
      "[login]\r\nDB=" + (pg ? s_.pg_conninfo : dir_->File("bench.db")) +
      "\r\n\r\n[Sets]\r\nNet=1\r\nSaveLog=" + std::to_string(s_.save_log) +
      "\r\nSaveUserLog=" + std::to_string(s_.save_user_log) +
      "\r\nSaveLogError=1\r\nSuppressMsg=1\r\n\r\n[Files]\r\nDBLib=" +
      (pg ? "kivpg.so" : "kivdao.so") +
      "\r\nTrpt=netlnk2.so\r\n"
      "Error=kiv5err.ini\r\nLog=kiv5.log\r\nULog=kiv5user.log\r\nELog=kiv5err.log\r\n\r\n"
      "[comments]\r\nDB=kivbench database\r\n\r\n[Pipeline]\r\nProcesses=" +
      std::to_string(s_.processes) + "\r\n";
  // The transport: any free loopback port, reported in a file; limits wide enough for the load.
  std::string net_ini =
      "[Listen]\r\nAddress=127.0.0.1\r\nPort=0\r\nPortFile=" + dir_->File("port") +
      "\r\n\r\n[Limits]\r\nMaxConnections=4096\r\nMaxPerAddress=0\r\nMaxInFlight=1024\r\n"
      "\r\n[Log]\r\nFile=netlnk2.log\r\n";
  if (s_.tls) {
    // A self-signed certificate for 127.0.0.1, for this run only.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        dir_->File("server.key") + "' -out '" + dir_->File("server.pem") + "' >/dev/null 2>&1";
    // The command's output is discarded, so the exit status alone tells of a failure, including a
    // missing openssl program.
    if (std::system(cmd.c_str()) != 0) {
      *error = "cannot make a certificate with the openssl command";
      return false;
    }
    // Names the same server.pem that certificate() hands to the clients.
    net_ini += "\r\n[TLS]\r\nMode=required\r\nCertificate=" + dir_->File("server.pem") +
               "\r\nKey=" + dir_->File("server.key") + "\r\n";
  }
  std::string engine_ini = "[Engine]\r\n";
  // Written only to turn the lock off; otherwise the engine keeps its own default.
  if (!s_.writer_lock) engine_ini += "WriterLock=0\r\n";
  if (!s_.durability.empty()) {
    // Any value other than "full" and "normal" ends up as OFF, while an empty one writes no line
    // at all.
    const std::string sync = s_.durability == "full"     ? "FULL"
                             : s_.durability == "normal" ? "NORMAL"
                                                         : "OFF";
    engine_ini += "Synchronous=" + sync + "\r\n";
  }
  // All three files must exist before the child starts. kivdao.ini is written for either engine.
  if (!WriteText(dir_->File("kiv5.ini"), kiv5_ini) ||
      !WriteText(dir_->File("netlnk2.ini"), net_ini) ||
      !WriteText(dir_->File("kivdao.ini"), engine_ini)) {
    *error = "cannot write the server's settings in " + dir_->path();
    return false;
  }
  const RunAs me;
  std::vector<std::string> argv = s_.launcher;
  argv.push_back(dir_->File("kiv5"));
  argv.push_back("--headless");
  // The launcher's words come before the server's path, so argv[0] is the launcher here. Unless it
  // starts with '/', it is looked up on the PATH; s_.launcher keeps the name as given for the
  // error text.
  if (!s_.launcher.empty() && !s_.launcher[0].empty() && s_.launcher[0][0] != '/') {
    argv[0] = FindProgram(argv[0]);
    if (argv[0].empty()) {
      *error = "no program '" + s_.launcher[0] + "' on the PATH";
      return false;
    }
  }
  if (!child_.Start(argv, dir_->path(), me, dir_->File("stdout.log"), error)) return false;
  // The pid in a file, so that scripts/bench can stop the server if kivbench itself dies.
  WriteText(dir_->File("kiv5.pid"), std::to_string(child_.pid()) + "\n");
  // Under a launcher (valgrind) the start is many times slower.
  const int wait_s = s_.launcher.empty() ? 20 : 180;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  // A stop request ends the wait early, so an interrupted run need not sit out the full 20 or 180
  // seconds.
  while (std::chrono::steady_clock::now() < until && !StopRequested()) {
    std::string text;
    if (ReadText(dir_->File("port"), &text)) {
      port_ = std::atoi(text.c_str());
      // With several worker processes, ready once every one of them listens.
      std::string net_log;
      ReadText(dir_->File("netlnk2.log"), &net_log);
      // The port alone is not enough: with Processes=4 the log must hold four "Listening on"
      // lines, or early connections could find some workers not yet up. The log is read afresh
      // each round as it grows.
      if (port_ > 0 && Occurrences(net_log, "Listening on") >= ExpectedProcesses(s_.processes))
        return true;
    }
    // A child that has ended will never become ready, so the rest of the wait is skipped.
    if (!child_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string log, out;
  ReadText(dir_->File("kiv5.log"), &log);
  ReadText(dir_->File("stdout.log"), &out);
  // Taken once, after the loop, to tell an early exit from a timeout. The message quotes the first
  // 600 bytes of the output but the last 600 of kiv5.log: a log of 1000 bytes is quoted from byte
  // 400.
  const bool ended = !child_.Running();
  *error = (ended ? std::string("kiv5 ended before it reported a port")
                  : "kiv5 did not report a port within " + std::to_string(wait_s) + " s") +
           "; its output: " + out.substr(0, 600) +
           "; kiv5.log: " + log.substr(log.size() > 600 ? log.size() - 600 : 0);
  return false;
}

void KivServer::Stop() {
  // Under a launcher the shut-down also writes the launcher's results, which takes longer.
  if (child_.pid() > 0) child_.Terminate(SIGTERM, s_.launcher.empty() ? 10000 : 120000);
  // Dropped only after Terminate, because the server's database copy and logs are in this
  // directory.
  dir_.reset();
}

}  // namespace kivbench
