// Scripts (_ScrptRun) and edit blocks (_EditDate) through the exports: the line rules as tables
// of cases, transactions, and the "daomsg.log" entries of failing statements.
#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

// Each test starts with an open database holding the one table t(a INTEGER), sends text through
// the script or edit export, and compares the returned flag with the rows then found in t. The two
// case tables empty t before each entry, so an entry's expected rows stand alone. Scripts keep the
// statements that ran before a failure, while an edit block is one transaction and leaves nothing.
// Failing calls are also checked against the log file, which tests remove where they need to count
// the lines of a single call.
class KivDaoScript : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  }
  // Rows come back in rowid order, which here is the order of insertion, so expected lists follow
  // the order of the statements.
  std::vector<Cell> Rows() { return Column0("SELECT a FROM t ORDER BY rowid"); }
  static std::vector<Cell> Ints(std::initializer_list<int> v) {
    std::vector<Cell> out;
    for (int x : v) out.push_back(I(x));
    return out;
  }
};

struct ScriptCase {
  const char* name;
  std::string text;
  bool result;
  std::vector<int> rows;
};

TEST_F(KivDaoScript, LineRules) {
  // The zero-byte case passes its length because a plain literal would stop at the zero. The first
  // 30 bytes include that zero, so 48 leaves 18 bytes behind it that must be ignored.
  const std::vector<ScriptCase> cases = {
      {"two statements, no final GO",
       "INSERT INTO t VALUES (1)\r\nGO\r\nINSERT INTO t VALUES (2)",
       true,
       {1, 2}},
      {"lines joined with nothing between", "INSERT INTO t \nVALUES (3)\nGO\n", true, {3}},
      {"so a missing blank breaks the statement", "INSERT INTO t\nVALUES (3)", false, {}},
      {"leading GO is skipped", "GO\nINSERT INTO t VALUES (4)\nGO", true, {4}},
      {"two GO lines in a row are skipped",
       "INSERT INTO t VALUES (5)\nGO\nGO\nINSERT INTO t "
       "VALUES (6)",
       true,
       {5, 6}},
      {"LF CR makes an empty line",
       "INSERT INTO t VALUES (7)\n\rGO\n\rINSERT INTO t VALUES (8)",
       true,
       {7, 8}},
      {"blank before GO is no separator", "INSERT INTO t VALUES (9)\n GO", false, {}},
      {"go in small letters is no separator", "INSERT INTO t VALUES (10)\ngo", false, {}},
      {"GO; is no separator", "INSERT INTO t VALUES (11)\nGO;", false, {}},
      {"failure stops the script, earlier statements stay",
       "INSERT INTO t VALUES (12)\nGO\nINSERT INTO nowhere VALUES (1)\nGO\nINSERT INTO t VALUES "
       "(13)",
       false,
       {12}},
      {"only the terminating zero", "", true, {}},
      {"zero byte ends the text",
       std::string("INSERT INTO t VALUES (14)\nGO\n\0INSERT INTO t "
                   "VALUES (15)",
                   48),
       true,
       {14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset must succeed, since rows left from one case would spoil the comparison of the
    // next.
    ASSERT_TRUE(Script("DELETE FROM t"));
    EXPECT_EQ(Script(c.text), c.result);
    std::vector<Cell> want;
    for (int v : c.rows) want.push_back(I(v));
    // Rows are compared after failures too: the case with 12 proves that the script's earlier
    // insert was not undone.
    EXPECT_EQ(Rows(), want);
  }
}

TEST_F(KivDaoScript, FailingStatementIsLogged) {
  EXPECT_FALSE(Script("INSERT INTO t VALUES (1)\nGO\nINSERT INTO t\nVALUES (oops)\nGO"));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsStamp(lines[0]));
  EXPECT_EQ(lines[1], " Bad script : ");
  // The log shows the statement as it was run, with its lines already joined, and not the source
  // lines.
  EXPECT_EQ(lines[2], "INSERT INTO tVALUES (oops)");
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(lines[3].rfind(" Not translated : ", 0), 0u) << lines[3];
}

struct EditCase {
  const char* name;
  std::string text;
  bool result;
  std::vector<int> rows;
};

// A line opens a new statement only if insert, update or delete stands at its very first
// character. With a blank in front, the second INSERT becomes part of the first statement, which
// then fails as a whole.
TEST_F(KivDaoScript, EditBlockLineRules) {
  ASSERT_TRUE(Script("CREATE TABLE u(updated_at INTEGER, a INTEGER)"));
  const std::vector<EditCase> cases = {
      {"continuation lines", "INSERT INTO t VALUES (1)\nINSERT INTO t\nVALUES (2)", true, {1, 2}},
      {"words in any case start statements",
       "insert into t values (3)\r\nInSeRt into t values "
       "(4)",
       true,
       {3, 4}},
      {"blank before INSERT continues",
       "INSERT INTO t VALUES (5)\n  INSERT INTO t VALUES (6)",
       false,
       {}},
      {"leading empty lines do not hide the block", "\r\n\r\nINSERT INTO t VALUES (7)", true, {7}},
      {"only the terminating zero", "", true, {}},
      {"DELETE and UPDATE",
       "INSERT INTO t VALUES (8)\nUPDATE t SET a = 9\nDELETE FROM t WHERE a "
       "= 8",
       true,
       {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Script("DELETE FROM t"));
    EXPECT_EQ(Edit(c.text), c.result);
    std::vector<Cell> want;
    for (int v : c.rows) want.push_back(I(v));
    EXPECT_EQ(Rows(), want);
  }
  // A continuation line beginning with "updated" starts a statement of its own, which fails.
  EXPECT_FALSE(Edit("UPDATE u SET a = 1 WHERE\nupdated_at = 0"));
}

TEST_F(KivDaoScript, SecondStatementFailingRollsBackTheFirst) {
  EXPECT_FALSE(Edit("INSERT INTO t VALUES (1)\r\nINSERT INTO nowhere VALUES (2)\r\n"));
  EXPECT_EQ(Rows(), std::vector<Cell>{});
  auto lines = LogLines();
  // There is no " Not translated : " line here, unlike for a statement that the dialect refuses.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsStamp(lines[0]));
  EXPECT_EQ(lines[1], " Bad update script : ");
  EXPECT_EQ(lines[2], "INSERT INTO nowhere VALUES (2)");
  EXPECT_EQ(lines[3], "");  // the statement ends with CR LF
  // The database is usable afterwards: no transaction was left open.
  EXPECT_TRUE(Edit("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(Rows(), Ints({3}));
}

TEST_F(KivDaoScript, ConstraintFailureRollsBackTheBlock) {
  ASSERT_TRUE(Script("CREATE TABLE k(id INTEGER PRIMARY KEY)"));
  EXPECT_FALSE(Edit("INSERT INTO k VALUES (1)\nINSERT INTO k VALUES (1)"));
  Table tb;
  ASSERT_TRUE(Read("SELECT id FROM k", &tb));
  // The first insert was valid by itself, so an empty table proves the rollback.
  EXPECT_TRUE(tb.rows.empty());
}

TEST_F(KivDaoScript, BadLengthsAndTexts) {
  struct Bad {
    const char* name;
    const char* data;
    int length;
  };
  const char kNoZero[] = {'I', 'N', 'S', 'E', 'R', 'T'};
  const std::vector<Bad> cases = {
      {"length 0", "INSERT INTO t VALUES (1)", 0},
      {"negative length", "INSERT INTO t VALUES (1)", -5},
      {"null data", nullptr, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log before each call makes the three lines belong to that call alone.
    std::remove(LogPath().c_str());
    EXPECT_FALSE(lib().script(c.data, c.length));
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], " Bad script : ");
    EXPECT_EQ(lines[2], "");
    std::remove(LogPath().c_str());
    EXPECT_FALSE(lib().edit(c.data, c.length));
    lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], " Bad update script : ");
  }
  // A text without terminating zero: its last byte is taken for the zero and dropped.
  EXPECT_FALSE(lib().script(kNoZero, sizeof kNoZero));
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  // The log still holds the entry of the loop's last case, so the lines are counted from the end.
  EXPECT_EQ(lines[lines.size() - 2], "INSER");  // then the dialect's reason
  EXPECT_EQ(Rows(), std::vector<Cell>{});
}

TEST_F(KivDaoScript, VeryLongStatements) {
  std::string values;
  // Builds "(0),(1),...,(19999)", which is 148889 bytes in one statement.
  for (int k = 0; k < 20000; ++k) values += (k ? ",(" : "(") + std::to_string(k) + ")";
  EXPECT_TRUE(Edit("INSERT INTO t VALUES " + values));
  Table tb;
  ASSERT_TRUE(Read("SELECT count(*) FROM t", &tb));
  EXPECT_EQ(tb.rows[0][0], I(20000));
  std::string junk(2 << 20, 'x');
  EXPECT_FALSE(Script(junk));
  EXPECT_FALSE(Read(junk, &tb));
}

// A blank line still counts as a statement and is refused, whereas an empty text holds no
// statement and succeeds.
TEST_F(KivDaoScript, BlankStatementIsRefused) {
  EXPECT_FALSE(Script("   \t"));
  EXPECT_FALSE(Script("-- only a comment"));
}

}  // namespace
}  // namespace kivtest
