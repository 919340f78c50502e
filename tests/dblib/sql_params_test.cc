// The shapes of statement texts whose integer values a kept statement leaves open: which values
// are left open, and which texts are left as they are.
#include "dblib/dao/sql_params.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of SQL texts through dao::OpenValues and checks its three results for each: the
// returned flag, the rewritten text and the integers taken out of it. A row holds the input and
// what must come back, so a new rule is covered by adding a row, with no change to the loop.
struct Case {
  const char* sql;
  const char* shape;  // nullptr: the text is left as it is
  // In order of the placeholders: values[0] belongs to ?1. A repeated number gets a slot of its
  // own, so min(4242, 4341) AND max(4242, 4341) yields four values, not two. Empty when the text
  // is left as it is.
  std::vector<std::int64_t> values;
};

TEST(OpenValues, OnlyIntegersComparedInTheOuterWhereClause) {
  // The rows also fix the limits of what counts as an integer: 0005 comes out as 5, and 18 digits
  // are taken, but 19 are not, even where the number would still fit in 64 bits. A parameter
  // already in the text, as in "id = 5 AND k = ?", keeps the whole text closed, the 5 included.
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = 5", "SELECT * FROM t WHERE id = ?1", {5}},
      {"select a = 5, b from t where b=7 and c<>8",
       "select a = 5, b from t where b=?1 and c<>?2",
       {7, 8}},
      {"SELECT * FROM t WHERE s = 'x = 5' AND \"a = 6\" = 7 AND [b = 8] >= 9",
       "SELECT * FROM t WHERE s = 'x = 5' AND \"a = 6\" = ?1 AND [b = 8] >= ?2",
       {7, 9}},
      {"SELECT * FROM t WHERE id BETWEEN 10 AND 20 AND k NOT BETWEEN 1 AND 2 AND m = 3",
       "SELECT * FROM t WHERE id BETWEEN ?1 AND ?2 AND k NOT BETWEEN ?3 AND ?4 AND m = ?5",
       {10, 20, 1, 2, 3}},
      {"UPDATE t SET a = 5, b = b + 1 WHERE id = 9",
       "UPDATE t SET a = 5, b = b + 1 WHERE id = ?1",
       {9}},
      {"DELETE FROM t WHERE id > 9 LIMIT 1", "DELETE FROM t WHERE id > ?1 LIMIT 1", {9}},
      {"SELECT a FROM t WHERE id = 5 GROUP BY a HAVING count(*) = 2 ORDER BY 1",
       "SELECT a FROM t WHERE id = ?1 GROUP BY a HAVING count(*) = 2 ORDER BY 1",
       {5}},
      {"SELECT a FROM t WHERE a = 1 UNION SELECT b = 3 FROM u WHERE b = 2",
       "SELECT a FROM t WHERE a = ?1 UNION SELECT b = 3 FROM u WHERE b = ?2",
       {1, 2}},
      {"SELECT * FROM t WHERE id IN (SELECT x FROM u WHERE y = 4 ORDER BY 1 LIMIT 2)",
       "SELECT * FROM t WHERE id IN (SELECT x FROM u WHERE y = ?1 ORDER BY 1 LIMIT 2)",
       {4}},
      // The dialect's bounds of a BETWEEN (either may be the smaller).
      {"SELECT * from items where (id BETWEEN min(4242, 4341) AND max(4242, 4341))",
       "SELECT * from items where (id BETWEEN min(?1, ?2) AND max(?3, ?4))",
       {4242, 4341, 4242, 4341}},
      {"SELECT * FROM t WHERE a = min(1, b) OR a = max(2, 3 + 4) OR a = min(5) + 1",
       "SELECT * FROM t WHERE a = min(1, b) OR a = max(2, 3 + 4) OR a = min(?1) + 1",
       {5}},
      {"SELECT * FROM t WHERE id = 0005 -- = 6\n;", "SELECT * FROM t WHERE id = ?1 -- = 6\n;", {5}},
      {"SELECT * FROM t WHERE id = 123456789012345678",
       "SELECT * FROM t WHERE id = ?1",
       {123456789012345678}},
      // Left as they are.
      {"SELECT * FROM t", nullptr, {}},
      {"SELECT (SELECT x FROM u WHERE y = 4) FROM t", nullptr, {}},
      {"SELECT * FROM t WHERE id = -5 OR id = 5.0 OR id = 1e3 OR id = 0x10", nullptr, {}},
      {"SELECT * FROM t WHERE id = 1234567890123456789", nullptr, {}},
      {"SELECT * FROM t WHERE id IN (1, 2) OR id + 1 > a", nullptr, {}},
      {"INSERT INTO t SELECT * FROM u WHERE a = 1", nullptr, {}},
      {"WITH x AS (SELECT 1) SELECT * FROM t WHERE id = 5", nullptr, {}},
      {"EXPLAIN SELECT * FROM t WHERE id = 5", nullptr, {}},
      {"CREATE VIEW v AS SELECT * FROM t WHERE id = 5", nullptr, {}},
      {"SELECT * FROM t WHERE id = 5 AND k = ?", nullptr, {}},
      {"SELECT * FROM t WHERE id = 5 AND k = :k", nullptr, {}},
      {"SELECT * FROM t WHERE id = 5; DELETE FROM t", nullptr, {}},
      {"SELECT * FROM t WHERE id = 5 AND s = 'open", nullptr, {}},
      {"SELECT * FROM t WHERE id = 5 /* open", nullptr, {}},
      {"SELECT * FROM t WHERE id = 5)", nullptr, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so that nothing from the row before can reach the comparisons below.
    std::string shape;
    std::vector<std::int64_t> values;
    bool open = dao::OpenValues(c.sql, &shape, &values);
    EXPECT_EQ(open, c.shape != nullptr) << c.sql;
    // The null shape is turned into "" first, because comparing a std::string with a null pointer
    // is undefined. A refused text must therefore leave the shape empty, not return a copy of the
    // input.
    EXPECT_EQ(shape, c.shape != nullptr ? c.shape : "") << c.sql;
    EXPECT_EQ(values, c.values) << c.sql;
  }
}

}  // namespace
