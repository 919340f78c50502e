// The Access dialect on both engines: each query text of the table below is translated for
// SQLite (run on a database in memory with the dialect's functions registered) and for
// PostgreSQL (run on a database of the test's own server with the functions installed as
// kivpg.so installs them), and the two results must agree value for value, or both fail with
// the same message. Values are compared in a common text form: numbers by their value, Yes/No
// as -1 and 0, dates in the stored form "YYYY-MM-DD HH:MM:SS".
#include <libpq-fe.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dblib/jet/jet.h"
#include "dblib/pg/pg_jet.h"
#include "tests/pg/pg_fixture.h"

namespace {

// The same rows on both engines, with the types each gives Access's field types.
constexpr const char* kSqliteSchema =
    "CREATE TABLE c (id LONG, name TEXT(20), born DATETIME, n LONG, price DOUBLE, city TEXT);"
    "INSERT INTO c VALUES (1, 'Ann', '1990-05-17 00:00:00', 7, 12.5, 'Bath'),"
    " (2, 'bob', '1985-01-02 14:30:15', 10, 3.25, NULL),"
    " (3, 'Abe', '2001-12-31 23:59:59', 3, 0.125, 'Hull'),"
    " (4, 'Cy', NULL, NULL, NULL, 'Bath');";
constexpr const char* kPgSchema =
    "CREATE TABLE c (id int4, name varchar(20), born timestamp, n int4, price float8, "
    "city text);"
    "INSERT INTO c VALUES (1, 'Ann', '1990-05-17 00:00:00', 7, 12.5, 'Bath'),"
    " (2, 'bob', '1985-01-02 14:30:15', 10, 3.25, NULL),"
    " (3, 'Abe', '2001-12-31 23:59:59', 3, 0.125, 'Hull'),"
    " (4, 'Cy', NULL, NULL, NULL, 'Bath');";

// One engine's answer: the rows' values in the common form, or the failure's message.
struct Answer {
  bool ok = false;
  std::vector<std::vector<std::string>> rows;
  std::string error;
};

// A number in a form both engines' texts of it share.
std::string NumberForm(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

Answer RunSqlite(sqlite3* db, const std::string& text) {
  Answer a;
  jet::Translation t = jet::Translate(db, text);
  if (!t.ok) {
    a.error = "not translated: " + t.error;
    return a;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, t.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    a.error = sqlite3_errmsg(db);
    return a;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto& row = a.rows.emplace_back();
    for (int k = 0; k < sqlite3_column_count(st); ++k) {
      switch (sqlite3_column_type(st, k)) {
        case SQLITE_NULL:
          row.push_back("<null>");
          break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          row.push_back(NumberForm(sqlite3_column_double(st, k)));
          break;
        default:
          row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, k)));
      }
    }
  }
  if (rc != SQLITE_DONE) {
    a.error = sqlite3_errmsg(db);
    a.rows.clear();
  } else {
    a.ok = true;
  }
  sqlite3_finalize(st);
  return a;
}

Answer RunPg(PGconn* c, const std::string& text) {
  Answer a;
  jet::Translation t = jet::TranslateFor(jet::Target::kPostgres, text);
  if (!t.ok) {
    a.error = "not translated: " + t.error;
    return a;
  }
  PGresult* r = PQexec(c, t.sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    a.error = PQresultErrorMessage(r);
    PQclear(r);
    return a;
  }
  a.ok = true;
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = a.rows.emplace_back();
    for (int k = 0; k < PQnfields(r); ++k) {
      if (PQgetisnull(r, i, k)) {
        row.push_back("<null>");
        continue;
      }
      const std::string v = PQgetvalue(r, i, k);
      switch (PQftype(r, k)) {
        case 16:  // boolean
          row.push_back(v == "t" ? NumberForm(-1) : NumberForm(0));
          break;
        case 20:
        case 21:
        case 23:
        case 700:
        case 701:
        case 1700:  // the integers, real, double precision, numeric
          row.push_back(NumberForm(std::strtod(v.c_str(), nullptr)));
          break;
        default:
          row.push_back(v);
      }
    }
  }
  PQclear(r);
  return a;
}

std::string Shown(const Answer& a) {
  if (!a.ok) return "error: " + a.error;
  std::string s;
  for (const auto& row : a.rows) {
    s += "[";
    for (size_t k = 0; k < row.size(); ++k) s += (k ? "|" : "") + row[k];
    s += "]";
  }
  return s;
}

class JetOnBothEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_NEED_POSTGRES(pg_);
    const std::string dbname = pg_->NewDatabase();
    pg_conn_ = PQconnectdb(pg_->ConnInfo(dbname).c_str());
    ASSERT_EQ(PQstatus(pg_conn_), CONNECTION_OK) << PQerrorMessage(pg_conn_);
    std::string reason;
    ASSERT_TRUE(kivpg::InstallDialect(pg_conn_, &reason)) << reason;
    PGresult* r = PQexec(pg_conn_, kPgSchema);
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    ASSERT_EQ(jet::RegisterFunctions(lite_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lite_, kSqliteSchema, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(lite_);
  }
  void TearDown() override {
    if (pg_conn_ != nullptr) PQfinish(pg_conn_);
    if (lite_ != nullptr) {
      jet::ForgetConnection(lite_);
      sqlite3_close(lite_);
    }
  }

  kivtest::pg::PgTestServer* pg_ = nullptr;
  PGconn* pg_conn_ = nullptr;
  sqlite3* lite_ = nullptr;
};

TEST_F(JetOnBothEngines, FunctionsGiveTheSameResults) {
  const char* const queries[] = {
      // Dates: adding, with the day kept within the month, and the time intervals.
      "SELECT DateAdd('m', 1, #1/31/2024#), DateAdd('yyyy', -1, #2/29/2024#), "
      "DateAdd('q', 2, #8/31/2023#)",
      "SELECT DateAdd('d', 2.5, born), DateAdd('ww', -1, born), DateAdd('h', 25, born), "
      "DateAdd('n', 90, born), DateAdd('s', -15, born) FROM c ORDER BY id",
      "SELECT DateAdd(' M ', 3, born), DateAdd('y', 1, born), DateAdd('w', 3.5, born) "
      "FROM c WHERE id = 2",
      // Differences count the boundaries passed, not whole periods.
      "SELECT DateDiff('yyyy', #12/31/2023#, #1/1/2024#), DateDiff('m', #1/31/2024#, #3/1/2024#), "
      "DateDiff('q', #3/31/2024#, #4/1/2024#), DateDiff('d', #3/1/2024#, #1/1/2024#)",
      "SELECT DateDiff('w', #1/1/2024#, #1/20/2024#), DateDiff('ww', #1/6/2024#, #1/7/2024#), "
      "DateDiff('ww', #1/6/2024#, #1/7/2024#, 2), DateDiff('h', #1/1/2024 10:59#, "
      "#1/1/2024 11:00#), DateDiff('n', #1/1/2024 10:59:59#, #1/1/2024 11:00:00#), "
      "DateDiff('s', #12/31/2023 23:59:59#, #1/1/2024#)",
      "SELECT id, DateDiff('d', born, #1/1/2024#), DateDiff('m', born, #1/1/2024#) FROM c "
      "ORDER BY id",
      // Parts, week numbers by the first day of the week and the first week of the year.
      "SELECT DatePart('yyyy', born), DatePart('q', born), DatePart('m', born), "
      "DatePart('y', born), DatePart('d', born), DatePart('w', born), DatePart('ww', born), "
      "DatePart('h', born), DatePart('n', born), DatePart('s', born) FROM c ORDER BY id",
      "SELECT DatePart('ww', #1/1/2021#, 2, 2), DatePart('ww', #12/31/2024#, 2, 2), "
      "DatePart('ww', #1/1/2023#, 1, 3), DatePart('w', #1/15/2024#, 2), "
      "DatePart('w', #1/15/2024#, 0)",
      "SELECT Year(born), Month(born), Day(born), Hour(born), Minute(born), Second(born), "
      "Weekday(born), Weekday(born, 2), Weekday(born, 7) FROM c ORDER BY id",
      // Serial dates and times carry over out-of-range parts; two-digit years.
      "SELECT DateSerial(2024, 14, 0), DateSerial(2024, 0, 1), DateSerial(24, 2, 30), "
      "DateSerial(75, 1, 1), DateSerial(2024, 1, -1), DateSerial(2024.5, 2.5, 1)",
      "SELECT TimeSerial(14, 30, 15), TimeSerial(25, -30, 0), TimeSerial(0, 0, -1)",
      "SELECT DateSerial(Year(born), Month(born) + 1, 0) FROM c WHERE id < 4 ORDER BY id",
      "SELECT MonthName(2), MonthName(12, True), WeekdayName(1), WeekdayName(7, True), "
      "WeekdayName(1, False, 2)",
      // & joins the dialect's text forms, a Null side counting as an empty text.
      "SELECT name & ': ' & born, n & '/' & price, 'x' & city, Null & Null, 1 & 2, "
      "'d' & #1/2/2024 10:00#, 'p' & (price * 3) FROM c ORDER BY id",
      // Choices made inline.
      "SELECT id, IIf(n > 5, 'big', 'small'), Nz(n, 0), Nz(city, '-'), "
      "Switch(n < 5, 'low', n < 9, 'mid', True, 'high'), Choose(n Mod 3 + 1, 'a', 'b', 'c') "
      "FROM c ORDER BY id",
      "SELECT id FROM c WHERE IsNull(city) OR IsNull(n) ORDER BY id",
      // Texts.
      "SELECT InStr(name, 'b'), InStr(2, 'abcabc', 'B'), InStr('abc', 'z'), Mid(name, 2), "
      "Mid(name, 1, 2), Left(name, 10), Right(name, 2), Len(name) FROM c ORDER BY id",
      // Rounding half to even, and the conversions.
      "SELECT Round(2.5), Round(3.5), Round(-2.5), Round(2.345, 2), Round(price, 1), Round(n) "
      "FROM c WHERE id < 4 ORDER BY id",
      "SELECT CInt(2.5), CInt(3.5), CInt(-2.5), CInt('41.5'), CLng(2147483647), CLng(price), "
      "CDbl('1.25'), CDbl(n) FROM c WHERE id < 4 ORDER BY id",
      "SELECT CCur(1.23456), CCur(price / 3), CCur('2.00005') FROM c WHERE id < 4 ORDER BY id",
      "SELECT CStr(price), CStr(n), CStr(born), CStr(0.1 + 0.2), CStr(1E+20), CStr(1.5E-07) "
      "FROM c WHERE id < 4 ORDER BY id",
      "SELECT CDate('1/15/2024'), CDate('1/15/24 2:30 PM'), CDate('2024-01-15 14:30:00'), "
      "CDate('14:30'), CDate(born) FROM c WHERE id = 1",
      // Format: named formats, date patterns, number patterns of one to three sections.
      "SELECT Format(born), Format(born, 'General Date'), Format(born, 'Long Date'), "
      "Format(born, 'Medium Date'), Format(born, 'Short Date'), Format(born, 'Long Time'), "
      "Format(born, 'Medium Time'), Format(born, 'Short Time') FROM c WHERE id < 4 ORDER BY id",
      "SELECT Format(born, 'yyyy-mm-dd hh:nn:ss'), Format(born, 'dddd d mmmm yy'), "
      "Format(born, 'ddd, mmm d \\a\\t h:mm AM/PM'), Format(born, '\"Q\"q \"week\" ww y w'), "
      "Format(born, 'h:m:s a/p'), Format(born, 'ddddd ttttt'), Format(born, 'ww', 2, 2) "
      "FROM c WHERE id < 4 ORDER BY id",
      "SELECT Format(price), Format(price, '0.00'), Format(price * 1000, '#,##0.0'), "
      "Format(price, '0%'), Format(price, 'Currency'), Format(-price, 'Currency'), "
      "Format(price, 'Fixed'), Format(price * 12345, 'Standard'), Format(price, 'Percent'), "
      "Format(price, 'Scientific'), Format(n, 'Yes/No'), Format(n - 7, 'True/False') "
      "FROM c WHERE id < 4 ORDER BY id",
      "SELECT Format(-0.004, '0.00'), Format(0, '0.0;(0.0);\"zero\"'), Format(-3, '0;(0)'), "
      "Format(5, '#.##'), Format(1234567, '#,##0,'), Format(0.5, '#.00'), "
      "Format(1.005, '0.00'), Format(12345.678, '0.00E+00'), Format(0.000123, '0.0E-0'), "
      "Format(42, '\"No. \"000'), Format(Null, '0.00')",
      "SELECT Format('2024-01-05', 'yyyy/mm/dd'), Format('12.5', '0.000'), Format('abc'), "
      "Format('abc', '0.00')",
      // More texts and numbers, and the tests of values.
      "SELECT Replace(name, 'B', 'x'), Replace('aAaA', 'a', '-', 1, 2), "
      "Replace('aAaA', 'a', '-', 1, -1, 0), Replace('abcabc', 'c', '', 3), "
      "StrComp(name, 'ann'), StrComp(name, 'ann', 0), StrComp('a', 'B'), "
      "InStrRev('abcabc', 'BC'), InStrRev('abcabc', 'bc', 4), InStrRev('abc', 'z'), "
      "StrReverse(name), Chr(65), Asc(name), String(3, 'xy'), String(2, 66) "
      "FROM c WHERE id < 4 ORDER BY id",
      "SELECT Abs(-n), Abs(-price), Sgn(-price), Sgn(0), Sqr(price), Log(price), Exp(1), "
      "Atn(1), Sin(price), Cos(price), Tan(price) FROM c WHERE id < 4 ORDER BY id",
      "SELECT IsNumeric(n), IsNumeric('12.5'), IsNumeric('x1'), IsNumeric(Null), "
      "IsDate('1/15/2024'), IsDate('13/45/2024'), IsDate(born), CBool(n), CBool(0), "
      "CBool('0'), CByte(254.5), CSng(price), DateValue(born), TimeValue(born) "
      "FROM c WHERE id < 4 ORDER BY id",
      "SELECT Val(' 12 34 abc'), Val('-1.5e3x'), Val('&HFFFF'), Val('&H10000'), Val('&O17'), "
      "Val('abc'), Val('.5'), Val(price), Str(price), Str(-n), Str(0.5), Str(-0.25), "
      "Hex(n * 100), Hex(-1), Hex(-32769), Oct(n), Oct(-1), Hex(2.5) FROM c WHERE id < 4 "
      "ORDER BY id",
      "SELECT CVar(name), CVar(n), CVar('x'), CDec(price), CDec('2.5') FROM c WHERE id < 4 "
      "ORDER BY id",
      // Aggregates and the domain aggregates of literal texts.
      "SELECT First(name), Last(name), StDev(price), StDevP(price), Var(n), VarP(n) FROM c",
      "SELECT city, First(n), Last(n) FROM c GROUP BY city ORDER BY city",
      "SELECT DCount('*', 'c'), DCount('city', 'c'), DSum('n', 'c', 'id > 1'), "
      "DAvg('price', 'c'), DMin('born', 'c'), DMax('name', 'c', 'city = ''Bath''')",
      "SELECT DLookup('name', 'c', 'id = 3'), DLookup('name', 'c', 'id > 99'), "
      "DFirst('name', 'c'), DLast('id', 'c', 'city Is Not Null')",
      "SELECT id FROM c WHERE n > DAvg('n', 'c') ORDER BY id",
  };
  for (const char* q : queries) {
    const Answer lite = RunSqlite(lite_, q);
    ASSERT_TRUE(lite.ok) << q << "\n" << lite.error;
    const Answer pg = RunPg(pg_conn_, q);
    EXPECT_EQ(Shown(pg), Shown(lite)) << q;
  }
}

TEST_F(JetOnBothEngines, BadArgumentsFailTheSameWay) {
  struct Case {
    const char* query;
    const char* message;  // in both engines' messages
  };
  const Case cases[] = {
      {"SELECT DateAdd('x', 1, #1/1/2024#)",
       "Invalid procedure call or argument in function DateAdd"},
      {"SELECT DateAdd(Null, 1, #1/1/2024#)", "Invalid use of Null in function DateAdd"},
      {"SELECT DateAdd('yyyy', 9000, #1/1/2024#)",
       "Date out of range (years 100 to 9999) in function DateAdd"},
      {"SELECT DateAdd('d', 1E+15, #1/1/2024#)",
       "Date out of range (years 100 to 9999) in function DateAdd"},
      {"SELECT DateAdd('s', -1, #1/1/100#)",
       "Date out of range (years 100 to 9999) in function DateAdd"},
      {"SELECT DateDiff('hours', #1/1/2024#, #1/2/2024#)",
       "Invalid procedure call or argument in function DateDiff"},
      {"SELECT DateDiff('d', #1/1/2024#, #1/2/2024#, 8)",
       "Invalid procedure call or argument in function DateDiff"},
      {"SELECT DatePart('ww', #1/1/2024#, 1, 4)",
       "Invalid procedure call or argument in function DatePart"},
      {"SELECT DateSerial(10000, 1, 1)",
       "Date out of range (years 100 to 9999) in function DateSerial"},
      {"SELECT DateSerial(2024, Null, 1)", "Invalid use of Null in function DateSerial"},
      {"SELECT TimeSerial(1E+12, 0, 0)",
       "Date out of range (years 100 to 9999) in function TimeSerial"},
      {"SELECT MonthName(13)", "Invalid procedure call or argument in function MonthName"},
      {"SELECT Round(2.5, -1)", "Invalid procedure call or argument in function Round"},
      {"SELECT CInt(32767.5)", "Overflow in function CInt"},
      {"SELECT CLng(-2147483649)", "Overflow in function CLng"},
      {"SELECT CInt('abc')", "Data type mismatch in function CInt"},
      {"SELECT CCur(1E+16)", "Overflow in function CCur"},
      {"SELECT CStr(Null)", "Invalid use of Null in function CStr"},
      {"SELECT CDate('not a date')", "Data type mismatch in function CDate"},
      {"SELECT Replace('abc', 'b', 'x', 0)",
       "Invalid procedure call or argument in function Replace"},
      {"SELECT Replace('abc', Null, 'x')", "Invalid use of Null in function Replace"},
      {"SELECT InStrRev('abc', 'b', 0)", "Invalid procedure call or argument in function InStrRev"},
      {"SELECT Asc('')", "Invalid procedure call or argument in function Asc"},
      {"SELECT Chr(256)", "Invalid procedure call or argument in function Chr"},
      {"SELECT String(-1, 'x')", "Invalid procedure call or argument in function String"},
      {"SELECT Sqr(-1)", "Invalid procedure call or argument in function Sqr"},
      {"SELECT Log(0)", "Invalid procedure call or argument in function Log"},
      {"SELECT CByte(256)", "Overflow in function CByte"},
      {"SELECT Hex(2147483648)", "Overflow in function Hex"},
      {"SELECT Val(Null)", "Invalid use of Null in function Val"},
      {"SELECT CBool(Null)", "Invalid use of Null in function CBool"},
      {"SELECT Format(#1/1/2024#, 'ww', 9)",
       "Invalid procedure call or argument in function Format"},
  };
  for (const Case& c : cases) {
    const Answer lite = RunSqlite(lite_, c.query);
    const Answer pg = RunPg(pg_conn_, c.query);
    EXPECT_FALSE(lite.ok) << c.query;
    EXPECT_FALSE(pg.ok) << c.query;
    EXPECT_NE(lite.error.find(c.message), std::string::npos) << c.query << "\n" << lite.error;
    EXPECT_NE(pg.error.find(c.message), std::string::npos) << c.query << "\n" << pg.error;
  }
}

// A domain aggregate whose criteria are made while the query runs would need the translator
// inside PostgreSQL: it is refused with the reason, never run as something else.
TEST_F(JetOnBothEngines, DomainAggregateOfRowValuesIsRefusedForPostgres) {
  const char* q = "SELECT DLookup('name', 'c', 'id = ' & id) FROM c";
  EXPECT_TRUE(RunSqlite(lite_, q).ok);
  const Answer pg = RunPg(pg_conn_, q);
  EXPECT_FALSE(pg.ok);
  EXPECT_NE(pg.error.find("not translated: DLookup is translated for PostgreSQL only when its "
                          "arguments are literal texts"),
            std::string::npos)
      << pg.error;
}

}  // namespace
