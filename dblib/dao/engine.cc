/*
 * Runs SQLite behind a DAO-style object model: an engine opens databases through a workspace,
 * databases run SQL, and results come back as recordsets read fully into memory. Text goes through
 * the Jet translator when that dialect is on, is prepared and stepped one statement at a time, and
 * failures surface as thrown errors. Connections are pooled in a small process-wide cache under
 * one mutex, and an authorizer callback notes changes that would make a connection unfit for
 * reuse. Nested transactions are kept per workspace and applied to each database still open in it.
 * Cells are stored flat, row by row, and turned into variants only when rows are fetched.
 */
#include "dblib/dao/engine.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "dblib/dao/sql_text.h"
#include "dblib/dao/types.h"
#include "dblib/jet/jet.h"

namespace dao {

// 1. A Database's connection lives in a Conn from its open to its Close.
// 2. Close hands a Conn that no request changed in a lasting way (no open transaction after the
//    rollback, no temporary objects, no pragma writes, no attached files) to the cache.
// 3. The next OpenDatabase of the same path takes it back when the file at the path is still
//    the one the connection has open (same device and inode: while the connection holds the file
//    open its inode cannot be reused), unchanged since the close (same size, modification and
//    change times), and the settings are unchanged; otherwise it is closed.
struct Conn {
  // Owned by the Conn: CloseConn closes the handle and deletes the struct together.
  sqlite3* db = nullptr;
  std::string path;
  // Identity of the opened file, read by stat after the open. ReleaseConn and TakeCached both
  // compare it with what the path names at that moment.
  dev_t dev = 0;
  ino_t ino = 0;
  // The file's size and times when the connection went into the cache: a file written in place
  // by anyone else since (a copy over it, a restore) is opened afresh too.
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  // The settings the connection was opened with, as made by SettingsKey; a connection opened under
  // other settings is not reused.
  std::string settings_key;
  // Once set it stays set for the life of the Conn, and ReleaseConn then closes the connection
  // instead of caching it.
  bool tainted = false;
};

namespace {

// Declared ahead because the destructor of ConnCache below needs it.
void CloseConn(Conn* c);

// The cached connections. Closed when the library is unloaded (or the process ends), so that
// every file is closed properly and its WAL checkpointed.
struct ConnCache {
  // Guards items. Connections are taken out under the lock and closed after it is released,
  // because a close may checkpoint the WAL and take time.
  std::mutex mu;
  // Owns its entries, oldest first. A Conn is either in here or held by one Database, so taking it
  // out hands over the duty to close it.
  std::vector<Conn*> items;
  ~ConnCache() {
    for (Conn* c : items) CloseConn(c);
  }
};
ConnCache g_conn_cache;
std::atomic<long> g_cache_hits{0};
std::mutex& g_cache_mu = g_conn_cache.mu;
std::vector<Conn*>& g_cache = g_conn_cache.items;
// The limit is shared by all paths, not counted for each one.
constexpr std::size_t kCacheSlots = 4;

// Joins the settings that shape a connection into one comparable string: synchronous NORMAL, a
// timeout of 5000 and the Jet dialect on give "NORMAL|5000|J".
std::string SettingsKey(const Settings& s) {
  return s.synchronous + "|" + std::to_string(s.busy_timeout_ms) + "|" +
         (s.jet_dialect ? "J" : "N");
}

// Accepts null, which lets ReleaseConn pass its evicted entry without a test. The handle may be
// null too, when SQLite could not even allocate one.
void CloseConn(Conn* c) {
  if (c == nullptr) return;
  if (c->db != nullptr) sqlite3_close_v2(c->db);
  delete c;
}

bool ReadOnlyPragma(const char* name) {
  static const char* const kNames[] = {
      "table_info",       "table_xinfo",       "index_list",      "index_info",  "index_xinfo",
      "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check", "table_list"};
  for (const char* n : kNames)
    if (sqlite3_stricmp(name, n) == 0) return true;
  return false;
}

// SQLite calls this while it prepares a statement. It refuses nothing and only records, so a
// statement that is prepared but not run also marks the connection.
int Authorizer(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* c = static_cast<Conn*>(user);
  switch (action) {
    case SQLITE_PRAGMA:
      if (a2 != nullptr && (a1 == nullptr || !ReadOnlyPragma(a1))) c->tainted = true;
      break;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      // Dropping the temporary object or detaching the file later does not take the mark back.
      c->tainted = true;
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

// SQLite takes a name beginning with "file:" as a URI when URIs are enabled; a path is a path.
std::string FilePath(const std::string& path) {
  // "file:a.db" becomes "./file:a.db", which names the same file in the current directory. The
  // stat calls use this form as well, so they look at the file SQLite opens.
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

// Runs every statement in the text and drops any rows. SQLite stops at the first failure;
// statements before it keep their effect unless the caller has a transaction around them.
void ExecOn(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before its buffer is freed; sqlite3_free accepts null when SQLite gave
    // no text.
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw Error(msg);
  }
}

// Empty text counts as blank. The cast matters because isspace is undefined for negative char
// values, which UTF-8 bytes can be.
bool Blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// True when the statement is a PRAGMA (which may return rows and still belongs in a script).
bool IsPragma(sqlite3_stmt* st) {
  const char* s = sqlite3_sql(st);
  while (s != nullptr && std::isspace(static_cast<unsigned char>(*s))) ++s;
  return s != nullptr && sqlite3_strnicmp(s, "PRAGMA", 6) == 0;
}

// True when the text begins with a word that starts a query, so it is no bare name.
bool StartsAsQuery(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
  // A parenthesis opens a query such as "(SELECT 1) ...", so it cannot be a table name here.
  if (k < s.size() && s[k] == '(') return true;
  std::size_t e = k;
  while (e < s.size() && std::isalpha(static_cast<unsigned char>(s[e]))) ++e;
  // The word must be followed by a blank: "select" alone, or "values_2024", is still taken as a
  // possible table name.
  if (e == k || e >= s.size() || !std::isspace(static_cast<unsigned char>(s[e]))) return false;
  std::string_view word = s.substr(k, e - k);
  // The comparison covers only the word's own length, so "sel x" would match the start of
  // "select"; comparing the lengths as well rules that out.
  for (const char* w : {"select", "with", "values", "transform", "parameters", "explain"})
    if (sqlite3_strnicmp(word.data(), w, static_cast<int>(word.size())) == 0 &&
        std::strlen(w) == word.size())
      return true;
  return false;
}

// Text counts only up to its first zero byte. The result is a view into the argument, so the
// string passed in must outlive it.
std::string_view CutAtZero(const std::string& text) {
  std::size_t z = text.find('\0');
  return z == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, z);
}

// Opens (or creates) a connection and applies the engine's settings.
Conn* OpenConn(const std::string& path, bool create, const Settings& s) {
  // The caller owns the Conn returned. A failure at any step below closes the handle and frees the
  // struct before the error goes on.
  auto* c = new Conn;
  c->path = path;
  c->settings_key = SettingsKey(s);
  // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
  // connection at the same time. Without the CREATE flag a missing file is an error.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  std::string file = FilePath(path);
  int rc = sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr);
  try {
    // A failed open usually still yields a handle that carries the message; when there is none,
    // the text comes from the result code.
    if (rc != SQLITE_OK)
      throw Error(std::string("Could not open file '") + path +
                  "': " + (c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc)));
    // With extended codes off, sqlite3_errcode returns primary codes, which the comparisons with
    // SQLITE_READONLY and the others below depend on.
    sqlite3_extended_result_codes(c->db, 0);
    sqlite3_busy_timeout(c->db, s.busy_timeout_ms);
    // Reading the journal mode reads the file's header: a file that is no database fails here.
    try {
      ExecOn(c->db, "PRAGMA journal_mode=WAL");
    } catch (const Error&) {
      int code = sqlite3_errcode(c->db);
      if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
        throw Error("Unrecognized database format '" + path + "'.");
      // A database that cannot be written keeps the journal mode it has and is opened all the
      // same; other failures go on to the caller.
      if (code != SQLITE_READONLY) throw;
    }
    ExecOn(c->db, "PRAGMA synchronous=" + s.synchronous);
    if (jet::RegisterFunctions(c->db) != SQLITE_OK)
      throw Error(std::string("Cannot register the dialect's functions: ") + sqlite3_errmsg(c->db));
    struct stat st {};
    // Read after the open, when a file that had to be created exists. If stat fails, both values
    // stay 0.
    if (::stat(file.c_str(), &st) == 0) {
      c->dev = st.st_dev;
      c->ino = st.st_ino;
    }
    sqlite3_set_authorizer(c->db, Authorizer, c);
  } catch (...) {
    CloseConn(c);
    throw;
  }
  return c;
}

// Compares down to the nanosecond, so two writes within the same second can still be told apart.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Takes a cached connection for `path`, or null. Stale entries for the path are closed.
Conn* TakeCached(const std::string& path, const Settings& s) {
  std::string file = FilePath(path);
  struct stat st {};
  // A path that is gone or no longer names a regular file matches nothing, and its cached
  // connections are closed below.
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
      // Each entry for this path leaves the cache, whether it fits or not. The first that passes
      // all the checks is returned; further ones are closed even if they would fit too.
      it = g_cache.erase(it);
      if (found == nullptr && exists && c->dev == st.st_dev && c->ino == st.st_ino &&
          c->size == st.st_size && SameTime(c->mtime, st.st_mtim) &&
          SameTime(c->ctime, st.st_ctim) && c->settings_key == key)
        found = c;
      else
        stale.push_back(c);
    }
  }
  for (Conn* c : stale) CloseConn(c);
  // Only successful reuse is counted; testing::CacheHits reads the number.
  if (found != nullptr) g_cache_hits.fetch_add(1);
  return found;
}

// Closes cached connections for a path about to be created anew. They would still hold the removed
// file that used to have that name.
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
  // Autocommit is off while a transaction is open, so work that was not committed before Close is
  // undone here.
  if (!sqlite3_get_autocommit(c->db)) {
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    // If the rollback did not end the transaction, the next user would inherit it, so the
    // connection is closed instead.
    if (!sqlite3_get_autocommit(c->db)) cache = false;
  }
  // Temporary objects and pragma writes were noted by the authorizer when they were prepared.
  if (sqlite3_next_stmt(c->db, nullptr) != nullptr) cache = false;
  // Filled below only when the connection is still a candidate for the cache, which is the one
  // case where its size and times are read.
  struct stat st {};
  if (cache && !c->tainted) {
    // The path may by now name another file or none; such a connection could not match in
    // TakeCached.
    if (::stat(FilePath(c->path).c_str(), &st) != 0 || st.st_dev != c->dev || st.st_ino != c->ino)
      cache = false;
  }
  if (!cache || c->tainted) {
    CloseConn(c);
    return;
  }
  // Recorded as the last step before caching, after the rollback, because TakeCached compares them
  // with the file as it is at the next open.
  c->size = st.st_size;
  c->mtime = st.st_mtim;
  c->ctime = st.st_ctim;
  Conn* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    // Entries leave in the order they came: with four cached, a fifth pushes out the one that has
    // waited longest.
    if (g_cache.size() >= kCacheSlots) {
      evicted = g_cache.front();
      g_cache.erase(g_cache.begin());
    }
    g_cache.push_back(c);
  }
  CloseConn(evicted);
}

// Gives the short form when it reads back as the same number. 0.1 prints as "0.1", while the sum
// 0.1 + 0.2 would shorten to "0.3", a different double, and so prints as "0.30000000000000004".
std::string FormatReal(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  if (std::strtod(buf, nullptr) != d) std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// Up to 2^53 (9007199254740992) in size every integer has its own double; 9007199254740993 already
// has none, so larger values are treated as not exact.
bool ExactDouble(std::int64_t v) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  return v <= kLimit && v >= -kLimit;
}

// Prepares the first statement of the text [*p, end) and moves *p past it. Returns null when
// that stretch holds no statement (blanks, comments); throws Error with SQLite's message when
// SQLite rejects it. The caller finalizes the statement returned.
sqlite3_stmt* PrepareNext(sqlite3* db, const char** p, const char* end) {
  sqlite3_stmt* st = nullptr;
  // SQLite sets this just past the statement it read. If it did not move beyond *p, the position
  // jumps to the end, so callers that loop while text remains cannot hang.
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, *p, static_cast<int>(end - *p), &st, &tail) != SQLITE_OK)
    throw Error(sqlite3_errmsg(db));
  *p = tail != nullptr && tail > *p ? tail : end;
  return st;
}

// True when [p, end) holds nothing SQLite would run: blanks, ";" and comments.
bool OnlyBlanksAndComments(const char* p, const char* end) {
  // "; -- done" gives true and "; SELECT 1" gives false. Execute uses the answer to decide whether
  // a text needs a transaction of its own.
  while (p < end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++p;
    } else if (c == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (c == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p = p + 1 < end ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

// Steps `st` past its last row, dropping the rows. SQLITE_DONE on success, else SQLite's code.
int StepToEnd(sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  return rc;
}

}  // namespace

// Engine ------------------------------------------------------------------------------------

std::shared_ptr<Engine> Engine::Create() { return Create(LoadSettings(SettingsPath())); }

// Workspaces and CreateDatabase use workspace_ without testing it, so an Engine has to be made
// through Create to be usable.
std::shared_ptr<Engine> Engine::Create(const Settings& settings) {
  auto e = std::make_shared<Engine>();
  e->settings_ = settings;
  SetCurrentSettings(e->settings_);
  e->workspace_ = std::make_shared<Workspace>(e->settings_);
  return e;
}

// There is one workspace, at index 0; any other index is an error.
Variant Engine::Workspaces(std::int32_t index) {
  if (index != 0) throw Error("Item not found in this collection.");
  return Variant::Dispatch(workspace_);
}

// Makes the file, writes the locale into an information table and attaches the new database to the
// workspace. An error while the table is written closes the connection but leaves the file in
// place.
Variant Engine::CreateDatabase(const std::string& path, const std::string& locale) {
  if (path.empty()) throw Error("Not a valid file name.");
  struct stat st {};
  // Whatever already stands at the path counts, a directory included.
  if (::stat(FilePath(path).c_str(), &st) == 0) throw Error("Database already exists.");
  // Nothing exists at the path now, so a cached connection for it belongs to a file that was
  // removed or renamed.
  DropCached(path);
  Conn* c = OpenConn(path, true, settings_);
  try {
    ExecOn(c->db,
           "CREATE TABLE IF NOT EXISTS MSysKivInfo(Name TEXT PRIMARY KEY, Value TEXT);"
           "INSERT OR REPLACE INTO MSysKivInfo VALUES('Locale', " +
               QuoteText(locale) + ")");
    // Taken again once the first table is written, since ReleaseConn will compare these values
    // with the file at the path.
    struct stat made {};
    if (::stat(FilePath(path).c_str(), &made) == 0) {
      c->dev = made.st_dev;
      c->ino = made.st_ino;
    }
  } catch (...) {
    CloseConn(c);
    throw;
  }
  // From here the Database owns the connection and closes it or hands it to the cache.
  auto db = std::make_shared<Database>(c, path, settings_);
  workspace_->Attach(db);
  return Variant::Dispatch(db);
}

// Workspace ---------------------------------------------------------------------------------

Variant Workspace::OpenDatabase(const std::string& path) {
  if (path.empty()) throw Error("Not a valid file name.");
  // A cached connection has already passed the file checks in TakeCached, so those below run only
  // for a fresh open.
  Conn* c = settings_.connection_cache ? TakeCached(path, settings_) : nullptr;
  if (c == nullptr) {
    struct stat st {};
    if (::stat(FilePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error("Could not find file '" + path + "'.");
    c = OpenConn(path, false, settings_);
  }
  auto db = std::make_shared<Database>(c, path, settings_);
  // Attaching starts no transaction: a database opened after BeginTrans stays outside that level
  // and joins at the next one.
  Attach(db);
  return Variant::Dispatch(db);
}

void Workspace::Attach(const std::shared_ptr<Database>& db) { databases_.push_back(db); }

// Collects the databases that are still open. Entries whose object is gone are removed; closed
// ones are passed over but stay listed until their object goes. The shared pointers returned keep
// each database alive while the caller works through them.
std::vector<std::shared_ptr<Database>> Workspace::Live() {
  std::vector<std::shared_ptr<Database>> out;
  for (auto it = databases_.begin(); it != databases_.end();) {
    auto db = it->lock();
    if (db == nullptr) {
      it = databases_.erase(it);
      continue;
    }
    try {
      // Called only for its exception, which tells that the database has been closed.
      db->Handle();
      out.push_back(db);
    } catch (const Error&) {
    }
    ++it;
  }
  return out;
}

// The outermost level is a real transaction and deeper ones are savepoints named after the level.
// The third nested call finds level_ at 2, sets kiv_trans_2 and leaves level_ at 3; a sixth is
// refused.
void Workspace::BeginTrans() {
  if (level_ >= 5) throw Error("Transactions nested too deeply.");
  for (auto& db : Live())
    db->Exec(level_ == 0 ? std::string("BEGIN IMMEDIATE")
                         : "SAVEPOINT kiv_trans_" + std::to_string(level_));
  ++level_;
}

void Workspace::CommitTrans() {
  if (level_ == 0) throw Error("Commit or Rollback without BeginTrans.");
  // Lowered first so that the name matches the one BeginTrans used: from level_ 3 it drops to 2
  // and releases kiv_trans_2; from 1 it drops to 0 and commits.
  --level_;
  for (auto& db : Live()) {
    // Autocommit is on when this database has no transaction, either because it was opened after
    // BeginTrans or because SQLite already rolled back; a COMMIT would then fail.
    if (sqlite3_get_autocommit(db->Handle())) continue;
    db->Exec(level_ == 0 ? std::string("COMMIT") : "RELEASE kiv_trans_" + std::to_string(level_));
  }
}

void Workspace::Rollback() {
  if (level_ == 0) throw Error("Commit or Rollback without BeginTrans.");
  --level_;
  for (auto& db : Live()) {
    if (sqlite3_get_autocommit(db->Handle())) continue;  // SQLite rolled back already
    if (level_ == 0) {
      db->Exec("ROLLBACK");
    } else {
      // ROLLBACK TO undoes the work but leaves the savepoint open, so it must be released as well
      // for the level to end.
      std::string sp = "kiv_trans_" + std::to_string(level_);
      db->Exec("ROLLBACK TO " + sp + "; RELEASE " + sp);
    }
  }
}

// Database ----------------------------------------------------------------------------------

Database::Database(Conn* conn, std::string path, Settings settings)
    : conn_(conn), path_(std::move(path)), settings_(std::move(settings)) {}

// A Database dropped without Close has its connection closed, not cached. After Close the pointer
// is null and nothing happens here.
Database::~Database() { CloseConn(conn_); }

// The common gate for closed databases: methods that need SQLite get the handle here and so raise
// the same error after Close.
sqlite3* Database::Handle() const {
  if (conn_ == nullptr) throw Error("Object invalid or no longer set.");
  return conn_->db;
}

void Database::Exec(const std::string& sql) { ExecOn(Handle(), sql); }

void Database::Close() {
  // Called for its check alone, so that a second Close raises an error.
  Handle();
  Conn* c = conn_;
  // Cleared before the release, so this object no longer refers to a connection that the cache may
  // pass to another Database.
  conn_ = nullptr;
  // Carries a mark made on the Database over to the Conn, where ReleaseConn looks for it.
  if (tainted_) c->tainted = true;
  ReleaseConn(c, settings_.connection_cache);
}

// Runs one or more action statements. The text is translated as a whole, its first statement is
// prepared, and a transaction is put around the run only when more follows that statement.
void Database::Execute(const std::string& text, std::int32_t options) {
  sqlite3* db = Handle();
  (void)options;  // SQLite statements are atomic: a failing one always raises and changes nothing
  std::string_view raw = CutAtZero(text);
  static const char kInvalid[] =
      "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'.";
  if (Blank(raw)) throw Error(kInvalid);
  std::string sql(raw);
  if (settings_.jet_dialect) {
    jet::Translation t = jet::Translate(db, raw);
    // A translator that fails without a message gets the general one.
    if (!t.ok) throw DialectError(t.error.empty() ? std::string(kInvalid) : t.error);
    sql = std::move(t.sql);
  }
  // Both pointers look into sql, which must stay unchanged until the last statement has been
  // prepared.
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  // The next statement of the text, prepared; null when only blanks, ";" and comments remain.
  auto prepare_next = [&]() -> sqlite3_stmt* {
    while (p < end) {
      sqlite3_stmt* st = PrepareNext(db, &p, end);
      if (st == nullptr) continue;
      // Refuses what only returns rows. "SELECT 1" is read-only and has a column, so it is
      // rejected; an INSERT with RETURNING has columns too but writes, and passes.
      if (sqlite3_stmt_readonly(st) && sqlite3_column_count(st) > 0 && !IsPragma(st)) {
        sqlite3_finalize(st);
        throw Error("Cannot execute a select query.");
      }
      return st;
    }
    return nullptr;
  };
  sqlite3_stmt* st = prepare_next();
  // Text made up of comments alone passes the blank test above and is caught here.
  if (st == nullptr) throw Error(kInvalid);
  // Several statements from one text run as one: all or nothing. Each is prepared only after
  // the one before it has run, because it may use what that one made (SELECT ... INTO makes its
  // table, then fills it); a later statement SQLite rejects rolls back the earlier ones.
  bool wrap = !OnlyBlanksAndComments(p, end);
  std::string sp;
  if (wrap) {
    // Outside a transaction the text gets one of its own. Inside one, where BEGIN would fail, it
    // gets a savepoint, so a failure undoes this text and leaves the caller's earlier work alone.
    sp = sqlite3_get_autocommit(db) ? "" : "kiv_exec";
    try {
      ExecOn(db, sp.empty() ? "BEGIN IMMEDIATE" : "SAVEPOINT " + sp);
    } catch (...) {
      // The first statement was prepared before the transaction began, so it has to be released if
      // the transaction cannot start.
      sqlite3_finalize(st);
      throw;
    }
  }
  try {
    while (st != nullptr) {
      if (StepToEnd(st) != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
      sqlite3_finalize(st);
      // Cleared before the next prepare, which can throw; the handler below would otherwise
      // finalize the same statement twice.
      st = nullptr;
      st = prepare_next();
    }
  } catch (...) {
    if (st != nullptr) sqlite3_finalize(st);
    if (wrap) {
      if (sp.empty()) {
        // Some errors, a full disk for one, can make SQLite roll back the whole transaction
        // itself, and then there is nothing left to undo.
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      } else {
        sqlite3_exec(db, "ROLLBACK TO kiv_exec; RELEASE kiv_exec", nullptr, nullptr, nullptr);
      }
    }
    throw;
  }
  // Inside a caller's transaction the release only merges the work into it; whether it lasts is
  // still decided by the outer commit.
  if (wrap) ExecOn(db, sp.empty() ? "COMMIT" : "RELEASE " + sp);
}

// Names are sorted without regard to case, and this order defines the positions TableDefs(index)
// uses. Nothing is filtered out, so MSysKivInfo is listed like any other table.
std::vector<std::string> Database::TableNames() {
  sqlite3* db = Handle();
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name "
                         "COLLATE NOCASE",
                         -1, &st, nullptr) != SQLITE_OK)
    throw Error(sqlite3_errmsg(db));
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
  return names;
}

// Takes a snapshot: tables made later do not appear in a collection already returned. The items
// refer to the database weakly and do not keep it alive.
Variant Database::TableDefs() {
  auto coll = std::make_shared<Collection<TableDef>>();
  for (auto& n : TableNames())
    coll->items.push_back(std::make_shared<TableDef>(n, weak_from_this()));
  return Variant::Dispatch(coll);
}

Variant Database::TableDefs(std::int32_t index) {
  // Read afresh on each call, so creating or dropping a table between two calls can shift what an
  // index means.
  auto names = TableNames();
  if (index < 0 || index >= static_cast<std::int32_t>(names.size()))
    throw Error("Item not found in this collection.");
  return Variant::Dispatch(
      std::make_shared<TableDef>(names[static_cast<std::size_t>(index)], weak_from_this()));
}

// Resolves the text to SQL, reads every row of the last statement into memory, then settles the
// field types from the declarations and the values seen. The recordset therefore no longer needs
// the statement, or an open database, to deliver its rows.
Variant Database::OpenRecordset(const std::string& text) {
  sqlite3* db = Handle();
  std::string_view raw = CutAtZero(text);
  if (Blank(raw))
    throw Error(
        "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
        "'UPDATE'.");
  // A bare name opens the table or view of that name.
  std::string sql;
  std::vector<std::string> column_types;
  if (!StartsAsQuery(raw)) {
    std::string name(raw);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    std::size_t b = 0;
    while (b < name.size() && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
    name = name.substr(b);
    // "[Order Lines]" is looked up as "Order Lines"; only one outer pair of brackets is removed.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_schema WHERE type IN ('table','view') AND "
                           "name = ?1 COLLATE NOCASE",
                           -1, &st, nullptr) != SQLITE_OK)
      throw Error(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    // The query uses the name as the schema spells it. If no table or view matches, sql stays
    // empty and the original text is handled as SQL below.
    if (sqlite3_step(st) == SQLITE_ROW)
      sql =
          "SELECT * FROM " + QuoteIdent(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  if (sql.empty()) {
    if (settings_.jet_dialect) {
      jet::Translation t = jet::Translate(db, raw);
      if (!t.ok)
        throw DialectError(t.error.empty() ? std::string("Syntax error in query.") : t.error);
      sql = std::move(t.sql);
      column_types = std::move(t.column_types);
    } else {
      sql = std::string(raw);
    }
  }
  // Every statement must be a query; the last one gives the rows.
  sqlite3_stmt* last = nullptr;
  std::vector<Recordset::Cell> cells;
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  try {
    while (p < end) {
      sqlite3_stmt* st = PrepareNext(db, &p, end);
      if (st == nullptr) continue;
      // Checked before the statement is stepped, so a refused one changes nothing.
      if (!sqlite3_stmt_readonly(st)) {
        sqlite3_finalize(st);
        throw Error("Cannot open an action query.");
      }
      // Only the final statement's rows are wanted, so an earlier one is run to its end, its rows
      // dropped, once the next has been prepared.
      if (last != nullptr) {
        int rc = StepToEnd(last);
        sqlite3_finalize(last);
        // Cleared at once, so the outer handler does not finalize it again when the error below is
        // thrown.
        last = nullptr;
        if (rc != SQLITE_DONE) {
          sqlite3_finalize(st);
          throw Error(sqlite3_errmsg(db));
        }
      }
      last = st;
    }
    if (last == nullptr)
      throw Error(
          "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
          "'UPDATE'.");
    int ncol = sqlite3_column_count(last);
    // Catches statements that SQLite reports as read-only but that return no columns, such as
    // BEGIN.
    if (ncol <= 0) throw Error("Cannot open an action query.");
    int rc;
    while ((rc = sqlite3_step(last)) == SQLITE_ROW) {
      for (int c = 0; c < ncol; ++c) {
        Recordset::Cell cell;
        // Asked before any value is fetched, because fetching a value in another form can convert
        // it and change the answer.
        cell.kind = sqlite3_column_type(last, c);
        switch (cell.kind) {
          case SQLITE_INTEGER:
            cell.i = sqlite3_column_int64(last, c);
            break;
          case SQLITE_FLOAT:
            cell.d = sqlite3_column_double(last, c);
            break;
          case SQLITE_TEXT:
          case SQLITE_BLOB: {
            // The pointer is fetched before the length, so that the byte count belongs to the form
            // just asked for.
            const void* b = cell.kind == SQLITE_TEXT
                                ? static_cast<const void*>(sqlite3_column_text(last, c))
                                : sqlite3_column_blob(last, c);
            int n = sqlite3_column_bytes(last, c);
            // An empty text or blob leaves the string empty; the cell's kind still sets it apart
            // from a null.
            if (b != nullptr && n > 0) cell.s.assign(static_cast<const char*>(b), n);
            break;
          }
          default:
            break;
        }
        cells.push_back(std::move(cell));
      }
    }
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
    // Field types: the dialect's column type, else the declared type, else the values' type;
    // then widened so that every value fits its column (see docs/engine.md).
    std::size_t rows = cells.size() / static_cast<std::size_t>(ncol);
    std::vector<std::shared_ptr<Field>> fields;
    for (int c = 0; c < ncol; ++c) {
      const char* nm = sqlite3_column_name(last, c);
      std::string decl;
      if (static_cast<std::size_t>(c) < column_types.size() && !column_types[c].empty())
        decl = column_types[c];
      else if (const char* d = sqlite3_column_decltype(last, c))
        decl = d;
      ColumnType ct = MapDeclaredType(decl);
      // What the column's non-null values turn out to be. A column with no rows or only nulls
      // leaves these flags as they start.
      bool any_int = false, any_real = false, any_text = false, any_blob = false;
      bool ints_32 = true, ints_exact = true;
      std::size_t max_text = 0;
      // Only text columns declared with a size from 1 to 35 are measured against their values;
      // others keep the size they have.
      bool measure = ct.type == kFtText && ct.size >= 1 && ct.size <= 35;
      for (std::size_t r = 0; r < rows; ++r) {
        // Cells lie row by row: with 3 columns, row 2, column 1 is at 2 * 3 + 1 = 7.
        const auto& cell = cells[r * ncol + c];
        switch (cell.kind) {
          case SQLITE_INTEGER:
            any_int = true;
            if (!FitsInt32(cell.i)) ints_32 = false;
            if (!ExactDouble(cell.i)) ints_exact = false;
            if (measure) max_text = std::max(max_text, std::to_string(cell.i).size());
            break;
          case SQLITE_FLOAT:
            any_real = true;
            if (measure) max_text = std::max(max_text, FormatReal(cell.d).size());
            break;
          case SQLITE_TEXT:
            any_text = true;
            if (measure) {
              // The length is counted in the ANSI form; text that cannot be converted counts by
              // its stored bytes.
              std::size_t n = cell.s.size();
              try {
                n = ToAnsi(cell.s).size();
              } catch (const Error&) {
              }
              max_text = std::max(max_text, n);
            }
            break;
          case SQLITE_BLOB:
            any_blob = true;
            if (measure) max_text = std::max(max_text, cell.s.size());
            break;
          default:
            break;
        }
      }
      // With no type known the values decide, the most general kind winning: a single blob makes
      // the column binary, and one text among numbers makes it text. Without any values it is
      // text.
      if (ct.type == 0) {
        if (any_blob)
          ct = {kFtLongBinary, 0};
        else if (any_text)
          ct = {kFtText, 0};
        else if (any_real)
          ct = {kFtDouble, 8};
        else if (any_int)
          ct = {kFtLong, 4};
        else
          ct = {kFtText, 0};
      }
      // An integer column holding 3000000000 or 1.5 becomes Double, provided no integer loses
      // digits that way. With 9007199254740993 in it the type stays as it is, and Value returns
      // the large numbers as 64-bit integers.
      if ((ct.type == kFtLong || ct.type == kFtInteger) && ints_exact && (!ints_32 || any_real))
        ct = {kFtDouble, 8};
      // A column declared with size 10 that holds a value of length 14 is reported with size 14; a
      // declared size is not reduced.
      if (measure && max_text > static_cast<std::size_t>(ct.size))
        ct.size = max_text > 2147483647u ? 0 : static_cast<std::int32_t>(max_text);
      if (ct.size == 0 && ct.type != kFtText) ct.size = FixedSize(ct.type);
      fields.push_back(std::make_shared<Field>(nm != nullptr ? nm : "", ct.type, ct.size));
    }
    // The names and declared types read above belong to the statement, so it can go only once the
    // fields are built.
    sqlite3_finalize(last);
    last = nullptr;
    return Variant::Dispatch(std::make_shared<Recordset>(std::move(fields), std::move(cells)));
  } catch (...) {
    if (last != nullptr) sqlite3_finalize(last);
    throw;
  }
}

// Table defaults ----------------------------------------------------------------------------

namespace {

// Runs `sql` and collects the first column of every row as text (nulls skipped).
std::vector<std::string> Column0(sqlite3* db, const std::string& sql, const std::string& arg) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw Error(sqlite3_errmsg(db));
  // Lets callers whose SQL has no parameter use the same function; their argument is ignored.
  if (sqlite3_bind_parameter_count(st) > 0)
    sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    if (const unsigned char* t = sqlite3_column_text(st, 0))
      out.emplace_back(reinterpret_cast<const char*>(t));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
  return out;
}

}  // namespace

// The table is rebuilt, because SQLite cannot change a column's default in place:
//  1. the new CREATE TABLE text is made first, so a default that cannot be written changes
//     nothing;
//  2. foreign key enforcement is switched off for the rebuild when it is on (dropping the table
//     must not touch rows of other tables), and back on after; inside a transaction, where it
//     cannot be switched, the change is refused;
//  3. inside one savepoint: the rows (with their rowids) are copied to a temporary table, the
//     table is dropped, created anew, refilled, its indexes and triggers are created again from
//     their own texts and its AUTOINCREMENT counter is restored; any failure rolls all of it back.
void Database::SetColumnDefault(const std::string& table, const std::string& column,
                                const std::string& value) {
  sqlite3* db = Handle();
  // The table name must be spelled exactly as in the schema, unlike the column name below, which
  // is matched without regard to case.
  auto create =
      Column0(db, "SELECT sql FROM main.sqlite_schema WHERE type='table' AND name=?1", table);
  if (create.empty()) throw Error("Table '" + table + "' not found.");
  // Column list (ordinary columns only; generated ones are computed again).
  std::vector<std::string> columns;
  std::string declared;
  bool found = false;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, type, hidden FROM pragma_table_xinfo(?1)", -1, &st,
                           nullptr) != SQLITE_OK)
      throw Error(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const unsigned char* t = sqlite3_column_text(st, 1);
      if (sqlite3_stricmp(n.c_str(), column.c_str()) == 0) {
        found = true;
        declared = t != nullptr ? reinterpret_cast<const char*>(t) : "";
      }
      // A value of 0 marks an ordinary column. Generated columns are left out of the copy because
      // they cannot be inserted into.
      if (sqlite3_column_int(st, 2) == 0) columns.push_back(n);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
  }
  if (!found) throw Error("Item not found in this collection.");
  // Nothing has been changed up to this point, so a value that does not suit the column's type, or
  // a definition that cannot be edited, fails without effect.
  auto clause = DefaultClause(value, MapDeclaredType(declared).type);
  if (!clause) throw Error("Data type conversion error.");
  auto new_sql = ReplaceColumnDefault(create[0], column, *clause);
  if (!new_sql) throw Error("Cannot change the definition of table '" + table + "'.");
  // Indexes SQLite made itself for UNIQUE and PRIMARY KEY have no SQL text; the new CREATE TABLE
  // brings them back. These texts and the triggers' are read now because dropping the table
  // deletes them.
  auto indexes = Column0(
      db,
      "SELECT sql FROM main.sqlite_schema WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL",
      table);
  auto triggers =
      Column0(db, "SELECT sql FROM main.sqlite_schema WHERE type='trigger' AND tbl_name=?1", table);
  // Found by preparing a query on rowid without running it: the prepare fails for a WITHOUT ROWID
  // table. An ordinary column named rowid would hide the real one, so such a table is copied
  // without it.
  bool has_rowid = false;
  {
    sqlite3_stmt* st = nullptr;
    std::string probe = "SELECT rowid FROM main." + QuoteIdent(table) + " LIMIT 0";
    bool named_rowid = false;
    for (auto& c : columns)
      if (sqlite3_stricmp(c.c_str(), "rowid") == 0) named_rowid = true;
    if (!named_rowid && sqlite3_prepare_v2(db, probe.c_str(), -1, &st, nullptr) == SQLITE_OK)
      has_rowid = true;
    sqlite3_finalize(st);
  }
  std::string cols;
  for (auto& c : columns) cols += (cols.empty() ? "" : ", ") + QuoteIdent(c);
  // For columns id and name this lists rowid, id, name. Keeping the rowid matters where no INTEGER
  // PRIMARY KEY column stands for it, as the refill would otherwise number the rows anew.
  std::string target_cols =
      has_rowid ? "rowid" + std::string(cols.empty() ? "" : ", ") + cols : cols;
  // The schema prefix keeps a temporary table of the same name from being taken for this one.
  std::string qt = "main." + QuoteIdent(table);

  bool fk_off = false;
  auto fk = Column0(db, "PRAGMA foreign_keys", "");
  if (!fk.empty() && fk[0] == "1") {
    // Inside a transaction enforcement cannot be switched off, and dropping the table would
    // delete or refuse rows of the tables that refer to it: refuse the change instead.
    if (!sqlite3_get_autocommit(db))
      throw Error("Cannot change the definition of table '" + table +
                  "' inside a transaction while relationships are enforced.");
    Exec("PRAGMA foreign_keys=OFF");
    fk_off = true;
  }
  // SQLite makes sqlite_sequence only once an AUTOINCREMENT table has been created; querying it
  // before then would be an error.
  auto seq_table = Column0(
      db, "SELECT name FROM main.sqlite_schema WHERE type='table' AND name='sqlite_sequence'", "");
  try {
    Exec("SAVEPOINT kiv_default");
    try {
      // Read before the drop, which removes the table's row from sqlite_sequence.
      std::vector<std::string> seq;
      if (!seq_table.empty())
        seq = Column0(db, "SELECT seq FROM main.sqlite_sequence WHERE name=?1", table);
      Exec("DROP TABLE IF EXISTS temp.kiv_default_copy");
      Exec("CREATE TEMP TABLE kiv_default_copy AS SELECT " + target_cols + " FROM " + qt);
      Exec("DROP TABLE " + qt);
      Exec(*new_sql);
      // Columns are matched by position: the copy was made from the same target_cols list, so both
      // sides have the same order.
      Exec("INSERT INTO " + qt + " (" + target_cols + ") SELECT * FROM temp.kiv_default_copy");
      Exec("DROP TABLE temp.kiv_default_copy");
      for (auto& s : indexes) Exec(s);
      // Created after the refill, so that the copied rows do not fire the table's own INSERT
      // triggers.
      for (auto& s : triggers) Exec(s);
      if (!seq.empty()) {
        // The refill may have written its own counter row, based on the rows that remain. If the
        // highest id left is 7 but the counter stood at 12, ids 8 to 12 would be handed out again,
        // so the old value is put back.
        Exec("DELETE FROM main.sqlite_sequence WHERE name=" + QuoteText(table));
        Exec("INSERT INTO main.sqlite_sequence(name, seq) VALUES(" + QuoteText(table) + ", " +
             "CAST(" + QuoteText(seq[0]) + " AS INTEGER))");
      }
      // Enforcement was off during the rebuild, so references are checked now. Each violation is a
      // row beginning with a table name, so any output means a broken relationship, and the
      // savepoint is undone.
      if (fk_off && !Column0(db, "PRAGMA foreign_key_check(" + QuoteText(table) + ")", "").empty())
        throw Error("The change would break a relationship of table '" + table + "'.");
      Exec("RELEASE kiv_default");
    } catch (...) {
      // Results are ignored here so that the first error is the one the caller sees.
      sqlite3_exec(db, "ROLLBACK TO kiv_default; RELEASE kiv_default", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (...) {
    if (fk_off) sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    throw;
  }
  if (fk_off) Exec("PRAGMA foreign_keys=ON");
  Taint();
}

// Field, TableDef ---------------------------------------------------------------------------

void Field::DefaultValue(const std::string& value) {
  // Only fields that TableDef::Load made carry a database and a table name. Those of a recordset
  // have neither, so setting a default through them is refused.
  auto db = database.lock();
  if (db == nullptr || table.empty())
    throw Error("Operation is not supported for this type of object.");
  db->SetColumnDefault(table, name_, value);
}

// Reads the columns from the schema on every call, so Fields shows the table as it is now. The
// database must still exist and be open.
std::shared_ptr<Collection<Field>> TableDef::Load() {
  auto db = db_.lock();
  if (db == nullptr) throw Error("Object invalid or no longer set.");
  sqlite3* h = db->Handle();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT name, type FROM pragma_table_info(?1)", -1, &st, nullptr) !=
      SQLITE_OK)
    throw Error(sqlite3_errmsg(h));
  sqlite3_bind_text(st, 1, name_.c_str(), -1, SQLITE_TRANSIENT);
  auto coll = std::make_shared<Collection<Field>>();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    ColumnType ct = MapDeclaredType(t != nullptr ? t : "");
    // Same rule as in OpenRecordset, but the declared type is all there is: no values are read, so
    // nothing is widened.
    if (ct.size == 0 && ct.type != kFtText) ct.size = FixedSize(ct.type);
    auto f = std::make_shared<Field>(n != nullptr ? n : "", ct.type, ct.size);
    f->database = db;
    f->table = name_;
    coll->items.push_back(std::move(f));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(h));
  return coll;
}

Variant TableDef::Fields() { return Variant::Dispatch(Load()); }

Variant TableDef::Fields(std::int32_t index) { return Load()->Item(index); }

// Recordset ---------------------------------------------------------------------------------

Recordset::Recordset(std::vector<std::shared_ptr<Field>> fields, std::vector<Cell> cells)
    : fields_(std::make_shared<Collection<Field>>()), cells_(std::move(cells)) {
  fields_->items = std::move(fields);
  columns_ = fields_->items.size();
  // The division relies on the cells holding whole rows; without columns there are no rows either.
  rows_ = columns_ == 0 ? 0 : cells_.size() / columns_;
}

void Recordset::CheckOpen() const {
  if (closed_) throw Error("Object invalid or no longer set.");
}

Variant Recordset::Fields() const {
  CheckOpen();
  return Variant::Dispatch(fields_);
}

Variant Recordset::Fields(std::int32_t index) const {
  CheckOpen();
  return fields_->Item(index);
}

// next_ is the first row not yet handed out, so an empty recordset is at its end from the start.
bool Recordset::Eof() const {
  CheckOpen();
  return next_ >= rows_;
}

// Frees the cells at once, even while callers still hold the object. A second Close raises an
// error.
void Recordset::Close() {
  CheckOpen();
  closed_ = true;
  cells_.clear();
  cells_.shrink_to_fit();
}

// Converts one cell to its field's type. SQLite lets any column hold any kind of value, so a cell
// that does not fit comes back in a wider or different form instead of being cut or refused.
Variant Recordset::Value(std::size_t column, const Cell& cell) const {
  const Field& f = *fields_->items[column];
  if (cell.kind == SQLITE_NULL) return Variant::Null();
  auto as_text = [&]() -> Variant {
    switch (cell.kind) {
      case SQLITE_INTEGER:
        return Variant::Bstr(std::to_string(cell.i));
      case SQLITE_FLOAT:
        return Variant::Bstr(FormatReal(cell.d));
      case SQLITE_BLOB:
        return Variant::String8(cell.s);
      default:
        return Variant::Bstr(cell.s);
    }
  };
  // Returns false for text and blobs, and also for integers beyond 2^53, which callers then return
  // as 64-bit integers so that no digits are lost.
  auto number = [&](double* out) {
    if (cell.kind == SQLITE_INTEGER) {
      *out = static_cast<double>(cell.i);
      return ExactDouble(cell.i);
    }
    if (cell.kind == SQLITE_FLOAT) {
      *out = cell.d;
      return true;
    }
    return false;
  };
  double d = 0;
  switch (f.Type()) {
    case kFtBoolean:
      if (number(&d)) return Variant::Bool(d != 0);
      return as_text();
    case kFtByte:
      if (cell.kind == SQLITE_INTEGER && cell.i >= 0 && cell.i <= 255)
        return Variant::UI1(static_cast<std::uint8_t>(cell.i));
      // 300 in a Byte field does not fit 0 to 255 and comes back as a 64-bit integer.
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtInteger:
    case kFtLong:
      if (cell.kind == SQLITE_INTEGER) {
        // 40000 in an Integer field is past 32767, so it goes on to the 32-bit form, and anything
        // beyond that to 64 bits.
        if (f.Type() == kFtInteger && cell.i >= -32768 && cell.i <= 32767)
          return Variant::I2(static_cast<std::int16_t>(cell.i));
        if (FitsInt32(cell.i)) return Variant::I4(static_cast<std::int32_t>(cell.i));
        return Variant::I8(cell.i);
      }
      if (cell.kind == SQLITE_FLOAT) return Variant::R8(cell.d);
      return as_text();
    case kFtCurrency:
      if (number(&d)) {
        // Currency counts ten-thousandths: 12.5 becomes 125000. Rounding removes the small binary
        // error of the product, and amounts too large for 64 bits after scaling are returned as
        // Decimal.
        double scaled = std::nearbyint(d * 10000.0);
        if (std::fabs(scaled) < 9.2e18) return Variant::Cy(static_cast<std::int64_t>(scaled));
        return Variant::Decimal(d);
      }
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtDecimal:
      if (number(&d)) return Variant::Decimal(d);
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtSingle:
    case kFtDouble:
      if (number(&d)) return Variant::R8(d);
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtDate:
      if (cell.kind == SQLITE_TEXT) {
        // Text that does not parse as an ISO date is passed on unchanged as text.
        if (auto od = ParseIsoDate(cell.s)) return Variant::Date(*od);
        return as_text();
      }
      if (number(&d)) return Variant::Date(d);
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      return as_text();
    case kFtText:
    case kFtMemo:
      return as_text();
    default:
      if (cell.kind == SQLITE_INTEGER) return Variant::I8(cell.i);
      if (cell.kind == SQLITE_FLOAT) return Variant::R8(cell.d);
      return Variant::String8(cell.s);
  }
}

// Hands out the next rows as an array with the column as first index and the row as second. Asking
// for more than remain is no error: with 10 rows and 8 already read, a request for 5 returns 2.
Variant Recordset::GetRows(std::int32_t rows) {
  CheckOpen();
  if (rows < 0) throw Error("Invalid argument.");
  // next_ does not pass rows_, so the unsigned difference cannot wrap.
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(rows), rows_ - next_);
  auto arr = std::make_shared<SafeArray>(static_cast<std::int32_t>(columns_),
                                         static_cast<std::int32_t>(take));
  for (std::size_t r = 0; r < take; ++r)
    for (std::size_t c = 0; c < columns_; ++c)
      arr->At(static_cast<std::int32_t>(c), static_cast<std::int32_t>(r)) =
          Value(c, cells_[(next_ + r) * columns_ + c]);
  // Advanced only after every cell is converted, so an error on the way leaves the position where
  // it was.
  next_ += take;
  return Variant::Array(arr);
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
    // The swap empties the cache in one step under the lock; the connections are then closed
    // without holding up other threads.
    all.swap(g_cache);
  }
  for (Conn* c : all) CloseConn(c);
}

}  // namespace testing

}  // namespace dao
