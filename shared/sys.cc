#include "shared/sys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv::sys {
namespace {

std::string RealProgramPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero, so the length must come from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealRename(const char* from, const char* to) { return ::rename(from, to); }
int RealGetRlimit(int resource, struct rlimit* limit) {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int RealSetRlimit(int resource, const struct rlimit* limit) {
  return ::setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
const char* RealGetenv(const char* name) { return ::getenv(name); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealUnlink(const char* path) { return ::unlink(path); }
// Renames without replacing. A file system without RENAME_NOREPLACE gets the same effect from a
// hard link (which fails with EEXIST when `to` exists) and the removal of `from`.
int RealRenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

int RealInotifyInit1(int flags) { return ::inotify_init1(flags); }
int RealInotifyAddWatch(int fd, const char* path, std::uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}

long RealFsType(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return -1;
  return static_cast<long>(fs.f_type);
}

// File systems whose files other machines change without a notice here: NFS, SMB/CIFS, FUSE
// (sshfs and the like), 9p, Ceph, AFS, GFS2, OCFS2, Lustre.
bool NetworkFileSystem(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969ul:
    case 0x517Bul:
    case 0xFF534D42ul:
    case 0xFE534D42ul:
    case 0x65735546ul:
    case 0x01021997ul:
    case 0x00C36400ul:
    case 0x5346414Ful:
    case 0x01161970ul:
    case 0x7461636Ful:
    case 0x0BD00BD0ul:
      return true;
    default:
      return false;
  }
}

const Table kReal = {
    RealOpen,
    ::read,
    ::write,
    ::close,
    RealRename,
    ::clock_gettime,
    ::time,
    ::dlopen,
    ::dlsym,
    ::dlclose,
    RealProgramPath,
    RealGetenv,
    ::setenv,
    ::socket,
    ::sendto,
    RealStat,
    RealFstat,
    ::sendmsg,
    ::getsockopt,
    RealGetRlimit,
    RealSetRlimit,
    ::fsync,
    RealUnlink,
    RealRenameNoReplace,
    RealInotifyInit1,
    RealInotifyAddWatch,
    RealFsType,
};

Table g_table = kReal;

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = Api().write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    // After a short write of 3 out of 10 bytes, the next round sends the remaining 7.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Table& Api() { return g_table; }
const Table& RealApi() { return kReal; }

std::int32_t TickCount() {
  struct timespec ts {};
  if (Api().clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so 2147483648 ms (about 24.9 days) becomes -2147483648. Measure
  // intervals by unsigned subtraction, not by comparing ticks.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
}

std::string LogTime() {
  // Every log line of a request starts with the time: the text of one second is made once per
  // thread and used for every line of that second (the conversion and formatting cost more than
  // the rest of a short line).
  struct Kept {
    time_t second = 0;
    bool valid = false;
    char text[32] = {};
  };
  thread_local Kept kept;
  const time_t now = Api().time(nullptr);
  if (kept.valid && kept.second == now) return kept.text;
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return "00.00.00 00:00:00";
  std::snprintf(kept.text, sizeof kept.text, "%02d.%02d.%02d %02d:%02d:%02d", tm.tm_mday,
                tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  kept.second = now;
  kept.valid = true;
  return kept.text;
}

std::string ProgramPath() { return Api().program_path(); }

std::string ProgramDir() {
  std::string dir = DirName(ProgramPath());
  return dir.empty() ? std::string("./") : dir;
}

std::string ConfigDir() {
  const char* dir = Api().getenv(kConfigDirVariable);
  if (dir == nullptr || *dir == 0) return ProgramDir();
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  return out;
}

std::string ResolvePath(std::string_view value, std::string_view base_dir) {
  if (!value.empty() && value.front() == '/') return std::string(value);
  std::string out(base_dir);
  out.append(value);
  return out;
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash + 1));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RealPath(const std::string& path) {
  if (path.empty()) return std::string();
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

long AppendToFile(const std::string& path, std::string_view bytes) {
  int fd = Api().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = WriteAll(fd, bytes);
  if (Api().close(fd) != 0) ok = false;
  return ok ? static_cast<long>(bytes.size()) : -1;
}

void AppendFile::Watch() {
  watch_ = Api().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) return;
  // The file: moved, deleted or replaced (its link count changes: an attribute notice), or its
  // attributes changed; its directory: moved or deleted, which changes the path too.
  constexpr std::uint32_t kFile = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
  constexpr std::uint32_t kDir = IN_MOVE_SELF | IN_DELETE_SELF;
  std::string dir = DirName(path_);
  if (dir.empty()) dir = ".";
  struct stat st {};
  // The watch is set by name: the name must still name the file opened once it is set.
  if (Api().inotify_add_watch(watch_, path_.c_str(), kFile) < 0 ||
      Api().inotify_add_watch(watch_, dir.c_str(), kDir) < 0 ||
      Api().stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    Api().close(watch_);
    watch_ = -1;
  }
}

bool AppendFile::MayHaveChanged() {
  if (watch_ < 0) return true;
  // Notices are read and dropped: any of them sends this append to the name.
  alignas(inotify_event) char buf[4096];
  bool any = false;
  for (;;) {
    ssize_t n = Api().read(watch_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
    // Failed or ended: the watch is given up and every append looks at the name.
    Api().close(watch_);
    watch_ = -1;
    return true;
  }
}

long AppendFile::Append(std::string_view bytes) {
  struct stat st {};
  // The path is looked at unless the watch tells that nothing happened to the file: a file moved
  // away or deleted gets the very next line in its successor.
  if (fd_ >= 0 && MayHaveChanged() &&
      (Api().stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)) {
    Close();
  }
  bool keep = true;
  if (fd_ < 0) {
    fd_ = Api().open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return -1;
    if (Api().fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      Watch();
    } else {
      keep = false;  // without its identity the file cannot be checked: closed after this write
    }
  }
  bool ok = WriteAll(fd_, bytes);
  if (!ok || !keep) Close();
  return ok ? static_cast<long>(bytes.size()) : -1;
}

void AppendFile::Close() {
  if (fd_ >= 0) Api().close(fd_);
  fd_ = -1;
  if (watch_ >= 0) Api().close(watch_);
  watch_ = -1;
}

// 1. Only a plain absolute path is watched: no "." or ".." part, and no symbolic link on the way
//    (a link changed elsewhere would bring no notice here), on a local file system.
// 2. Each directory above the file's own is watched for its next part being renamed away or
//    over (a directory that holds something cannot be deleted without its content, whose
//    deletion the watches below report); the file's own directory for a file of that name
//    created, deleted, renamed or changed in its attributes, and for being moved or deleted
//    itself; the file itself, when it exists, for any change.
// 3. Changed counts a notice of the file's own watch, a notice naming the part a directory's
//    watch is for, a directory's notice about itself, and a lost notice (the queue overflowed).
bool PathWatch::Set(const std::string& path) {
  Close();
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  std::vector<std::string> parts;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty() || parts.size() > 64) return false;
  std::string dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir += "/" + parts[i];
  const std::string shown_dir = dir.empty() ? "/" : dir;
  if (RealPath(shown_dir) != shown_dir) return false;
  struct stat st {};
  const bool exists = Api().stat(path.c_str(), &st) == 0;
  if (exists && RealPath(path) != dir + "/" + parts.back()) return false;
  const long type = Api().fs_type(shown_dir.c_str());
  if (type == -1 || NetworkFileSystem(type)) return false;
  fd_ = Api().inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  auto add = [this](const std::string& at, std::uint32_t mask, std::string name) {
    const int wd = Api().inotify_add_watch(fd_, at.c_str(), mask);
    if (wd < 0) return false;
    watches_.push_back({wd, std::move(name)});
    return true;
  };
  constexpr std::uint32_t kAbove = IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF;
  constexpr std::uint32_t kDir = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_MOVE_SELF | IN_DELETE_SELF;
  constexpr std::uint32_t kFile =
      IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
  std::string above = "/";
  bool ok = true;
  for (std::size_t i = 0; ok && i + 1 < parts.size(); ++i) {
    ok = add(above, kAbove, parts[i]);
    above += (i == 0 ? "" : "/") + parts[i];
  }
  ok = ok && add(shown_dir, kDir, parts.back()) && (!exists || add(path, kFile, std::string()));
  if (!ok) Close();
  return ok;
}

bool PathWatch::Changed() {
  if (fd_ < 0) return true;
  alignas(inotify_event) char buf[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = Api().read(fd_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        bool counts = true;  // a lost notice, or one of a watch not (or no longer) known
        for (const Watched& w : watches_) {
          if (w.wd != ev->wd) continue;
          counts = w.name.empty() || ev->len == 0 ||
                   std::strncmp(ev->name, w.name.c_str(), ev->len) == 0;
          break;
        }
        if (counts) any = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
    // Failed or ended: the watch is given up and the caller looks for itself from now on.
    Close();
    return true;
  }
}

void PathWatch::Close() {
  if (fd_ >= 0) Api().close(fd_);
  fd_ = -1;
  watches_.clear();
}

bool ReadFile(const std::string& path, std::string* out, std::size_t limit) {
  out->clear();
  int fd = Api().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = Api().read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so `out` stays within the limit; a file of exactly `limit` bytes is
    // accepted.
    if (out->size() + static_cast<std::size_t>(n) > limit) {
      ok = false;
      break;
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  Api().close(fd);
  if (!ok) out->clear();
  return ok;
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  int fd = Api().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  if (Api().close(fd) != 0) ok = false;
  return ok;
}

bool ReplaceFile(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  struct stat st {};
  mode_t mode = 0644;
  // The rename puts a new file in place, so the old file's permission bits are passed to open,
  // which applies the umask.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = Api().open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return WriteFile(path, bytes);
  bool ok = WriteAll(fd, bytes);
  // The data has to reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (ok) ::fsync(fd);
  if (Api().close(fd) != 0) ok = false;
  if (ok && Api().rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  // With ok still set, only the rename failed, and writing in place is tried. After a failed write
  // the old file stays as it was.
  return ok ? WriteFile(path, bytes) : false;
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

Library& Library::operator=(Library&& other) noexcept {
  // Without this test a self-move would unload the library and lose the handle.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool Library::Open(const std::string& path) {
  // The earlier library goes first, so a failed Open leaves nothing loaded.
  Close();
  error_.clear();
  if (path.empty()) {
    error_ = "empty library path";
    return false;
  }
  handle_ = Api().dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = e != nullptr ? e : "cannot load library";
    return false;
  }
  return true;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return Api().dlsym(handle_, name);
}

// Addresses obtained through Symbol must not be used after this. Clearing the handle makes a
// second Close, such as the destructor's, do nothing.
void Library::Close() {
  if (handle_ != nullptr) {
    Api().dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace kiv::sys
