// backup: a consistent copy of a database file while other connections (the running server's
// worker, in this or another process) keep reading and writing it.
//
// The copy is made from a connection of its own with SQLite's online backup API, a limited
// number of pages per step:
//  1. the source is opened read-write but never written (a WAL file needs its shared memory), and
//     when its journal is WAL a read transaction is held from the first step to the last, so the
//     copy is the one snapshot that transaction sees: every transaction committed before it
//     began, nothing after. Writers are not held up by it (WAL readers block no writer); a
//     checkpoint cannot pass the snapshot until the copy is done, so the WAL may grow meanwhile;
//  2. a source whose journal is not WAL is copied with no transaction held between steps, a short
//     pause after each, so that a writer gets the file between them; a write from another
//     connection then makes SQLite start the copy again, at most kMaxRestarts times;
//  3. a step that finds the source locked (SQLITE_BUSY, SQLITE_LOCKED) waits and tries again,
//     for at most the busy time in all without progress;
//  4. the pages go to a new temporary file in the destination's directory (".<name>.tmp-<pid>-
//     <n>", mode 0600: a copy holds every row), made a plain file with a rollback journal, closed
//     and synced to disk;
//  5. the copy is opened anew, read only, and must pass PRAGMA integrity_check;
//  6. it is renamed to the destination, which an existing file blocks unless `replace` is set
//     (the check is the rename itself, so a file made meanwhile is never overwritten), and the
//     directory is synced.
// Any failure before step 6 removes the temporary file; the destination is then as it was.
//
// Every file operation but SQLite's own goes through kiv::sys::Api(), so tests can make each one
// fail. Any thread; calls for different destinations may run at once.
#ifndef KIV_DBLIB_DAO_BACKUP_H_
#define KIV_DBLIB_DAO_BACKUP_H_

#include <cstdint>
#include <functional>
#include <string>

namespace dao {

// The outcome of BackupDatabase; the numbers are _BackupDBDAO's results.
enum class BackupResult : std::int32_t {
  kDone = 1,          // the copy is at the destination, checked and synced
  kExists = -1,       // the destination exists and `replace` was not set
  kNoSource = -2,     // the source is missing or cannot be opened as a database
  kCopyFailed = -3,   // reading the source failed, or it stayed locked or kept changing
  kWriteFailed = -4,  // the copy could not be written, synced or renamed into place
  kDamaged = -5,      // the copy failed its integrity check (it is removed)
  kCancelled = -6,    // `cancel` was set during the copy (nothing is left behind)
  kBadArgument = -7,  // an empty path, or a destination that is a directory
};

struct BackupOptions {
  bool replace = false;  // an existing destination may be replaced
  std::int32_t pages_per_step = 256;
  std::int32_t busy_ms = 10000;     // longest wait for a locked source without progress
  std::function<bool()> cancelled;  // asked between steps; true ends the copy (kCancelled)
};

struct BackupOutcome {
  BackupResult result = BackupResult::kCopyFailed;
  std::string message;        // what happened, for the operator (also on success)
  std::int64_t pages = 0;     // pages copied
  std::int32_t restarts = 0;  // copies started again because the source changed
};

// Copies the database at `source` to the file `destination` as described above. Raises nothing.
BackupOutcome BackupDatabase(const std::string& source, const std::string& destination,
                             const BackupOptions& options);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_BACKUP_H_
