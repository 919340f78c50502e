// writer_lock: a lock between processes that orders the writers of one database file, so that
// a writer waiting for another process's transaction sleeps and is woken when it ends, instead
// of polling for SQLite's own write lock.
//
// The lock is a process-shared, robust pthread mutex in a small file beside the database
// ("<database>-kivlock", one page). A connection takes it before it starts a write transaction
// (BEGIN IMMEDIATE of an edit block or of a text of several statements, a single client
// statement that writes) and releases it once the connection is out of its transaction again,
// so SQLite's lock is free when BEGIN IMMEDIATE asks for it. SQLite's lock stays the real
// guard: programs that open the database without this lock (the sqlite3 shell, a backup) are
// waited for as before, and a connection without a usable lock file writes as before.
//
// Rules:
//  1. The mutex is robust: a holder that dies (SIGKILL included) releases it through the kernel;
//     the next taker gets it (EOWNERDEAD), marks it consistent and goes on. SQLite rolls back
//     the dead holder's transaction when its file locks go, so nothing of it is kept.
//  2. The mutex is error-checking: a thread that holds it through one connection and asks again
//     through another connection of the same file is told so (kAlready) and goes on without it,
//     leaving the order to SQLite's lock, as before.
//  3. A connection never waits for this lock while it holds SQLite's write lock (a transaction
//     a client began itself and has written in), so the two locks cannot wait for each other.
//  4. The file is created with the database file's permissions (and owner, when run as root),
//     never through a symbolic link; an existing file must be a regular file with one link,
//     owned by this user or the database's owner, writable by nobody who may not write the
//     database. The header carries a magic, a layout version and the size of the mutex; the
//     mutex is initialised by the first opener of the file in each boot of the machine (the
//     boot id is kept in the header), under an flock of the file, so a mutex left locked by a
//     process of an earlier boot is never waited for.
//  5. A lock file that cannot be used falls back to SQLite's lock alone, with one entry in
//     daomsg.log per file and process.
//  6. While a group commit is open (group.h), a connection keeps its lock past its commits: the
//     edit blocks of one process's group follow one another without handing the lock to another
//     process in between (and without finding SQLite's page cache out of date at each). The
//     group's seal and its end release it, so another process waits at most for one group
//     (its limits: requests, bytes, time) and one flush.
//  7. A release at a group's seal or end hands the lock on: when a writer of another process
//     waits (waiters note their process in the file), this process's next take first lets it
//     go (up to 1 ms, until the lock has been taken since), so that a process with a queue that
//     never empties cannot keep the others out group after group. Slots of waiters whose
//     process is gone are cleared when found.
//
// A WriterLock belongs to one connection (Conn::writer) and is used by the thread that uses the
// connection; Take and Release are called by the same thread. The OS calls go through
// WriterLockOs, which tests may replace.
#ifndef KIV_DBLIB_DAO_WRITER_LOCK_H_
#define KIV_DBLIB_DAO_WRITER_LOCK_H_

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3_stmt;

namespace dao {

struct Conn;

// The operating system calls the lock file needs. Each has the signature and the failure
// convention (-1 or MAP_FAILED with errno) of the system call of its name.
struct WriterLockOs {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t size);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*flock)(int fd, int operation);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
};
// The calls in use; `os` null puts the real ones back. For tests: not to be called while
// connections are being opened.
void SetWriterLockOs(const WriterLockOs* os);

class WriterLock {
 public:
  // The file beside `database_file`: its name with "-kivlock" appended.
  static std::string PathFor(const std::string& database_file);
  // Opens the lock file beside `database_file` (a file SQLite has opened for writing), creating
  // and initialising it when needed. Null when it cannot be used; then the reason is written to
  // `message_log` (empty: nowhere) once per lock file in this process, and the connection
  // writes under SQLite's lock alone.
  static std::unique_ptr<WriterLock> Open(const std::string& database_file,
                                          const std::string& message_log);
  ~WriterLock();  // releases the lock when held, unmaps and closes the file
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  enum class Taken {
    kTaken,        // held now (also after a holder that died: rule 1)
    kAlready,      // this thread holds it through another connection (rule 2); not held here
    kTimedOut,     // not free before the deadline
    kInterrupted,  // *interrupt was set while waiting
    kBroken,       // the mutex is unusable (left unrecoverable by another program); not held
  };
  // Takes the lock, sleeping until it is released, until `deadline_ns` (CLOCK_MONOTONIC; a
  // time already past: one try) or until *interrupt (may be null) is set.
  Taken Take(std::int64_t deadline_ns, const std::atomic<bool>* interrupt);
  // Releases the lock if held here. `hand_on`: rule 7 for the next Take.
  void Release(bool hand_on = false);
  bool held() const { return held_; }
  // How many times a take found the lock left by a holder that died (rule 1).
  std::int64_t recovered() const { return recovered_; }

  struct Layout;  // the file's contents (writer_lock.cc)

 private:
  WriterLock(int fd, Layout* layout) : fd_(fd), layout_(layout) {}

  int fd_;
  Layout* layout_;
  bool OtherWaiter() const;
  Taken Wait(std::int64_t deadline_ns, const std::atomic<bool>* interrupt);
  Taken Got(int rc);  // after a lock call that took it (0 or EOWNERDEAD)

  bool held_ = false;
  std::int64_t recovered_ = 0;
  bool hand_on_ = false;           // rule 7: the next Take lets a waiter go first
  std::uint64_t released_at_ = 0;  // Layout::taken when it was released so
};

// Before a statement on `c` that begins a write transaction: takes the connection's writer
// lock unless it holds it already, has none, or holds SQLite's write lock (rule 3). The wait
// ends after the connection's BusyTimeout, at the request's time limit or when the request is
// interrupted; then raises Error with SQLite's text for a busy lock ("database is locked"), as a
// wait for SQLite's own lock ends. Writes nothing to the database.
void TakeWriterLock(Conn* c);
// Before stepping `st` on `c`: TakeWriterLock when the statement may write (it is not
// read-only in SQLite's sense). Reads take nothing.
void TakeWriterLockFor(Conn* c, sqlite3_stmt* st);
// After a statement or a transaction's end: releases the writer lock when the connection has no
// transaction open. Never raises.
void ReleaseWriterLockIfDone(Conn* c) noexcept;

// Rule 6. KeepWriterLocks at a group's begin; ReleaseKeptWriterLocks at its seal (`end` false:
// later commits keep theirs again) and its end (`end` true: keeping ends). Called on the thread
// that runs the requests (a lock is released by the thread that took it). ForgetWriterLock
// before a connection is closed (any thread; its WriterLock releases itself).
void KeepWriterLocks() noexcept;
void ReleaseKeptWriterLocks(bool end) noexcept;
void ForgetWriterLock(Conn* c) noexcept;

}  // namespace dao

#endif  // KIV_DBLIB_DAO_WRITER_LOCK_H_
