// The structures behind the opaque handles of the C interface (client/include/kivclient.h), and
// the guard that keeps exceptions from crossing it. Internal to libkivclient.
//
// Ownership: a kiv_conn owns its Connection; a kiv_result owns its bytes and what was decoded
// from them. Each handle is used by one thread at a time (kivclient.h), so none has a lock.
#ifndef KIV_CLIENT_C_API_INTERNAL_H_
#define KIV_CLIENT_C_API_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/core/connection.h"
#include "client/core/user_field.h"
#include "client/include/kivclient.h"
#include "client/reply_types.h"

struct kiv_options {
  int timeout_ms = 30000;
  std::uint32_t max_reply = 1u << 30;
  kiv::client::core::UserMode user_mode = kiv::client::core::UserMode::kLogin;
  std::string user_name;
  int interrupt_fd = -1;
  kiv::client::core::TlsOptions tls;
  kiv::client::core::LoginOptions login;
};

struct kiv_conn {
  explicit kiv_conn(const kiv_options& o) : options(o), connection(o.timeout_ms, o.max_reply) {
    connection.set_interrupt_fd(o.interrupt_fd);
    connection.set_tls(o.tls);
    connection.set_login(o.login);
    // A connection that logs in sends its requests for that user unless told otherwise.
    if (!o.login.user.empty() && options.user_mode == kiv::client::core::UserMode::kLogin) {
      options.user_mode = kiv::client::core::UserMode::kNamed;
      options.user_name = o.login.user;
    }
  }
  kiv_options options;  // the user field and interrupt descriptor in force
  kiv::client::core::Connection connection;
  std::string error;                  // the text of the last failed call; "" after a success
  std::vector<std::uint8_t> payload;  // reused for each request's payload
};

struct kiv_result {
  int kind = KIV_REPLY_UNDECODED;
  std::uint8_t frame_type = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;  // the frame's payload, exactly as received
  std::string text;                 // message, error, transport or info text; why malformed
  std::string reason;               // an error reply's engine reason (after its first line feed)
  std::int64_t rows_changed = -1;   // a message's "Rows changed: N", else -1
  std::uint16_t transport_code = 0;
  std::uint8_t engine = 0;
  std::size_t error_offset = 0;
  kiv::client::Table table;
};

namespace kiv::client::capi {

// Decodes result->bytes as a reply of result->frame_type, filling kind and the decoded parts; a
// reply that does not decode becomes KIV_REPLY_MALFORMED. May throw std::bad_alloc.
void DecodeInto(kiv_result* result);

// Runs `body` and turns an escaping exception into a status (and a text on `conn` when given),
// so that nothing thrown crosses the C interface.
template <typename Body>
int Guard(kiv_conn* conn, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    // Only running out of memory can throw here; the text fits the string's own buffer.
    if (conn != nullptr) conn->error.assign("out of memory");
    return KIV_ENOMEM;
  }
}

}  // namespace kiv::client::capi

#endif  // KIV_CLIENT_C_API_INTERNAL_H_
