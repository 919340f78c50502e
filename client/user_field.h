// UserField: the 10-byte user field in front of a database request's text, and the payload
// built from it.
//
// The server takes a payload's first 10 bytes as the user's name when the payload is longer than
// 16 bytes and its bytes from offset 10 on classify as a request; otherwise it classifies the
// whole payload (docs/logs.md, "The user field rule"). A text sent without a user field is
// therefore misread whenever its own bytes from offset 10 on happen to begin with a request word:
// "select 1;\nselect 2;" runs as "select 2;" for the user "select 1;\n". BuildQueryPayload puts a
// user field in front of every text (unless told not to) and checks, with the server's own
// classification, that the server reads back exactly that text.
//
// Plain values and pure functions, except LoginName, which asks the system once per process.
// Any thread may call them.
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
  enum class Kind {
    kLogin,  // the login name of the process's real user (LoginName); the default
    kNamed,  // a name given by the caller, 1 to 10 bytes
    kNone,   // no user field: the text alone, as clients before the user field rule sent it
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

// The login name of the process's real user: the password entry of the real uid, else $USER,
// else $LOGNAME, else "unknown"; made fit for the user field by PickLoginName. Asked once per
// process and kept.
const std::string& LoginName();

// The first non-empty of the candidates (null counts as empty), else "unknown"; control bytes
// (below 0x20, 0x7F) become "_", and a name longer than 10 bytes is cut to 10 bytes without
// splitting a UTF-8 character.
std::string PickLoginName(const char* passwd_name, const char* user_env, const char* logname_env);

// True when the server takes the first 10 bytes of this payload (the whole request, its
// terminating zero included) as a user field: the payload is longer than 16 bytes and its bytes
// from offset 10 on classify as a request.
bool ServerSeesUserField(const std::uint8_t* payload, std::size_t length);

// The payload of a database request for `text`, appended to nothing (*out is replaced), ended by
// the zero byte the server expects:
// - kNone: the text and the zero byte;
// - kLogin, kNamed: the name padded with blanks to 10 bytes, the text and the zero byte, when the
//   server reads that payload as this user field and this text (ServerSeesUserField). Otherwise
//   the text is no request the server knows, or too short to be one, and it goes behind a field
//   of 10 blanks instead: the server then classifies it exactly as the text alone, so that it is
//   refused as no request (error 22) whatever the user's name begins with.
// Returns false, with a reason in *error, for an empty text or a named user that is empty or
// longer than 10 bytes.
bool MakeQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                      std::string* error);

}  // namespace kiv::client

#endif  // KIV_CLIENT_USER_FIELD_H_
