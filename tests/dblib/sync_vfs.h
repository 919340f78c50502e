// SyncVfs: a test fixture standing in for SQLite's file system layer, for what a real disk cannot
// be made to do on demand: it passes every call to the real "unix" layer, counts the syncs of
// WAL files (the flushes that make commits durable) and, when told to, fails them with an I/O
// error. Registered as the process's default, so that every connection SQLite opens after it,
// the engine library's included, goes through it.
#ifndef KIV_TESTS_DBLIB_SYNC_VFS_H_
#define KIV_TESTS_DBLIB_SYNC_VFS_H_

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace kivtest {

class SyncVfs {
 public:
  // Registers the layer as the default one; false when SQLite refuses.
  static bool Install() {
    static bool installed = [] {
      Real() = sqlite3_vfs_find(nullptr);
      if (Real() == nullptr) return false;
      static sqlite3_vfs vfs;
      vfs = *Real();
      vfs.zName = "kivtest_sync";
      vfs.szOsFile = static_cast<int>(sizeof(File)) + Real()->szOsFile;
      vfs.xOpen = Open;
      return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    return installed;
  }
  // Syncs of WAL files so far.
  static std::atomic<int>& WalSyncs() {
    static std::atomic<int> n{0};
    return n;
  }
  // While set, every sync of a WAL file fails with SQLITE_IOERR_FSYNC.
  static std::atomic<bool>& FailWalSyncs() {
    static std::atomic<bool> fail{false};
    return fail;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
  };

  static sqlite3_vfs*& Real() {
    static sqlite3_vfs* real = nullptr;
    return real;
  }
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    std::memset(file->real, 0, static_cast<std::size_t>(Real()->szOsFile));
    int rc = Real()->xOpen(Real(), name, file->real, flags, out);
    file->base.pMethods = file->real->pMethods != nullptr ? Methods() : nullptr;
    return rc;
  }

  static int Sync(sqlite3_file* f, int flags) {
    File* file = reinterpret_cast<File*>(f);
    if (file->wal) {
      WalSyncs().fetch_add(1);
      if (FailWalSyncs().load()) return SQLITE_IOERR_FSYNC;
    }
    return R(f)->pMethods->xSync(R(f), flags);
  }

  static const sqlite3_io_methods* Methods() {
    static const sqlite3_io_methods methods = {
        3,
        [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
          return R(f)->pMethods->xRead(R(f), b, n, o);
        },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
          return R(f)->pMethods->xWrite(R(f), b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); },
        Sync,
        [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); },
        [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); },
        [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); },
        [](sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); },
        [](sqlite3_file* f, int op, void* arg) {
          return R(f)->pMethods->xFileControl(R(f), op, arg);
        },
        [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); },
        [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); },
        [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
          return R(f)->pMethods->xShmMap(R(f), pg, sz, ext, p);
        },
        [](sqlite3_file* f, int o, int n, int fl) {
          return R(f)->pMethods->xShmLock(R(f), o, n, fl);
        },
        [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); },
        [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
          return R(f)->pMethods->xFetch(R(f), o, n, p);
        },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) {
          return R(f)->pMethods->xUnfetch(R(f), o, p);
        },
    };
    return &methods;
  }
};

}  // namespace kivtest

#endif  // KIV_TESTS_DBLIB_SYNC_VFS_H_
