// frame: the wire framing of the transport, shared by netlnk2.so, the client library and the
// fuzz target.
//
// Every frame, in both directions, is a 12-byte header followed by its payload:
//   offset 0  2 bytes  magic "KV" (0x4B 0x56)
//   offset 2  1 byte   version (1)
//   offset 3  1 byte   type: request "Q", "R" or "B"; a server reply echoes the request's type;
//                      a transport error frame has type "X"
//   offset 4  4 bytes  request id, unsigned little-endian, chosen by the client, echoed by
//                      the reply
//   offset 8  4 bytes  payload length n, unsigned little-endian
//   offset 12 n bytes  payload
// A transport error frame's payload is a 2-byte little-endian error code and a text.
// docs/protocol.md is the description for client authors.
//
// FrameParser is a pure state machine over bytes: it never touches a socket, buffers at most one
// frame and refuses a declared payload longer than its limit before reading it. One parser per
// connection; it is not shared between threads.
#ifndef KIV_TRANSPORT_FRAME_H_
#define KIV_TRANSPORT_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::net {

inline constexpr std::uint8_t kMagic0 = 0x4B;  // "K"
inline constexpr std::uint8_t kMagic1 = 0x56;  // "V"
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;

inline constexpr std::uint8_t kTypeQuery = 'Q';
inline constexpr std::uint8_t kTypeInfo = 'R';
inline constexpr std::uint8_t kTypeBackup = 'B';  // an online backup into the server's directory
inline constexpr std::uint8_t kTypeError = 'X';
inline constexpr std::uint8_t kTypeLogin = 'L';  // a step of the login exchange, both ways

// Codes carried by transport error frames.
enum class ErrorCode : std::uint16_t {
  kBadFrame = 1,            // wrong magic or version; the connection is closed after it
  kFrameTooLarge = 2,       // declared payload above the limit; the connection is closed after it
  kUnknownType = 3,         // type other than "Q", "R" and "B"; the server never sees it
  kRefused = 4,             // the server did not accept the request
  kBusy = 5,                // too many requests of this connection slot await the server
  kTooManyConnections = 6,  // the connection limit is reached; sent with id 0, then closed
  kNoReply = 7,             // the server handed back no reply bytes
  kServerBusy = 8,          // the server's queue is full; the request was not queued
  kAddressLimit = 9,        // too many connections from the client's address; sent with id 0
  kUnreadReplies = 10,      // not executed: the connection holds too many unread reply bytes
  kTlsRequired = 11,        // a plaintext request on a port that takes TLS only; then closed
  kLoginFailed = 12,        // wrong user, password or exchange; sent after a delay, then closed
  kLoginRequired = 13,      // a request before this connection has logged in; not executed
  kReadOnly = 14,           // an edit or script from a read-only user; not executed
};

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t length = 0;
};

// Writes the 12 header bytes for `header` at `out`.
void EncodeHeader(const FrameHeader& header, std::uint8_t* out);

// Appends a whole frame (header and payload) to `out`.
void AppendFrame(std::uint8_t type, std::uint32_t id, const std::uint8_t* payload,
                 std::size_t length, std::vector<std::uint8_t>* out);

// A transport error frame for request `id`: code and text.
std::vector<std::uint8_t> MakeErrorFrame(std::uint32_t id, ErrorCode code, std::string_view text);

// Splits an error frame's payload into its code and text. False when it is shorter than 2 bytes.
bool DecodeErrorPayload(const std::uint8_t* payload, std::size_t length, std::uint16_t* code,
                        std::string* text);

// The standard text of each error code.
const char* ErrorCodeText(ErrorCode code);

class FrameParser {
 public:
  enum class Status {
    kNeedMore,  // all given bytes taken, the frame is not complete yet
    kFrame,     // a frame is complete: header() and payload() hold it until the next Consume
    kError,     // the stream is broken (error()); the parser takes no more bytes
  };

  // `max_payload`: the largest payload accepted; a header announcing more is an error.
  explicit FrameParser(std::uint32_t max_payload);

  // Takes bytes from `data` (n of them at most) and stops at the end of a frame or at an error;
  // *used receives the number of bytes taken, which is less than n only after kFrame or kError.
  Status Consume(const std::uint8_t* data, std::size_t n, std::size_t* used);

  // Header of the frame just completed; after kFrameTooLarge the header that announced it (its
  // id is known); after kBadFrame zeros.
  const FrameHeader& header() const { return header_; }
  const std::vector<std::uint8_t>& payload() const { return payload_; }
  ErrorCode error() const { return error_; }
  // True while some bytes of an unfinished frame are held.
  bool InFrame() const {
    return state_ == State::kPayload || (state_ == State::kHeader && have_ > 0);
  }

 private:
  // States: 1. header (collecting 12 bytes, then checked); 2. payload (collecting length bytes);
  // 3. done (a frame was handed out; the next Consume starts a new header); 4. failed (for good).
  enum class State { kHeader, kPayload, kDone, kFailed };

  std::uint32_t max_payload_;
  State state_ = State::kHeader;
  std::uint8_t head_[kHeaderSize] = {};
  std::size_t have_ = 0;
  FrameHeader header_;
  std::vector<std::uint8_t> payload_;
  ErrorCode error_ = ErrorCode::kBadFrame;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_FRAME_H_
