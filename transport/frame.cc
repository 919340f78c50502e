/*
 * Builds and parses the transport's frames: a 12-byte header (magic, version, type, id, payload
 * length), then the payload. Going out, MakeErrorFrame packs a code and text and has AppendFrame
 * put the header in front. Coming in, FrameParser takes byte runs cut at any point and moves from
 * header to payload to done; the next Consume starts a new frame, while a failure is final.
 */
#include "transport/frame.h"

#include <algorithm>
#include <cstring>

namespace kiv::net {

namespace {

// Shifting fixes the order as low byte first on any host: 0x01020304 is written 04 03 02 01.
void PutU32(std::uint32_t v, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more would
// reach the sign bit.
std::uint32_t GetU32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// Payload memory kept by an idle parser; a larger buffer is given back after its frame.
constexpr std::size_t kKeepCapacity = 64 * 1024;

}  // namespace

void EncodeHeader(const FrameHeader& header, std::uint8_t* out) {
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = header.type;
  PutU32(header.id, out + 4);
  PutU32(header.length, out + 8);
}

// Keeps what *out already holds. The resize may move the buffer, so payload must not point into
// *out; it may be null when length is 0.
void AppendFrame(std::uint8_t type, std::uint32_t id, const std::uint8_t* payload,
                 std::size_t length, std::vector<std::uint8_t>* out) {
  std::size_t at = out->size();
  out->resize(at + kHeaderSize + length);
  EncodeHeader(FrameHeader{type, id, static_cast<std::uint32_t>(length)}, out->data() + at);
  if (length > 0) std::memcpy(out->data() + at + kHeaderSize, payload, length);
}

// The text carries no terminator. Code 13 with 14 bytes of text gives 0D 00 plus the text: 16
// payload bytes, a 28-byte frame.
std::vector<std::uint8_t> MakeErrorFrame(std::uint32_t id, ErrorCode code, std::string_view text) {
  std::vector<std::uint8_t> payload(2 + text.size());
  auto c = static_cast<std::uint16_t>(code);
  payload[0] = static_cast<std::uint8_t>(c);
  payload[1] = static_cast<std::uint8_t>(c >> 8);
  std::memcpy(payload.data() + 2, text.data(), text.size());
  std::vector<std::uint8_t> frame;
  AppendFrame(kTypeError, id, payload.data(), payload.size(), &frame);
  return frame;
}

bool DecodeErrorPayload(const std::uint8_t* payload, std::size_t length, std::uint16_t* code,
                        std::string* text) {
  // A bare code is valid and yields empty text; on false both outputs are untouched.
  if (length < 2) return false;
  *code = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
  text->assign(reinterpret_cast<const char*>(payload) + 2, length - 2);
  return true;
}

const char* ErrorCodeText(ErrorCode code) {
  switch (code) {
    case ErrorCode::kBadFrame:
      return "Bad frame: wrong magic or version";
    case ErrorCode::kFrameTooLarge:
      return "Frame too large";
    case ErrorCode::kUnknownType:
      return "Unknown request type";
    case ErrorCode::kRefused:
      return "Request refused by the server";
    case ErrorCode::kBusy:
      return "Too many requests awaiting the server";
    case ErrorCode::kTooManyConnections:
      return "Too many connections";
    case ErrorCode::kNoReply:
      return "The server gave no reply";
    case ErrorCode::kServerBusy:
      return "Server busy: too many requests waiting";
    case ErrorCode::kAddressLimit:
      return "Too many connections from this address";
    case ErrorCode::kUnreadReplies:
      return "Not executed: too many unread replies";
    case ErrorCode::kTlsRequired:
      return "TLS required: this port takes encrypted connections only";
    case ErrorCode::kLoginFailed:
      return "Login failed";
    case ErrorCode::kLoginRequired:
      return "Login required";
    case ErrorCode::kReadOnly:
      return "Not executed: the user may only read";
  }
  return "Transport error";
}

FrameParser::FrameParser(std::uint32_t max_payload) : max_payload_(max_payload) {}

// Ends at most one frame per call, so the caller must pass the bytes beyond *used again.
FrameParser::Status FrameParser::Consume(const std::uint8_t* data, std::size_t n,
                                         std::size_t* used) {
  *used = 0;
  if (state_ == State::kFailed) return Status::kError;
  // The finished frame stays in header_ and payload_ until this next call, which drops it even
  // when n is 0.
  if (state_ == State::kDone) {
    header_ = FrameHeader();
    payload_.clear();
    if (payload_.capacity() > kKeepCapacity) std::vector<std::uint8_t>().swap(payload_);
    have_ = 0;
    state_ = State::kHeader;
  }
  std::size_t pos = 0;
  if (state_ == State::kHeader) {
    std::size_t take = std::min(n - pos, kHeaderSize - have_);
    if (take > 0) std::memcpy(head_ + have_, data + pos, take);
    // A wrong magic or version is reported at its byte, not after 12 bytes.
    static constexpr std::uint8_t kLead[3] = {kMagic0, kMagic1, kVersion};
    // Only newly copied bytes are checked. With have_ 1 and a mismatch at i 2, *used is 2,
    // counting the bad byte.
    for (std::size_t i = have_; i < have_ + take && i < 3; ++i) {
      if (head_[i] != kLead[i]) {
        state_ = State::kFailed;
        error_ = ErrorCode::kBadFrame;
        header_ = FrameHeader();
        *used = pos + (i - have_) + 1;
        return Status::kError;
      }
    }
    have_ += take;
    pos += take;
    if (have_ < kHeaderSize) {
      *used = pos;
      return Status::kNeedMore;
    }
    header_.type = head_[3];
    header_.id = GetU32(head_ + 4);
    header_.length = GetU32(head_ + 8);
    // Tested before any payload is stored, so a huge declared length costs no memory. header_
    // keeps the decoded id here.
    if (header_.length > max_payload_) {
      state_ = State::kFailed;
      error_ = ErrorCode::kFrameTooLarge;
      *used = pos;
      return Status::kError;
    }
    state_ = State::kPayload;
  }
  // State kPayload.
  std::size_t missing = header_.length - payload_.size();
  // Stops at the frame's end: with 3 of 5 bytes held and 10 arriving, it takes 2. A zero length
  // completes at once.
  std::size_t take = std::min(n - pos, missing);
  payload_.insert(payload_.end(), data + pos, data + pos + take);
  pos += take;
  *used = pos;
  if (payload_.size() < header_.length) return Status::kNeedMore;
  state_ = State::kDone;
  return Status::kFrame;
}

}  // namespace kiv::net
