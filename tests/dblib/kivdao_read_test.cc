// Reads through _ReadDate: descriptors, every column type with nulls and empty texts, stored
// reads of a table and a view, values that must never be cut, and failing reads with their
// "daomsg.log" lines.
#include <sqlite3.h>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

class KivDaoRead : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ASSERT_EQ(Open(), 1);
  }
};

TEST_F(KivDaoRead, EveryDeclaredTypeGivesItsCodeSizeAndValue) {
  ASSERT_TRUE(
      Script("CREATE TABLE t(yn YESNO, i SMALLINT, l INTEGER, cur CURRENCY, dec DECIMAL(10,2),"
             " sg SINGLE, db DOUBLE, dt DATETIME, m MEMO, s0 TEXT, s12 TEXT(12), s36 VARCHAR(36),"
             " k TEXT(20), by BYTE, g GUID, bl BLOB)"));
  ASSERT_TRUE(
      Edit("INSERT INTO t VALUES (1, -5, 100000, 12.5, 3.25, 1.5, 2.25, '2000-01-01 10:30:00',"
           " 'memo', 'long', 'twelve', 'x36', 'abc', NULL, NULL, NULL)\r\n"
           "INSERT INTO t VALUES (0, NULL, NULL, NULL, NULL, NULL, NULL, '1899-12-30', '', '', "
           "'', NULL, '', NULL, NULL, NULL)\r\n"));
  Table t;
  // A Yes/No field stores True as -1, which sorts before False.
  ASSERT_TRUE(Read("SELECT * FROM t ORDER BY yn", &t));
  struct Want {
    const char* name;
    int code;
    int size;
  };
  std::vector<Want> want = {{"yn", 'b', 1},   {"i", 'i', 2},    {"l", 'i', 4},    {"cur", 'c', 8},
                            {"dec", 'c', 16}, {"sg", 'f', 4},   {"db", 'f', 8},   {"dt", 'd', 8},
                            {"m", 'm', 0},    {"s0", 's', 255}, {"s12", 'C', 12}, {"s36", 's', 36},
                            {"k", 'K', 20},   {"by", 'i', 1},   {"g", 's', 38},   {"bl", 'm', 0}};
  ASSERT_EQ(t.columns.size(), want.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    EXPECT_EQ(t.columns[c].name, want[c].name);
    EXPECT_EQ(t.columns[c].code, want[c].code) << want[c].name;
    EXPECT_EQ(t.columns[c].size, want[c].size) << want[c].name;
  }
  ASSERT_EQ(t.rows.size(), 2u);
  std::vector<Cell> row0 = {B(true),      I(-5),        I(100000),       F(12.5),
                            F(3.25),      F(1.5),       F(2.25),         I(730120),
                            Long("memo"), Long("long"), Short("twelve"), Long("x36"),
                            Short("abc"), None(),       None(),          None()};
  EXPECT_EQ(t.rows[0], row0);
  std::vector<Cell> row1 = {B(false), None(), None(), None(), None(), None(), None(), I(693594),
                            None(),   None(), None(), None(), None(), None(), None(), None()};
  EXPECT_EQ(t.rows[1], row1);
}

TEST_F(KivDaoRead, NoRowsGivesDescriptorsOnly) {
  ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER, b TEXT(5))"));
  std::string q = std::string("SELECT * FROM t") + '\0';
  SqlResTable* table = nullptr;
  ASSERT_TRUE(lib().read(q.data(), static_cast<int>(q.size()), &table));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Head, nullptr);
  EXPECT_EQ(table->Tail, nullptr);
  ASSERT_EQ(table->Fields->Count, 2);
  EXPECT_EQ(table->Fields->Values[1]->Tag, '5');
  FreeSqlResTable(table);
}

TEST_F(KivDaoRead, ManyRowsKeepTheirOrder) {
  ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  std::string block;
  for (int k = 0; k < 23; ++k) block += "INSERT INTO t VALUES (" + std::to_string(k) + ")\r\n";
  ASSERT_TRUE(Edit(block));
  auto cells = Column0("SELECT a FROM t ORDER BY a");
  ASSERT_EQ(cells.size(), 23u);
  for (int k = 0; k < 23; ++k) EXPECT_EQ(cells[k], I(k));
}

TEST_F(KivDaoRead, StoredReadOfATableAndAView) {
  ASSERT_TRUE(
      Script("CREATE TABLE Orders(id INTEGER, name TEXT(10))\nGO\n"
             "CREATE VIEW \"Big Orders\" AS SELECT name FROM Orders WHERE id > 1"));
  ASSERT_TRUE(Edit("INSERT INTO Orders VALUES (1, 'one')\nINSERT INTO Orders VALUES (2, 'two')"));
  Table t;
  ASSERT_TRUE(Read("orders", &t));  // a bare name, any case
  EXPECT_EQ(t.rows.size(), 2u);
  ASSERT_TRUE(Read("Big Orders", &t));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.columns[0].code, 'A');
  EXPECT_EQ(t.rows[0][0], Short("two"));
  EXPECT_FALSE(Read("NoSuchTable", &t));
}

TEST_F(KivDaoRead, ExpressionsTakeTheirTypeFromTheirValues) {
  Table t;
  ASSERT_TRUE(Read("SELECT 1 AS n, 2.5 AS r, 'abc' AS s, NULL AS z, 4000000000 AS big", &t));
  ASSERT_EQ(t.columns.size(), 5u);
  EXPECT_EQ(t.columns[0].code, 'i');
  EXPECT_EQ(t.columns[1].code, 'f');
  EXPECT_EQ(t.columns[2].code, 's');
  EXPECT_EQ(t.columns[3].code, 's');
  EXPECT_EQ(t.columns[4].code, 'f');  // outside 32 bits: widened to double, exact
  EXPECT_EQ(t.rows[0], (std::vector<Cell>{I(1), F(2.5), Long("abc"), None(), F(4000000000.0)}));
}

TEST_F(KivDaoRead, ValuesAreNeverCutOrWrapped) {
  // The dialect refuses texts longer than their field, so the table and its row are written
  // straight to the file, as another program could have written them.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
  std::string fill =
      "CREATE TABLE t(l INTEGER, k TEXT(5), s TEXT(30)); INSERT INTO t VALUES "
      "(5000000000, 'abcdefgh', '" +
      std::string(40, 'x') + "')";
  ASSERT_EQ(sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  Table t;
  ASSERT_TRUE(Read("SELECT * FROM t", &t));
  // An integer beyond 32 bits widens its column to double; a text longer than its column's
  // size widens the column's size, and so its code.
  EXPECT_EQ(t.columns[0].code, 'f');
  EXPECT_EQ(t.rows[0][0], F(5000000000.0));
  EXPECT_EQ(t.columns[1].code, '8');
  EXPECT_EQ(t.columns[1].size, 8);
  EXPECT_EQ(t.rows[0][1], Short("abcdefgh"));
  EXPECT_EQ(t.columns[2].code, 's');
  EXPECT_EQ(t.columns[2].size, 40);
  EXPECT_EQ(t.rows[0][2], Long(std::string(40, 'x')));
  // An integer a double cannot hold exactly fails the read cleanly. (The dialect refuses it for
  // a Long field, so it too is written straight to the file.)
  EXPECT_FALSE(Edit("INSERT INTO t VALUES (9007199254740993, NULL, NULL)"));
  ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES (9007199254740993, NULL, NULL)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  std::remove(LogPath().c_str());
  EXPECT_FALSE(Read("SELECT l FROM t", &t));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Translate error !");
  EXPECT_TRUE(IsStamp(lines[1]));
  EXPECT_EQ(lines[2], " Bad select : ");
  EXPECT_EQ(lines[3], std::string("SELECT l FROM t") + '\0');
}

// Byte, GUID and binary fields are read like every other field: a Byte as an integer, a GUID
// as its text in braces (16 stored bytes laid out as the GUID structure: three little-endian
// groups, then eight bytes in order), binary bytes as a memo of capital hex digits. Values that
// another program stored in them (a text, a number beyond a byte) never fail the read.
TEST_F(KivDaoRead, ByteGuidAndBinaryValuesAreRead) {
  // Written straight to the file, as another program (or SQLite's own x'..' literals) could.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE t(k INTEGER, b BYTE, g GUID, bin BINARY(4), ole LONGBINARY);"
                         "CREATE TABLE wide(k INTEGER, b BYTE);"
                         "INSERT INTO wide VALUES (1, 7), (2, 300)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const char* guid = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  struct Case {
    const char* values;  // b, g, bin, ole
    std::vector<Cell> want;
  };
  const std::vector<Case> cases = {
      {"0, x'3C2D1E0F5A4B78698796A5B4C3D2E1F0', x'00FF10', x'DEADBEEF'",
       {I(0), Long(guid), Long("00FF10"), Long("DEADBEEF")}},
      {"255, '{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}', x'', 'text'",
       {I(255), Long(guid), None(), Long("text")}},
      {"12, '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0', 5, NULL",
       {I(12), Long(guid), Long("5"), None()}},
      {"NULL, 'not a guid', NULL, x'00'", {None(), Long("not a guid"), None(), Long("00")}},
      {"NULL, x'0102', NULL, NULL", {None(), Long("0102"), None(), None()}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::string insert =
        "DELETE FROM t; INSERT INTO t VALUES (" + std::to_string(k) + ", " + cases[k].values + ")";
    ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    Table t;
    ASSERT_TRUE(Read("SELECT b, g, bin, ole FROM t", &t)) << cases[k].values;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0], cases[k].want) << cases[k].values;
    EXPECT_EQ(t.columns[0].code, 'i');
    EXPECT_EQ(t.columns[1].code, 's');
    EXPECT_EQ(t.columns[1].size, 38);
    EXPECT_EQ(t.columns[2].code, 'm');
    EXPECT_EQ(t.columns[3].code, 'm');
  }
  sqlite3_close(raw);
  // A Byte field holding a number beyond a byte reads as a Long.
  Table t;
  ASSERT_TRUE(Read("SELECT b FROM wide ORDER BY k", &t));
  EXPECT_EQ(t.columns[0].code, 'i');
  EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{{I(7)}, {I(300)}}));
  // Computed values: CByte gives a Byte column, a blob expression a binary one.
  ASSERT_TRUE(Read("SELECT CByte(200.4) AS c, CAST('AB' AS BLOB) AS x", &t));
  EXPECT_EQ(t.columns[0].code, 'i');
  EXPECT_EQ(t.columns[1].code, 'm');
  EXPECT_EQ(t.rows[0], (std::vector<Cell>{I(200), Long("4142")}));
}

TEST_F(KivDaoRead, DatesAsTextAndAsNumbers) {
  ASSERT_TRUE(Script("CREATE TABLE t(d DATETIME)"));
  ASSERT_TRUE(
      Edit("INSERT INTO t VALUES ('2000-01-01T23:59:59')\n"
           "INSERT INTO t VALUES (36526.75)\n"
           "INSERT INTO t VALUES ('1899-12-29 06:00')"));
  // The dialect refuses dates outside the years 100 to 9999 and texts that are no dates, so
  // such rows are written straight to the file, as another program could have written them.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES ('0001-01-01')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(Column0("SELECT d FROM t ORDER BY rowid"),
            (std::vector<Cell>{I(730120), I(730120), I(693593), I(1)}));
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES ('not a date')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  Table t;
  EXPECT_FALSE(Read("SELECT d FROM t", &t));
}

// A read leaves no read transaction open behind it, whether it succeeds or fails: another
// connection can then checkpoint the whole WAL and truncate it (an open read would hold it), and
// what it commits next is what the next read sees.
TEST_F(KivDaoRead, ReadLeavesNoTransactionOpen) {
  ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  ASSERT_TRUE(Edit("INSERT INTO t VALUES (1)"));
  struct Case {
    const char* name;
    const char* query;
    bool ok;
  };
  const Case cases[] = {
      {"a read", "SELECT * FROM t", true},
      {"a read SQLite rejects", "SELECT nosuch FROM t", false},
  };
  int rows = 1;
  for (const Case& c : cases) {
    Table t;
    EXPECT_EQ(Read(c.query, &t), c.ok) << c.name;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 0);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << c.name;
    EXPECT_EQ(sqlite3_column_int(st, 0), 0) << c.name;  // not blocked by a reader
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    ++rows;
    ASSERT_TRUE(Read("SELECT * FROM t", &t)) << c.name;
    EXPECT_EQ(t.rows.size(), static_cast<std::size_t>(rows)) << c.name;
  }
}

TEST_F(KivDaoRead, QueryRejectedBySqliteLogsTheEntry) {
  Table t;
  EXPECT_FALSE(Read("SELECT FROM WHERE", &t));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(IsStamp(lines[0]));
  EXPECT_EQ(lines[1], " Cann't open recordset !");
  EXPECT_EQ(lines[2], " Query : ");
  EXPECT_EQ(lines[3], std::string("SELECT FROM WHERE") + '\0');
  // The Access dialect refused the text before SQLite saw it, and says why.
  EXPECT_EQ(lines[4].rfind(" Not translated : ", 0), 0u) << lines[4];
}

TEST_F(KivDaoRead, BadQueryBytes) {
  SqlResTable* table = nullptr;
  // A zero byte inside ends the text.
  const std::string inner = std::string("SELECT 7\0DELETE FROM nothing", 29);
  ASSERT_TRUE(lib().read(inner.data(), static_cast<int>(inner.size()), &table));
  EXPECT_EQ(Decode(table).rows.at(0).at(0), I(7));
  FreeSqlResTable(table);
  // Without a terminating zero every byte is the query.
  table = nullptr;
  ASSERT_TRUE(lib().read("SELECT 8", 8, &table));
  EXPECT_EQ(Decode(table).rows.at(0).at(0), I(8));
  FreeSqlResTable(table);
  struct Bad {
    const char* name;
    const char* data;
    int length;
  };
  for (Bad b : std::vector<Bad>{{"length 0", "SELECT 1", 0},
                                {"negative length", "SELECT 1", -1},
                                {"null text", nullptr, 9}}) {
    SCOPED_TRACE(b.name);
    std::remove(LogPath().c_str());
    table = reinterpret_cast<SqlResTable*>(0x4);
    EXPECT_FALSE(lib().read(b.data, b.length, &table));
    EXPECT_EQ(table, reinterpret_cast<SqlResTable*>(0x4));
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], " Cann't open recordset !");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4].rfind(" Reason : ", 0), 0u) << lines[4];
  }
  EXPECT_FALSE(lib().read("SELECT 1", 9, nullptr));
}

TEST_F(KivDaoRead, ActionQueriesAreNotReads) {
  ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  Table t;
  EXPECT_FALSE(Read("DELETE FROM t", &t));
  EXPECT_FALSE(Read("SELECT 1; DELETE FROM t", &t));
}

TEST_F(KivDaoRead, DecimalColumnIsReadable) {
  ASSERT_TRUE(Script("CREATE TABLE t(d NUMERIC(12,4), c MONEY)"));
  ASSERT_TRUE(Edit("INSERT INTO t VALUES (1234.5678, 0.1)"));
  Table t;
  ASSERT_TRUE(Read("SELECT d, c FROM t", &t));
  EXPECT_EQ(t.rows[0], (std::vector<Cell>{F(1234.5678), F(0.1)}));
}

}  // namespace
}  // namespace kivtest
