#include "client/kiv_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kiv::client {

namespace {

using Clock = std::chrono::steady_clock;

bool Fail(CallError* error, Failure failure, std::string text) {
  if (error != nullptr) {
    error->failure = failure;
    error->text = std::move(text);
  }
  return false;
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`, the deadline passes or `interrupt_fd` (when not -1)
// becomes readable. 1 ready, 0 timeout, -1 error (errno), -2 interrupted.
int PollUntil(int fd, short events, int interrupt_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {interrupt_fd, POLLIN, 0}};
    int r = ::poll(p, interrupt_fd >= 0 ? 2 : 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (interrupt_fd >= 0 && p[1].revents != 0) return -2;
    return r > 0 ? 1 : 0;
  }
}

constexpr const char* kInterruptedText = "interrupted";

}  // namespace

bool BuildQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                       CallError* error) {
  std::string why;
  if (!MakeQueryPayload(text, user, out, &why)) return Fail(error, Failure::kUsage, why);
  return true;
}

KivClient::KivClient(int timeout_ms, std::uint32_t max_reply)
    : timeout_ms_(timeout_ms), max_reply_(max_reply), parser_(max_reply) {}

KivClient::~KivClient() { Close(); }

void KivClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool KivClient::Usable() {
  if (fd_ < 0) return false;
  if (in_pos_ < in_.size()) return true;  // bytes received and not yet taken
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  char byte = 0;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

int KivClient::Wait(short events, Clock::time_point deadline) {
  int r = PollUntil(fd_, events, interrupt_fd_, deadline);
  if (r == -2) Close();
  return r;
}

bool KivClient::Connect(const std::string& host, std::uint16_t port, CallError* error) {
  Close();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    return Fail(error, Failure::kConnect, "cannot resolve " + host + ": " + ::gai_strerror(gai));
  }
  std::string last = "no address";
  Failure kind = Failure::kConnect;
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      int ready = PollUntil(fd, POLLOUT, interrupt_fd_, deadline);
      if (ready == -2) {
        ::close(fd);
        ::freeaddrinfo(found);
        return Fail(error, Failure::kInterrupted, kInterruptedText);
      }
      if (ready <= 0) {
        last = ready == 0 ? "timed out" : std::strerror(errno);
        if (ready == 0) kind = Failure::kTimeout;
        ::close(fd);
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    return Fail(error, kind, "cannot connect to " + host + ":" + service + ": " + last);
  }
  parser_ = kiv::net::FrameParser(max_reply_);
  in_.clear();
  in_pos_ = 0;
  std::lock_guard<std::mutex> lock(mu_);
  sent_.clear();
  return true;
}

bool KivClient::Send(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t* id,
                     CallError* error) {
  if (fd_ < 0) return Fail(error, Failure::kIo, "not connected");
  std::vector<std::uint8_t> frame;
  std::uint32_t my_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    my_id = next_id_++;
    sent_.push_back(my_id);
  }
  kiv::net::AppendFrame(type, my_id, payload.data(), payload.size(), &frame);
  if (id != nullptr) *id = my_id;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = Wait(POLLOUT, deadline);
      if (ready == -2) return Fail(error, Failure::kInterrupted, kInterruptedText);
      if (ready == 0) return Fail(error, Failure::kTimeout, "timed out sending the request");
      if (ready < 0) return Fail(error, Failure::kIo, std::strerror(errno));
      continue;
    }
    return Fail(error, Failure::kIo,
                std::string("connection lost while sending: ") + std::strerror(errno));
  }
  return true;
}

bool KivClient::SendQuery(std::string_view text, std::uint32_t* id, CallError* error) {
  return SendQuery(text, user_, id, error);
}

bool KivClient::SendQuery(std::string_view text, const UserField& user, std::uint32_t* id,
                          CallError* error) {
  std::vector<std::uint8_t> payload;
  if (!BuildQueryPayload(text, user, &payload, error)) return false;
  return Send(kiv::net::kTypeQuery, payload, id, error);
}

bool KivClient::SendInfo(std::uint32_t* id, CallError* error) {
  return Send(kiv::net::kTypeInfo, std::vector<std::uint8_t>{0}, id, error);
}

bool KivClient::Receive(ReplyFrame* frame, CallError* error) {
  if (fd_ < 0) return Fail(error, Failure::kIo, "not connected");
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    if (in_pos_ < in_.size()) {
      std::size_t used = 0;
      auto st = parser_.Consume(in_.data() + in_pos_, in_.size() - in_pos_, &used);
      in_pos_ += used;
      if (st == kiv::net::FrameParser::Status::kError) {
        Close();
        return Fail(error, Failure::kProtocol,
                    parser_.error() == kiv::net::ErrorCode::kFrameTooLarge
                        ? "the reply is larger than this client accepts"
                        : "the server does not speak this protocol (bad frame)");
      }
      if (st == kiv::net::FrameParser::Status::kFrame) {
        frame->type = parser_.header().type;
        frame->id = parser_.header().id;
        frame->payload = parser_.payload();
        std::lock_guard<std::mutex> lock(mu_);
        if (frame->IsTransportError() && frame->id == 0) {
          // The transport gives up on the connection (connection limit, broken framing).
          sent_.clear();
          return true;
        }
        if (sent_.empty() || sent_.front() != frame->id) {
          Close();
          return Fail(error, Failure::kProtocol,
                      "reply with id " + std::to_string(frame->id) + " does not answer the " +
                          (sent_.empty() ? std::string("(no) request")
                                         : "request with id " + std::to_string(sent_.front())));
        }
        sent_.pop_front();
        return true;
      }
      continue;
    }
    in_.resize(64 * 1024);
    in_pos_ = 0;
    ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
    if (n > 0) {
      in_.resize(static_cast<std::size_t>(n));
      continue;
    }
    in_.clear();
    if (n == 0) return Fail(error, Failure::kIo, "the server closed the connection");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = Wait(POLLIN, deadline);
      if (ready == -2) return Fail(error, Failure::kInterrupted, kInterruptedText);
      if (ready == 0) return Fail(error, Failure::kTimeout, "timed out waiting for the reply");
      if (ready < 0) return Fail(error, Failure::kIo, std::strerror(errno));
      continue;
    }
    return Fail(error, Failure::kIo, std::string("connection lost: ") + std::strerror(errno));
  }
}

bool KivClient::Decode(ReplyFrame frame, Result* result, CallError* error) {
  if (frame.IsTransportError()) {
    result->kind = Result::Kind::kTransportError;
    if (!kiv::net::DecodeErrorPayload(frame.payload.data(), frame.payload.size(), &result->code,
                                      &result->transport_text)) {
      return Fail(error, Failure::kProtocol, "transport error frame without a code");
    }
  } else {
    DecodeError de;
    if (frame.type == kiv::net::kTypeInfo) {
      result->kind = Result::Kind::kInfo;
      if (!DecodeInfoReply(frame.payload, &result->info, &de)) {
        return Fail(error, Failure::kProtocol, de.Message());
      }
    } else {
      result->kind = Result::Kind::kReply;
      if (!DecodeReply(frame.payload, &result->reply, &de)) {
        return Fail(error, Failure::kProtocol, de.Message());
      }
    }
  }
  result->frame = std::move(frame);
  return true;
}

bool KivClient::Query(std::string_view text, Result* result, CallError* error) {
  return Query(text, user_, result, error);
}

bool KivClient::Query(std::string_view text, const UserField& user, Result* result,
                      CallError* error) {
  ReplyFrame frame;
  if (!SendQuery(text, user, nullptr, error) || !Receive(&frame, error)) return false;
  return Decode(std::move(frame), result, error);
}

bool KivClient::Info(Result* result, CallError* error) {
  ReplyFrame frame;
  if (!SendInfo(nullptr, error) || !Receive(&frame, error)) return false;
  return Decode(std::move(frame), result, error);
}

}  // namespace kiv::client
