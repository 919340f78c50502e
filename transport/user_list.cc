/*
 * Reads a text list of login users into a map keyed by name and rewrites that file when a user is
 * added or changed. Load reads the whole file and hands it to Parse, which splits lines with
 * Fields and checks each entry through the scram functions; Find then looks names up in the
 * finished map. AddUser works on the file alone: it checks the old text with a temporary UserList,
 * builds the new text and passes it to WritePrivate. A list already loaded elsewhere sees such a
 * change only after another Load.
 */
#include "transport/user_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace kiv::net {

namespace {

// The views point into the caller's text, which must outlive them. Runs of blanks count as one
// separator and no field is ever empty: trailing blanks end with start equal to i and add nothing.
// Parse relies on this when it reads f[0][0].
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Replaces the file at `path` by way of a temporary file. A new file gets mode 0600; a file that
// is replaced keeps its owner, group and mode (without any right for others), so that a list
// an administrator made readable to the server's group stays so.
bool WritePrivate(const std::string& path, const std::string& bytes, std::string* error) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears a leftover temporary file, but the mode given here applies only on creation, so
  // the fchmod calls below set it either way.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  struct stat old {};
  // The mask drops the rights of others and the owner's read and write are put back: 0644 becomes
  // 0640, and 0440 becomes 0640 too.
  if (::stat(path.c_str(), &old) == 0) {
    (void)!::fchown(fd, old.st_uid, old.st_gid);
    ::fchmod(fd, (old.st_mode & 0660) | 0600);
  } else {
    ::fchmod(fd, 0600);
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 60 of 100 are accepted, the next call starts at
  // offset 60 with 40 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the name never moves to contents that have not
  // reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool UserList::Parse(std::string_view text, std::string* error) {
  // Entries gather in a local map that replaces users_ only after the last line passes, so a
  // failure leaves the earlier list as it was.
  std::map<std::string, UserEntry, std::less<>> users;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    // Without this, a file with CRLF line ends would give "rw\r" as the access and be refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    UserEntry e;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (f.size() != 3) {
      *error = where + "expected NAME VERIFIER rw|ro";
      return false;
    }
    if (!scram::ValidName(f[0])) {
      *error = where + "the user name \"" + std::string(f[0]) + "\" is not allowed";
      return false;
    }
    if (!scram::ParseVerifier(f[1], &e.verifier)) {
      *error = where + "the verifier does not parse (or has fewer than " +
               std::to_string(scram::kMinIterations) + " iterations)";
      return false;
    }
    if (f[2] != "rw" && f[2] != "ro") {
      *error = where + "the access is neither rw nor ro";
      return false;
    }
    e.name = std::string(f[0]);
    e.read_only = f[2] == "ro";
    if (!users.emplace(e.name, e).second) {
      *error = where + "the user " + e.name + " is listed twice";
      return false;
    }
  }
  users_ = std::move(users);
  return true;
}

bool UserList::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the user list " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!Parse(text, error)) {
    *error = path + ", " + *error;
    return false;
  }
  return true;
}

const UserEntry* UserList::Find(std::string_view name) const {
  auto it = users_.find(name);
  return it == users_.end() ? nullptr : &it->second;
}

std::string UserList::FormatLine(const UserEntry& entry) {
  return entry.name + " " + scram::FormatVerifier(entry.verifier) + " " +
         (entry.read_only ? "ro" : "rw");
}

bool UserList::AddUser(const std::string& path, const std::string& name,
                       const std::string& password, bool read_only, std::uint32_t iterations,
                       std::string* error) {
  if (!scram::ValidName(name)) {
    *error = "the user name \"" + name +
             "\" is not allowed: 1 to 10 letters, digits, \"_\", \"-\", \".\" or \"@\"";
    return false;
  }
  if (password.empty()) {
    *error = "the password is empty";
    return false;
  }
  std::string old;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Text that does not parse is refused before anything is written; empty text parses as a list
  // without users, which lets a new file be started.
  UserList check;
  if (!check.Parse(old, error)) {
    *error = path + ", " + *error + "; not changed";
    return false;
  }
  UserEntry e;
  e.name = name;
  e.read_only = read_only;
  e.verifier = scram::MakeVerifier(password, iterations);
  // Every other line stays as it was, comments included; the user's own line is replaced.
  std::string out;
  bool replaced = false;
  std::istringstream lines(old);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string_view> f = Fields(line);
    // Parse has already refused duplicates, so at most one line matches.
    if (!f.empty() && f[0] == name) {
      out += UserList::FormatLine(e) + "\n";
      replaced = true;
    } else {
      // getline strips the newline, so a last line lacking one gains it here and an appended entry
      // starts on its own line.
      out += line + "\n";
    }
  }
  if (!replaced) out += UserList::FormatLine(e) + "\n";
  return WritePrivate(path, out, error);
}

}  // namespace kiv::net
