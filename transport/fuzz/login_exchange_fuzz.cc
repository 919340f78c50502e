// Fuzz target for the parsers of the login exchange and the user list (transport/scram.h,
// transport/user_list.h).
//
// The first input byte chooses the parser; the rest is the message. Every parser must keep
// within the bytes given and refuse or accept without crashing; what one accepts must be exactly
// what the matching writer makes of the parsed parts (the grammar has one spelling per message),
// and the parts must keep their limits (names, nonces, proofs, iteration counts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/scram.h"
#include "transport/user_list.h"

namespace {

namespace scram = kiv::net::scram;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      scram::ClientFirst m;
      if (scram::ParseClientFirst(in, &m)) {
        Check(scram::ValidName(m.name));
        std::string bare;
        Check(scram::ClientFirstPayload(m.name, m.nonce, &bare) == in);
        Check(bare == m.bare);
      }
      break;
    }
    case 1: {
      scram::ClientFinal m;
      if (scram::ParseClientFinal(in, &m)) {
        Check(m.proof.size() == 32);
        Check(m.without_proof + ",p=" + scram::Base64(m.proof) == in);
      }
      break;
    }
    case 2: {
      scram::ServerFirstParts m;
      if (scram::ParseServerFirst(in, &m)) {
        Check(m.iterations >= scram::kMinIterations && m.iterations <= scram::kMaxIterations);
        scram::Verifier v;
        v.salt = m.salt;
        v.iterations = m.iterations;
        Check(scram::ServerFirst(m.nonce, v) == in);
      }
      break;
    }
    case 3: {
      scram::Verifier v;
      if (scram::ParseVerifier(in, &v)) Check(scram::FormatVerifier(v) == in);
      break;
    }
    case 4: {
      std::string bytes;
      if (scram::Unbase64(in, &bytes)) Check(scram::Base64(bytes) == in);
      break;
    }
    default: {
      kiv::net::UserList list;
      std::string error;
      if (list.Parse(in, &error)) Check(error.empty());
      break;
    }
  }
  return 0;
}
