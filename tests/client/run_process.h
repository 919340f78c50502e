// RunProcess: runs a program with arguments (and variables "NAME=value" added to the
// environment), feeds it standard input and collects its output and exit status, killing it when
// it outlives the timeout. Test support only.
#ifndef KIV_TESTS_CLIENT_RUN_PROCESS_H_
#define KIV_TESTS_CLIENT_RUN_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kivtest {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

// All three pipes are close-on-exec, so the program keeps only the copies that dup2 makes on 0, 1
// and 2. Without that it would inherit the write end of its own input and never see that input
// end.
inline ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& input = "",
                                int timeout_ms = 20000, const std::vector<std::string>& env = {}) {
  ProcessResult r;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // putenv keeps the pointer rather than a copy, which holds here because `env` outlives the
    // exec. This runs in the child, so the test's own environment stays as it was.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // With nothing to feed, the write end is closed at once, so a program that reads its input sees
  // the end straight away.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  // One deadline covers the whole run; each poll gets only what is left of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips entries with a negative descriptor and leaves their revents at 0, so streams
    // already finished need no special case below.
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                   {err_open ? err[0] : -1, POLLIN, 0},
                   {in[1], POLLOUT, 0}};
    if (::poll(p, 3, static_cast<int>(left)) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents; the read then returns 0 and marks the stream finished.
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && p[2].revents != 0) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A program that no longer reads its input makes the write fail, since SIGPIPE is ignored.
      // That ends the feeding but not the collecting of output.
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed at the deadline ends by a signal and so gives -1, with the output read so far
  // kept. A failed exec shows as 127.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kivtest

#endif  // KIV_TESTS_CLIENT_RUN_PROCESS_H_
