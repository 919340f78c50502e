/*
 * Builds, parses and checks the messages of a salted challenge-response login for both ends, using
 * OpenSSL for HMAC, SHA-256, PBKDF2 and random bytes. On the server a login runs through
 * ParseClientFirst, ServerFirst, ParseClientFinal, CheckProof and ServerFinal; the client answers
 * with ClientFirstPayload, ParseServerFirst and ClientFinalMessage. Both ends sign the text that
 * AuthMessage joins, so the caller must carry the exact message texts from step to step; nothing
 * is kept here between calls. The public parsers write their result only once the whole input has
 * been accepted.
 */
#include "transport/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace kiv::net::scram {

namespace {

// Indexed by a 6-bit value; the lambda in Unbase64 is its inverse, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The digest of SHA-256 is 32 bytes, exactly the size of Key, so HMAC fills `out` completely and
// `len` needs no look.
Key Hmac(const std::uint8_t* key, std::size_t key_len, std::string_view data) {
  Key out{};
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key, static_cast<int>(key_len),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

Key Hmac(const Key& key, std::string_view data) { return Hmac(key.data(), key.size(), data); }

Key Sha256(const Key& data) {
  Key out{};
  ::SHA256(data.data(), data.size(), out.data());
  return out;
}

// `salt` is raw bytes, not base64. The run time grows with `iterations`, which makes this the
// costly step of a login. A failure throws, because a returned all-zero key would pass for a real
// one.
Key SaltedPassword(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  Key out{};
  if (::PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

// The view points into `k`: it may be used within the same expression as a temporary key, but must
// not be stored beyond the key's life.
std::string_view AsText(const Key& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

// The size test comes before the copy, as memcpy would otherwise run past the 32 bytes of *out.
bool KeyFrom(std::string_view b64, Key* out) {
  std::string raw;
  if (!Unbase64(b64, &raw) || raw.size() != out->size()) return false;
  std::memcpy(out->data(), raw.data(), raw.size());
  return true;
}

// A decimal count of 1..10 digits within [lo, hi].
bool ParseCount(std::string_view t, std::uint32_t lo, std::uint32_t hi, std::uint32_t* out) {
  // Refusing a leading zero leaves one spelling per number: "4096" passes, "04096" does not. Ten
  // digits can exceed 32 bits, so the sum is kept in 64 bits, where it cannot overflow before the
  // range test.
  if (t.empty() || t.size() > 10 || (t[0] == '0' && t.size() > 1)) return false;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// A nonce: printable ASCII except ",", at least 8 bytes.
bool ValidNonce(std::string_view n) {
  if (n.size() < 8 || n.size() > 256) return false;
  for (char c : n) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, below 0x21) or
    // unsigned (above 0x7E). A "," would end the attribute early in TakeAttribute.
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return true;
}

// Takes "<key>=" off the front of `*rest` and the attribute's value up to the next "," (or the
// end) into *value. False when `*rest` does not begin so.
bool TakeAttribute(std::string_view* rest, char key, std::string_view* value) {
  // With key 'n', "n=bob,r=xyz" gives the value "bob" and leaves "r=xyz". A trailing comma leaves
  // `*rest` empty just as the end of the text does, so callers that must refuse one test the last
  // character themselves.
  if (rest->size() < 2 || (*rest)[0] != key || (*rest)[1] != '=') return false;
  const std::size_t comma = rest->find(',');
  *value = rest->substr(2, comma == std::string_view::npos ? std::string_view::npos : comma - 2);
  *rest = comma == std::string_view::npos ? std::string_view() : rest->substr(comma + 1);
  return true;
}

}  // namespace

// Neither "," nor "=" is accepted, so a valid name can stand in a message without escaping.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  // Every started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte fills two characters, the second with four zero bits at its end: the byte 0x4D
  // becomes "TQ==". Unbase64 insists on those zero bits.
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Unbase64(std::string_view text, std::string* bytes) {
  // Empty text passes and gives empty bytes; callers that need content test for it themselves.
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the last group. Anywhere else "=" falls
      // through to value(), which refuses it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // "=" only at the very end
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    // The bits a padded group leaves over must be zero: one spelling per byte string.
    if ((pad == 2 && (v[1] & 0x0F) != 0) || (pad == 1 && (v[2] & 0x03) != 0)) return false;
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // For "TQ==" the values 19, 16, 0, 0 make n = 0x4D0000; with two pads only the top byte, 0x4D,
    // is kept.
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  *bytes = std::move(out);
  return true;
}

// The default of 18 bytes divides by 3, so it gives 24 characters without padding. ValidNonce
// wants 8 to 256 characters, which `n` from 4 to 192 satisfies.
std::string RandomNonce(std::size_t n) {
  std::string raw(n, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return Base64(raw);
}

Verifier DeriveVerifier(std::string_view password, std::string_view salt,
                        std::uint32_t iterations) {
  const Key salted = SaltedPassword(password, salt, iterations);
  Verifier v;
  v.salt = std::string(salt);
  v.iterations = iterations;
  // Only the hash of the client key is kept: enough to check a proof in CheckProof, but not to
  // make one.
  v.stored_key = Sha256(Hmac(salted, "Client Key"));
  v.server_key = Hmac(salted, "Server Key");
  ::OPENSSL_cleanse(const_cast<std::uint8_t*>(salted.data()), salted.size());
  return v;
}

// The count is raised to kMinIterations because ParseVerifier refuses less. It is not lowered, so
// callers must stay within kMaxIterations for the formatted text to parse again.
Verifier MakeVerifier(std::string_view password, std::uint32_t iterations) {
  std::string salt(16, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return DeriveVerifier(password, salt, std::max(iterations, kMinIterations));
}

// The salt depends only on `key` and `name`, so asking again for the same name gives the same
// answer, as it would for a listed one. Its 16 bytes match the salts of MakeVerifier.
std::string MadeUpSalt(std::string_view key, std::string_view name) {
  const Key k = Hmac(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), name);
  return std::string(reinterpret_cast<const char*>(k.data()), 16);
}

std::string FormatVerifier(const Verifier& v) {
  return std::string(kMechanism) + "$" + std::to_string(v.iterations) + ":" + Base64(v.salt) + "$" +
         Base64(AsText(v.stored_key)) + ":" + Base64(AsText(v.server_key));
}

bool ParseVerifier(std::string_view text, Verifier* v) {
  const std::string head = std::string(kMechanism) + "$";
  if (text.substr(0, head.size()) != head) return false;
  text.remove_prefix(head.size());
  // After the head the text looks like "4096:SALT$STOREDKEY:SERVERKEY". Base64 contains neither
  // ":" nor "$", so the first of each, and the next ":" after the "$", mark the fields without
  // doubt.
  const std::size_t colon = text.find(':');
  const std::size_t dollar = text.find('$');
  if (colon == std::string_view::npos || dollar == std::string_view::npos || dollar < colon) {
    return false;
  }
  const std::size_t colon2 = text.find(':', dollar);
  if (colon2 == std::string_view::npos) return false;
  Verifier out;
  if (!ParseCount(text.substr(0, colon), kMinIterations, kMaxIterations, &out.iterations) ||
      !Unbase64(text.substr(colon + 1, dollar - colon - 1), &out.salt) || out.salt.empty() ||
      !KeyFrom(text.substr(dollar + 1, colon2 - dollar - 1), &out.stored_key) ||
      !KeyFrom(text.substr(colon2 + 1), &out.server_key)) {
    return false;
  }
  *v = std::move(out);
  return true;
}

bool ParseClientFirst(std::string_view payload, ClientFirst* out) {
  // The allowance beyond kMaxMessage covers the mechanism name and its zero byte: 13 + 1 + 1024 =
  // 1038 bytes at most.
  if (payload.size() > kMaxMessage + kMechanism.size() + 1) return false;
  if (payload.size() <= kMechanism.size() || payload.substr(0, kMechanism.size()) != kMechanism ||
      payload[kMechanism.size()] != '\0') {
    return false;
  }
  std::string_view m = payload.substr(kMechanism.size() + 1);
  // gs2 header: no channel binding, no authorization identity.
  if (m.substr(0, 3) != "n,,") return false;
  std::string_view bare = m.substr(3);
  std::string_view rest = bare;
  std::string_view name;
  std::string_view nonce;
  if (!TakeAttribute(&rest, 'n', &name) || !TakeAttribute(&rest, 'r', &nonce) || !rest.empty()) {
    return false;
  }
  if (!ValidName(name) || !ValidNonce(nonce) || bare.back() == ',') return false;
  out->name = std::string(name);
  out->nonce = std::string(nonce);
  // Kept as received rather than rebuilt from its parts, because the client signed these very
  // bytes.
  out->bare = std::string(bare);
  return true;
}

bool ParseClientFinal(std::string_view message, ClientFinal* out) {
  if (message.size() > kMaxMessage) return false;
  std::string_view rest = message;
  std::string_view binding;
  std::string_view nonce;
  std::string_view proof;
  // "biws" is the base64 of "n,,", the header that ParseClientFirst requires.
  if (!TakeAttribute(&rest, 'c', &binding) || binding != "biws") return false;
  // Only the nonce's form is checked here; comparing it with the one sent in ServerFirst is the
  // caller's part.
  if (!TakeAttribute(&rest, 'r', &nonce) || !ValidNonce(nonce)) return false;
  // `rest` now starts at "p=", so this is its offset. In "c=biws,r=abcdefgh,p=..." it is 18, and
  // the 17 bytes before the comma become `without_proof`.
  const std::size_t proof_at = message.size() - rest.size();
  if (!TakeAttribute(&rest, 'p', &proof) || !rest.empty() || message.back() == ',') return false;
  std::string raw;
  if (!Unbase64(proof, &raw) || raw.size() != 32) return false;
  out->nonce = std::string(nonce);
  out->proof = std::move(raw);
  out->without_proof = std::string(message.substr(0, proof_at - 1));
  return true;
}

// `nonce` is the combined one. The caller must keep the returned text, as AuthMessage needs it
// byte for byte.
std::string ServerFirst(const std::string& nonce, const Verifier& v) {
  return "r=" + nonce + ",s=" + Base64(v.salt) + ",i=" + std::to_string(v.iterations);
}

std::string AuthMessage(std::string_view client_first_bare, std::string_view server_first,
                        std::string_view client_final_without_proof) {
  std::string m;
  m.reserve(client_first_bare.size() + server_first.size() + client_final_without_proof.size() + 2);
  m.append(client_first_bare).append(",").append(server_first).append(",");
  m.append(client_final_without_proof);
  return m;
}

// The proof is the client key XORed with the signature, so a second XOR gives the key back: 0x5A ^
// 0x0F = 0x55, and 0x55 ^ 0x0F = 0x5A. Its hash must equal `stored_key`. The length test protects
// the loop's reads, and CRYPTO_memcmp takes the same time wherever the bytes differ.
bool CheckProof(const Verifier& v, std::string_view auth_message, std::string_view proof) {
  if (proof.size() != 32) return false;
  const Key signature = Hmac(v.stored_key, auth_message);
  Key client_key{};
  for (std::size_t i = 0; i < client_key.size(); ++i) {
    client_key[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(proof[i]) ^ signature[i]);
  }
  const Key stored = Sha256(client_key);
  return CRYPTO_memcmp(stored.data(), v.stored_key.data(), stored.size()) == 0;
}

std::string ServerFinal(const Verifier& v, std::string_view auth_message) {
  return "v=" + Base64(AsText(Hmac(v.server_key, auth_message)));
}

std::string ClientFirstPayload(std::string_view name, std::string_view nonce, std::string* bare) {
  *bare = "n=" + std::string(name) + ",r=" + std::string(nonce);
  std::string p(kMechanism);
  // Appended as a single character; the literal "\0" would count as an empty string and add
  // nothing.
  p += '\0';
  p += "n,,";
  p += *bare;
  return p;
}

// The attributes must come in the order r, s, i with nothing after them. The upper bound on the
// count limits the work a server can ask of the client. That the nonce begins with the client's
// own is left to the caller to compare.
bool ParseServerFirst(std::string_view message, ServerFirstParts* out) {
  if (message.size() > kMaxMessage || message.empty() || message.back() == ',') return false;
  std::string_view rest = message;
  std::string_view nonce;
  std::string_view salt;
  std::string_view count;
  if (!TakeAttribute(&rest, 'r', &nonce) || !TakeAttribute(&rest, 's', &salt) ||
      !TakeAttribute(&rest, 'i', &count) || !rest.empty() || !ValidNonce(nonce)) {
    return false;
  }
  ServerFirstParts p;
  p.nonce = std::string(nonce);
  if (!Unbase64(salt, &p.salt) || p.salt.empty() ||
      !ParseCount(count, kMinIterations, kMaxIterations, &p.iterations)) {
    return false;
  }
  *out = std::move(p);
  return true;
}

// `client_first_bare` and `server_first` must be the exact texts exchanged, or the server computes
// another signature and refuses the proof. The caller compares the server's last message with
// *expected_final to know that the server holds the matching key.
std::string ClientFinalMessage(std::string_view password, std::string_view client_first_bare,
                               std::string_view server_first, const ServerFirstParts& parts,
                               std::string* expected_final) {
  Key salted = SaltedPassword(password, parts.salt, parts.iterations);
  const Key client_key = Hmac(salted, "Client Key");
  const Key stored_key = Sha256(client_key);
  const Key server_key = Hmac(salted, "Server Key");
  ::OPENSSL_cleanse(salted.data(), salted.size());
  const std::string without_proof = "c=biws,r=" + parts.nonce;
  const std::string auth = AuthMessage(client_first_bare, server_first, without_proof);
  const Key signature = Hmac(stored_key, auth);
  Key proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) {
    proof[i] = static_cast<std::uint8_t>(client_key[i] ^ signature[i]);
  }
  *expected_final = "v=" + Base64(AsText(Hmac(server_key, auth)));
  return without_proof + ",p=" + Base64(AsText(proof));
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::net::scram
