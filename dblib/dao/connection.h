// connection: the SQLite connections behind the engine's Database objects, and the cache that
// keeps a closed connection for the next opening of the same, unchanged file.
//
// OpenConn makes a connection with the engine's settings applied (journal mode, durability, busy
// timeout, the dialect's functions, the restrictions on client statements of guard.h);
// ReleaseConn hands it back after a Close, into the cache when nothing of the request outlives
// it, closed otherwise; TakeCached finds a cached one for a path. The caller owns a Conn between
// OpenConn or TakeCached and ReleaseConn or CloseConn. The cache itself is guarded by its own
// lock; a Conn is used by one thread at a time. Internal to the engine layer.
#ifndef KIV_DBLIB_DAO_CONNECTION_H_
#define KIV_DBLIB_DAO_CONNECTION_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "dblib/dao/conn_cache.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/settings.h"
#include "dblib/dao/variant.h"
#include "dblib/dao/writer_lock.h"

struct sqlite3;

namespace dao {

// 1. A Database's connection lives in a Conn from its open to its Close.
// 2. Close hands a Conn that no request changed in a lasting way (no open transaction after the
//    rollback, no temporary tables, views, indexes, triggers or virtual tables, no pragma
//    writes, no attached files) to the cache; its last inserted row id is forgotten first.
// 3. The next OpenDatabase of the same path takes it back when the file at the path is still
//    the one the connection has open (same device and inode: while the connection holds the file
//    open its inode cannot be reused), unchanged since the close (same size, modification and
//    change times), and the settings are unchanged; otherwise it is closed.
// 4. The file's state is taken at the opening of each request (the one stat that the replacement
//    check needs) and at a close only when the request may have written the file itself: a new
//    connection, a checkpoint of its own (which copies the WAL into the file), or a file not in
//    WAL mode. Otherwise the state the opening saw is the state at the close, so a change by
//    anyone else during the request shows at the next opening and the file is opened afresh.
struct Conn {
  sqlite3* db = nullptr;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // The file's size and times when the connection went into the cache: a file written in place
  // by anyone else since (a copy over it, a restore) is opened afresh too.
  off_t size = 0;
  // Its permissions then: a file made read-only or writable since is opened afresh, even when
  // the change came within the same tick of the file system's clock as the close.
  mode_t mode = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  std::string settings_key;
  bool tainted = false;
  // The file's journal is WAL (as PRAGMA journal_mode=WAL reported when it was opened), and the
  // Synchronous setting the connection was opened with; while it is enlisted in a group commit
  // (group.h) it commits with NORMAL instead.
  bool wal = false;
  std::string synchronous;
  bool in_group = false;
  // BusyTimeout in milliseconds, and when the present wait for a lock began (CLOCK_MONOTONIC).
  std::int32_t busy_timeout_ms = 0;
  std::int64_t busy_since_ns = 0;
  // The lock between processes taken before a write transaction begins (writer_lock.h); null
  // when the file's lock file cannot be used or the file is opened read-only.
  std::unique_ptr<WriterLock> writer;

  // What the restrictions on client statements know (dblib/dao/guard.h). Touched by the thread
  // that uses the connection, except `interrupt`, which any thread may set.
  int own = 0;             // > 0 while the engine runs statements of its own
  std::string attach_dir;  // AttachDir as configured; empty: no ATTACH
  std::int32_t time_limit_s = 0;
  std::int64_t deadline_ns = 0;  // CLOCK_MONOTONIC; 0: the request has no time limit
  std::atomic<bool> interrupt{false};
  std::int64_t changes_base = 0;  // total_changes() of the connection when the request began
  // True while the engine holds a transaction of its own for the request (an edit block): the
  // block's statements may not end, roll back or release it.
  bool engine_transaction = false;
  // Why the current client statement was refused or interrupted (kOrdinary: it was not).
  Failure why_kind = Failure::kOrdinary;
  std::string why;
  // Set by the authorizer when a statement prepared since the last reset does more than read
  // and change rows; such a statement is never kept for reuse.
  bool plain = true;
  bool state_known = false;  // size and times above were taken at a close
  bool wrote_file = false;   // this request checkpointed into the file
  ConnCache cache;           // statements and translations kept for this connection
};

// Opens (or, with `create`, creates) the file at `path` and applies the settings. Raises Error
// with the reason when it cannot be opened or is no database.
Conn* OpenConn(const std::string& path, bool create, const Settings& s);
// Takes a cached connection for `path` made with the same settings (`settings_key`, as
// Settings::Key gives it) of a file unchanged since its close, or null; `seen` is the file's
// state at this opening. Stale entries for the path are closed.
Conn* TakeCached(const std::string& path, const std::string& settings_key, const FileState& seen);
// Closes every cached connection of `path`.
void DropCached(const std::string& path);
// Returns a connection after Close: rolled back, then cached when it is clean, closed otherwise.
void ReleaseConn(Conn* c, bool cache);
// Closes the connection and releases the Conn. Null is accepted.
void CloseConn(Conn* c);

// The name SQLite is given for a path: a path beginning with "file:" is no URI.
std::string FilePath(const std::string& path);
// Runs SQL of the engine's own on `db`; raises Error with SQLite's message on failure. With
// `first_value`, that receives the first column of the first row the SQL returns (if any).
void ExecOn(sqlite3* db, const std::string& sql, std::string* first_value = nullptr);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_CONNECTION_H_
