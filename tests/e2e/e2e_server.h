// Server: a real kiv5 --headless in a temp dir of its own for the end-to-end tests, with copies
// of the ready-to-run directory's programs, its own kiv5.ini (a database made from
// config/demo.sql) and netlnk2.ini (Port=0 and a PortFile); kivq runs against it. The object
// owns the process: it is killed when the object goes. Used from the test's thread.
#ifndef KIV_TESTS_E2E_E2E_SERVER_H_
#define KIV_TESTS_E2E_E2E_SERVER_H_

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/run_process.h"
#include "support/temp_dir.h"

namespace kivtest::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls `pred` every 20 ms until it holds or a minute has passed (several processes start,
// end and start again within it even on a loaded machine); its last answer.
template <class Pred>
bool WaitLong(Pred pred) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// How often `what` occurs in `text` (overlapping occurrences included).
inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline bool HaveServer() {
  for (const char* f : {"kiv5", "kivdao.so", "netlnk2.so", "kivq", "kiv5err.ini"}) {
    if (!fs::exists(fs::path(KIV_BIN_DIR) / f)) return false;
  }
  return true;
}

// What a test adds to the server's files: lines appended to kiv5.ini (new sections), lines
// appended to section Limits of netlnk2.ini, a kivdao.ini of its own, and SQL run on the
// database after demo.sql.
struct ServerOptions {
  std::string kiv5_ini;
  std::string net_limits;
  std::string kivdao_ini;
  std::string sql;
};

// A kiv5 --headless in a directory of its own.
class Server {
 public:
  explicit Server(const ServerOptions& options = {}) : options_(options) {
    for (const char* f : {"kiv5", "kivdao.so", "netlnk2.so", "kivq", "kiv5err.ini", "kivdao.ini"}) {
      fs::path from = fs::path(KIV_BIN_DIR) / f;
      if (fs::exists(from)) fs::copy_file(from, fs::path(dir_.path()) / f);
    }
    kivtest::WriteAll(dir_.File("kiv5.ini"),
                      "[login]\nDB=e2e.db\n"
                      "[Sets]\nNet=1\nSaveLog=2\nSaveUserLog=2\nSaveLogError=1\nSuppressMsg=1\n"
                      "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\nError=kiv5err.ini\n"
                      "Log=kiv5.log\nULog=kiv5user.log\nELog=kiv5err.log\n"
                      "[comments]\nDB=e2e shop\n" +
                          options.kiv5_ini);
    kivtest::WriteAll(dir_.File("netlnk2.ini"),
                      "[Listen]\nPort=0\nPortFile=port\n"
                      "[Limits]\nMaxConnections=200\nIdleTimeout=60\n" +
                          options.net_limits);
    if (!options.kivdao_ini.empty()) kivtest::WriteAll(dir_.File("kivdao.ini"), options.kivdao_ini);
    MakeDatabase();
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the server and waits until its transport listens. False after 15 s. With `as_user`
  // (a user id), a server started by root runs as that user, so that file permissions apply to
  // it; the caller has handed the directory to that user first.
  bool Start(uid_t as_user = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      if (as_user != 0 && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(as_user) != 0 || ::setuid(as_user) != 0))
        ::_exit(125);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string exe = dir_.File("kiv5");
      ::execl(exe.c_str(), exe.c_str(), "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      std::string p = kivtest::ReadAll(dir_.File("port"));
      if (!p.empty() && p.back() == '\n') {
        port_ = static_cast<std::uint16_t>(std::stoi(p));
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Kills the server with SIGKILL (nothing of its shut-down runs) and waits for it; the next
  // Start begins afresh in the same directory, on the same database.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fs::remove(dir_.File("port"));
  }

  // The CPU time the server process has used so far, in clock ticks (utime + stime of
  // /proc/<pid>/stat); -1 when unknown.
  long CpuTicks() const {
    std::string stat = kivtest::ReadAll("/proc/" + std::to_string(pid_) + "/stat");
    std::size_t end = stat.rfind(')');  // the program name may hold blanks
    if (end == std::string::npos) return -1;
    std::istringstream in(stat.substr(end + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
  }

  // Sends SIGTERM and waits for the exit; the exit status, or -1 when it did not end in `ms`.
  int Terminate(int ms) {
    if (pid_ <= 0) return -1;  // never kill(-1): that would signal every process of the user
    ::kill(pid_, SIGTERM);
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  kivtest::ProcessResult Kivq(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {dir_.File("kivq"), "--port", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivtest::RunProcess(argv, input);
  }

  std::string Log(const char* name) const { return kivtest::ReadAll(dir_.File(name)); }
  std::string Diagnostics() const {
    return "server output:\n" + Log("stdout.txt") + "\nserver log:\n" + Log("kiv5.log") +
           "\nerror log:\n" + Log("kiv5err.log") + "\ntransport log:\n" + Log("netlnk2.log");
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const kivtest::TempDir& dir() const { return dir_; }

  // Resident memory of the server process in KiB, from /proc; -1 when unknown.
  long RssKiB() const {
    std::string status = kivtest::ReadAll("/proc/" + std::to_string(pid_) + "/status");
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }

 private:
  void MakeDatabase() {
    std::string sql = kivtest::ReadAll(KIV_SOURCE_DIR "/config/demo.sql") + options_.sql;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("e2e.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  ServerOptions options_;
  kivtest::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kivtest::e2e

#endif  // KIV_TESTS_E2E_E2E_SERVER_H_
