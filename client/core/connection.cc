/*
 * Carries framed requests and replies over one non-blocking socket, either directly or through an
 * OpenSSL session, and uses poll with a deadline where the socket is not ready. Connect sets up
 * the socket, then the optional TLS session, then the optional login, which itself runs on Send
 * and Receive. Send queues each request id in sent_, and Receive feeds buffered bytes to parser_
 * and matches each reply with the front of that queue. IoSend and IoRecv hide whether TLS is in
 * use. Fail reports an error and leaves the state alone, while Drop closes the connection first.
 * The TLS and login options take effect at the next Connect.
 */
#include "client/core/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "transport/scram.h"

namespace kiv::client::core {

namespace {

using Clock = std::chrono::steady_clock;

// Returns false so that callers can write return Fail(...); a null error discards the details.
bool Fail(CallError* error, Failure failure, std::string text) {
  if (error != nullptr) {
    error->failure = failure;
    error->text = std::move(text);
  }
  return false;
}

// A passed deadline gives 0, because a negative timeout would make poll wait forever. The cast
// drops fractions, so 0.9 ms left also counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`, the deadline passes or `interrupt_fd` (when not -1)
// becomes readable. 1 ready, 0 timeout, -1 error (errno), -2 interrupted.
int PollUntil(int fd, short events, int interrupt_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {interrupt_fd, POLLIN, 0}};
    // The remaining time is computed anew in each round, so repeated signals cannot stretch the
    // wait beyond the deadline.
    int r = ::poll(p, interrupt_fd >= 0 ? 2 : 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // Checked before fd's own result, so an interrupt wins when both are ready. An error state on
    // the interrupt descriptor counts as an interrupt too.
    if (interrupt_fd >= 0 && p[1].revents != 0) return -2;
    // Ready also covers an error or hang-up on fd; the caller's next operation on the socket finds
    // out which.
    return r > 0 ? 1 : 0;
  }
}

Clock::time_point DeadlineAfter(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

constexpr const char* kInterruptedText = "interrupted";

// The text of OpenSSL's oldest queued error, or `fallback`; clears the queue.
std::string SslErrorText(const char* fallback) {
  unsigned long e = ::ERR_get_error();
  std::string text = fallback;
  if (e != 0) {
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ::ERR_clear_error();
  return text;
}

bool IsAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// Frees whatever part of the setup succeeded, so StartTls can return at any step. The socket stays
// open when the session is freed, because SSL_set_fd does not hand it over; Connection closes fd_
// itself.
struct TlsState {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~TlsState() {
    if (ssl != nullptr) ::SSL_free(ssl);
    if (ctx != nullptr) ::SSL_CTX_free(ctx);
  }
};

Connection::Connection(int timeout_ms, std::uint32_t max_reply)
    : timeout_ms_(timeout_ms), max_reply_(max_reply), parser_(max_reply) {}

Connection::~Connection() { Close(); }

// May be called repeatedly, and is used by the destructor, Connect and Drop. next_id_ is not
// reset, so request ids carry on across a reconnect; parser_ is renewed by Connect.
void Connection::Close() {
  if (tls_ && fd_ >= 0) {
    // The close_notify, if the socket takes it at once; the connection ends either way.
    ::SSL_shutdown(tls_->ssl);
    ::ERR_clear_error();
  }
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Replies to these requests can no longer arrive, and unread input of this stream must not be
  // taken for input of the next.
  sent_.clear();
  in_.clear();
  in_pos_ = 0;
}

bool Connection::Drop(CallError* error, Failure failure, std::string text) {
  Close();
  return Fail(error, failure, std::move(text));
}

// Checks the cheapest evidence first: bytes already buffered here, then bytes decrypted inside
// OpenSSL, which poll on the socket cannot see, and last the socket itself.
bool Connection::Usable() {
  if (fd_ < 0) return false;
  if (in_pos_ < in_.size()) return true;  // bytes received and not yet taken
  if (tls_ && ::SSL_pending(tls_->ssl) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes this a mere look; with nothing to report, the connection counts as open.
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  char byte = 0;
  // A readable socket may hold data or the end of the stream. Peeking tells them apart, since recv
  // returns 0 at the end, and leaves the byte for the next Receive.
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

int Connection::Wait(short events, Clock::time_point deadline) {
  return PollUntil(fd_, events, interrupt_fd_, deadline);
}

// One deadline, taken before the name lookup, covers the connection attempts and the TLS
// handshake. The login's sends and receives each start their own.
bool Connection::Connect(const std::string& host, std::uint16_t port, CallError* error) {
  Close();
  const auto deadline = DeadlineAfter(timeout_ms_);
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
  int connected_fd = -1;
  // Tries the addresses in the resolver's order and stops at the first that connects. They share
  // the deadline, so after one times out the rest are polled with 0 ms.
  for (addrinfo* a = found; a != nullptr && connected_fd < 0; a = a->ai_next) {
    // Non-blocking from the start, so that connect and the later reads and writes return at once
    // and the waiting is left to poll.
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
        // The error text is taken before close, which may change errno.
        last = ready == 0 ? "timed out" : std::strerror(errno);
        if (ready == 0) kind = Failure::kTimeout;
        ::close(fd);
        continue;
      }
      // Writability says only that the attempt has ended; SO_ERROR says how. A refused connection
      // gives ECONNREFUSED here, which becomes r = -1 with errno set, so the check below treats it
      // like an immediate failure of connect.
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
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_fd = fd;
  }
  ::freeaddrinfo(found);
  if (connected_fd < 0) {
    return Fail(error, kind, "cannot connect to " + host + ":" + service + ": " + last);
  }
  // From here on the member owns the socket, and Drop can close it.
  fd_ = connected_fd;
  // A fresh parser, so a frame half read on an earlier connection cannot mix with this stream.
  parser_ = kiv::net::FrameParser(max_reply_);
  // TLS comes before the login so that the login frames pass through the session. The login uses
  // up two request ids: on a new Connection it takes 1 and 2, and the caller's first request gets
  // 3.
  if (tls_options_.enabled && !StartTls(host, deadline, error)) return false;
  if (!login_.user.empty() && !LogIn(error)) return false;
  return true;
}

// Builds the session in a local state and moves it to tls_ only after the handshake succeeds.
// Until then Close finds no tls_ and sends no close_notify for an unfinished session.
bool Connection::StartTls(const std::string& host, Clock::time_point deadline, CallError* error) {
  auto state = std::make_unique<TlsState>();
  // For failures reported as kConnect. Callers build the text, including SslErrorText, before the
  // queue is cleared here.
  auto fail = [&](std::string text) {
    ::ERR_clear_error();
    return Drop(error, Failure::kConnect, "TLS with " + host + ": " + text);
  };
  state->ctx = ::SSL_CTX_new(TLS_client_method());
  if (state->ctx == nullptr) return fail(SslErrorText("no TLS context"));
  ::SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION);
  // With insecure set, both this block and the host check below are skipped, and OpenSSL's client
  // default of not verifying the peer stays in force.
  if (!tls_options_.insecure) {
    const int loaded =
        tls_options_.ca_file.empty()
            ? ::SSL_CTX_set_default_verify_paths(state->ctx)
            : ::SSL_CTX_load_verify_locations(state->ctx, tls_options_.ca_file.c_str(), nullptr);
    if (loaded != 1) {
      return fail("cannot read the CA file " + tls_options_.ca_file + ": " +
                  SslErrorText("unreadable"));
    }
    ::SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
  }
  // With no key_file, the private key is read from the certificate file, so one PEM file can hold
  // both.
  if (!tls_options_.cert_file.empty()) {
    if (::SSL_CTX_use_certificate_chain_file(state->ctx, tls_options_.cert_file.c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(
            state->ctx,
            (tls_options_.key_file.empty() ? tls_options_.cert_file : tls_options_.key_file)
                .c_str(),
            SSL_FILETYPE_PEM) != 1) {
      return fail("cannot use the client certificate " + tls_options_.cert_file + ": " +
                  SslErrorText("unreadable"));
    }
  }
  // The session takes over the context's settings when it is created, so the context must be fully
  // configured before this.
  state->ssl = ::SSL_new(state->ctx);
  if (state->ssl == nullptr || ::SSL_set_fd(state->ssl, fd_) != 1) {
    return fail(SslErrorText("no TLS session"));
  }
  if (!tls_options_.insecure) {
    // The certificate must name the host: its DNS name, or its address for an address.
    X509_VERIFY_PARAM* param = ::SSL_get0_param(state->ssl);
    const int named = IsAddress(host) ? ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (named != 1) return fail("cannot check the host name");
  }
  // Server name indication carries DNS names only, so a literal address is not sent.
  if (!IsAddress(host)) ::SSL_set_tlsext_host_name(state->ssl, host.c_str());
  for (;;) {
    // On a non-blocking socket the handshake takes several calls; after each incomplete one
    // OpenSSL says whether it needs to read or to write before the next.
    const int r = ::SSL_connect(state->ssl);
    if (r == 1) break;
    const int e = ::SSL_get_error(state->ssl, r);
    short wait = 0;
    if (e == SSL_ERROR_WANT_READ) {
      wait = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      wait = POLLOUT;
    } else {
      // Looked at first, so that a rejected certificate is reported with its own reason and not as
      // a general handshake failure.
      const long verify = ::SSL_get_verify_result(state->ssl);
      if (verify != X509_V_OK) {
        return fail(std::string("the server's certificate is not trusted: ") +
                    ::X509_verify_cert_error_string(verify));
      }
      if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
        return fail("the server closed the connection during the handshake (does it take TLS?)");
      }
      // A server without TLS on this port (or one turning the connection away before any
      // handshake) answers in plaintext, which reads as a record of a wrong version.
      return fail("handshake failed (does the server take TLS on this port?): " +
                  SslErrorText("unknown error"));
    }
    const int ready = Wait(wait, deadline);
    // These use Drop directly because fail would report them as kConnect.
    if (ready == -2) return Drop(error, Failure::kInterrupted, kInterruptedText);
    if (ready == 0) return Drop(error, Failure::kTimeout, "timed out in the TLS handshake");
    if (ready < 0) return Drop(error, Failure::kIo, std::strerror(errno));
  }
  tls_ = std::move(state);

  return true;
}

// Runs the SCRAM exchange in two round trips: the client's first message, then its proof computed
// from the server's answer. The server's last message is compared with the expected one, so the
// server has to prove its knowledge as well.
bool Connection::LogIn(CallError* error) {
  namespace scram = kiv::net::scram;
  if (!scram::ValidName(login_.user)) {
    return Drop(error, Failure::kUsage, "the user name \"" + login_.user + "\" cannot log in");
  }
  std::string bare;
  const std::string nonce = scram::RandomNonce();
  const std::string first = scram::ClientFirstPayload(login_.user, nonce, &bare);
  Frame reply;
  // One round trip: sends a login frame and leaves the answer in reply, which the next step
  // overwrites. When Send or Receive fails, error is already filled.
  auto step = [&](const std::string& payload) {
    if (!Send(kiv::net::kTypeLogin, reinterpret_cast<const std::uint8_t*>(payload.data()),
              payload.size(), nullptr, error) ||
        !Receive(&reply, error)) {
      return false;
    }
    if (reply.type == kiv::net::kTypeError) {
      std::uint16_t code = 0;
      std::string text;
      kiv::net::DecodeErrorPayload(reply.payload.data(), reply.payload.size(), &code, &text);
      return Drop(error, Failure::kLogin, "login refused: " + text);
    }
    if (reply.type != kiv::net::kTypeLogin) {
      return Drop(error, Failure::kProtocol, "the server does not answer the login exchange");
    }
    return true;
  };
  if (!step(first)) return false;
  const std::string server_first(reply.payload.begin(), reply.payload.end());
  scram::ServerFirstParts parts;
  // The server's nonce must begin with ours and add something to it. If ours were "abc", "abcX"
  // would pass, while "abc" and "abdX" would fail; this ties the answer to this exchange.
  if (!scram::ParseServerFirst(server_first, &parts) ||
      parts.nonce.compare(0, nonce.size(), nonce) != 0 || parts.nonce.size() <= nonce.size()) {
    return Drop(error, Failure::kProtocol, "the server's login message does not parse");
  }
  std::string expected;
  const std::string final_message =
      scram::ClientFinalMessage(login_.password, bare, server_first, parts, &expected);
  if (!step(final_message)) return false;
  const std::string server_final(reply.payload.begin(), reply.payload.end());
  if (!scram::SameBytes(server_final, expected)) {
    // A server that does not know the password's keys: not the server the user meant.
    return Drop(error, Failure::kLogin, "the server could not prove that it knows the user");
  }
  return true;
}

// A *wait of 0 with -1 means a signal interrupted the call and it can be repeated without polling.
long Connection::IoSend(const std::uint8_t* data, std::size_t n, short* wait, std::string* why) {
  if (!tls_) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (r > 0) return r;
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      *wait = errno == EINTR ? 0 : POLLOUT;
      return -1;
    }
    *why = std::string("connection lost while sending: ") + std::strerror(errno);
    return -2;
  }
  // SSL_write takes an int, so one call is capped at 2^30 bytes; Send's loop passes the rest.
  const int r = ::SSL_write(tls_->ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
  if (r > 0) return r;
  const int e = ::SSL_get_error(tls_->ssl, r);
  // TLS may need to read before it can write, so the direction to wait for comes from OpenSSL and
  // not from the operation.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return -1;
  }
  *why = "connection lost while sending: " + SslErrorText(std::strerror(errno));
  return -2;
}

long Connection::IoRecv(std::uint8_t* data, std::size_t n, short* wait, std::string* why) {
  if (!tls_) {
    ssize_t r = ::recv(fd_, data, n, 0);
    // Includes 0, the peer's orderly close, which Receive reports as a closed connection.
    if (r >= 0) return r;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      *wait = errno == EINTR ? 0 : POLLIN;
      return -1;
    }
    *why = std::string("connection lost: ") + std::strerror(errno);
    return -2;
  }
  const int r = ::SSL_read(tls_->ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
  if (r > 0) return r;
  const int e = ::SSL_get_error(tls_->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return -1;
  }
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ::ERR_peek_error() == 0)) {
    ::ERR_clear_error();
    return 0;  // close_notify, or the peer closed the socket without it
  }
  *why = "connection lost: " + SslErrorText(std::strerror(errno));
  return -2;
}

// Returns once the whole frame is written, without waiting for an answer, so several requests can
// be sent before the first Receive.
bool Connection::Send(std::uint8_t type, const std::uint8_t* payload, std::size_t length,
                      std::uint32_t* id, CallError* error) {
  if (fd_ < 0) return Fail(error, Failure::kIo, "not connected");
  const std::uint32_t my_id = next_id_++;
  out_.clear();
  kiv::net::AppendFrame(type, my_id, payload, length, &out_);
  // Queued before any byte leaves; if sending fails, Drop empties the queue again.
  sent_.push_back(my_id);
  if (id != nullptr) *id = my_id;
  // Covers the whole frame, not each partial write.
  const auto deadline = DeadlineAfter(timeout_ms_);
  std::size_t done = 0;
  while (done < out_.size()) {
    short wait = 0;
    std::string why;
    // After -1 neither done nor out_ changes, so the next call passes the same pointer and length,
    // as OpenSSL requires when a write is retried.
    long n = IoSend(out_.data() + done, out_.size() - done, &wait, &why);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && wait == 0) continue;
    if (n == -1) {
      int ready = Wait(wait, deadline);
      if (ready == -2) return Drop(error, Failure::kInterrupted, kInterruptedText);
      if (ready == 0) return Drop(error, Failure::kTimeout, "timed out sending the request");
      if (ready < 0) return Drop(error, Failure::kIo, std::strerror(errno));
      continue;
    }
    return Drop(error, Failure::kIo, why);
  }
  // Above 1 MiB (1,048,576 bytes) the buffer is swapped with an empty vector, because clear()
  // alone would keep the memory.
  if (out_.capacity() > (1u << 20)) std::vector<std::uint8_t>().swap(out_);  // keep no giant
  return true;
}

bool Connection::Receive(Frame* frame, CallError* error) {
  if (fd_ < 0) return Fail(error, Failure::kIo, "not connected");
  if (sent_.empty()) return Fail(error, Failure::kState, "no request awaits a reply");
  const auto deadline = DeadlineAfter(timeout_ms_);
  for (;;) {
    // Leftover bytes come first: one read may bring several frames, and those after the first stay
    // in in_ for later calls.
    if (in_pos_ < in_.size()) {
      std::size_t used = 0;
      auto st = parser_.Consume(in_.data() + in_pos_, in_.size() - in_pos_, &used);
      in_pos_ += used;
      if (st == kiv::net::FrameParser::Status::kError) {
        return Drop(error, Failure::kProtocol,
                    parser_.error() == kiv::net::ErrorCode::kFrameTooLarge
                        ? "the reply is larger than this client accepts"
                        : "the server does not speak this protocol (bad frame)");
      }
      if (st == kiv::net::FrameParser::Status::kFrame) {
        frame->type = parser_.header().type;
        frame->id = parser_.header().id;
        frame->payload = parser_.payload();
        // Checked before the id comparison, since id 0 here answers no single request. The queue
        // is emptied but the socket stays open, so the next Receive fails with kState unless
        // something was sent in between.
        if (frame->type == kiv::net::kTypeError && frame->id == 0) {
          // The transport gives up on the connection (connection limit, broken framing).
          sent_.clear();
          return true;
        }
        // Replies must come in request order: with 4 and 5 pending, a reply with id 5 drops the
        // connection. The queue cannot be empty here, as that was ruled out on entry and the loop
        // does not shorten it before returning.
        if (sent_.front() != frame->id) {
          return Drop(error, Failure::kProtocol,
                      "reply with id " + std::to_string(frame->id) +
                          " does not answer the request with id " + std::to_string(sent_.front()));
        }
        sent_.pop_front();
        return true;
      }
      continue;
    }
    // Reached only when the buffer is used up. It grows to 64 KiB for the read and is then cut to
    // the bytes received.
    in_.resize(64 * 1024);
    in_pos_ = 0;
    short wait = 0;
    std::string why;
    long n = IoRecv(in_.data(), in_.size(), &wait, &why);
    if (n > 0) {
      in_.resize(static_cast<std::size_t>(n));
      continue;
    }
    // Without this the 64 KiB of filler from resize would be parsed as received data in the next
    // round or call.
    in_.clear();
    if (n == 0) return Drop(error, Failure::kIo, "the server closed the connection");
    if (n == -1 && wait == 0) continue;
    if (n == -1) {
      int ready = Wait(wait, deadline);
      if (ready == -2) return Drop(error, Failure::kInterrupted, kInterruptedText);
      // Fail and not Drop: the pending ids, the parser's partial frame and the socket all stay, so
      // a later Receive continues where this one stopped.
      if (ready == 0) return Fail(error, Failure::kTimeout, "timed out waiting for the reply");
      if (ready < 0) return Drop(error, Failure::kIo, std::strerror(errno));
      continue;
    }
    return Drop(error, Failure::kIo, why);
  }
}

}  // namespace kiv::client::core
