// KivClient: the network client of the kiv5 server, over the transport's framing
// (docs/protocol.md).
//
// A client owns one TCP connection. It sends request frames, each with the next request id, and
// receives reply frames in the order of its requests, checking that each reply carries the id of
// the oldest request still unanswered. Requests may be pipelined: send many, then receive their
// replies. Query and Info are the one-request conveniences that also decode the reply with the
// reply decoder.
//
// Every database request carries a user field (client/user_field.h): the client's own, by default
// the login name (set_user), or one given with the request. UserField::None() sends the bare text
// as old clients did, which the server misreads when the text's bytes from offset 10 on begin
// with a request word.
//
// Every wait (connecting, sending, receiving) is bounded by the client's timeout, and ends early
// when the interrupt descriptor (set_interrupt_fd) becomes readable. Failures are returned as
// false with a Failure kind and a text; nothing throws.
//
// Threads: one thread may send while another receives on the same client; otherwise a client is
// used by one thread at a time.
#ifndef KIV_CLIENT_KIV_CLIENT_H_
#define KIV_CLIENT_KIV_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply_decoder.h"
#include "client/user_field.h"
#include "transport/frame.h"

namespace kiv::client {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 7405;

// Why a call failed.
enum class Failure {
  kNone,
  kUsage,        // a bad argument (user name too long, no text)
  kConnect,      // the server could not be reached
  kIo,           // the connection broke or the peer closed it
  kTimeout,      // the server did not answer in time
  kProtocol,     // the peer sent something that is not this protocol
  kInterrupted,  // the interrupt descriptor became readable during a wait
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
  explicit KivClient(int timeout_ms = 30000, std::uint32_t max_reply = 1u << 30);
  ~KivClient();
  KivClient(const KivClient&) = delete;
  KivClient& operator=(const KivClient&) = delete;

  // Connects to `host` (a name or an address) and `port`. False with kConnect, kTimeout or
  // kInterrupted.
  bool Connect(const std::string& host, std::uint16_t port, CallError* error);
  void Close();
  bool connected() const { return fd_ >= 0; }
  // True when the connection is open and the server has not closed its side (an idle connection
  // that the server ended, for example); does not wait. Not while another thread receives.
  bool Usable();

  // The user field of SendQuery and Query calls that name none; UserField::Login() at first.
  void set_user(UserField user) { user_ = std::move(user); }
  const UserField& user() const { return user_; }

  // A descriptor (the reading end of a pipe a signal handler writes to) whose readability ends
  // any wait with kInterrupted; -1 for none. The connection is closed then, since the reply of
  // the request in hand can no longer be matched. Not owned.
  void set_interrupt_fd(int fd) { interrupt_fd_ = fd; }

  // Sends one request frame with the next id (in *id when not null). False with kIo, kTimeout or
  // kInterrupted.
  bool Send(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t* id,
            CallError* error);
  // A database request for `text` with the client's user field, or with `user`.
  bool SendQuery(std::string_view text, std::uint32_t* id, CallError* error);
  bool SendQuery(std::string_view text, const UserField& user, std::uint32_t* id, CallError* error);
  // An information request (its payload is one zero byte).
  bool SendInfo(std::uint32_t* id, CallError* error);

  // Receives the reply to the oldest unanswered request. False with kIo, kTimeout, kInterrupted
  // or kProtocol (a frame that does not parse, or an id other than the expected one). A transport
  // error frame with id 0 (the transport gave up on the connection) is returned as a frame, once.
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
  // Waits until the connection is ready for `events` or the deadline passes: 1 ready, 0 timeout,
  // -1 error (errno), -2 interrupted (the connection is closed then).
  int Wait(short events, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int interrupt_fd_ = -1;
  UserField user_ = UserField::Login();
  const int timeout_ms_;
  const std::uint32_t max_reply_;
  kiv::net::FrameParser parser_;
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;

  std::mutex mu_;  // guards next_id_ and sent_ between a sending and a receiving thread
  std::uint32_t next_id_ = 1;
  std::deque<std::uint32_t> sent_;
};

}  // namespace kiv::client

#endif  // KIV_CLIENT_KIV_CLIENT_H_
