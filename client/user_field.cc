/*
 * Builds the bytes of a request and tests them with the classifier from the server's code.
 * MakeQueryPayload picks the name, lays out field, text and zero byte, then asks
 * ServerSeesUserField about the finished payload. LoginName gathers the system's answers once and
 * leaves choosing and cleaning to PickLoginName, which asks the system nothing.
 */
#include "client/user_field.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "server/exec/query_controler.h"

namespace kiv::client {

namespace {

// The server's rule: a user field only in a payload longer than 16 bytes.
constexpr std::size_t kShortestWithUserField = 17;

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string PickLoginName(const char* passwd_name, const char* user_env, const char* logname_env) {
  std::string name = "unknown";
  for (const char* candidate : {passwd_name, user_env, logname_env}) {
    if (candidate != nullptr && *candidate != '\0') {
      name = candidate;
      break;
    }
  }
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  if (name.size() > kUserFieldSize) {
    // name[cut] is the first byte to go; while it continues a character, the cut moves back to
    // that character's start. Nine ASCII letters and a two-byte "é" make 11 bytes, and the cut
    // moves from 10 to 9.
    std::size_t cut = kUserFieldSize;
    while (cut > 0 && IsContinuationByte(static_cast<unsigned char>(name[cut]))) --cut;
    name.resize(cut);
  }
  return name;
}

const std::string& LoginName() {
  static const std::string name = [] {
    // Stays empty when the lookup fails or finds no entry, which PickLoginName takes as a missing
    // candidate.
    std::string from_passwd;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
      from_passwd = found->pw_name;
    }
    return PickLoginName(from_passwd.c_str(), std::getenv("USER"), std::getenv("LOGNAME"));
  }();
  return name;
}

bool ServerSeesUserField(const std::uint8_t* payload, std::size_t length) {
  // Also keeps length - kUserFieldSize from wrapping around below.
  if (length < kShortestWithUserField) return false;
  TKivQueryControler controler;
  std::int32_t position = 0;
  return controler.Classify(payload + kUserFieldSize,
                            static_cast<std::int32_t>(length - kUserFieldSize),
                            &position) != kQueryNone;
}

bool MakeQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                      std::string* error) {
  if (text.empty()) {
    *error = "the request text is empty";
    return false;
  }
  out->clear();
  if (user.kind() == UserField::Kind::kNone) {
    out->assign(text.begin(), text.end());
    out->push_back(0);
    return true;
  }
  const std::string& name = user.kind() == UserField::Kind::kNamed ? user.name() : LoginName();
  if (name.empty() || name.size() > kUserFieldSize) {
    *error = "the user name \"" + name + "\" is not 1 to 10 bytes long";
    return false;
  }
  out->reserve(kUserFieldSize + text.size() + 1);
  out->assign(name.begin(), name.end());
  out->resize(kUserFieldSize, ' ');
  out->insert(out->end(), text.begin(), text.end());
  out->push_back(0);
  // A two-byte text makes 10 + 2 + 1 = 13 bytes, under 17, so the name is overwritten with blanks
  // in place; text and length stay as they are.
  if (!ServerSeesUserField(out->data(), out->size())) {
    std::fill(out->begin(), out->begin() + kUserFieldSize, ' ');
  }
  return true;
}

}  // namespace kiv::client
