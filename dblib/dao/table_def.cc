#include <sqlite3.h>

#include "dblib/dao/connection.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/guard.h"
#include "dblib/dao/sql_text.h"
#include "dblib/dao/types.h"

namespace dao {

// Table defaults ----------------------------------------------------------------------------

namespace {

// Runs `sql` and collects the first column of every row as text (nulls skipped).
std::vector<std::string> Column0(sqlite3* db, const std::string& sql, const std::string& arg) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw Error(sqlite3_errmsg(db));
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
//     cannot be switched, the change is refused when another table (or the table itself) refers
//     to this one, and otherwise made with enforcement on (dropping a table nothing refers to
//     touches no other rows, and its refilled rows are checked against their parents);
//  3. inside one savepoint: the rows (with their rowids) are copied to a temporary table, the
//     table is dropped, created anew, refilled, its indexes and triggers are created again from
//     their own texts and its AUTOINCREMENT counter is restored; any failure rolls all of it back.
void Database::SetColumnDefault(const std::string& table, const std::string& column,
                                const std::string& value) {
  sqlite3* db = Handle();
  OwnStatements own(conn_);  // the rebuild is the engine's own SQL: unchecked, no time limit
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
      if (sqlite3_column_int(st, 2) == 0) columns.push_back(n);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
  }
  if (!found) throw Error("Item not found in this collection.");
  auto clause = DefaultClause(value, MapDeclaredType(declared).type);
  if (!clause) throw Error("Data type conversion error.");
  auto new_sql = ReplaceColumnDefault(create[0], column, *clause);
  if (!new_sql) throw Error("Cannot change the definition of table '" + table + "'.");
  auto indexes = Column0(
      db,
      "SELECT sql FROM main.sqlite_schema WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL",
      table);
  auto triggers =
      Column0(db, "SELECT sql FROM main.sqlite_schema WHERE type='trigger' AND tbl_name=?1", table);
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
  std::string target_cols =
      has_rowid ? "rowid" + std::string(cols.empty() ? "" : ", ") + cols : cols;
  std::string qt = "main." + QuoteIdent(table);

  bool fk_off = false;
  auto fk = Column0(db, "PRAGMA foreign_keys", "");
  if (!fk.empty() && fk[0] == "1") {
    // Inside a transaction enforcement cannot be switched off, and dropping the table would
    // delete or refuse rows of the tables that refer to it: refuse the change instead.
    if (sqlite3_get_autocommit(db)) {
      Exec("PRAGMA foreign_keys=OFF");
      fk_off = true;
    } else if (!Column0(db,
                        "SELECT m.name FROM main.sqlite_schema AS m, "
                        "pragma_foreign_key_list(m.name) AS f WHERE m.type = 'table' AND "
                        "f.\"table\" = ?1 COLLATE NOCASE LIMIT 1",
                        table)
                    .empty()) {
      throw Error("Cannot change the definition of table '" + table +
                  "' inside a transaction while relationships are enforced.");
    }
  }
  auto seq_table = Column0(
      db, "SELECT name FROM main.sqlite_schema WHERE type='table' AND name='sqlite_sequence'", "");
  try {
    Exec("SAVEPOINT kiv_default");
    try {
      std::vector<std::string> seq;
      if (!seq_table.empty())
        seq = Column0(db, "SELECT seq FROM main.sqlite_sequence WHERE name=?1", table);
      Exec("DROP TABLE IF EXISTS temp.kiv_default_copy");
      Exec("CREATE TEMP TABLE kiv_default_copy AS SELECT " + target_cols + " FROM " + qt);
      Exec("DROP TABLE " + qt);
      Exec(*new_sql);
      Exec("INSERT INTO " + qt + " (" + target_cols + ") SELECT * FROM temp.kiv_default_copy");
      Exec("DROP TABLE temp.kiv_default_copy");
      for (auto& s : indexes) Exec(s);
      for (auto& s : triggers) Exec(s);
      if (!seq.empty()) {
        Exec("DELETE FROM main.sqlite_sequence WHERE name=" + QuoteText(table));
        Exec("INSERT INTO main.sqlite_sequence(name, seq) VALUES(" + QuoteText(table) + ", " +
             "CAST(" + QuoteText(seq[0]) + " AS INTEGER))");
      }
      if (fk_off && !Column0(db, "PRAGMA foreign_key_check(" + QuoteText(table) + ")", "").empty())
        throw Error("The change would break a relationship of table '" + table + "'.");
      Exec("RELEASE kiv_default");
    } catch (...) {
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
  auto db = database.lock();
  if (db == nullptr || table.empty())
    throw Error("Operation is not supported for this type of object.");
  db->SetColumnDefault(table, name_, value);
}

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

}  // namespace dao
