// What the translator reads of a connection's schema: what the fields of its tables hold (for
// comparisons of texts) and the fields of the tables written to (for the conversions of values
// written to them). Kept per connection while its schema is unchanged, for the connections whose
// closing is heard of; the cache is shared by all threads (a mutex guards it) and goes with the
// library.
#include "dblib/jet/parser.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "dblib/jet/internal.h"

namespace jet {

// What the translator reads of the schema, per connection: every field of every table (a name
// that holds texts in each table that has it is a text; one without a declared type or of mixed
// kinds is unknown), and the fields of the tables written to, read on first need.
struct SchemaInfo {
  std::map<std::string, Parser::Holds> holds;
  // Field names (lower case) and whether every table having one declares it a Date.
  std::map<std::string, bool> dates;
  std::mutex mu;  // guards fields
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> fields;
};

namespace {

// The last part of a column reference as written by NameRef: t."Name" -> Name.
std::string LastName(const std::string& ref) {
  if (ref.empty()) return ref;
  if (ref.back() != '"') {
    size_t dot = ref.rfind('.');
    return Lower(dot == std::string::npos ? ref : ref.substr(dot + 1));
  }
  // A quoted part: find its opening quote, stepping over doubled quotes.
  long k = static_cast<long>(ref.size()) - 2;
  while (k >= 0) {
    if (ref[k] == '"') {
      if (k > 0 && ref[k - 1] == '"') {
        k -= 2;
        continue;
      }
      break;
    }
    --k;
  }
  std::string in;
  for (size_t j = static_cast<size_t>(k + 1); j + 1 < ref.size(); ++j) {
    in += ref[j];
    if (ref[j] == '"' && ref[j + 1] == '"') ++j;
  }
  return Lower(in);
}

// What is kept of the schema of one connection, and the versions it was read at.
struct SchemaEntry {
  unsigned data_version;
  int schema_version;
  std::string path;
  std::shared_ptr<SchemaInfo> info;
};

struct SchemaCache;
// The cache once it exists and until it is destroyed with the library: connections closed while
// the library is unloaded (the engine's own cache of connections goes then too) find it gone.
std::atomic<SchemaCache*> g_schemas{nullptr};

struct SchemaCache {
  std::mutex mu;
  std::map<sqlite3*, SchemaEntry> entries;
  // The connections whose closing is heard of (RegisterFunctions ties a function's destructor to
  // them, the engine calls ForgetConnection): only theirs are kept, since a connection opened
  // later may have the same address and the versions compared in Schema would not tell it apart.
  std::set<sqlite3*> watched;
  ~SchemaCache() { g_schemas.store(nullptr); }
};

SchemaCache& Schemas() {
  static SchemaCache schemas;
  g_schemas.store(&schemas);
  return schemas;
}

}  // namespace

// The schema kept for `db`, read again when the schema changed (its version is checked on each
// use), so that a translation costs one small pragma at most, not a read of every table.
// `known_version`, when not negative, is the schema version the caller has just read.
std::shared_ptr<SchemaInfo> Schema(sqlite3* db, int known_version) {
  using Holds = Parser::Holds;
  using Entry = SchemaEntry;
  std::mutex& mu = Schemas().mu;
  std::map<sqlite3*, Entry>& cache = Schemas().entries;
  bool keep;
  {
    std::lock_guard<std::mutex> lock(mu);
    keep = Schemas().watched.count(db) != 0;
  }
  // 1. The data version (kept in memory, no file access) unchanged since the schema was read: it
  //    holds. 2. Else the schema version (read from the file) unchanged: it holds too.
  //    3. Else the fields are read again.
  unsigned data_version = 0;
  const bool have_dv =
      sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &data_version) == SQLITE_OK;
  const char* file = sqlite3_db_filename(db, "main");
  const std::string path = file != nullptr ? file : "";
  if (keep && known_version < 0) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(db);
    if (have_dv && it != cache.end() && it->second.path == path &&
        it->second.data_version == data_version)
      return it->second.info;
  }
  int version = known_version;
  sqlite3_stmt* st = nullptr;
  if (version < 0 &&
      sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  st = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(db);
    if (keep && it != cache.end() && version >= 0 && it->second.schema_version == version &&
        it->second.path == path) {
      it->second.data_version = data_version;
      return it->second.info;
    }
  }
  auto info = std::make_shared<SchemaInfo>();
  // SQLite's own tables (sqlite_sequence has an untyped "name") are never compared.
  if (sqlite3_prepare_v2(db,
                         "SELECT p.name, p.type FROM sqlite_schema AS m, pragma_table_info(m.name) "
                         "AS p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE "
                         "'\\'",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* d = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      std::string decl = d != nullptr ? d : "";
      Holds h = decl.empty() ? Holds::kUnknown : (TextDecl(decl) ? Holds::kText : Holds::kOther);
      auto [it, added] = info->holds.emplace(Lower(n != nullptr ? n : ""), h);
      if (!added && it->second != h) it->second = Holds::kUnknown;
      const bool date = DateDecl(decl);
      auto [dt, new_date] = info->dates.emplace(Lower(n != nullptr ? n : ""), date);
      if (!new_date && !date) dt->second = false;
    }
  }
  sqlite3_finalize(st);
  st = nullptr;
  // Fields of views: a view's field that is a table's field has its declared type, and counts
  // like a table's; a computed one (no declared type) tells nothing. Read apart from the tables,
  // so that a view that cannot be read (its table gone) costs the views only.
  if (sqlite3_prepare_v2(db,
                         "SELECT p.name, p.type FROM sqlite_schema AS m, pragma_table_info(m.name) "
                         "AS p WHERE m.type = 'view'",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* d = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      std::string decl = d != nullptr ? d : "";
      if (decl.empty()) continue;
      Holds h = TextDecl(decl) ? Holds::kText : Holds::kOther;
      auto [it, added] = info->holds.emplace(Lower(n != nullptr ? n : ""), h);
      if (!added && it->second != h) it->second = Holds::kUnknown;
    }
  }
  sqlite3_finalize(st);
  if (keep && version >= 0) {
    std::lock_guard<std::mutex> lock(mu);
    if (cache.size() >= 64) cache.clear();  // connections come and go: keep the cache small
    cache[db] = Entry{data_version, version, path, info};
  }
  return info;
}

// The declared types of a table's fields by name (lower case), in the table's order; kept with
// the schema, so that an edit reads them once per schema version.
std::vector<std::pair<std::string, std::string>> FieldTypes(SchemaInfo* schema, sqlite3* db,
                                                            const std::string& table) {
  std::vector<std::pair<std::string, std::string>> out;
  if (db == nullptr || schema == nullptr) return out;
  {
    std::lock_guard<std::mutex> lock(schema->mu);
    auto it = schema->fields.find(table);
    if (it != schema->fields.end()) return it->second;
  }
  sqlite3_stmt* st = nullptr;
  std::string q = "SELECT name, type FROM pragma_table_info(" + QuoteString(table) + ")";
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      out.emplace_back(Lower(n != nullptr ? n : ""), t != nullptr ? t : "");
    }
  }
  sqlite3_finalize(st);
  std::lock_guard<std::mutex> lock(schema->mu);
  if (schema->fields.size() >= 256) schema->fields.clear();
  schema->fields.emplace(table, out);
  return out;
}

void WatchConnection(sqlite3* db) {
  SchemaCache& schemas = Schemas();
  std::lock_guard<std::mutex> lock(schemas.mu);
  schemas.watched.insert(db);
}

void ForgetConnection(sqlite3* db) {
  SchemaCache* schemas = g_schemas.load();
  if (schemas == nullptr) return;  // nothing was kept, or the library is going
  std::lock_guard<std::mutex> lock(schemas->mu);
  schemas->entries.erase(db);
  schemas->watched.erase(db);
}

// True for a declared type whose values are texts (SQLite's own rule for text affinity).
bool TextDecl(std::string_view decl) {
  std::string u;
  for (char c : decl) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u.find("CHAR") != std::string::npos || u.find("CLOB") != std::string::npos ||
         u.find("TEXT") != std::string::npos;
}

bool DateDecl(std::string_view decl) {
  std::string u;
  for (char c : decl.substr(0, std::min<size_t>(decl.size(), 16)))
    u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!u.empty() && u.back() == ' ') u.pop_back();
  return u == "DATETIME" || u == "DATE" || u == "TIME" || u == "TIMESTAMP" || u == "SMALLDATETIME";
}

bool Parser::IsDateField(const Expr& e) {
  if (e.type == "DATETIME") return true;
  if (!e.column || !e.type.empty()) return false;
  SchemaInfo* info = schema();
  if (info == nullptr) return false;
  auto it = info->dates.find(Lower(e.name));
  return it != info->dates.end() && it->second;
}

bool YesNoDecl(std::string_view decl) {
  std::string u;
  for (char c : decl.substr(0, std::min<size_t>(decl.size(), 16)))
    u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!u.empty() && u.back() == ' ') u.pop_back();
  return u == "YESNO" || u == "BIT" || u == "BOOLEAN" || u == "BOOL" || u == "LOGICAL" ||
         u == "LOGICAL1";
}

Parser::Holds Parser::HoldsOf(const Expr& e) {
  if (e.numeric_literal || e.logical) return Holds::kOther;
  // A literal that reads as a date may be compared with a date: it decides nothing.
  if (e.is_string) return e.date_text ? Holds::kUnknown : Holds::kText;
  if (!e.type.empty()) return TextDecl(e.type) ? Holds::kText : Holds::kOther;
  if (!e.column && e.ref.empty()) return Holds::kUnknown;
  SchemaInfo* info = schema();
  if (info == nullptr) return Holds::kUnknown;
  auto it = info->holds.find(e.column ? Lower(e.name) : LastName(e.ref));
  return it == info->holds.end() ? Holds::kUnknown : it->second;
}

}  // namespace jet
