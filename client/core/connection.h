// Connection: one TCP connection to the kiv5 server, over the transport's framing
// (docs/protocol.md). The network half of libkivclient; kiv_conn (client/c_api_conn.cc) owns one.
//
// A connection sends request frames, each with the next request id, and receives reply frames in
// the order of its requests, checking that each reply carries the id of the oldest request still
// unanswered. Requests may be pipelined: send many, then receive their replies.
//
// Every wait (connecting, sending, receiving) is bounded by the timeout, and ends early when the
// interrupt descriptor (set_interrupt_fd) becomes readable. Failures are returned as false with a
// Failure kind and a text; nothing throws except std::bad_alloc.
//
// What a failure leaves:
//   1. kUsage, kState, a receive's kTimeout: the connection as it was (a reply still on its way
//      may be received by a later call);
//   2. every other failure of Send or Receive: the connection closed, the pending requests
//      forgotten, since the stream can no longer be trusted (a frame half sent, a reply that
//      cannot be matched, a peer that is gone).
//
// TLS (set_tls before Connect): after the TCP connection the client performs the TLS handshake
// (TLS 1.2 or later), verifies the server's certificate against the CA file or the system's
// store and checks that it names the host connected to; then every frame travels through the
// session. A handshake or verification failure is kConnect with the reason.
//
// Login (set_login before Connect): after the handshake the connection logs in with the
// SCRAM-SHA-256 exchange of the transport (docs/security.md); a refused login is kLogin and
// leaves the connection closed.
//
// Threads: used by one thread at a time.
#ifndef KIV_CLIENT_CORE_CONNECTION_H_
#define KIV_CLIENT_CORE_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "transport/frame.h"

namespace kiv::client::core {

// Why a call failed (the values of kiv_status).
enum class Failure {
  kNone = 0,
  kUsage = 1,        // a bad argument
  kConnect = 2,      // the server could not be reached
  kIo = 3,           // not connected, the connection broke or the peer closed it
  kTimeout = 4,      // the server did not answer in time
  kProtocol = 5,     // the peer sent something that is not this protocol
  kInterrupted = 6,  // the interrupt descriptor became readable during a wait
  kNoMemory = 7,     // out of memory
  kState = 8,        // nothing awaits a reply
  kLogin = 9,        // the server refused the login
};

// How a connection uses TLS.
struct TlsOptions {
  bool enabled = false;
  std::string ca_file;    // the CAs the server's certificate must come from; empty: the system's
  bool insecure = false;  // no check of the server's certificate at all: for tests only
  std::string cert_file;  // a client certificate to present (PEM), with its key; may be empty
  std::string key_file;
};

// The user and password a connection logs in with; an empty user: no login.
struct LoginOptions {
  std::string user;
  std::string password;
};

struct TlsState;  // the OpenSSL objects of a connection (connection.cc)

struct CallError {
  Failure failure = Failure::kNone;
  std::string text;
};

// One reply frame as received.
struct Frame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
};

class Connection {
 public:
  // `timeout_ms` bounds every connect, send and receive; `max_reply` is the largest reply
  // payload accepted (a larger announced reply is a protocol failure).
  Connection(int timeout_ms, std::uint32_t max_reply);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `host` (a name or an address) and `port`, closing any earlier connection. False
  // with kConnect, kTimeout or kInterrupted.
  bool Connect(const std::string& host, std::uint16_t port, CallError* error);
  // Closes the connection and forgets the pending requests; nothing when not connected.
  void Close();
  bool connected() const { return fd_ >= 0; }
  // True when the connection is open and the server has not closed its side; does not wait.
  bool Usable();
  // Requests sent and not yet answered.
  std::size_t pending() const { return sent_.size(); }

  void set_interrupt_fd(int fd) { interrupt_fd_ = fd; }
  void set_tls(const TlsOptions& tls) { tls_options_ = tls; }
  void set_login(const LoginOptions& login) { login_ = login; }
  // True when the connection runs over TLS.
  bool encrypted() const { return tls_ != nullptr; }

  // Sends one request frame with the next id (in *id when not null). False with kIo, kTimeout or
  // kInterrupted (the connection is closed then: the frame may be half sent).
  bool Send(std::uint8_t type, const std::uint8_t* payload, std::size_t length, std::uint32_t* id,
            CallError* error);

  // Receives the reply to the oldest unanswered request. False with kState when nothing awaits
  // a reply, kTimeout (nothing lost), or kIo, kInterrupted, kProtocol (a frame that does not
  // parse, or an id other than the expected one). A transport error frame with id 0 (the
  // transport gave up on the connection) answers all pending requests and is returned once.
  bool Receive(Frame* frame, CallError* error);

 private:
  // Waits until the connection is ready for `events` or the deadline passes: 1 ready, 0 timeout,
  // -1 error (errno), -2 interrupted.
  int Wait(short events, std::chrono::steady_clock::time_point deadline);
  // Closes the connection and fails with `failure` and `text`.
  bool Drop(CallError* error, Failure failure, std::string text);
  // Connect's TLS handshake and login; false (connection closed) with the failure.
  bool StartTls(const std::string& host, std::chrono::steady_clock::time_point deadline,
                CallError* error);
  bool LogIn(CallError* error);
  // One send or receive on the socket or through the TLS session: the bytes moved (> 0); 0 when
  // the peer has closed (receive only); -1 when it must wait for *wait first; -2 failed, with
  // the reason in *why.
  long IoSend(const std::uint8_t* data, std::size_t n, short* wait, std::string* why);
  long IoRecv(std::uint8_t* data, std::size_t n, short* wait, std::string* why);

  int fd_ = -1;
  int interrupt_fd_ = -1;
  const int timeout_ms_;
  const std::uint32_t max_reply_;
  kiv::net::FrameParser parser_;
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::vector<std::uint8_t> out_;
  std::uint32_t next_id_ = 1;
  std::deque<std::uint32_t> sent_;
  TlsOptions tls_options_;
  LoginOptions login_;
  std::unique_ptr<TlsState> tls_;
};

}  // namespace kiv::client::core

#endif  // KIV_CLIENT_CORE_CONNECTION_H_
