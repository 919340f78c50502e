#include "bench/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "bench/cpus.h"

namespace kivbench {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& base, const std::string& prefix) {
  std::string tmpl = (base.empty() ? std::string("/tmp") : base) + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name; the directory is open to
  // its owner alone. On failure path_ stays empty and the destructor does nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty() || keep_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The name is looked up for root alone; any other user gets its own ids back and the name is not
// checked.
bool ResolveRunAs(const std::string& name, RunAs* out, std::string* error) {
  *out = RunAs{};
  out->uid = ::getuid();
  out->gid = ::getgid();
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) {
    *error = "running as root, and there is no user '" + name + "' to run the server as";
    return false;
  }
  out->switch_user = true;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  out->name = name;
  return true;
}

bool ChownTree(const std::string& path, const RunAs& who, std::string* error) {
  if (!who.switch_user) return true;
  std::error_code ec;
  auto give = [&](const fs::path& p) {
    // lchown changes a symbolic link itself, not the file it points to, which may lie outside the
    // tree.
    if (::lchown(p.c_str(), who.uid, who.gid) != 0) {
      *error = "chown " + p.string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
  if (!give(path)) return false;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!give(it->path())) return false;
  }
  return true;
}

namespace {

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::string& dir,
                            const RunAs& who, const std::string& log_path) {
  // Own process group, so that a Ctrl+C at the terminal reaches kivbench alone and kivbench
  // stops its servers in order.
  ::setpgid(0, 0);
  if (!log_path.empty()) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
  }
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  if (who.switch_user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
      std::fprintf(stderr, "kivbench: cannot switch to user %s\n", who.name.c_str());
      ::_exit(126);
    }
  }
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
  // kivbench --cpus: the server and everything it forks run on the servers' CPUs only.
  if (!PinThisProcessToServers()) {
    std::fprintf(stderr, "kivbench: cannot pin %s to its CPUs: %s\n", argv[0].c_str(),
                 std::strerror(errno));
    ::_exit(126);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::fprintf(stderr, "kivbench: cannot run %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Terminate(SIGTERM, 5000);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& dir,
                         const RunAs& who, const std::string& log_path, std::string* error) {
  if (argv.empty()) {
    *error = "nothing to run";
    return false;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  // ExecChild does not return, so what follows runs in the parent alone.
  if (pid == 0) ExecChild(argv, dir, who, log_path);
  pid_ = pid;
  return true;
}

// Reaps a child that has ended and drops its status, so a caller who wants the status must call
// Wait first.
bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns the raw waitpid status, not the exit code. -1 stands for a timeout, which leaves pid_
// set, or for no child to wait for, which leaves it cleared.
int ChildProcess::Wait(int wait_ms) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::Terminate(int sig, int wait_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  const pid_t pid = pid_;
  const int status = Wait(wait_ms);
  // pid_ is still set only if the wait timed out. SIGKILL cannot be caught, so waiting without a
  // limit is acceptable here.
  if (pid_ > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  return status;
}

bool Contenders::Start(int count, std::string* error) {
  Stop();
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      Stop();
      return false;
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here: the parent may have other threads. The
      // handlers kivbench installed would keep the process alive on Ctrl+C.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    pids_.push_back(pid);
  }
  return true;
}

void Contenders::Stop() {
  for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
}

int RunToEnd(const std::vector<std::string>& argv, const RunAs& who, const std::string& log_path,
             int timeout_ms, std::string* error) {
  ChildProcess child;
  if (!child.Start(argv, "/", who, log_path, error)) return -1;
  const int status = child.Wait(timeout_ms);
  // Wait's -1 does not say which case it was; a child that still runs means the time was up.
  if (child.Running()) {
    child.Terminate(SIGKILL, 1000);
    *error = argv[0] + " did not finish in time";
    return -1;
  }
  if (status < 0 || !WIFEXITED(status)) {
    *error = argv[0] + " ended abnormally";
    return -1;
  }
  return WEXITSTATUS(status);
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. Closing the socket
  // releases the port again, so it is free just for the moment.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "copy " + from + " -> " + to + ": " + ec.message();
    return false;
  }
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves *text as it was.
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string ProgramDir() {
  std::error_code ec;
  // The link names the running binary whatever the current directory or argv[0].
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

std::string ProgramPath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = dirs.substr(from, colon - from);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return "";
}

}  // namespace kivbench
