// PtyProcess: a program run on a pseudo-terminal, as a person at a terminal would run it: the test
// types into it and waits, with a time bound, for what it shows. Test support only.
#ifndef KIV_TESTS_CLIENT_PTY_PROCESS_H_
#define KIV_TESTS_CLIENT_PTY_PROCESS_H_

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace kivtest {

class PtyProcess {
 public:
  // Runs `args` (args[0] is the program's path) on a new terminal of `columns` x 40, with the
  // variables `env` ("NAME=value") added to the test's environment.
  PtyProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
             int columns = 120) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = static_cast<unsigned short>(columns);
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PtyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // Types `keys` (a line needs its "\r", as the Enter key sends it).
  void Type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
      ssize_t n = ::write(fd_, keys.data() + done, keys.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Waits until `text` appears in what the terminal showed since the last Expect, and returns all
  // of that up to and including `text`; what follows is kept for the next call. On time-out (or
  // when the program ends first) returns what was shown, and *found is false.
  std::string Expect(const std::string& text, bool* found = nullptr, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t at = shown_.find(text);
      if (at != std::string::npos) {
        std::string got = shown_.substr(0, at + text.size());
        shown_.erase(0, at + text.size());
        if (found != nullptr) *found = true;
        return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) {
        if (found != nullptr) *found = false;
        std::string got;
        got.swap(shown_);
        return got;
      }
    }
  }

  // Waits for the program to end; its exit status, or -1 when it did not end in time or was
  // killed by a signal.
  int Wait(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ReadSome(20);  // keep the terminal drained so the program never blocks on writing
    }
    return -1;
  }

 private:
  // Reads what is there within `ms`; false when the terminal is closed.
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r <= 0) return r == 0;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string shown_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_CLIENT_PTY_PROCESS_H_
