/*
 * Runs a backup as one pass through BackupDatabase, whose helpers hand back a BackupOutcome or an
 * SQLite code, not an exception of their own. Exec runs the small statements and Copy moves the
 * pages, each with its own wait for a locked database; SyncPath and Check then work on the
 * finished temporary file. The order matters: the copy's connection is closed before the file is
 * synced, and sync and check come before the rename, so the destination's name is not given to an
 * unchecked copy. Calls share just g_temp_counter, which keeps their temporary names apart.
 */
#include "dblib/dao/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "shared/sys.h"

namespace dao {
namespace {

constexpr std::int32_t kMaxRestarts = 100;
// The pause after each step of a source that is not in WAL mode, so a writer gets the file.
constexpr std::chrono::milliseconds kShareGap{2};
// The wait between two tries of a locked source, doubled up to kMaxBusyWait.
constexpr std::chrono::milliseconds kFirstBusyWait{1};
constexpr std::chrono::milliseconds kMaxBusyWait{50};

std::atomic<std::uint32_t> g_temp_counter{0};

// Reads errno, so it must be called right after the failed call, before another one can change it.
std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Closes a connection when the scope ends (null is fine).
struct Db {
  sqlite3* handle = nullptr;
  ~Db() { Close(); }
  // Returns SQLite's code so that a caller can see a failed close; the handle is cleared first, so
  // the destructor then does nothing.
  int Close() {
    int rc = SQLITE_OK;
    if (handle != nullptr) rc = sqlite3_close(handle);
    handle = nullptr;
    return rc;
  }
};

bool IsBusy(int rc) {
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, which is SQLITE_BUSY.
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Runs `sql`, retrying while the database is locked, for at most `busy_ms` in all. The rows'
// first column goes to *rows when given.
int Exec(sqlite3* db, const char* sql, std::int32_t busy_ms, std::string* rows = nullptr) {
  auto wait = kFirstBusyWait;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  for (;;) {
    // A try that met a lock midway may have left rows behind; they go, so that the next try does
    // not add to them.
    if (rows != nullptr) rows->clear();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (rows != nullptr) {
          const unsigned char* text = sqlite3_column_text(stmt, 0);
          if (!rows->empty()) rows->push_back('\n');
          if (text != nullptr) rows->append(reinterpret_cast<const char*>(text));
        }
        // SQLITE_ROW is turned into SQLITE_OK to keep the loop stepping; any code but ROW and DONE
        // ends it and is what the caller gets.
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
        break;
      }
    }
    // Finalizing is harmless when the prepare failed and left stmt null. The code returned is that
    // of the prepare or step, not of this call.
    sqlite3_finalize(stmt);
    // The deadline is looked at after a try, so the statement is tried at least once even with
    // busy_ms at 0. The sleeps run 1, 2, 4, 8, 16, 32 and then 50 ms.
    if (!IsBusy(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, kMaxBusyWait);
  }
}

// Syncs the file or directory at `path` through the seam.
bool SyncPath(const std::string& path, bool directory, std::string* error) {
  auto& api = kiv::sys::Api();
  int fd = api.open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0), 0);
  if (fd < 0) {
    *error = Errno("cannot open", path);
    return false;
  }
  bool ok = api.fsync(fd) == 0;
  // The message is built before close, which could overwrite errno.
  if (!ok) *error = Errno("cannot sync", path);
  api.close(fd);
  return ok;
}

// Removes the temporary copy and any side file SQLite may have left beside it.
void RemoveTemp(const std::string& temp) {
  auto& api = kiv::sys::Api();
  // The empty suffix stands for the copy itself. Results are ignored, since the side files are
  // often not there.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    api.unlink((temp + suffix).c_str());
  }
}

BackupOutcome Fail(BackupResult result, std::string message) {
  BackupOutcome outcome;
  outcome.result = result;
  outcome.message = std::move(message);
  return outcome;
}

// Steps 1 to 3 of the header: copies `src` into the open `dest`.
BackupOutcome Copy(sqlite3* src, sqlite3* dest, bool wal, const BackupOptions& options) {
  BackupOutcome outcome;
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", src, "main");
  if (backup == nullptr) {
    return Fail(BackupResult::kCopyFailed,
                std::string("cannot begin the copy: ") + sqlite3_errmsg(dest));
  }
  // A count of 0 would make no progress and a negative one makes SQLite copy all that is left in a
  // single step, so both fall back to 256.
  const int pages = options.pages_per_step > 0 ? options.pages_per_step : 256;
  auto wait = kFirstBusyWait;
  auto busy_since = std::chrono::steady_clock::time_point{};
  bool busy = false;
  std::int64_t copied = 0;
  int rc = SQLITE_OK;
  for (;;) {
    // Asked before every step and also before every retry of a locked source, so a long wait can
    // be cancelled too. Each early return must finish the backup object first, which also releases
    // what it holds on both connections.
    if (options.cancelled && options.cancelled()) {
      sqlite3_backup_finish(backup);
      return Fail(BackupResult::kCancelled, "the backup was cancelled");
    }
    rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_DONE) break;
    if (IsBusy(rc)) {
      const auto now = std::chrono::steady_clock::now();
      // The clock starts at the first busy step of a run and a successful step ends the run, so
      // busy_ms limits one stretch without progress and not the whole copy.
      if (!busy) busy_since = now;
      busy = true;
      // Leaves rc at the busy code, from which the message below says that the database stayed
      // locked.
      if (now - busy_since >= std::chrono::milliseconds(options.busy_ms)) break;
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, kMaxBusyWait);
      continue;
    }
    if (rc != SQLITE_OK) break;
    busy = false;
    wait = kFirstBusyWait;
    // A restart shows as a progress count that falls. With 1000 pages and 256 per step, two steps
    // leave 488 remaining, so 512 are copied; if the next step begins again it leaves 744, and 256
    // is less than 512. The 101st such fall gives up.
    const std::int64_t now_copied = static_cast<std::int64_t>(sqlite3_backup_pagecount(backup)) -
                                    sqlite3_backup_remaining(backup);
    if (now_copied < copied && ++outcome.restarts > kMaxRestarts) {
      sqlite3_backup_finish(backup);
      return Fail(BackupResult::kCopyFailed,
                  "the database kept changing; the copy was started again " +
                      std::to_string(kMaxRestarts) + " times");
    }
    copied = now_copied;
    if (!wal) std::this_thread::sleep_for(kShareGap);
  }
  // Must be read before sqlite3_backup_finish, which frees the backup object.
  outcome.pages = sqlite3_backup_pagecount(backup);
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finish != SQLITE_OK) {
    // The step's own error comes first; the code from finish counts when the steps reached
    // SQLITE_DONE.
    const int code = rc != SQLITE_DONE ? rc : finish;
    return Fail(BackupResult::kCopyFailed,
                std::string("the copy failed: ") +
                    (IsBusy(code) ? "the database stayed locked" : sqlite3_errstr(code)) + " (" +
                    sqlite3_errmsg(dest) + ")");
  }
  outcome.result = BackupResult::kDone;
  return outcome;
}

// Step 5: the copy at `path` passes PRAGMA integrity_check.
BackupOutcome Check(const std::string& path, std::int32_t busy_ms) {
  Db db;
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return Fail(BackupResult::kDamaged,
                "cannot open the copy to check it: " + std::string(sqlite3_errmsg(db.handle)));
  }
  std::string rows;
  const int rc = Exec(db.handle, "PRAGMA integrity_check", busy_ms, &rows);
  if (rc != SQLITE_OK) {
    return Fail(BackupResult::kDamaged,
                std::string("the integrity check could not run: ") + sqlite3_errmsg(db.handle));
  }
  // A sound database gives the single row "ok"; otherwise each problem is a row, joined by
  // newlines in Exec and cut to 500 bytes for the message.
  if (rows != "ok") {
    if (rows.size() > 500) rows = rows.substr(0, 500) + "...";
    return Fail(BackupResult::kDamaged, "the copy failed its integrity check: " + rows);
  }
  BackupOutcome outcome;
  outcome.result = BackupResult::kDone;
  return outcome;
}

}  // namespace

BackupOutcome BackupDatabase(const std::string& source, const std::string& destination,
                             const BackupOptions& options) {
  auto& api = kiv::sys::Api();
  if (source.empty() || destination.empty() || destination.back() == '/') {
    return Fail(BackupResult::kBadArgument, "no database or no destination file given");
  }
  if (kiv::sys::IsDirectory(destination)) {
    return Fail(BackupResult::kBadArgument, destination + " is a directory");
  }
  struct stat st {};
  // Spares the work of a copy that could not be placed. A file that appears later is still caught
  // by rename_noreplace.
  if (!options.replace && api.stat(destination.c_str(), &st) == 0) {
    return Fail(BackupResult::kExists, destination + " exists (it is replaced only when asked)");
  }
  if (!kiv::sys::FileExists(source)) {
    return Fail(BackupResult::kNoSource, "the database " + source + " does not exist");
  }

  // 1. The source, never written through this connection.
  Db src;
  // Without SQLITE_OPEN_CREATE, a source that vanished since the check above fails to open instead
  // of being created empty.
  if (sqlite3_open_v2(source.c_str(), &src.handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return Fail(BackupResult::kNoSource, "cannot open the database " + source + ": " +
                                             std::string(sqlite3_errmsg(src.handle)));
  }
  sqlite3_busy_timeout(src.handle, options.busy_ms);
  std::string mode;
  // Opening does not yet read the file, so one that is not a database can first show itself here,
  // as SQLITE_NOTADB.
  int rc = Exec(src.handle, "PRAGMA journal_mode", options.busy_ms, &mode);
  if (rc != SQLITE_OK) {
    return Fail(rc == SQLITE_NOTADB ? BackupResult::kNoSource : BackupResult::kCopyFailed,
                "cannot read the database " + source + ": " + sqlite3_errmsg(src.handle));
  }
  const bool wal = sqlite3_stricmp(mode.c_str(), "wal") == 0;
  if (wal) {
    // BEGIN alone takes no snapshot; the SELECT after it does. The transaction outlives both
    // statements and stays open until the COMMIT below, or until src is closed on an early return.
    rc = Exec(src.handle, "BEGIN", options.busy_ms);
    if (rc == SQLITE_OK)
      rc = Exec(src.handle, "SELECT 1 FROM sqlite_schema LIMIT 1", options.busy_ms);
    if (rc != SQLITE_OK) {
      return Fail(BackupResult::kCopyFailed,
                  "cannot begin reading " + source + ": " + sqlite3_errmsg(src.handle));
    }
  }

  // 4. The temporary file, made here so that nothing else of that name is ever used.
  std::string dir = kiv::sys::DirName(destination);
  // Relies on dir being the leading part of destination, slash included: with "data/" and
  // "data/a.db" the copy is named like "data/.a.db.tmp-4242-0". Staying in the same directory lets
  // the final rename work without crossing file systems.
  const std::string base = destination.substr(dir.size());
  const std::string temp = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_temp_counter.fetch_add(1));
  // O_EXCL makes the call fail if the name is taken, even by a symbolic link. The descriptor is
  // closed at once, because SQLite opens the file by its path.
  int fd = api.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(BackupResult::kWriteFailed, Errno("cannot create", temp));
  api.close(fd);

  BackupOutcome outcome;
  {
    Db dest;
    if (sqlite3_open_v2(temp.c_str(), &dest.handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      outcome = Fail(BackupResult::kWriteFailed,
                     "cannot open " + temp + ": " + std::string(sqlite3_errmsg(dest.handle)));
    } else {
      // The temporary file needs no journal of its own: a failed copy is thrown away whole.
      Exec(dest.handle, "PRAGMA journal_mode=OFF", options.busy_ms);
      // SQLite need not sync as it writes, since SyncPath syncs the whole file once it is closed.
      Exec(dest.handle, "PRAGMA synchronous=OFF", options.busy_ms);
      outcome = Copy(src.handle, dest.handle, wal, options);
      // A copy of a WAL database says WAL in its header; the copy is made a plain file, so that
      // it is whole without side files. Opening it later makes it WAL again.
      if (outcome.result == BackupResult::kDone &&
          Exec(dest.handle, "PRAGMA journal_mode=DELETE", options.busy_ms) != SQLITE_OK) {
        outcome = Fail(BackupResult::kWriteFailed,
                       std::string("cannot finish the copy: ") + sqlite3_errmsg(dest.handle));
      }
      // Closed by hand because the destructor would drop the code. An earlier failure keeps its
      // own message.
      if (dest.Close() != SQLITE_OK && outcome.result == BackupResult::kDone) {
        outcome = Fail(BackupResult::kWriteFailed, "cannot close the copy " + temp);
      }
    }
  }
  // Ends the snapshot before the sync and the integrity check, so that checkpoints are not held
  // back during them.
  if (wal) Exec(src.handle, "COMMIT", options.busy_ms);
  src.Close();

  std::string error;
  if (outcome.result == BackupResult::kDone && !SyncPath(temp, false, &error)) {
    outcome = Fail(BackupResult::kWriteFailed, error);
  }
  if (outcome.result == BackupResult::kDone) {
    BackupOutcome checked = Check(temp, options.busy_ms);
    if (checked.result != BackupResult::kDone) {
      // Check knows no page count, so the copy's is carried over into the failed outcome.
      checked.pages = outcome.pages;
      outcome = checked;
    }
  }
  // Failures since the temporary file was opened meet here, with both connections closed before
  // the files are removed.
  if (outcome.result != BackupResult::kDone) {
    RemoveTemp(temp);
    return outcome;
  }

  // 6. Into place, then the directory entry made durable.
  rc = options.replace ? api.rename(temp.c_str(), destination.c_str())
                       : api.rename_noreplace(temp.c_str(), destination.c_str());
  if (rc != 0) {
    const bool exists = errno == EEXIST;
    outcome = Fail(exists ? BackupResult::kExists : BackupResult::kWriteFailed,
                   exists ? destination + " exists (it is replaced only when asked)"
                          : Errno("cannot rename the copy to", destination));
    RemoveTemp(temp);
    return outcome;
  }
  // The rename has already happened, so the new file stays in place although the result is
  // kWriteFailed.
  if (!SyncPath(dir.empty() ? "." : dir, true, &error)) {
    outcome.result = BackupResult::kWriteFailed;
    outcome.message = destination + " is written but its directory could not be synced: " + error;
    return outcome;
  }
  outcome.message = "backup of " + source + " written to " + destination + ": " +
                    std::to_string(outcome.pages) + " pages, integrity check ok";
  return outcome;
}

}  // namespace dao
