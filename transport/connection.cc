#include "transport/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "asio/dispatch.hpp"
#include "asio/post.hpp"
#include "shared/sys.h"
#include "transport/transport.h"

namespace kiv::net {

using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxBatch = 64;  // buffers handed to one asynchronous write

// A connection turned away is kept this long at most, reading this much at most, and no more
// than kMaxLingering of them at once (see Reject).
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
constexpr int kMaxLingering = 256;

std::chrono::milliseconds Ms(std::uint32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

Connection::Connection(Transport* owner, tcp::socket socket)
    : owner_(owner),
      settings_(owner->settings_),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      fd_(socket_.native_handle()),
      parser_(owner->settings_.max_frame) {}

void Connection::Start(int slot, const AddressLimit::Key& key) {
  slot_ = slot;
  key_ = key;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    const Clock::time_point now = Clock::now();
    self->connected_at_ = now;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->last_activity_ = now;
    }
    self->Rearm();
    self->ProcessInput();
  });
}

void Connection::Reject(ErrorCode code) {
  asio::error_code ec;
  std::vector<std::uint8_t> frame = MakeErrorFrame(0, code, ErrorCodeText(code));
  socket_.non_blocking(true, ec);
  socket_.write_some(asio::buffer(frame), ec);
  // Closing a socket with unread input resets the connection, and a reset can discard the
  // error frame before the client reads it. So the frame goes out with a FIN, and what the
  // client still sends is read and dropped until it closes too, for a short time and a few
  // bytes at most; with too many connections turned away at once the close is immediate.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || owner_->rejected_lingering_.fetch_add(1) >= kMaxLingering) {
    owner_->rejected_lingering_.fetch_sub(1);
    socket_.close(ec);
    return;
  }
  timer_.expires_after(kLingerTime);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& e) {
    if (!e) self->EndReject();
  });
  DrainRejected(0);
}

void Connection::DrainRejected(std::size_t drained) {
  socket_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this(), drained](
                                                       const asio::error_code& ec, std::size_t n) {
    if (self->reject_done_) return;
    if (ec || drained + n >= kMaxLingerBytes) {
      self->EndReject();
      return;
    }
    self->DrainRejected(drained + n);
  });
}

void Connection::EndReject() {
  if (reject_done_) return;
  reject_done_ = true;
  owner_->rejected_lingering_.fetch_sub(1);
  asio::error_code ec;
  timer_.cancel();
  socket_.close(ec);
}

void Connection::Close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
}

// ---- the read side (strand) ----

bool Connection::CanReadLocked() const {
  return !closed_ && InFlightLocked() < settings_.max_in_flight &&
         unsent_ < settings_.max_unsent_bytes;
}

void Connection::ProcessInput() {
  for (;;) {
    if (closed_ || input_done_) return;
    // Reading pauses between frames only: a frame under way is always read to its end.
    if (!parser_.InFrame()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!CanReadLocked()) {
        read_paused_ = true;
        return;
      }
    }
    if (read_pos_ == read_len_) break;
    std::size_t used = 0;
    FrameParser::Status st =
        parser_.Consume(read_buf_.data() + read_pos_, read_len_ - read_pos_, &used);
    read_pos_ += used;
    if (st == FrameParser::Status::kFrame) {
      first_frame_done_ = true;
      frame_timed_ = false;
      HandleFrame();
    } else if (st == FrameParser::Status::kError) {
      HandleBrokenFrame();
    }
  }
  if (reading_) return;
  if (parser_.InFrame() && !frame_timed_) {
    frame_timed_ = true;
    frame_start_ = read_at_;
    Rearm();
  }
  DoRead();
}

void Connection::DoRead() {
  reading_ = true;
  socket_.async_read_some(asio::buffer(read_buf_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void Connection::OnRead(const asio::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    if (ec != asio::error::eof) {
      Shutdown();
      return;
    }
    // The peer has shut its side: answer what it sent, then close.
    {
      std::lock_guard<std::mutex> lock(mu_);
      input_done_ = true;
    }
    MaybeFinish();
    return;
  }
  read_at_ = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_activity_ = read_at_;
  }
  read_pos_ = 0;
  read_len_ = n;
  ProcessInput();
}

// A complete frame: takes its reply place and either hands it to the server or fills it with a
// transport error frame at once.
void Connection::HandleFrame() {
  const FrameHeader h = parser_.header();
  if (h.type != kTypeQuery && h.type != kTypeInfo) {
    AddFilled(h.id, h.type,
              MakeErrorFrame(h.id, ErrorCode::kUnknownType, ErrorCodeText(ErrorCode::kUnknownType)),
              false);
    return;
  }
  std::uint16_t seq = 0;
  if (!owner_->routes_.Begin(slot_, h.type, &seq)) {
    AddFilled(h.id, h.type, MakeErrorFrame(h.id, ErrorCode::kBusy, ErrorCodeText(ErrorCode::kBusy)),
              false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    Place place;
    place.id = h.id;
    place.type = h.type;
    place.seq = seq;
    place.waiting = true;
    line_.push_back(std::move(place));
    ++waiting_;
  }
  // From here on the reply may come at any moment, on the server's thread.
  static const std::uint8_t kNoBytes = 0;
  const std::vector<std::uint8_t>& p = parser_.payload();
  std::int32_t taken = 0;
  try {
    taken = owner_->callback_(p.empty() ? &kNoBytes : p.data(), static_cast<std::int32_t>(p.size()),
                              static_cast<std::uint16_t>(slot_), seq, h.type);
  } catch (...) {
    taken = 0;
  }
  if (taken > 0) return;
  owner_->routes_.Cancel(slot_, seq);
  const ErrorCode code = taken == kCallbackBusy ? ErrorCode::kServerBusy : ErrorCode::kRefused;
  if (code == ErrorCode::kServerBusy) owner_->busy_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Place* place = FindWaitingLocked(seq);
    if (place != nullptr) FillLocked(place, MakeErrorFrame(h.id, code, ErrorCodeText(code)));
    FlushLocked(true);
  }
  MaybeFinish();
}

// The framing broke: one last error frame after the places already taken, then close.
void Connection::HandleBrokenFrame() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    input_done_ = true;
  }
  owner_->broken_.fetch_add(1);
  if (parser_.error() == ErrorCode::kFrameTooLarge) {
    const std::uint32_t id = parser_.header().id;
    AddFilled(
        id, kTypeError,
        MakeErrorFrame(id, ErrorCode::kFrameTooLarge,
                       std::string(ErrorCodeText(ErrorCode::kFrameTooLarge)) + ": the limit is " +
                           std::to_string(settings_.max_frame) + " bytes"),
        true);
  } else {
    AddFilled(0, kTypeError,
              MakeErrorFrame(0, ErrorCode::kBadFrame, ErrorCodeText(ErrorCode::kBadFrame)), true);
  }
}

void Connection::AddFilled(std::uint32_t id, std::uint8_t type, std::vector<std::uint8_t> bytes,
                           bool close_after) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Place place;
    place.id = id;
    place.type = type;
    place.close_after = close_after;
    AddUnsentLocked(bytes.size());
    place.bytes = std::move(bytes);
    line_.push_back(std::move(place));
    FlushLocked(true);
  }
  MaybeFinish();
}

void Connection::MaybeFinish() {
  bool finish = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finish = FinishedLocked();
  }
  if (finish) Shutdown();
}

bool Connection::FinishedLocked() const {
  return !closed_ && !writing_ && out_.empty() && line_.empty() &&
         (input_done_ || close_after_write_);
}

// ---- replies (any thread) ----

Connection::Place* Connection::FindWaitingLocked(std::uint16_t seq) {
  for (Place& p : line_) {
    if (p.waiting && p.seq == seq) return &p;
  }
  return nullptr;
}

void Connection::FillLocked(Place* place, std::vector<std::uint8_t> bytes) {
  place->waiting = false;
  --waiting_;
  AddUnsentLocked(bytes.size());
  place->bytes = std::move(bytes);
}

void Connection::AddUnsentLocked(std::size_t n) {
  unsent_ += n;
  owner_->NoteUnsent(static_cast<std::int64_t>(n));
}

void Connection::SubUnsentLocked(std::size_t n) {
  unsent_ -= n;
  owner_->NoteUnsent(-static_cast<std::int64_t>(n));
}

bool Connection::Deliver(std::uint16_t seq, const std::uint8_t* reply, std::size_t length,
                         bool direct) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  Place* place = FindWaitingLocked(seq);
  if (place == nullptr) return false;
  if (reply == nullptr || length == 0) {
    FillLocked(place,
               MakeErrorFrame(place->id, ErrorCode::kNoReply, ErrorCodeText(ErrorCode::kNoReply)));
    owner_->queued_writes_.fetch_add(1);
    FlushLocked(false);
    return true;
  }
  std::uint8_t head[kHeaderSize];
  EncodeHeader(FrameHeader{place->type, place->id, static_cast<std::uint32_t>(length)}, head);
  const std::size_t total = kHeaderSize + length;
  std::size_t done = 0;
  if (direct && place == &line_.front() && !writing_ && out_.empty()) {
    done = WriteNowLocked(head, reply, length);
    if (done == total) {
      place->waiting = false;
      --waiting_;
      line_.pop_front();
      last_activity_ = Clock::now();
      owner_->direct_writes_.fetch_add(1);
      FlushLocked(false);
      return true;
    }
  }
  // What the socket did not take waits for the strand's write.
  std::vector<std::uint8_t> rest(total - done);
  if (done < kHeaderSize) {
    std::memcpy(rest.data(), head + done, kHeaderSize - done);
    std::memcpy(rest.data() + (kHeaderSize - done), reply, length);
  } else {
    std::memcpy(rest.data(), reply + (done - kHeaderSize), total - done);
  }
  FillLocked(place, std::move(rest));
  owner_->queued_writes_.fetch_add(1);
  FlushLocked(false);
  return true;
}

bool Connection::ResetByPeerLocked() {
  if (reset_) return true;
  int error = 0;
  socklen_t length = sizeof error;
  if (kiv::sys::Api().getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  // Reading the error clears it; the connection remembers it until it is closed.
  reset_ = error != 0;
  if (reset_) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }
  return reset_;
}

Connection::Admission Connection::Admit(std::uint16_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  Place* place = closed_ ? nullptr : FindWaitingLocked(seq);
  // A connection the transport is not reading (it has enough in hand, or its input has ended)
  // learns of its client's reset only here; the client's requests are then not awaited, and the
  // connection is closed. One that is being read learns of it from its read, so the socket is
  // not asked then.
  if (place != nullptr && (read_paused_ || input_done_) && ResetByPeerLocked()) place = nullptr;
  if (place == nullptr) {
    owner_->routes_.Cancel(slot_, seq);
    return Admission::kGone;
  }
  if (unsent_ < settings_.max_unsent_bytes) return Admission::kAlive;
  // Its client leaves too much unread: not executed, and told so in the reply's place.
  owner_->routes_.Cancel(slot_, seq);
  FillLocked(place, MakeErrorFrame(place->id, ErrorCode::kUnreadReplies,
                                   ErrorCodeText(ErrorCode::kUnreadReplies)));
  FlushLocked(false);
  return Admission::kRefused;
}

std::size_t Connection::WriteNowLocked(const std::uint8_t* head, const std::uint8_t* payload,
                                       std::size_t length) {
  iovec iov[2];
  iov[0].iov_base = const_cast<std::uint8_t*>(head);
  iov[0].iov_len = kHeaderSize;
  iov[1].iov_base = const_cast<std::uint8_t*>(payload);
  iov[1].iov_len = length;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    ssize_t n = kiv::sys::Api().sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;  // would block, or failed: the strand's write meets it again
  }
}

void Connection::FlushLocked(bool on_strand) {
  while (!line_.empty() && !line_.front().waiting) {
    Place& head = line_.front();
    if (head.close_after) close_after_write_ = true;
    if (!head.bytes.empty()) out_.push_back(std::move(head.bytes));
    line_.pop_front();
  }
  if (!writing_ && !out_.empty()) {
    writing_ = true;
    write_progress_ = Clock::now();
    if (on_strand) {
      DoWriteLocked();
    } else {
      owner_->HandOver(shared_from_this());
    }
    return;
  }
  if (on_strand) return;  // the strand's caller goes on reading or finishing by itself
  const bool finish = FinishedLocked();
  const bool resume = !finish && read_paused_ && CanReadLocked();
  if (resume) read_paused_ = false;
  if (finish) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->MaybeFinish(); });
  } else if (resume) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ProcessInput(); });
  }
}

// ---- the write side (strand) ----

void Connection::StartWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    writing_ = false;
    out_.clear();
    out_offset_ = 0;
    return;
  }
  DoWriteLocked();
}

void Connection::DoWriteLocked() {
  batch_.clear();
  const std::size_t n = std::min(out_.size(), kMaxBatch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t skip = i == 0 ? out_offset_ : 0;
    batch_.push_back(asio::buffer(out_[i].data() + skip, out_[i].size() - skip));
  }
  RearmLocked();
  socket_.async_write_some(batch_,
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             self->OnWrite(ec, n);
                           });
}

void Connection::OnWrite(const asio::error_code& ec, std::size_t n) {
  bool close = false;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (closed_) {
      out_.clear();
      out_offset_ = 0;
      return;
    }
    if (ec) {
      close = true;
    } else {
      ConsumeWrittenLocked(n);
      const Clock::time_point now = Clock::now();
      last_activity_ = now;
      write_progress_ = now;
      if (!out_.empty()) {
        writing_ = true;
        DoWriteLocked();
        return;
      }
      close = close_after_write_ || FinishedLocked();
      if (!close && read_paused_ && CanReadLocked()) {
        read_paused_ = false;
        resume = true;
      }
    }
  }
  if (close) {
    Shutdown();
  } else if (resume) {
    ProcessInput();
  }
}

void Connection::ConsumeWrittenLocked(std::size_t n) {
  while (n > 0 && !out_.empty()) {
    const std::size_t left = out_.front().size() - out_offset_;
    const std::size_t take = std::min(n, left);
    n -= take;
    SubUnsentLocked(take);
    out_offset_ += take;
    if (out_offset_ == out_.front().size()) {
      out_.pop_front();
      out_offset_ = 0;
    }
  }
}

// ---- the reply writer's write (its thread) ----

void Connection::WriteHandedOver() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    writing_ = false;
    out_.clear();
    out_offset_ = 0;
    return;
  }
  // writing_ is set: this write owns the head of out_ (lock rule 3).
  std::array<iovec, kMaxBatch> iov;
  const std::size_t n = std::min(out_.size(), kMaxBatch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t skip = i == 0 ? out_offset_ : 0;
    iov[i].iov_base = out_[i].data() + skip;
    iov[i].iov_len = out_[i].size() - skip;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  ssize_t written;
  do {
    written = kiv::sys::Api().sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written > 0) {
    ConsumeWrittenLocked(static_cast<std::size_t>(written));
    const Clock::time_point now = Clock::now();
    last_activity_ = now;
    write_progress_ = now;
  }
  if (!out_.empty()) {
    // What the socket did not take (or an error, which the strand's write meets again) is left
    // to the strand; the write stays owned.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->StartWrite(); });
    return;
  }
  writing_ = false;
  if (close_after_write_) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
    return;
  }
  const bool finish = FinishedLocked();
  const bool resume = !finish && read_paused_ && CanReadLocked();
  if (resume) read_paused_ = false;
  if (finish) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->MaybeFinish(); });
  } else if (resume) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ProcessInput(); });
  }
}

// ---- the timer (strand) ----

Connection::Clock::time_point Connection::NextDeadlineLocked(Clock::time_point now) const {
  Clock::time_point at = Clock::time_point::max();
  if (!first_frame_done_ && settings_.first_frame_timeout_ms != 0) {
    at = std::min(at, connected_at_ + Ms(settings_.first_frame_timeout_ms));
  }
  if (frame_timed_ && settings_.frame_timeout_ms != 0) {
    at = std::min(at, frame_start_ + Ms(settings_.frame_timeout_ms));
  }
  if (writing_ && settings_.write_timeout_ms != 0) {
    at = std::min(at, write_progress_ + Ms(settings_.write_timeout_ms));
  }
  if (settings_.idle_timeout_s != 0) {
    // While the server is working on a request the client is waiting, not idle.
    const auto idle = std::chrono::seconds(settings_.idle_timeout_s);
    at = std::min(at, waiting_ > 0 ? now + idle : last_activity_ + idle);
  }
  return at;
}

void Connection::Rearm() {
  std::lock_guard<std::mutex> lock(mu_);
  RearmLocked();
}

void Connection::RearmLocked() {
  if (closed_) return;
  const Clock::time_point at = NextDeadlineLocked(Clock::now());
  if (at == Clock::time_point::max()) return;
  // A pending wait that ends sooner stays; a later deadline is looked at again when it fires.
  if (timer_pending_ && timer_at_ <= at) return;
  timer_pending_ = true;
  timer_at_ = at;
  timer_.expires_at(at);  // cancels a pending wait, whose handler then sees operation_aborted
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->OnTimer(ec); });
}

void Connection::OnTimer(const asio::error_code& ec) {
  if (ec || closed_) return;
  timer_pending_ = false;
  const Clock::time_point now = Clock::now();
  bool slow = false;
  bool stalled = false;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slow = (!first_frame_done_ && settings_.first_frame_timeout_ms != 0 &&
            now >= connected_at_ + Ms(settings_.first_frame_timeout_ms)) ||
           (frame_timed_ && settings_.frame_timeout_ms != 0 &&
            now >= frame_start_ + Ms(settings_.frame_timeout_ms));
    stalled = writing_ && settings_.write_timeout_ms != 0 &&
              now >= write_progress_ + Ms(settings_.write_timeout_ms);
    idle = settings_.idle_timeout_s != 0 && waiting_ == 0 &&
           now - last_activity_ >= std::chrono::seconds(settings_.idle_timeout_s);
  }
  if (slow || stalled || idle) {
    (slow ? owner_->slow_ : stalled ? owner_->stalled_ : owner_->idle_).fetch_add(1);
    Shutdown();
    return;
  }
  Rearm();
}

// ---- closing (strand) ----

void Connection::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    line_.clear();
    waiting_ = 0;
    SubUnsentLocked(unsent_);
    // Buffers of a write in progress stay until its handler has run.
    if (!writing_) {
      out_.clear();
      out_offset_ = 0;
    }
  }
  timer_.cancel();
  owner_->routes_.Detach(slot_);
  owner_->addresses_.Release(key_);
}

}  // namespace kiv::net
