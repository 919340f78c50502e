#include "dblib/dao/connection.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "dblib/dao/engine.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/guard.h"
#include "dblib/jet/jet.h"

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

std::string SettingsKey(const Settings& s) {
  return s.synchronous + "|" + std::to_string(s.busy_timeout_ms) + "|" +
         (s.jet_dialect ? "J" : "N") + "|" + s.attach_dir;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void CloseConn(Conn* c) {
  if (c == nullptr) return;
  if (c->db != nullptr) sqlite3_close_v2(c->db);
  delete c;
}

// SQLite takes a name beginning with "file:" as a URI when URIs are enabled; a path is a path.
std::string FilePath(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

void ExecOn(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw Error(msg);
  }
}

// Opens (or creates) a connection and applies the engine's settings.
Conn* OpenConn(const std::string& path, bool create, const Settings& s) {
  auto* c = new Conn;
  c->path = path;
  c->settings_key = SettingsKey(s);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  std::string file = FilePath(path);
  MendSideFiles(path);
  int rc = sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr);
  try {
    if (rc != SQLITE_OK)
      throw Error(std::string("Could not open file '") + path +
                  "': " + (c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(c->db, 0);
    sqlite3_busy_timeout(c->db, s.busy_timeout_ms);
    // Reading the journal mode reads the file's header: a file that is no database fails here.
    try {
      ExecOn(c->db, "PRAGMA journal_mode=WAL");
    } catch (const Error&) {
      int code = sqlite3_errcode(c->db);
      if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
        throw Error("Unrecognized database format '" + path + "'.");
      if (code != SQLITE_READONLY) throw;
    }
    ExecOn(c->db, "PRAGMA synchronous=" + s.synchronous);
    if (jet::RegisterFunctions(c->db) != SQLITE_OK)
      throw Error(std::string("Cannot register the dialect's functions: ") + sqlite3_errmsg(c->db));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      c->dev = st.st_dev;
      c->ino = st.st_ino;
    }
    ApplyGuards(c, s);
  } catch (...) {
    CloseConn(c);
    throw;
  }
  return c;
}

// Takes a cached connection for `path`, or null. Stale entries for the path are closed.
Conn* TakeCached(const std::string& path, const Settings& s) {
  std::string file = FilePath(path);
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string key = SettingsKey(s);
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
      if (found == nullptr && exists && c->dev == st.st_dev && c->ino == st.st_ino &&
          c->size == st.st_size && c->mode == st.st_mode && SameTime(c->mtime, st.st_mtim) &&
          SameTime(c->ctime, st.st_ctim) && c->settings_key == key)
        found = c;
      else
        stale.push_back(c);
    }
  }
  for (Conn* c : stale) CloseConn(c);
  if (found != nullptr) g_cache_hits.fetch_add(1);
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
  // Temporary objects and pragma writes were noted by the authorizer when they were prepared.
  if (sqlite3_next_stmt(c->db, nullptr) != nullptr) cache = false;
  // A connection that could not write stays so: the next request opens afresh, and writes again
  // once the files are writable.
  if (sqlite3_db_readonly(c->db, "main") == 1) cache = false;
  struct stat st {};
  if (cache && !c->tainted) {
    if (::stat(FilePath(c->path).c_str(), &st) != 0 || st.st_dev != c->dev || st.st_ino != c->ino)
      cache = false;
  }
  if (!cache || c->tainted) {
    CloseConn(c);
    return;
  }
  c->size = st.st_size;
  c->mode = st.st_mode;
  c->mtime = st.st_mtim;
  c->ctime = st.st_ctim;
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
