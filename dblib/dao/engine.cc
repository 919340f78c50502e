#include "dblib/dao/engine.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

#include "dblib/dao/connection.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/guard.h"
#include "dblib/dao/sql_text.h"
#include "dblib/dao/types.h"
#include "dblib/dao/values.h"
#include "dblib/jet/jet.h"

namespace dao {

namespace {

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
  if (k < s.size() && s[k] == '(') return true;
  std::size_t e = k;
  while (e < s.size() && std::isalpha(static_cast<unsigned char>(s[e]))) ++e;
  if (e == k || e >= s.size() || !std::isspace(static_cast<unsigned char>(s[e]))) return false;
  std::string_view word = s.substr(k, e - k);
  for (const char* w : {"select", "with", "values", "transform", "parameters", "explain"})
    if (sqlite3_strnicmp(word.data(), w, static_cast<int>(word.size())) == 0 &&
        std::strlen(w) == word.size())
      return true;
  return false;
}

std::string_view CutAtZero(const std::string& text) {
  std::size_t z = text.find('\0');
  return z == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, z);
}

// Prepares the first statement of the text [*p, end) and moves *p past it. Returns null when
// that stretch holds no statement (blanks, comments); throws Error with SQLite's message when
// SQLite rejects it. The caller finalizes the statement returned.
sqlite3_stmt* PrepareNext(sqlite3* db, const char** p, const char* end) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, *p, static_cast<int>(end - *p), &st, &tail) != SQLITE_OK)
    throw Error(sqlite3_errmsg(db));
  *p = tail != nullptr && tail > *p ? tail : end;
  return st;
}

// True when [p, end) holds nothing SQLite would run: blanks, ";" and comments.
bool OnlyBlanksAndComments(const char* p, const char* end) {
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

std::shared_ptr<Engine> Engine::Create(const Settings& settings) {
  auto e = std::make_shared<Engine>();
  e->settings_ = settings;
  SetCurrentSettings(e->settings_);
  e->workspace_ = std::make_shared<Workspace>(e->settings_);
  return e;
}

Variant Engine::Workspaces(std::int32_t index) {
  if (index != 0) throw Error("Item not found in this collection.");
  return Variant::Dispatch(workspace_);
}

Variant Engine::CreateDatabase(const std::string& path, const std::string& locale) {
  if (path.empty()) throw Error("Not a valid file name.");
  struct stat st {};
  if (::stat(FilePath(path).c_str(), &st) == 0) throw Error("Database already exists.");
  DropCached(path);
  Conn* c = OpenConn(path, true, settings_);
  try {
    ExecOn(c->db,
           "CREATE TABLE IF NOT EXISTS MSysKivInfo(Name TEXT PRIMARY KEY, Value TEXT);"
           "INSERT OR REPLACE INTO MSysKivInfo VALUES('Locale', " +
               QuoteText(locale) + ")");
    struct stat made {};
    if (::stat(FilePath(path).c_str(), &made) == 0) {
      c->dev = made.st_dev;
      c->ino = made.st_ino;
    }
  } catch (...) {
    CloseConn(c);
    throw;
  }
  auto db = std::make_shared<Database>(c, path, settings_);
  workspace_->Attach(db);
  return Variant::Dispatch(db);
}

// Workspace ---------------------------------------------------------------------------------

Variant Workspace::OpenDatabase(const std::string& path) {
  if (path.empty()) throw Error("Not a valid file name.");
  Conn* c = settings_.connection_cache ? TakeCached(path, settings_) : nullptr;
  if (c == nullptr) {
    struct stat st {};
    if (::stat(FilePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error("Could not find file '" + path + "'.");
    c = OpenConn(path, false, settings_);
  }
  auto db = std::make_shared<Database>(c, path, settings_);
  Attach(db);
  return Variant::Dispatch(db);
}

void Workspace::Attach(const std::shared_ptr<Database>& db) { databases_.push_back(db); }

std::vector<std::shared_ptr<Database>> Workspace::Live() {
  std::vector<std::shared_ptr<Database>> out;
  for (auto it = databases_.begin(); it != databases_.end();) {
    auto db = it->lock();
    if (db == nullptr) {
      it = databases_.erase(it);
      continue;
    }
    try {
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
  for (auto& db : Live())
    db->Exec(level_ == 0 ? std::string("BEGIN IMMEDIATE")
                         : "SAVEPOINT kiv_trans_" + std::to_string(level_));
  ++level_;
}

void Workspace::CommitTrans() {
  if (level_ == 0) throw Error("Commit or Rollback without BeginTrans.");
  --level_;
  for (auto& db : Live()) {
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
      std::string sp = "kiv_trans_" + std::to_string(level_);
      db->Exec("ROLLBACK TO " + sp + "; RELEASE " + sp);
    }
  }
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
    statement.Rethrow();
  }
}

void Database::RunStatement(const std::string& text, std::int32_t options) {
  sqlite3* db = Handle();
  (void)options;  // SQLite statements are atomic: a failing one always raises and changes nothing
  std::string_view raw = CutAtZero(text);
  static const char kInvalid[] =
      "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'.";
  if (Blank(raw)) throw Error(kInvalid);
  std::string sql(raw);
  if (settings_.jet_dialect) {
    jet::Translation t = jet::Translate(db, raw);
    if (!t.ok)
      throw DialectError(t.error.empty() ? std::string(kInvalid) : t.error,
                         t.limit ? Failure::kTextLimit : Failure::kOrdinary);
    sql = std::move(t.sql);
  }
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  // The next statement of the text, prepared; null when only blanks, ";" and comments remain.
  auto prepare_next = [&]() -> sqlite3_stmt* {
    while (p < end) {
      sqlite3_stmt* st = PrepareNext(db, &p, end);
      if (st == nullptr) continue;
      if (sqlite3_stmt_readonly(st) && sqlite3_column_count(st) > 0 && !IsPragma(st)) {
        sqlite3_finalize(st);
        throw Error("Cannot execute a select query.");
      }
      return st;
    }
    return nullptr;
  };
  sqlite3_stmt* st = prepare_next();
  if (st == nullptr) throw Error(kInvalid);
  // Several statements from one text run as one: all or nothing. Each is prepared only after
  // the one before it has run, because it may use what that one made (SELECT ... INTO makes its
  // table, then fills it); a later statement SQLite rejects rolls back the earlier ones.
  bool wrap = !OnlyBlanksAndComments(p, end);
  std::string sp;
  if (wrap) {
    sp = sqlite3_get_autocommit(db) ? "" : "kiv_exec";
    try {
      ExecOn(db, sp.empty() ? "BEGIN IMMEDIATE" : "SAVEPOINT " + sp);
    } catch (...) {
      sqlite3_finalize(st);
      throw;
    }
  }
  try {
    while (st != nullptr) {
      if (StepToEnd(st) != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
      sqlite3_finalize(st);
      st = nullptr;
      st = prepare_next();
    }
  } catch (...) {
    if (st != nullptr) sqlite3_finalize(st);
    OwnStatements own(conn_);  // the rollback runs even past the time limit
    if (wrap) {
      if (sp.empty()) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      } else {
        sqlite3_exec(db, "ROLLBACK TO kiv_exec; RELEASE kiv_exec", nullptr, nullptr, nullptr);
      }
    }
    throw;
  }
  if (wrap) ExecOn(db, sp.empty() ? "COMMIT" : "RELEASE " + sp);
}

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

Variant Database::TableDefs() {
  auto coll = std::make_shared<Collection<TableDef>>();
  for (auto& n : TableNames())
    coll->items.push_back(std::make_shared<TableDef>(n, weak_from_this()));
  return Variant::Dispatch(coll);
}

Variant Database::TableDefs(std::int32_t index) {
  auto names = TableNames();
  if (index < 0 || index >= static_cast<std::int32_t>(names.size()))
    throw Error("Item not found in this collection.");
  return Variant::Dispatch(
      std::make_shared<TableDef>(names[static_cast<std::size_t>(index)], weak_from_this()));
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
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_schema WHERE type IN ('table','view') AND "
                           "name = ?1 COLLATE NOCASE",
                           -1, &st, nullptr) != SQLITE_OK)
      throw Error(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      sql =
          "SELECT * FROM " + QuoteIdent(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  if (sql.empty()) {
    if (settings_.jet_dialect) {
      jet::Translation t = jet::Translate(db, raw);
      if (!t.ok)
        throw DialectError(t.error.empty() ? std::string("Syntax error in query.") : t.error,
                           t.limit ? Failure::kTextLimit : Failure::kOrdinary);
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
    if (last == nullptr)
      throw Error(
          "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
          "'UPDATE'.");
    int ncol = sqlite3_column_count(last);
    if (ncol <= 0) throw Error("Cannot open an action query.");
    int rc;
    while ((rc = sqlite3_step(last)) == SQLITE_ROW) {
      for (int c = 0; c < ncol; ++c) {
        Recordset::Cell cell;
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
            const void* b = cell.kind == SQLITE_TEXT
                                ? static_cast<const void*>(sqlite3_column_text(last, c))
                                : sqlite3_column_blob(last, c);
            int n = sqlite3_column_bytes(last, c);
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
      bool any_int = false, any_real = false, any_text = false, any_blob = false;
      bool ints_32 = true, ints_exact = true;
      std::size_t max_text = 0;
      bool measure = ct.type == kFtText && ct.size >= 1 && ct.size <= 35;
      for (std::size_t r = 0; r < rows; ++r) {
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
      if ((ct.type == kFtLong || ct.type == kFtInteger) && ints_exact && (!ints_32 || any_real))
        ct = {kFtDouble, 8};
      if (measure && max_text > static_cast<std::size_t>(ct.size))
        ct.size = max_text > 2147483647u ? 0 : static_cast<std::int32_t>(max_text);
      if (ct.size == 0 && ct.type != kFtText) ct.size = FixedSize(ct.type);
      fields.push_back(std::make_shared<Field>(nm != nullptr ? nm : "", ct.type, ct.size));
    }
    sqlite3_finalize(last);
    last = nullptr;
    return Variant::Dispatch(std::make_shared<Recordset>(std::move(fields), std::move(cells)));
  } catch (...) {
    if (last != nullptr) sqlite3_finalize(last);
    throw;
  }
}

}  // namespace dao
