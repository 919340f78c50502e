// UserField: who a database request is sent for, for C++ programs, and the payload built from it
// through libkivclient (kiv_build_payload in client/include/kivclient.h).
//
// The server takes a payload's first 10 bytes as the user's name when the payload is longer than
// 16 bytes and its bytes from offset 10 on classify as a request; otherwise it classifies the
// whole payload (docs/logs.md, "The user field rule"). A text sent without a user field is
// therefore misread whenever its own bytes from offset 10 on happen to begin with a request word:
// "select 1;\nselect 2;" runs as "select 2;" for the user "select 1;\n". The library puts a user
// field in front of every text (unless told not to) and checks, with the server's own
// classification, that the server reads back exactly that text.
//
// Plain values and pure functions; any thread may call them.
#ifndef KIV_CLIENT_USER_FIELD_H_
#define KIV_CLIENT_USER_FIELD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::client {

inline constexpr std::size_t kUserFieldSize = 10;

// Who a request is sent for.
class UserField {
 public:
  // The values of kiv_user_mode.
  enum class Kind {
    kLogin = 0,  // the login name of the process's real user (LoginName); the default
    kNamed = 1,  // a name given by the caller, 1 to 10 bytes
    kNone = 2,   // no user field: the text alone, as clients before the user field rule sent it
  };

  // The login name (the default of KivClient and kivq).
  static UserField Login() { return UserField(Kind::kLogin, {}); }
  // Exactly `name`; its length (1 to 10 bytes) is checked when a payload is built.
  static UserField Named(std::string name) { return UserField(Kind::kNamed, std::move(name)); }
  // No user field. The server misreads such a text when its bytes from offset 10 on begin with
  // a request word; meant for testing how old clients are served.
  static UserField None() { return UserField(Kind::kNone, {}); }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }  // kNamed only

 private:
  UserField(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

// The login name of the process's real user (kiv_login_name): the password entry of the real
// uid, else $USER, else $LOGNAME, else "unknown"; control bytes become "_", cut to 10 bytes
// without splitting a UTF-8 character. Asked once per process and kept.
const std::string& LoginName();

// True when the server takes the first 10 bytes of this payload (the whole request, its
// terminating zero included) as a user field (kiv_payload_has_user_field).
bool ServerSeesUserField(const std::uint8_t* payload, std::size_t length);

// The payload of a database request for `text` (kiv_build_payload), in *out (replaced): the
// user field (10 blanks when the server would not read the name as one), the text and a zero
// byte; for kNone the text and the zero byte. False, with a reason in *error, for an empty text
// or a named user that is empty or longer than 10 bytes.
bool MakeQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                      std::string* error);

}  // namespace kiv::client

#endif  // KIV_CLIENT_USER_FIELD_H_
