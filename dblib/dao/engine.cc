#include "dblib/dao/engine.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

#include "dblib/dao/connection.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/guard.h"
#include "dblib/dao/relations.h"
#include "dblib/dao/sql_params.h"
#include "dblib/dao/sql_text.h"
#include "dblib/dao/types.h"
#include "dblib/dao/values.h"
#include "dblib/jet/jet.h"

namespace dao {

namespace {

// The start of the keys of the engine's own kept statements (a byte no statement text holds).
const std::string kOwnKey(1, '\1');

constexpr char kInvalidStatement[] =
    "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'.";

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

// A statement text whose integer values may be left open (sql_params.h): one kept statement
// then serves every text of the same shape, its values bound before each run.
struct Shaped {
  explicit Shaped(const std::string& sql) : open(OpenValues(sql, &shape, &values)) {}
  // The text a kept statement is looked up by.
  const std::string& Text(const std::string& sql) const { return open ? shape : sql; }
  void Bind(sqlite3_stmt* st) const {
    for (std::size_t k = 0; k < values.size(); ++k)
      sqlite3_bind_int64(st, static_cast<int>(k + 1), values[k]);
  }
  // The shape prepared as one statement with its values bound; null when no value is open or
  // SQLite refuses the shape (the text itself is then prepared, for SQLite's own message).
  sqlite3_stmt* Prepare(sqlite3* db) const {
    if (!open) return nullptr;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const char* end = shape.c_str() + shape.size();
    if (sqlite3_prepare_v2(db, shape.c_str(), static_cast<int>(shape.size()), &st, &tail) !=
            SQLITE_OK ||
        st == nullptr || sqlite3_bind_parameter_count(st) != static_cast<int>(values.size()) ||
        !OnlyBlanksAndComments(tail != nullptr ? tail : end, end)) {
      sqlite3_finalize(st);
      return nullptr;
    }
    Bind(st);
    return st;
  }

  std::string shape;
  std::vector<std::int64_t> values;
  bool open;
};

// Steps `st` past its last row, dropping the rows. SQLITE_DONE on success, else SQLite's code.
int StepToEnd(sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  return rc;
}

// A client text's SQLite text as the connection's cache keeps it, and what is kept of it after a
// run. `kind` keeps statements ('X') and reads ('R') apart.
//  1. With the dialect a text is looked up by its shape (dblib/jet/shape.h): a template found is
//     filled with the text's own numbers. A shape marked "by whole text only" (its translation
//     depends on its numbers) sends the text to be looked up by its whole text. A text without a
//     shape (a byte 0x01, a literal left open) is never kept: the translator reports it.
//  2. Without the dialect the whole text is the key and its own SQLite text.
//  3. Keep, after a run that may be kept (plain statements, a translation that read no rows),
//     keeps the shape's template on the shape's second sighting; when no template can stand for
//     the shape it marks the shape and the whole text is kept on its own second sighting.
class KeptText {
 public:
  KeptText(ConnCache* cache, char kind, std::string_view raw, bool dialect)
      : cache_(cache), raw_(raw), dialect_(dialect) {
    shaped_ = dialect && jet::ShapeOf(raw, &shape_);
    if (dialect && !shaped_) return;
    key_.reserve(raw.size() + 1);
    key_.push_back(kind);
    key_.append(shaped_ ? std::string_view(shape_.key) : raw);
    const jet::Template* t = cache->FindTranslation(key_);
    if (t != nullptr && t->pieces.empty()) {
      by_text_ = true;
      key_.resize(1);
      key_.append(raw);
      t = cache->FindTranslation(key_);
    }
    if (t == nullptr) return;
    sql_ = t->Fill(shape_.numbers);
    if (sql_.empty()) return;  // beyond the translation's size limit: translated anew
    column_types_ = &t->column_types;
  }

  // True when the SQLite text was kept; sql() and column_types() give it. The types hold until
  // the next Keep of the connection's cache.
  bool found() const { return column_types_ != nullptr; }
  const std::string& sql() const { return sql_; }
  const std::vector<std::string>& column_types() const { return *column_types_; }

  // Keeps `t`, the text's successful translation (or, without the dialect, the text itself),
  // as point 3 above says. `db` and `schema_version` are those it was translated with.
  void Keep(sqlite3* db, const jet::Translation& t, int schema_version) {
    if (key_.empty() || found() || !t.ok || t.data_dependent) return;
    if (!cache_->WantsTranslation(key_)) return;
    jet::Template made;
    if (by_text_ || !dialect_) {
      made = jet::WholeTemplate(t.sql, t.column_types);
    } else if (!jet::MakeTemplate(db, raw_, shape_, t, schema_version, &made)) {
      cache_->KeepTranslation(key_, jet::Template());
      key_.resize(1);
      key_.append(raw_);
      cache_->WantsTranslation(key_);  // the whole text's first sighting
      return;
    }
    cache_->KeepTranslation(key_, std::move(made));
  }

 private:
  ConnCache* cache_;
  std::string_view raw_;
  bool dialect_;
  bool shaped_ = false;
  bool by_text_ = false;
  jet::Shape shape_;
  std::string key_;  // empty: never kept
  std::string sql_;
  const std::vector<std::string>* column_types_ = nullptr;
};

}  // namespace

// Engine ------------------------------------------------------------------------------------

std::shared_ptr<Engine> Engine::Create() {
  std::shared_ptr<const FileSettings> file = ProgramSettings();
  std::shared_ptr<Engine> e = Create(file->settings);
  e->generation_ = file->generation;
  return e;
}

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

Variant Workspace::OpenDatabase(const std::string& path, const FileState* seen) {
  if (path.empty()) throw Error("Not a valid file name.");
  FileState state = seen != nullptr ? *seen : StatPath(path);
  Conn* c = settings_.connection_cache ? TakeCached(path, settings_key_, state) : nullptr;
  if (c == nullptr) {
    if (!state.regular) throw Error("Could not find file '" + path + "'.");
    c = OpenConn(path, false, settings_);
  }
  auto db = std::make_shared<Database>(c, path, settings_);
  Attach(db);
  return Variant::Dispatch(db);
}

void Workspace::Attach(const std::shared_ptr<Database>& db) { databases_.push_back(db); }

void Workspace::Reset() {
  databases_.clear();
  level_ = 0;
}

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

void Workspace::BeginTrans() {
  if (level_ >= 5) throw Error("Transactions nested too deeply.");
  for (auto& db : Live()) {
    if (level_ == 0) db->BeginWrite();
    db->ExecKept(level_ == 0 ? std::string("BEGIN IMMEDIATE")
                             : "SAVEPOINT kiv_trans_" + std::to_string(level_));
    db->SetEngineTransaction(true);
  }
  ++level_;
}

void Workspace::CommitTrans() {
  if (level_ == 0) throw Error("Commit or Rollback without BeginTrans.");
  --level_;
  for (auto& db : Live()) {
    if (level_ == 0) db->SetEngineTransaction(false);
    if (sqlite3_get_autocommit(db->Handle())) continue;
    db->ExecKept(level_ == 0 ? std::string("COMMIT")
                             : "RELEASE kiv_trans_" + std::to_string(level_));
  }
  if (level_ == 0)
    for (auto& db : Live()) db->EndWrite();
}

void Workspace::Rollback() {
  if (level_ == 0) throw Error("Commit or Rollback without BeginTrans.");
  --level_;
  for (auto& db : Live()) {
    if (level_ == 0) db->SetEngineTransaction(false);
    if (sqlite3_get_autocommit(db->Handle())) continue;  // SQLite rolled back already
    if (level_ == 0) {
      db->ExecKept("ROLLBACK");
    } else {
      std::string sp = "kiv_trans_" + std::to_string(level_);
      db->Exec("ROLLBACK TO " + sp + "; RELEASE " + sp);
    }
  }
  if (level_ == 0)
    for (auto& db : Live()) db->EndWrite();
}

// Database ----------------------------------------------------------------------------------

Database::Database(Conn* conn, std::string path, Settings settings)
    : conn_(conn), path_(std::move(path)), settings_(std::move(settings)) {
  BeginRequest(conn_, settings_);
}

Database::~Database() {
  EndRequest(conn_);
  CloseConn(conn_);
}

// The common gate for closed databases: methods that need SQLite get the handle here and so raise
// the same error after Close.
sqlite3* Database::Handle() const {
  if (conn_ == nullptr) throw Error("Object invalid or no longer set.");
  return conn_->db;
}

void Database::Exec(const std::string& sql) {
  sqlite3* db = Handle();
  OwnStatements own(conn_);
  ExecOn(db, sql);
}

bool Database::InTransaction() const {
  return conn_ != nullptr && !sqlite3_get_autocommit(conn_->db);
}

std::string Database::ReadOnlyReason() const {
  return dao::ReadOnlyReason(conn_ != nullptr ? conn_->db : nullptr, path_);
}

void Database::SetEngineTransaction(bool on) {
  if (conn_ != nullptr) conn_->engine_transaction = on;
}

void Database::BeginWrite() { TakeWriterLock(conn_); }

void Database::EndWrite() noexcept { ReleaseWriterLockIfDone(conn_); }

void Database::ExecKept(const std::string& sql) {
  sqlite3* db = Handle();
  OwnStatements own(conn_);
  // Kept under a key no client's text can have: a client's statement of the same text is
  // prepared and checked as a client's.
  const std::string key = kOwnKey + sql;
  sqlite3_stmt* st = conn_->cache.Take(key);
  if (st == nullptr && sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st,
                                          nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    throw Error(sqlite3_errmsg(db));
  }
  StmtLease lease(&conn_->cache, st, key);
  if (StepToEnd(st) != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
  lease.Keep(true);
}

void Database::Close() {
  Handle();
  Conn* c = conn_;
  conn_ = nullptr;
  if (tainted_) c->tainted = true;
  EndRequest(c);
  ReleaseConn(c, settings_.connection_cache);
}

void Database::Execute(const std::string& text, std::int32_t options) {
  Handle();
  ClientStatement statement(conn_);
  try {
    statement.CheckTime();
    RunStatement(text, options);
  } catch (const Error&) {
    EndWrite();
    statement.Rethrow();
  }
  EndWrite();
}

void Database::RunStatement(const std::string& text, std::int32_t options) {
  sqlite3* db = Handle();
  (void)options;  // SQLite statements are atomic: a failing one always raises and changes nothing
  std::string_view raw = CutAtZero(text);
  if (Blank(raw)) throw Error(kInvalidStatement);
  ConnCache& cache = conn_->cache;
  if (conn_->tainted) cache.Disable();
  {
    OwnStatements own(conn_);
    cache.CheckSchema(db);
  }
  // The SQLite text: the dialect's translation, kept for a text seen again and for the texts of
  // its shape.
  KeptText kept(&cache, 'X', raw, settings_.jet_dialect);
  jet::Translation fresh;
  if (!kept.found()) {
    if (settings_.jet_dialect) {
      fresh = jet::Translate(db, raw, cache.schema_version());
      if (!fresh.ok)
        throw DialectError(fresh.error.empty() ? std::string(kInvalidStatement) : fresh.error,
                           fresh.limit ? Failure::kTextLimit : Failure::kOrdinary);
    } else {
      fresh.ok = true;
      fresh.sql = std::string(raw);
    }
  }
  const std::string& sql = kept.found() ? kept.sql() : fresh.sql;
  auto keep_translation = [&] { kept.Keep(db, fresh, cache.schema_version()); };
  // Raises the failure of a statement that was stepped: a broken relationship in Access's words.
  auto step_failed = [&](sqlite3_stmt* failed) {
    const int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_CONSTRAINT_FOREIGNKEY) {
      std::string text;
      {
        OwnStatements own(conn_);
        text = StepFailureText(db, failed);
      }
      throw RelationError(text);
    }
    if (code == SQLITE_CONSTRAINT_TRIGGER && IsRelationMessage(sqlite3_errmsg(db)))
      throw RelationError(sqlite3_errmsg(db));
    throw Error(sqlite3_errmsg(db));
  };
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  // The next statement of the text, prepared; null when only blanks, ";" and comments remain.
  auto refuse_query = [&](sqlite3_stmt* st) {
    if (sqlite3_stmt_readonly(st) && sqlite3_column_count(st) > 0 && !IsPragma(st))
      throw Error("Cannot execute a select query.");
  };
  auto prepare_next = [&]() -> sqlite3_stmt* {
    while (p < end) {
      sqlite3_stmt* st = PrepareNext(db, &p, end);
      if (st == nullptr) continue;
      try {
        refuse_query(st);
      } catch (...) {
        sqlite3_finalize(st);
        throw;
      }
      return st;
    }
    return nullptr;
  };
  // A text of one statement runs through a statement kept for it, or for its shape (only such
  // are kept).
  const Shaped shaped(sql);
  sqlite3_stmt* st = cache.Take(shaped.Text(sql));
  if (st != nullptr) {
    {
      StmtLease lease(&cache, st, shaped.Text(sql));
      refuse_query(st);
      shaped.Bind(st);
      TakeWriterLockFor(conn_, st);
      if (StepToEnd(st) != SQLITE_DONE) step_failed(st);
      lease.Keep();
    }
    keep_translation();
    return;
  }
  conn_->plain = true;
  st = shaped.Prepare(db);
  const std::string* single = st != nullptr ? &shaped.shape : nullptr;
  if (st == nullptr) {
    conn_->plain = true;
    st = prepare_next();
    if (st == nullptr) throw Error(kInvalidStatement);
    if (OnlyBlanksAndComments(p, end)) single = &sql;
  }
  if (single != nullptr) {
    {
      StmtLease lease(&cache, st, *single);
      refuse_query(st);
      TakeWriterLockFor(conn_, st);
      if (StepToEnd(st) != SQLITE_DONE) step_failed(st);
      if (conn_->plain) lease.Keep();
    }
    if (conn_->plain) keep_translation();
    return;
  }
  // Several statements from one text run as one: all or nothing. Each is prepared only after
  // the one before it has run, because it may use what that one made (SELECT ... INTO makes its
  // table, then fills it); a later statement SQLite rejects rolls back the earlier ones.
  std::string sp = sqlite3_get_autocommit(db) ? "" : "kiv_exec";
  try {
    if (sp.empty()) TakeWriterLock(conn_);
    ExecOn(db, sp.empty() ? "BEGIN IMMEDIATE" : "SAVEPOINT " + sp);
  } catch (...) {
    sqlite3_finalize(st);
    throw;
  }
  try {
    while (st != nullptr) {
      if (StepToEnd(st) != SQLITE_DONE) step_failed(st);
      sqlite3_finalize(st);
      st = nullptr;
      st = prepare_next();
    }
  } catch (...) {
    if (st != nullptr) sqlite3_finalize(st);
    OwnStatements own(conn_);  // the rollback runs even past the time limit
    if (sp.empty()) {
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db, "ROLLBACK TO kiv_exec; RELEASE kiv_exec", nullptr, nullptr, nullptr);
    }
    throw;
  }
  ExecOn(db, sp.empty() ? "COMMIT" : "RELEASE " + sp);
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

jet::Translation Database::TranslateRead(std::string_view raw) {
  sqlite3* db = Handle();
  jet::Translation out;
  out.ok = true;
  // A bare name opens the table or view of that name.
  if (!StartsAsQuery(raw)) {
    std::string name(raw);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    std::size_t b = 0;
    while (b < name.size() && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
    name = name.substr(b);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    static const std::string kLookup =
        "SELECT name FROM sqlite_schema WHERE type IN ('table','view') AND name = ?1 COLLATE "
        "NOCASE";
    static const std::string kLookupKey = kOwnKey + kLookup;
    OwnStatements own(conn_);
    sqlite3_stmt* st = conn_->cache.Take(kLookupKey);
    if (st == nullptr && sqlite3_prepare_v2(db, kLookup.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      throw Error(sqlite3_errmsg(db));
    }
    StmtLease lease(&conn_->cache, st, kLookupKey);
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      out.sql =
          "SELECT * FROM " + QuoteIdent(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    lease.Keep(true);
    if (!out.sql.empty()) return out;
  }
  if (settings_.jet_dialect) {
    out = jet::Translate(db, raw, conn_->cache.schema_version());
    if (!out.ok)
      throw DialectError(out.error.empty() ? std::string("Syntax error in query.") : out.error,
                         out.limit ? Failure::kTextLimit : Failure::kOrdinary);
  } else {
    out.sql = std::string(raw);
  }
  return out;
}

Variant Database::OpenRecordset(const std::string& text) {
  Handle();
  ClientStatement statement(conn_);
  try {
    statement.CheckTime();
    return OpenQuery(text);
  } catch (const Error&) {
    statement.Rethrow();
  }
}

Variant Database::OpenQuery(const std::string& text) {
  sqlite3* db = Handle();
  std::string_view raw = CutAtZero(text);
  if (Blank(raw)) throw Error(kInvalidStatement);
  ConnCache& cache = conn_->cache;
  if (conn_->tainted) cache.Disable();
  // The version check's read transaction is the read's own: released however the read ends.
  struct SchemaHold {
    ConnCache* cache;
    ~SchemaHold() { cache->ReleaseSchema(); }
  } hold{&cache};
  {
    OwnStatements own(conn_);
    cache.CheckSchemaAndHold(db);
  }
  KeptText kept(&cache, 'R', raw, settings_.jet_dialect);
  jet::Translation fresh;
  if (!kept.found()) fresh = TranslateRead(raw);
  const std::string& sql = kept.found() ? kept.sql() : fresh.sql;
  const std::vector<std::string>& column_types =
      kept.found() ? kept.column_types() : fresh.column_types;
  auto keep_translation = [&] { kept.Keep(db, fresh, cache.schema_version()); };
  const Recordset::Limits limits{settings_.max_rows, settings_.max_result_bytes};
  auto refuse_action = [](sqlite3_stmt* st) {
    if (!sqlite3_stmt_readonly(st)) throw Error("Cannot open an action query.");
  };
  std::shared_ptr<Recordset> rs;
  // A text of one query runs through a statement kept for it, or for its shape (only such are
  // kept).
  const Shaped shaped(sql);
  if (sqlite3_stmt* st = cache.Take(shaped.Text(sql))) {
    {
      StmtLease lease(&cache, st, shaped.Text(sql));
      refuse_action(st);
      if (sqlite3_column_count(st) <= 0) throw Error("Cannot open an action query.");
      shaped.Bind(st);
      rs = Recordset::Fetch(db, st, column_types, limits);
      lease.Keep();
    }
    keep_translation();
    return Variant::Dispatch(rs);
  }
  conn_->plain = true;
  if (sqlite3_stmt* st = shaped.Prepare(db)) {
    {
      StmtLease lease(&cache, st, shaped.shape);
      refuse_action(st);
      if (sqlite3_column_count(st) <= 0) throw Error("Cannot open an action query.");
      rs = Recordset::Fetch(db, st, column_types, limits);
      if (conn_->plain) lease.Keep();
    }
    if (conn_->plain) keep_translation();
    return Variant::Dispatch(rs);
  }
  // Every statement must be a query; the last one gives the rows.
  sqlite3_stmt* last = nullptr;
  int statements = 0;
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  conn_->plain = true;
  try {
    while (p < end) {
      sqlite3_stmt* st = PrepareNext(db, &p, end);
      if (st == nullptr) continue;
      ++statements;
      if (!sqlite3_stmt_readonly(st)) {
        sqlite3_finalize(st);
        throw Error("Cannot open an action query.");
      }
      if (last != nullptr) {
        int rc = StepToEnd(last);
        sqlite3_finalize(last);
        last = nullptr;
        if (rc != SQLITE_DONE) {
          sqlite3_finalize(st);
          throw Error(sqlite3_errmsg(db));
        }
      }
      last = st;
    }
  } catch (...) {
    if (last != nullptr) sqlite3_finalize(last);
    throw;
  }
  if (last == nullptr) throw Error(kInvalidStatement);
  bool plain = statements == 1 && conn_->plain;
  {
    StmtLease lease(&cache, last, sql);
    if (sqlite3_column_count(last) <= 0) throw Error("Cannot open an action query.");
    rs = Recordset::Fetch(db, last, column_types, limits);
    if (plain) lease.Keep();
  }
  if (plain) keep_translation();
  return Variant::Dispatch(rs);
}

}  // namespace dao
