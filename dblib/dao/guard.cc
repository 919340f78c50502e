#include "dblib/dao/guard.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "dblib/dao/connection.h"
#include "shared/sys.h"

namespace dao {

namespace {

// Pragmas a client statement may use. Everything else is refused: the process-wide ones
// (hard_heap_limit, soft_heap_limit), those that touch other files or the file's form for good
// (journal_mode, writable_schema, mmap_size, temp_store_directory, ...), and those that would
// outlive the request on a kept connection (cache_size, busy_timeout, locking_mode, ...).
//
// Looking into the database's structure, with any argument (the argument names a table or
// index, or caps the number of problems reported).
constexpr const char* kIntrospection[] = {
    "table_info",     "table_xinfo",      "table_list",        "index_list",      "index_info",
    "index_xinfo",    "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
    "collation_list", "function_list",    "module_list",       "pragma_list"};
// Reading a setting or a counter, without an argument only.
constexpr const char* kReadOnly[] = {"application_id",     "auto_vacuum",        "busy_timeout",
                                     "cache_size",         "data_version",       "encoding",
                                     "freelist_count",     "journal_mode",       "locking_mode",
                                     "max_page_count",     "page_count",         "page_size",
                                     "schema_version",     "secure_delete",      "synchronous",
                                     "temp_store",         "user_version",       "foreign_keys",
                                     "defer_foreign_keys", "recursive_triggers", "query_only"};
// Settings of the connection a request may change for itself: the connection is then closed
// after the request instead of being kept, so the change ends with the request.
constexpr const char* kPerRequest[] = {"foreign_keys", "defer_foreign_keys", "recursive_triggers",
                                       "query_only"};
// Functions no request may call: fts3_tokenizer hands SQLite a function pointer (two arguments)
// or discloses an address (one); load_extension loads code into the server.
constexpr const char* kDeniedFunctions[] = {"fts3_tokenizer", "load_extension"};

template <std::size_t N>
bool Listed(const char* const (&list)[N], const char* name) {
  if (name == nullptr) return false;
  for (const char* n : list)
    if (sqlite3_stricmp(name, n) == 0) return true;
  return false;
}

bool Equal(const char* a, const char* b) { return a != nullptr && sqlite3_stricmp(a, b) == 0; }

std::int64_t NowNs() {
  struct timespec ts {};
  if (kiv::sys::Api().clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Note(Conn* c, Failure kind, std::string why) {
  if (c->why_kind != Failure::kOrdinary) return;  // the first reason is the one that counts
  c->why_kind = kind;
  c->why = std::move(why);
}

int Deny(Conn* c, std::string why) {
  Note(c, Failure::kDenied, std::move(why));
  return SQLITE_DENY;
}

// True while a statement of the connection is being stepped: an ATTACH authorized then is the
// one VACUUM runs for its copy, not a client's (a client's ATTACH is authorized when it is
// prepared, and the engine prepares a client statement only when none of its own is running).
bool AnyRunning(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr;
       st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

bool EndsWith(const std::string& s, const char* tail) {
  std::size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Whether a client may attach the file `name`: only an existing regular file inside the attach
// directory, both resolved (symbolic links and ".." followed), that is no journal of another
// database. `name` is resolved as SQLite will open it: a relative name from the current
// directory; null when the name is an expression, which is refused. Sets *why when not.
bool AttachAllowed(const std::string& dir, const char* name, std::string* why) {
  if (name == nullptr) {
    *why = "ATTACH is not allowed: the file name must be a plain text";
    return false;
  }
  std::string n = name;
  if (n.empty() || n == ":memory:") {
    *why = "ATTACH of a temporary or in-memory database is not allowed";
    return false;
  }
  if (sqlite3_strnicmp(n.c_str(), "file:", 5) == 0) {
    *why = "ATTACH of a URI is not allowed: '" + n + "'";
    return false;
  }
  std::string root = kiv::sys::RealPath(dir);
  if (root.empty()) {
    *why = "ATTACH is not allowed: the attach directory '" + dir + "' does not exist";
    return false;
  }
  std::string file = kiv::sys::RealPath(n);
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "ATTACH is not allowed: '" + n + "' is no existing file";
    return false;
  }
  if (root.back() != '/') root += '/';
  if (file.compare(0, root.size(), root) != 0) {
    *why = "ATTACH is not allowed: '" + n + "' is outside the attach directory";
    return false;
  }
  if (EndsWith(file, "-wal") || EndsWith(file, "-shm") || EndsWith(file, "-journal")) {
    *why = "ATTACH is not allowed: '" + n + "' is the journal of another database";
    return false;
  }
  return true;
}

// Reads and row changes: a statement prepared of these alone may be kept for reuse
// (conn_cache.h); any other action (a pragma, a transaction, a definition) keeps it from that.
bool PlainAction(int action) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return true;
    default:
      return false;
  }
}

// The authorizer. Statements of the engine's own pass; a client's are checked as the header
// says. Temporary objects, attached files and pragma writes mark the connection as tainted: it
// is closed after the request instead of being kept. What it lets through is decided when a
// statement is prepared, so a statement kept for reuse was checked exactly as a new one is.
int Authorizer(void* user, int action, const char* a1, const char* a2, const char* a3,
               const char*) {
  auto* c = static_cast<Conn*>(user);
  if (!PlainAction(action)) c->plain = false;
  switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      c->tainted = true;
      return SQLITE_OK;
    case SQLITE_CREATE_VTABLE:
      if (Equal(a3, "temp")) c->tainted = true;
      return SQLITE_OK;
    default:
      break;
  }
  if (c->own > 0) {
    if (action == SQLITE_PRAGMA && a2 != nullptr) c->tainted = true;
    return SQLITE_OK;
  }
  switch (action) {
    case SQLITE_PRAGMA:
      if (Listed(kIntrospection, a1)) return SQLITE_OK;
      if (a2 == nullptr && Listed(kReadOnly, a1)) return SQLITE_OK;
      if (Listed(kPerRequest, a1)) {
        c->tainted = true;
        return SQLITE_OK;
      }
      if (a2 == nullptr || !Listed(kReadOnly, a1))
        return Deny(c, std::string("PRAGMA ") + (a1 != nullptr ? a1 : "") + " is not allowed");
      return Deny(c, std::string("PRAGMA ") + a1 + " may be read but not set");
    case SQLITE_FUNCTION:
      if (Listed(kDeniedFunctions, a2))
        return Deny(c, std::string("The function ") + a2 + " is not allowed");
      return SQLITE_OK;
    case SQLITE_READ:
      // The connection's prepared statements, with their texts: other requests' statements
      // once the engine keeps statements between requests.
      if (Equal(a1, "sqlite_stmt")) return Deny(c, "Reading sqlite_stmt is not allowed");
      return SQLITE_OK;
    case SQLITE_ATTACH: {
      if (AnyRunning(c->db)) {
        // VACUUM copies through a temporary attached database (an empty name); VACUUM INTO
        // names the file it writes.
        if (a1 != nullptr && a1[0] == '\0') return SQLITE_OK;
        return Deny(c, "VACUUM INTO is not allowed");
      }
      if (c->attach_dir.empty()) return Deny(c, "ATTACH is not allowed");
      std::string why;
      if (!AttachAllowed(c->attach_dir, a1, &why)) return Deny(c, why);
      c->tainted = true;
      return SQLITE_OK;
    }
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      // An edit block is one transaction of the engine's: a COMMIT inside it would make the
      // statements before it stay although the block fails.
      if (c->engine_transaction)
        return Deny(c, std::string("Transaction statements (") + (a1 != nullptr ? a1 : "") +
                           ") are not allowed inside an edit block");
      return SQLITE_OK;
    case SQLITE_DETACH:
      if (c->attach_dir.empty()) return Deny(c, "DETACH is not allowed");
      c->tainted = true;
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Interrupts a client statement when the request was asked to stop or is past its time limit.
int Progress(void* user) {
  auto* c = static_cast<Conn*>(user);
  if (c->own > 0) return 0;
  if (c->interrupt.load(std::memory_order_relaxed)) {
    Note(c, Failure::kTimeLimit, "The request was interrupted by the server");
    return 1;
  }
  if (c->deadline_ns != 0 && NowNs() >= c->deadline_ns) {
    Note(c, Failure::kTimeLimit,
         "The request ran past its time limit of " + std::to_string(c->time_limit_s) + " s");
    return 1;
  }
  return 0;
}

// total_changes() and changes() as the request sees them: only its own changes count.
void TotalChanges(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* c = static_cast<Conn*>(sqlite3_user_data(ctx));
  sqlite3_result_int64(ctx, sqlite3_total_changes64(c->db) - c->changes_base);
}

void Changes(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* c = static_cast<Conn*>(sqlite3_user_data(ctx));
  bool own = sqlite3_total_changes64(c->db) != c->changes_base;
  sqlite3_result_int64(ctx, own ? sqlite3_changes64(c->db) : 0);
}

// The connections in use by a request, for InterruptRequests. Lock rules (g_use_mu):
//  1. BeginRequest clears the connection's interrupt flag and adds it, under the lock;
//  2. InterruptRequests sets the flag and calls sqlite3_interrupt on each, under the lock;
//  3. EndRequest removes the connection, under the lock, before it is cached or closed;
// so sqlite3_interrupt never meets a closed connection, and a flag set for one request never
// reaches the next.
std::mutex g_use_mu;
std::vector<Conn*> g_in_use;

}  // namespace

void ApplyGuards(Conn* c, const Settings& s) {
  sqlite3* db = c->db;
  int on = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1 ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &on) != SQLITE_OK ||
      on != 0 ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &on) != SQLITE_OK ||
      on != 0 || sqlite3_enable_load_extension(db, 0) != SQLITE_OK)
    throw Error("Cannot restrict the connection: " + std::string(sqlite3_errmsg(db)));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, Limits::kLength);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, Limits::kSqlLength);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, Limits::kExprDepth);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, Limits::kCompoundSelect);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, Limits::kVariableNumber);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, Limits::kTriggerDepth);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, Limits::kFunctionArg);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, Limits::kLikePatternLength);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED,
                s.attach_dir.empty() ? Limits::kAttached : Limits::kAttachedWithDir);
  c->attach_dir = s.attach_dir;
  if (sqlite3_create_function_v2(db, "total_changes", 0, SQLITE_UTF8, c, TotalChanges, nullptr,
                                 nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "changes", 0, SQLITE_UTF8, c, Changes, nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
    throw Error("Cannot register the engine's functions: " + std::string(sqlite3_errmsg(db)));
  sqlite3_set_authorizer(db, Authorizer, c);
  sqlite3_progress_handler(db, kProgressSteps, Progress, c);
}

void BeginRequest(Conn* c, const Settings& s) {
  if (c == nullptr) return;
  c->time_limit_s = s.time_limit_s;
  c->deadline_ns =
      s.time_limit_s > 0 ? NowNs() + static_cast<std::int64_t>(s.time_limit_s) * 1000000000 : 0;
  c->changes_base = sqlite3_total_changes64(c->db);
  c->why_kind = Failure::kOrdinary;
  c->why.clear();
  std::lock_guard<std::mutex> lock(g_use_mu);
  c->interrupt.store(false);
  g_in_use.push_back(c);
}

void EndRequest(Conn* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_use_mu);
    g_in_use.erase(std::remove(g_in_use.begin(), g_in_use.end(), c), g_in_use.end());
  }
  sqlite3_set_last_insert_rowid(c->db, 0);
  c->engine_transaction = false;
}

void InterruptRequests() {
  std::lock_guard<std::mutex> lock(g_use_mu);
  for (Conn* c : g_in_use) {
    c->interrupt.store(true);
    sqlite3_interrupt(c->db);
  }
}

OwnStatements::OwnStatements(Conn* c) : c_(c) {
  if (c_ != nullptr) ++c_->own;
}

OwnStatements::~OwnStatements() {
  if (c_ != nullptr) --c_->own;
}

ClientStatement::ClientStatement(Conn* c) : c_(c) {
  if (c_ == nullptr) return;
  c_->why_kind = Failure::kOrdinary;
  c_->why.clear();
}

void ClientStatement::CheckTime() const {
  if (c_ == nullptr) return;
  if (Progress(c_) != 0) throw Error(c_->why, c_->why_kind);
}

void ClientStatement::Rethrow() const {
  if (c_ != nullptr) {
    if (c_->why_kind != Failure::kOrdinary) throw Error(c_->why, c_->why_kind);
    // Interrupted from another thread before the progress handler looked.
    if (c_->interrupt.load())
      throw Error("The request was interrupted by the server", Failure::kTimeLimit);
  }
  throw;
}

}  // namespace dao
