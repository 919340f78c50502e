// The benchmark's narrow seam to the operating system for the servers it starts: temporary
// directories, child processes (optionally as another user, because PostgreSQL refuses to run
// as root), the busy processes of a contended run, free loopback ports, file copies.
//
// TempDir, ChildProcess and Contenders own what they made: a TempDir removes its tree, a
// ChildProcess that is still running is sent SIGTERM and then SIGKILL when it goes, Contenders
// kill their processes. Everything here is called from the main thread of kivbench.
#ifndef KIV_BENCH_PROC_H_
#define KIV_BENCH_PROC_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivbench {

// A fresh directory "<base>/<prefix>XXXXXX", removed with its contents by the destructor
// unless Keep() was called.
class TempDir {
 public:
  TempDir(const std::string& base, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// The user a server is run as: the invoking user, or (when root) a named one.
struct RunAs {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The user to run `name` as when this process is root; when not root, the invoking user.
// False (with *error) when root and the user does not exist.
bool ResolveRunAs(const std::string& name, RunAs* out, std::string* error);

// Gives `path` (and everything under it) to the user.
bool ChownTree(const std::string& path, const RunAs& who, std::string* error);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with argv, in `dir`, as `who`, with stdout and stderr appended to
  // `log_path` (or inherited when empty). False (with *error) when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& dir, const RunAs& who,
             const std::string& log_path, std::string* error);
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `sig` and waits up to `wait_ms` for the end; then SIGKILL. Returns the exit status
  // (as waitpid gives it) or -1.
  int Terminate(int sig, int wait_ms);
  // Waits up to `wait_ms` for the end; -1 when it is still running.
  int Wait(int wait_ms);

 private:
  pid_t pid_ = -1;
};

// N processes that each keep one CPU busy (a loop that never waits), at normal priority, for a
// run under CPU contention. They are forked from the calling thread, which must be the main
// thread: each one ends when kivbench ends, however it ends (parent-death signal; Ctrl+C at the
// terminal also reaches them), and Stop() or the destructor kills and reaps them.
class Contenders {
 public:
  Contenders() = default;
  ~Contenders() { Stop(); }
  Contenders(const Contenders&) = delete;
  Contenders& operator=(const Contenders&) = delete;

  // Starts `count` busy processes. False (with *error) when one cannot be forked; those already
  // started are stopped again.
  bool Start(int count, std::string* error);
  // Kills and reaps them all. Safe to call twice.
  void Stop();
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// Runs a program to its end (bounded by `timeout_ms`), output appended to `log_path`. Returns its
// exit code, or -1 when it could not be run, was killed, or timed out.
int RunToEnd(const std::vector<std::string>& argv, const RunAs& who, const std::string& log_path,
             int timeout_ms, std::string* error);

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released); 0 on failure.
int FreeLoopbackPort();

bool CopyFile(const std::string& from, const std::string& to, std::string* error);
bool WriteText(const std::string& path, const std::string& text);
bool ReadText(const std::string& path, std::string* text);
bool FileExists(const std::string& path);
// The directory of the running program, without a trailing "/".
std::string ProgramDir();
// The running program's own path ("" when unknown).
std::string ProgramPath();
// The path of `name` on $PATH, or "" when it is not there.
std::string FindProgram(const std::string& name);

}  // namespace kivbench

#endif  // KIV_BENCH_PROC_H_
