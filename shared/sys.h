// sys: the narrow seam between this system and the operating system.
//
// Every file, clock and library call of the server, the engine library and the transport goes
// through the table returned by kiv::sys::Api(), so that tests can make any of them fail by
// replacing an entry (ScopedSysOverride restores it). The helpers below the table are what the
// components call; they never call the C library for these services directly.
//
// The table is process-wide per deliverable (each of kiv5, kivdao.so and netlnk2.so links its own
// copy). Replacing entries is for tests and must not race with calls on other threads; the
// helpers themselves may be called from any thread.
#ifndef KIV_SHARED_SYS_H_
#define KIV_SHARED_SYS_H_

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::sys {

struct Table {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  time_t (*time)(time_t* out);
  void* (*dlopen)(const char* path, int flags);
  void* (*dlsym)(void* handle, const char* name);
  int (*dlclose)(void* handle);
  // Full path of the running program; empty on failure.
  std::string (*program_path)();
  // The process environment (getenv and setenv of the C library).
  const char* (*getenv)(const char* name);
  int (*setenv)(const char* name, const char* value, int overwrite);
  // Datagram sockets, for the notification of the service manager.
  int (*socket)(int domain, int type, int protocol);
  ssize_t (*sendto)(int fd, const void* buf, size_t count, int flags, const struct sockaddr* to,
                    socklen_t to_len);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  // The transport's direct write of a reply to a client's socket, and its look at the socket's
  // pending error (a client that has reset its connection).
  ssize_t (*sendmsg)(int fd, const struct msghdr* msg, int flags);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  // The limit on open descriptors, which the transport raises to what its connections need.
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*setrlimit)(int resource, const struct rlimit* limit);
  // Making a written file durable, removing one, and renaming without replacing: the online
  // backup's last steps (renameat2 with RENAME_NOREPLACE; EEXIST when `to` exists).
  int (*fsync)(int fd);
  int (*unlink)(const char* path);
  int (*rename_noreplace)(const char* from, const char* to);
  // Notices of changes to files (inotify), which spare a log file's look at its name.
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, std::uint32_t mask);
  // The type of the file system holding `path` (statfs's f_type); -1 on failure.
  long (*fs_type)(const char* path);
};

// The table in force; entries start as the real system calls.
Table& Api();

// The real entries, for tests that wrap one of them.
const Table& RealApi();

// Replaces the whole table for the lifetime of the object, restoring the previous one after.
class ScopedSysOverride {
 public:
  ScopedSysOverride() : saved_(Api()) {}
  ~ScopedSysOverride() { Api() = saved_; }
  ScopedSysOverride(const ScopedSysOverride&) = delete;
  ScopedSysOverride& operator=(const ScopedSysOverride&) = delete;

 private:
  Table saved_;
};

// Milliseconds of CLOCK_MONOTONIC as a wrapping 32-bit signed number (the system's tick count).
std::int32_t TickCount();

// Current local date and time in the log time format "dd.mm.yy HH:MM:SS".
std::string LogTime();

// Full path of the running program, resolved (/proc/self/exe); empty when it cannot be read.
std::string ProgramPath();

// Directory of the running program with its trailing "/"; "./" when the path is unknown.
std::string ProgramDir();

// The environment variable through which kiv5 tells the libraries it loads where its
// configuration directory is; kiv5 sets it (or removes it) before it loads them.
inline constexpr char kConfigDirVariable[] = "KIV5_CONFIG_DIR";

// The environment variables through which kiv5 running several worker processes tells the
// transport of each to share its port: "1" in KIV5_NET_REUSEPORT makes the listening socket
// SO_REUSEPORT, and KIV5_NET_PORT names the port a later process must bind (the first one's).
inline constexpr char kReusePortVariable[] = "KIV5_NET_REUSEPORT";
inline constexpr char kPortVariable[] = "KIV5_NET_PORT";

// Directory of the configuration files (kiv5.ini, kivdao.ini, netlnk2.ini), with its trailing
// "/": the value of KIV5_CONFIG_DIR when it is set and not empty, else ProgramDir().
std::string ConfigDir();

// `value` when it is an absolute path (it begins with "/"), else `base_dir` (with its trailing
// "/") followed by `value`.
std::string ResolvePath(std::string_view value, std::string_view base_dir);

// Directory part of `path` including its trailing "/"; empty when it has none.
std::string DirName(std::string_view path);

// True when `path` names an existing regular file (a directory does not count).
bool FileExists(const std::string& path);

// True when `path` names an existing directory.
bool IsDirectory(const std::string& path);

// The absolute path of an existing file or directory with every symbolic link, "." and ".."
// resolved (a relative path from the current directory); empty when it cannot be resolved.
std::string RealPath(const std::string& path);

// Appends `bytes` to the file at `path`, creating it (mode 0644) when absent, in one write so
// that lines from several processes do not interleave. Returns the number of bytes written, or
// -1 when the file cannot be opened or the write fails.
long AppendToFile(const std::string& path, std::string_view bytes);

// A file that lines are appended to through a descriptor kept open between appends (O_APPEND,
// so each append lands at the end of the file as it is then, also when other processes append
// too). Before each append the path is looked at (stat): when it no longer names the file held
// open (another device or inode: the file was moved away, deleted or replaced, as logrotate
// does), the held descriptor is closed and the path opened, or created (mode 0644), anew. So the
// bytes of one Append reach the file named by the path at that moment, in one write, before
// Append returns. A failed write closes the descriptor, so that the next Append opens afresh.
//
// The look costs a walk of the path for every append; to spare it, the file held open and its
// directory are watched (inotify) for being moved, deleted, replaced or having their attributes
// changed: the system queues such a notice within the call that makes the change, so an append
// that finds none (one non-blocking read) knows the name still names the file, and one that
// finds any looks at the name as above. Without a watch (none to be had) every append looks.
//
// Not thread-safe: the owner serialises the calls (TKivMessager holds its lock around them).
class AppendFile {
 public:
  explicit AppendFile(std::string path) : path_(std::move(path)) {}
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `bytes`. Returns their number, or -1 when the file cannot be opened or the write
  // fails (the descriptor is then closed).
  long Append(std::string_view bytes);
  // Closes the held descriptor, if any; the next Append opens the path again.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  // Watches the file just opened and its directory; on any failure there is no watch.
  void Watch();
  // True when a notice of a change came since the last append (or there is no watch).
  bool MayHaveChanged();

  std::string path_;
  int fd_ = -1;
  int watch_ = -1;  // the inotify descriptor watching fd_'s file, or -1
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// A watch on what a path names (inotify), for a file that is read rarely and checked often (a
// settings file): Changed tells with one non-blocking read whether anything may have happened to
// it since Set: the file written, its attributes changed, moved, deleted or replaced, a file of
// that name created in or moved into its directory, or any directory on the path moved, renamed
// over or deleted. The system queues such a notice within the call that makes the change, so no
// notice means the path names the same, unchanged file (or still names none). Set the watch
// before reading the file, so that a change after the read is noticed. Without a watch (a
// relative path, a symbolic link on the way, a network file system, whose changes made on other
// machines are not reported, no inotify to be had, or a watch given up after a failed read)
// Changed is always true, and the caller looks for itself.
//
// Not thread-safe: the owner serialises the calls.
class PathWatch {
 public:
  PathWatch() = default;
  ~PathWatch() { Close(); }
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Watches `path` (when it exists) and its directory, dropping any earlier watch and its
  // notices. False when there is no watch afterwards.
  bool Set(const std::string& path);
  // True when a notice about the path came since Set or the last call, or there is no watch.
  bool Changed();
  // True while there is a watch (Set succeeded and no read failed since).
  bool Watching() const { return fd_ >= 0; }
  void Close();

 private:
  struct Watched {
    int wd;            // the watch descriptor
    std::string name;  // the part of the path below it that its notices must name; empty: any
  };
  int fd_ = -1;
  std::vector<Watched> watches_;
};

// Reads the whole file into `out`. Fails (false, `out` cleared) when the file cannot be opened or
// read, or is larger than `limit` bytes.
bool ReadFile(const std::string& path, std::string* out, std::size_t limit = 64u << 20);

// Creates or replaces the file at `path` with exactly `bytes`. Returns false on failure.
bool WriteFile(const std::string& path, std::string_view bytes);

// Replaces the file at `path` with `bytes` so that a crash leaves either the old or the new
// content: writes "<path>.tmp" and renames it over; falls back to writing in place when the
// temporary file cannot be made. Returns false on failure.
bool ReplaceFile(const std::string& path, std::string_view bytes);

// Hands the allocator's free memory back to the system (malloc_trim), after a large block of
// small allocations was released; what is still in use stays where it is.
void ReleaseFreeMemory();

// A loaded shared library (dlopen with RTLD_NOW), unloaded when the object goes.
class Library {
 public:
  Library() = default;
  ~Library() { Close(); }
  Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at `path`; false (and an error text in Error()) when it cannot be loaded.
  bool Open(const std::string& path);
  // Address of the exported symbol `name`, or nullptr when it is missing or nothing is loaded.
  void* Symbol(const char* name) const;
  // Unloads the library when one is loaded.
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kiv::sys

#endif  // KIV_SHARED_SYS_H_
