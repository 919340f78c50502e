// The processes kivbench starts besides the servers: the loopback way's echo peer must answer
// every frame at once, in order, as the transport's framing says, and survive a broken client;
// the busy processes of a contended run must run, and neither may outlive kivbench, however it
// ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/echo_peer.h"
#include "bench/proc.h"
#include "tests/support/temp_dir.h"

namespace kivbench {
namespace {

const std::string kKivbench = std::string(KIV_BIN_DIR) + "/kivbench";

// 'R', 'S', 'Z', ... from /proc/<pid>/stat; 0 when the process is gone.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Waits (up to 5 s) until the process is gone or only a zombie for its new parent to reap.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const char s = State(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::uint8_t> Frame(std::uint8_t type, std::uint32_t id, std::size_t payload) {
  std::vector<std::uint8_t> f = {0x4B, 0x56, 1, type};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
  f.resize(f.size() + payload, 'x');
  return f;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};  // a missing answer fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly n bytes; fewer when the peer closes or the wait times out.
std::vector<std::uint8_t> Read(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

class EchoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peer_.Start(kKivbench, tmp_.path(), kReply, &error)) << error;
  }
  static constexpr std::size_t kReply = 324;
  kivtest::TempDir tmp_;
  EchoPeer peer_;
};

TEST_F(EchoPeerTest, AnswersEveryFrameAtOnceInOrderWithItsTypeAndId) {
  const int fd = Connect(peer_.port());
  ASSERT_GE(fd, 0);
  // Three pipelined frames in one write, then one whose header arrives in two pieces.
  std::vector<std::uint8_t> batch;
  const struct {
    std::uint8_t type;
    std::uint32_t id;
    std::size_t payload;
  } frames[] = {{'Q', 7, 36}, {'R', 8, 1}, {'Q', 0x01020304, 0}, {'Q', 9, 40}};
  for (int i = 0; i < 3; ++i) {
    const auto f = Frame(frames[i].type, frames[i].id, frames[i].payload);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(SendAll(fd, batch));
  const auto last = Frame(frames[3].type, frames[3].id, frames[3].payload);
  ASSERT_TRUE(SendAll(fd, std::vector<std::uint8_t>(last.begin(), last.begin() + 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(SendAll(fd, std::vector<std::uint8_t>(last.begin() + 5, last.end())));
  for (const auto& f : frames) {
    const auto reply = Read(fd, 12 + kReply);
    ASSERT_EQ(reply.size(), 12 + kReply) << "no full reply to id " << f.id;
    EXPECT_EQ(reply[0], 0x4B);
    EXPECT_EQ(reply[1], 0x56);
    EXPECT_EQ(reply[2], 1);
    EXPECT_EQ(reply[3], f.type);
    std::uint32_t id = 0, length = 0;
    std::memcpy(&id, reply.data() + 4, 4);
    std::memcpy(&length, reply.data() + 8, 4);
    EXPECT_EQ(id, f.id);
    EXPECT_EQ(length, kReply);
  }
  ::close(fd);
}

TEST_F(EchoPeerTest, ABrokenFrameEndsOnlyItsOwnConnection) {
  const int bad = Connect(peer_.port());
  const int good = Connect(peer_.port());
  ASSERT_GE(bad, 0);
  ASSERT_GE(good, 0);
  auto wrong = Frame('Q', 1, 4);
  wrong[0] = 'G';  // not this protocol
  ASSERT_TRUE(SendAll(bad, wrong));
  EXPECT_TRUE(Read(bad, 1).empty());  // closed, nothing answered
  const int huge = Connect(peer_.port());
  ASSERT_GE(huge, 0);
  auto too_long = Frame('Q', 2, 0);
  const std::uint32_t length = static_cast<std::uint32_t>(kEchoMaxRequest) + 1;
  std::memcpy(too_long.data() + 8, &length, 4);
  ASSERT_TRUE(SendAll(huge, too_long));
  EXPECT_TRUE(Read(huge, 1).empty());
  ASSERT_TRUE(SendAll(good, Frame('Q', 3, 10)));
  EXPECT_EQ(Read(good, 12 + kReply).size(), 12 + kReply);
  ::close(bad);
  ::close(good);
  ::close(huge);
}

// Runs `body` in a child process that is killed with SIGKILL once it has written the pids it
// started to a pipe; returns those pids. The pipe carries their count first: the processes the
// child starts inherit its end of the pipe, so the end of the data is not the end of the pipe.
template <typename Body>
std::vector<pid_t> PidsOfAKilledParent(Body body) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {};
  }
  if (child == 0) {
    ::close(pipefd[0]);
    const std::vector<pid_t> pids = body();
    const std::size_t n = pids.size();
    if (::write(pipefd[1], &n, sizeof n) != sizeof n) ::_exit(1);
    for (const pid_t p : pids) {
      if (::write(pipefd[1], &p, sizeof p) != sizeof p) ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::vector<pid_t> pids;
  std::size_t n = 0;
  if (::read(pipefd[0], &n, sizeof n) == sizeof n) {
    pid_t p = 0;
    while (pids.size() < n && ::read(pipefd[0], &p, sizeof p) == sizeof p) pids.push_back(p);
  }
  ::close(pipefd[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return pids;
}

TEST(EchoPeerLifetimeTest, EndsWhenKivbenchIsKilled) {
  kivtest::TempDir tmp;
  const std::vector<pid_t> pids = PidsOfAKilledParent([&] {
    static EchoPeer peer;  // never destroyed: the process is killed
    std::string error;
    if (!peer.Start(kKivbench, tmp.path(), 10, &error)) return std::vector<pid_t>{};
    return std::vector<pid_t>{peer.pid()};
  });
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(GoneSoon(pids[0])) << "the echo peer outlived kivbench";
}

TEST(ContendersTest, RunBusyAndAreGoneWhenStopped) {
  std::vector<pid_t> pids;
  {
    Contenders busy;
    std::string error;
    ASSERT_TRUE(busy.Start(2, &error)) << error;
    pids = busy.pids();
    ASSERT_EQ(pids.size(), 2u);
    for (const pid_t p : pids) {
      // A busy loop is running or ready to run whenever it is looked at, never asleep.
      bool runnable = false;
      for (int i = 0; i < 200 && !runnable; ++i) {
        runnable = State(p) == 'R';
        if (!runnable) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(runnable) << "process " << p << " is in state " << State(p);
    }
    busy.Stop();
    for (const pid_t p : pids) EXPECT_EQ(State(p), 0) << "process " << p << " is still there";
    ASSERT_TRUE(busy.Start(1, &error)) << error;
    pids = busy.pids();
  }  // the destructor stops them too
  EXPECT_EQ(State(pids[0]), 0);
}

TEST(ContendersTest, AreGoneWhenKivbenchIsKilled) {
  const std::vector<pid_t> pids = PidsOfAKilledParent([] {
    static Contenders busy;
    std::string error;
    if (!busy.Start(2, &error)) return std::vector<pid_t>{};
    return busy.pids();
  });
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t p : pids) EXPECT_TRUE(GoneSoon(p)) << "busy process " << p << " was left";
}

}  // namespace
}  // namespace kivbench
