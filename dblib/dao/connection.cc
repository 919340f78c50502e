#include "dblib/dao/connection.h"

#include <sqlite3.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dblib/dao/engine.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/group.h"
#include "dblib/dao/guard.h"
#include "dblib/jet/jet.h"
#include "shared/sys.h"

namespace dao {

namespace {

// The cached connections. Closed when the library is unloaded (or the process ends), so that
// every file is closed properly and its WAL checkpointed.
struct ConnCache {
  std::mutex mu;
  std::vector<Conn*> items;
  ~ConnCache() {
    for (Conn* c : items) CloseConn(c);
  }
};
ConnCache g_conn_cache;
std::atomic<long> g_cache_hits{0};
std::mutex& g_cache_mu = g_conn_cache.mu;
std::vector<Conn*>& g_cache = g_conn_cache.items;
constexpr std::size_t kCacheSlots = 4;

// SQLite's own threshold for copying the WAL back into the database file.
constexpr int kCheckpointPages = 1000;

// The checkpoint SQLite would make after a commit, noted: the database file itself changes.
int WalHook(void* user, sqlite3* db, const char* name, int pages) {
  if (pages >= kCheckpointPages) {
    static_cast<Conn*>(user)->wrote_file = true;
    sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

// The first column of the first row of `sql`, as text ("" without a row); raises on failure.
std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    throw Error(sqlite3_errmsg(db));
  }
  int rc = sqlite3_step(st);
  std::string out;
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (t != nullptr) out = reinterpret_cast<const char*>(t);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    throw Error(msg);
  }
  sqlite3_finalize(st);
  return out;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t MonotonicNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// SQLite's busy handler: called while another connection (another server process, a backup)
// holds the lock a statement needs; 1 tries again, 0 fails the statement with SQLITE_BUSY.
//  1. The first call of a wait notes its start; the wait ends after BusyTimeout, at the
//     request's time limit, or when the request is interrupted.
//  2. The first kBusyYields tries only yield the processor, the later ones sleep 20 us growing
//     to 200 us: a write lock of another process is held for the length of one transaction
//     (tens of microseconds), and a waiter that sleeps for SQLite's own steps (1, 2, 5 ... 100
//     ms) leaves the freed lock unused while the others take it in turn.
constexpr int kBusyYields = 16;

int WaitForLock(void* arg, int count) {
  Conn* c = static_cast<Conn*>(arg);
  const std::int64_t now = MonotonicNs();
  if (count == 0) c->busy_since_ns = now;
  if (now - c->busy_since_ns >= static_cast<std::int64_t>(c->busy_timeout_ms) * 1000000) return 0;
  if (c->interrupt.load() || (c->deadline_ns != 0 && now >= c->deadline_ns)) return 0;
  if (count < kBusyYields) {
    ::sched_yield();
    return 1;
  }
  const long sleep_us = std::min(20L << std::min(count - kBusyYields, 4), 200L);
  struct timespec pause = {0, sleep_us * 1000};
  ::nanosleep(&pause, nullptr);
  return 1;
}

}  // namespace

void CloseConn(Conn* c) {
  if (c == nullptr) return;
  group::Leave(c);  // commits of an open group are made durable before the connection goes
  ForgetWriterLock(c);
  c->cache.Clear();  // kept statements first: the connection closes only without any
  if (c->db != nullptr) {
    jet::ForgetConnection(c->db);
    sqlite3_close_v2(c->db);
  }
  delete c;
}

FileState StatPath(const std::string& path) {
  FileState f;
  struct stat st {};
  if (::stat(FilePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  f.regular = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mode = st.st_mode;
  f.mtime = st.st_mtim;
  f.ctime = st.st_ctim;
  return f;
}

FileState WatchedStatPath(const std::string& path) {
  // The last database file looked at: the server opens one, request after request.
  static std::mutex mu;
  static std::string kept_path;
  static kiv::sys::PathWatch watch;
  static FileState kept;
  static bool watchable = false;
  std::lock_guard<std::mutex> lock(mu);
  const std::string name = FilePath(path);
  // 1. A path that could not be watched is looked at every time, without trying again (the
  //    attempt costs more than the look).
  // 2. With a watch and no notice the last look's answer stands.
  // 3. Otherwise the watch is armed (again) before the stat, so that any change after the stat
  //    brings a notice.
  if (kept_path == name && !watchable) return StatPath(path);
  if (kept_path == name && watch.Watching() && !watch.Changed()) return kept;
  kept_path = name;
  watchable = watch.Set(name);
  kept = StatPath(path);
  return kept;
}

// SQLite takes a name beginning with "file:" as a URI when URIs are enabled; a path is a path.
std::string FilePath(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

void ExecOn(sqlite3* db, const std::string& sql, std::string* first_value) {
  char* err = nullptr;
  auto first = [](void* out, int n, char** values, char**) {
    auto* value = static_cast<std::string*>(out);
    if (value != nullptr && value->empty() && n > 0 && values[0] != nullptr) *value = values[0];
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), first, first_value, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw Error(msg);
  }
}

// Opens (or creates) a connection and applies the engine's settings.
Conn* OpenConn(const std::string& path, bool create, const Settings& s) {
  auto* c = new Conn;
  c->path = path;
  c->settings_key = s.Key();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  std::string file = FilePath(path);
  MendSideFiles(path);
  int rc = sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr);
  try {
    if (rc != SQLITE_OK)
      throw Error(std::string("Could not open file '") + path +
                  "': " + (c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(c->db, 0);
    c->busy_timeout_ms = s.busy_timeout_ms;
    if (s.busy_timeout_ms > 0) sqlite3_busy_handler(c->db, WaitForLock, c);
    // Reading the journal mode reads the file's header: a file that is no database fails here.
    try {
      c->wal = sqlite3_stricmp(QueryText(c->db, "PRAGMA journal_mode=WAL").c_str(), "wal") == 0;
    } catch (const Error&) {
      int code = sqlite3_errcode(c->db);
      if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
        throw Error("Unrecognized database format '" + path + "'.");
      if (code != SQLITE_READONLY) throw;
    }
    ExecOn(c->db, "PRAGMA synchronous=" + s.synchronous);
    c->synchronous = s.synchronous;
    if (s.foreign_keys) ExecOn(c->db, "PRAGMA foreign_keys=ON");
    // The dialect writes every name in double quotes: a name that names nothing must fail, not
    // become a text as SQLite's old fallback for double-quoted words would make it.
    if (s.jet_dialect) {
      sqlite3_db_config(c->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
      sqlite3_db_config(c->db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    }
    const jet::Region* region = jet::FindRegion(s.regional);
    if (region == nullptr) {
      std::string known;
      for (const jet::Region& r : jet::Regions())
        known += (known.empty() ? "" : ", ") + std::string(r.name);
      throw Error("Unknown regional setting '" + s.regional +
                  "' (kivdao.ini [Engine] Regional: " + known + ")");
    }
    if (jet::RegisterFunctions(c->db, *region) != SQLITE_OK)
      throw Error(std::string("Cannot register the dialect's functions: ") + sqlite3_errmsg(c->db));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      c->dev = st.st_dev;
      c->ino = st.st_ino;
    }
    sqlite3_wal_hook(c->db, WalHook, c);
    if (s.writer_lock && sqlite3_db_readonly(c->db, "main") == 0)
      c->writer = WriterLock::Open(file, s.message_log);
    // The schema version is read through a statement prepared before the guards watch.
    c->cache.CheckSchema(c->db);
    ApplyGuards(c, s);
  } catch (...) {
    CloseConn(c);
    throw;
  }
  group::Enlist(c);
  return c;
}

// Takes a cached connection for `path`, or null. Stale entries for the path are closed.
Conn* TakeCached(const std::string& path, const std::string& key, const FileState& seen) {
  std::vector<Conn*> stale;
  Conn* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    for (auto it = g_cache.begin(); it != g_cache.end();) {
      Conn* c = *it;
      if (c->path != path) {
        ++it;
        continue;
      }
      it = g_cache.erase(it);
      if (found == nullptr && seen.regular && c->dev == seen.dev && c->ino == seen.ino &&
          c->size == seen.size && c->mode == seen.mode && SameTime(c->mtime, seen.mtime) &&
          SameTime(c->ctime, seen.ctime) && c->settings_key == key)
        found = c;
      else
        stale.push_back(c);
    }
  }
  for (Conn* c : stale) CloseConn(c);
  if (found != nullptr) {
    g_cache_hits.fetch_add(1);
    group::Enlist(found);
  }
  return found;
}

void DropCached(const std::string& path) {
  std::vector<Conn*> stale;
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    for (auto it = g_cache.begin(); it != g_cache.end();) {
      if ((*it)->path == path) {
        stale.push_back(*it);
        it = g_cache.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Conn* c : stale) CloseConn(c);
}

// Returns a connection after Close: cached when it is clean, closed otherwise.
void ReleaseConn(Conn* c, bool cache) {
  if (c == nullptr) return;
  if (!sqlite3_get_autocommit(c->db)) {
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!sqlite3_get_autocommit(c->db)) cache = false;
  }
  ReleaseWriterLockIfDone(c);
  // Temporary objects and pragma writes were noted by the authorizer when they were prepared; a
  // statement still open that the connection does not keep for reuse is a request's leftover.
  for (sqlite3_stmt* st = sqlite3_next_stmt(c->db, nullptr); st != nullptr;
       st = sqlite3_next_stmt(c->db, st))
    if (!c->cache.Holds(st) || sqlite3_stmt_busy(st)) cache = false;
  // A connection that could not write stays so: the next request opens afresh, and writes again
  // once the files are writable.
  if (sqlite3_db_readonly(c->db, "main") == 1) cache = false;
  if (cache && !c->tainted && (!c->state_known || c->wrote_file || !c->wal)) {
    FileState now = StatPath(c->path);
    if (!now.regular || now.dev != c->dev || now.ino != c->ino) {
      cache = false;
    } else {
      c->size = now.size;
      c->mode = now.mode;
      c->mtime = now.mtime;
      c->ctime = now.ctime;
      c->state_known = true;
    }
  }
  c->wrote_file = false;
  if (!cache || c->tainted) {
    CloseConn(c);
    return;
  }
  Conn* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    if (g_cache.size() >= kCacheSlots) {
      evicted = g_cache.front();
      g_cache.erase(g_cache.begin());
    }
    g_cache.push_back(c);
  }
  CloseConn(evicted);
}

namespace testing {

long CacheHits() { return g_cache_hits.load(); }

int CachedConnections() {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  return static_cast<int>(g_cache.size());
}

void DropConnectionCache() {
  std::vector<Conn*> all;
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    all.swap(g_cache);
  }
  for (Conn* c : all) CloseConn(c);
}

}  // namespace testing

}  // namespace dao
