/*
 * Runs a TCP server on an Asio loop with its own threads and brings replies from other threads
 * back to the connections that asked. Start checks the settings, binds, and launches the threads
 * last. DoAccept and OnAccept then form a loop on the accept strand that screens clients by allow
 * list, address limit and free slots before a Connection takes over. Send and Alive find the
 * connection through the routing words in routes_. Stop closes the connections, lets the loop run
 * dry and logs the totals. The counters are atomics; run_mu_ guards the start and stop state.
 */
#include "transport/transport.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <cstring>

#include "asio/post.hpp"
#include "shared/sys.h"
#include "transport/connection.h"
#include "transport/frame.h"

namespace kiv::net {

using asio::ip::tcp;

namespace {

// Descriptors the process needs besides its connections: the listening socket, Asio's own, the
// logs, the database and its journal files, the libraries.
constexpr std::uint32_t kSpareDescriptors = 64;

}  // namespace

// The acceptor and the retry timer share accept_strand_, so their handlers never overlap. The log
// is opened here rather than in Start, so that a failed Start can already be logged.
Transport::Transport(const Settings& settings, ReceiveCallback callback)
    : settings_(settings),
      callback_(callback),
      login_delays_(settings.login_fail_delay_ms, settings.login_fail_delay_max_ms),
      addresses_(settings.max_per_address),
      io_(static_cast<int>(settings.threads)),
      accept_strand_(asio::make_strand(io_)),
      acceptor_(accept_strand_),
      accept_retry_(accept_strand_),
      routes_(settings.max_connections) {
  if (!settings_.log_file.empty()) log_ = std::make_unique<TKivMessager>(settings_.log_file, true);
}

// Stop returns at once when Start never succeeded or Stop has already run, so this is harmless in
// either case.
Transport::~Transport() { Stop(); }

void Transport::Log(const std::string& text) {
  if (log_) log_->Write(kiv::sys::LogTime() + " " + text);
}

std::string Transport::PeerText(const tcp::endpoint& peer) {
  const asio::ip::address a = peer.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(peer.port());
}

void Transport::LogRefusal(const std::string& peer, const std::string& why) {
  if (!log_) return;
  // Note decides which lines may be written now, so one refusal can give no line or several.
  for (const std::string& line :
       refusals_.Note("Refused " + peer + ": " + why, RefusalLog::Clock::now()))
    Log(line);
}

// Holds run_mu_ to the end, so Stop cannot run in between. Checks that need no socket come first,
// and the threads start only when nothing can fail any more.
bool Transport::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(run_mu_);
  auto fail = [&](const std::string& why) {
    *error = why;
    Log("Transport not started: " + why);
    asio::error_code ec;
    acceptor_.close(ec);
    return false;
  };
  if (started_) return fail("already started");
  if (callback_ == nullptr) return fail("no receive callback");
  std::string why;
  if (!allow_.Parse(settings_.allow, &why)) return fail("Allow: " + why);
  // 0 passes and lets the system choose. The check must precede the cast below, which would turn
  // 65536 into 0 and so into any free port.
  if (settings_.port < 0 || settings_.port > 65535) {
    return fail("Port " + std::to_string(settings_.port) + " is not a port number");
  }
  asio::error_code ec;
  // make_address takes numeric addresses only and looks up no names, so "localhost" is refused.
  asio::ip::address address = asio::ip::make_address(settings_.address, ec);
  if (ec) return fail("Address \"" + settings_.address + "\" is not an IP address");
  tcp::endpoint endpoint(address, static_cast<std::uint16_t>(settings_.port));
  std::string where = settings_.address + ":" + std::to_string(settings_.port);
  if (!SetUpProtection(address.is_loopback(), where, &why)) return fail(why);
  // Each step runs only while ec is clear, so the message below gives the first failure. The
  // socket options must be set before bind to have an effect on it.
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && settings_.reuse_port) {
    const int on = 1;
    if (::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec = asio::error_code(errno, asio::error::get_system_category());
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + where + ": " + ec.message());
  // Read back from the socket because with Port 0 only the system knows the number; the port file
  // and the log use this value.
  port_ = acceptor_.local_endpoint(ec).port();
  routes_.SetSlots(AffordableConnections());
  // Written after listen, so a process that reads the file can connect at once: the system queues
  // it until the first accept.
  if (!settings_.port_file.empty() &&
      !kiv::sys::ReplaceFile(settings_.port_file, std::to_string(port_) + "\n")) {
    return fail("cannot write the port file " + settings_.port_file);
  }
  started_ = true;
  accepting_ = true;
  // Keeps run() from returning while no handler is pending; Stop resets it to let the threads end.
  work_.emplace(io_.get_executor());
  asio::post(accept_strand_, [this] { DoAccept(); });
  writer_.Start();  // without it, writes are posted to the network threads
  // Set before any thread exists. Each thread counts itself out under run_mu_, and Stop waits for
  // zero.
  running_threads_ = settings_.threads;
  for (std::uint32_t i = 0; i < settings_.threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // A normal return means that the loop is out of work or was stopped. After an exception
          // run() may be called again without a restart.
          io_.run();
          break;
        } catch (...) {
          // A handler must not end the transport's thread; carry on serving.
        }
      }
      std::lock_guard<std::mutex> l(run_mu_);
      --running_threads_;
      run_cv_.notify_all();
    });
  }
  Log("Listening on " + settings_.address + ":" + std::to_string(port_));
  return true;
}

// With failures at 0.0, 0.3, 0.7 and 1.2 seconds, the first is logged, the next two are counted,
// and the fourth is logged with "(and 2 more not logged)". The line is written after the lock is
// released, so other threads do not wait for the file.
void Transport::LogHandshakeFailure(const std::string& peer, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(handshake_log_mu_);
    // The default time point means that nothing was logged yet. Without this test a first failure
    // within a second of the clock's epoch would be left out.
    if (handshake_logged_ != std::chrono::steady_clock::time_point{} &&
        now - handshake_logged_ < std::chrono::seconds(1)) {
      ++handshake_unlogged_;
      return;
    }
    handshake_logged_ = now;
    left_out = handshake_unlogged_;
    handshake_unlogged_ = 0;
  }
  std::string line = "TLS handshake failed from " + peer + ": " + why;
  if (left_out > 0) line += " (and " + std::to_string(left_out) + " more not logged)";
  Log(line);
}

bool Transport::SetUpProtection(bool loopback, const std::string& where, std::string* why) {
  if (settings_.tls_mode.empty()) {
    tls_mode_ = loopback ? TlsMode::kOff : TlsMode::kRequired;
  } else if (!ParseTlsMode(settings_.tls_mode, &tls_mode_)) {
    *why = "TLS Mode \"" + settings_.tls_mode + "\" is not off, optional or required";
    return false;
  }
  if (tls_mode_ != TlsMode::kOff) {
    tls_ctx_ = MakeServerContext(settings_.tls_certificate, settings_.tls_key,
                                 settings_.tls_client_ca, why);
    if (!tls_ctx_) {
      *why = "TLS: " + *why;
      return false;
    }
  }
  // The flag tells an empty value that was set from one that is absent: beyond loopback the first
  // names no networks, the second becomes "*".
  const std::string login_from =
      settings_.login_required_set ? settings_.login_required : (loopback ? "" : "*");
  if (!login_from_.Parse(login_from, why)) {
    *why = "Login Required: " + *why;
    return false;
  }
  if (!password_from_.Parse(settings_.password_from, why)) {
    *why = "Login PasswordFrom: " + *why;
    return false;
  }
  if (!certificate_from_.Parse(settings_.certificate_from, why)) {
    *why = "Login CertificateFrom: " + *why;
    return false;
  }
  // A named file is loaded even when no network must log in, so an unreadable one stops the start
  // in that case too.
  if (!settings_.users_file.empty()) {
    if (!users_.Load(settings_.users_file, why)) return false;
  } else if (login_from_.size() > 0) {
    *why = "Login Required names clients that must log in, but no Users file is set";
    return false;
  }
  fake_salt_key_ = scram::RandomNonce(32);
  // Mode optional does not count, because plaintext clients are still served under it. Beyond
  // loopback it needs a login network or AllowUnprotected.
  const bool protected_ = tls_mode_ == TlsMode::kRequired || login_from_.size() > 0;
  if (!loopback && !protected_ && !settings_.allow_unprotected) {
    *why = "refusing to listen on " + where +
           " with neither TLS required nor login required; set AllowUnprotected=1 to do so anyway";
    return false;
  }
  return true;
}

// One accept is pending at a time; OnAccept asks for the next. Each socket gets a strand of its
// own, so connections can run in parallel while the handler itself stays on the accept strand.
void Transport::DoAccept() {
  if (!accepting_) return;
  acceptor_.async_accept(
      asio::make_strand(io_),
      [this](const asio::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Transport::OnAccept(const asio::error_code& ec, tcp::socket socket) {
  // A client accepted while Stop runs is dropped here: the socket closes when it goes out of
  // scope.
  if (!accepting_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or a similar passing shortage: wait a little instead of spinning.
    accept_retry_.expires_after(std::chrono::milliseconds(50));
    // When Stop cancels the timer, e is set and the accept loop ends here.
    accept_retry_.async_wait([this](const asio::error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  asio::error_code e;
  tcp::endpoint peer = socket.remote_endpoint(e);
  // The address cannot be read when the client has already gone; it then counts as denied. A
  // denied client gets no error frame, as no Connection is made for it.
  if (e || !allow_.Allows(peer.address())) {
    denied_.fetch_add(1);
    LogRefusal(e ? std::string("a client whose address is unknown") : PeerText(peer),
               "not on the allow list (Allow)");
    socket.close(e);
    DoAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), e);
  // Made before the limits are checked because turning a client away with an error code needs a
  // Connection too.
  auto conn = std::make_shared<Connection>(this, std::move(socket));
  const AddressLimit::Key key = AddressLimit::KeyOf(peer.address());
  int slot = -1;
  if (!addresses_.Take(key)) {
    address_limit_.fetch_add(1);
    LogRefusal(PeerText(peer), "too many connections from this address (MaxPerAddress " +
                                   std::to_string(settings_.max_per_address) + ")");
    conn->Reject(ErrorCode::kAddressLimit);
  } else if ((slot = routes_.Attach(conn)) < 0) {
    // The address place was taken just before, so it must be given back; otherwise every refusal
    // for want of a slot would cost this address a place for good.
    addresses_.Release(key);
    over_limit_.fetch_add(1);
    LogRefusal(PeerText(peer),
               "too many connections (MaxConnections " + std::to_string(routes_.slots()) + ")");
    conn->Reject(ErrorCode::kTooManyConnections);
  } else {
    accepted_.fetch_add(1);
    // From here the connection has the slot and the address key; nothing in this method releases
    // them after success.
    conn->Start(slot, key, peer.address());
  }
  DoAccept();
}

// For 4096 connections 4160 descriptors are needed. With a soft limit of 1024 and a hard one of
// 2048, the soft limit is raised to 2048 and 1984 connections remain; with a high enough hard
// limit all 4096 are kept.
std::uint32_t Transport::AffordableConnections() {
  const std::uint32_t wanted = settings_.max_connections;
  struct rlimit r {};
  if (kiv::sys::Api().getrlimit(RLIMIT_NOFILE, &r) != 0) {
    Log("The limit on open files is unknown; MaxConnections " + std::to_string(wanted) +
        " is kept");
    return wanted;
  }
  const rlim_t need = static_cast<rlim_t>(wanted) + kSpareDescriptors;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
    struct rlimit raised = r;
    // Only the soft limit changes, which needs no privilege up to the hard one. r is updated only
    // on success, so the decisions below use the limit in force.
    raised.rlim_cur = r.rlim_max == RLIM_INFINITY ? need : std::min(need, r.rlim_max);
    if (kiv::sys::Api().setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= need) return wanted;
  // rlim_t is unsigned, so a limit below 64 would wrap in the subtraction. A limit of 66 gives 2,
  // and 65 or less gives 1.
  const std::uint32_t afford = r.rlim_cur > kSpareDescriptors + 1
                                   ? static_cast<std::uint32_t>(r.rlim_cur - kSpareDescriptors)
                                   : 1;
  Log("MaxConnections " + std::to_string(wanted) + " lowered to " + std::to_string(afford) +
      ": the limit on open files is " + std::to_string(r.rlim_cur));
  return afford;
}

std::int32_t Transport::Send(const std::uint8_t* reply, std::int32_t len, std::uint16_t route1,
                             std::uint16_t route2, std::uint8_t type) {
  // Refused before the route is looked up, so the request stays open and a later Send can still
  // answer it. A zero length goes on and uses the request up.
  if (len < 0) return 0;
  std::shared_ptr<Connection> conn;
  std::size_t others = 0;
  switch (routes_.Finish(route1, route2, type, &conn, &others)) {
    case RouteTable<Connection>::Match::kUnknown:
      return 0;
    case RouteTable<Connection>::Match::kGone:
      dropped_.fetch_add(1);
      return 0;
    case RouteTable<Connection>::Match::kDeliver:
      break;
  }
  // No bytes at all (a null reply, or an empty one) decode as no reply: the client is told so
  // and the server learns that nothing was sent, instead of an empty frame passing as a reply.
  const bool missing = reply == nullptr || len == 0;
  // The server's thread writes the reply itself, saving the hand-over to a network thread, when
  // there is one network thread (it would otherwise do every write as well as every read) or
  // when no other request awaits the server. With more network threads and a busy server, the
  // server's thread goes back to its requests and a network thread writes. (Measured: see
  // docs/protocol.md.)
  const bool direct = settings_.threads == 1 || others == 0;
  // With two network threads, direct is true when others is 0 and false when it is 3; with one
  // thread it is true either way.
  if (!conn->Deliver(route2, missing ? nullptr : reply, missing ? 0 : static_cast<std::size_t>(len),
                     direct)) {
    dropped_.fetch_add(1);  // closed meanwhile
    return 0;
  }
  return missing ? 0 : 1;
}

void Transport::HandOver(std::shared_ptr<Connection> connection) {
  if (writer_.HandOver(connection)) return;
  // The raw pointer is needed because the arguments of post are evaluated in no fixed order: the
  // move into the lambda could empty the shared pointer before its executor is read. The lambda
  // then keeps the connection alive until the write starts.
  Connection* c = connection.get();
  asio::post(c->socket_.get_executor(), [c = std::move(connection)] { c->StartWrite(); });
}

void Transport::NoteUnsent(std::int64_t delta) {
  // fetch_add returns the value before the change, so delta is added again to get the total this
  // call produced.
  const std::int64_t now = unsent_bytes_.fetch_add(delta) + delta;
  std::int64_t peak = unsent_peak_.load();
  // A failed exchange reloads peak. With now at 500 and peak at 300, another thread storing 600
  // makes the exchange fail, and the loop ends with 600 kept.
  while (now > peak && !unsent_peak_.compare_exchange_weak(peak, now)) {
  }
}

std::int32_t Transport::Alive(std::uint16_t route1, std::uint16_t route2) {
  std::shared_ptr<Connection> conn;
  switch (routes_.Check(route1, route2, &conn)) {
    case RouteTable<Connection>::Match::kUnknown:
      return 0;
    case RouteTable<Connection>::Match::kGone:
      skipped_.fetch_add(1);
      return 0;
    case RouteTable<Connection>::Match::kDeliver:
      break;
  }
  // The connection can close between the route check and this call, so kGone is handled in both
  // places and counted alike.
  switch (conn->Admit(route2)) {
    case Connection::Admission::kAlive:
      return 1;
    case Connection::Admission::kGone:
      skipped_.fetch_add(1);
      return 0;
    case Connection::Admission::kRefused:
      unread_.fetch_add(1);
      return 0;
  }
  return 0;
}

void Transport::Stop() {
  std::unique_lock<std::mutex> lock(run_mu_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  accepting_ = false;
  std::vector<std::shared_ptr<Connection>> live = routes_.Close();
  // The acceptor and the timer must not be used from two threads at once, so they are closed on
  // their strand instead of here.
  asio::post(accept_strand_, [this] {
    asio::error_code ec;
    acceptor_.close(ec);
    accept_retry_.cancel();
  });
  for (auto& c : live) c->Close();
  live.clear();
  // Without this reset run() would not return by itself, and the wait below would last its full
  // five seconds.
  work_.reset();
  // Closing cancels every pending operation, so the loop runs dry by itself; a handler that
  // does not return in time (a callback stuck in the server) is not waited for beyond this.
  if (!run_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_threads_ == 0; })) {
    io_.stop();
  }
  // Must be released before the joins: a thread still leaving its loop needs run_mu_ to count
  // itself out.
  lock.unlock();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  writer_.Stop();
  // Accepting has ended with the loop: the refusal log is no longer used on its strand.
  const std::string left_out = refusals_.Flush();
  if (!left_out.empty()) Log(left_out);
  // Read after the joins, so the network threads no longer change these totals.
  Stats s = stats();
  Log("Transport closed: " + std::to_string(s.accepted) + " connections served, " +
      std::to_string(s.denied) + " not allowed, " + std::to_string(s.over_limit) +
      " over the limit, " + std::to_string(s.broken) + " broke the framing");
  Log("Connections cut off: " + std::to_string(s.address_limit) + " over the limit per address, " +
      std::to_string(s.slow) + " too slow with a frame, " + std::to_string(s.stalled) +
      " taking no replies, " + std::to_string(s.idle) + " idle; requests: " +
      std::to_string(s.busy) + " refused by a full queue, " + std::to_string(s.unread) +
      " refused for unread replies, " + std::to_string(s.skipped) + " no longer awaited");
  if (users_.size() > 0) {
    Log("Logins: " + std::to_string(s.logins) + " logged in, " + std::to_string(s.failed_logins) +
        " failed");
  }
  if (tls_mode_ != TlsMode::kOff) {
    Log("TLS: " + std::to_string(s.tls_sessions) + " sessions, " + std::to_string(s.tls_failed) +
        " failed handshakes, " + std::to_string(s.plaintext_refused) +
        " plaintext clients turned away");
  }
}

// Each value is loaded on its own, so a running transport gives no single consistent picture: live
// can already include a connection that accepted does not count yet.
Transport::Stats Transport::stats() const {
  Stats s;
  s.live = routes_.live();
  s.outstanding = routes_.outstanding();
  s.accepted = accepted_.load();
  s.denied = denied_.load();
  s.over_limit = over_limit_.load();
  s.broken = broken_.load();
  s.dropped = dropped_.load();
  s.address_limit = address_limit_.load();
  s.slow = slow_.load();
  s.stalled = stalled_.load();
  s.idle = idle_.load();
  s.busy = busy_.load();
  s.unread = unread_.load();
  s.skipped = skipped_.load();
  s.direct_writes = direct_writes_.load();
  s.queued_writes = queued_writes_.load();
  // The slots in effect, which can be fewer than the MaxConnections setting after
  // AffordableConnections.
  s.max_connections = static_cast<std::uint32_t>(routes_.slots());
  s.unsent_bytes = unsent_bytes_.load();
  s.unsent_peak = unsent_peak_.load();
  s.bytes_in = bytes_in_.load();
  s.bytes_out = bytes_out_.load();
  s.tls_sessions = tls_sessions_.load();
  s.tls_failed = tls_failed_.load();
  s.plaintext_refused = plaintext_refused_.load();
  s.logins = logins_.load();
  s.failed_logins = failed_logins_.load();
  return s;
}

}  // namespace kiv::net
