/*
 * Checks the benchmark's generated data in two ways: by querying a SQLite file made from it, and
 * by comparing rows and COPY text directly.
 */
#include "bench/dataset.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace kivbench {
namespace {

// Returns the first column of the first row, or -1 when there is none. After a failed prepare the
// statement is null, step reports an error and finalize does nothing, so the -1 cannot pass for an
// expected count of 0.
std::int64_t Count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

TEST(DatasetTest, SqliteFileHoldsTheRowsTheViewAndTextsWithinTheirSizes) {
  kivtest::TempDir dir;
  DataSpec spec;
  spec.rows = 300;
  spec.note_size = 60;
  std::string error;
  ASSERT_TRUE(CreateSqliteDb(dir.File("b.db"), spec, "wal", &error)) << error;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("b.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(Count(db, "select count(*) from items"), 300);
  EXPECT_EQ(Count(db, "select count(*) from items_top"), 100);
  // With 300 rows, a minimum of 1 and a maximum of 300 leave no gaps, provided the ids are unique
  // integers.
  EXPECT_EQ(Count(db, "select min(id) from items"), 1);
  EXPECT_EQ(Count(db, "select max(id) from items"), 300);
  EXPECT_EQ(Count(db, "select count(*) from items where length(code) <> 12"), 0);
  EXPECT_EQ(Count(db, "select count(*) from items where length(name) > 40 or length(name) < 12"),
            0);
  EXPECT_EQ(Count(db, "select count(*) from items where length(note) > 60 or length(note) < 30"),
            0);
  EXPECT_EQ(Count(db, "select count(*) from items where created not like '20__-__-__ __:__:__'"),
            0);
  sqlite3_close(db);
}

TEST(DatasetTest, RowsAreTheSameForEveryEngine) {
  DataSpec spec;
  EXPECT_EQ(MakeRow(17, spec).note, MakeRow(17, spec).note);
  EXPECT_NE(MakeRow(17, spec).note, MakeRow(18, spec).note);
  // COPY text: one line per row, seven tab-separated fields, starting with the key.
  std::istringstream copy(PgCopyChunk(5, 3, spec));
  std::string line;
  std::int64_t id = 5;
  while (std::getline(copy, line)) {
    // Searching backwards from position 0 tests the prefix only, and the tab stops key 5 from
    // matching 50.
    EXPECT_EQ(line.rfind(std::to_string(id) + "\t", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
    ++id;
  }
  // Three lines starting at key 5 leave id at 8; a missing or extra line would end on another
  // number.
  EXPECT_EQ(id, 8);
}

}  // namespace
}  // namespace kivbench
