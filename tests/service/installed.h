// Test support for the installed server: a run of a command with its output, an install of the
// build into a temporary prefix (`cmake --install`, either layout), the installed kiv5 as a
// process of its own, and a socket standing in for systemd's notification socket. Every wait is
// bounded. Test support only.
#ifndef KIV_TESTS_SERVICE_INSTALLED_H_
#define KIV_TESTS_SERVICE_INSTALLED_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace kivtest {

inline constexpr auto kCommandTimeout = std::chrono::seconds(60);

// The outcome of RunCommand: the exit status (-1 when the command did not exit normally in
// time) and what it wrote to standard output and standard error, together.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `argv` (argv[0] a path or a name found through PATH) with `env` added to the
// environment, and waits for it to end.
inline CommandResult RunCommand(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {}) {
  CommandResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings(env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return result;
}

// True when `name` is a program found through PATH.
inline bool HaveProgram(const std::string& name) {
  return RunCommand({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

// Installs the build into `prefix`: the portable layout, or the FHS layout's components.
inline CommandResult InstallPortable(const std::string& prefix) {
  return RunCommand({KIV_CMAKE_COMMAND, "--install", KIV_BUILD_DIR, "--prefix", prefix,
                     "--component", "portable"});
}
inline CommandResult InstallFhs(const std::string& prefix, bool with_window = false) {
  CommandResult r = RunCommand(
      {KIV_CMAKE_COMMAND, "--install", KIV_BUILD_DIR, "--prefix", prefix, "--component", "server"});
  if (r.status != 0 || !with_window) return r;
  CommandResult window = RunCommand(
      {KIV_CMAKE_COMMAND, "--install", KIV_BUILD_DIR, "--prefix", prefix, "--component", "window"});
  window.output = r.output + window.output;
  return window;
}

// A datagram socket in `dir` that receives what kiv5 sends to $NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& dir) : path_(dir + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 &&
        ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }

  // The next datagram; empty when none came within `timeout_ms`.
  std::string Next(int timeout_ms = 15000) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::string();
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The installed kiv5 as a process of its own, with standard output and standard error in files
// beside the prefix and "/" as its working directory, as under systemd. Killed when the object
// goes.
class InstalledKiv5 {
 public:
  InstalledKiv5(std::string program, std::string output_dir)
      : program_(std::move(program)), out_dir_(std::move(output_dir)) {}
  ~InstalledKiv5() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  InstalledKiv5(const InstalledKiv5&) = delete;
  InstalledKiv5& operator=(const InstalledKiv5&) = delete;

  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = Stdout(), err = Stderr();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    std::vector<char*> argv{program_.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings(env);
    for (char** e = environ; *e != nullptr; ++e) {
      // The test's own environment must not name a configuration directory or a manager.
      if (std::strncmp(*e, "KIV5_CONFIG_DIR=", 16) != 0 &&
          std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
        env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Waits for the program to end: its exit status, or -1 when it did not exit normally in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_ > 0 ? -1 : status_;
  }

  bool Signal(int signal_number) const { return pid_ > 0 && ::kill(pid_, signal_number) == 0; }
  // True while the process runs; once it has ended, Wait gives its status at once.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return out_dir_ + "/stdout.txt"; }
  std::string Stderr() const { return out_dir_ + "/stderr.txt"; }

 private:
  std::string program_;
  std::string out_dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits until `done()` holds, at most `timeout_ms`.
template <typename F>
bool WaitUntil(F done, int timeout_ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kivtest

#endif  // KIV_TESTS_SERVICE_INSTALLED_H_
