// Scripts (_ScrptRun) and edit blocks (_EditDate) through the exports: the line rules as tables
// of cases, transactions, and the "daomsg.log" entries of failing statements.
#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

class KivDaoScript : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  }
  std::vector<Cell> Rows() { return Column0("SELECT a FROM t ORDER BY rowid"); }
  static std::vector<Cell> Ints(const std::vector<int>& v) {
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
  const std::vector<ScriptCase> cases = {
      {"two statements, no final GO",
       "INSERT INTO t VALUES (1)\r\nGO\r\nINSERT INTO t VALUES (2)",
       true,
       {1, 2}},
      {"each line keeps its end", "INSERT INTO t\nVALUES (3)\nGO\n", true, {3}},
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
    ASSERT_TRUE(Script("DELETE FROM t"));
    EXPECT_EQ(Script(c.text), c.result);
    std::vector<Cell> want;
    for (int v : c.rows) want.push_back(I(v));
    EXPECT_EQ(Rows(), want);
  }
}

TEST_F(KivDaoScript, FailingStatementIsLogged) {
  EXPECT_FALSE(Script("INSERT INTO t VALUES (1)\nGO\nINSERT INTO t\nVALUES (1))\nGO"));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsStamp(lines[0]));
  EXPECT_EQ(lines[1], " Bad script : ");
  EXPECT_EQ(lines[2], "INSERT INTO t\\r\\nVALUES (1))");  // its line end, escaped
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
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(IsStamp(lines[0]));
  EXPECT_EQ(lines[1], " Bad update script : ");
  EXPECT_EQ(lines[2], "INSERT INTO nowhere VALUES (2)");
  EXPECT_EQ(lines[3], "");  // the statement ends with CR LF
  EXPECT_EQ(lines[4], " Reason : no such table: nowhere");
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
    std::remove(LogPath().c_str());
    EXPECT_FALSE(lib().script(c.data, c.length));
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], " Bad script : ");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3].rfind(" Reason : ", 0), 0u) << lines[3];
    std::remove(LogPath().c_str());
    EXPECT_FALSE(lib().edit(c.data, c.length));
    lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], " Bad update script : ");
  }
  // A text without terminating zero keeps its last byte.
  EXPECT_FALSE(lib().script(kNoZero, sizeof kNoZero));
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "INSERT");  // then the dialect's reason
  EXPECT_EQ(Rows(), std::vector<Cell>{});
}

// A text sent without its terminating zero runs whole: its last byte is not dropped.
TEST_F(KivDaoScript, LastByteIsDroppedOnlyWhenItIsAZero) {
  const std::string insert = "INSERT INTO t VALUES (15)";
  const std::string update = "UPDATE t SET a = 15";
  ASSERT_TRUE(lib().edit(insert.data(), static_cast<std::int32_t>(insert.size())));
  EXPECT_EQ(Rows(), Ints({15}));
  ASSERT_TRUE(Script("UPDATE t SET a = 0"));
  ASSERT_TRUE(lib().script(update.data(), static_cast<std::int32_t>(update.size())));
  EXPECT_EQ(Rows(), Ints({15}));
  ASSERT_TRUE(Edit("UPDATE t SET a = 16"));  // with its zero, as before
  EXPECT_EQ(Rows(), Ints({16}));
}

// A "--" comment at the end of a line ends with that line, whatever the line end was, in
// scripts and edit blocks alike: the next line is still part of the statement.
TEST_F(KivDaoScript, CommentEndsWithItsLine) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(end)));
    ASSERT_TRUE(Script("DELETE FROM t"));
    ASSERT_TRUE(Edit("INSERT INTO t VALUES (1)\nINSERT INTO t VALUES (2)"));
    std::string e(end);
    EXPECT_TRUE(Script("UPDATE t SET a = 20 -- only the second" + e + "WHERE a = 2"));
    EXPECT_EQ(Rows(), Ints({1, 20}));
    EXPECT_TRUE(Edit("UPDATE t SET a = 30 -- only the first" + e + "WHERE a = 1"));
    EXPECT_EQ(Rows(), Ints({30, 20}));
    EXPECT_TRUE(Script("INSERT INTO t -- a comment" + e + "VALUES (40)" + e + "GO"));
    EXPECT_EQ(Rows(), Ints({30, 20, 40}));
  }
}

// A script that opens a transaction and leaves it open fails and leaves nothing behind; one
// that commits its own transaction succeeds.
TEST_F(KivDaoScript, TransactionLeftOpenFailsTheScript) {
  struct Case {
    const char* name;
    std::string text;
    bool result;
    std::vector<int> rows;
    std::string opener;  // the statement named in the entry; empty: no entry
  };
  const std::vector<Case> cases = {
      {"BEGIN without COMMIT", "BEGIN\nGO\nINSERT INTO t VALUES (1)", false, {}, "BEGIN"},
      {"SAVEPOINT without RELEASE",
       "INSERT INTO t VALUES (1)\nGO\nSAVEPOINT s\nGO\nINSERT INTO t VALUES (2)",
       false,
       {1},
       "SAVEPOINT s"},
      {"committed by the script",
       "BEGIN TRANSACTION\nGO\nINSERT INTO t VALUES (3)\nGO\nCOMMIT",
       true,
       {3},
       ""},
      {"reopened after a commit",
       "BEGIN\nGO\nINSERT INTO t VALUES (4)\nGO\nCOMMIT\nGO\nBEGIN TRANSACTION\nGO\n"
       "INSERT INTO t VALUES (5)",
       false,
       {4},
       "BEGIN TRANSACTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Script("DELETE FROM t"));
    std::remove(LogPath().c_str());
    EXPECT_EQ(Script(c.text), c.result);
    EXPECT_EQ(Rows(), Ints(c.rows));
    std::vector<std::string> want;
    if (!c.opener.empty())
      want = {" Bad script : ", c.opener,
              " Not committed : the script left a transaction open; it was rolled back"};
    auto lines = LogLines();
    if (!lines.empty()) {
      EXPECT_TRUE(IsStamp(lines[0]));
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, want);
  }
  // A statement failing inside the script's own transaction: its entry, then the rollback.
  ASSERT_TRUE(Script("DELETE FROM t"));
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Script("BEGIN\nGO\nINSERT INTO t VALUES (6)\nGO\nINSERT INTO nowhere VALUES (1)"));
  EXPECT_EQ(Rows(), Ints({}));
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(lines[lines.size() - 2],
            " Not committed : the script left a transaction open; it was rolled back");
  // The entry ends with the engine's message of the statement that failed.
  EXPECT_EQ(lines.back(), " Reason : no such table: nowhere");
  // Nothing of it reaches the next request.
  lib().free_db();
  ASSERT_EQ(Open(), 1);
  EXPECT_TRUE(Edit("INSERT INTO t VALUES (7)"));
  EXPECT_EQ(Rows(), Ints({7}));
}

// Statement and query lines of daomsg.log escape CR, LF and backslash, so that a client's text
// cannot forge a line; a text without them is written as it came.
TEST_F(KivDaoScript, ClientTextIsEscapedInTheLog) {
  const std::string forged = "17.07.03 14:05:33\r\n Bad script : ";
  EXPECT_FALSE(Script("INSERT INTO nowhere VALUES ('a\\b') -- x\r" + forged));
  EXPECT_FALSE(Edit("INSERT INTO nowhere VALUES (1)\n" + forged));
  std::string q = "SELECT * FROM nowhere\r\n" + forged;
  SqlResTable* table = nullptr;
  EXPECT_FALSE(lib().read(q.data(), static_cast<std::int32_t>(q.size()), &table));
  EXPECT_FALSE(Edit("DELETE FROM nowhere"));
  auto lines = LogLines();
  std::vector<std::string> statements;
  for (std::size_t k = 0; k + 1 < lines.size(); ++k)
    if (lines[k] == " Bad script : " || lines[k] == " Bad update script : " ||
        lines[k] == " Query : ")
      statements.push_back(lines[k + 1]);
  const std::vector<std::string> want = {
      "INSERT INTO nowhere VALUES ('a\\\\b') -- x\\r\\n17.07.03 14:05:33\\r\\n Bad script : ",
      "INSERT INTO nowhere VALUES (1)\\r\\n17.07.03 14:05:33\\r\\n Bad script : ",
      "SELECT * FROM nowhere\\r\\n17.07.03 14:05:33\\r\\n Bad script : ",
      "DELETE FROM nowhere",
  };
  EXPECT_EQ(statements, want);
  // Exactly one time stamp per entry: nothing forged one.
  int stamps = 0;
  for (auto& l : lines) stamps += IsStamp(l) ? 1 : 0;
  EXPECT_EQ(stamps, 4);
  // An edit statement still ends with its own line end: an empty line follows it.
  auto it = std::find(lines.begin(), lines.end(), "DELETE FROM nowhere");
  ASSERT_NE(it, lines.end());
  ASSERT_NE(it + 1, lines.end());
  EXPECT_EQ(*(it + 1), "");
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
