#include "transport/transport.h"

#include <array>
#include <chrono>
#include <cstring>
#include <deque>

#include "asio/buffer.hpp"
#include "asio/dispatch.hpp"
#include "asio/post.hpp"
#include "asio/write.hpp"
#include "shared/sys.h"
#include "transport/frame.h"

namespace kiv::net {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// One client connection. Every member function but PostReply and Close runs on the socket's
// strand.
//
// Life of a connection:
//  1. Start: the idle timer is armed and reading begins.
//  2. Bytes are fed to the frame parser; each complete frame takes a place in `line_` (see
//     HandleFrame). Reading pauses while InFlight() reaches MaxInFlight and resumes as replies are
//     written.
//  3. Places leave the line in order once filled (Flush) and are written one batch at a time.
//  4. End of input (the peer shut its side, or the framing broke): the remaining places are
//     still answered, then the connection closes. A read or write error, the idle timeout or
//     Close end it at once (Shutdown); replies that come later are dropped by the route table.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Transport* owner, tcp::socket socket)
      : owner_(owner),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        parser_(owner->settings_.max_frame),
        idle_(std::chrono::seconds(owner->settings_.idle_timeout_s)) {}

  // Begins serving on slot `slot`; called once, on the acceptor's strand.
  void Start(int slot) {
    slot_ = slot;
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->last_activity_ = Clock::now();
      self->ArmTimer();
      self->ProcessInput();
    });
  }

  // Turns the connection away at the connection limit: one error frame if the socket takes it at
  // once, then close. Called on the acceptor's strand before the connection is shared.
  void RejectFull() {
    asio::error_code ec;
    std::vector<std::uint8_t> frame = MakeErrorFrame(0, ErrorCode::kTooManyConnections,
                                                     ErrorCodeText(ErrorCode::kTooManyConnections));
    socket_.non_blocking(true, ec);
    socket_.write_some(asio::buffer(frame), ec);
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Ends the connection from any thread.
  void Close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  // Hands the server's reply (a frame whose first kHeaderSize bytes are still to be written) for
  // the request with sequence number `seq` to the connection's strand. From any thread.
  void PostReply(std::uint16_t seq, std::vector<std::uint8_t> frame, bool missing) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), seq, frame = std::move(frame), missing]() mutable {
                 self->OnReply(seq, std::move(frame), missing);
               });
  }

 private:
  // A reply place: one per request frame, in arrival order.
  struct Place {
    std::uint32_t id = 0;
    std::uint8_t type = 0;
    std::uint16_t seq = 0;
    bool waiting = false;             // handed to the server, reply not yet here
    bool close_after = false;         // the last place of a connection whose framing broke
    std::vector<std::uint8_t> bytes;  // the whole reply frame once filled
  };

  std::size_t InFlight() const { return line_.size() + out_.size(); }
  bool Full() const { return InFlight() >= owner_->settings_.max_in_flight; }

  void ProcessInput() {
    while (!closed_ && !input_done_ && !Full() && read_pos_ < read_len_) {
      std::size_t used = 0;
      FrameParser::Status st =
          parser_.Consume(read_buf_.data() + read_pos_, read_len_ - read_pos_, &used);
      read_pos_ += used;
      if (st == FrameParser::Status::kFrame) {
        HandleFrame();
      } else if (st == FrameParser::Status::kError) {
        HandleBrokenFrame();
      }
    }
    if (!closed_ && !input_done_ && !Full() && !reading_ && read_pos_ == read_len_) DoRead();
  }

  void DoRead() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(read_buf_),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const asio::error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      if (ec == asio::error::eof) {
        // The peer has shut its side: answer what it sent, then close.
        input_done_ = true;
        MaybeFinish();
      } else {
        Shutdown();
      }
      return;
    }
    last_activity_ = Clock::now();
    read_pos_ = 0;
    read_len_ = n;
    ProcessInput();
  }

  // A complete frame: takes its reply place and either hands it to the server or fills it with
  // a transport error frame at once.
  void HandleFrame() {
    const FrameHeader& h = parser_.header();
    Place place;
    place.id = h.id;
    place.type = h.type;
    if (h.type != kTypeQuery && h.type != kTypeInfo) {
      place.bytes =
          MakeErrorFrame(h.id, ErrorCode::kUnknownType, ErrorCodeText(ErrorCode::kUnknownType));
      line_.push_back(std::move(place));
      Flush();
      return;
    }
    std::uint16_t seq = 0;
    if (!owner_->routes_.Begin(slot_, h.type, &seq)) {
      place.bytes = MakeErrorFrame(h.id, ErrorCode::kBusy, ErrorCodeText(ErrorCode::kBusy));
      line_.push_back(std::move(place));
      Flush();
      return;
    }
    place.seq = seq;
    place.waiting = true;
    line_.push_back(std::move(place));
    ++waiting_;
    static const std::uint8_t kNoBytes = 0;
    const std::vector<std::uint8_t>& p = parser_.payload();
    std::int32_t taken = 0;
    try {
      taken =
          owner_->callback_(p.empty() ? &kNoBytes : p.data(), static_cast<std::int32_t>(p.size()),
                            static_cast<std::uint16_t>(slot_), seq, h.type);
    } catch (...) {
      taken = 0;
    }
    if (taken <= 0) {
      owner_->routes_.Cancel(slot_, seq);
      Fill(seq, MakeErrorFrame(h.id, ErrorCode::kRefused, ErrorCodeText(ErrorCode::kRefused)));
    }
    Flush();
  }

  // The framing broke: one last error frame after the places already taken, then close.
  void HandleBrokenFrame() {
    input_done_ = true;
    owner_->broken_.fetch_add(1);
    Place place;
    place.close_after = true;
    if (parser_.error() == ErrorCode::kFrameTooLarge) {
      place.id = parser_.header().id;
      place.bytes =
          MakeErrorFrame(place.id, ErrorCode::kFrameTooLarge,
                         std::string(ErrorCodeText(ErrorCode::kFrameTooLarge)) + ": the limit is " +
                             std::to_string(owner_->settings_.max_frame) + " bytes");
    } else {
      place.bytes = MakeErrorFrame(0, ErrorCode::kBadFrame, ErrorCodeText(ErrorCode::kBadFrame));
    }
    line_.push_back(std::move(place));
    Flush();
  }

  void OnReply(std::uint16_t seq, std::vector<std::uint8_t> frame, bool missing) {
    if (closed_) return;
    for (Place& p : line_) {
      if (!p.waiting || p.seq != seq) continue;
      if (missing) {
        Fill(seq, MakeErrorFrame(p.id, ErrorCode::kNoReply, ErrorCodeText(ErrorCode::kNoReply)));
      } else {
        EncodeHeader(
            FrameHeader{p.type, p.id, static_cast<std::uint32_t>(frame.size() - kHeaderSize)},
            frame.data());
        Fill(seq, std::move(frame));
      }
      Flush();
      return;
    }
  }

  // Fills the waiting place of `seq` with `bytes`.
  void Fill(std::uint16_t seq, std::vector<std::uint8_t> bytes) {
    for (Place& p : line_) {
      if (p.waiting && p.seq == seq) {
        p.waiting = false;
        p.bytes = std::move(bytes);
        --waiting_;
        return;
      }
    }
  }

  // Moves the filled places at the head of the line to the output and starts writing.
  void Flush() {
    while (!line_.empty() && !line_.front().waiting) {
      if (line_.front().close_after) close_after_write_ = true;
      out_.push_back(std::move(line_.front().bytes));
      line_.pop_front();
    }
    if (!writing_ && !out_.empty()) {
      DoWrite();
    } else {
      MaybeFinish();
    }
  }

  void DoWrite() {
    writing_ = true;
    batch_.clear();
    std::size_t n = std::min<std::size_t>(out_.size(), 64);
    for (std::size_t i = 0; i < n; ++i) batch_.push_back(asio::buffer(out_[i]));
    asio::async_write(socket_, batch_,
                      [self = shared_from_this(), n](const asio::error_code& ec, std::size_t) {
                        self->OnWrite(ec, n);
                      });
  }

  void OnWrite(const asio::error_code& ec, std::size_t n) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      Shutdown();
      return;
    }
    last_activity_ = Clock::now();
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!out_.empty()) {
      DoWrite();
    } else if (close_after_write_) {
      Shutdown();
      return;
    }
    ProcessInput();
    MaybeFinish();
  }

  // Closes a connection whose input has ended once everything it asked for has been written.
  void MaybeFinish() {
    if (closed_ || writing_ || !out_.empty() || !line_.empty()) return;
    if (input_done_ || close_after_write_) Shutdown();
  }

  void ArmTimer() {
    if (idle_.count() == 0 || closed_) return;
    // While the server is working on a request the client is waiting, not idle.
    Clock::time_point at = waiting_ > 0 ? Clock::now() + idle_ : last_activity_ + idle_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed_) return;
      if (self->waiting_ == 0 && Clock::now() - self->last_activity_ >= self->idle_) {
        self->Shutdown();
      } else {
        self->ArmTimer();
      }
    });
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    owner_->routes_.Detach(slot_);
    line_.clear();
    // Buffers of a write in progress stay until its handler has run.
    if (!writing_) out_.clear();
  }

  Transport* const owner_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  FrameParser parser_;
  const std::chrono::seconds idle_;
  int slot_ = -1;

  std::array<std::uint8_t, 16 * 1024> read_buf_;
  std::size_t read_pos_ = 0;
  std::size_t read_len_ = 0;
  bool reading_ = false;
  bool input_done_ = false;
  bool writing_ = false;
  bool close_after_write_ = false;
  bool closed_ = false;
  std::size_t waiting_ = 0;
  Clock::time_point last_activity_ = Clock::now();

  std::deque<Place> line_;
  std::deque<std::vector<std::uint8_t>> out_;
  std::vector<asio::const_buffer> batch_;
};

Transport::Transport(const Settings& settings, ReceiveCallback callback)
    : settings_(settings),
      callback_(callback),
      accept_strand_(asio::make_strand(io_)),
      acceptor_(accept_strand_),
      accept_retry_(accept_strand_),
      routes_(settings.max_connections) {
  if (!settings_.log_file.empty()) log_ = std::make_unique<TKivMessager>(settings_.log_file, true);
}

Transport::~Transport() { Stop(); }

void Transport::Log(const std::string& text) {
  if (log_) log_->Write(kiv::sys::LogTime() + " " + text);
}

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
  if (settings_.port < 0 || settings_.port > 65535) {
    return fail("Port " + std::to_string(settings_.port) + " is not a port number");
  }
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(settings_.address, ec);
  if (ec) return fail("Address \"" + settings_.address + "\" is not an IP address");
  tcp::endpoint endpoint(address, static_cast<std::uint16_t>(settings_.port));
  std::string where = settings_.address + ":" + std::to_string(settings_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + where + ": " + ec.message());
  port_ = acceptor_.local_endpoint(ec).port();
  if (!settings_.port_file.empty() &&
      !kiv::sys::ReplaceFile(settings_.port_file, std::to_string(port_) + "\n")) {
    return fail("cannot write the port file " + settings_.port_file);
  }
  started_ = true;
  accepting_ = true;
  work_.emplace(io_.get_executor());
  asio::post(accept_strand_, [this] { DoAccept(); });
  running_threads_ = settings_.threads;
  for (std::uint32_t i = 0; i < settings_.threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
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

void Transport::DoAccept() {
  if (!accepting_) return;
  acceptor_.async_accept(
      asio::make_strand(io_),
      [this](const asio::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Transport::OnAccept(const asio::error_code& ec, tcp::socket socket) {
  if (!accepting_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or a similar passing shortage: wait a little instead of spinning.
    accept_retry_.expires_after(std::chrono::milliseconds(50));
    accept_retry_.async_wait([this](const asio::error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  asio::error_code e;
  tcp::endpoint peer = socket.remote_endpoint(e);
  if (e || !allow_.Allows(peer.address())) {
    denied_.fetch_add(1);
    socket.close(e);
    DoAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), e);
  auto conn = std::make_shared<Connection>(this, std::move(socket));
  int slot = routes_.Attach(conn);
  if (slot < 0) {
    over_limit_.fetch_add(1);
    conn->RejectFull();
  } else {
    accepted_.fetch_add(1);
    conn->Start(slot);
  }
  DoAccept();
}

std::int32_t Transport::Send(const std::uint8_t* reply, std::int32_t len, std::uint16_t route1,
                             std::uint16_t route2, std::uint8_t type) {
  if (len < 0) return 0;
  std::shared_ptr<Connection> conn;
  switch (routes_.Finish(route1, route2, type, &conn)) {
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
  std::vector<std::uint8_t> frame(kHeaderSize + (missing ? 0 : static_cast<std::size_t>(len)));
  if (!missing) std::memcpy(frame.data() + kHeaderSize, reply, len);
  conn->PostReply(route2, std::move(frame), missing);
  return missing ? 0 : 1;
}

void Transport::Stop() {
  std::unique_lock<std::mutex> lock(run_mu_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  accepting_ = false;
  std::vector<std::shared_ptr<Connection>> live = routes_.Close();
  asio::post(accept_strand_, [this] {
    asio::error_code ec;
    acceptor_.close(ec);
    accept_retry_.cancel();
  });
  for (auto& c : live) c->Close();
  live.clear();
  work_.reset();
  // Closing cancels every pending operation, so the loop runs dry by itself; a handler that
  // does not return in time (a callback stuck in the server) is not waited for beyond this.
  if (!run_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_threads_ == 0; })) {
    io_.stop();
  }
  lock.unlock();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  Stats s = stats();
  Log("Transport closed: " + std::to_string(s.accepted) + " connections served, " +
      std::to_string(s.denied) + " not allowed, " + std::to_string(s.over_limit) +
      " over the limit, " + std::to_string(s.broken) + " broke the framing");
}

Transport::Stats Transport::stats() const {
  Stats s;
  s.live = routes_.live();
  s.outstanding = routes_.outstanding();
  s.accepted = accepted_.load();
  s.denied = denied_.load();
  s.over_limit = over_limit_.load();
  s.broken = broken_.load();
  s.dropped = dropped_.load();
  return s;
}

}  // namespace kiv::net
