// scram: the SCRAM-SHA-256 login exchange of the transport (RFC 5802 with SHA-256 as in RFC
// 7677), its messages and its keys, shared by netlnk2.so, the client library and the fuzz
// target. docs/security.md shows the exchange byte by byte.
//
// The exchange, in frames of type "L" (frame.h):
//   1. client: "SCRAM-SHA-256", a zero byte, client-first-message  "n,,n=NAME,r=CNONCE"
//   2. server: server-first-message                                 "r=CNONCE SNONCE,s=SALT,i=N"
//   3. client: client-final-message                                 "c=biws,r=CNONCE
//   SNONCE,p=PROOF"
//   4. server: server-final-message "v=SIGNATURE", or after a delay a transport error frame
//      (code 12) and the connection is closed.
// No password and nothing from which it could be computed cheaply crosses the wire; the server
// keeps only StoredKey and ServerKey (a Verifier), never the password.
//
// Parsers never read beyond the given bytes and refuse everything outside the grammar below
// (no channel binding, no extensions, no escapes in names). Pure functions over values except
// RandomNonce and MakeVerifier (which draw from OpenSSL's generator); any thread.
#ifndef KIV_TRANSPORT_SCRAM_H_
#define KIV_TRANSPORT_SCRAM_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::net::scram {

inline constexpr std::string_view kMechanism = "SCRAM-SHA-256";
inline constexpr std::uint32_t kMinIterations = 4096;
inline constexpr std::uint32_t kMaxIterations = 10000000;  // a client computes no more
inline constexpr std::size_t kMaxMessage = 1024;           // longest message either side sends
inline constexpr std::size_t kMaxName = 10;                // a user name fills the user field

using Key = std::array<std::uint8_t, 32>;

// What the server keeps of a password.
struct Verifier {
  std::string salt;  // raw bytes
  std::uint32_t iterations = 0;
  Key stored_key{};
  Key server_key{};
};

// True for a user name this exchange and the user list accept: 1 to kMaxName bytes of letters,
// digits and "_", "-", ".", "@".
bool ValidName(std::string_view name);

// A verifier for `password` with a fresh 16-byte salt and `iterations` (at least
// kMinIterations).
Verifier MakeVerifier(std::string_view password, std::uint32_t iterations);
// The verifier for `password` with this salt and count.
Verifier DeriveVerifier(std::string_view password, std::string_view salt, std::uint32_t iterations);

// The salt a server answers for a name it does not list: 16 bytes fixed by `key` and `name`.
std::string MadeUpSalt(std::string_view key, std::string_view name);

// Verifier text as the user list stores it: "SCRAM-SHA-256$N:SALT$STOREDKEY:SERVERKEY" (base64).
std::string FormatVerifier(const Verifier& v);
bool ParseVerifier(std::string_view text, Verifier* v);

// base64 (standard alphabet, padded). Decode is strict: false for any other text.
std::string Base64(std::string_view bytes);
bool Unbase64(std::string_view text, std::string* bytes);

// `n` random bytes as base64 (a nonce; never contains ",").
std::string RandomNonce(std::size_t n = 18);

// ---- messages, server side ----

struct ClientFirst {
  std::string name;
  std::string nonce;
  std::string bare;  // "n=NAME,r=CNONCE", part of the signed message
};
// Step 1's payload (mechanism, zero byte, message). False for anything else.
bool ParseClientFirst(std::string_view payload, ClientFirst* out);

struct ClientFinal {
  std::string nonce;          // the combined nonce
  std::string proof;          // raw bytes, 32
  std::string without_proof;  // "c=biws,r=...", part of the signed message
};
bool ParseClientFinal(std::string_view message, ClientFinal* out);

std::string ServerFirst(const std::string& nonce, const Verifier& v);

// The signed message of the exchange.
std::string AuthMessage(std::string_view client_first_bare, std::string_view server_first,
                        std::string_view client_final_without_proof);

// True when `proof` (raw) proves knowledge of the password behind `v` for `auth_message`.
bool CheckProof(const Verifier& v, std::string_view auth_message, std::string_view proof);
// "v=SIGNATURE" for step 4.
std::string ServerFinal(const Verifier& v, std::string_view auth_message);

// ---- messages, client side ----

// Step 1's payload for `name` and `nonce`; *bare receives the client-first-message-bare.
std::string ClientFirstPayload(std::string_view name, std::string_view nonce, std::string* bare);

struct ServerFirstParts {
  std::string nonce;
  std::string salt;  // raw
  std::uint32_t iterations = 0;
};
bool ParseServerFirst(std::string_view message, ServerFirstParts* out);

// Step 3's message for the password, and in *expected_final the server-final-message a genuine
// server answers with.
std::string ClientFinalMessage(std::string_view password, std::string_view client_first_bare,
                               std::string_view server_first, const ServerFirstParts& parts,
                               std::string* expected_final);

// Compares without an early exit.
bool SameBytes(std::string_view a, std::string_view b);

}  // namespace kiv::net::scram

#endif  // KIV_TRANSPORT_SCRAM_H_
