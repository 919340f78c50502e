// Transport: the TCP server behind netlnk2.so.
//
// One acceptor and one Connection (connection.h) per client, all driven by an Asio io_context
// that runs on the transport's own threads (Settings::threads). Each connection's reading and
// socket operations run on its strand. The server's receive callback is called on those threads;
// it only copies and queues, and the transport never waits for the server.
//
// Requests and replies: every complete request frame takes a reply place in its connection's
// line, in arrival order. A "Q" or "R" frame is handed to the callback with the routing words
// of RouteTable (route1 = slot, route2 = sequence number); its place is filled when Send brings
// the server's reply, which Send writes to the socket itself when it is next in line and nothing
// else is being written (with several network threads: only while no other request awaits the
// server). A frame the callback refuses, or of another type, gets its place filled
// at once with a transport error frame. Places leave the line, in order, only when filled, so
// every request frame gets exactly one reply frame and in order. While MaxInFlight places are
// taken, or MaxUnsentBytes of replies are not yet taken by the socket, the connection reads no
// more; before the server executes a request it may ask Alive, which answers a request of a
// connection over MaxUnsentBytes with an error instead, so that what a client leaves unread stays
// bounded.
//
// Protection (tls_context.h, scram.h, user_list.h): with TLS on, a connection whose first byte
// starts a handshake runs over TLS (one server context, made at Start); clients of the networks
// that must log in are served only after the SCRAM-SHA-256 exchange against the user list, read
// at Start. Start refuses an address beyond loopback left without TLS required and without
// login unless AllowUnprotected says so.
//
// Connection slots: MaxConnections in all (lowered to what the limit on open files allows),
// MaxPerAddress per client address, and the time limits of connection.h free the slots of
// clients that connect and send nothing, trickle, or take no replies.
//
// Ownership: the embedder owns the Transport. Connections are shared between their own pending
// handlers and, for delivering replies, the route table (weakly).
//
// Threads: Start, Stop and the destructor on one controlling thread; Send and Alive from any
// thread (the server's worker); the callback on the transport's threads until Stop returns,
// never after.
#ifndef KIV_TRANSPORT_TRANSPORT_H_
#define KIV_TRANSPORT_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio/executor_work_guard.hpp"
#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/steady_timer.hpp"
#include "asio/strand.hpp"
#include "shared/kiv_messager.h"
#include "transport/address_limit.h"
#include "transport/allow_list.h"
#include "transport/login_delay.h"
#include "transport/refusal_log.h"
#include "transport/reply_writer.h"
#include "transport/route_table.h"
#include "transport/settings.h"
#include "transport/tls_context.h"
#include "transport/user_list.h"

namespace kiv::net {

// The server's receive callback: request bytes (valid during the call), their count, the two
// routing words and the type byte. Returns 1 when the request was queued, kCallbackBusy when the
// server's queue is full, 0 (or another value below 1) when refused.
using ReceiveCallback = std::int32_t (*)(const std::uint8_t* data, std::int32_t len,
                                         std::uint16_t route1, std::uint16_t route2,
                                         std::uint8_t type);
inline constexpr std::int32_t kCallbackBusy = -1;

class Connection;

class Transport {
 public:
  struct Stats {
    std::size_t live = 0;               // connections holding a slot
    std::size_t outstanding = 0;        // requests handed to the server and not yet answered
    std::uint64_t accepted = 0;         // connections given a slot
    std::uint64_t denied = 0;           // connections closed because of the allow-list
    std::uint64_t over_limit = 0;       // connections turned away at MaxConnections
    std::uint64_t broken = 0;           // connections closed for breaking the framing or a limit
    std::uint64_t dropped = 0;          // replies dropped because their connection had gone
    std::uint64_t address_limit = 0;    // connections turned away at MaxPerAddress
    std::uint64_t slow = 0;             // closed: first frame or a frame not whole in time
    std::uint64_t stalled = 0;          // closed: unsent replies and no byte taken for WriteTimeout
    std::uint64_t idle = 0;             // closed: IdleTimeout
    std::uint64_t busy = 0;             // requests the server refused with a full queue
    std::uint64_t unread = 0;           // requests answered "too many unread replies" (Alive)
    std::uint64_t skipped = 0;          // requests Alive told the server nobody waits for
    std::uint64_t direct_writes = 0;    // replies written whole by Send's thread
    std::uint64_t queued_writes = 0;    // replies left to the connection's asynchronous write
    std::uint32_t max_connections = 0;  // MaxConnections in effect
    std::int64_t unsent_bytes = 0;      // reply bytes held for all connections, not yet written
    std::int64_t unsent_peak = 0;       // the most there ever were
    std::uint64_t bytes_in = 0;         // bytes read from clients
    std::uint64_t bytes_out = 0;        // bytes written to clients
    std::uint64_t tls_sessions = 0;     // TLS handshakes completed
    std::uint64_t tls_failed = 0;       // connections closed for a failed TLS handshake
    std::uint64_t plaintext_refused = 0;  // plaintext requests turned away (Mode=required)
    std::uint64_t logins = 0;             // connections logged in
    std::uint64_t failed_logins = 0;      // connections closed for a failed login
  };

  Transport(const Settings& settings, ReceiveCallback callback);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Checks the settings, raises the limit on open files to what MaxConnections needs (or lowers
  // the connections to what it allows, and logs so), binds and listens, writes the port file and
  // starts the threads. False, with the reason in *error and in the log, when any step fails;
  // nothing then runs.
  bool Start(std::string* error);

  // Stops accepting, closes every connection and joins the threads. After it returns no callback
  // runs and Send returns 0. Safe to call more than once.
  void Stop();

  // Hands a copy of the server's reply to the connection that `route1`/`route2` name and returns
  // 1. Returns 0 when no request with these words and type awaits a reply, when its connection
  // has gone (the reply is dropped) or when the transport is stopped. A reply without bytes (a
  // null `reply` or a zero `len`) is answered to the client as a transport error and gives 0.
  std::int32_t Send(const std::uint8_t* reply, std::int32_t len, std::uint16_t route1,
                    std::uint16_t route2, std::uint8_t type);

  // Asked by the server before it executes the request that `route1`/`route2` name: 1 while its
  // client waits for the reply; 0 when nobody does (its connection has gone, the transport is
  // stopped, or no such request awaits a reply) or when its connection leaves more than
  // MaxUnsentBytes unread, in which case the client is answered with error 10 here. After 0 the
  // request is forgotten: the server must not execute it, and a Send for it returns 0.
  std::int32_t Alive(std::uint16_t route1, std::uint16_t route2);

  // The bound port, after a successful Start.
  std::uint16_t port() const { return port_; }
  // The TLS mode in effect, after a successful Start.
  TlsMode tls_mode() const { return tls_mode_; }
  Stats stats() const;

 private:
  friend class Connection;

  void DoAccept();
  void OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void Log(const std::string& text);
  // A turned-away client, at once, within the refusal log's rate (accepting strand only).
  void LogRefusal(const std::string& peer, const std::string& why);
  // "10.0.0.5:51234", "[fd00::1]:51234".
  static std::string PeerText(const asio::ip::tcp::endpoint& peer);
  // The connections the limit on open files allows, raising its soft value when it can.
  std::uint32_t AffordableConnections();
  // Adds `delta` to the unsent reply bytes of all connections.
  void NoteUnsent(std::int64_t delta);
  // Logs a failed TLS handshake, at most one line a second; the lines left out are counted in
  // the next one. Any thread.
  void LogHandshakeFailure(const std::string& peer, const std::string& why);
  // Start: resolves the TLS mode and the login networks from the settings and the address,
  // and refuses a non-loopback address left without both unless AllowUnprotected says so.
  bool SetUpProtection(bool loopback, const std::string& where, std::string* why);
  // A connection whose replies wait to be written, from off the network threads (the server's
  // thread): the reply writer writes them (reply_writer.h); without it, the write is posted to
  // the connection's strand. Any thread.
  void HandOver(std::shared_ptr<Connection> connection);

  const Settings settings_;
  const ReceiveCallback callback_;
  AllowList allow_;
  TlsMode tls_mode_ = TlsMode::kOff;
  AllowList login_from_;        // clients that must log in
  AllowList password_from_;     // ... that may log in by password
  AllowList certificate_from_;  // ... that may log in by client certificate
  UserList users_;
  LoginDelay login_delays_;    // how long failed logins wait, by address
  std::string fake_salt_key_;  // makes the salts answered for names that are not listed
  std::unique_ptr<asio::ssl::context> tls_ctx_;
  AddressLimit addresses_;
  std::unique_ptr<TKivMessager> log_;
  RefusalLog refusals_;  // accepting strand only, and Stop after the loop has ended

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  RouteTable<Connection> routes_;
  // After io_, so that the connections it may still hold go before it.
  ReplyWriter writer_;
  std::uint16_t port_ = 0;

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  std::size_t running_threads_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> accepting_{false};

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> denied_{0};
  std::atomic<std::uint64_t> over_limit_{0};
  std::atomic<std::uint64_t> broken_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> address_limit_{0};
  std::atomic<std::uint64_t> slow_{0};
  std::atomic<std::uint64_t> stalled_{0};
  std::atomic<std::uint64_t> idle_{0};
  std::atomic<std::uint64_t> busy_{0};
  std::atomic<std::uint64_t> unread_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> direct_writes_{0};
  std::atomic<std::uint64_t> queued_writes_{0};
  std::atomic<std::int64_t> unsent_bytes_{0};
  std::atomic<std::int64_t> unsent_peak_{0};
  std::atomic<std::uint64_t> bytes_in_{0};
  std::atomic<std::uint64_t> bytes_out_{0};
  std::atomic<std::uint64_t> tls_sessions_{0};
  std::atomic<std::uint64_t> tls_failed_{0};
  std::atomic<std::uint64_t> plaintext_refused_{0};
  std::atomic<std::uint64_t> logins_{0};
  std::atomic<std::uint64_t> failed_logins_{0};
  std::mutex handshake_log_mu_;
  std::chrono::steady_clock::time_point handshake_logged_{};
  std::uint64_t handshake_unlogged_ = 0;
  std::atomic<int> rejected_lingering_{0};  // connections turned away, not yet closed
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_TRANSPORT_H_
