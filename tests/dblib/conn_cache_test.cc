// ConnCache: what a connection keeps between requests, and what it refuses to keep.
#include "dblib/dao/conn_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

class ConnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, "CREATE TABLE t (a)", nullptr, nullptr, nullptr), SQLITE_OK);
    cache_.CheckSchema(db_);
  }
  void TearDown() override {
    cache_.Clear();
    sqlite3_close(db_);
  }
  // Sees `key` twice, as the engine does before it keeps a translation, then keeps `sql`.
  void SeeAndKeep(const std::string& key, const std::string& sql) {
    EXPECT_FALSE(cache_.WantsTranslation(key));  // the first sighting is only noted
    ASSERT_TRUE(cache_.WantsTranslation(key));
    cache_.KeepTranslation(key, jet::WholeTemplate(sql, {}));
  }
  sqlite3* db_ = nullptr;
  dao::ConnCache cache_;
};

// A text near the dialect's limits sent again and again is translated each time instead of
// being held: at most 64 KiB of key and translation are kept per text.
TEST_F(ConnCacheTest, LongTextsAreNotKept) {
  SeeAndKeep("Xshort", "SELECT 1");
  ASSERT_NE(cache_.FindTranslation("Xshort"), nullptr);
  EXPECT_EQ(cache_.FindTranslation("Xshort")->pieces[0], "SELECT 1");
  SeeAndKeep("Xlong", std::string(64 << 10, ' ') + "SELECT 1");
  EXPECT_EQ(cache_.FindTranslation("Xlong"), nullptr);
  const std::string long_key = "X" + std::string(64 << 10, 'a');
  SeeAndKeep(long_key, "SELECT 1");
  EXPECT_EQ(cache_.FindTranslation(long_key), nullptr);
  EXPECT_FALSE(cache_.WantsTranslation("Xshort"));  // kept already

  // The same for prepared statements.
  const std::string sql = "SELECT a FROM t WHERE a = '" + std::string(64 << 10, 'b') + "'";
  for (int i = 0; i < 3; ++i) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    cache_.Give(sql, st);
  }
  EXPECT_EQ(cache_.Statements(), 0);
  EXPECT_EQ(cache_.Take(sql), nullptr);
}

}  // namespace
