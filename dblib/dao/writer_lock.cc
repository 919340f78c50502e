#include "dblib/dao/writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "dblib/dao/connection.h"
#include "dblib/dao/variant.h"
#include "shared/kiv_messager.h"
#include "shared/sys.h"

namespace dao {

// The lock file's layout (version 1), at offset 0 of a file of kFileSize bytes:
//   magic[8]     "KIVLOCK" and a zero byte, written last when the file is initialised
//   version      kVersion (a 32-bit number in the machine's byte order)
//   mutex_size   sizeof(pthread_mutex_t) of the process that initialised it
//   boot_id[40]  the machine's boot id then (/proc/sys/kernel/random/boot_id), zero-padded
//   mutex        a pthread_mutex_t, process-shared, robust, error-checking, at offset 64
//   taken        the number of times the mutex was taken (rule 7), at offset 128
//   waiters[64]  process ids of writers waiting for it (0: a free slot), at offset 136
// The rest of the page is zero. A process that finds another version or mutex size uses no
// lock (rule 5): the file belongs to a build whose mutex it cannot share.
struct WriterLock::Layout {
  char magic[8];
  std::uint32_t version;
  std::uint32_t mutex_size;
  char boot_id[40];
  alignas(64) pthread_mutex_t mutex;
  alignas(64) std::atomic<std::uint64_t> taken;
  std::atomic<std::int32_t> waiters[64];
};

namespace {

constexpr char kMagic[8] = {'K', 'I', 'V', 'L', 'O', 'C', 'K', 0};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kFileSize = 4096;
static_assert(sizeof(WriterLock::Layout) <= kFileSize);  // NOLINT: the layout fits one page
static_assert(offsetof(WriterLock::Layout, mutex) == 64);
static_assert(offsetof(WriterLock::Layout, taken) == 128);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<std::int32_t>::is_always_lock_free);  // shared between processes
// Rule 7: how long a releasing process lets a waiter of another process go first.
constexpr std::int64_t kHandOnNs = 1000000;

// A waiter looks at its interruption this often while the lock stays taken; a release wakes it
// at once.
constexpr std::int64_t kSliceNs = 50 * 1000000LL;
// How long an opener waits for another process that is initialising the file.
constexpr int kSetupTries = 2000;  // of 1 ms

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr WriterLockOs kRealOs = {RealOpen, ::fstat, ::ftruncate, ::fchmod,
                                  ::fchown, ::flock, ::mmap};
std::atomic<const WriterLockOs*> g_os{&kRealOs};

const WriterLockOs& Os() { return *g_os.load(std::memory_order_acquire); }

std::int64_t MonotonicNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The machine's boot id, read once per process (it changes only with a reboot).
std::string ReadBootId() {
  char buf[40] = {};
  FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (f == nullptr) return std::string();
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string id(buf, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

const std::string& BootId() {
  static const std::string id = ReadBootId();
  return id;
}

std::string Why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes the reason a lock file is not used to daomsg.log, once per lock file and process.
void LogUnusable(const std::string& lock_path, const std::string& reason,
                 const std::string& message_log) {
  static std::mutex mu;
  static auto* logged = new std::set<std::string>;  // never destroyed: used until the end
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!logged->insert(lock_path).second) return;
  }
  if (message_log.empty()) return;
  TKivMessager log(message_log, true);
  log.WriteLines(kiv::sys::LogTime() + "\r\n No writer lock : " + lock_path + " : " + reason +
                 "\r\n");
}

// Initialises the header and the mutex (rule 4), the file locked with flock. False with errno.
bool Initialise(WriterLock::Layout* layout, const std::string& boot) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  std::memset(static_cast<void*>(layout), 0, sizeof *layout);
  if (rc == 0) rc = pthread_mutex_init(&layout->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  layout->version = kVersion;
  layout->mutex_size = sizeof(pthread_mutex_t);
  std::snprintf(layout->boot_id, sizeof layout->boot_id, "%s", boot.c_str());
  __atomic_thread_fence(__ATOMIC_RELEASE);
  std::memcpy(layout->magic, kMagic, sizeof kMagic);
  return true;
}

// Closes `fd` on every path out of Open that does not hand it to a WriterLock.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SetWriterLockOs(const WriterLockOs* os) {
  g_os.store(os != nullptr ? os : &kRealOs, std::memory_order_release);
}

std::string WriterLock::PathFor(const std::string& database_file) {
  return database_file + "-kivlock";
}

std::unique_ptr<WriterLock> WriterLock::Open(const std::string& database_file,
                                             const std::string& message_log) {
  const WriterLockOs& os = Os();
  const std::string path = PathFor(database_file);
  auto unusable = [&](const std::string& reason) -> std::unique_ptr<WriterLock> {
    LogUnusable(path, reason, message_log);
    return nullptr;
  };
  struct stat db {};
  if (::stat(database_file.c_str(), &db) != 0) return unusable(Why("the database file"));
  const mode_t mode = db.st_mode & 0666;
  // 1. Create it new (then it gets the database file's permissions and owner), or open the one
  //    there; never through a symbolic link.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  bool created = true;
  FdCloser fd{os.open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode)};
  if (fd.fd < 0 && errno == EEXIST) {
    created = false;
    fd.fd = os.open(path.c_str(), kFlags, 0);
  }
  if (fd.fd < 0) {
    if (errno == ELOOP) return unusable("a symbolic link is at its place");
    return unusable(Why("cannot open it"));
  }
  struct stat st {};
  if (os.fstat(fd.fd, &st) != 0) return unusable(Why("cannot read its state"));
  if (!S_ISREG(st.st_mode)) return unusable("it is not a regular file");
  if (st.st_nlink != 1) return unusable("it has more than one name (hard link)");
  if (created) {
    if (::geteuid() == 0 && (st.st_uid != db.st_uid || st.st_gid != db.st_gid) &&
        os.fchown(fd.fd, db.st_uid, db.st_gid) != 0)
      return unusable(Why("cannot give it the database file's owner"));
    if ((st.st_mode & 07777) != mode && os.fchmod(fd.fd, mode) != 0)
      return unusable(Why("cannot give it the database file's permissions"));
  } else {
    // 2. One that is there must not let anyone hold the writers up who could not write the
    //    database anyway.
    if (st.st_uid != ::geteuid() && st.st_uid != db.st_uid)
      return unusable("it belongs to another user");
    if ((st.st_mode & 0022 & ~db.st_mode) != 0)
      return unusable("others may write it who may not write the database");
  }
  // 3. Set up under flock: one opener at a time sizes and initialises it.
  int tries = 0;
  while (os.flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || ++tries >= kSetupTries)
      return unusable(Why("cannot lock it for its set-up"));
    struct timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  struct Unflock {
    const WriterLockOs& os;
    int fd;
    ~Unflock() { os.flock(fd, LOCK_UN); }
  } unflock{os, fd.fd};
  if (os.fstat(fd.fd, &st) != 0) return unusable(Why("cannot read its state"));
  if (st.st_size < static_cast<off_t>(kFileSize) &&
      os.ftruncate(fd.fd, static_cast<off_t>(kFileSize)) != 0)
    return unusable(Why("cannot size it"));
  void* map = os.mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
  if (map == MAP_FAILED) return unusable(Why("cannot map it"));
  auto* layout = static_cast<Layout*>(map);
  auto fail_mapped = [&](const std::string& reason) {
    ::munmap(map, kFileSize);
    return unusable(reason);
  };
  const std::string boot = BootId();
  static const char kZero[sizeof kMagic] = {};
  if (std::memcmp(layout->magic, kZero, sizeof kMagic) == 0) {
    if (!Initialise(layout, boot)) return fail_mapped(Why("cannot initialise its mutex"));
  } else if (std::memcmp(layout->magic, kMagic, sizeof kMagic) != 0) {
    return fail_mapped("it is no writer lock file");
  } else if (layout->version != kVersion || layout->mutex_size != sizeof(pthread_mutex_t)) {
    return fail_mapped("its layout (version " + std::to_string(layout->version) + ", mutex of " +
                       std::to_string(layout->mutex_size) + " bytes) is not this server's");
  } else if (std::strncmp(layout->boot_id, boot.c_str(), sizeof layout->boot_id) != 0) {
    // Left by an earlier boot: nobody alive holds or waits for its mutex.
    if (!Initialise(layout, boot)) return fail_mapped(Why("cannot initialise its mutex"));
  }
  std::unique_ptr<WriterLock> lock(new WriterLock(fd.fd, layout));
  fd.fd = -1;
  return lock;
}

WriterLock::~WriterLock() {
  Release();
  ::munmap(layout_, kFileSize);
  ::close(fd_);
}

bool WriterLock::OtherWaiter() const {
  const pid_t self = ::getpid();
  for (auto& slot : layout_->waiters) {
    std::int32_t pid = slot.load(std::memory_order_relaxed);
    if (pid == 0 || pid == self) continue;
    // Only a real process id is asked about (never 0 or below, which would name groups).
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) return true;
    slot.compare_exchange_strong(pid, 0);  // a waiter whose process has gone
  }
  return false;
}

WriterLock::Taken WriterLock::Take(std::int64_t deadline_ns, const std::atomic<bool>* interrupt) {
  if (held_) return Taken::kTaken;
  if (hand_on_) {
    // Rule 7: a waiter of another process was woken by the release; it goes first.
    hand_on_ = false;
    if (OtherWaiter()) {
      const std::int64_t until = std::min(deadline_ns, MonotonicNs() + kHandOnNs);
      while (layout_->taken.load() == released_at_ && MonotonicNs() < until) {
        struct timespec pause = {0, 20000};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  int rc = pthread_mutex_trylock(&layout_->mutex);
  if (rc == 0 || rc == EOWNERDEAD) return Got(rc);
  if (rc != EBUSY) return rc == EDEADLK ? Taken::kAlready : Taken::kBroken;
  // Waits, noted in a slot of the file (none free: unnoted) for rule 7.
  std::atomic<std::int32_t>* slot = nullptr;
  for (auto& s : layout_->waiters) {
    std::int32_t free = 0;
    if (s.compare_exchange_strong(free, ::getpid())) {
      slot = &s;
      break;
    }
  }
  const Taken result = Wait(deadline_ns, interrupt);
  if (slot != nullptr) slot->store(0);
  return result;
}

WriterLock::Taken WriterLock::Got(int rc) {
  if (rc == EOWNERDEAD) {
    // Rule 1: the holder died; its transaction is SQLite's to roll back.
    pthread_mutex_consistent(&layout_->mutex);
    ++recovered_;
  }
  layout_->taken.fetch_add(1);
  held_ = true;
  return Taken::kTaken;
}

WriterLock::Taken WriterLock::Wait(std::int64_t deadline_ns, const std::atomic<bool>* interrupt) {
  for (;;) {
    const std::int64_t now = MonotonicNs();
    int rc;
    if (deadline_ns <= now) {
      rc = pthread_mutex_trylock(&layout_->mutex);
      if (rc == EBUSY) return Taken::kTimedOut;
    } else {
      const std::int64_t until = std::min(deadline_ns, now + kSliceNs);
      struct timespec ts = {static_cast<time_t>(until / 1000000000),
                            static_cast<long>(until % 1000000000)};
      rc = pthread_mutex_clocklock(&layout_->mutex, CLOCK_MONOTONIC, &ts);
    }
    switch (rc) {
      case 0:
      case EOWNERDEAD:
        return Got(rc);
      case EDEADLK:
        return Taken::kAlready;
      case ETIMEDOUT:
      case EINTR:
        break;
      default:
        return Taken::kBroken;  // ENOTRECOVERABLE, EINVAL: a mutex nobody can take
    }
    if (interrupt != nullptr && interrupt->load()) return Taken::kInterrupted;
  }
}

void WriterLock::Release(bool hand_on) {
  if (!held_) return;
  held_ = false;
  hand_on_ = hand_on;
  released_at_ = layout_->taken.load();
  pthread_mutex_unlock(&layout_->mutex);
}

void TakeWriterLock(Conn* c) {
  WriterLock* lock = c->writer.get();
  if (lock == nullptr || lock->held()) return;
  if (sqlite3_txn_state(c->db, "main") == SQLITE_TXN_WRITE) return;  // rule 3
  const std::int64_t now = MonotonicNs();
  std::int64_t deadline = now + static_cast<std::int64_t>(c->busy_timeout_ms) * 1000000;
  if (c->deadline_ns != 0) deadline = std::min(deadline, c->deadline_ns);
  switch (lock->Take(deadline, &c->interrupt)) {
    case WriterLock::Taken::kTaken:
    case WriterLock::Taken::kAlready:
    case WriterLock::Taken::kBroken:
      return;  // held, or SQLite's lock alone orders this write
    case WriterLock::Taken::kTimedOut:
    case WriterLock::Taken::kInterrupted:
      throw Error(sqlite3_errstr(SQLITE_BUSY));
  }
}

void TakeWriterLockFor(Conn* c, sqlite3_stmt* st) {
  if (c->writer == nullptr || c->writer->held() || sqlite3_stmt_readonly(st)) return;
  TakeWriterLock(c);
}

namespace {

// Rule 6: the connections whose lock is kept for the open group. Constant-initialised and
// trivially destroyed: CloseConn may call ForgetWriterLock while the library unloads.
constinit std::mutex g_kept_mu;
constinit bool g_keep = false;
constexpr int kKeptSlots = 8;
constinit Conn* g_kept[kKeptSlots] = {};

// Notes `c` as keeping its lock; false when there is no slot (then it is released as always).
bool Keep(Conn* c) {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  if (!g_keep) return false;
  for (Conn* k : g_kept)
    if (k == c) return true;
  for (Conn*& k : g_kept) {
    if (k != nullptr) continue;
    k = c;
    return true;
  }
  return false;
}

}  // namespace

void ReleaseWriterLockIfDone(Conn* c) noexcept {
  if (c == nullptr || c->writer == nullptr || !c->writer->held()) return;
  if (c->db != nullptr && !sqlite3_get_autocommit(c->db)) return;
  if (Keep(c)) return;
  c->writer->Release();
}

void KeepWriterLocks() noexcept {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  g_keep = true;
}

void ReleaseKeptWriterLocks(bool end) noexcept {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  if (end) g_keep = false;
  for (Conn*& k : g_kept) {
    Conn* c = k;
    k = nullptr;
    if (c == nullptr || c->writer == nullptr || !c->writer->held()) continue;
    // A connection in a transaction (none between requests) keeps it until its end.
    if (c->db != nullptr && !sqlite3_get_autocommit(c->db)) continue;
    c->writer->Release(true);
  }
}

void ForgetWriterLock(Conn* c) noexcept {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  for (Conn*& k : g_kept)
    if (k == c) k = nullptr;
}

}  // namespace dao
