// TlsContext: the transport's TLS server settings as one OpenSSL context, made once at start.
//
// TLS 1.2 is the lowest version offered; OpenSSL's default cipher list of that version applies.
// With a client CA, clients are asked for a certificate and one they present must be signed by
// that CA (a client without one may still connect and log in by password). Built on the thread
// that starts the transport; afterwards only read (by the connections' strands), as OpenSSL
// allows for a context shared by sessions.
#ifndef KIV_TRANSPORT_TLS_CONTEXT_H_
#define KIV_TRANSPORT_TLS_CONTEXT_H_

#include <memory>
#include <string>

#include "asio/ssl/context.hpp"

namespace kiv::net {

// How a connection's first byte is taken.
enum class TlsMode {
  kOff,       // plaintext framing only
  kOptional,  // a first byte 0x16 (a TLS handshake record) starts TLS, any other plaintext
  kRequired,  // TLS only: a plaintext client gets a transport error frame and is closed
};

// Parses the Mode setting ("off", "optional", "required", any case). False for anything else.
bool ParseTlsMode(const std::string& text, TlsMode* mode);

// A server context for the PEM files `certificate` (the chain, server first) and `key`, and
// `client_ca` when not empty. Null with the reason in *error when a file cannot be read or the
// key does not fit the certificate.
std::unique_ptr<asio::ssl::context> MakeServerContext(const std::string& certificate,
                                                      const std::string& key,
                                                      const std::string& client_ca,
                                                      std::string* error);

// The text of the OpenSSL error behind `ec`, for logs.
std::string TlsErrorText(const asio::error_code& ec);

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_TLS_CONTEXT_H_
