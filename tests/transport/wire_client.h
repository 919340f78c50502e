// WireClient: a blocking test client that speaks the transport's framing over a real socket,
// with a receive timeout so that no test waits forever. Test support only.
#ifndef KIV_TESTS_TRANSPORT_WIRE_CLIENT_H_
#define KIV_TESTS_TRANSPORT_WIRE_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transport/frame.h"

namespace kivtest {

struct WireFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
  // The code of a transport error frame, or 0.
  std::uint16_t ErrorCode() const {
    if (type != kiv::net::kTypeError || payload.size() < 2) return 0;
    return static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
  }
};

inline std::vector<std::uint8_t> Frame(std::uint8_t type, std::uint32_t id, const std::string& p) {
  std::vector<std::uint8_t> out;
  kiv::net::AppendFrame(type, id, reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), &out);
  return out;
}

class WireClient {
 public:
  // Connects to 127.0.0.1:port, the local end bound to `from` (another loopback address to
  // test the allow-list). timeout_ms bounds every later read; a `receive_buffer` above 0 makes
  // the socket's receive buffer that small, so that a client that does not read fills it soon.
  explicit WireClient(std::uint16_t port, const char* from = nullptr, int timeout_ms = 5000,
                      int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~WireClient() { Close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // The local end's port, as the server sees the client.
  std::uint16_t local_port() const {
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &n) != 0) return 0;
    return ntohs(local.sin_port);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool SendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(std::uint8_t type, std::uint32_t id, const std::string& payload) {
    return SendBytes(Frame(type, id, payload));
  }

  // Reads one whole frame; false on timeout, end of stream or a broken frame.
  bool Read(WireFrame* out) {
    kiv::net::FrameParser parser(256u << 20);
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      std::size_t used = 0;
      auto st = parser.Consume(buf_ + pos_, len_ - pos_, &used);
      pos_ += used;
      if (st == kiv::net::FrameParser::Status::kError) return false;
      if (st == kiv::net::FrameParser::Status::kFrame) {
        out->type = parser.header().type;
        out->id = parser.header().id;
        out->payload = parser.payload();
        return true;
      }
    }
  }

  // Reads at most `n` bytes as they come (for a slow reader); the bytes read, 0 at the end.
  std::size_t ReadSome(std::uint8_t* out, std::size_t n) {
    if (pos_ < len_) {
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, take);
      pos_ += take;
      return take;
    }
    ssize_t got = ::recv(fd_, out, n, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  // True when the peer ends the stream (orderly or by reset) before the timeout and without
  // sending anything more.
  bool ReadsEnd() {
    if (pos_ < len_) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && (errno == ECONNRESET || errno == EPIPE);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::uint8_t buf_[64 * 1024];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kivtest

#endif  // KIV_TESTS_TRANSPORT_WIRE_CLIENT_H_
