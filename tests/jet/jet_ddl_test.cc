// Data definition in the dialect: declared types kept for reads, text sizes enforced on write,
// keys, indexes and stored queries.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tests/jet/jet_fixture.h"

namespace {

using jettest::JetDb;

// The declared type SQLite keeps for a column, as the engine reads it.
std::string DeclType(JetDb& db, const std::string& table, const std::string& col) {
  // The table and column names are double-quoted so that a name with a space, such as All Types,
  // still parses. The statement is prepared and never stepped, because SQLite knows a column's
  // declared type as soon as the SELECT is compiled; the helper therefore works on an empty table
  // too.
  sqlite3_stmt* st = nullptr;
  std::string q = "SELECT \"" + col + "\" FROM \"" + table + "\"";
  if (sqlite3_prepare_v2(db.db(), q.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    // A table or column that cannot be read gives "?", which differs from the empty string
    // returned for a column without a declared type, so the two show up differently in a failed
    // comparison.
    return "?";
  }
  const char* d = sqlite3_column_decltype(st, 0);
  // The text belongs to the statement, so it is copied into a string before sqlite3_finalize
  // releases it. The pointer is null when no type was declared.
  std::string r = d != nullptr ? d : "";
  sqlite3_finalize(st);
  return r;
}

// One table declares a column per type name, then each declared type is read back through
// DeclType. Most names survive as written, but aliases and missing sizes are normalised, and the
// engine sees the normalised form when it reads.
TEST(JetDdl, CreateTableKeepsTheDialectsTypes) {
  JetDb db;
  ASSERT_EQ(
      db.Run("CREATE TABLE [All Types] (a TEXT(12), b TEXT, c CHAR(3), d MEMO, e BYTE, "
             "f SHORT, g INTEGER, h LONG, i SINGLE, j DOUBLE, k CURRENCY, l DECIMAL(10,2), "
             "m DATETIME, n YESNO, o GUID, p OLEOBJECT, q LONGBINARY, r BIT, s MONEY, "
             "t FLOAT, u REAL, v VARCHAR(40) WITH COMPRESSION, w LONGTEXT, x SMALLINT, y DATE)"),
      "ok");
  // The pairs that differ from the CREATE TABLE text are the ones to watch: TEXT without a size
  // becomes TEXT(255), MEMO becomes LONGTEXT, OLEOBJECT becomes LONGBINARY, DATE becomes DATETIME,
  // and WITH COMPRESSION is dropped from VARCHAR(40).
  const std::pair<const char*, const char*> want[] = {
      {"a", "TEXT(12)"},   {"b", "TEXT(255)"},   {"c", "CHAR(3)"},  {"d", "LONGTEXT"},
      {"e", "BYTE"},       {"f", "SHORT"},       {"g", "INTEGER"},  {"h", "LONG"},
      {"i", "SINGLE"},     {"j", "DOUBLE"},      {"k", "CURRENCY"}, {"l", "DECIMAL(10,2)"},
      {"m", "DATETIME"},   {"n", "YESNO"},       {"o", "GUID"},     {"p", "LONGBINARY"},
      {"q", "LONGBINARY"}, {"r", "BIT"},         {"s", "MONEY"},    {"t", "FLOAT"},
      {"u", "REAL"},       {"v", "VARCHAR(40)"}, {"w", "LONGTEXT"}, {"x", "SMALLINT"},
      {"y", "DATETIME"}};
  for (const auto& [col, type] : want) EXPECT_EQ(DeclType(db, "All Types", col), type) << col;
  // A memo keeps text affinity: digits stay text.
  EXPECT_EQ(db.Run("INSERT INTO [All Types] (d) VALUES ('007')"), "ok");
  // Column n was not named in the INSERT, yet it reads 0: a YESNO field left out of a row holds No
  // rather than null.
  EXPECT_EQ(db.Run("SELECT d, typeof(d), n FROM [All Types]"), "007|text|0");
}

TEST(JetDdl, TextSizesAreEnforcedOnWrite) {
  JetDb db;
  // Name has no size and so gets the default limit of 255, which the s255 inserts below probe from
  // both sides.
  ASSERT_EQ(db.Run("CREATE TABLE T (ID COUNTER, Code TEXT(3), Name TEXT)"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (Code) VALUES ('abc')"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (Code) VALUES ('жёл')"), "ok");  // characters, not bytes
  EXPECT_EQ(db.Run("INSERT INTO T (Code) VALUES ('abcd')"),
            "ERROR: CHECK constraint failed: field too small: Code");
  // The limit holds for UPDATE as well as INSERT; the SELECT below shows row 1 still holding abc.
  EXPECT_EQ(db.Run("UPDATE T SET Code = 'toolong' WHERE ID = 1"),
            "ERROR: CHECK constraint failed: field too small: Code");
  // 255 characters is the longest text that fits; adding the y makes 256 and must fail.
  std::string s255(255, 'x');
  EXPECT_EQ(db.Run("INSERT INTO T (Name) VALUES ('" + s255 + "')"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (Name) VALUES ('" + s255 + "y')"),
            "ERROR: CHECK constraint failed: field too small: Name");
  // The two failed inserts leave no row and no gap in the numbering: the 255-character Name,
  // written after the refused 'abcd', still gets ID 3.
  EXPECT_EQ(db.Run("SELECT ID, Code FROM T ORDER BY ID"), "1|abc; 2|жёл; 3|NULL");
  // Text compares without regard to case, as in Access.
  EXPECT_EQ(db.Run("SELECT ID FROM T WHERE Code = 'ABC'"), "1");
  // 256 and 0 lie just outside the two ends of the allowed range 1 to 255. The name U can be
  // reused down to the end of the test because none of these statements creates the table.
  EXPECT_EQ(db.Run("CREATE TABLE U (a TEXT(256))"),
            "REFUSED: Size of field 'a' is too long (1 to 255)");
  EXPECT_EQ(db.Run("CREATE TABLE U (a TEXT(0))"),
            "REFUSED: Size of field 'a' is too long (1 to 255)");
  EXPECT_EQ(db.Run("CREATE TABLE U (a WIDGET)"),
            "REFUSED: Unknown field type 'WIDGET' for field 'a'");
  EXPECT_EQ(db.Run("CREATE TABLE U (a DECIMAL(40,2))"),
            "REFUSED: Invalid precision or scale for field 'a'");
  EXPECT_EQ(db.Run("CREATE TABLE U (a LONG(4))"), "REFUSED: Field type LONG takes no size");
}

// Values written to Date and Yes/No fields are converted as Access converts them.
TEST(JetDdl, DatesAndYesNoAreConvertedOnWrite) {
  JetDb db;
  ASSERT_EQ(db.Run("CREATE TABLE T (ID LONG, D DATETIME, B YESNO, S TEXT(20))"), "ok");
  // Without a field list the values are matched by position. The same date text is converted for D
  // but kept as typed for S, since S is a text field, and 5 becomes -1 because a nonzero number
  // means Yes.
  EXPECT_EQ(db.Run("INSERT INTO T VALUES (1, '1/15/2024 2:30 PM', 5, '1/15/2024')"), "ok");
  // The list names the fields in another order than the table, and there are two rows, so
  // conversion has to follow the list for each row. 45306.5 is a date serial: day 45306 is
  // 2024-01-15 and the half day is 12:00.
  EXPECT_EQ(db.Run("INSERT INTO T (B, D, ID) VALUES (0, 45306.5, 2), (True, #2/29/2024#, 3)"),
            "ok");
  // Null is treated differently by the two types: the date stays null, while the Yes/No field
  // stores 0.
  EXPECT_EQ(db.Run("INSERT INTO T (ID, D, B) VALUES (4, Null, Null)"), "ok");
  EXPECT_EQ(db.Run("SELECT ID, D, B, S FROM T ORDER BY ID"),
            "1|2024-01-15 14:30:00|-1|1/15/2024; 2|2024-01-15 12:00:00|0|NULL; "
            "3|2024-02-29 00:00:00|-1|NULL; 4|NULL|0|NULL");
  // Covers a field qualified with its table name in SET, and the word 'True' given as text, which
  // becomes -1.
  EXPECT_EQ(db.Run("UPDATE T SET D = '2024-03-01', T.B = 'True' WHERE ID = 4"), "ok");
  EXPECT_EQ(db.Run("SELECT D, B FROM T WHERE ID = 4"), "2024-03-01 00:00:00|-1");
  // Rows 1, 3 and 4 now hold -1 and row 2 holds 0, so comparing with True finds three rows.
  EXPECT_EQ(db.Run("SELECT Count(*) FROM T WHERE B = True"), "3");
  EXPECT_EQ(db.Run("INSERT INTO T (ID, D) VALUES (5, 'someday')"),
            "ERROR: Data type mismatch: 'someday' is not a date");
  EXPECT_EQ(db.Run("INSERT INTO T (ID, D) VALUES (5, '1/1/10000')"),
            "ERROR: Data type mismatch: '1/1/10000' is not a date");
  EXPECT_EQ(db.Run("UPDATE T SET B = 'maybe'"),
            "ERROR: Data type mismatch: 'maybe' is not a Yes/No value");
  // The three failed statements above added nothing, so the count is still the four rows with IDs
  // 1 to 4.
  EXPECT_EQ(db.Run("SELECT Count(*) FROM T"), "4");
  // INSERT ... SELECT converts the same way, by position.
  EXPECT_EQ(db.Run("INSERT INTO T (ID, D, B) SELECT ID + 10, '3/4/2024', ID FROM T WHERE ID < 3"),
            "ok");
  // Rows 1 and 2 were copied with 10 added to their IDs. Their old IDs, 1 and 2, were written to
  // B, and both are nonzero, so both read -1.
  EXPECT_EQ(db.Run("SELECT ID, D, B FROM T WHERE ID > 10 ORDER BY ID"),
            "11|2024-03-04 00:00:00|-1; 12|2024-03-04 00:00:00|-1");
  // Four values match the four fields by position. The WHERE clause picks one existing row, so the
  // bad date is reached and the conversion fails.
  EXPECT_EQ(db.Run("INSERT INTO T SELECT 20, 'never', 0, 'x' FROM T WHERE ID = 1"),
            "ERROR: Data type mismatch: 'never' is not a date");
}

// Values written to number and text fields are checked and converted as Access stores them.
// Expected values: the Access data type ranges (Byte 0 to 255, Integer -32768 to 32767, Long
// -2^31 to 2^31-1, Currency four decimals), the Jet message for a value beyond a field's range
// ("Numeric field overflow."), a Decimal field's scale, and the rounding of a fraction written
// to an integer field (to even, as CInt and CLng round).
TEST(JetDdl, NumbersAreCheckedAndConvertedOnWrite) {
  JetDb db;
  ASSERT_EQ(db.Run("CREATE TABLE T (K COUNTER, B BYTE, S SHORT, L LONG, I INTEGER, F SINGLE, "
                   "D DOUBLE, C CURRENCY, N NUMERIC(6,2), N0 DECIMAL, X TEXT(30), M MEMO)"),
            "ok");
  // Each case writes one value to one field. The stored member holds either the text read back or
  // the full error, so accepted and rejected values share one table.
  struct Case {
    const char* field;
    const char* value;   // as written in the statement
    const char* stored;  // the value read back, or the error
  };
  // Integer and Currency fields round halves to even, so 2.5 gives 2 and -7.5 gives -8, while
  // Decimal fields round halves away from zero: N0, with no scale given, turns 2.5 into 3. The
  // range is tested after rounding: NUMERIC(6,2) holds up to 9999.99, so 9999.994 fits, but
  // 9999.995 rounds to 10000.00 and overflows. Numbers written to text fields take their shortest
  // form, 5.0 becoming 5.
  const std::vector<Case> cases = {
      {"B", "0", "0"},
      {"B", "255", "255"},
      {"B", "256", "ERROR: Numeric field overflow."},
      {"B", "-1", "ERROR: Numeric field overflow."},
      {"B", "2.5", "2"},  // halves to even
      {"B", "3.5", "4"},
      {"B", "' 12 '", "12"},
      {"S", "32767", "32767"},
      {"S", "32768", "ERROR: Numeric field overflow."},
      {"S", "-32768", "-32768"},
      {"S", "-32769", "ERROR: Numeric field overflow."},
      {"L", "2147483647", "2147483647"},
      {"L", "2147483648", "ERROR: Numeric field overflow."},
      {"L", "-2147483648", "-2147483648"},
      {"L", "'abc'", "ERROR: Data type mismatch: 'abc' is not a number"},
      {"L", "''", "ERROR: Data type mismatch: '' is not a number"},
      {"L", "'1e3'", "1000"},
      {"L", "True", "-1"},
      {"I", "-7.5", "-8"},
      {"F", "1e39", "ERROR: Numeric field overflow."},
      {"F", "'2.5'", "2.5"},
      {"D", "'x1'", "ERROR: Data type mismatch: 'x1' is not a number"},
      {"D", "1e300", "1e+300"},
      {"C", "1.23456", "1.2346"},
      {"C", "0.00005", "0"},  // to even at the fourth decimal
      {"C", "1e15", "ERROR: Numeric field overflow."},
      {"N", "1.005", "1.01"},  // the written digits, not the double below them
      {"N", "-2.675", "-2.68"},
      {"N", "9999.994", "9999.99"},
      {"N", "9999.995", "ERROR: Numeric field overflow."},
      {"N", "12345", "ERROR: Numeric field overflow."},
      {"N", "'3.14159'", "3.14"},
      {"N0", "2.5", "3"},
      {"X", "5.0", "5"},
      {"X", "1.5", "1.5"},
      {"X", "1e20", "1E+20"},
      {"X", "12", "12"},
      {"M", "0.25", "0.25"},
      {"X", "'abc'", "abc"},
      {"L", "Null", "NULL"},
  };
  for (const Case& c : cases) {
    // The table is emptied first so that the SELECT below reads back just the row of this case.
    ASSERT_EQ(db.Run("DELETE FROM T"), "ok");
    std::string insert = std::string("INSERT INTO T (") + c.field + ") VALUES (" + c.value + ")";
    std::string got = db.Run(insert);
    // The value is read back only after a successful insert; otherwise got keeps the error text,
    // which is compared with the expected error.
    if (got == "ok") got = db.Run(std::string("SELECT ") + c.field + " FROM T");
    EXPECT_EQ(got, c.stored) << insert;
  }
  // UPDATE and INSERT ... SELECT convert the same way.
  ASSERT_EQ(db.Run("DELETE FROM T"), "ok");
  // The updates below need a row to act on, since a conversion that fails on write is not reached
  // in an empty table.
  ASSERT_EQ(db.Run("INSERT INTO T (L, X) VALUES (1, 'a')"), "ok");
  EXPECT_EQ(db.Run("UPDATE T SET B = 300"), "ERROR: Numeric field overflow.");
  EXPECT_EQ(db.Run("UPDATE T SET T.S = '17', X = 2.0"), "ok");
  EXPECT_EQ(db.Run("SELECT S, X FROM T"), "17|2");
  EXPECT_EQ(db.Run("INSERT INTO T (B, N) SELECT L + 0.5, 1.005 FROM T"), "ok");
  // The first row has a null B because the update to 300 failed, so the filter leaves only the
  // copied row, where L + 0.5 is 1.5.
  EXPECT_EQ(db.Run("SELECT B, N FROM T WHERE B IS NOT NULL"), "2|1.01");  // 1.5 to even
  EXPECT_EQ(db.Run("INSERT INTO T (B) SELECT 1000 FROM T"), "ERROR: Numeric field overflow.");
}

// COUNTER(seed, step) and AUTOINCREMENT(seed, step) number from the seed (the Access SQL
// reference's CREATE TABLE data types); SQLite has no step of its own, so a step other than 1
// is refused rather than ignored.
TEST(JetDdl, CountersNumberFromTheirSeed) {
  // The ids member is the list of numbers given to three inserted rows, or the refusal text when
  // CREATE TABLE must not succeed.
  struct Case {
    const char* type;
    const char* ids;
  };
  const std::vector<Case> cases = {
      {"COUNTER", "1; 2; 3"},
      {"COUNTER(100, 1)", "100; 101; 102"},
      {"AUTOINCREMENT(5)", "5; 6; 7"},
      {"AUTOINCREMENT(1, 2)", "REFUSED: A COUNTER step other than 1 is not supported (field 'ID')"},
      {"COUNTER(0, 1)", "REFUSED: The seed and step of COUNTER field 'ID' must be 1 or more"},
      {"COUNTER(1, 2, 3)", "REFUSED: Syntax error in the seed and step of field 'ID'"},
      {"COUNTER(1.5)", "REFUSED: Syntax error in the seed and step of field 'ID'"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh database, because every case creates a table named T and must start
    // counting from its own seed.
    JetDb db;
    std::string create = std::string("CREATE TABLE T (ID ") + c.type + ", N TEXT(5))";
    std::string made = db.Run(create);
    // A refusal is compared with the expected text and ends the case. If a type that should work
    // is refused, the same comparison fails and prints the statement.
    if (made != "ok") {
      EXPECT_EQ(made, c.ids) << create;
      continue;
    }
    // The inserts leave out ID so that the counter supplies it: COUNTER(100, 1) must give 100, 101
    // and 102.
    for (const char* n : {"a", "b", "c"})
      ASSERT_EQ(db.Run(std::string("INSERT INTO T (N) VALUES ('") + n + "')"), "ok");
    EXPECT_EQ(db.Run("SELECT ID FROM T ORDER BY ID"), c.ids) << create;
  }
}

TEST(JetDdl, DefaultsMayBeExpressions) {
  JetDb db;
  // The defaults cover a function call, a constant, quoted text, a negative number, a date literal
  // and a concatenation. On failure the translated SQL is printed.
  ASSERT_EQ(db.Run("CREATE TABLE T (ID LONG, Made DATETIME DEFAULT Now(), Flag YESNO DEFAULT True, "
                   "Code TEXT(3) DEFAULT 'abc', N LONG DEFAULT -1, D DATETIME DEFAULT #1/2/2003#, "
                   "S TEXT(9) DEFAULT \"x\" & \"y\")"),
            "ok")
      << db.last().sql;
  EXPECT_EQ(db.Run("INSERT INTO T (ID) VALUES (1)"), "ok");
  // The value of Now() differs on each run, so only its length is checked: a stored date and time
  // such as 2003-01-02 00:00:00 has 19 characters.
  EXPECT_EQ(db.Run("SELECT Len(Made), Flag, Code, N, D, S FROM T"),
            "19|-1|abc|-1|2003-01-02 00:00:00|xy");
}

TEST(JetDdl, KeysConstraintsAndCounters) {
  JetDb db;
  // SQLite leaves foreign keys unchecked by default and the setting belongs to the connection.
  // Without this line the insert with parent 9 below would be accepted.
  db.Sql("PRAGMA foreign_keys = ON");
  ASSERT_EQ(db.Run("CREATE TABLE Parent (ID COUNTER CONSTRAINT PK_Parent PRIMARY KEY, Code TEXT(5) "
                   "CONSTRAINT UQ_Code UNIQUE NOT NULL)"),
            "ok");
  ASSERT_EQ(
      db.Run("CREATE TABLE Child (A LONG, B LONG, P LONG CONSTRAINT FK_P REFERENCES Parent (ID), "
             "CONSTRAINT PK_Child PRIMARY KEY (A, B))"),
      "ok");
  EXPECT_EQ(db.Run("INSERT INTO Parent (Code) VALUES ('x')"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO Parent (Code) VALUES ('y')"), "ok");
  EXPECT_EQ(db.Run("SELECT ID, Code FROM Parent ORDER BY ID"), "1|x; 2|y");
  // 'X' collides with the stored 'x' because text fields compare without regard to case, and the
  // unique constraint follows that comparison.
  EXPECT_EQ(db.Run("INSERT INTO Parent (Code) VALUES ('X')"),
            "ERROR: UNIQUE constraint failed: Parent.Code");
  EXPECT_EQ(db.Run("INSERT INTO Parent (Code) VALUES (Null)"),
            "ERROR: NOT NULL constraint failed: Parent.Code");
  EXPECT_EQ(db.Run("INSERT INTO Child VALUES (1, 1, 2)"), "ok");
  // Parent 1 exists, so the repeated key pair (1, 1) is the sole reason for failure. The next
  // insert reverses this: the pair (1, 2) is new, but no parent has ID 9.
  EXPECT_EQ(db.Run("INSERT INTO Child VALUES (1, 1, 1)"),
            "ERROR: UNIQUE constraint failed: Child.A, Child.B");
  EXPECT_EQ(db.Run("INSERT INTO Child VALUES (1, 2, 9)"), "ERROR: FOREIGN KEY constraint failed");
  // A primary key holds no null, also one of several fields.
  EXPECT_EQ(db.Run("INSERT INTO Child (A, P) VALUES (5, 1)"),
            "ERROR: NOT NULL constraint failed: Child.B");
  // A counter beside another primary key: the key stays unique and not null.
  ASSERT_EQ(
      db.Run("CREATE TABLE Both (N AUTOINCREMENT, K TEXT(4), CONSTRAINT PK_K PRIMARY KEY (K))"),
      "ok");
  EXPECT_EQ(db.Run("INSERT INTO Both (K) VALUES ('a')"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO Both (K) VALUES ('a')"), "ERROR: UNIQUE constraint failed: Both.K");
  EXPECT_EQ(db.Run("SELECT N, K FROM Both"), "1|a");
  EXPECT_EQ(db.Run("CREATE TABLE Two (A COUNTER, B COUNTER)"),
            "REFUSED: A table can have only one COUNTER field");
}

// The steps share one table and depend on their order: the rows, duplicates and nulls left by one
// step decide whether the next index or constraint can be made. Trace the contents of T before
// moving or removing a step.
TEST(JetDdl, AlterIndexesDropAndStoredQueries) {
  JetDb db;
  ASSERT_EQ(db.Run("CREATE TABLE T (ID LONG, Name TEXT(10))"), "ok");
  // The two null names are needed later: they must not block the unique index on Name, and they
  // make the first DISALLOW NULL index fail.
  db.Sql("INSERT INTO T VALUES (1, 'a'), (2, NULL), (3, NULL)");
  EXPECT_EQ(db.Run("ALTER TABLE T ADD COLUMN Code TEXT(2), Added DATETIME"), "ok");
  EXPECT_EQ(DeclType(db, "T", "Code"), "TEXT(2)");
  EXPECT_EQ(DeclType(db, "T", "Added"), "DATETIME");
  EXPECT_EQ(db.Run("UPDATE T SET Code = 'abc'"),
            "ERROR: CHECK constraint failed: field too small: Code");
  EXPECT_EQ(db.Run("ALTER TABLE T ADD Extra YESNO"), "ok");
  // Rows that existed before the YESNO field was added read 0, not null.
  EXPECT_EQ(db.Run("SELECT Extra FROM T WHERE ID = 1"), "0");
  EXPECT_EQ(db.Run("ALTER TABLE T DROP COLUMN Extra"), "ok");
  EXPECT_EQ(db.Run("SELECT Extra FROM T"), "ERROR: no such column: Extra");
  EXPECT_EQ(db.Run("ALTER TABLE T ADD COLUMN N COUNTER"),
            "REFUSED: A COUNTER field cannot be added to an existing table");
  EXPECT_EQ(db.Run("ALTER TABLE T ALTER COLUMN Name TEXT(20)"),
            "REFUSED: ALTER TABLE ... ALTER COLUMN is not supported");
  // A relationship needs a parent keyed by the referenced fields (the rest is in
  // jet_relations_test, through the engine).
  EXPECT_EQ(db.Run("ALTER TABLE T ADD CONSTRAINT FK FOREIGN KEY (ID) REFERENCES X (ID)"),
            "REFUSED: No unique index found for the referenced field of the primary table.");
  EXPECT_EQ(db.Run("ALTER TABLE T ADD CONSTRAINT FK FOREIGN KEY (ID, Name) REFERENCES T (ID)"),
            "REFUSED: Number of referencing and referenced fields for relationship 'FK' is not "
            "the same.");
  EXPECT_EQ(db.Run("ALTER TABLE T ADD CONSTRAINT PK_T PRIMARY KEY (ID)"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (ID) VALUES (1)"), "ERROR: UNIQUE constraint failed: T.ID");
  EXPECT_EQ(db.Run("ALTER TABLE T DROP CONSTRAINT PK_T"), "ok");
  // With the key dropped, a second row with ID 1 is accepted. The duplicate is kept on purpose of
  // the later steps: it makes a primary index on ID alone fail.
  EXPECT_EQ(db.Run("INSERT INTO T (ID) VALUES (1)"), "ok");
  // Indexes: unique, primary, IGNORE NULL.
  EXPECT_EQ(db.Run("CREATE UNIQUE INDEX ixName ON T (Name) WITH IGNORE NULL"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (ID, Name) VALUES (9, 'a')"),
            "ERROR: UNIQUE constraint failed: T.Name");
  EXPECT_EQ(db.Run("CREATE INDEX ixID ON T (ID DESC) WITH PRIMARY"),
            "ERROR: UNIQUE constraint failed: T.ID");
  // DISALLOW NULL: refused over rows with nulls, then enforced on INSERT and UPDATE until the
  // index is dropped.
  EXPECT_EQ(db.Run("CREATE INDEX ixID ON T (ID DESC, Name) WITH PRIMARY DISALLOW NULL"),
            "REFUSED: Index or primary key cannot contain a Null value.");
  // The pairs (1, 'a') and (1, null) differ in Name, so the index can be built despite the
  // repeated ID. Without DISALLOW NULL the null names are accepted too.
  EXPECT_EQ(db.Run("CREATE INDEX ixID ON T (ID DESC, Name) WITH PRIMARY"), "ok");
  // This index can be made because no ID is null at this point, unlike Name in the refused index
  // above.
  EXPECT_EQ(db.Run("CREATE INDEX [ix NN] ON T (ID) WITH DISALLOW NULL"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (Name) VALUES ('b')"),
            "ERROR: Index or primary key cannot contain a Null value.");
  EXPECT_EQ(db.Run("UPDATE T SET ID = Null WHERE ID = 2"),
            "ERROR: Index or primary key cannot contain a Null value.");
  // Name is not a field of the DISALLOW NULL index, so setting it to null is still allowed.
  EXPECT_EQ(db.Run("UPDATE T SET Name = Null WHERE ID = 2"), "ok");
  EXPECT_EQ(db.Run("INSERT INTO T (ID) VALUES (4)"), "ok");
  // The null rule is kept by two triggers, and dropping the index must remove them as well.
  // Triggers left behind would go on rejecting null IDs, and the insert of 'c' below would fail.
  EXPECT_EQ(db.Run("SELECT Count(*) FROM sqlite_schema WHERE type = 'trigger'"), "2");
  EXPECT_EQ(db.Run("DROP INDEX [ix NN] ON T"), "ok");
  EXPECT_EQ(db.Run("SELECT Count(*) FROM sqlite_schema WHERE type = 'trigger'"), "0");
  EXPECT_EQ(db.Run("INSERT INTO T (Name) VALUES ('c')"), "ok");
  // Removes the row just inserted with a null ID, so that 'a' is again the one name that is not
  // null for the stored queries below.
  EXPECT_EQ(db.Run("DELETE FROM T WHERE ID Is Null"), "ok");
  EXPECT_EQ(db.Run("CREATE INDEX ixAdded ON T (Added)"), "ok");
  EXPECT_EQ(db.Run("DROP INDEX ixAdded ON T"), "ok");
  EXPECT_EQ(db.Run("DROP INDEX ixAdded ON T"), "ERROR: no such index: ixAdded");
  // Views and procedures are stored queries; EXECUTE reads one.
  EXPECT_EQ(
      db.Run("CREATE VIEW Named AS SELECT ID, Name & '!' AS Shout FROM T WHERE Name Is Not Null"),
      "ok");
  EXPECT_EQ(db.Run("SELECT Shout FROM Named"), "a!");
  EXPECT_EQ(
      db.Run("CREATE PROCEDURE ByID (p LONG) AS SELECT Name FROM T WHERE ID = 1 ORDER BY Name"),
      "ok");
  // The query tests the constant 1, so EXECUTE passes no argument. Both rows with ID 1 are
  // returned, and the null name sorts first.
  EXPECT_EQ(db.Run("EXECUTE ByID"), "NULL; a");
  // A procedure of an action query runs its action on EXECUTE.
  EXPECT_EQ(db.Run("CREATE PROCEDURE Wipe AS DELETE FROM T WHERE Name Is Null"), "ok");
  EXPECT_EQ(db.Run("EXECUTE Wipe"), "ok");
  // Wipe deleted the four rows without a name, leaving the one named 'a'.
  EXPECT_EQ(db.Run("SELECT Count(*) FROM T"), "1");
  EXPECT_EQ(db.Run("DROP PROCEDURE Wipe"), "ok");
  // The refusal text speaks of a view although the statement creates a procedure.
  EXPECT_EQ(db.Run("CREATE PROCEDURE Merge AS SELECT * INTO T2 FROM T"),
            "REFUSED: A view cannot be a SELECT ... INTO");
  EXPECT_EQ(db.Run("DROP PROCEDURE ByID"), "ok");
  EXPECT_EQ(db.Run("DROP VIEW Named"), "ok");
  EXPECT_EQ(db.Run("DROP TABLE T"), "ok");
  EXPECT_EQ(db.Run("SELECT * FROM T"), "ERROR: no such table: T");
}

}  // namespace
