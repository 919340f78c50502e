/*
 * Answers framed requests over loopback TCP from a child process, and starts and stops that child
 * from the parent. EchoPeer::Start runs the program again with the echo flag, a port file, the
 * reply size and its own pid; RunEchoPeer checks these, binds a port, listens, and publishes the
 * port in the file that Start polls. In the child, one detached thread accepts and gives each
 * connection a thread running Serve, while the main thread waits for a signal. Those threads get
 * the socket and reply size by copy and share no other state here, so there are no locks.
 */
#include "bench/echo_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kivbench {

namespace {

// The transport's frame header (docs/protocol.md): magic "KV", version 1, type, id, length.
constexpr std::size_t kHeader = 12;
constexpr std::uint8_t kMagic0 = 0x4B;
constexpr std::uint8_t kMagic1 = 0x56;
constexpr std::uint8_t kVersion = 1;

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: 00 01
// 00 00 gives 256. Four bytes must be readable at p.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a closed connection into a false return instead of a SIGPIPE.
bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One connection: every complete request frame is answered at once, in order. A frame that is
// not of this protocol, or too long, ends the connection.
void Serve(int fd, std::size_t reply_bytes) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Built once per connection: after this set-up only bytes 3 to 7, the type and id, change
  // between replies.
  std::vector<std::uint8_t> reply(kHeader + reply_bytes, 0);
  reply[0] = kMagic0;
  reply[1] = kMagic1;
  reply[2] = kVersion;
  // Low byte first, at the offset where Le32 reads a request's length: 300 is stored as 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) reply[8 + i] = static_cast<std::uint8_t>(reply_bytes >> (8 * i));
  if (reply_bytes > 4) {
    // Shaped like a database reply (its length, then the tag "S"); the bytes are not decoded.
    for (int i = 0; i < 4; ++i) {
      // The inner length leaves out its own four bytes: a reply_bytes of 100 stores 96.
      reply[kHeader + i] = static_cast<std::uint8_t>((reply_bytes - 4) >> (8 * i));
    }
    reply[kHeader + 4] = 'S';
  }
  // Bytes received but not yet answered; between reads it holds at most the start of one
  // unfinished frame.
  std::vector<std::uint8_t> in;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    std::size_t pos = 0;
    bool broken = false;
    // One recv can bring several frames or a piece of one. pos moves only past whole frames, so it
    // never exceeds in.size() and the subtraction cannot wrap.
    while (in.size() - pos >= kHeader) {
      const std::uint8_t* h = in.data() + pos;
      if (h[0] != kMagic0 || h[1] != kMagic1 || h[2] != kVersion) {
        broken = true;
        break;
      }
      const std::uint32_t length = Le32(h + 8);
      // Tested before waiting for the payload, so a huge length in a header cannot make the buffer
      // grow to match it.
      if (length > kEchoMaxRequest) {
        broken = true;
        break;
      }
      // The frame stays in place and its header is parsed again after the next recv: with length
      // 100 and 60 bytes present, 60 < 112.
      if (in.size() - pos < kHeader + length) break;
      reply[3] = h[3];                          // the request's type
      std::memcpy(reply.data() + 4, h + 4, 4);  // and its id
      if (!SendAll(fd, reply.data(), reply.size())) {
        broken = true;
        break;
      }
      pos += kHeader + length;
    }
    if (broken) break;
    // Done once per recv rather than per frame, so the unfinished tail is moved to the front only
    // once.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  ::close(fd);
}

bool WritePortFile(const std::string& path, int port) {
  // Written aside and renamed, so that the reader never sees half a number.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fprintf(f, "%d\n", port) > 0;
  // The text may sit in stdio's buffer until fclose, so a write error can first show here. fclose
  // stands first in the test so that the file is closed even when fprintf failed.
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int RunEchoPeer(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kivbench %s PORTFILE REPLYBYTES PARENTPID\n", kEchoPeerFlag);
    return 2;
  }
  const std::string port_file = argv[2];
  char* end = nullptr;
  const unsigned long long reply = std::strtoull(argv[3], &end, 10);
  const long parent = std::strtol(argv[4], nullptr, 10);
  // For the reply size, end catches both missing digits and trailing text such as "12k". A pid
  // that does not start with a number parses as 0 and is refused.
  if (end == argv[3] || *end != 0 || reply > kEchoMaxReply || parent <= 0) {
    std::fprintf(stderr, "kivbench echo peer: bad arguments\n");
    return 2;
  }
  // Never outlive kivbench: SIGTERM when it goes, and nothing to do if it is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Must come after prctl: a parent that died before that call sends no signal, but then getppid
  // no longer returns its pid.
  if (::getppid() != static_cast<pid_t>(parent)) return 0;

  // SIGTERM and SIGINT are taken by sigwait below; every thread made after this blocks them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    std::perror("kivbench echo peer: socket");
    return 1;
  }
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port file comes last: whoever reads it can connect at once, because the socket is already
  // listening.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !WritePortFile(port_file, ntohs(addr.sin_port))) {
    std::perror("kivbench echo peer: listen");
    return 1;
  }
  const std::size_t reply_bytes = static_cast<std::size_t>(reply);
  std::thread([lfd, reply_bytes] {
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These errors do not spoil the listening socket. When descriptors have run out, the pause
        // avoids a busy loop until a connection closes.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          continue;
        }
        return;
      }
      try {
        std::thread(Serve, fd, reply_bytes).detach();
      } catch (const std::system_error&) {
        ::close(fd);  // no thread for it: the client sees the connection close
      }
    }
  }).detach();

  int sig = 0;
  // sigwait returns an error number, so 0 means a signal was taken. Afterwards stdio is flushed by
  // hand because _exit does not do it, and _exit skips static destructors, which detached threads
  // could otherwise run into.
  while (::sigwait(&stop, &sig) != 0) {
  }
  // The connections' threads are blocked in their reads; ending the process closes them all.
  std::fflush(nullptr);
  ::_exit(0);
}

EchoPeer::~EchoPeer() { Stop(); }

bool EchoPeer::Start(const std::string& program, const std::string& temp_base,
                     std::size_t reply_bytes, std::string* error) {
  if (reply_bytes > kEchoMaxReply) {
    *error = "the loopback reply size is above " + std::to_string(kEchoMaxReply) + " bytes";
    return false;
  }
  dir_ = std::make_unique<TempDir>(temp_base, "loopback-");
  if (!dir_->ok()) {
    *error = "cannot make a temporary directory under " + temp_base;
    return false;
  }
  const RunAs me;
  if (!child_.Start({program, kEchoPeerFlag, dir_->File("port"), std::to_string(reply_bytes),
                     std::to_string(::getpid())},
                    dir_->path(), me, dir_->File("peer.log"), error)) {
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::string text;
    // The file is missing until the child renames it into place, so a failed read just means
    // another round.
    if (ReadText(dir_->File("port"), &text)) {
      port_ = std::atoi(text.c_str());
      if (port_ > 0) return true;
    }
    if (!child_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string log;
  // Read before Stop, which drops the directory holding the log.
  ReadText(dir_->File("peer.log"), &log);
  *error = "the echo peer reported no port within 10 s: " + log.substr(0, 400);
  Stop();
  return false;
}

void EchoPeer::Stop() {
  // The child is ended before its directory is dropped, since its port file and log are in there.
  if (child_.pid() > 0) child_.Terminate(SIGTERM, 5000);
  dir_.reset();
  port_ = 0;
}

}  // namespace kivbench
