// A real SQLite database file in a temporary directory with the dialect's functions registered,
// and a runner that translates a dialect text, executes it and shows the outcome as text:
// rows as "a|b" joined by "; ", "ok" for a statement without rows, "REFUSED: why" when the
// dialect refused the text and "ERROR: why" when SQLite failed it.
//
// Every text the runner translates is also checked against its shape (dblib/jet/shape.h): when
// a template is made for it, texts with other numbers of the same kinds must translate to the
// template filled with those numbers, as the engine's cache of translations assumes.
#ifndef KIV_TESTS_JET_JET_FIXTURE_H_
#define KIV_TESTS_JET_JET_FIXTURE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "dblib/jet/jet.h"
#include "dblib/jet/shape.h"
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
    CheckShape(text, last_);
    return Exec(last_.sql);
  }

  // When a template stands for the shape of `text` (translated to `t`), every text of that
  // shape must translate to the template filled with its numbers: tried with the extremes of
  // each kind of number. Returns whether a template was made.
  bool CheckShape(const std::string& text, const jet::Translation& t) {
    jet::Shape shape;
    jet::Template made;
    if (!jet::ShapeOf(text, &shape) || !jet::MakeTemplate(db_, text, shape, t, -1, &made))
      return false;
    EXPECT_EQ(made.Fill(shape.numbers), t.sql) << text;
    // Each number's kind, as the shape's key writes it after its gap mark.
    std::vector<char> kinds;
    for (size_t k = 0; k + 1 < shape.key.size(); ++k)
      if (shape.key[k] == '\x01') kinds.push_back(shape.key[k + 1]);
    for (int variant = 0; variant < 3; ++variant) {
      std::string other;
      std::vector<std::string> numbers;
      size_t at = 0;
      for (size_t i = 0; i < shape.numbers.size(); ++i) {
        const std::string_view n = shape.numbers[i];
        const size_t start = static_cast<size_t>(n.data() - text.data());
        const bool whole = kinds[i] == 'L';
        static const char* const kWhole[] = {"0", "2147483647", "7"};
        static const char* const kOther[] = {"0.25", "1e3", "2147483648"};
        numbers.emplace_back(whole ? kWhole[variant] : kOther[variant]);
        other += text.substr(at, start - at) + numbers.back();
        at = start + n.size();
      }
      other += text.substr(at);
      std::vector<std::string_view> views(numbers.begin(), numbers.end());
      const jet::Translation direct = jet::Translate(db_, other);
      EXPECT_TRUE(direct.ok) << other << ": " << direct.error
                             << " (its shape's template: " << made.Fill(views) << ")";
      EXPECT_EQ(made.Fill(views), direct.sql) << other;
      EXPECT_EQ(made.column_types, direct.column_types) << other;
    }
    return true;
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
