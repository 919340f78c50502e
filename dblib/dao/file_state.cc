#include "dblib/dao/file_state.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "dblib/dao/connection.h"

namespace dao {

namespace {

struct KnownFiles {
  std::mutex mu;
  std::set<std::string> paths;
};

KnownFiles& Known() {
  static KnownFiles known;
  return known;
}

constexpr const char* kSideSuffixes[] = {"-wal", "-shm"};

// 0 when this process may write the file at `file`, else the errno of the refusal (ENOENT for a
// missing file).
int WriteRefusal(const std::string& file) {
  return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::string Refusal(const char* what, const std::string& file, int err) {
  return std::string(what) + " " + file +
         (err == EROFS ? " is on a read-only file system" : " cannot be written");
}

}  // namespace

void NoteDatabaseFile(const std::string& path) {
  KnownFiles& k = Known();
  std::lock_guard<std::mutex> lock(k.mu);
  k.paths.insert(path);
}

bool KnownDatabaseFile(const std::string& path) {
  KnownFiles& k = Known();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.paths.count(path) != 0;
}

void DatabaseFileGone(const std::string& path) { DropCached(path); }

void MendSideFiles(const std::string& path) {
  std::string file = FilePath(path);
  struct stat db {};
  if (::stat(file.c_str(), &db) != 0 || !S_ISREG(db.st_mode) || WriteRefusal(file) != 0) return;
  for (const char* suffix : kSideSuffixes) {
    std::string side = file + suffix;
    struct stat st {};
    if (::stat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() || WriteRefusal(side) != EACCES) continue;
    // The permissions SQLite gives a side file it creates: the database file's read and write
    // bits (and the owner's, which this process is). Only bits change; contents and owner stay.
    ::chmod(side.c_str(), (db.st_mode & 0666) | 0600);
  }
}

std::string ReadOnlyReason(sqlite3* db, const std::string& path) {
  std::string file = FilePath(path);
  if (int err = WriteRefusal(file); err != 0 && err != ENOENT)
    return Refusal("the database file", file, err);
  for (const char* suffix : kSideSuffixes) {
    std::string side = file + suffix;
    if (int err = WriteRefusal(side); err != 0 && err != ENOENT)
      return Refusal("its side file", side, err);
  }
  if (db != nullptr && sqlite3_db_readonly(db, "main") == 1)
    return "the database was opened read-only";
  return std::string();
}

bool IsReadOnlyFault(const std::string& message) {
  return message == sqlite3_errstr(SQLITE_READONLY);
}

bool IsFileFault(const std::string& message) {
  for (int code : {SQLITE_FULL, SQLITE_IOERR, SQLITE_CANTOPEN})
    if (message == sqlite3_errstr(code)) return true;
  return false;
}

bool IsLockFault(const std::string& message) { return message == sqlite3_errstr(SQLITE_BUSY); }

}  // namespace dao
