// The dialect's limits: a text too long, nested too deeply or translating into too much is
// refused with Translation::limit set; no text within the length limit exhausts the stack, also
// on a thread with a small stack; long texts translate right; domain aggregates that reach
// themselves again stop at their nesting limit and fail only their statement.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "dblib/jet/jet.h"
#include "tests/jet/jet_fixture.h"

namespace {

using jettest::JetDb;

std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t k = 0; k < n; ++k) s += unit;
  return s;
}

// `s` as a string literal of the dialect.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// A text of at most `size` bytes made of `head`, then `unit` as often as it fits, then `tail`.
std::string Filled(size_t size, std::string_view head, std::string_view unit,
                   std::string_view tail) {
  const size_t room = size - head.size() - tail.size();
  return std::string(head) + Repeat(unit, room / unit.size()) + std::string(tail);
}

// The forms by which a text nests: every unit opens one more level, through each path by which
// the translator reads a part within a part.
struct Nest {
  const char* name;
  const char* head;
  const char* unit;
};
const Nest kNests[] = {
    {"parentheses", "SELECT ", "("},
    {"Not", "SELECT ", "NOT "},
    {"negation", "SELECT ", "- "},
    {"bitwise not", "SELECT ", "~"},
    {"right operands", "SELECT ", "1 + ("},
    {"function calls", "SELECT ", "Abs("},
    {"SQLite's functions", "SELECT ", "coalesce("},
    {"IIf", "SELECT ", "IIf(1, "},
    {"CASE", "SELECT ", "CASE WHEN 1 THEN "},
    {"CAST", "SELECT ", "CAST("},
    {"Between", "SELECT ", "1 BETWEEN ("},
    {"Is", "SELECT ", "1 IS ("},
    {"subqueries", "SELECT ", "(SELECT "},
    {"queries in FROM", "", "SELECT 1 FROM "},
    {"subqueries in FROM", "SELECT * FROM ", "(SELECT * FROM "},
    {"union members", "SELECT 1 ", "UNION (SELECT 1 "},
    {"Exists", "SELECT * FROM t WHERE ", "EXISTS (SELECT * FROM t WHERE "},
    {"In", "SELECT * FROM t WHERE ", "id IN (SELECT id FROM t WHERE id IN ("},
    {"joins in parentheses", "SELECT * FROM ", "(t INNER JOIN "},
    {"TOP PERCENT", "SELECT * FROM ", "(SELECT TOP 1 PERCENT * FROM "},
    {"UPDATE", "UPDATE t SET n = ", "("},
    {"INSERT ... SELECT", "INSERT INTO t (n) ", "SELECT n FROM "},
    {"DEFAULT", "CREATE TABLE z (a INT DEFAULT ", "("},
    {"TRANSFORM", "TRANSFORM Count(*) SELECT n FROM t GROUP BY n PIVOT ", "("},
    {"mixed", "SELECT ", "-(NOT Abs((SELECT IIf("},
};

// A table for the nested forms to read.
void MakeTable(JetDb& db) {
  db.Sql(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, c TEXT); INSERT INTO t VALUES (1, 1, "
      "'x')");
}

TEST(JetLimits, TextLongerThanTheLimitIsRefused) {
  JetDb db;
  const std::string fits = "SELECT '" + std::string(jet::kMaxTextBytes - 9, 'a') + "'";
  ASSERT_EQ(fits.size(), jet::kMaxTextBytes);
  jet::Translation t = jet::Translate(db.db(), fits);
  EXPECT_TRUE(t.ok) << t.error;
  t = jet::Translate(db.db(), fits + " ");
  EXPECT_FALSE(t.ok);
  EXPECT_TRUE(t.limit);
  EXPECT_EQ(t.error, "Statement text too long (1048577 bytes; the limit is 1048576)");
  // An ordinary refusal is no limit.
  t = jet::Translate(db.db(), "SELECT FROM");
  EXPECT_FALSE(t.ok);
  EXPECT_FALSE(t.limit);
}

TEST(JetLimits, NestingBeyondTheLimitIsRefused) {
  JetDb db;
  MakeTable(db);
  for (const Nest& n : kNests) {
    // Within the limit a form translates or fails for its syntax, never for the limit.
    jet::Translation t = jet::Translate(db.db(), n.head + Repeat(n.unit, 20) + "1");
    EXPECT_FALSE(t.limit) << n.name << ": " << t.error;
    t = jet::Translate(db.db(), n.head + Repeat(n.unit, 1000) + "1");
    EXPECT_FALSE(t.ok) << n.name;
    EXPECT_TRUE(t.limit) << n.name << ": " << t.error;
    EXPECT_EQ(t.error.rfind("Expression too deeply nested (more than 200 levels) near ", 0), 0u)
        << n.name << ": " << t.error;
  }
}

// The nested forms past the nesting limit, some at the length limit; literal domain aggregates
// within each other, prepared and run as the engine runs them when they translate; then a view
// whose domain aggregate reaches itself, with deep criteria at every level.
void RunWorstForms(sqlite3* db) {
  // Each form many times past the nesting limit (the stack it needs does not grow beyond that),
  // and those needing the most stack at each level as long as the length limit allows.
  for (const Nest& n : kNests) {
    jet::Translation t = jet::Translate(db, Filled(64 << 10, n.head, n.unit, "1"));
    EXPECT_TRUE(t.limit) << n.name << ": " << t.error;
  }
  jet::Translation t = jet::Translate(
      db, Filled(jet::kMaxTextBytes, "SELECT ", "EXISTS (SELECT * FROM t WHERE ", "1"));
  EXPECT_TRUE(t.limit) << t.error;
  // Domain aggregates of literals within each other are translated within each other, as many
  // as fit (their quotes double at each level).
  std::string criteria = "n > 0";
  for (;;) {
    std::string next = "(((DCount('*', 't', " + Quoted(criteria) + ")))) >= 0";
    if (next.size() + 8 > jet::kMaxTextBytes) break;
    criteria = next;
  }
  t = jet::Translate(db, "SELECT " + criteria);
  EXPECT_TRUE(t.ok || t.limit) << t.error;
  sqlite3_stmt* st = nullptr;
  if (t.ok) {  // as the engine runs it: SQLite's own parser may refuse it
    if (sqlite3_prepare_v2(db, t.sql.c_str(), -1, &st, nullptr) == SQLITE_OK) sqlite3_step(st);
    sqlite3_finalize(st);
  }
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM deep", -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ERROR);
  EXPECT_EQ(std::string(sqlite3_errmsg(db)).rfind("Nesting limit of domain aggregates reached", 0),
            0u)
      << sqlite3_errmsg(db);
  sqlite3_finalize(st);
}

class WorstForms : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTable(db_);
    // Each level of the view translates its criteria (nested as deep as SQLite still parses)
    // and reads the view again.
    db_.Sql("CREATE VIEW deep AS SELECT jet_dcount('*', 'deep', '1 = " + Repeat("(", 45) + "1" +
            Repeat(")", 45) + "' || '') AS n");
  }
  JetDb db_;
};

TEST_F(WorstForms, FitTheDefaultStack) { RunWorstForms(db_.db()); }

// The server's worker is a std::thread with the default stack: 8 MiB under the usual stack
// limit, 2 MiB where the limit is unlimited.
TEST_F(WorstForms, FitASmallStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
  pthread_t thread;
  sqlite3* db = db_.db();
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  RunWorstForms(static_cast<sqlite3*>(arg));
                  return nullptr;
                },
                db),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Forms that write a part more than once are refused before they grow beyond kMaxSqlBytes, not
// after memory runs out.
TEST(JetLimits, TranslationsTooLargeAreRefused) {
  JetDb db;
  MakeTable(db);
  const std::string big = "'" + std::string(200000, 'a') + "'";
  const std::string texts[] = {
      // Each Between writes its bounds twice, each TOP PERCENT its query.
      "SELECT " + Repeat("1 BETWEEN (", 40) + "1" + Repeat(" AND 1)", 40) + " AND 1",
      "SELECT * FROM " + Repeat("(SELECT TOP 1 PERCENT * FROM ", 40) + "t" + Repeat(")", 40),
      // TOP ranks by each ORDER BY term, an ordinal standing for its column.
      "SELECT TOP 1 " + big + " FROM t ORDER BY " + Repeat("1, ", 100) + "1",
      // Every pivot column writes the pivot again.
      "TRANSFORM Count(*) SELECT n FROM t GROUP BY n PIVOT " + big + " IN (" + Repeat("1, ", 100) +
          "1)",
      // Each use of a select item's alias writes its expression again: doubling aliases.
      [] {
        std::string q = "SELECT 1 AS a0";
        for (int k = 1; k <= 40; ++k)
          q += ", a" + std::to_string(k - 1) + " + a" + std::to_string(k - 1) + " AS a" +
               std::to_string(k);
        return q;
      }(),
  };
  for (const std::string& text : texts) {
    jet::Translation t = jet::Translate(db.db(), text);
    EXPECT_FALSE(t.ok) << text.substr(0, 60);
    EXPECT_TRUE(t.limit) << text.substr(0, 60);
    EXPECT_EQ(t.error, "Statement too long once translated (more than 16777216 bytes)");
  }
}

// Long texts of every kind translate, the same as short ones; SQLite runs what it can parse.
TEST(JetLimits, LongFormsTranslate) {
  JetDb db;
  MakeTable(db);
  const size_t n = 20000;
  struct Chain {
    const char* unit;  // the first operand is "1", each unit adds an operator and an operand
    const char* open;  // what each operator writes before its left side
    const char* close;
    const char* sign;  // "-" for a comparison or logical result, shown as -1 for true
  };
  const Chain chains[] = {
      {" + x", "jet_add(", ", x)", ""},
      {" & 1", "jet_concat(", ", 1)", ""},
      {" Mod 1", "jet_mod(", ", 1)", ""},
      {" ^ 1", "jet_pow(", ", 1)", ""},
      {" AND 1", "(", " AND 1)", "-"},
      {" OR 1", "(", " OR 1)", "-"},
      {" Xor 1", "((", " <> 0) <> (1 <> 0))", "-"},
      {" < 1", "(", " < 1)", "-"},
  };
  for (const Chain& c : chains) {
    jet::Translation t = jet::Translate(db.db(), "SELECT 1" + Repeat(c.unit, n));
    ASSERT_TRUE(t.ok) << c.unit << ": " << t.error;
    // Compared whole, not shown: the texts are long.
    EXPECT_TRUE(t.sql == "SELECT " + std::string(c.sign) + Repeat(c.open, n) + "1" +
                             Repeat(c.close, n) + " AS Expr1000")
        << c.unit << ": " << t.sql.substr(0, 80) << " ... " << t.sql.substr(t.sql.size() - 80);
  }
  // Short enough for SQLite's parser, chains run to the right value.
  EXPECT_EQ(db.Run("SELECT 1" + Repeat(" + 1", 30)), "31");
  EXPECT_EQ(db.Run("SELECT 'a'" + Repeat(" & 'b'", 30)), "a" + std::string(30, 'b'));
  EXPECT_EQ(db.Run("SELECT 2 * 3 + 4 * 5 - 6 / 3 & 'x' & 1 + 1"), "24x2");
  EXPECT_EQ(db.Run("SELECT Count(*) FROM t WHERE c = 'X'" + Repeat(" OR c = 'y'", 30)), "1");
  // Wide forms: many items, values, arguments, terms.
  const std::string wide[] = {
      "SELECT * FROM t WHERE id IN (" + Repeat("1, ", n) + "1)",
      "SELECT " + Repeat("n, ", n) + "n FROM t",
      "INSERT INTO t (n) VALUES " + Repeat("(1), ", n) + "(1)",
      "SELECT coalesce(" + Repeat("1, ", n) + "1)",
      "SELECT n AS q FROM t ORDER BY " + Repeat("q, ", n) + "q",
      "SELECT DISTINCT TOP 1 n FROM t ORDER BY " + Repeat("n, ", n) + "n",
      "SELECT CASE " + Repeat("WHEN 1 THEN 1 ", n / 2) + "END",
      "CREATE TABLE z (c TEXT(5) DEFAULT 'x', PRIMARY KEY (" + Repeat("c, ", n) + "c))",
      "UPDATE t INNER JOIN t AS u ON 1 SET " + Repeat("t.n = 1, ", n / 2) + "t.n = 1",
      "SELECT '" + std::string(jet::kMaxTextBytes - 10, 'a') + "'",
  };
  for (const std::string& text : wide) {
    jet::Translation t = jet::Translate(db.db(), text);
    EXPECT_TRUE(t.ok) << text.substr(0, 60) << ": " << t.error;
  }
}

// Joins in parentheses within each other are read once each, not once for every level around
// them (which doubled the work at each level).
TEST(JetLimits, JoinsInParenthesesAreReadOnce) {
  JetDb db;
  MakeTable(db);
  std::string text = "SELECT Count(*) FROM " + Repeat("(", 40) + "t AS a0";
  std::string expect = "SELECT count(*) AS Expr1000 FROM " + Repeat("(", 40) + "t AS a0";
  for (int k = 1; k <= 40; ++k) {
    const std::string a = "a" + std::to_string(k);
    text += " INNER JOIN t AS " + a + " ON " + a + ".id = a0.id)";
    expect += " INNER JOIN t AS " + a + " ON (" + a + ".id = a0.id))";
  }
  jet::Translation t = jet::Translate(db.db(), text);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.sql, expect);
  EXPECT_EQ(db.Run("SELECT Count(*) FROM ((t AS a INNER JOIN t AS b ON a.id = b.id) INNER JOIN t "
                   "AS c ON c.id = b.id) INNER JOIN t AS d ON d.id = c.id"),
            "1");
}

// A domain aggregate whose query calls it again, through the criteria in the data or through a
// view, stops at the nesting limit: the statement fails with that message, the next one runs.
TEST(JetLimits, DomainAggregatesStopAtTheirNestingLimit) {
  JetDb db;
  db.Sql(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, crit TEXT); INSERT INTO t VALUES (1, "
      "'DCount(''*'', ''t'', crit) > 0')");
  ASSERT_EQ(db.Run("CREATE VIEW v AS SELECT DLookup('x', 'v', 'True' & '') AS x"), "ok");
  ASSERT_EQ(db.Run("CREATE VIEW w AS SELECT DSum('x', 'v', 'True' & '') AS y"), "ok");
  const std::string message =
      "ERROR: Nesting limit of domain aggregates reached (16 within each other) in function ";
  EXPECT_EQ(db.Run("SELECT DCount('*', 't', crit) FROM t"), message + "DCount");
  EXPECT_EQ(db.Run("SELECT * FROM v"), message + "DLookup");
  EXPECT_EQ(db.Run("SELECT DMax('y', 'w') FROM t"), message + "DLookup");
  EXPECT_EQ(db.Run("SELECT DCount('*', 't', 'id = ' & 1)"), "1");
  // Views each reading the one before through a domain aggregate: as many as the limit allows
  // run, one more fails.
  ASSERT_EQ(db.Run("CREATE VIEW v0 AS SELECT 1 AS n"), "ok");
  for (int k = 1; k <= jet::kMaxDomainNesting + 1; ++k) {
    ASSERT_EQ(db.Run("CREATE VIEW v" + std::to_string(k) + " AS SELECT DMax('n', 'v" +
                     std::to_string(k - 1) + "', 'True' & '') AS n"),
              "ok");
  }
  EXPECT_EQ(db.Run("SELECT n FROM v" + std::to_string(jet::kMaxDomainNesting)), "1");
  EXPECT_EQ(db.Run("SELECT n FROM v" + std::to_string(jet::kMaxDomainNesting + 1)),
            message + "DMax");
}

}  // namespace
