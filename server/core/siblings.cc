#include "server/core/siblings.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/status/processes.h"
#include "shared/ini_file.h"
#include "shared/sys.h"

extern char** environ;

namespace kiv {

namespace {

// The child's side of a start, between fork and exec: only async-signal-safe calls, since the
// parent has other threads whose locks the child may have inherited held.
pid_t RealSpawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // 1. The sibling ends with its first process (the signal comes when the forking thread, the
  //    main thread, ends); a parent already gone before this line is caught by getppid.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  // 2. A fresh process: no blocked signal and SIGPIPE back to its default (the program sets up
  //    its own), and none of the parent's descriptors but the standard three, so that the
  //    listening socket and the database files belong to the first process alone.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::close_range(3, ~0U, 0);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

int RealKill(pid_t pid, int signal_number) { return ::kill(pid, signal_number); }

pid_t RealTryWait(pid_t pid, int* status) { return ::waitpid(pid, status, WNOHANG); }

// How a process ended, for the log: "exit status 3" or "signal 9 (Killed)".
std::string EndText(int status) {
  if (WIFEXITED(status)) return "ended with exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "ended by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return "ended";
}

std::string Seconds(TKivSiblings::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

bool Named(const std::string& entry, const char* name) {
  const std::size_t n = std::strlen(name);
  return entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=';
}

// The environment of every sibling: ours, without what only the first process may use, with the
// port to share.
std::vector<std::string> SiblingEnvironment(std::int32_t port) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (Named(entry, "NOTIFY_SOCKET") || Named(entry, kiv::sys::kReusePortVariable) ||
        Named(entry, kiv::sys::kPortVariable))
      continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(kiv::sys::kReusePortVariable) + "=1");
  env.push_back(std::string(kiv::sys::kPortVariable) + "=" + std::to_string(port));
  return env;
}

// The bound port of the transport the controller has loaded, through its optional entry
// ListenPortM; 0 when it has none or does not listen.
std::int32_t TransportPort(const TKiv& kiv) {
  TKivCollection* registry = kiv.Registry();
  const TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (cfg == nullptr || cfg->KivWCFG_.TrptPath.empty()) return 0;
  // The library is loaded already; RTLD_NOLOAD only takes another reference to it.
  void* handle =
      kiv::sys::Api().dlopen(cfg->KivWCFG_.TrptPath.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (handle == nullptr) return 0;
  using PortFn = std::int32_t (*)();
  auto port = reinterpret_cast<PortFn>(kiv::sys::Api().dlsym(handle, "ListenPortM"));
  const std::int32_t result = port != nullptr ? port() : 0;
  kiv::sys::Api().dlclose(handle);
  return result;
}

}  // namespace

const SiblingOs& RealSiblingOs() {
  static const SiblingOs os = {RealSpawn, RealKill, RealTryWait};
  return os;
}

TKivSiblings::TKivSiblings(std::int32_t count, std::vector<std::string> argv,
                           std::vector<std::string> env, Logger log, const SiblingOs& os)
    : count_(count), argv_(std::move(argv)), env_(std::move(env)), log_(std::move(log)), os_(os) {
  for (std::int32_t k = 2; k <= count_; ++k) {
    Sibling s;
    s.number = k;
    siblings_.push_back(s);
  }
}

std::string TKivSiblings::Name(const Sibling& sibling) const {
  return "Process " + std::to_string(sibling.number) + " of " + std::to_string(count_);
}

void TKivSiblings::StartAll(Clock::time_point now) {
  for (Sibling& s : siblings_) StartOne(&s, now);
}

void TKivSiblings::StartOne(Sibling* sibling, Clock::time_point now) {
  sibling->restart_at.reset();
  std::vector<std::string> argv = argv_;
  argv.push_back("--sibling");
  argv.push_back(std::to_string(sibling->number));
  const pid_t pid = os_.spawn(argv, env_);
  if (pid < 0) {
    ScheduleRestart(sibling, now, "cannot be started: " + std::string(std::strerror(errno)));
    return;
  }
  sibling->pid = pid;
  sibling->started = now;
  kiv::status::NoteStart(sibling->number);
  log_(Name(*sibling) + " started, pid " + std::to_string(pid));
}

void TKivSiblings::ScheduleRestart(Sibling* sibling, Clock::time_point now,
                                   const std::string& what) {
  if (terminating_) {
    log_(Name(*sibling) + " " + what);
    return;
  }
  sibling->restart_at = now + sibling->back_off;
  log_(Name(*sibling) + " " + what + "; started again in " + Seconds(sibling->back_off));
  sibling->back_off = std::min<Clock::duration>(sibling->back_off * 2, kMaxBackOff);
}

void TKivSiblings::Reap(Clock::time_point now) {
  for (Sibling& s : siblings_) {
    if (s.pid <= 0) continue;
    int status = 0;
    const pid_t got = os_.try_wait(s.pid, &status);
    if (got == 0) continue;
    const pid_t pid = s.pid;
    s.pid = -1;
    // A sibling that served for a while before it ended gets the short back-off again.
    if (now - s.started >= kSteadyRun) s.back_off = kFirstBackOff;
    const std::string how = got == pid ? EndText(status) : "is no longer a child of this process";
    ScheduleRestart(&s, now, "(pid " + std::to_string(pid) + ") " + how);
  }
}

std::optional<TKivSiblings::Clock::duration> TKivSiblings::RestartDue(Clock::time_point now) {
  std::optional<Clock::duration> next;
  for (Sibling& s : siblings_) {
    if (terminating_ || !s.restart_at) continue;
    if (*s.restart_at <= now) StartOne(&s, now);
    if (s.restart_at) {
      const Clock::duration left = *s.restart_at - now;
      if (!next || left < *next) next = left;
    }
  }
  return next;
}

void TKivSiblings::Signal(int signal_number) {
  for (const Sibling& s : siblings_)
    if (s.pid > 0) os_.kill(s.pid, signal_number);
}

void TKivSiblings::Terminate() {
  terminating_ = true;
  for (Sibling& s : siblings_) s.restart_at.reset();
  Signal(SIGTERM);
}

void TKivSiblings::KillAll() { Signal(SIGKILL); }

bool TKivSiblings::AllEnded() const {
  return std::none_of(siblings_.begin(), siblings_.end(),
                      [](const Sibling& s) { return s.pid > 0; });
}

std::vector<pid_t> TKivSiblings::Running() const {
  std::vector<pid_t> pids;
  for (const Sibling& s : siblings_)
    if (s.pid > 0) pids.push_back(s.pid);
  return pids;
}

std::int32_t ProcessesToRun() {
  kiv::IniFile ini(kiv::sys::ConfigDir() + "kiv5.ini");
  ini.Load();
  const std::int32_t count = TKivCFG::ReadProcesses(ini);
  if (count > 1) kiv::sys::Api().setenv(kiv::sys::kReusePortVariable, "1", 1);
  return count;
}

void PrepareProcesses(std::int32_t count) {
  kiv::status::SetProcessCount(count);
  if (count <= 1) return;
  std::string error;
  if (!kiv::status::MakeChannel(&error)) {
    kiv::status::SetProcessCount(1);
    std::fprintf(stderr, "kiv5: the status page and the window show this process only: %s\n",
                 error.c_str());
    std::fflush(stderr);
  }
}

void EndProcesses() { kiv::status::RemoveChannel(); }

std::unique_ptr<TKivSiblings> StartSiblings(TKiv* kiv, std::int32_t count) {
  if (count <= 1) return nullptr;
  // A stop asked for while this process started (the signal waits, blocked): none are started
  // only to be stopped at once.
  sigset_t pending;
  if (sigpending(&pending) == 0 &&
      (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1))
    return nullptr;
  auto log = [kiv](const std::string& text) {
    kiv->WriteLog(kiv::sys::LogTime() + " " + text);
    std::fprintf(stderr, "kiv5: %s\n", text.c_str());
    std::fflush(stderr);
  };
  const std::int32_t port = TransportPort(*kiv);
  if (port <= 0) {
    log("Processes=" + std::to_string(count) +
        " needs a transport that tells its port (ListenPortM); this server runs as one process");
    kiv::status::SetProcessCount(1);
    return nullptr;
  }
  std::vector<std::string> argv = {kiv::sys::ProgramPath(), "--headless"};
  // The siblings read the configuration this process reads (kiv5 empties the variable when
  // it is given no --config).
  const char* dir = kiv::sys::Api().getenv(kiv::sys::kConfigDirVariable);
  if (dir != nullptr && *dir != 0) {
    argv.push_back("--config");
    argv.push_back(dir);
  }
  auto siblings =
      std::make_unique<TKivSiblings>(count, std::move(argv), SiblingEnvironment(port), log);
  siblings->StartAll(TKivSiblings::Clock::now());
  return siblings;
}

int WaitForSignal(const sigset_t& blocked, TKivSiblings* siblings) {
  for (;;) {
    int signal_number = 0;
    if (siblings == nullptr) {
      if (sigwait(&blocked, &signal_number) != 0) continue;
    } else {
      const auto due = siblings->RestartDue(TKivSiblings::Clock::now());
      if (due) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*due).count() + 1;
        struct timespec wait = {static_cast<time_t>(ns / 1000000000), ns % 1000000000};
        signal_number = sigtimedwait(&blocked, nullptr, &wait);
      } else {
        signal_number = sigwaitinfo(&blocked, nullptr);
      }
      if (signal_number < 0) continue;  // a restart is due, or an interruption
    }
    if (signal_number == SIGCHLD) {
      if (siblings != nullptr) siblings->Reap(TKivSiblings::Clock::now());
      continue;
    }
    return signal_number;
  }
}

void TendSiblings(TKivSiblings* siblings) {
  if (siblings == nullptr) return;
  siblings->Reap(TKivSiblings::Clock::now());
  siblings->RestartDue(TKivSiblings::Clock::now());
}

void StopSiblings(const sigset_t* blocked, TKivSiblings* siblings) {
  if (siblings == nullptr) return;
  siblings->Terminate();
  const auto kill_at = TKivSiblings::Clock::now() + kStopGrace;
  // SIGKILL cannot be refused; the extra time is only for the kernel to report the ends.
  const auto give_up_at = kill_at + std::chrono::seconds(5);
  bool killed = false;
  for (;;) {
    siblings->Reap(TKivSiblings::Clock::now());
    if (siblings->AllEnded()) return;
    const auto now = TKivSiblings::Clock::now();
    if (now >= give_up_at) return;
    if (now >= kill_at && !killed) {
      siblings->KillAll();
      killed = true;
    }
    // Wake at every SIGCHLD, and at least every 100 ms so that no end goes unnoticed. Other
    // signals (a second SIGTERM) are taken and dropped: the stop is under way.
    struct timespec wait = {0, 100 * 1000 * 1000};
    if (blocked != nullptr) {
      sigtimedwait(blocked, nullptr, &wait);
    } else {
      nanosleep(&wait, nullptr);
    }
  }
}

}  // namespace kiv
