// kiv5 --backup FILE: a consistent copy of the configured database, taken while a server may be
// running on it, by the engine library's _BackupDBDAO from a connection of its own (the running
// server's worker is neither stopped nor asked).
//
// RunBackup reads kiv5.ini from the configuration directory (kiv::SelectConfigDir has been
// called), loads the engine library it names (Files/DBLib) and copies login/DB to `file`. It
// prints one line: the result on standard output, or "kiv5: " and why not on standard error.
// SIGINT and SIGTERM during the copy cancel it and leave nothing behind. Run by root for a
// database file that another user owns (the service's), it refuses: its connection could make
// the database's "-wal" and "-shm" files anew, owned by root, and the service could no longer
// write them. Main thread, before any other thread exists.
#ifndef KIV_SERVER_CORE_BACKUP_H_
#define KIV_SERVER_CORE_BACKUP_H_

#include <string>

namespace kiv {

// The exit statuses of kiv5 --backup (the values of sysexits.h; docs/operations.md).
inline constexpr int kBackupDone = 0;
inline constexpr int kBackupBadArgument = 64;  // EX_USAGE: FILE is empty or a directory
inline constexpr int kBackupDamaged = 65;      // EX_DATAERR: the copy failed its integrity check
inline constexpr int kBackupNoSource = 66;     // EX_NOINPUT: no database file, or not a database
inline constexpr int kBackupNoEngine = 69;     // EX_UNAVAILABLE: the engine library cannot back up
inline constexpr int kBackupExists = 73;       // EX_CANTCREAT: FILE exists and --force is not given
inline constexpr int kBackupWriteFailed = 74;  // EX_IOERR: the copy could not be written or synced
inline constexpr int kBackupTryAgain = 75;     // EX_TEMPFAIL: locked, kept changing, or cancelled
inline constexpr int kBackupNotOwner = 77;     // EX_NOPERM: run by root for another user's database
inline constexpr int kBackupNoConfig = 78;     // EX_CONFIG: kiv5.ini names no database

// The exit status for a result of _BackupDBDAO.
int BackupExitStatus(int result);

// Copies the database to `file`; an existing `file` is replaced only with `force`. Returns one
// of the statuses above.
int RunBackup(const std::string& file, bool force);

}  // namespace kiv

#endif  // KIV_SERVER_CORE_BACKUP_H_
