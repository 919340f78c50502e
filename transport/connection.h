// Connection: one client connection of the Transport (transport.h), from its first byte to its
// close.
//
// Reading, parsing, the server's callback, the timers and every Asio operation on the socket run
// on the connection's strand. The reply of a request comes from the server's thread (Deliver):
// when nothing is being written and the reply's place is the first in line, that thread writes
// it straight to the socket with one non-blocking sendmsg (header and payload); whatever the
// socket does not take at once, and every other reply, waits in the line for the strand's
// asynchronous write. Over TLS every reply waits for the strand: the session's state belongs to
// the strand, so the server's thread never writes the socket itself.
//
// Life of a connection:
//  1. Start: the timer is armed and reading begins. With TLS on (Mode optional or required) the
//     first byte is looked at without taking it: 0x16 (a TLS handshake record) starts the
//     handshake, after which every byte is read and written through the TLS session; any other
//     byte is plaintext framing (Mode optional), or, with Mode required, its first frame is
//     answered with a transport error and the connection is closed. The handshake counts
//     against FirstFrameTimeout.
//  2. Login: a client whose address must log in ([Login] Required) may send only login frames
//     ("L", scram.h) until it has; each other request is answered with code 13. A TLS client
//     presenting a certificate of the client CA whose common name is a listed user is logged
//     in as that user at once. A failed login stops the reading; after the delay the client
//     gets code 12 and the connection closes. Once logged in, the user field of every database
//     request is the logged-in name (written over, or put in front of, what the client sent),
//     and a read-only user's edits and scripts are answered with code 14, unexecuted.
//  3. Bytes are fed to the frame parser; each complete frame takes a place in `line_` (see
//     HandleFrame). Between frames reading pauses while MaxInFlight places are taken or
//     MaxUnsentBytes of replies are unsent, and resumes as replies leave.
//  4. Places leave the line in order once filled and are written: directly (Deliver) or by the
//     strand, one write in flight at a time.
//  5. End of input (the peer shut its side, or the framing broke): the remaining places are
//     still answered, then the connection closes. A read or write error, a time limit (below)
//     or Close end it at once (Shutdown); replies that come later are dropped by the route table.
//
// Time limits, one timer: the first whole frame within FirstFrameTimeout of connecting; every
// frame whole within FrameTimeout of its first byte; no traffic for IdleTimeout while no request
// is with the server; unsent replies but no byte taken by the socket for WriteTimeout.
//
// Lock rules (mu_):
//  1. mu_ guards the line and the output: line_, waiting_, out_, out_offset_, unsent_, writing_,
//     closed_, input_done_, close_after_write_, read_paused_, reset_, last_activity_,
//     write_progress_.
//     The strand and the server's thread (Deliver, Admit) take it for each look or change.
//  2. Asio operations on socket_ and timer_ run on the strand only. The direct write uses the
//     descriptor fd_ under mu_, and the strand closes the socket under mu_ (after setting
//     closed_), so the descriptor is never written to once closed or reused.
//  3. writing_ true means a write owns the head of out_ (an asynchronous write in flight, or one
//     posted to the strand); nobody else writes then. Only entries at the back are added
//     meanwhile, which leaves the buffers of the write in place.
//  4. Nothing calls out while holding mu_: the server's callback runs without it. The route
//     table's lock may be taken under mu_ (it never calls out), never the other way round.
//  5. Off the strand, work that needs the strand (a write the socket did not take whole,
//     reading to resume, the close after the last reply) is posted to it. A write to start is
//     handed to the transport's reply writer (Transport::HandOver), which writes it under mu_
//     with the descriptor, as the server's thread does (lock rule 2).
//  6. Over TLS nobody but the strand touches the socket: the session (tls_) and its buffers are
//     the strand's, and Deliver never writes directly once tls_on_ is set, which the strand does
//     before the first frame is read (so before any reply exists) and never clears.
// closed_ and input_done_ are written only on the strand, so the strand reads them without mu_.
// The login's state (login_stage_, user_, read_only_ and the exchange) is the strand's alone.
#ifndef KIV_TRANSPORT_CONNECTION_H_
#define KIV_TRANSPORT_CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "asio/buffer.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/ssl/stream.hpp"
#include "asio/steady_timer.hpp"
#include "transport/address_limit.h"
#include "transport/frame.h"
#include "transport/scram.h"
#include "transport/settings.h"

namespace kiv::net {

class Transport;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // What became of a request the server asked about (Admit).
  enum class Admission {
    kAlive,    // its client waits for the reply: execute it
    kGone,     // the connection has closed: nobody waits
    kRefused,  // too many unread replies: answered here with an error, not to be executed
  };

  Connection(Transport* owner, asio::ip::tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins serving on slot `slot` for the client at `peer`; the address limit counted this
  // connection under `key`. Called once, on the acceptor's strand.
  void Start(int slot, const AddressLimit::Key& key, const asio::ip::address& peer);

  // Turns the connection away with one error frame (id 0) if the socket takes it at once, then
  // closes: at once, or after the client's own close, a short time or a few bytes it sent, which
  // are dropped. Called on the acceptor's strand before the connection is shared.
  void Reject(ErrorCode code);

  // Ends the connection from any thread.
  void Close();

  // The server's reply for the request with sequence number `seq` (no bytes: a null `reply` or a
  // zero `length`, answered as a transport error). The bytes are written (when `direct` allows
  // it and the reply is next in line with nothing being written) or copied before it returns.
  // False when the connection has closed (the reply is dropped). Any thread.
  bool Deliver(std::uint16_t seq, const std::uint8_t* reply, std::size_t length, bool direct);

  // The server asks before it executes the request `seq`. kGone also when the client has reset
  // the connection (which is then closed). On kGone and kRefused the request is forgotten by the
  // route table (no reply will come); on kRefused its client gets the error frame "too many
  // unread replies" in its place. Any thread.
  Admission Admit(std::uint16_t seq);

 private:
  friend class ReplyWriter;  // writes what is handed over to it (Transport::HandOver)
  friend class Transport;    // posts the write when there is no reply writer

  // A reply place: one per request frame, in arrival order.
  struct Place {
    std::uint32_t id = 0;
    std::uint8_t type = 0;
    std::uint16_t seq = 0;
    bool waiting = false;             // handed to the server, reply not yet here
    bool close_after = false;         // the last place of a connection whose framing broke
    std::vector<std::uint8_t> bytes;  // once filled: the reply frame's bytes still to write
  };

  // Strand: the first byte decides between TLS and plaintext (see Start above).
  void DetectTls();
  void OnDetect(const asio::error_code& ec);
  void OnHandshake(const asio::error_code& ec);

  // Strand: the login exchange (see the life of a connection above).
  void HandleLogin(std::uint32_t id);
  void FailLogin(std::uint32_t id, const std::string& why);
  void LogInByCertificate();
  // Strand: the payload handed to the server for a database request of a logged-in client (the
  // user field its name), in *out; false when it is answered here (*code) instead.
  bool RewriteForUser(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>* out,
                      ErrorCode* code) const;

  // Strand: the read side.
  void ProcessInput();
  void DoRead();
  void OnRead(const asio::error_code& ec, std::size_t n);
  void HandleFrame();
  void HandleBrokenFrame();
  // Strand: a place filled at once (a transport error frame), at the back of the line.
  void AddFilled(std::uint32_t id, std::uint8_t type, std::vector<std::uint8_t> bytes,
                 bool close_after);
  // Strand: closes the connection when its input has ended and everything is written.
  void MaybeFinish();

  // Strand: the write side.
  void StartWrite();
  void DoWriteLocked();
  void OnWrite(const asio::error_code& ec, std::size_t n);
  // Under mu_: `n` bytes at the head of out_ have been taken by the socket.
  void ConsumeWrittenLocked(std::size_t n);
  // The reply writer's thread (ReplyWriter): writes what waits in out_ with one non-blocking
  // write; what the socket does not take is left to the strand's write.
  void WriteHandedOver();

  // Strand: the timer.
  void Rearm();
  void RearmLocked();
  void OnTimer(const asio::error_code& ec);
  Clock::time_point NextDeadlineLocked(Clock::time_point now) const;

  // Strand: closes at once.
  void Shutdown();

  // Strand: a connection turned away reads and drops its input until it ends (Reject).
  void DrainRejected(std::size_t drained);
  void EndReject();

  // Under mu_, any thread.
  bool CanReadLocked() const;
  bool FinishedLocked() const;
  std::size_t InFlightLocked() const { return line_.size() + out_.size(); }
  Place* FindWaitingLocked(std::uint16_t seq);
  void FillLocked(Place* place, std::vector<std::uint8_t> bytes);
  // Changes unsent_, and the transport's total with it.
  void AddUnsentLocked(std::size_t n);
  void SubUnsentLocked(std::size_t n);
  // Moves the filled places at the head of the line to the output and sees that they are
  // written; off the strand it also posts what else the change calls for (lock rule 5).
  void FlushLocked(bool on_strand);
  // Off the strand, after output left: posts the close when the connection is finished, or
  // the reading that waited for the output to shrink.
  void PostFinishOrResumeLocked();
  // A write that finds the connection closed drops its output and ends (true).
  bool DropOutputIfClosedLocked();
  // True when the socket holds an error (the client has reset the connection); then the
  // connection's close is posted to the strand.
  bool ResetByPeerLocked();
  // One non-blocking sendmsg of header and payload; the bytes the socket took.
  std::size_t WriteNowLocked(const std::uint8_t* head, const std::uint8_t* payload,
                             std::size_t length);

  Transport* const owner_;
  const Settings& settings_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const int fd_;
  int slot_ = -1;
  AddressLimit::Key key_{};

  // Strand only.
  FrameParser parser_;
  std::array<std::uint8_t, 16 * 1024> read_buf_;
  std::size_t read_pos_ = 0;
  std::size_t read_len_ = 0;
  bool reading_ = false;
  bool first_frame_done_ = false;
  bool frame_timed_ = false;  // a frame is under way and its deadline counts
  Clock::time_point connected_at_;
  Clock::time_point read_at_;      // when the bytes being parsed arrived
  Clock::time_point frame_start_;  // when the unfinished frame's first byte arrived
  bool timer_pending_ = false;
  Clock::time_point timer_at_;
  std::vector<asio::const_buffer> batch_;
  bool reject_done_ = false;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;  // once TLS has begun
  bool plain_refused_ = false;         // plaintext under Mode required: the first frame is refused
  std::vector<std::uint8_t> tls_out_;  // the bytes of the write in flight over TLS
  std::atomic<bool> tls_on_{false};    // set on the strand before the first frame is read

  // Strand only: the login.
  enum class LoginStage { kNone, kChallenged, kDone, kFailed };
  asio::ip::address peer_;
  std::string peer_text_;
  bool must_login_ = false;
  LoginStage login_stage_ = LoginStage::kNone;
  std::string user_;  // the logged-in user; empty before
  bool read_only_ = false;
  std::string login_name_;          // the name the exchange under way is for
  bool login_known_ = false;        // ... and whether it is a listed user
  scram::Verifier login_verifier_;  // its verifier (a made-up one for an unknown name)
  std::string login_nonce_;
  std::string login_first_bare_;
  std::string login_server_first_;
  asio::steady_timer login_delay_;
  std::vector<std::uint8_t> rewritten_;

  // Under mu_ (lock rule 1).
  std::mutex mu_;
  std::deque<Place> line_;
  std::size_t waiting_ = 0;
  std::deque<std::vector<std::uint8_t>> out_;
  std::size_t out_offset_ = 0;  // bytes of out_.front() already written
  std::size_t unsent_ = 0;      // bytes of filled places and of out_ not yet taken by the socket
  bool writing_ = false;
  bool closed_ = false;
  bool input_done_ = false;
  bool close_after_write_ = false;
  bool read_paused_ = false;
  bool reset_ = false;  // the socket reported an error to Admit; closing
  Clock::time_point last_activity_;
  Clock::time_point write_progress_;  // when the write in progress began or last moved on
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_CONNECTION_H_
