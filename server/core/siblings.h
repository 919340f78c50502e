// siblings: the further worker processes of a headless server that runs several
// (Pipeline/Processes = N > 1 in kiv5.ini), and the first process's watch over them.
//
// Every process is a whole server on the same configuration: its own controller, engine
// connection, queue, one worker thread and transport. The transports listen on the same port with
// SO_REUSEPORT, so the kernel spreads the clients' connections over the processes; each process
// keeps the one-at-a-time order of its own connections, and SQLite's locks order the writers of
// different processes. The first process (the one the service manager started, or the one with
// the window) owns the others:
//
//  1. before any thread exists it reads N (ProcessesToRun) and, for N > 1, asks its own transport
//     to share the port (KIV5_NET_REUSEPORT=1);
//  2. once it is "Ready" it learns its bound port from the transport (ListenPortM) and starts
//     siblings 2..N (StartSiblings): its own program with "--headless --sibling K" and the same
//     configuration directory; their environment is its own with the port to share and without
//     NOTIFY_SOCKET, since only the first process speaks to the service manager;
//  3. a sibling that ends (SIGCHLD) is logged and started again after a back-off: 1 s, doubled
//     for each end within a minute of its start, at most 60 s;
//  4. SIGHUP is passed on to every sibling, each re-reads its own log levels;
//  5. SIGINT or SIGTERM: every sibling is sent SIGTERM and waited for (kStopGrace, then SIGKILL),
//     then the first process stops itself. A sibling whose first process has gone gets SIGTERM
//     from the kernel (PR_SET_PDEATHSIG) and stops with its own shut-down lines.
//
// TKivSiblings is used on the main thread only (the headless loop); it calls the system through
// SiblingOs so that tests can make a start fail or follow the signals.
#ifndef KIV_SERVER_CORE_SIBLINGS_H_
#define KIV_SERVER_CORE_SIBLINGS_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TKiv;

namespace kiv {

// The system calls of the watch.
struct SiblingOs {
  // Starts the program argv[0] with `argv` and exactly the environment `env`; the new process's
  // id, or -1 with errno set.
  pid_t (*spawn)(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  int (*kill)(pid_t pid, int signal_number);
  // waitpid(pid, status, WNOHANG): pid when it has ended, 0 while it runs, -1 on error.
  pid_t (*try_wait)(pid_t pid, int* status);
};

const SiblingOs& RealSiblingOs();

class TKivSiblings {
 public:
  using Clock = std::chrono::steady_clock;
  using Logger = std::function<void(const std::string&)>;

  static constexpr std::chrono::seconds kFirstBackOff{1};
  static constexpr std::chrono::seconds kMaxBackOff{60};
  // A sibling that ran this long before it ended is started again after kFirstBackOff.
  static constexpr std::chrono::seconds kSteadyRun{60};

  // Siblings 2..`count`. `argv` is the command of every sibling without its number (the program
  // path first); sibling K gets "--sibling" and K appended. `env` is the whole environment each
  // sibling gets. `log` receives one line per start and end.
  TKivSiblings(std::int32_t count, std::vector<std::string> argv, std::vector<std::string> env,
               Logger log, const SiblingOs& os = RealSiblingOs());
  TKivSiblings(const TKivSiblings&) = delete;
  TKivSiblings& operator=(const TKivSiblings&) = delete;

  // Starts every sibling; one that cannot be started is logged and retried after the back-off.
  void StartAll(Clock::time_point now);
  // Collects every sibling that has ended, logs how, and makes its restart due after the
  // back-off (none once Terminate was called).
  void Reap(Clock::time_point now);
  // Starts the siblings whose restart is due. Returns how long until the next restart is due;
  // nothing when none is waiting.
  std::optional<Clock::duration> RestartDue(Clock::time_point now);
  // Sends `signal_number` to every running sibling.
  void Signal(int signal_number);
  // Sends SIGTERM to every running sibling and starts none any more.
  void Terminate();
  // SIGKILL to every sibling still running (after Terminate, when the grace time is over).
  void KillAll();
  // True when no sibling runs.
  bool AllEnded() const;
  // The ids of the running siblings, by number.
  std::vector<pid_t> Running() const;

 private:
  struct Sibling {
    std::int32_t number = 0;
    pid_t pid = -1;
    Clock::time_point started;
    Clock::duration back_off = kFirstBackOff;
    std::optional<Clock::time_point> restart_at;
  };

  void StartOne(Sibling* sibling, Clock::time_point now);
  void ScheduleRestart(Sibling* sibling, Clock::time_point now, const std::string& what);
  std::string Name(const Sibling& sibling) const;

  std::int32_t count_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  Logger log_;
  SiblingOs os_;
  bool terminating_ = false;
  std::vector<Sibling> siblings_;
};

// The number of processes kiv5.ini asks for (Pipeline/Processes, read from the configuration
// directory). When it is more than 1, sets KIV5_NET_REUSEPORT=1 for this process's transport.
// Call on the main thread before any thread exists (it changes the environment).
std::int32_t ProcessesToRun();

// For the first process, after ProcessesToRun and before any thread exists: tells the status
// page how many processes it speaks for and, for `count` > 1, makes the private channel on which
// the siblings serve their figures (server/status/processes.h). When the channel cannot be made
// the page and the window show this process only (said on standard error).
void PrepareProcesses(std::int32_t count);
// Removes the channel once every sibling has ended and the own server has stopped.
void EndProcesses();

// For a "Ready" first process and `count` > 1: the watch over siblings 2..count, started. Null
// when `count` is 1, when SIGTERM or SIGINT already waits (blocked) to stop this process, or
// when the transport cannot tell its port (said in the server log and on
// standard error: the server then runs as one process).
std::unique_ptr<TKivSiblings> StartSiblings(TKiv* kiv, std::int32_t count);

// Waits for the next of `blocked` the headless loop acts on (SIGHUP, SIGINT, SIGTERM) and returns
// it; a SIGCHLD meanwhile reaps the siblings and a due restart is made. Without siblings it is
// sigwait. `blocked` is blocked in every thread and holds SIGCHLD.
int WaitForSignal(const sigset_t& blocked, TKivSiblings* siblings);

// How long stopping siblings may take before they are killed.
inline constexpr std::chrono::seconds kStopGrace{20};

// For a loop that takes no signals (the window's): reaps the siblings that have ended and makes
// the restarts that are due. Call every few hundred milliseconds; nothing with null.
void TendSiblings(TKivSiblings* siblings);

// Sends SIGTERM to every sibling and waits until all have ended; those still running after
// kStopGrace are killed. With `blocked` (blocked, SIGCHLD among them) it wakes at each SIGCHLD,
// without them it looks every 100 ms.
void StopSiblings(const sigset_t* blocked, TKivSiblings* siblings);

}  // namespace kiv

#endif  // KIV_SERVER_CORE_SIBLINGS_H_
