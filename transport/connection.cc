#include "transport/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "asio/dispatch.hpp"
#include "asio/post.hpp"
#include "server/exec/query_controler.h"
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
      parser_(owner->settings_.max_frame),
      login_delay_(socket_.get_executor()) {}

void Connection::Start(int slot, const AddressLimit::Key& key, const asio::ip::address& peer) {
  slot_ = slot;
  key_ = key;
  peer_ = peer;
  peer_text_ = peer.to_string();
  must_login_ = owner_->login_from_.Allows(peer);
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    const Clock::time_point now = Clock::now();
    self->connected_at_ = now;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->last_activity_ = now;
    }
    self->Rearm();
    if (self->owner_->tls_mode_ == TlsMode::kOff) {
      self->ProcessInput();
    } else {
      self->DetectTls();
    }
  });
}

// ---- TLS or plaintext (strand) ----

void Connection::DetectTls() {
  reading_ = true;
  socket_.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this()](const asio::error_code& ec) { self->OnDetect(ec); });
}

void Connection::OnDetect(const asio::error_code& ec) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    Shutdown();
    return;
  }
  std::uint8_t first = 0;
  asio::error_code e;
  // Never a blocking wait on the strand, should the readiness have been spurious.
  socket_.non_blocking(true, e);
  const std::size_t n = socket_.receive(asio::buffer(&first, 1), tcp::socket::message_peek, e);
  if (e == asio::error::would_block || e == asio::error::try_again) {
    DetectTls();
    return;
  }
  if (e || n == 0) {  // closed before saying anything, or reset
    Shutdown();
    return;
  }
  if (first != 0x16) {
    // Plaintext framing: served with Mode optional; with Mode required the first frame is
    // answered with code 11 (HandleFrame), so that the client learns why.
    plain_refused_ = owner_->tls_mode_ == TlsMode::kRequired;
    ProcessInput();
    return;
  }
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *owner_->tls_ctx_);
  reading_ = true;
  tls_->async_handshake(
      asio::ssl::stream_base::server,
      [self = shared_from_this()](const asio::error_code& ec) { self->OnHandshake(ec); });
}

void Connection::OnHandshake(const asio::error_code& ec) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    owner_->tls_failed_.fetch_add(1);
    owner_->LogHandshakeFailure(peer_text_, TlsErrorText(ec));
    Shutdown();
    return;
  }
  owner_->tls_sessions_.fetch_add(1);
  tls_on_ = true;
  LogInByCertificate();
  ProcessInput();
}

// ---- the login (strand) ----

void Connection::LogInByCertificate() {
  if (owner_->settings_.tls_client_ca.empty() || !owner_->certificate_from_.Allows(peer_)) return;
  // The handshake has verified a certificate the client presented against the client CA.
  X509* cert = ::SSL_get1_peer_certificate(tls_->native_handle());
  if (cert == nullptr) return;
  char cn[256] = {};
  const int n =
      ::X509_NAME_get_text_by_NID(::X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  ::X509_free(cert);
  if (n <= 0 || static_cast<std::size_t>(n) != std::strlen(cn)) return;
  const UserEntry* entry = owner_->users_.Find(cn);
  if (entry == nullptr) return;
  user_ = entry->name;
  read_only_ = entry->read_only;
  owner_->logins_.fetch_add(1);
  owner_->Log("Login of " + user_ + " from " + peer_text_ + " by certificate");
}

void Connection::HandleLogin(std::uint32_t id) {
  const std::vector<std::uint8_t>& p = parser_.payload();
  const std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
  if (owner_->users_.size() == 0) {
    FailLogin(id, "no user list");
    return;
  }
  if (!owner_->password_from_.Allows(peer_)) {
    FailLogin(id, "no password logins from this address");
    return;
  }
  switch (login_stage_) {
    case LoginStage::kNone: {
      scram::ClientFirst first;
      if (!scram::ParseClientFirst(text, &first)) {
        FailLogin(id, "the first login message does not parse");
        return;
      }
      login_name_ = first.name;
      const UserEntry* entry = owner_->users_.Find(first.name);
      login_known_ = entry != nullptr;
      if (login_known_) {
        login_verifier_ = entry->verifier;
      } else {
        // A name that is not listed gets a salt of its own, the same every time, so that the
        // answer does not tell which names exist; its proof can never be right.
        login_verifier_ = scram::Verifier();
        login_verifier_.iterations = scram::kMinIterations;
        login_verifier_.salt = scram::MadeUpSalt(owner_->fake_salt_key_, first.name);
      }
      login_nonce_ = first.nonce + scram::RandomNonce();
      login_first_bare_ = first.bare;
      login_server_first_ = scram::ServerFirst(login_nonce_, login_verifier_);
      login_stage_ = LoginStage::kChallenged;
      std::vector<std::uint8_t> frame;
      AppendFrame(kTypeLogin, id, reinterpret_cast<const std::uint8_t*>(login_server_first_.data()),
                  login_server_first_.size(), &frame);
      AddFilled(id, kTypeLogin, std::move(frame), false);
      return;
    }
    case LoginStage::kChallenged: {
      scram::ClientFinal final_message;
      if (!scram::ParseClientFinal(text, &final_message)) {
        FailLogin(id, "the final login message does not parse (user " + login_name_ + ")");
        return;
      }
      if (!scram::SameBytes(final_message.nonce, login_nonce_)) {
        FailLogin(id, "the nonce does not match (user " + login_name_ + ")");
        return;
      }
      const std::string auth =
          scram::AuthMessage(login_first_bare_, login_server_first_, final_message.without_proof);
      if (!login_known_) {
        FailLogin(id, "no such user " + login_name_);
        return;
      }
      if (!scram::CheckProof(login_verifier_, auth, final_message.proof)) {
        FailLogin(id, "wrong password for user " + login_name_);
        return;
      }
      const UserEntry* entry = owner_->users_.Find(login_name_);
      user_ = login_name_;
      read_only_ = entry != nullptr && entry->read_only;
      login_stage_ = LoginStage::kDone;
      owner_->logins_.fetch_add(1);
      owner_->Log("Login of " + user_ + " from " + peer_text_);
      const std::string answer = scram::ServerFinal(login_verifier_, auth);
      std::vector<std::uint8_t> frame;
      AppendFrame(kTypeLogin, id, reinterpret_cast<const std::uint8_t*>(answer.data()),
                  answer.size(), &frame);
      AddFilled(id, kTypeLogin, std::move(frame), false);
      return;
    }
    case LoginStage::kDone:
      FailLogin(id, "a second login on one connection (user " + user_ + ")");
      return;
    case LoginStage::kFailed:
      return;
  }
}

void Connection::FailLogin(std::uint32_t id, const std::string& why) {
  // Reading stops here (ProcessInput); the answer comes after the delay, from a timer, so that
  // guessing is slow while the thread goes on serving other connections.
  login_stage_ = LoginStage::kFailed;
  owner_->failed_logins_.fetch_add(1);
  owner_->Log("Login failed from " + peer_text_ + ": " + why);
  login_delay_.expires_after(Ms(owner_->login_delays_.Fail(key_, Clock::now())));
  login_delay_.async_wait([self = shared_from_this(), id](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    self->AddFilled(
        id, kTypeError,
        MakeErrorFrame(id, ErrorCode::kLoginFailed, ErrorCodeText(ErrorCode::kLoginFailed)), true);
  });
}

bool Connection::RewriteForUser(const std::vector<std::uint8_t>& payload,
                                std::vector<std::uint8_t>* out, ErrorCode* code) const {
  constexpr std::size_t kField = 10;
  constexpr std::size_t kShortestWithField = 17;
  TKivQueryControler controler;
  std::int32_t position = 0;
  const auto classify = [&](const std::uint8_t* bytes, std::size_t n) {
    return controler.Classify(
        bytes, static_cast<std::int32_t>(std::min<std::size_t>(n, 0x7FFFFFFF)), &position);
  };
  std::int32_t kind = kQueryNone;
  std::size_t keep_from = 0;  // the bytes after the user field the client sent, if any
  if (payload.size() >= kShortestWithField &&
      (kind = classify(payload.data() + kField, payload.size() - kField)) != kQueryNone) {
    keep_from = kField;
  } else if ((kind = classify(payload.data(), payload.size())) == kQueryNone) {
    // No request at all: the server refuses it whoever sends it.
    *out = payload;
    return true;
  }
  if (read_only_ && (kind == kQueryEdit || kind == kQueryScript)) {
    *code = ErrorCode::kReadOnly;
    return false;
  }
  out->assign(kField, ' ');
  std::copy(user_.begin(), user_.end(), out->begin());
  out->insert(out->end(), payload.begin() + static_cast<std::ptrdiff_t>(keep_from), payload.end());
  return true;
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
    if (closed_ || input_done_ || login_stage_ == LoginStage::kFailed) return;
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
  auto done = [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
    self->OnRead(ec, n);
  };
  if (tls_) {
    tls_->async_read_some(asio::buffer(read_buf_), std::move(done));
  } else {
    socket_.async_read_some(asio::buffer(read_buf_), std::move(done));
  }
}

void Connection::OnRead(const asio::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    // A TLS peer that closes without its close_notify has shut its side all the same.
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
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
  owner_->bytes_in_.fetch_add(n, std::memory_order_relaxed);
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
  if (plain_refused_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      input_done_ = true;
    }
    owner_->plaintext_refused_.fetch_add(1);
    AddFilled(h.id, kTypeError,
              MakeErrorFrame(h.id, ErrorCode::kTlsRequired, ErrorCodeText(ErrorCode::kTlsRequired)),
              true);
    return;
  }
  if (h.type == kTypeLogin) {
    HandleLogin(h.id);
    return;
  }
  if (must_login_ && user_.empty() &&
      (h.type == kTypeQuery || h.type == kTypeInfo || h.type == kTypeBackup)) {
    AddFilled(
        h.id, h.type,
        MakeErrorFrame(h.id, ErrorCode::kLoginRequired, ErrorCodeText(ErrorCode::kLoginRequired)),
        false);
    return;
  }
  const std::vector<std::uint8_t>* payload = &parser_.payload();
  if (h.type == kTypeQuery && !user_.empty()) {
    ErrorCode code = ErrorCode::kRefused;
    if (!RewriteForUser(parser_.payload(), &rewritten_, &code)) {
      AddFilled(h.id, h.type, MakeErrorFrame(h.id, code, ErrorCodeText(code)), false);
      return;
    }
    payload = &rewritten_;
  }
  if (h.type != kTypeQuery && h.type != kTypeInfo && h.type != kTypeBackup) {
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
  const std::vector<std::uint8_t>& p = *payload;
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
  if (direct && !tls_on_ && place == &line_.front() && !writing_ && out_.empty()) {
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
    if (n >= 0) {
      owner_->bytes_out_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      return static_cast<std::size_t>(n);
    }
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
    } else if (tls_on_) {
      // Over TLS only the strand writes (lock rule 6): the reply writer never gets it.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->StartWrite(); });
    } else {
      owner_->HandOver(shared_from_this());
    }
    return;
  }
  if (on_strand) return;  // the strand's caller goes on reading or finishing by itself
  PostFinishOrResumeLocked();
}

void Connection::PostFinishOrResumeLocked() {
  const bool finish = FinishedLocked();
  const bool resume = !finish && read_paused_ && CanReadLocked();
  if (resume) read_paused_ = false;
  if (finish) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->MaybeFinish(); });
  } else if (resume) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ProcessInput(); });
  }
}

bool Connection::DropOutputIfClosedLocked() {
  if (!closed_) return false;
  writing_ = false;
  out_.clear();
  out_offset_ = 0;
  return true;
}

// ---- the write side (strand) ----

void Connection::StartWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (DropOutputIfClosedLocked()) return;
  DoWriteLocked();
}

void Connection::DoWriteLocked() {
  auto done = [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
    self->OnWrite(ec, n);
  };
  if (tls_) {
    // The session writes one buffer at a time: the replies go in one, up to a few records, so
    // that small replies share records. What it takes is counted off out_ as for the socket.
    constexpr std::size_t kMaxTlsWrite = 64 * 1024;
    tls_out_.clear();
    for (std::size_t i = 0; i < out_.size() && tls_out_.size() < kMaxTlsWrite; ++i) {
      const std::size_t skip = i == 0 ? out_offset_ : 0;
      const std::size_t take = std::min(out_[i].size() - skip, kMaxTlsWrite - tls_out_.size());
      tls_out_.insert(tls_out_.end(), out_[i].begin() + static_cast<std::ptrdiff_t>(skip),
                      out_[i].begin() + static_cast<std::ptrdiff_t>(skip + take));
    }
    RearmLocked();
    tls_->async_write_some(asio::buffer(tls_out_), std::move(done));
    return;
  }
  batch_.clear();
  const std::size_t n = std::min(out_.size(), kMaxBatch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t skip = i == 0 ? out_offset_ : 0;
    batch_.push_back(asio::buffer(out_[i].data() + skip, out_[i].size() - skip));
  }
  RearmLocked();
  socket_.async_write_some(batch_, std::move(done));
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
      owner_->bytes_out_.fetch_add(n, std::memory_order_relaxed);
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
  if (DropOutputIfClosedLocked()) return;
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
    owner_->bytes_out_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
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
  PostFinishOrResumeLocked();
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
  login_delay_.cancel();
  owner_->routes_.Detach(slot_);
  owner_->addresses_.Release(key_);
}

}  // namespace kiv::net
