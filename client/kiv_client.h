// KivClient: the network client of the kiv5 server for C++ programs, an owning wrapper of one
// kiv_conn of libkivclient (client/include/kivclient.h), so that C and C++ programs send and
// receive through the same code.
//
// A client owns one TCP connection. It sends request frames, each with the next request id, and
// receives reply frames in the order of its requests, checking that each reply carries the id of
// the oldest request still unanswered. Requests may be pipelined: send many, then receive their
// replies. Query and Info are the one-request conveniences that also decode the reply.
//
// Every database request carries a user field (client/user_field.h): the client's own, by default
// the login name (set_user), or one given with the request. UserField::None() sends the bare text
// as old clients did, which the server misreads when the text's bytes from offset 10 on begin
// with a request word.
//
// Every wait (connecting, sending, receiving) is bounded by the client's timeout, and ends early
// when the interrupt descriptor (set_interrupt_fd) becomes readable. Failures are returned as
// false with a Failure kind and a text; nothing throws. A failed send, a broken or closed
// connection, a protocol failure and an interrupt close the connection; a receive that timed out
// and a usage error leave it as it was.
//
// Threads: a client is used by one thread at a time; different clients are independent.
#ifndef KIV_CLIENT_KIV_CLIENT_H_
#define KIV_CLIENT_KIV_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply_decoder.h"
#include "client/user_field.h"
#include "transport/frame.h"

struct kiv_conn;

namespace kiv::client {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 7405;

// Why a call failed (the values of kiv_status).
enum class Failure {
  kNone = 0,
  kUsage = 1,        // a bad argument (user name too long, no text)
  kConnect = 2,      // the server could not be reached
  kIo = 3,           // the connection broke or the peer closed it
  kTimeout = 4,      // the server did not answer in time
  kProtocol = 5,     // the peer sent something that is not this protocol
  kInterrupted = 6,  // the interrupt descriptor became readable during a wait
  kNoMemory = 7,     // out of memory
  kState = 8,        // nothing awaits a reply
  kLogin = 9,        // the server refused the login
};

// TLS and login settings of a client (kiv_options_set_tls ... in client/include/kivclient.h).
struct Security {
  bool tls = false;
  std::string ca_file;    // empty: the system's trusted CAs
  bool insecure = false;  // no check of the server's certificate: tests only
  std::string cert_file;  // a client certificate and its key; may be empty
  std::string key_file;
  std::string login_user;  // empty: no login
  std::string password;
};

struct CallError {
  Failure failure = Failure::kNone;
  std::string text;
};

// One reply frame as received.
struct ReplyFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
  bool IsTransportError() const { return type == kiv::net::kTypeError; }
};

// A request's outcome, decoded.
struct Result {
  enum class Kind { kReply, kInfo, kTransportError };
  Kind kind = Kind::kReply;
  Reply reply;                 // kReply: message, error reply or table
  InfoReply info;              // kInfo
  std::uint16_t code = 0;      // kTransportError: the transport's error code
  std::string transport_text;  // kTransportError: its text
  ReplyFrame frame;            // the frame as received; frame.payload is the exact reply
};

// The payload of a database request (MakeQueryPayload in client/user_field.h: the user field,
// the text, a terminating zero). Fails (kUsage) for an empty text or a named user that is not 1
// to 10 bytes long.
bool BuildQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                       CallError* error);

class KivClient {
 public:
  // `timeout_ms` bounds every connect, send and receive; `max_reply` is the largest reply
  // accepted (a larger announced reply is a protocol failure).
  // `security` says whether it uses TLS and logs in.
  explicit KivClient(int timeout_ms = 30000, std::uint32_t max_reply = 1u << 30,
                     const Security& security = Security());
  ~KivClient();
  KivClient(const KivClient&) = delete;
  KivClient& operator=(const KivClient&) = delete;

  // Connects to `host` (a name or an address) and `port`. False with kConnect, kTimeout or
  // kInterrupted.
  bool Connect(const std::string& host, std::uint16_t port, CallError* error);
  void Close();
  bool connected() const;
  // True when the connection is open and the server has not closed its side (an idle connection
  // that the server ended, for example); does not wait.
  bool Usable();

  // The user field of SendQuery and Query calls that name none; UserField::Login() at first.
  // A named user that is not 1 to 10 bytes long is refused when a request is sent.
  void set_user(UserField user);
  const UserField& user() const { return user_; }

  // A descriptor (the reading end of a pipe a signal handler writes to) whose readability ends
  // any wait with kInterrupted; -1 for none. The connection is closed then, since the reply of
  // the request in hand can no longer be matched. Not owned.
  void set_interrupt_fd(int fd);

  // Sends one request frame with the next id (in *id when not null). False with kIo, kTimeout or
  // kInterrupted.
  bool Send(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t* id,
            CallError* error);
  // A database request for `text` with the client's user field, or with `user`.
  bool SendQuery(std::string_view text, std::uint32_t* id, CallError* error);
  bool SendQuery(std::string_view text, const UserField& user, std::uint32_t* id, CallError* error);
  // An information request (its payload is one zero byte).
  bool SendInfo(std::uint32_t* id, CallError* error);

  // Receives the reply to the oldest unanswered request. False with kState (nothing sent), kIo,
  // kTimeout, kInterrupted or kProtocol (a frame that does not parse, or an id other than the
  // expected one). A transport error frame with id 0 (the transport gave up on the connection)
  // is returned as a frame, once.
  bool Receive(ReplyFrame* frame, CallError* error);

  // Sends one request, receives its reply and decodes it. False on a connection failure or when
  // the reply does not decode (kProtocol); a transport error frame is a Result, not a failure.
  bool Query(std::string_view text, Result* result, CallError* error);
  bool Query(std::string_view text, const UserField& user, Result* result, CallError* error);
  bool Info(Result* result, CallError* error);

  // Decodes a received frame into *result (an "R" reply as information, "Q" as a database
  // reply). False with kProtocol when the bytes do not decode.
  static bool Decode(ReplyFrame frame, Result* result, CallError* error);

 private:
  // Fails with the status of the last call on the handle and its text.
  bool Failed(int status, CallError* error) const;
  // Receives the next reply decoded into *result.
  bool ReceiveResult(Result* result, CallError* error);

  kiv_conn* conn_ = nullptr;  // owned; null only when it could not be made (out of memory)
  UserField user_ = UserField::Login();
};

}  // namespace kiv::client

#endif  // KIV_CLIENT_KIV_CLIENT_H_
