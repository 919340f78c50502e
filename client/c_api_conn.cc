// The C interface's options, connections and requests (client/include/kivclient.h), over
// client/core. Every entry checks its arguments, records a failure's text on its handle and
// keeps exceptions inside (capi::Guard).
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/c_api_internal.h"
#include "transport/scram.h"

using kiv::client::core::CallError;
using kiv::client::core::Failure;
using kiv::client::core::UserMode;

namespace {

// Two steps are needed because # does not expand its argument. With a macro M defined as 3,
// KIV_STRINGIFY2(M) gives "M", while KIV_STRINGIFY(M) expands M first and gives "3".
#define KIV_STRINGIFY2(x) #x
#define KIV_STRINGIFY(x) KIV_STRINGIFY2(x)

// The cast passes the number on unchanged, so the values of Failure must stay equal to the
// KIV_E... codes of the C interface.
int Status(Failure f) { return static_cast<int>(f); }

// Records the outcome of a core call on the handle: "" on success, the text on failure.
int Outcome(kiv_conn* conn, bool ok, const CallError& error) {
  if (ok) {
    // Clearing the text keeps kiv_errmsg from reporting an earlier failure after a call that
    // succeeded.
    conn->error.clear();
    return KIV_OK;
  }
  conn->error = error.text;
  return Status(error.failure);
}

// For bad arguments found before the core is called. Without a handle there is nowhere to keep the
// text, and only the status tells of the failure.
int Usage(kiv_conn* conn, const char* text) {
  if (conn != nullptr) conn->error = text;
  return KIV_EUSAGE;
}

// Must pass before an int from the caller is cast to UserMode, since C callers can hand in any
// number.
bool ValidMode(int mode) {
  return mode == KIV_USER_LOGIN || mode == KIV_USER_NAMED || mode == KIV_USER_NONE;
}

// Checks a user field given through the interface; the text of a failure in *why.
bool CheckUser(int mode, const char* name, std::size_t name_len, std::string* why) {
  if (!ValidMode(mode)) {
    *why = "unknown user field mode " + std::to_string(mode);
    return false;
  }
  // A null name of length 0 passes this test and goes on as an empty name; the core then decides
  // whether that is acceptable.
  if (mode == KIV_USER_NAMED && name == nullptr && name_len > 0) {
    *why = "the user name is NULL";
    return false;
  }
  // A null pointer becomes an empty view whatever the length says, so the core is never given a
  // null pointer with a length. This matters for the modes that ignore the name.
  std::string_view view = name != nullptr ? std::string_view(name, name_len) : std::string_view();
  return kiv::client::core::CheckUser(static_cast<UserMode>(mode), view, why);
}

// Uses malloc because the copy goes to a C caller, who owns it and releases it with kiv_free. The
// extra byte is the terminating zero. Returns null when memory runs out.
char* CopyText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// Replaces the caller's text and frees the old one, so *errmsg must be NULL or a text from this
// library at the first call; an uninitialised pointer would be freed. It ends up NULL if the copy
// cannot be allocated.
void SetErrmsg(char** errmsg, const std::string& text) {
  if (errmsg == nullptr) return;
  std::free(*errmsg);
  *errmsg = CopyText(text);
}

// The last step of every send entry: hands the finished payload to the connection and records the
// outcome on the handle. `id` is passed straight through to the core.
int SendPayload(kiv_conn* conn, std::uint8_t type, const std::uint8_t* payload, std::size_t len,
                std::uint32_t* id) {
  CallError error;
  const bool ok = conn->connection.Send(type, payload, len, id, &error);
  return Outcome(conn, ok, error);
}

// Shared by kiv_send_query and kiv_send_query_as, which differ only in where the user field comes
// from. The payload is built in the handle's own buffer, which is used again for the next query,
// so one handle must not be used by two threads at once here.
int SendQuery(kiv_conn* conn, const char* text, std::size_t text_len, UserMode mode,
              std::string_view name, std::uint32_t* id) {
  // NULL with length 0 is accepted as an empty text and replaced by "" below.
  if (text == nullptr && text_len > 0) return Usage(conn, "the request text is NULL");
  std::string why;
  if (!kiv::client::core::MakeQueryPayload(std::string_view(text == nullptr ? "" : text, text_len),
                                           mode, name, &conn->payload, &why)) {
    conn->error = why;
    return KIV_EUSAGE;
  }
  return SendPayload(conn, kiv::net::kTypeQuery, conn->payload.data(), conn->payload.size(), id);
}

}  // namespace

extern "C" {

// Gives a fixed text per status, for callers without a handle or without a detailed message. The
// texts are literals and must not be freed.
const char* kiv_status_text(int status) {
  switch (status) {
    case KIV_OK:
      return "ok";
    case KIV_EUSAGE:
      return "bad argument";
    case KIV_ECONNECT:
      return "cannot connect";
    case KIV_EIO:
      return "connection failure";
    case KIV_ETIMEOUT:
      return "timed out";
    case KIV_EPROTOCOL:
      return "protocol failure";
    case KIV_EINTERRUPTED:
      return "interrupted";
    case KIV_ENOMEM:
      return "out of memory";
    case KIV_ESTATE:
      return "nothing awaits a reply";
    case KIV_ELOGIN:
      return "login refused";
    default:
      return "unknown status";
  }
}

const char* kiv_version(void) {
  // The adjacent literals are joined at compile time: major 2 and minor 1 would give "2.1.0". The
  // last part is fixed at 0.
  return KIV_STRINGIFY(KIV_VERSION_MAJOR) "." KIV_STRINGIFY(KIV_VERSION_MINOR) ".0";
}

// For memory this library allocated with malloc, such as the payload and error text of
// kiv_build_payload. Handles are made with new and must go to their own destroy functions.
void kiv_free(void* p) { std::free(p); }

// The nothrow form gives NULL when the handle cannot be allocated, so callers must check the
// result.
kiv_options* kiv_options_create(void) { return new (std::nothrow) kiv_options(); }

void kiv_options_destroy(kiv_options* options) { delete options; }

int kiv_options_set_timeout_ms(kiv_options* options, int timeout_ms) {
  if (options == nullptr || timeout_ms < 1) return KIV_EUSAGE;
  options->timeout_ms = timeout_ms;
  return KIV_OK;
}

int kiv_options_set_max_reply(kiv_options* options, std::uint32_t bytes) {
  // Both limits are themselves allowed: 16 and 2147483648 pass, 15 and 2147483649 are refused. A
  // refused value leaves the earlier setting in place.
  if (options == nullptr || bytes < 16 || bytes > (1u << 31)) return KIV_EUSAGE;
  options->max_reply = bytes;
  return KIV_OK;
}

int kiv_options_set_user(kiv_options* options, int mode, const char* name, size_t name_len) {
  if (options == nullptr) return KIV_EUSAGE;
  // An options handle has no error text, so Guard gets a null connection and the reason in `why`
  // is dropped; the caller sees only the status.
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    std::string why;
    if (!CheckUser(mode, name, name_len, &why)) return KIV_EUSAGE;
    options->user_mode = static_cast<UserMode>(mode);
    // The other modes clear the stored name, so a name from an earlier call cannot linger beside a
    // mode that does not use it.
    options->user_name.assign(mode == KIV_USER_NAMED ? name : "",
                              mode == KIV_USER_NAMED ? name_len : 0);
    return KIV_OK;
  });
}

int kiv_options_set_interrupt_fd(kiv_options* options, int fd) {
  if (options == nullptr || fd < -1) return KIV_EUSAGE;
  options->interrupt_fd = fd;
  return KIV_OK;
}

int kiv_options_set_tls(kiv_options* options, int enabled) {
  if (options == nullptr) return KIV_EUSAGE;
  options->tls.enabled = enabled != 0;
  return KIV_OK;
}

int kiv_options_set_tls_ca(kiv_options* options, const char* ca_file) {
  if (options == nullptr) return KIV_EUSAGE;
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    // NULL is stored as an empty string, because building a std::string from a null pointer is
    // undefined.
    options->tls.ca_file = ca_file != nullptr ? ca_file : "";
    return KIV_OK;
  });
}

int kiv_options_set_tls_insecure(kiv_options* options, int insecure) {
  if (options == nullptr) return KIV_EUSAGE;
  options->tls.insecure = insecure != 0;
  return KIV_OK;
}

// Sets both paths at once: passing NULL for one of them clears it and does not keep its earlier
// value.
int kiv_options_set_tls_client_cert(kiv_options* options, const char* cert_file,
                                    const char* key_file) {
  if (options == nullptr) return KIV_EUSAGE;
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    options->tls.cert_file = cert_file != nullptr ? cert_file : "";
    options->tls.key_file = key_file != nullptr ? key_file : "";
    return KIV_OK;
  });
}

int kiv_options_set_login(kiv_options* options, const char* user, const char* password) {
  if (options == nullptr) return KIV_EUSAGE;
  // The name rule applies only to a name that is given. NULL or "" skips it and clears the stored
  // user.
  if (user != nullptr && *user != '\0' && !kiv::net::scram::ValidName(user)) return KIV_EUSAGE;
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    options->login.user = user != nullptr ? user : "";
    options->login.password = password != nullptr ? password : "";
    return KIV_OK;
  });
}

int kiv_is_encrypted(const kiv_conn* conn) {
  return conn != nullptr && conn->connection.encrypted() ? 1 : 0;
}

int kiv_conn_create(const kiv_options* options, kiv_conn** out) {
  if (out == nullptr) return KIV_EUSAGE;
  *out = nullptr;
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    // Shared by every call without options. It is const and built once, at the first use; the
    // language makes that initialisation thread-safe.
    static const kiv_options kDefaults;
    *out = new kiv_conn(options != nullptr ? *options : kDefaults);
    return KIV_OK;
  });
}

void kiv_conn_destroy(kiv_conn* conn) { delete conn; }

int kiv_connect(kiv_conn* conn, const char* host, uint16_t port) {
  if (conn == nullptr) return KIV_EUSAGE;
  // An empty host is refused like a missing one, before the core tries to connect.
  if (host == nullptr || *host == '\0') return Usage(conn, "no host given");
  return kiv::client::capi::Guard(conn, [&]() -> int {
    CallError error;
    const bool ok = conn->connection.Connect(host, port, &error);
    return Outcome(conn, ok, error);
  });
}

// Closes the connection but keeps the handle, whose error text stays readable; kiv_conn_destroy is
// still needed to release it.
void kiv_close(kiv_conn* conn) {
  if (conn != nullptr) conn->connection.Close();
}

int kiv_is_connected(const kiv_conn* conn) {
  return conn != nullptr && conn->connection.connected() ? 1 : 0;
}

int kiv_is_usable(kiv_conn* conn) { return conn != nullptr && conn->connection.Usable() ? 1 : 0; }

const char* kiv_errmsg(const kiv_conn* conn) {
  // The pointer leads into the handle's own string, so it holds only until the next call that
  // changes the text or destroys the handle. Copy it to keep it longer.
  return conn == nullptr ? "no connection handle" : conn->error.c_str();
}

size_t kiv_pending(const kiv_conn* conn) {
  return conn == nullptr ? 0 : conn->connection.pending();
}

// Changes the user field for later kiv_send_query calls. Queries already sent are not affected,
// and kiv_send_query_as ignores this setting.
int kiv_set_user(kiv_conn* conn, int mode, const char* name, size_t name_len) {
  if (conn == nullptr) return KIV_EUSAGE;
  return kiv::client::capi::Guard(conn, [&]() -> int {
    std::string why;
    if (!CheckUser(mode, name, name_len, &why)) {
      conn->error = why;
      return KIV_EUSAGE;
    }
    conn->options.user_mode = static_cast<UserMode>(mode);
    conn->options.user_name.assign(mode == KIV_USER_NAMED ? name : "",
                                   mode == KIV_USER_NAMED ? name_len : 0);
    conn->error.clear();
    return KIV_OK;
  });
}

int kiv_set_interrupt_fd(kiv_conn* conn, int fd) {
  if (conn == nullptr) return KIV_EUSAGE;
  if (fd < -1) return Usage(conn, "a descriptor below -1");
  conn->options.interrupt_fd = fd;
  // The descriptor is kept in the options and also handed to the connection; both must be set
  // together or they would disagree.
  conn->connection.set_interrupt_fd(fd);
  conn->error.clear();
  return KIV_OK;
}

int kiv_send_query(kiv_conn* conn, const char* text, size_t text_len, uint32_t* id) {
  if (conn == nullptr) return KIV_EUSAGE;
  return kiv::client::capi::Guard(conn, [&]() -> int {
    return SendQuery(conn, text, text_len, conn->options.user_mode, conn->options.user_name, id);
  });
}

// Uses the given user field for this one query and leaves the one stored on the handle as it is.
int kiv_send_query_as(kiv_conn* conn, const char* text, size_t text_len, int user_mode,
                      const char* name, size_t name_len, uint32_t* id) {
  if (conn == nullptr) return KIV_EUSAGE;
  return kiv::client::capi::Guard(conn, [&]() -> int {
    std::string why;
    if (!CheckUser(user_mode, name, name_len, &why)) {
      conn->error = why;
      return KIV_EUSAGE;
    }
    // The name is viewed, not copied, and only NAMED passes one on; with the other modes `name`
    // may be NULL.
    const std::string_view view =
        user_mode == KIV_USER_NAMED ? std::string_view(name, name_len) : std::string_view();
    return SendQuery(conn, text, text_len, static_cast<UserMode>(user_mode), view, id);
  });
}

int kiv_send_info(kiv_conn* conn, uint32_t* id) {
  if (conn == nullptr) return KIV_EUSAGE;
  static const std::uint8_t kZero = 0;
  // The information request carries a payload of a single zero byte and no user field.
  return kiv::client::capi::Guard(
      conn, [&]() -> int { return SendPayload(conn, kiv::net::kTypeInfo, &kZero, 1, id); });
}

int kiv_send_frame(kiv_conn* conn, uint8_t type, const void* payload, size_t payload_len,
                   uint32_t* id) {
  if (conn == nullptr) return KIV_EUSAGE;
  if (payload == nullptr && payload_len > 0) return Usage(conn, "the payload is NULL");
  // The limit is that of a 32-bit length: 4294967295 bytes pass this check, one more is refused.
  // Type and content are not examined here.
  if (payload_len > std::numeric_limits<std::uint32_t>::max())
    return Usage(conn, "the payload does not fit a frame");
  return kiv::client::capi::Guard(conn, [&]() -> int {
    return SendPayload(conn, type, static_cast<const std::uint8_t*>(payload), payload_len, id);
  });
}

// Builds the payload kiv_send_query_as would send, but without a connection, so the reason of a
// failure goes to *errmsg. That text is set only when the arguments are refused; success and lack
// of memory leave it alone.
int kiv_build_payload(const char* text, size_t text_len, int user_mode, const char* name,
                      size_t name_len, uint8_t** out, size_t* out_len, char** errmsg) {
  if (out == nullptr || out_len == nullptr) return KIV_EUSAGE;
  *out = nullptr;
  *out_len = 0;
  return kiv::client::capi::Guard(nullptr, [&]() -> int {
    std::string why;
    if (text == nullptr && text_len > 0) why = "the request text is NULL";
    std::vector<std::uint8_t> payload;
    // Runs only when no reason has been found yet, so the first failure is the one reported.
    if (why.empty() && CheckUser(user_mode, name, name_len, &why)) {
      const std::string_view view =
          user_mode == KIV_USER_NAMED ? std::string_view(name, name_len) : std::string_view();
      kiv::client::core::MakeQueryPayload(std::string_view(text == nullptr ? "" : text, text_len),
                                          static_cast<UserMode>(user_mode), view, &payload, &why);
    }
    // An empty payload stands for failure of any check above. This relies on MakeQueryPayload
    // producing at least one byte on success and none when it refuses.
    if (payload.empty()) {
      SetErrmsg(errmsg, why);
      return KIV_EUSAGE;
    }
    // Copied out of the vector into malloc memory, because the vector ends with this call while
    // the caller keeps the bytes until kiv_free.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(payload.size()));
    if (bytes == nullptr) return KIV_ENOMEM;
    std::memcpy(bytes, payload.data(), payload.size());
    *out = bytes;
    *out_len = payload.size();
    return KIV_OK;
  });
}

int kiv_payload_has_user_field(const void* payload, size_t payload_len) {
  if (payload == nullptr) return 0;
  return kiv::client::core::ServerSeesUserField(static_cast<const std::uint8_t*>(payload),
                                                payload_len)
             ? 1
             : 0;
}

const char* kiv_login_name(void) {
  // Has its own catch in place of Guard because it returns a text and not a status; no exception
  // may cross into C code.
  try {
    return kiv::client::core::LoginName().c_str();
  } catch (...) {
    return "unknown";
  }
}

}  // extern "C"
