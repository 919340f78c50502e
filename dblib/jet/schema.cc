// What the schema's fields hold, for the translator's comparisons of texts: read from the
// connection and kept per connection while its schema is unchanged, for the connections whose
// closing is heard of. The cache is shared by all threads (a mutex guards it).
#include "dblib/jet/parser.h"

#include <mutex>
#include <set>

namespace jet {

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

// The fields read per connection, and the connections whose closing is heard of (their
// functions' destructor calls ForgetConnection): only theirs are kept, since a connection opened
// later may have the same address, and the versions compared below would not tell it apart.
struct Entry {
  unsigned data_version;
  int schema_version;
  std::string path;
  std::map<std::string, Parser::Holds> holds;
};
struct Cache {
  std::mutex mu;
  std::map<sqlite3*, Entry> entries;
  std::set<sqlite3*> watched;
};

// Made on first use and never destroyed: a connection may still close during the program's exit
// (a static holding it), after the statics of this file would have gone.
Cache& TheCache() {
  static Cache* const cache = new Cache;
  return *cache;
}

// Every field of every table: a name that holds texts in each table that has it is a text; one
// without a declared type or of mixed kinds is unknown. The map is kept per connection and read
// again when the schema changes (its version is checked on each use), so that a translation
// costs one small pragma, not a read of every table.
std::map<std::string, Parser::Holds> SchemaHolds(sqlite3* db) {
  using Holds = Parser::Holds;
  // 1. The data version (kept in memory, no file access) unchanged since the map was read: the
  //    map holds. 2. Else the schema version (read from the file) unchanged: it holds too.
  //    3. Else the fields are read again. A connection that is not watched is read every time.
  Cache& c = TheCache();
  bool keep;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    keep = c.watched.count(db) != 0;
  }
  unsigned data_version = 0;
  const bool have_dv =
      sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &data_version) == SQLITE_OK;
  const char* file = sqlite3_db_filename(db, "main");
  const std::string path = file != nullptr ? file : "";
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.entries.find(db);
    if (keep && have_dv && it != c.entries.end() && it->second.path == path &&
        it->second.data_version == data_version)
      return it->second.holds;
  }
  int version = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.entries.find(db);
    if (keep && it != c.entries.end() && version >= 0 && it->second.schema_version == version &&
        it->second.path == path) {
      it->second.data_version = data_version;
      return it->second.holds;
    }
  }
  std::map<std::string, Holds> holds;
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
      auto [it, added] = holds.emplace(Lower(n != nullptr ? n : ""), h);
      if (!added && it->second != h) it->second = Holds::kUnknown;
    }
  }
  sqlite3_finalize(st);
  if (version >= 0) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.watched.count(db) != 0) {
      if (c.entries.size() >= 64) c.entries.clear();  // keep the cache small
      c.entries[db] = Entry{data_version, version, path, holds};
    }
  }
  return holds;
}

}  // namespace

void WatchConnection(sqlite3* db) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.watched.insert(db);
}

void ForgetConnection(sqlite3* db) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.watched.erase(db);
  c.entries.erase(db);
}

// True for a declared type whose values are texts (SQLite's own rule for text affinity).
bool TextDecl(std::string_view decl) {
  std::string u;
  for (char c : decl) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u.find("CHAR") != std::string::npos || u.find("CLOB") != std::string::npos ||
         u.find("TEXT") != std::string::npos;
}

Parser::Holds Parser::HoldsOf(const Expr& e) {
  if (e.numeric_literal || e.logical) return Holds::kOther;
  // A literal that reads as a date may be compared with a date: it decides nothing.
  if (e.is_string) return e.date_text ? Holds::kUnknown : Holds::kText;
  if (!e.type.empty()) return TextDecl(e.type) ? Holds::kText : Holds::kOther;
  if (!e.column && e.ref.empty()) return Holds::kUnknown;
  if (!column_holds_read_ && db_ != nullptr) {
    column_holds_read_ = true;
    column_holds_ = SchemaHolds(db_);
  }
  auto it = column_holds_.find(e.column ? Lower(e.name) : LastName(e.ref));
  return it == column_holds_.end() ? Holds::kUnknown : it->second;
}

}  // namespace jet
