// A real `kiv5 --headless` for one benchmark run, started from a temporary copy of the
// ready-to-run directory so that its settings, its database copy and its logs stay out of the
// build: kiv5.ini names the database and the log levels, netlnk2.ini asks for any free loopback
// port (Port=0) and for the bound port to be written to a file, kivdao.ini sets the engine's
// durability. Stop() sends SIGTERM (the server's clean shut-down), waits, and removes the
// directory. Main thread only.
#ifndef KIV_BENCH_KIV_SERVER_H_
#define KIV_BENCH_KIV_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/kiv_way.h"
#include "bench/proc.h"

namespace kivbench {

class KivServer {
 public:
  KivServer() = default;
  ~KivServer();
  KivServer(const KivServer&) = delete;
  KivServer& operator=(const KivServer&) = delete;

  // Copies the programs, writes the settings, starts the server and waits (up to 20 s) for its
  // port. False (with *error, and the server's log lines) on failure.
  bool Start(const KivServerSettings& settings, std::string* error);
  void Stop();

  int port() const { return port_; }
  // With TLS: the server's certificate (PEM), which the clients trust.
  std::string certificate() const;
  pid_t pid() const { return child_.pid(); }
  // The server's processes: the one started and its worker processes (Processes > 1).
  std::vector<pid_t> Pids() const;
  // Resident memory of all of them.
  long ResidentKb() const;
  const std::string& dir() const;

 private:
  KivServerSettings s_;
  std::unique_ptr<TempDir> dir_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace kivbench

#endif  // KIV_BENCH_KIV_SERVER_H_
