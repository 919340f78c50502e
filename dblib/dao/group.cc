#include "dblib/dao/group.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "dblib/dao/connection.h"
#include "dblib/dao/guard.h"
#include "dblib/dao/writer_lock.h"

// Why one sync of the WAL at the end makes every commit of the group durable:
//
//  1. A connection in WAL mode commits by appending the transaction's frames to the WAL, the last
//     one marked as a commit. With synchronous=FULL it then syncs the WAL; with NORMAL it does
//     not, and that is the only difference: the frames, their order and their checksums are the
//     same, so each block stays atomic, and a crash can only lose commits from the end of the WAL
//     (the frames after the last one on disk fail their checksum and are ignored at recovery),
//     never corrupt the file.
//  2. End syncs the WAL through SQLite's own handle of it (SQLITE_FCNTL_JOURNAL_POINTER gives the
//     open WAL file; its xSync is the very call a FULL commit makes). A sync covers the file, not
//     the descriptor: every frame written to it by now, through any connection, is on disk when
//     it returns. SQLite's handle also syncs the directory once after creating the WAL file.
//  3. A checkpoint during the group (SQLite runs one at a commit when the WAL passes its size)
//     syncs the WAL before it copies frames into the database file and the database file after,
//     at NORMAL as at FULL: what it copied is durable in the database file itself.
//  4. A WAL reset during the group (a writer starts again at the beginning of the WAL once a
//     checkpoint has copied all of it) overwrites only frames that point 3 made durable; the new
//     frames are in the same open WAL file and are synced by point 2.
//  5. A connection closed during the group (ConnectionCache=0, an evicted or tainted
//     connection): the last connection of a file checkpoints and deletes the WAL on close, which
//     point 3 makes durable; but one that is not the last (another process has the file open)
//     leaves the WAL behind unsynced. So Leave syncs an enlisted connection before it closes,
//     and a failure there fails the group. A WAL file deleted during the group had been
//     checkpointed completely first (point 3); its successor was made by a connection that was
//     handed out during the group, so it is enlisted and synced too.
//  6. Only edit blocks run while a group is open: their statements run inside one transaction,
//     where SQLite refuses to change the journal mode or the synchronous setting, so an enlisted
//     connection stays in WAL mode until End. (A pragma write taints the connection, which is
//     then closed at its release: point 5.)
//  7. End runs between requests: no enlisted connection is inside a transaction, so setting
//     synchronous back (refused inside one) takes effect before its next commit.
//
// So when End returns 1 every commit made since Begin is on disk, and only then may the caller
// say "All Ok" for any of them.
//
// Flush after Seal, while requests run (the same sync on another thread):
//  8. Seal takes the WAL file handles on the thread of the requests, between two of them (asking
//     SQLite for them needs the connection). The handle lives as long as its connection; a
//     connection is closed only after Leave, which waits for a Flush under way (g_flush_mu), so
//     a Flush never syncs a closed handle.
//  9. The sync (fdatasync of the descriptor) is safe beside the requests' writes to the same file:
//     the system orders them, and the sync covers every frame written before it began, so every
//     commit made before the seal; commits after the seal may or may not be covered, and wait
//     for the next Flush or End. Points 3 to 5 hold as before: a checkpoint or a WAL reset in
//     between makes durable what it moves or overwrites first.
// 10. Between a Seal and its Flush the connections stay enlisted: the requests after the seal
//     commit with synchronous=NORMAL too, and a later Flush or End makes them durable.

namespace dao::group {
namespace {

constexpr int kSlots = 32;

// Constant-initialised and trivially destroyed: valid during the whole unloading of the library,
// when the connection cache closes its connections (and calls Leave).
constinit std::mutex g_mu;
// Held by Flush for its whole length and by Leave, End and Seal before g_mu (never the other
// way round), so that no handle is synced while its connection closes. The sealed handles are
// changed only under both locks.
constinit std::mutex g_flush_mu;
constinit sqlite3_file* g_sealed[kSlots] = {};  // WAL files noted by Seal, for Flush
constinit Conn* g_sealed_conns[kSlots] = {};
constinit bool g_open = false;
constinit bool g_failed = false;
constinit Conn* g_conns[kSlots] = {};
constinit char g_fail_path[512] = {};
constinit char g_fail_reason[256] = {};

void Copy(char* to, std::size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

// Runs a pragma of the engine's own on `c`: unchecked by the authorizer, and not counted as a
// pragma write of the request's (which would keep the connection from the cache).
bool OwnPragma(Conn* c, const std::string& sql) {
  const bool tainted = c->tainted;
  bool ok;
  {
    OwnStatements own(c);
    ok = sqlite3_exec(c->db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  c->tainted = tainted;
  return ok;
}

// Syncs the WAL file of `c` (see point 2). False, with SQLite's message in *reason, on failure.
bool SyncWal(Conn* c, std::string* reason) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(c->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file);
  if (rc == SQLITE_OK) {
    // No WAL file open on this connection: it has written nothing.
    if (file == nullptr || file->pMethods == nullptr) return true;
    rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    if (rc == SQLITE_OK) return true;
  }
  *reason = std::string(sqlite3_errstr(rc)) + " (" + std::to_string(rc) + ")";
  return false;
}

void NoteFailure(const Conn* c, const std::string& reason) {
  if (g_failed) return;  // the first failure is the one reported
  g_failed = true;
  Copy(g_fail_path, sizeof g_fail_path, c->path);
  Copy(g_fail_reason, sizeof g_fail_reason, reason);
}

}  // namespace

bool Syncs(const std::string& synchronous) {
  return synchronous == "FULL" || synchronous == "EXTRA";
}

std::int32_t Begin(const Settings& current) {
  if (!Syncs(current.synchronous)) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) {
    g_open = true;
    g_failed = false;
  }
  KeepWriterLocks();
  return 1;
}

bool IsOpen() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_open;
}

void Enlist(Conn* c) {
  if (c == nullptr || c->in_group || !c->wal || !Syncs(c->synchronous)) return;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) return;
  for (Conn*& slot : g_conns) {
    if (slot != nullptr) continue;
    // Without a free slot, or when the pragma is refused, the connection is not enlisted and
    // commits with its own setting: durable at every commit, as without a group.
    if (!OwnPragma(c, "PRAGMA synchronous=NORMAL")) return;
    slot = c;
    c->in_group = true;
    return;
  }
}

void Leave(Conn* c) {
  if (c == nullptr || !c->in_group) return;
  std::lock_guard<std::mutex> flushing(g_flush_mu);
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_sealed_conns[i] != c) continue;
    g_sealed_conns[i] = nullptr;
    g_sealed[i] = nullptr;
  }
  std::string reason;
  if (!SyncWal(c, &reason)) NoteFailure(c, reason);
  for (Conn*& slot : g_conns) {
    if (slot == c) slot = nullptr;
  }
  c->in_group = false;
}

namespace {

void ClearSealed() {
  for (int i = 0; i < kSlots; ++i) {
    g_sealed[i] = nullptr;
    g_sealed_conns[i] = nullptr;
  }
}

// Under both locks: puts every enlisted connection back to its setting, syncing each first when
// `sync`, and closes the group.
std::int32_t Close(bool sync, std::string* path, std::string* reason) {
  for (Conn*& slot : g_conns) {
    Conn* c = slot;
    if (c == nullptr) continue;
    std::string why;
    if (sync && !SyncWal(c, &why)) NoteFailure(c, why);
    // Refused only inside a transaction (point 7 says there is none): then the connection must
    // not be handed on with commits that do not sync; it is closed at its release instead.
    if (!OwnPragma(c, "PRAGMA synchronous=" + c->synchronous)) c->tainted = true;
    c->in_group = false;
    slot = nullptr;
  }
  ClearSealed();
  g_open = false;
  const bool failed = g_failed;
  g_failed = false;
  if (!failed || !sync) return 1;
  *path = g_fail_path;
  *reason = g_fail_reason;
  return -1;
}

}  // namespace

// The seal and the end release the writer locks the group's connections kept (writer_lock.h
// rule 6) first: another process may write while this one syncs.
std::int32_t End(std::string* path, std::string* reason) {
  ReleaseKeptWriterLocks(true);
  std::lock_guard<std::mutex> flushing(g_flush_mu);
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) return 0;
  return Close(true, path, reason);
}

std::int32_t EndUnsynced() {
  ReleaseKeptWriterLocks(true);
  std::lock_guard<std::mutex> flushing(g_flush_mu);
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) return 0;
  std::string path, reason;
  return Close(false, &path, &reason);
}

std::int32_t Seal() {
  ReleaseKeptWriterLocks(false);
  std::lock_guard<std::mutex> flushing(g_flush_mu);
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) return 0;
  ClearSealed();
  for (int i = 0; i < kSlots; ++i) {
    Conn* c = g_conns[i];
    if (c == nullptr) continue;
    sqlite3_file* file = nullptr;
    const int rc = sqlite3_file_control(c->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file);
    // No WAL file open on this connection: it has written nothing. A handle SQLite would not
    // give (noted as none) fails the flush: its commits cannot be made durable there.
    if (rc == SQLITE_OK && (file == nullptr || file->pMethods == nullptr)) continue;
    g_sealed[i] = rc == SQLITE_OK ? file : nullptr;
    g_sealed_conns[i] = c;
  }
  return 1;
}

std::int32_t Flush(std::string* path, std::string* reason) {
  std::lock_guard<std::mutex> flushing(g_flush_mu);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_open) return 0;
  }
  // The syncs run without g_mu, so that the requests going on meanwhile can enlist connections.
  const Conn* failed_conn = nullptr;
  std::string why;
  for (int i = 0; i < kSlots; ++i) {
    if (g_sealed_conns[i] == nullptr) continue;
    sqlite3_file* file = g_sealed[i];
    const int rc =
        file != nullptr ? file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) : SQLITE_IOERR_FSYNC;
    if (rc != SQLITE_OK && failed_conn == nullptr) {
      failed_conn = g_sealed_conns[i];
      why = std::string(sqlite3_errstr(rc)) + " (" + std::to_string(rc) + ")";
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  ClearSealed();
  if (failed_conn != nullptr) NoteFailure(failed_conn, why);
  if (!g_failed) return 1;
  g_failed = false;
  *path = g_fail_path;
  *reason = g_fail_reason;
  return -1;
}

}  // namespace dao::group
