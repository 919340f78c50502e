// libFuzzer target for the dialect's translator: any text gives a translation or a refusal with
// its reason, never a crash, a hang or an allocation out of proportion to the text.
//
// The first input byte chooses how, the rest is the statement text:
//   bit 0: translated without a database (nothing is looked up), else against a small in-memory
//          database made for this input, so that the look-ups of field types, crosstab values
//          and literal domain aggregates run;
//   bit 1: the translation is also run on that database as the engine runs it (each statement
//          prepared after the one before has run), with the dialect's functions registered, under
//          an operation budget and a small length limit for texts, so that every run ends soon.
//
// Invariants: a translation has SQL and no error, a refusal an error and no SQL (and the limit
// flag only with a refusal); a translation holds one statement, or the few that the forms which
// make several give (SELECT ... INTO, CREATE INDEX ... WITH DISALLOW NULL, ALTER TABLE ... ADD of
// several fields, DROP INDEX, ALTER TABLE ... ADD CONSTRAINT ... FOREIGN KEY and its DROP
// CONSTRAINT: the relationship's four triggers, CREATE PROCEDURE of an action query: its view
// and trigger); its column types are no more than the query's
// columns.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dblib/jet/jet.h"

namespace {

// Thousands of virtual machine operations left to the statements of one input.
int g_budget = 0;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool StartsWith(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

// A fresh database with a small schema of the dialect's own, and what a text may not do to the
// machine refused (files, other databases, the connection's settings).
sqlite3* OpenDatabase() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
      SQLITE_OK)
    std::abort();
  Check(jet::RegisterFunctions(db) == SQLITE_OK);
  static const char* const kSchema[] = {
      ("CREATE TABLE People (ID COUNTER PRIMARY KEY, Name TEXT(20), Born DATETIME, Active YESNO, "
       "Score DOUBLE, Amount CURRENCY)"),
      "CREATE TABLE Orders (OrderID LONG PRIMARY KEY, PersonID LONG, Note MEMO, Total "
      "DECIMAL(10,2))",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT, n INTEGER, d DATETIME, y YESNO)",
      "CREATE VIEW v AS SELECT ID, Name FROM People",
  };
  for (const char* ddl : kSchema) {
    jet::Translation t = jet::Translate(db, ddl);
    Check(t.ok && sqlite3_exec(db, t.sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  Check(sqlite3_exec(db,
                     "INSERT INTO People (Name, Born, Active, Score, Amount) VALUES ('Ann', "
                     "'1980-02-29 00:00:00', -1, 1.5, 2), ('bob', NULL, 0, NULL, 3);"
                     "INSERT INTO Orders VALUES (10, 1, 'first', 5.5), (11, 2, NULL, 1);"
                     "INSERT INTO t VALUES (1, 'x', 'Y', 1, '2000-01-01 00:00:00', -1), "
                     "(2, NULL, 'z', 2, NULL, 0)",
                     nullptr, nullptr, nullptr) == SQLITE_OK);
  sqlite3_set_authorizer(
      db,
      [](void*, int action, const char* a, const char*, const char*, const char*) {
        if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
        if (action != SQLITE_PRAGMA) return SQLITE_OK;
        // The pragmas the translator reads; none that sets anything of the process.
        static const char* const kRead[] = {"schema_version", "data_version",    "table_info",
                                            "table_xinfo",    "index_list",      "index_info",
                                            "index_xinfo",    "foreign_key_list"};
        for (const char* name : kRead) {
          if (a != nullptr && sqlite3_stricmp(a, name) == 0) return SQLITE_OK;
        }
        return SQLITE_DENY;
      },
      nullptr);
  // Texts stay short, so that no function call takes long, and every statement gets a budget
  // of virtual machine operations (a recursive query, a cross join of views), also those the
  // translator runs (the values of a crosstab).
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 20000);
  sqlite3_progress_handler(
      db, 1000, [](void*) -> int { return --g_budget < 0 ? 1 : 0; }, nullptr);
  return db;
}

// Runs the translation as the engine does: each statement prepared after the one before it ran.
// SQLite may refuse any of them (an unknown name, a type it does not take); what matters is that
// nothing crashes and the statements are the ones the translation's form allows.
void Run(sqlite3* db, const std::string& sql, bool execute, size_t types) {
  g_budget = 2000;
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  std::string_view first;
  int count = 0;
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
      sqlite3_finalize(st);
      return;
    }
    if (tail == p) return;  // SQLite read nothing: the text has a zero byte here
    const std::string_view text(p, static_cast<size_t>(tail - p));
    p = tail;
    if (st == nullptr) continue;  // blanks or a comment
    ++count;
    const size_t start = text.find_first_not_of(" ;\n\t\r");
    const std::string_view stmt = start == std::string_view::npos ? text : text.substr(start);
    if (count == 1) {
      first = stmt;
      if (sqlite3_stmt_readonly(st) && sqlite3_column_count(st) > 0 && tail == end)
        Check(types <= static_cast<size_t>(sqlite3_column_count(st)));
    } else {
      // The statements a form may add after its first.
      const bool allowed =
          (StartsWith(first, "CREATE TABLE") && count == 2 && StartsWith(stmt, "INSERT INTO")) ||
          ((StartsWith(first, "CREATE INDEX") || StartsWith(first, "CREATE UNIQUE INDEX")) &&
           count <= 3 && StartsWith(stmt, "CREATE TRIGGER")) ||
          (StartsWith(first, "ALTER TABLE") && StartsWith(stmt, "ALTER TABLE")) ||
          (StartsWith(first, "DROP INDEX") && count <= 3 &&
           StartsWith(stmt, "DROP TRIGGER IF EXISTS")) ||
          (StartsWith(first, "CREATE TRIGGER") && count <= 4 &&
           StartsWith(stmt, "CREATE TRIGGER")) ||
          (StartsWith(first, "DROP TRIGGER IF EXISTS") && count <= 4 &&
           StartsWith(stmt, "DROP TRIGGER IF EXISTS")) ||
          (StartsWith(first, "CREATE VIEW") && count == 2 && StartsWith(stmt, "CREATE TRIGGER"));
      Check(allowed);
    }
    if (execute && !StartsWith(stmt, "VACUUM")) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) sqlite3_column_text(st, c);
      }
    }
    sqlite3_finalize(st);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool without_db = (data[0] & 1) != 0;
  const bool execute = (data[0] & 2) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  sqlite3* db = without_db ? nullptr : OpenDatabase();
  g_budget = 2000;
  jet::Translation t = jet::Translate(db, text);
  if (t.ok) {
    Check(t.error.empty() && !t.sql.empty() && !t.limit);
    Check(t.sql.size() <= jet::kMaxSqlBytes);
    Check(t.sql.find('\0') == std::string::npos);  // SQLite would stop reading there
  } else {
    Check(!t.error.empty() && t.sql.empty() && t.column_types.empty());
  }
  if (t.ok) {
    sqlite3* run_db = db != nullptr ? db : OpenDatabase();
    Run(run_db, t.sql, execute, t.column_types.size());
    if (run_db != db) sqlite3_close(run_db);
  }
  if (db != nullptr) Check(sqlite3_close(db) == SQLITE_OK);
  return 0;
}
