// A PostgreSQL server of its own for one benchmark run: initdb into a temporary directory, started
// with pg_ctl on a free loopback port with its unix socket in that directory, stopped and
// removed by Stop() or the destructor.
//
// PostgreSQL refuses to run as root; when kivbench runs as root, initdb, pg_ctl and the server
// run as the user named in the settings (by default "postgres", which Debian's packages create),
// and the temporary directory is handed to that user. Main thread only.
#ifndef KIV_BENCH_PG_SERVER_H_
#define KIV_BENCH_PG_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "bench/dataset.h"
#include "bench/proc.h"

namespace kivbench {

struct PgServerSettings {
  std::string bin_dir;  // holds initdb, pg_ctl; empty: the newest /usr/lib/postgresql/*/bin
  std::string temp_base = "/tmp";   // where the temporary directory is made
  std::string run_as = "postgres";  // the user when kivbench is root
  int max_connections = 100;
  std::string durability = "full";  // full: fsync and synchronous commit; normal: no synchronous
                                    // commit; off: no fsync
};

// The newest PostgreSQL binary directory under /usr/lib/postgresql, or "" when none.
std::string FindPgBinDir();

class PgServer {
 public:
  explicit PgServer(PgServerSettings settings);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // initdb, start, create the table and the view and load the rows. False (with *error) on any
  // failure; what was started is stopped again by Stop().
  bool Start(const DataSpec& data, std::string* error);
  // Stops the server (fast shut-down) and removes the directory. Safe to call twice.
  void Stop();
  // Restarts the running server on the same directory and port (fast shut-down: every client
  // connection is dropped). False (with *error) when it did not come back.
  bool Restart(std::string* error);

  // libpq connection string for a TCP connection on loopback.
  std::string ConnInfo() const;
  int port() const { return port_; }
  // Resident memory of the postmaster and all its children (kB); -1 when unknown. The sum
  // counts shared buffers once per process that touched them.
  long ResidentKb() const;
  // CPU time of the postmaster and all its children (seconds); -1 when unknown.
  double CpuSeconds() const;

 private:
  bool Load(const DataSpec& data, std::string* error);
  pid_t PostmasterPid() const;

  PgServerSettings s_;
  RunAs who_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  pid_t postmaster_ = -1;  // remembered at start: the pid file may be gone at the end
  bool started_ = false;
};

}  // namespace kivbench

#endif  // KIV_BENCH_PG_SERVER_H_
