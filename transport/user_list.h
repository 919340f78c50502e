// UserList: the users who may log in to the transport, read from the user list file that
// netlnk2.ini names ([Login] Users), and the writing of an entry (kiv5 --add-user).
//
// The file is text, one user a line; blank lines and lines beginning with "#" are ignored:
//   NAME SCRAM-SHA-256$ITERATIONS:SALT$STOREDKEY:SERVERKEY ACCESS
// NAME as scram::ValidName allows, ACCESS "rw" (reads, edits and scripts) or "ro" (reads only).
// No password is kept, only its SCRAM verifier (scram.h). A new file is written with mode 0600;
// a replaced one keeps its owner, group and mode, without rights for others.
//
// Load once at start, then Find from any thread (the list does not change).
#ifndef KIV_TRANSPORT_USER_LIST_H_
#define KIV_TRANSPORT_USER_LIST_H_

#include <map>
#include <string>
#include <string_view>

#include "transport/scram.h"

namespace kiv::net {

struct UserEntry {
  std::string name;
  scram::Verifier verifier;
  bool read_only = false;
};

class UserList {
 public:
  // Reads the file at `path`. False with the file and line in *error when it cannot be read or a
  // line does not parse (nothing is kept then).
  bool Load(const std::string& path, std::string* error);
  // Parses the text of a user list file (Load without the file).
  bool Parse(std::string_view text, std::string* error);

  // The user called `name`, or null.
  const UserEntry* Find(std::string_view name) const;
  std::size_t size() const { return users_.size(); }

  // The line of the file for this entry.
  static std::string FormatLine(const UserEntry& entry);

  // Adds the user `name` to the file at `path` (made when absent), or replaces that user's
  // line, with a new verifier for `password` (4096 iterations at least). Written to a temporary
  // file and renamed over the old one (see the header). False with the reason in *error.
  static bool AddUser(const std::string& path, const std::string& name, const std::string& password,
                      bool read_only, std::uint32_t iterations, std::string* error);

 private:
  std::map<std::string, UserEntry, std::less<>> users_;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_USER_LIST_H_
