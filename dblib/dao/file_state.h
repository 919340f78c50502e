// file_state: what the engine knows of its database files beyond one connection: which files it
// has opened in this process, the write permissions of a file and of its WAL side files
// ("-wal", "-shm"), and the mending of side files left read-only.
//
// 1. A file that was opened or created once is remembered (per path text, process-wide, for the
//    life of the process): when it is missing afterwards, it was deleted under the server, and
//    creating a new, empty database in its place would hide that loss.
// 2. SQLite creates the side files with the permissions of the database file. A request that
//    comes while the database file is read-only leaves them read-only; once the database file is
//    writable again they would keep every connection read-only. Before a fresh open, side files
//    of a writable database file that this process may not write are given the database file's
//    permissions again (only files this process owns; the contents are never touched).
// 3. ReadOnlyReason tells why a write was refused, for daomsg.log.
// All functions may be called from any thread; the remembered paths are guarded by a lock.
#ifndef KIV_DBLIB_DAO_FILE_STATE_H_
#define KIV_DBLIB_DAO_FILE_STATE_H_

#include <string>

struct sqlite3;

namespace dao {

// Remembers that the database file at `path` has been opened or created by this process.
void NoteDatabaseFile(const std::string& path);
// True when the database file at `path` was opened or created before by this process.
bool KnownDatabaseFile(const std::string& path);
// Called when the database file at `path` is missing: closes the connections the cache keeps to
// the file that was there, so that the server holds no deleted file open (its disk space is
// freed). SQLite leaves the side files of a file deleted under it (its -wal may hold committed
// transactions of that file); they are not touched.
void DatabaseFileGone(const std::string& path);

// Step 2 above, for the database file at `path`. Does nothing when the file is missing or is not
// writable itself; a side file whose permissions cannot be changed is left as it is (the write
// then fails and ReadOnlyReason names that file).
void MendSideFiles(const std::string& path);

// Why writes to the database at `path` on connection `db` are refused: the database file or a
// side file this process may not write, or a connection opened read-only. Empty when none of
// them holds. `db` may be null.
std::string ReadOnlyReason(sqlite3* db, const std::string& path);

// True when `message` (a failure's text) is SQLite's for a write refused because a file is
// read-only.
bool IsReadOnlyFault(const std::string& message);
// True when `message` is SQLite's for a full disk or a failed read or write of a file, which the
// statement itself could not have caused.
bool IsFileFault(const std::string& message);

// True when `message` is SQLite's text for a lock that another connection held past the busy
// timeout (SQLITE_BUSY): the statement did not run.
bool IsLockFault(const std::string& message);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_FILE_STATE_H_
