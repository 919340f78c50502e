// A real SQLite database file in a temporary directory with the dialect's functions registered,
// and a runner that translates a dialect text, executes it and shows the outcome as text:
// rows as "a|b" joined by "; ", "ok" for a statement without rows, "REFUSED: why" when the
// dialect refused the text and "ERROR: why" when SQLite failed it.
#ifndef KIV_TESTS_JET_JET_FIXTURE_H_
#define KIV_TESTS_JET_JET_FIXTURE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "dblib/jet/jet.h"
#include "tests/support/temp_dir.h"

namespace jettest {

class JetDb {
 public:
  JetDb() {
    path_ = dir_.File("jet.db");
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path_;
    EXPECT_EQ(jet::RegisterFunctions(db_), SQLITE_OK);
  }
  ~JetDb() { sqlite3_close(db_); }
  JetDb(const JetDb&) = delete;
  JetDb& operator=(const JetDb&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }

  // Executes plain SQLite text (fixture set-up); fails the test on an error.
  void Sql(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }

  // Runs every statement of `sql`; the rows of the last one that has columns.
  std::string Exec(const std::string& sql) {
    std::string rows;
    bool had_rows = false;
    const char* tail = sql.c_str();
    while (tail != nullptr && *tail != 0) {
      sqlite3_stmt* st = nullptr;
      const char* next = nullptr;
      if (sqlite3_prepare_v2(db_, tail, -1, &st, &next) != SQLITE_OK) {
        std::string m = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return "ERROR: " + m;
      }
      tail = next;
      if (st == nullptr) continue;
      // ALTER TABLE may report columns of its own; only reads give rows here.
      int cols = sqlite3_stmt_readonly(st) ? sqlite3_column_count(st) : 0;
      int rc;
      std::string these;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!these.empty()) these += "; ";
        for (int c = 0; c < cols; ++c) {
          if (c > 0) these += "|";
          if (sqlite3_column_type(st, c) == SQLITE_NULL) {
            these += "NULL";
          } else if (sqlite3_column_type(st, c) == SQLITE_FLOAT) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.10g", sqlite3_column_double(st, c));
            these += buf;
          } else {
            these += reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          }
        }
      }
      if (rc != SQLITE_DONE) {
        std::string m = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return "ERROR: " + m;
      }
      if (cols > 0) {
        rows = these;
        had_rows = true;
      }
      sqlite3_finalize(st);
    }
    return had_rows ? rows : "ok";
  }

  // Translates and runs one dialect text.
  std::string Run(const std::string& text) {
    last_ = jet::Translate(db_, text);
    if (!last_.ok) return "REFUSED: " + last_.error;
    return Exec(last_.sql);
  }

  const jet::Translation& last() const { return last_; }

 private:
  kivtest::TempDir dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
  jet::Translation last_;
};

}  // namespace jettest

#endif  // KIV_TESTS_JET_JET_FIXTURE_H_
