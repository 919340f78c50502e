// The dialect's syntax, run on a real database file: text in, rows (or the refusal) out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dblib/jet/jet.h"
#include "tests/jet/jet_fixture.h"

namespace {

using jettest::JetDb;

struct Case {
  const char* text;
  const char* expect;
};

// A small table of people and one of orders, made with the dialect's own DDL.
class SyntaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ddl : {
             "CREATE TABLE People (ID COUNTER PRIMARY KEY, Name TEXT(20), Born DATETIME, "
             "Active YESNO, Score DOUBLE)",
             "CREATE TABLE Orders (OrderID LONG PRIMARY KEY, PersonID LONG, Amount CURRENCY, "
             "Note TEXT(50))",
         }) {
      ASSERT_EQ(db_.Run(ddl), "ok") << ddl;
    }
    db_.Sql(
        "INSERT INTO People (Name, Born, Active, Score) VALUES "
        "('Ann', '1980-02-29 00:00:00', -1, 1.5), ('bob', '1975-12-31 23:59:59', 0, NULL), "
        "('Cid', NULL, -1, 3), ('Dee', '2001-07-04 12:00:00', 0, 4.25);"
        "INSERT INTO Orders VALUES (10, 1, 5.5, 'first'), (11, 1, 10, NULL), (12, 2, 7.25, "
        "'x'), (13, 4, 1, 'last')");
  }
  JetDb db_;
};

TEST_F(SyntaxTest, Constructs) {
  const Case cases[] = {
      // String literals in either quote; names in brackets or backquotes.
      {"SELECT \"double\", 'single', 'it''s', \"say \"\"hi\"\"\"", "double|single|it's|say \"hi\""},
      {"SELECT [Name] FROM [People] WHERE `ID` = 1", "Ann"},
      // Date literals: US and ISO, with and without time; a time alone lies on 1899-12-30.
      {"SELECT #2/29/2024#, #2024-03-01#, #1/15/2024 3:04:05 PM#, #13:30#",
       "2024-02-29 00:00:00|2024-03-01 00:00:00|2024-01-15 15:04:05|1899-12-30 13:30:00"},
      {"SELECT #15-Jan-2024#, #Jan 15, 2024#, #15 January 2024 10:30#, #2024 Feb 29#, #1-jan-99#",
       "2024-01-15 00:00:00|2024-01-15 00:00:00|2024-01-15 10:30:00|2024-02-29 00:00:00|"
       "1999-01-01 00:00:00"},
      {"SELECT Name FROM People WHERE Born > #1/1/1980# ORDER BY Name", "Ann; Dee"},
      {"SELECT Name FROM People WHERE Born = #2/29/1980#", "Ann"},
      // A text compared with a Date field is read as a date; with a text field it stays text.
      {"SELECT Name FROM People WHERE Born > '1/1/1980' ORDER BY ID", "Ann; Dee"},
      {"SELECT Name FROM People WHERE '2/29/1980' = Born", "Ann"},
      {"SELECT Name FROM People WHERE Born Between '1/1/1970' And '12/31/1979'", "bob"},
      {"SELECT Count(*) FROM People WHERE Name > '1/1/1980'", "4"},
      // & treats null as an empty string, but null & null is null.
      {"SELECT 'a' & Null & 'b', Null & Null, 1 & 2, 'x' & 1.5", "ab|NULL|12|x1.5"},
      // + joins texts, adds numbers and days to dates.
      {"SELECT 'a' + 'b', 1 + 2, #1/31/2024# + 1, #3/1/2024# - #2/1/2024#",
       "ab|3|2024-02-01 00:00:00|29"},
      {"SELECT 'a' + Null", "NULL"},
      {"SELECT TOP 2 Name FROM People ORDER BY Name", "Ann; bob"},
      // TOP adds the rows tied with the last one, as Access does.
      {"SELECT Count(*) FROM (SELECT TOP 1 Name FROM People ORDER BY Active)", "2"},
      {"SELECT TOP 3 Name, Active AS A FROM People ORDER BY A DESC, ID", "bob|0; Dee|0; Ann|-1"},
      {"SELECT Count(*) FROM (SELECT TOP 1 Active, Count(*) FROM People GROUP BY Active ORDER BY "
       "2)",
       "2"},
      // With DISTINCT the rows are made distinct, then the ties of the last one are kept.
      {"SELECT DISTINCT TOP 2 PersonID FROM Orders ORDER BY PersonID", "1; 2"},
      {"SELECT Count(*) FROM (SELECT DISTINCT TOP 1 Active, Name FROM People ORDER BY Active)",
       "2"},
      {"SELECT Count(*) FROM (SELECT TOP 1 DISTINCT Active AS A, Name FROM People ORDER BY 1)",
       "2"},
      {"SELECT Count(*) FROM (SELECT DISTINCT TOP 1 o.PersonID, p.Active FROM Orders o INNER JOIN "
       "People p ON p.ID = o.PersonID ORDER BY p.Active DESC)",
       "2"},
      {"SELECT DISTINCT TOP 1 o.PersonID, p.Active FROM Orders o INNER JOIN People p ON p.ID = "
       "o.PersonID ORDER BY p.Active DESC, o.PersonID DESC",
       "4|0"},
      {"SELECT DISTINCT TOP 1 Name FROM People ORDER BY Name DESC", "Dee"},
      {"SELECT TOP 1 Name FROM People WHERE Score Is Not Null ORDER BY Score DESC", "Dee"},
      {"SELECT TOP 2 * FROM People ORDER BY Active",
       "1|Ann|1980-02-29 00:00:00|-1|1.5; 3|Cid|NULL|-1|3"},
      {"SELECT TOP 50 PERCENT Name FROM People ORDER BY ID", "Ann; bob"},
      {"SELECT TOP 30 PERCENT Name FROM People ORDER BY ID", "Ann; bob"},  // rounded up
      {"SELECT TOP 1 Name FROM People ORDER BY ID UNION SELECT Note FROM Orders WHERE OrderID = 13",
       "Ann; last"},
      {"SELECT DISTINCTROW Name FROM People WHERE ID = 2", "bob"},
      {"SELECT DISTINCT Active FROM People ORDER BY Active", "-1; 0"},
      // True/False/Yes/No are -1 and 0.
      {"SELECT True, False, Yes, No, Not True, Not False", "-1|0|-1|0|0|-1"},
      {"SELECT Count(*) FROM People WHERE Active = True", "2"},
      // Operators.
      {"SELECT 7 Mod 3, -7 Mod 3, 7.5 Mod 2, 7 \\ 2, -7 \\ 2, 2 ^ 10, -2 ^ 2, 7 / 2",
       "1|-1|0|3|-3|1024|-4|3.5"},
      {"SELECT 2 + 3 * 4 ^ 2, (2 + 3) * 4, 10 - 2 - 3, 2 ^ 3 ^ 2", "50|20|5|64"},
      // Signs in a row never become an SQLite comment ("--").
      {"SELECT - - 3, -(-3), 2 ^ -1, 2 * -3, - -3 + 1, 1 - -1", "3|3|0.5|-6|4|2"},
      {"SELECT - - 3 AS x FROM People WHERE ID = 1", "3"},
      // A comparison shown as a value is -1 for true.
      {"SELECT 1 <> 2, 1 = 1 AND 2 < 3, 1 > 2 OR Not 1 = 2, 1 = 2", "-1|-1|-1|0"},
      {"SELECT 1 Xor 0, 1 Xor 1, 1 Eqv 1, 0 Imp 0", "-1|0|-1|-1"},
      {"SELECT 5 / 0", "ERROR: Division by zero"},
      {"SELECT 5 \\ 0", "ERROR: Division by zero"},
      {"SELECT 5 Mod 0", "ERROR: Division by zero"},
      {"SELECT Null Mod 2, Null \\ 2, 2 ^ Null, Null / 2", "NULL|NULL|NULL|NULL"},
      {"SELECT 'abc' / 2", "ERROR: Data type mismatch in function /"},
      // LIKE with the dialect's wildcards, and ALIKE with ANSI ones.
      {"SELECT Name FROM People WHERE Name LIKE 'a*'", "Ann"},
      {"SELECT Name FROM People WHERE Name LIKE '?o?'", "bob"},
      {"SELECT Name FROM People WHERE Name NOT LIKE '*n*' ORDER BY ID", "bob; Cid; Dee"},
      {"SELECT 'a1b' LIKE 'a#b', 'axb' LIKE 'a#b', 'b' LIKE '[a-c]', 'd' LIKE '[!a-c]', "
       "'*' LIKE '[*]', '%' LIKE '%', 'x' LIKE '%'",
       "-1|0|-1|-1|-1|-1|0"},
      {"SELECT 'ABC' LIKE 'abc', Null LIKE 'a', 'a' LIKE Null", "-1|NULL|NULL"},
      // A Date field matches in its general date text (US English), as Access shows dates.
      {"SELECT Name FROM People WHERE Born LIKE '2/*/1980'", "Ann"},
      {"SELECT Name FROM People WHERE Born LIKE '*PM' ORDER BY ID", "bob; Dee"},
      {"SELECT Name FROM People WHERE Born NOT LIKE '*1980*' ORDER BY ID", "bob; Dee"},
      {"SELECT #1/2/2003# LIKE '1/2/2003', Note LIKE 'fi*' FROM Orders WHERE OrderID = 10",
       "-1|-1"},
      {"SELECT 'a[' LIKE 'a[', 1", "ERROR: Invalid pattern string in LIKE"},
      {"SELECT Name FROM People WHERE Name ALIKE 'a%'", "Ann"},
      {"SELECT 'a_c' ALIKE 'a_c', 'abc' ALIKE 'a*'", "-1|0"},
      // Is Null, BETWEEN with its bounds in either order, IN.
      {"SELECT Name FROM People WHERE Born Is Null", "Cid"},
      {"SELECT Count(*) FROM People WHERE Born Is Not Null", "3"},
      {"SELECT Name FROM People WHERE ID BETWEEN 3 AND 2 ORDER BY ID", "bob; Cid"},
      {"SELECT Name FROM People WHERE ID NOT BETWEEN 2 AND 4", "Ann"},
      {"SELECT Name FROM People WHERE Born BETWEEN #1/1/2010# AND #1/1/1990#", "Dee"},
      {"SELECT Name FROM People WHERE ID In (1, 3) ORDER BY ID", "Ann; Cid"},
      {"SELECT Name FROM People WHERE ID Not In (SELECT PersonID FROM Orders)", "Cid"},
      // ! as a qualifier.
      {"SELECT People!Name FROM People WHERE People!ID = 2", "bob"},
      // DISTINCTROW leaves out rows that repeat the same rows of the tables selected from,
      // when those are some of the query's tables (the Access SQL reference's ALL, DISTINCT,
      // DISTINCTROW, TOP predicates): Ann has two orders.
      {"SELECT DISTINCTROW People.Name FROM People INNER JOIN Orders ON People.ID = "
       "Orders.PersonID ORDER BY People.Name",
       "Ann; bob; Dee"},
      {"SELECT DISTINCTROW p.* FROM People AS p INNER JOIN Orders AS o ON p.ID = o.PersonID "
       "ORDER BY p.ID",
       "1|Ann|1980-02-29 00:00:00|-1|1.5; 2|bob|1975-12-31 23:59:59|0|NULL; "
       "4|Dee|2001-07-04 12:00:00|0|4.25"},
      {"SELECT DISTINCTROW Name FROM (People INNER JOIN Orders ON People.ID = Orders.PersonID) "
       "WHERE Amount > 1 ORDER BY Name",
       "Ann; bob"},
      // A computed item (whose table is not known for sure), or fields of every table, leave
      // all rows.
      {"SELECT Count(*) FROM (SELECT DISTINCTROW Left(Name, 0) AS x FROM People INNER JOIN "
       "Orders ON People.ID = Orders.PersonID)",
       "4"},
      {"SELECT DISTINCTROW Name, Amount FROM People INNER JOIN Orders ON People.ID = "
       "Orders.PersonID WHERE People.ID = 1 ORDER BY Amount",
       "Ann|5.5; Ann|10"},
      // SQLite's window functions and FILTER pass as SQLite reads them, with the dialect's
      // expressions inside.
      {"SELECT Name, rank() OVER (ORDER BY Score DESC) AS r FROM People WHERE Score Is Not Null "
       "ORDER BY 2",
       "Dee|1; Cid|2; Ann|3"},
      {"SELECT Sum(Amount) OVER (PARTITION BY PersonID ORDER BY OrderID ROWS BETWEEN 1 "
       "PRECEDING AND CURRENT ROW) FROM Orders ORDER BY OrderID",
       "5.5; 15.5; 7.25; 1"},
      {"SELECT row_number() OVER w, Left(Name, 1) FROM People WINDOW w AS (ORDER BY [ID] DESC) "
       "ORDER BY 1",
       "1|D; 2|C; 3|b; 4|A"},
      {"SELECT Count(*) FILTER (WHERE Amount > 6), Count(*) FROM Orders", "2|4"},
      {"SELECT lag(Name) OVER (ORDER BY ID) FROM People WHERE ID < 3 ORDER BY ID", "NULL; Ann"},
      // The form Access saves a subquery in FROM in: "[SELECT ...]. AS q".
      {"SELECT q.Name FROM [SELECT Name, ID FROM People WHERE ID < 3]. AS q ORDER BY q.ID",
       "Ann; bob"},
      {"SELECT p.Name, o.Total FROM People AS p INNER JOIN [SELECT PersonID, Sum(Amount) AS "
       "Total FROM Orders GROUP BY PersonID;]. AS o ON p.ID = o.PersonID WHERE p.ID = 1",
       "Ann|15.5"},
      // A "]" ends the name, as Access reads it.
      {"SELECT q.x FROM [SELECT 'a]b' AS x]. AS q",
       "REFUSED: Unterminated string literal at position 29"},
      // Subqueries with ALL, ANY and SOME (the Access SQL reference's SQL subqueries: ANY and
      // SOME hold when the comparison holds for some row, ALL when for every row).
      {"SELECT Name FROM People WHERE ID > ALL (SELECT PersonID FROM Orders WHERE Amount > 6)",
       "Cid; Dee"},
      {"SELECT Name FROM People WHERE ID = ANY (SELECT PersonID FROM Orders) ORDER BY ID",
       "Ann; bob; Dee"},
      {"SELECT Name FROM People WHERE ID < SOME (SELECT PersonID AS p FROM Orders WHERE "
       "Amount > 7) ORDER BY ID",
       "Ann"},
      {"SELECT Count(*) FROM People WHERE ID > ALL (SELECT PersonID FROM Orders WHERE 1 = 0)", "4"},
      // A null among the values leaves ALL unknown, so no row.
      {"SELECT Count(*) FROM People WHERE Score < ALL (SELECT Score FROM People)", "0"},
      {"SELECT Name FROM People WHERE Name = ANY (SELECT 'ANN' UNION SELECT 'x')", "Ann"},
      {"SELECT Name FROM People WHERE ID = ANY (SELECT PersonID, Amount FROM Orders)",
       "REFUSED: A subquery of ALL, ANY or SOME returns one field only near ')' at position 76"},
      // A later item of the select list may use an earlier one by its alias, as in Access;
      // only within the list, and a qualified name is the field.
      {"SELECT Score * 2 AS dbl, dbl + 1 AS more, more * 10 FROM People WHERE ID = 1", "3|4|40"},
      {"SELECT ID * 10 AS Score, People.Score FROM People WHERE ID = 1", "10|1.5"},
      {"SELECT Name AS n, (SELECT Count(*) FROM Orders WHERE PersonID = People.ID) AS k, k + 1 "
       "FROM People WHERE ID = 1",
       "Ann|2|3"},
      // WITH OWNERACCESS OPTION is dropped, and so are PARAMETERS the query does not use; a
      // query that uses them is refused, as DAO refuses one run without its values ("Too few
      // parameters. Expected n.", the DAO run-time error for an unsupplied parameter).
      {"PARAMETERS [Which] Long; SELECT Name FROM People WHERE ID = 1", "Ann"},
      {"PARAMETERS [Which] Long; SELECT Name FROM People WHERE ID = [Which]",
       "REFUSED: Too few parameters. Expected 1."},
      {"PARAMETERS a Text, [b c] Long, d Long; SELECT Name FROM People WHERE Name = A Or ID = "
       "[B C] Or ID = a",
       "REFUSED: Too few parameters. Expected 2."},
      {"PARAMETERS Name Text; SELECT People.Name FROM People WHERE 'Name' = 'x'", ""},
      {"SELECT Name FROM People WHERE ID = 1 WITH OWNERACCESS OPTION;", "Ann"},
      // Joins and subqueries.
      {"SELECT p.Name, o.Amount FROM People AS p INNER JOIN Orders AS o ON p.ID = o.PersonID "
       "WHERE o.OrderID = 12",
       "bob|7.25"},
      {"SELECT Name, (SELECT Count(*) FROM Orders WHERE PersonID = People.ID) FROM People "
       "WHERE ID = 1",
       "Ann|2"},
      {"SELECT Name FROM People WHERE Exists (SELECT * FROM Orders WHERE PersonID = People.ID) "
       "ORDER BY 1",
       "Ann; bob; Dee"},
      {"SELECT p.Name, Sum(o.Amount) AS Total FROM People p LEFT JOIN Orders o ON p.ID = "
       "o.PersonID GROUP BY p.Name HAVING Sum(o.Amount) > 5 ORDER BY 2 DESC",
       "Ann|15.5; bob|7.25"},
      {"SELECT @@IDENTITY", "4"},  // the last row the fixture inserted
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_.Run(c.text), c.expect) << c.text << "\n  as: " << db_.last().sql;
}

TEST_F(SyntaxTest, EditsAndTheirJoins) {
  const Case cases[] = {
      {"INSERT INTO People (Name, Active) VALUES ('Eve', True)", "ok"},
      {"SELECT @@IDENTITY", "5"},
      {"SELECT Name, Active FROM People WHERE ID = 5", "Eve|-1"},
      {"INSERT INTO Orders (OrderID, PersonID, Amount) SELECT OrderID + 100, PersonID, Amount * 2 "
       "FROM Orders WHERE OrderID < 12",
       "ok"},
      {"SELECT Sum(Amount) FROM Orders WHERE OrderID > 100", "31"},
      {"UPDATE Orders INNER JOIN People ON Orders.PersonID = People.ID SET Orders.Note = "
       "People.Name & '!' WHERE People.Active = True",
       "ok"},
      {"SELECT Note FROM Orders WHERE OrderID IN (10, 13) ORDER BY OrderID", "Ann!; last"},
      {"UPDATE People AS p INNER JOIN Orders AS o ON p.ID = o.PersonID SET p.Score = o.Amount "
       "WHERE o.OrderID = 13",
       "ok"},
      {"SELECT Score FROM People WHERE ID = 4", "1"},
      {"UPDATE (Orders AS o INNER JOIN People AS p ON o.PersonID = p.ID) INNER JOIN People AS q "
       "ON q.ID = p.ID SET o.Note = UCase(q.Name) WHERE o.OrderID = 12",
       "ok"},
      {"SELECT Note FROM Orders WHERE OrderID = 12", "BOB"},
      {"SELECT o.Note FROM (Orders AS o INNER JOIN People AS p ON o.PersonID = p.ID) INNER JOIN "
       "People AS q ON q.ID = p.ID WHERE q.Name = 'bob'",
       "BOB"},
      {"UPDATE People SET People.Score = Null WHERE ID = 4", "ok"},
      {"DELETE Orders.* FROM Orders INNER JOIN People ON Orders.PersonID = People.ID WHERE "
       "People.Name = 'bob'",
       "ok"},
      {"SELECT Count(*) FROM Orders WHERE PersonID = 2", "0"},
      {"DELETE o.* FROM Orders AS o INNER JOIN People AS p ON o.PersonID = p.ID WHERE p.Name = "
       "'Dee'",
       "ok"},
      {"SELECT Count(*) FROM Orders WHERE PersonID = 4", "0"},
      {"DELETE * FROM Orders WHERE OrderID > 100", "ok"},
      {"SELECT Count(*) FROM Orders", "2"},
      {"DELETE FROM Orders WHERE OrderID = 10", "ok"},
      {"DELETE FROM Orders", "ok"},
      {"SELECT Count(*) FROM Orders", "0"},
      {"SELECT Name INTO Copy FROM People WHERE Active = True", "ok"},
      {"SELECT Name FROM Copy ORDER BY Name", "Ann; Cid; Eve"},
      {"SELECT Name INTO Copy FROM People", "ERROR: table Copy already exists"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_.Run(c.text), c.expect) << c.text << "\n  as: " << db_.last().sql;
}

// Queries as an Access client writes them.
TEST_F(SyntaxTest, TypicalClientQueries) {
  const Case cases[] = {
      {"SELECT Orders.*, People.Name FROM People INNER JOIN Orders ON People.ID = Orders.PersonID "
       "ORDER BY Orders.OrderID DESC",
       "13|4|1|last|Dee; 12|2|7.25|x|bob; 11|1|10|NULL|Ann; 10|1|5.5|first|Ann"},
      {"SELECT Format(Born, \"mm/dd/yyyy\") AS B FROM People WHERE Year(Born) = 1980",
       "02/29/1980"},
      {"SELECT Name, IIf([Active], \"Yes\", \"No\") FROM People WHERE ID < 3", "Ann|Yes; bob|No"},
      {"SELECT Name FROM People WHERE Name Like \"*\" & \"n\" & \"*\"", "Ann"},
      {"SELECT DateDiff(\"yyyy\", [Born], #1/1/2024#) AS Age FROM People ORDER BY ID",
       "44; 49; NULL; 23"},
      {"SELECT Count(*) AS N, Active FROM People GROUP BY Active", "2|-1; 2|0"},
      {"SELECT TOP 1 * FROM People ORDER BY Born DESC", "4|Dee|2001-07-04 12:00:00|0|4.25"},
      {"SELECT Name FROM People WHERE Born Between #1/1/1970# And #12/31/1989#", "Ann; bob"},
      {"SELECT Sum(IIf(Active, 1, 0)), Sum(Abs(Active)) FROM People", "2|2"},
      {"SELECT Name FROM People WHERE Not Active ORDER BY ID", "bob; Dee"},
      {"SELECT Name & \" \" & Format(Score, \"0.00\") FROM People WHERE ID = 1", "Ann 1.50"},
      {"SELECT Name FROM People WHERE Born > DateAdd(\"yyyy\", -30, #6/1/2024#)", "Dee"},
      {"SELECT p.Name, o.Amount FROM People p, Orders o WHERE p.ID = o.PersonID AND o.Amount > 6 "
       "ORDER BY 2",
       "bob|7.25; Ann|10"},
      {"SELECT * FROM (SELECT Name, Score FROM People WHERE Score > 2) AS q ORDER BY Score DESC",
       "Dee|4.25; Cid|3"},
      {"SELECT Choose(Weekday(Born), 'Su','Mo','Tu','We','Th','Fr','Sa') FROM People WHERE ID = 1",
       "Fr"},
      {"SELECT Name FROM People WHERE Month(Born) = 2 AND Day(Born) = 29", "Ann"},
      {"SELECT Name FROM People ORDER BY Active, Name", "Ann; Cid; bob; Dee"},
      {"INSERT INTO People (Name, Born) VALUES (\"Zed\", Now())", "ok"},
      {"SELECT Len(Born), Active FROM People WHERE Name = 'zed'", "19|0"},
      {"UPDATE People SET Score = Score * 2 WHERE Active", "ok"},
      {"SELECT Score FROM People ORDER BY ID", "3; NULL; 6; 4.25; NULL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_.Run(c.text), c.expect) << c.text << "\n  as: " << db_.last().sql;
}

// The dialect's tokens inside strings and names are never rewritten; plain SQLite SQL and
// SQLite's own functions keep their meaning.
TEST_F(SyntaxTest, TextsThatStayAsTheyAre) {
  db_.Sql("CREATE TABLE [Odd Names] (\"a & b\" TEXT, \"Mod\" INTEGER, \"#x#\" TEXT)");
  db_.Sql("INSERT INTO \"Odd Names\" VALUES ('x', 7, 'y')");
  const Case cases[] = {
      {"SELECT 'a & b Mod 2 #1/1/2000# True * ? [x] -- not a comment'",
       "a & b Mod 2 #1/1/2000# True * ? [x] -- not a comment"},
      {"SELECT \"LIKE 'a*' /* no */\"", "LIKE 'a*' /* no */"},
      {"SELECT [a & b], [Mod], [#x#] FROM [Odd Names]", "x|7|y"},
      {"SELECT Name FROM People /* a comment: True & */ WHERE ID = 1 -- and another", "Ann"},
      // SQLite's own functions whose names are not the dialect's.
      {"SELECT substr('hello', 2, 3), upper('a'), length('abc'), coalesce(NULL, 2), ifnull(NULL, "
       "3)",
       "ell|A|3|2|3"},
      {"SELECT printf('%05d', 42), typeof(1.5), hex('A'), abs(-3), strftime('%Y', '2024-05-06')",
       "00042|real|41|3|2024"},
      // date() and time() with SQLite's arguments stay SQLite's.
      {"SELECT date('2024-01-31', '+1 day'), time('12:34:56')", "2024-02-01|12:34:56"},
      {"SELECT replace('aXa', 'X', 'y'), trim('  a  '), instr('abc', 'c')", "aya|a|3"},
      {"SELECT format('%d items', 3), format('%s-%s', 'a', 'b'), Format(0.5, '0%')",
       "3 items|a-b|50%"},
      // Plain SQLite statements.
      {"SELECT Name FROM People WHERE Name GLOB 'A*'", "Ann"},
      {"SELECT Name FROM People ORDER BY ID LIMIT 1 OFFSET 1", "bob"},
      {"WITH c AS (SELECT ID FROM People WHERE ID < 3) SELECT Count(*) FROM c", "2"},
      {"SELECT CASE WHEN ID = 1 THEN 'one' ELSE 'other' END FROM People WHERE ID <= 2",
       "one; other"},
      {"SELECT CAST('12' AS INTEGER) + 1, CAST(2.5 AS DECIMAL(10, 2)), CAST(1 AS REAL)",
       "13|2.5|1"},
      {"CREATE TRIGGER tr AFTER INSERT ON People BEGIN UPDATE People SET Score = 0 WHERE ID = "
       "NEW.ID; END;",
       "ok"},
      {"CREATE TRIGGER tc AFTER UPDATE ON People BEGIN SELECT CASE WHEN 1 THEN 2 END; SELECT "
       "1; END",
       "ok"},
      {"DROP TRIGGER tc", "ok"},
      {"DROP TRIGGER IF EXISTS tc;", "ok"},
      {"PRAGMA user_version", "0"},
      {"INSERT INTO Orders DEFAULT VALUES", "ERROR: NOT NULL constraint failed: Orders.OrderID"},
      {"INSERT INTO People DEFAULT VALUES", "ok"},
      {"INSERT INTO Orders (OrderID) VALUES (99) ON CONFLICT (OrderID) DO NOTHING", "ok"},
      {"INSERT INTO Orders (OrderID) VALUES (99) ON CONFLICT (OrderID) DO NOTHING", "ok"},
      {"SELECT 1 || 2", "12"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_.Run(c.text), c.expect) << c.text << "\n  as: " << db_.last().sql;
}

// What the dialect cannot translate is refused with a reason; nothing else is run.
TEST_F(SyntaxTest, Refusals) {
  const Case cases[] = {
      {"SELECT 'open", "REFUSED: Unterminated string literal at position 8"},
      {"SELECT [open", "REFUSED: Unterminated name (missing ]) at position 8"},
      {"SELECT #2/30/2024#", "REFUSED: Invalid date literal #2/30/2024# at position 8"},
      {"SELECT #1/1/99999#", "REFUSED: Invalid date literal #1/1/99999# at position 8"},
      {"SELECT #30-Feb-2024#", "REFUSED: Invalid date literal #30-Feb-2024# at position 8"},
      {"SELECT #15 Jab 2024#", "REFUSED: Invalid date literal #15 Jab 2024# at position 8"},
      {"SELECT #12/31/0099#", "REFUSED: Invalid date literal #12/31/0099# at position 8"},
      {"SELECT /* open", "REFUSED: Unterminated comment at position 8"},
      {"", "REFUSED: Empty statement"},
      {"SELECT 1; DELETE FROM People",
       "REFUSED: Characters found after end of SQL statement near 'DELETE' at position 11"},
      {"SELECT (1", "REFUSED: Syntax error: ')' expected at the end of the statement"},
      {"SELECT 1)", "REFUSED: Syntax error: unmatched ')' near ')' at position 9"},
      {"SELECT TOP x Name FROM People",
       "REFUSED: Syntax error: a number must follow TOP near 'x' at position 12"},
      {"SELECT TOP 0 Name FROM People",
       "REFUSED: TOP needs a number above 0 near '0' at position 12"},
      {"FROBNICATE People",
       "REFUSED: Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
       "'UPDATE' near 'FROBNICATE' at position 1"},
      {"SELECT Left('a')",
       "REFUSED: Wrong number of arguments used with function 'Left' in query expression at "
       "position 12"},
      {"UPDATE People LEFT JOIN Orders ON People.ID = Orders.PersonID SET Name = 'x'",
       "REFUSED: UPDATE with an outer join is not supported; use INNER JOIN or a subquery"},
      {"UPDATE People INNER JOIN Orders ON People.ID = Orders.PersonID SET People.Name = 'x', "
       "Orders.Note = 'y'",
       "REFUSED: An UPDATE through a join can change the fields of one table only"},
      {"SELECT Name INTO Other IN 'c:\\x.mdb' FROM People",
       "REFUSED: SELECT ... INTO another database is not supported"},
      {"SELECT 1 +",
       "REFUSED: Syntax error: an operand must follow '+' at the end of the statement"},
      // Nothing of a literal is ever copied outside its quotes.
      {"SELECT CAST(1 AS 'INTEGER); DELETE FROM People; --')",
       "REFUSED: Syntax error in the type of CAST near ''INTEGER); DELETE FROM People; --'' at "
       "position 18"},
      {"PRAGMA user_version; DELETE FROM People",
       "REFUSED: Characters found after end of SQL statement near 'DELETE' at position 22"},
      {"BEGIN; DELETE FROM People",
       "REFUSED: Characters found after end of SQL statement near 'DELETE' at position 8"},
      {"SELECT Name FROM People WHERE ID BETWEEN 1",
       "REFUSED: Syntax error: and expected at the end of the statement"},
      // A trigger ends at the first END after a ";": nothing may follow it.
      {"CREATE TRIGGER t1 AFTER INSERT ON People BEGIN SELECT 1; END; DELETE FROM People; "
       "CREATE TRIGGER t2 AFTER INSERT ON People BEGIN SELECT 1; END",
       "REFUSED: Characters found after end of SQL statement near 'DELETE' at position 63"},
      {"DROP TRIGGER t1; DELETE FROM People",
       "REFUSED: Characters found after end of SQL statement near 'DELETE' at position 18"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_.Run(c.text), c.expect) << c.text;
    if (!db_.last().ok) {
      EXPECT_TRUE(db_.last().sql.empty()) << c.text;
    }
  }
  // A zero byte is white space between tokens (SQLite gets none), and refused within a literal
  // or a name, where SQLite's text would end.
  EXPECT_EQ(db_.Run(std::string("SELECT 'a\0b'", 13)),
            "REFUSED: Zero byte in a string literal at position 10");
  EXPECT_EQ(db_.Run(std::string("SELECT [a\0b]", 13)),
            "REFUSED: Zero byte in a name at position 10");
  EXPECT_EQ(db_.Run(std::string("\0PRAGMA\0user_version\0", 22)), "0");
  EXPECT_EQ(db_.last().sql, " PRAGMA user_version");
  EXPECT_EQ(db_.Run(std::string("SELECT\0Count(*)\0FROM People\0", 29)), "4");
  // Nothing was deleted by the refused two-statement text.
  EXPECT_EQ(db_.Run("SELECT Count(*) FROM People"), "4");
}

// The type Access gives each result column.
TEST_F(SyntaxTest, ColumnTypes) {
  struct TypeCase {
    const char* text;
    std::vector<std::string> types;
  };
  const TypeCase cases[] = {
      {"SELECT Name, Born FROM People", {"", ""}},
      // After a "*" with nothing typed, the engine reads the declared types itself.
      {"SELECT Len(Name), * FROM People", {"LONG"}},
      {"SELECT * FROM People", {}},
      {"SELECT Count(*), Max(Born), Min(Name), DateAdd('d', 1, Born), Name & 'x', Len(Name) "
       "FROM People",
       {"LONG", "DATETIME", "TEXT(20)", "DATETIME", "TEXT", "LONG"}},
      {"SELECT IIf(ID > 1, Born, Null), Nz(Score, 0), First(Amount), Avg(Amount), Sum(Amount) "
       "FROM People INNER JOIN Orders ON People.ID = Orders.PersonID",
       {"DATETIME", "DOUBLE", "CURRENCY", "DOUBLE", "CURRENCY"}},
      {"SELECT #1/1/2020#, 'a', 1, 1.5, True, CInt(1), CDbl(1), CCur(1), CBool(1), Year(Born) "
       "FROM People",
       {"DATETIME", "TEXT", "LONG", "DOUBLE", "YESNO", "SHORT", "DOUBLE", "CURRENCY", "YESNO",
        "SHORT"}},
      {"SELECT *, Name & '' FROM People", {"", "", "", "", "", "TEXT"}},
      {"SELECT Max(Born), 'x' FROM People UNION SELECT Min(Born), 'y' FROM People",
       {"DATETIME", "TEXT"}},
      // A Date field plus or minus days is a date.
      {"SELECT Born + 1, DateDiff('d', Born, Now()), Now(), Born - 1.5, Score + 1, Active + 1 "
       "FROM People",
       {"DATETIME", "LONG", "DATETIME", "DATETIME", "DOUBLE", "LONG"}},
      // Access sums Yes/No values as the numbers they are: a sum is a number, not a Yes/No;
      // Max and First of one stay Yes/No.
      {"SELECT Sum(Active), Abs(Sum(Active)), Avg(Active), Max(Active), First(Active), "
       "Sum(CBool(ID)) FROM People",
       {"LONG", "LONG", "DOUBLE", "YESNO", "YESNO", "LONG"}},
  };
  for (const TypeCase& c : cases) {
    db_.Run(c.text);
    EXPECT_EQ(db_.last().column_types, c.types) << c.text << "\n  as: " << db_.last().sql;
  }
}

// Result columns are named as Access names them: a field by its name, an expression without a
// name Expr1000, Expr1001, ...
TEST_F(SyntaxTest, ColumnNames) {
  struct NameCase {
    const char* text;
    std::vector<std::string> names;
  };
  const NameCase cases[] = {
      {"SELECT Name, People!Born, Count(*), Len(Name) AS L, ID + 1, [Score] FROM People GROUP BY "
       "Name, Born, ID, Score",
       {"Name", "Born", "Expr1000", "L", "Expr1001", "Score"}},
      {"SELECT p.*, 'x' FROM People AS p WHERE ID = 1",
       {"ID", "Name", "Born", "Active", "Score", "Expr1000"}},
      {"SELECT q.Expr1000 FROM (SELECT Max(ID) FROM People) AS q", {"Expr1000"}},
      {"SELECT TOP 1 People.Born, Len(Name), Score AS S FROM People ORDER BY Born",
       {"Born", "Expr1000", "S"}},
      {"SELECT DISTINCT TOP 1 People.Born, Len(Name), Score AS S FROM People ORDER BY People.Born",
       {"Born", "Expr1000", "S"}},
  };
  for (const NameCase& c : cases) {
    jet::Translation t = jet::Translate(db_.db(), c.text);
    ASSERT_TRUE(t.ok) << t.error;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.db(), t.sql.c_str(), -1, &st, nullptr), SQLITE_OK) << t.sql;
    std::vector<std::string> names;
    for (int k = 0; k < sqlite3_column_count(st); ++k) names.push_back(sqlite3_column_name(st, k));
    // A field read through TOP's ranking keeps its declared type.
    if (std::string(c.text).find("TOP 1") != std::string::npos) {
      EXPECT_STREQ(sqlite3_column_decltype(st, 0), "DATETIME");
    }
    sqlite3_finalize(st);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST_F(SyntaxTest, Crosstab) {
  db_.Sql("INSERT INTO Orders VALUES (20, 1, 3, 'a'), (21, 2, 4, 'b'), (22, 2, 6, 'a')");
  EXPECT_EQ(db_.Run("TRANSFORM Sum(Amount) SELECT PersonID FROM Orders WHERE Note IN ('a', 'b') "
                    "GROUP BY PersonID PIVOT Note"),
            "1|3|NULL; 2|6|4");
  const jet::Translation& t = db_.last();
  EXPECT_NE(t.sql.find("AS \"a\""), std::string::npos) << t.sql;
  EXPECT_EQ(t.column_types, (std::vector<std::string>{"", "CURRENCY", "CURRENCY"}));
  // Its columns come from the rows: the translation holds for them only, and is not kept.
  EXPECT_TRUE(t.data_dependent);
  // Listed values fix the columns and their order, also for values that never occur. A cell
  // without rows is blank, as in an Access crosstab, also for Count; Count of a field that is
  // null in every row of its cell is 0.
  EXPECT_EQ(db_.Run("TRANSFORM Count(*) AS N SELECT PersonID FROM Orders GROUP BY PersonID "
                    "ORDER BY PersonID PIVOT Note IN ('b', 'zz', 'a')"),
            "1|NULL|NULL|1; 2|1|NULL|1; 4|NULL|NULL|NULL");
  EXPECT_EQ(db_.last().column_types, (std::vector<std::string>{"", "LONG", "LONG", "LONG"}));
  EXPECT_FALSE(db_.last().data_dependent);
  EXPECT_EQ(db_.Run("TRANSFORM Count(Null) SELECT PersonID FROM Orders WHERE PersonID = 2 "
                    "GROUP BY PersonID PIVOT Note IN ('b', 'zz')"),
            "2|0|NULL");
  EXPECT_EQ(db_.Run("TRANSFORM Sum(Amount) SELECT PersonID FROM Orders GROUP BY PersonID "
                    "PIVOT Year(#1/1/2020#) + OrderID \\ 100"),
            "1|18.5; 2|17.25; 4|1");
  EXPECT_EQ(db_.Run("TRANSFORM Sum(Amount) SELECT PersonID FROM Orders PIVOT Note"),
            "REFUSED: TRANSFORM needs a GROUP BY clause");
  EXPECT_EQ(
      db_.Run("TRANSFORM Sum(Amount) SELECT PersonID FROM Nowhere GROUP BY PersonID PIVOT Note"),
      "REFUSED: no such table: Nowhere");
}

}  // namespace

namespace {

// Every prefix of texts that exercise each construct, and texts of stray tokens, comes back as a
// translation or a refusal: never a hang or a crash.
TEST(JetRobustness, PrefixesAndStrayTokensEndCleanly) {
  const char* const texts[] = {
      "SELECT TOP 5 PERCENT DISTINCTROW [a b]!c, 'x''y' & \"z\", #1/2/2003 4:05 PM# FROM (t AS q "
      "INNER JOIN u ON q.id = u.id) LEFT JOIN v ON v.k = u.k WHERE a Not Like '[!a-c]*' And b "
      "Between 3 And 1 Or c Is Not Null GROUP BY a HAVING Count(*) > 1 ORDER BY 1 DESC WITH "
      "OWNERACCESS OPTION;",
      "PARAMETERS p Long; UPDATE (a INNER JOIN b ON a.x = b.x) INNER JOIN c ON b.y = c.y SET "
      "a.z = IIf(c.w Mod 2 = 0, c.v \\ 3, -c.v ^ 2) WHERE a.id In (SELECT id FROM d)",
      "DELETE a.* FROM a INNER JOIN b ON a.x = b.x WHERE b.y = #2024-01-01#",
      "TRANSFORM Sum(x) AS s SELECT r FROM t WHERE y > 0 GROUP BY r PIVOT Format(d, 'yyyy') IN "
      "('2023', '2024')",
      "CREATE TABLE t (id COUNTER CONSTRAINT pk PRIMARY KEY, n TEXT(10) NOT NULL, d DECIMAL(10,2), "
      "CONSTRAINT fk FOREIGN KEY (n) REFERENCES u (m) ON DELETE CASCADE)",
      "ALTER TABLE t ADD COLUMN a TEXT(5), b YESNO",
      "CREATE UNIQUE INDEX i ON t (a ASC, b DESC) WITH PRIMARY IGNORE NULL",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (2, Null)",
      "SELECT CASE WHEN a THEN CAST(b AS INTEGER) ELSE Exists (SELECT 1) END FROM t",
      "SELECT a INTO b FROM c",
  };
  const char* const stray[] = {
      "=",
      "SELECT = 1",
      "SELECT * FROM t WHERE = 1",
      "SELECT ,",
      "SELECT (",
      ")",
      "SELECT )",
      "SELECT * FROM t WHERE a IN",
      "SELECT a FROM t ORDER BY",
      "UPDATE",
      "UPDATE t SET",
      "UPDATE t SET a",
      "DELETE",
      "DELETE FROM",
      "INSERT INTO",
      "CREATE TABLE t (",
      "CREATE",
      "DROP",
      "ALTER TABLE t",
      "TRANSFORM",
      "TRANSFORM Sum(",
      "SELECT Not",
      "SELECT - ",
      "SELECT a Between",
      "SELECT Left(",
      "SELECT a.",
      "SELECT a!",
      "SELECT CASE",
      "SELECT CAST(",
      "SELECT * FROM t WHERE a Is",
      ";;;",
      "SELECT 1 ; ;",
      "SELECT \"",
      "SELECT `a",
      "#",
      "[",
      "SELECT @",
      "SELECT $",
      "SELECT \x01",
  };
  jettest::JetDb db;
  // Nesting deep enough to exhaust a stack is refused, not followed.
  for (const char* unit : {"(", "NOT ", "- ", "(SELECT "}) {
    std::string deep = "SELECT ";
    for (int k = 0; k < 100000; ++k) deep += unit;
    deep += "1";
    jet::Translation t = jet::Translate(db.db(), deep);
    EXPECT_FALSE(t.ok) << unit;
    EXPECT_EQ(t.error.rfind("Expression too deeply nested", 0), 0u) << t.error;
  }
  // Without a connection nothing is looked up, and nothing fails for it.
  EXPECT_EQ(jet::Translate(nullptr, "SELECT * FROM t WHERE d > '1/1/2020'").sql,
            "SELECT * FROM t WHERE (d > jet_datearg(d, '1/1/2020'))");
  // A pattern asking for more decimals than a double holds shows zeros, at most 30 places.
  EXPECT_EQ(db.Run("SELECT Format(1.5, '0." + std::string(500, '0') + "') = '1.5' & '" +
                   std::string(29, '0') + "'"),
            "-1");
  db.Sql(
      "CREATE TABLE t (id INTEGER, a TEXT, b TEXT, c TEXT, d DATETIME, x INTEGER, y INTEGER, "
      "r INTEGER)");
  for (const char* text : texts) {
    std::string s = text;
    for (size_t n = 0; n <= s.size(); ++n) {
      jet::Translation t = jet::Translate(db.db(), s.substr(0, n));
      EXPECT_TRUE(t.ok || !t.error.empty()) << s.substr(0, n);
    }
  }
  for (const char* text : stray) {
    jet::Translation t = jet::Translate(db.db(), text);
    EXPECT_TRUE(t.ok || !t.error.empty()) << text;
  }
}

// Access compares, sorts and groups texts without regard to case, also for fields of a table
// made with plain SQL and for computed texts; numbers and keys are compared as they are.
TEST_F(SyntaxTest, TextsIgnoreCase) {
  db_.Sql(
      "CREATE TABLE Plain (id INTEGER PRIMARY KEY, name TEXT, tag);"
      "INSERT INTO Plain VALUES (1, 'ann', 'x'), (2, 'Bob', 'Y'), (3, 'ANN', 'y'), (4, 'cid', 5);"
      "CREATE VIEW PlainView AS SELECT id, name AS who FROM Plain");
  const Case cases[] = {
      {"SELECT id FROM Plain WHERE name = 'Ann' ORDER BY id", "1; 3"},
      {"SELECT id FROM Plain WHERE name <> 'ANN' ORDER BY id", "2; 4"},
      {"SELECT id FROM Plain WHERE name < 'b' ORDER BY id", "1; 3"},
      {"SELECT id FROM Plain WHERE name >= 'BOB' ORDER BY id", "2; 4"},
      {"SELECT id FROM Plain WHERE name BETWEEN 'BZ' AND 'a' ORDER BY id", "1; 2; 3"},
      {"SELECT id FROM Plain WHERE name NOT BETWEEN 'A' AND 'BZ' ORDER BY id", "4"},
      {"SELECT id FROM Plain WHERE name IN ('BOB', 'Cid') ORDER BY id", "2; 4"},
      {"SELECT id FROM Plain WHERE tag IN ('y') ORDER BY id", "2; 3"},
      {"SELECT id FROM Plain WHERE name LIKE 'a*' ORDER BY id", "1; 3"},
      {"SELECT id FROM Plain WHERE tag = 'X'", "1"},
      {"SELECT id FROM Plain WHERE tag = 5", "4"},
      {"SELECT p.id FROM Plain p, Plain q WHERE p.name = q.name AND q.id = 3 ORDER BY 1", "1; 3"},
      // A computed text, a field of the dialect's own table.
      {"SELECT Name FROM People WHERE Left(Name, 1) = 'B'", "bob"},
      {"SELECT Name FROM People WHERE Name & '' > 'b' ORDER BY Name", "bob; Cid; Dee"},
      {"SELECT Name FROM People ORDER BY Name", "Ann; bob; Cid; Dee"},
      // Sorting: by a field, an ordinal, an alias, a computed text; descending.
      {"SELECT name FROM Plain WHERE id > 1 ORDER BY name, id", "ANN; Bob; cid"},
      {"SELECT id, name FROM Plain WHERE id > 1 ORDER BY 2 DESC", "4|cid; 2|Bob; 3|ANN"},
      {"SELECT name AS n FROM Plain WHERE id > 1 ORDER BY n", "ANN; Bob; cid"},
      {"SELECT UCase(name) FROM Plain ORDER BY LCase(name) & '', id", "ANN; ANN; BOB; CID"},
      {"SELECT name FROM Plain WHERE id IN (2, 3) UNION SELECT 'alpha' ORDER BY name",
       "alpha; ANN; Bob"},
      // Grouping.
      {"SELECT Count(*) FROM Plain GROUP BY name ORDER BY 1", "1; 1; 2"},
      {"SELECT Count(*) FROM Plain GROUP BY Left(name, 1) HAVING Left(name, 1) = 'A'", "2"},
      // DISTINCT keeps one of "ann" and "ANN"; a field without a declared type still regards case.
      {"SELECT Count(*) FROM (SELECT DISTINCT name FROM Plain)", "3"},
      {"SELECT Count(*) FROM (SELECT DISTINCT id, name FROM Plain)", "4"},
      {"SELECT DISTINCT TOP 1 name FROM Plain ORDER BY name DESC", "cid"},
      {"SELECT Count(*) FROM (SELECT DISTINCT TOP 1 name FROM Plain ORDER BY name)", "1"},
      {"SELECT Count(*) FROM (SELECT DISTINCT tag FROM Plain)", "4"},
      // So does DISTINCT of a computed text, and a view's field that is a text field renamed.
      {"SELECT Count(*) FROM (SELECT DISTINCT Left(name, 1) & '' FROM Plain WHERE id <> 2)", "2"},
      {"SELECT Count(*) FROM (SELECT DISTINCT UCase(name) = 'ANN', Left(name, 2) FROM Plain)", "3"},
      {"SELECT id FROM PlainView WHERE who = 'ANN' ORDER BY id", "1; 3"},
      {"SELECT Count(*) FROM (SELECT DISTINCT who FROM PlainView)", "3"},
      // An explicit collation is kept.
      {"SELECT id FROM Plain WHERE name = 'ann' COLLATE BINARY", "1"},
      {"SELECT name FROM Plain WHERE id IN (1, 3) ORDER BY name COLLATE BINARY", "ANN; ann"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_.Run(c.text), c.expect) << c.text << "\n  as: " << db_.last().sql;
  // Numbers and keys get no collation, so a point select by key still uses the key.
  for (const char* text :
       {"SELECT name FROM Plain WHERE id = 2", "SELECT name FROM Plain WHERE id = ?",
        "SELECT name FROM Plain WHERE id IN (1, 2)"}) {
    jet::Translation t = jet::Translate(db_.db(), text);
    ASSERT_TRUE(t.ok) << text;
    EXPECT_EQ(t.sql.find("COLLATE"), std::string::npos) << t.sql;
    EXPECT_NE(db_.Exec("EXPLAIN QUERY PLAN " + t.sql).find("INTEGER PRIMARY KEY"),
              std::string::npos)
        << t.sql;
  }
  // The fields' types are kept between translations: a table made since is seen.
  db_.Sql("CREATE TABLE Later (k TEXT); INSERT INTO Later VALUES ('a'), ('A')");
  EXPECT_EQ(db_.Run("SELECT Count(*) FROM Later l, Later m WHERE l.k = m.k"), "4");
  db_.Sql("ALTER TABLE Later ADD COLUMN j TEXT; UPDATE Later SET j = k");
  EXPECT_EQ(db_.Run("SELECT Count(*) FROM Later l, Later m WHERE l.j = m.j"), "4");
  // What was kept of a connection goes with it: the next connection (often at the same address)
  // is read afresh.
  for (const char* type : {"TEXT", "INTEGER", "TEXT"}) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
    ASSERT_EQ(jet::RegisterFunctions(other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, (std::string("CREATE TABLE k (v ") + type + ")").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(jet::Translate(other, "SELECT * FROM k WHERE v = 'x'").sql.find("NOCASE") !=
                  std::string::npos,
              std::string(type) == "TEXT")
        << type;
    sqlite3_close(other);
  }
  // A field declared by the dialect keeps its index for a text compared with it.
  ASSERT_EQ(db_.Run("CREATE INDEX ByName ON People (Name)"), "ok");
  jet::Translation t = jet::Translate(db_.db(), "SELECT ID FROM People WHERE Name = 'CID'");
  EXPECT_NE(db_.Exec("EXPLAIN QUERY PLAN " + t.sql).find("ByName"), std::string::npos) << t.sql;
  EXPECT_EQ(db_.Exec(t.sql), "3");
}

}  // namespace
