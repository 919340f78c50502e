/*
 * Carries the C++ client's calls over to the C library's connection handle and turns its status
 * codes and reply objects back into bool, CallError and Result. A request goes out through a send
 * call, which yields an id; its reply comes back as a raw frame to be decoded later, or is
 * received and decoded in one step. Both decoding paths meet in FromResult. The handle is made in
 * the constructor, which cannot report failure, so connecting, sending and receiving raw frames
 * test it for null first.
 */
#include "client/kiv_client.h"

#include <memory>

#include "client/include/kivclient.h"

namespace kiv::client {

namespace {

// Ties each library result to a scope, so that the early returns during decoding still release it.
struct ResultDeleter {
  void operator()(kiv_result* r) const { kiv_result_destroy(r); }
};
using ResultPtr = std::unique_ptr<kiv_result, ResultDeleter>;

// Returns false in every case, so callers can fail with `return Fail(...)` or `status == KIV_OK ||
// Failed(...)`. A null `error` drops the details but not the failure.
bool Fail(CallError* error, Failure failure, std::string text) {
  if (error != nullptr) {
    error->failure = failure;
    error->text = std::move(text);
  }
  return false;
}

// The length is passed explicitly, so a zero byte inside the text does not cut it short. The copy
// outlives `r`.
std::string TextOf(const kiv_result* r) {
  size_t len = 0;
  const char* p = kiv_result_text(r, &len);
  return std::string(p, len);
}

// Fills *result from a decoded result whose frame is `frame`. False (kProtocol) for a malformed
// reply.
bool FromResult(const kiv_result* r, ReplyFrame frame, Result* result, CallError* error) {
  // Only the fields of the matching kind are written. A Result used for a second call keeps old
  // values in the others, so readers must go by `kind` first.
  switch (kiv_result_kind(r)) {
    case KIV_REPLY_TRANSPORT_ERROR:
      result->kind = Result::Kind::kTransportError;
      result->code = kiv_result_transport_code(r);
      result->transport_text = TextOf(r);
      break;
    case KIV_REPLY_INFO:
      result->kind = Result::Kind::kInfo;
      result->info = InfoReply{kiv_result_engine(r), TextOf(r)};
      break;
    case KIV_REPLY_MESSAGE:
      result->kind = Result::Kind::kReply;
      result->reply = Message{TextOf(r)};
      break;
    case KIV_REPLY_ERROR:
      result->kind = Result::Kind::kReply;
      result->reply = ErrorReply{TextOf(r)};
      break;
    case KIV_REPLY_TABLE:
      result->kind = Result::Kind::kReply;
      result->reply = TableOf(r);
      break;
    default:
      // Returns before anything is written, so *result stays as the caller had it.
      return Fail(error, Failure::kProtocol, TextOf(r));
  }
  result->frame = std::move(frame);
  return true;
}

ReplyFrame FrameOf(const kiv_result* r) {
  ReplyFrame frame;
  frame.type = kiv_result_frame_type(r);
  frame.id = kiv_result_id(r);
  size_t len = 0;
  const std::uint8_t* bytes = kiv_result_bytes(r, &len);
  // Copies the bytes, because the frame is still used after the ResultPtr in the calling method
  // has destroyed `r`.
  frame.payload.assign(bytes, bytes + len);
  return frame;
}

constexpr const char* kNoHandle = "out of memory";

}  // namespace

bool BuildQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                       CallError* error) {
  std::string why;
  // Whatever the reason, a refused payload counts as a usage error; `why` carries the detail.
  if (!MakeQueryPayload(text, user, out, &why)) return Fail(error, Failure::kUsage, why);
  return true;
}

KivClient::KivClient(int timeout_ms, std::uint32_t max_reply, const Security& security) {
  kiv_options* options = kiv_options_create();
  // Leaves conn_ null, which a later Connect or send reports as kNoMemory.
  if (options == nullptr) return;
  kiv_options_set_timeout_ms(options, timeout_ms);
  kiv_options_set_max_reply(options, max_reply);
  // `insecure` alone turns TLS on: tls = false with insecure = true passes 1. A ca_file or
  // cert_file alone passes 0 here, so a caller wanting TLS for them sets `tls` too, as kivq's main
  // does.
  kiv_options_set_tls(options, security.tls || security.insecure ? 1 : 0);
  if (!security.ca_file.empty()) kiv_options_set_tls_ca(options, security.ca_file.c_str());
  kiv_options_set_tls_insecure(options, security.insecure ? 1 : 0);
  if (!security.cert_file.empty()) {
    kiv_options_set_tls_client_cert(
        options, security.cert_file.c_str(),
        security.key_file.empty() ? nullptr : security.key_file.c_str());
  }
  if (!security.login_user.empty()) {
    kiv_options_set_login(options, security.login_user.c_str(), security.password.c_str());
  }
  kiv_conn_create(options, &conn_);
  kiv_options_destroy(options);
}

KivClient::~KivClient() { kiv_conn_destroy(conn_); }

bool KivClient::Failed(int status, CallError* error) const {
  // The cast needs Failure to keep the same numbers as kiv_status. The text is the handle's
  // latest, so call this before any other call on conn_.
  return Fail(error, static_cast<Failure>(status),
              conn_ != nullptr ? kiv_errmsg(conn_) : kNoHandle);
}

bool KivClient::Connect(const std::string& host, std::uint16_t port, CallError* error) {
  if (conn_ == nullptr) return Fail(error, Failure::kNoMemory, kNoHandle);
  const int status = kiv_connect(conn_, host.c_str(), port);
  return status == KIV_OK || Failed(status, error);
}

void KivClient::Close() { kiv_close(conn_); }

bool KivClient::connected() const { return kiv_is_connected(conn_) == 1; }

bool KivClient::Usable() { return kiv_is_usable(conn_) == 1; }

void KivClient::set_user(UserField user) { user_ = std::move(user); }

void KivClient::set_interrupt_fd(int fd) { kiv_set_interrupt_fd(conn_, fd); }

bool KivClient::Send(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t* id,
                     CallError* error) {
  if (conn_ == nullptr) return Fail(error, Failure::kNoMemory, kNoHandle);
  const int status = kiv_send_frame(conn_, type, payload.data(), payload.size(), id);
  return status == KIV_OK || Failed(status, error);
}

// Reads user_ at the time of the call, so set_user affects later requests and not those already
// sent.
bool KivClient::SendQuery(std::string_view text, std::uint32_t* id, CallError* error) {
  return SendQuery(text, user_, id, error);
}

bool KivClient::SendQuery(std::string_view text, const UserField& user, std::uint32_t* id,
                          CallError* error) {
  if (conn_ == nullptr) return Fail(error, Failure::kNoMemory, kNoHandle);
  const int status =
      kiv_send_query_as(conn_, text.data(), text.size(), static_cast<int>(user.kind()),
                        user.name().data(), user.name().size(), id);
  return status == KIV_OK || Failed(status, error);
}

bool KivClient::SendInfo(std::uint32_t* id, CallError* error) {
  if (conn_ == nullptr) return Fail(error, Failure::kNoMemory, kNoHandle);
  const int status = kiv_send_info(conn_, id);
  return status == KIV_OK || Failed(status, error);
}

// Hands over the frame undecoded; a transport error frame therefore returns true, and the caller
// tells it apart with IsTransportError or Decode. *frame is written only on success.
bool KivClient::Receive(ReplyFrame* frame, CallError* error) {
  if (conn_ == nullptr) return Fail(error, Failure::kNoMemory, kNoHandle);
  kiv_result* raw = nullptr;
  const int status = kiv_receive_frame(conn_, &raw);
  if (status != KIV_OK) return Failed(status, error);
  ResultPtr r(raw);
  *frame = FrameOf(r.get());
  return true;
}

// Has no null test of its own: Query and Info come here only after a successful send, which has
// already ruled out a null conn_.
bool KivClient::ReceiveResult(Result* result, CallError* error) {
  kiv_result* raw = nullptr;
  const int status = kiv_receive(conn_, &raw);
  if (status != KIV_OK) return Failed(status, error);
  ResultPtr r(raw);
  return FromResult(r.get(), FrameOf(r.get()), result, error);
}

bool KivClient::Query(std::string_view text, Result* result, CallError* error) {
  return Query(text, user_, result, error);
}

bool KivClient::Query(std::string_view text, const UserField& user, Result* result,
                      CallError* error) {
  // A failed send skips the receive. Replies come in request order, so with pipelined requests
  // still unanswered this would fetch the oldest one's reply, not that of `text`; receive those
  // first.
  return SendQuery(text, user, nullptr, error) && ReceiveResult(result, error);
}

bool KivClient::Info(Result* result, CallError* error) {
  return SendInfo(nullptr, error) && ReceiveResult(result, error);
}

bool KivClient::Decode(ReplyFrame frame, Result* result, CallError* error) {
  kiv_result* raw = nullptr;
  // A status other than KIV_OK is reported as out of memory. Bytes that do not decode are instead
  // recognised by the result's kind, in FromResult's default case, and give kProtocol.
  if (kiv_decode(frame.type, frame.id, frame.payload.data(), frame.payload.size(), &raw) !=
      KIV_OK) {
    return Fail(error, Failure::kNoMemory, kNoHandle);
  }
  ResultPtr r(raw);
  return FromResult(r.get(), std::move(frame), result, error);
}

}  // namespace kiv::client
