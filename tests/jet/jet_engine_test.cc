// The dialect end to end: texts sent through kivdao.so's exports (loaded with dlopen, as the
// server loads it), read back as result sets, and refusals as they reach "daomsg.log".
// The reason a text was refused is checked in jet_test; here, that it reaches the log and that
// nothing else runs.
#include <gtest/gtest.h>

#include <string>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

class JetThroughEngine : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(
        Script("CREATE TABLE People (ID COUNTER PRIMARY KEY, Name TEXT(12), Born DATETIME, "
               "Active YESNO, Amount CURRENCY)"));
    ASSERT_TRUE(
        Edit("INSERT INTO People (Name, Born, Active, Amount) VALUES ('Ann', #2/29/1980#, "
             "True, 12.5)\r\n"
             "INSERT INTO People (Name, Born, Active, Amount) VALUES (\"bob\", "
             "#12/31/1975 11:59:59 PM#, False, Null)\r\n"));
  }
};

TEST_F(JetThroughEngine, DialectReadsGiveAccessTypes) {
  Table t;
  ASSERT_TRUE(
      Read("SELECT TOP 1 Name & '!' AS Shout, DateAdd('d', 1, Born) AS Next, Count(*) "
           "AS N, Active, Max(Amount) AS Most FROM People WHERE Name LIKE 'a*' GROUP BY "
           "Name, Born, Active",
           &t));
  ASSERT_EQ(t.columns.size(), 5u);
  EXPECT_EQ(t.columns[0].name, "Shout");
  EXPECT_EQ(t.columns[0].code, 's');  // a text expression
  EXPECT_EQ(t.columns[1].code, 'd');  // a date from DateAdd
  EXPECT_EQ(t.columns[2].code, 'i');  // a count
  EXPECT_EQ(t.columns[3].code, 'b');
  EXPECT_EQ(t.columns[4].code, 'c');  // Max of a currency field
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], Long("Ann!"));
  EXPECT_EQ(t.rows[0][1], I(722875));  // 1 March 1980
  EXPECT_EQ(t.rows[0][2], I(1));
  EXPECT_EQ(t.rows[0][3], B(true));
  EXPECT_EQ(t.rows[0][4], F(12.5));
  ASSERT_TRUE(Read("SELECT Count(*), Name FROM People GROUP BY Name", &t));
  EXPECT_EQ(t.columns[0].name, "Expr1000");
  EXPECT_EQ(t.columns[1].name, "Name");
  // A text field keeps its declared size; #date# compares with stored dates.
  ASSERT_TRUE(Read("SELECT Name FROM People WHERE Born < #1/1/1980#", &t));
  EXPECT_EQ(t.columns[0].code, 'C');
  EXPECT_EQ(t.columns[0].size, 12);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], Short("bob"));
}

TEST_F(JetThroughEngine, CrosstabReadsWithItsColumnTypes) {
  Table t;
  ASSERT_TRUE(
      Read("TRANSFORM Sum(Amount) SELECT Active FROM People GROUP BY Active PIVOT "
           "Year(Born)",
           &t));
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[1].name, "1975");
  EXPECT_EQ(t.columns[2].name, "1980");
  EXPECT_EQ(t.columns[1].code, 'c');
  EXPECT_EQ(t.columns[2].code, 'c');
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (std::vector<Cell>{B(true), None(), F(12.5)}));
}

TEST_F(JetThroughEngine, EditsAndScriptsInTheDialect) {
  EXPECT_TRUE(
      Edit("UPDATE People SET People.Amount = Nz(Amount, 0) + 1 WHERE Active = False\r\n"
           "DELETE * FROM People WHERE Name = 'nobody'\r\n"));
  EXPECT_EQ(Column0("SELECT Amount FROM People WHERE ID = 2"), std::vector<Cell>{F(1)});
  EXPECT_TRUE(
      Script("CREATE TABLE Log (N LONG, Note TEXT(4))\r\nGO\r\n"
             "INSERT INTO Log SELECT ID, Left(Name, 4) FROM People\r\nGO\r\n"));
  EXPECT_EQ(Column0("SELECT Note FROM Log ORDER BY N"),
            (std::vector<Cell>{Short("Ann"), Short("bob")}));
}

// SELECT ... INTO is two statements for SQLite: the table is made, then filled; the second is
// prepared only after the first has run.
TEST_F(JetThroughEngine, SelectIntoMakesAndFillsItsTable) {
  EXPECT_TRUE(Script("SELECT ID, Name INTO Copy FROM People WHERE Active = True\r\nGO\r\n"));
  EXPECT_EQ(Column0("SELECT Name FROM Copy"), std::vector<Cell>{Short("Ann")});
  // A failing second statement leaves no table behind.
  EXPECT_FALSE(Script("SELECT ID, Nosuch INTO Copy2 FROM People\r\nGO\r\n"));
  Table t;
  EXPECT_FALSE(Read("SELECT * FROM Copy2", &t));
}

TEST_F(JetThroughEngine, TextTooLongForItsFieldIsRefused) {
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Edit("INSERT INTO People (Name) VALUES ('a name longer than twelve')\r\n"));
  EXPECT_NE(Log().find(" Bad update script : "), std::string::npos) << Log();
  EXPECT_EQ(Column0("SELECT Count(*) FROM People"), std::vector<Cell>{I(2)});
}

// An index WITH DISALLOW NULL is an index and its triggers, made in one script; the triggers
// refuse a null through the engine's own edits.
TEST_F(JetThroughEngine, DisallowNullIndexRefusesNulls) {
  EXPECT_TRUE(Script("CREATE INDEX ByName ON People (Name) WITH DISALLOW NULL\r\nGO\r\n"));
  EXPECT_FALSE(Edit("INSERT INTO People (Amount) VALUES (1)\r\n"));
  EXPECT_EQ(Column0("SELECT Count(*) FROM People"), std::vector<Cell>{I(2)});
  // Texts compare without regard to case, here against a computed text.
  EXPECT_EQ(Column0("SELECT ID FROM People WHERE Left(Name, 1) = 'B'"), std::vector<Cell>{I(2)});
}

// A bracketed name is a name: one that names no field fails the read (SQLite would otherwise
// take an unknown double-quoted name for a text, a silent wrong result). Texts in double quotes
// stay texts, as in Access.
TEST_F(JetThroughEngine, UnknownNamesFailAndQuotedTextsStayTexts) {
  struct Case {
    const char* query;
    bool reads;
    std::vector<Cell> column;
  };
  const std::vector<Case> cases = {
      {"SELECT [No Such Field] FROM People", false, {}},
      {"SELECT Name FROM People WHERE [Nmae] = 'Ann'", false, {}},
      {"SELECT People.[Nope] FROM People", false, {}},
      {"SELECT \"text\" AS t FROM People WHERE ID = 1", true, {Long("text")}},
      {"SELECT [Name] FROM People WHERE Name = \"bob\"", true, {Short("bob")}},
  };
  for (const Case& c : cases) {
    Table t;
    ASSERT_EQ(Read(c.query, &t), c.reads) << c.query;
    if (!c.reads) continue;
    ASSERT_EQ(t.rows.size(), c.column.size()) << c.query;
    for (std::size_t r = 0; r < c.column.size(); ++r) EXPECT_EQ(t.rows[r][0], c.column[r]);
  }
  EXPECT_FALSE(Edit("UPDATE People SET Name = [Nobody] WHERE ID = 1"));
  EXPECT_EQ(Column0("SELECT Name FROM People WHERE ID = 1"), std::vector<Cell>{Short("Ann")});
}

// A procedure of an action query is a stored edit: EXECUTE runs it as an edit, a read of it is
// refused as a read of an action query, DROP PROCEDURE removes it.
TEST_F(JetThroughEngine, ActionProcedureIsAStoredEdit) {
  ASSERT_TRUE(
      Script("CREATE PROCEDURE Bonus AS UPDATE People SET Amount = Nz(Amount, 0) + 1 WHERE "
             "Name Like 'a*'"));
  const std::string amount = "SELECT Amount FROM People WHERE ID = 1";
  ASSERT_TRUE(Edit("EXECUTE Bonus"));
  ASSERT_TRUE(Edit("EXEC Bonus"));
  // In an edit block a statement starts at a line beginning INSERT, UPDATE or DELETE.
  ASSERT_TRUE(Edit("EXECUTE Bonus\r\nUPDATE People SET Active = True WHERE ID = 1"));
  EXPECT_EQ(Column0(amount), std::vector<Cell>{F(15.5)});
  Table t;
  EXPECT_FALSE(Read("EXECUTE Bonus", &t));
  // A failing action fails its edit block, which changes nothing.
  ASSERT_TRUE(
      Script("CREATE PROCEDURE Bad AS INSERT INTO People (Name) VALUES ('far too long a name')"));
  EXPECT_FALSE(Edit("EXECUTE Bad"));
  EXPECT_FALSE(Edit("EXECUTE Bonus\r\nINSERT INTO People (Name) VALUES ('far too long a name')"));
  EXPECT_EQ(Column0(amount), std::vector<Cell>{F(15.5)});
  EXPECT_FALSE(Script("CREATE PROCEDURE P (n LONG) AS DELETE FROM People WHERE ID = n"));
  ASSERT_TRUE(Script("DROP PROCEDURE Bonus"));
  EXPECT_FALSE(Edit("EXECUTE Bonus"));
}

// A counter with a seed numbers from it through the engine too (its start is kept in
// sqlite_sequence, which the engine's restrictions leave to the dialect's statements).
TEST_F(JetThroughEngine, CounterWithSeed) {
  ASSERT_TRUE(Script("CREATE TABLE Tickets (Num COUNTER(1000, 1), Who TEXT(10))"));
  ASSERT_TRUE(
      Edit("INSERT INTO Tickets (Who) VALUES ('a')\r\nINSERT INTO Tickets (Who) VALUES ('b')"));
  EXPECT_EQ(Column0("SELECT Num FROM Tickets ORDER BY Num"), (std::vector<Cell>{I(1000), I(1001)}));
}

TEST_F(JetThroughEngine, UntranslatableTextFailsClearlyAndRunsNothing) {
  std::remove(LogPath().c_str());
  Table t;
  EXPECT_FALSE(Read("SELECT Name FROM People WHERE Born > #2/30/2024#", &t));
  std::string log = Log();
  // The engine logs its failure entry with the query...
  EXPECT_NE(log.find(" Cann't open recordset !"), std::string::npos) << log;
  EXPECT_NE(log.find("SELECT Name FROM People WHERE Born > #2/30/2024#"), std::string::npos) << log;
  // ... followed by the dialect's reason as one more line.
  EXPECT_NE(log.find("\r\n Not translated : "), std::string::npos) << log;
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Edit("DELETE FROM People WHERE Name = 'open\r\n"));
  EXPECT_NE(Log().find(" Bad update script : "), std::string::npos) << Log();
  EXPECT_NE(Log().find("\r\n Not translated : "), std::string::npos) << Log();
  EXPECT_EQ(Column0("SELECT Count(*) FROM People"), std::vector<Cell>{I(2)});
  // Nor does a statement placed after a trigger's END.
  EXPECT_FALSE(
      Script("CREATE TRIGGER a AFTER INSERT ON People BEGIN SELECT 1; END; DELETE FROM People; "
             "CREATE TRIGGER b AFTER INSERT ON People BEGIN SELECT 1; END\r\nGO\r\n"));
  EXPECT_EQ(Column0("SELECT Count(*) FROM People"), std::vector<Cell>{I(2)});
}

// Texts beyond the dialect's limits fail their own request with the reason in the log, and so
// does a domain aggregate that reaches itself again (its statement fails when run, so the log has
// the failure entry alone); the connection goes on serving the next request.
TEST_F(JetThroughEngine, TextsBeyondTheLimitsFailAloneAndTheNextRuns) {
  ASSERT_TRUE(Script("CREATE VIEW Loop AS SELECT DCount('*', 'Loop', 'True' & '') AS N\r\nGO\r\n"));
  struct Case {
    std::string text;
    const char* logged;  // in daomsg.log
    int failure;         // the kind _FailureDBDAO gives: 4 beyond the dialect's limits
  };
  static const char kFailed[] = " Cann't open recordset !";
  const Case cases[] = {
      {"SELECT " + std::string(100000, '(') + "1", "Expression too deeply nested", 4},
      {"SELECT * FROM People WHERE " + std::string(30000, '(') + "ID = 1",
       "Expression too deeply nested", 4},
      {"SELECT '" + std::string(1 << 20, 'a') + "'", "Statement text too long", 4},
      {"SELECT * FROM Loop", kFailed, 0},
      {"SELECT Name FROM People WHERE DCount('*', 'Loop') > 0", kFailed, 0},
  };
  for (const Case& c : cases) {
    std::remove(LogPath().c_str());
    Table t;
    EXPECT_FALSE(Read(c.text, &t)) << c.logged;
    EXPECT_EQ(lib().failure(), c.failure) << c.logged;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged << "\n" << Log().substr(0, 400);
    EXPECT_EQ(Column0("SELECT Count(*) FROM People"), std::vector<Cell>{I(2)}) << c.logged;
  }
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Edit("UPDATE People SET Amount = DCount('*', 'Loop')\r\n"));
  EXPECT_NE(Log().find(" Bad update script : "), std::string::npos) << Log();
  EXPECT_FALSE(Script("DELETE FROM People WHERE " + std::string(100000, '(') + "\r\nGO\r\n"));
  EXPECT_EQ(Column0("SELECT Count(*) FROM People WHERE Amount IS NULL"), std::vector<Cell>{I(1)});
}

// The engine keeps one translation for every text of a shape (texts that differ only in their
// numbers): each text still gets its own numbers, whether its shape's translation was kept or
// depends on the numbers and is kept by whole text only.
TEST_F(JetThroughEngine, TextsOfOneShapeGetTheirOwnNumbers) {
  for (int round = 0; round < 3; ++round) {
    for (int id = 1; id <= 2; ++id) {
      ASSERT_TRUE(Edit("UPDATE People SET Amount = " + std::to_string(10 * id + round) +
                       ", Born = " + std::to_string(40000 + id) +
                       " WHERE ID = " + std::to_string(id) + "\r\n"));
      EXPECT_EQ(Column0("SELECT Amount FROM People WHERE ID = " + std::to_string(id)),
                std::vector<Cell>{F(10 * id + round)});
      // A number converted on its way into a Date field.
      EXPECT_EQ(Column0("SELECT Born - " + std::to_string(round) +
                        " FROM People WHERE ID = " + std::to_string(id)),
                std::vector<Cell>{I(40000 + id - round + 693594)});
      // TOP and an ordinal read the number's value: no template, yet each text answered right.
      const std::vector<Cell> one_two{I(1), I(2)}, two_one{I(2), I(1)}, one{I(1)};
      EXPECT_EQ(Column0("SELECT TOP " + std::to_string(id) + " ID FROM People ORDER BY ID"),
                id == 1 ? one : one_two);
      EXPECT_EQ(Column0("SELECT ID, -ID FROM People ORDER BY " + std::to_string(id)),
                id == 1 ? one_two : two_one);
    }
  }
  // A whole number past 2147483647 is a Double in the dialect: another shape, another type.
  Table t;
  ASSERT_TRUE(Read("SELECT 2147483647 AS A FROM People WHERE ID = 1", &t));
  ASSERT_TRUE(Read("SELECT 2147483647 AS A FROM People WHERE ID = 1", &t));
  const char long_code = t.columns[0].code;
  ASSERT_TRUE(Read("SELECT 2147483648 AS A FROM People WHERE ID = 1", &t));
  EXPECT_NE(t.columns[0].code, long_code);
}

}  // namespace
}  // namespace kivtest
