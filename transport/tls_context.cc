/*
 * Turns the TLS settings into one server context and OpenSSL failures into readable text.
 * MakeServerContext loads the certificate chain, then the key, compares the two, and sets up
 * client certificates last; a failing step fills *error and returns null, so the caller gets a
 * fully configured context or none. ParseTlsMode stands apart from this and only maps a setting to
 * the enum.
 */
#include "transport/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

namespace kiv::net {

bool ParseTlsMode(const std::string& text, TlsMode* mode) {
  // The copy is lowered first, so "Required" matches "required". The lambda takes unsigned char
  // because tolower is undefined for a negative char.
  std::string t = text;
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "off") {
    *mode = TlsMode::kOff;
  } else if (t == "optional") {
    *mode = TlsMode::kOptional;
  } else if (t == "required") {
    *mode = TlsMode::kRequired;
  } else {
    // *mode keeps its old value here. An empty text ends here too, so a caller with a default must
    // handle that case first.
    return false;
  }
  return true;
}

std::string TlsErrorText(const asio::error_code& ec) {
  std::string text = ec.message();
  // Only codes of this category are packed OpenSSL errors that ERR_error_string_n can decode;
  // others keep Asio's own message.
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ::ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    text = buf;
  }
  return text;
}

std::unique_ptr<asio::ssl::context> MakeServerContext(const std::string& certificate,
                                                      const std::string& key,
                                                      const std::string& client_ca,
                                                      std::string* error) {
  if (certificate.empty() || key.empty()) {
    *error = "TLS needs both Certificate and Key";
    return nullptr;
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A client may not make the server redo handshakes (TLS 1.2 renegotiation: CPU for nothing);
  // the server's order of ciphers wins.
  ::SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                   asio::ssl::context::single_dh_use);
  asio::error_code ec;
  ctx->use_certificate_chain_file(certificate, ec);
  if (ec) {
    *error = "cannot use the certificate " + certificate + ": " + TlsErrorText(ec);
    return nullptr;
  }
  ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) {
    *error = "cannot use the key " + key + ": " + TlsErrorText(ec);
    return nullptr;
  }
  if (::SSL_CTX_check_private_key(native) != 1) {
    *error = "the key " + key + " does not belong to the certificate " + certificate;
    return nullptr;
  }
  if (!client_ca.empty()) {
    ctx->load_verify_file(client_ca, ec);
    if (ec) {
      *error = "cannot use the client CA " + client_ca + ": " + TlsErrorText(ec);
      return nullptr;
    }
    // These names are only the hint sent to clients about which CAs are accepted; verification
    // uses the store loaded above, so a null list is tolerated. SSL_CTX_set_client_CA_list takes
    // ownership of the list, which is why it is not freed here.
    STACK_OF(X509_NAME)* names = ::SSL_load_client_CA_file(client_ca.c_str());
    if (names != nullptr) ::SSL_CTX_set_client_CA_list(native, names);
    ctx->set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_none);
  }
  ::ERR_clear_error();
  return ctx;
}

}  // namespace kiv::net
