// kivdao.so in processes of its own: kivdao.ini beside the host program (code page, busy
// timeout, dialect, time limit, attach directory), committed edits that survive a crash, other
// connections holding locks, and interruptions from another thread.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

// Built on the plain gtest fixture rather than DaoTest, as these tests leave the library to the
// host. Each Run starts a new process, so only the files in dir_ carry state from one run to the
// next, and Ini has to be called before the Run it is meant for.
class KivDaoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    host_ = dir_.File("kivdao_host");
    std::filesystem::copy_file(KIV_TEST_DIR "/kivdao_host", host_);
    std::filesystem::permissions(host_, std::filesystem::perms::owner_all);
    db_ = dir_.File("p.db");
  }

  void Ini(const std::string& text) { WriteAll(dir_.File("kivdao.ini"), text); }

  // Inside single quotes the shell leaves everything alone except the quote itself, which is
  // closed, escaped and reopened: a'b becomes 'a'\''b'. Line feeds and CP1251 bytes therefore
  // reach the host unchanged. A zero byte cannot be passed, since the command goes to popen as a C
  // string.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'')
        out += "'\\''";
      else
        out.push_back(c);
    }
    return out + "'";
  }

  // Runs the host with `args` (command, text pairs); returns its output.
  std::string Run(const std::vector<std::string>& args) {
    std::string cmd = Quote(host_) + " " + Quote(db_);
    for (auto& a : args) cmd += " " + Quote(a);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is ignored because a host that kills itself is an expected outcome; tests
    // judge by the printed lines.
    pclose(p);
    return out;
  }

  TempDir dir_;
  std::string host_;
  std::string db_;
};

TEST_F(KivDaoProcess, CommittedEditSurvivesACrash) {
  // The host takes its arguments in pairs, so "kill" needs the dummy "-" or it would not run. The
  // process dies without reaching free_db, so the rows must already be committed when edit
  // returns.
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit",
                         "INSERT INTO t VALUES (41)\nINSERT INTO t VALUES (42)", "kill", "-"});
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\n");
  out = Run({"open", "0", "read", "SELECT a FROM t ORDER BY a"});
  // Integers print as tag 4 and their bytes, lowest first: 41 is 0x29, hence 29000000.
  EXPECT_EQ(out, "open 1\nread 1\n4:29000000\n4:2a000000\n");
}

TEST_F(KivDaoProcess, LockHeldElsewhereFailsAfterTheBusyTimeout) {
  Ini("[Engine]\nBusyTimeout=300\n");
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}), "open 1\nscript 1\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto t0 = std::chrono::steady_clock::now();
  std::string out =
      Run({"open", "0", "edit", "INSERT INTO t VALUES (2)", "failure", "-", "script",
           "INSERT INTO t VALUES (3)", "failure", "-", "read", "SELECT count(*) FROM t"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The edit block cannot take the write lock: BeginTrans raises after the timeout; the script
  // statement fails and is logged; reads still work (WAL: readers are never blocked).
  EXPECT_EQ(out.substr(0, 7), "open 1\n");
  EXPECT_NE(out.find("edit raised"), std::string::npos) << out;
  EXPECT_NE(out.find("script 0\n"), std::string::npos) << out;
  // Both failures are told apart from an ordinary one: the server answers them with its own
  // "locked" error.
  EXPECT_NE(out.find("failure 5\nscript"), std::string::npos) << out;
  EXPECT_NE(out.find("script 0\nfailure 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read 1\n4:00000000\n"), std::string::npos) << out;
  EXPECT_LT(secs, 10.0);
  EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(" Bad script : \r\nINSERT INTO t VALUES (3)"),
            std::string::npos);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(KivDaoProcess, FileLockedExclusivelyRaisesOnOpen) {
  Ini("[Engine]\nBusyTimeout=200\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  // CREATE TABLE commits by itself before the exclusive transaction begins, so the table outlives
  // the ROLLBACK while the row does not. That gives the count of 0 at the end.
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE t(a); PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string out = Run({"open", "0"});
  EXPECT_EQ(out.rfind("open raised ", 0), 0u) << out;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  // With locking_mode=EXCLUSIVE the file lock outlasts the transaction, so the connection must be
  // closed before the host can open the database.
  sqlite3_close(other);
  EXPECT_EQ(Run({"open", "0", "read", "SELECT count(*) FROM t"}), "open 1\nread 1\n4:00000000\n");
}

TEST_F(KivDaoProcess, OtherProcessesReadWhileTheDatabaseIsOpen) {
  ASSERT_EQ(
      Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)", "edit", "INSERT INTO t VALUES (5)"}),
      "open 1\nscript 1\nedit 1\n");
  // The host has exited by now, but WAL mode is recorded in the database file, so a plain
  // connection reports it too.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(other);
}

TEST_F(KivDaoProcess, CodePageConvertsBothWays) {
  Ini("[Engine]\nCodePage=CP1251\n");
  // "Привет" in CP1251 as the client sends it.
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  // The same text is checked twice: the cell comes back as the 6 bytes that were sent, and
  // length(s) gives 6 because SQLite counts characters, not the 12 bytes stored.
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(s TEXT(10))", "edit",
                         "INSERT INTO t VALUES ('" + cp1251 + "')", "read", "SELECT s FROM t",
                         "read", "SELECT length(s) FROM t"});
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\nread 1\n6:cff0e8e2e5f2\nread 1\n4:06000000\n");
  // Stored as UTF-8: another reader sees the real characters.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT s FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  sqlite3_finalize(st);
  // A text the code page cannot carry fails the read cleanly.
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES ('\xE2\x82\xAC\xF0\x9F\x98\x80')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  // The first row converts on its own, as shown above, yet one row that cannot be converted fails
  // the whole read and no rows are printed.
  out = Run({"open", "0", "read", "SELECT s FROM t"});
  EXPECT_EQ(out, "open 1\nread 0\n");
}

TEST_F(KivDaoProcess, Utf8IsTheDefaultAndWidensShortColumns) {
  const std::string utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // 12 bytes
  std::string out = Run({"open", "1", "script", "CREATE TABLE t(s TEXT(6))", "edit",
                         "INSERT INTO t VALUES ('" + utf8 + "')", "read", "SELECT s FROM t"});
  // The lead byte is 12 although the column is declared TEXT(6), so a reader must take the length
  // from the cell and not from the declaration.
  EXPECT_EQ(out, "open 1\nscript 1\nedit 1\nread 1\n12:d09fd180d0b8d0b2d0b5d182\n");
}

TEST_F(KivDaoProcess, DialectNoneLeavesTextsUntouched) {
  Ini("[Engine]\nDialect=None\nSynchronous=NORMAL\n");
  // Plain arithmetic needs no translation, so it must still work with the dialect switched off: 2
  // + 3 prints as 05000000.
  std::string out = Run({"open", "1", "read", "SELECT 2 + 3"});
  EXPECT_EQ(out, "open 1\nread 1\n4:05000000\n");
}

// Relationships are enforced with the dialect unless ForeignKeys=0 (for a database whose rows
// were written without them); with the dialect off only when ForeignKeys=1.
TEST_F(KivDaoProcess, ForeignKeysSettingChoosesEnforcement) {
  const std::string tables =
      "CREATE TABLE p (id INTEGER PRIMARY KEY)\nGO\n"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p (id))";
  struct Case {
    const char* ini;
    const char* orphan;  // the edit's result for a child without its parent
  };
  for (const Case& c : std::vector<Case>{{"", "0"},
                                         {"[Engine]\nForeignKeys=1\n", "0"},
                                         {"[Engine]\nForeignKeys=0\n", "1"},
                                         {"[Engine]\nDialect=None\n", "1"},
                                         {"[Engine]\nDialect=None\nForeignKeys=1\n", "0"}}) {
    std::remove(db_.c_str());
    if (*c.ini != 0)
      Ini(c.ini);
    else
      std::remove(dir_.File("kivdao.ini").c_str());
    EXPECT_EQ(Run({"open", "1", "script", tables, "edit", "INSERT INTO c VALUES (1, 5)"}),
              std::string("open 1\nscript 1\nedit ") + c.orphan + "\n")
        << c.ini;
  }
}

// The regional forms of kivdao.ini's Regional: how texts of numbers and dates are read, and how
// numbers and dates become texts. Expected values: the VBA reference's type conversion
// functions (CLng, CDbl, CCur, CDate, CStr, IsNumeric, IsDate take the system's regional
// settings), Val and Str (both read and write only the period as decimal separator, whatever
// the settings), the general date format (the short date and long time of the regional
// settings: US English m/d/yyyy h:nn:ss AM/PM, German dd.mm.yyyy hh:nn:ss with 24 hours),
// Format's named formats and its names of months and days (the regional settings' long date,
// currency format and calendar names: German "Dienstag, 5. März 2024", "1.234,57 €"), and the
// Access SQL reference (a #date# literal is always month/day/year).
class KivDaoRegional : public KivDaoProcess {
 protected:
  // The read's one cell as its text; "ERROR" when the read failed. Every expression is cast to
  // a text in SQL, so each cell is a length and that many bytes.
  std::string Cell(const std::string& out) {
    const std::string head = "open 1\nread 1\n4:";
    if (out.rfind(head, 0) != 0) return "ERROR";
    std::string hex = out.substr(head.size());
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    std::string bytes;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return bytes.size() >= 4 ? bytes.substr(4) : "ERROR";
  }
  std::string Eval(const std::string& expr) {
    return Cell(Run({"open", "1", "read", "SELECT CAST((" + expr + ") AS TEXT)"}));
  }
};

TEST_F(KivDaoRegional, NumbersAndDatesInTextsFollowTheRegion) {
  struct Case {
    const char* expr;
    const char* us;  // Regional=en-US (and no setting)
    const char* de;  // Regional=de-DE
  } cases[] = {
      // Thousands separators and currency signs of the region; the other region's are no
      // separators (a lone comma in German is the decimal one).
      {"CLng('1,234')", "1234", "1"},
      {"CLng('1.234')", "1", "1234"},
      {"CDbl('$1,234.50')", "1234.5", "ERROR"},
      {"CDbl('1.234,50 \xE2\x82\xAC')", "ERROR", "1234.5"},
      {"CCur('-1.234,5')", "ERROR", "-1234.5"},
      {"IsNumeric('5 \xE2\x82\xAC')", "0", "-1"},
      {"IsNumeric('$5')", "-1", "0"},
      {"IsNumeric('1,5,0')", "-1", "0"},
      // Val and Str know the period only, in every region.
      {"Val('1,5')", "1.0", "1.0"},
      {"Val('2.5')", "2.5", "2.5"},
      {"Str(1.5)", " 1.5", " 1.5"},
      {"Str(0.5)", " .5", " .5"},
      // A number becomes a text with the region's decimal separator.
      {"CStr(1.5)", "1.5", "1,5"},
      {"'x' & 2.25", "x2.25", "x2,25"},
      {"CStr(12)", "12", "12"},
      // A date becomes its general date text.
      {"CStr(#1/15/2024 14:30#)", "1/15/2024 2:30:00 PM", "15.01.2024 14:30:00"},
      {"'on ' & #1/5/2024#", "on 1/5/2024", "on 05.01.2024"},
      {"Format(#1/5/2024 9:07#)", "1/5/2024 9:07:00 AM", "05.01.2024 09:07:00"},
      {"Format(#1/5/2024 9:07#, 'General Date')", "1/5/2024 9:07:00 AM", "05.01.2024 09:07:00"},
      {"CStr(TimeSerial(14, 5, 9))", "2:05:09 PM", "14:05:09"},
      // Format: a number pattern's point and comma stand for the region's separators; Short
      // Date, Long Time and Currency are the region's.
      {"Format(1234.567, '#,##0.00')", "1,234.57", "1.234,57"},
      {"Format(-1234.567, 'Currency')", "($1,234.57)", "-1.234,57 \xE2\x82\xAC"},
      {"Format(1234.5, 'Scientific') & Format(0.5, ' 0.0%')", "1.23E+03 50.0%", "1,23E+03 50,0%"},
      {"Format(1234567, '#,##0,')", "1,235", "1.235"},
      {"Format(5551234567.25, '(000) 000-0000.00')", "(555) 123-4567.25", "(555) 123-4567,25"},
      {"Format(1.5) & Format(2.5, 'General Number')", "1.52.5", "1,52,5"},
      {"Format('1.234,5', 'Standard')", "1.234,5", "1.234,50"},
      {"Format(#1/5/2024 14:07:09#, 'Short Date')", "1/5/2024", "05.01.2024"},
      {"Format(#1/5/2024 14:07:09#, 'Long Time')", "2:07:09 PM", "14:07:09"},
      {"Format(#1/5/2024 14:07:09#, 'ddddd ttttt')", "1/5/2024 2:07:09 PM", "05.01.2024 14:07:09"},
      // The argument 0 of the date functions is the system's first day of the week and first
      // week of the year: Sunday and the week of 1 January, Monday and the first week of four
      // days in German. Without it, Sunday and 1 January in both (1 January 2024: a Monday).
      {"Weekday(#1/1/2024#) & Weekday(#1/1/2024#, 0)", "22", "21"},
      {"DatePart('ww', #1/1/2021#, 0, 0) & '|' & DatePart('ww', #1/1/2021#)", "1|1", "53|1"},
      {"WeekdayName(1, False, 0)", "Sunday", "Montag"},
      // The names of months and days, and Long Date.
      {"Format(#3/5/2024#, 'Long Date')", "Tuesday, March 5, 2024",
       "Dienstag, 5. M\xC3\xA4rz 2024"},
      {"Format(#3/5/2024#, 'mmm ddd mmmm dddd')", "Mar Tue March Tuesday",
       "M\xC3\xA4r Di M\xC3\xA4rz Dienstag"},
      {"MonthName(12) & MonthName(3, True) & WeekdayName(1) & WeekdayName(4, True)",
       "DecemberMarSundayWed", "DezemberM\xC3\xA4rSonntagMi"},
      // A date text is read in the region's order; a #date# literal is month/day/year always.
      {"CDate('1/2/2024')", "2024-01-02 00:00:00", "2024-02-01 00:00:00"},
      {"CDate('15.01.2024 14:30')", "ERROR", "2024-01-15 14:30:00"},
      {"CDate('2024-01-15')", "2024-01-15 00:00:00", "2024-01-15 00:00:00"},
      {"IsDate('31.12.2024')", "0", "-1"},
      {"CDate('15. M\xC3\xA4rz 2024')", "ERROR", "2024-03-15 00:00:00"},
      {"CDate('1-Okt-2024 14:30')", "ERROR", "2024-10-01 14:30:00"},
      {"CDate('15 January 2024')", "2024-01-15 00:00:00", "2024-01-15 00:00:00"},
      {"Month(#1/2/2024#)", "1", "1"},
  };
  for (const char* ini : {"", "[Engine]\nRegional=en-US\n", "[Engine]\nRegional=de-DE\n"}) {
    Ini(ini);
    const bool german = std::string(ini).find("de-DE") != std::string::npos;
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), german ? c.de : c.us) << ini << c.expr;
  }
}

// Texts written to Date and number fields are read in the region's forms, compared with a Date
// field so, and Like matches a Date field's general date text of the region.
TEST_F(KivDaoRegional, FieldsTakeAndMatchTheRegionsTexts) {
  struct Case {
    const char* ini;
    const char* insert;
    const char* where;
    const char* shown;  // CStr(d) & '|' & n & '|' & s of the row found
  } cases[] = {
      {"[Engine]\nRegional=en-US\n", "INSERT INTO t VALUES ('1/15/2024 2:30 PM', '1,234.5', 2.5)",
       "d Like '1/15/2024 *PM' AND d = '1/15/2024 2:30:00 PM'", "1/15/2024 2:30:00 PM|1234.5|2.5"},
      {"[Engine]\nRegional=de-DE\n", "INSERT INTO t VALUES ('15.01.2024 14:30', '1.234,5', 2.5)",
       "d Like '15.01.2024 14:*' AND d = '15.01.2024 14:30:00'", "15.01.2024 14:30:00|1234,5|2,5"},
  };
  for (const Case& c : cases) {
    std::remove(db_.c_str());
    Ini(c.ini);
    ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t (d DATETIME, n DOUBLE, s TEXT(20))",
                   "edit", c.insert}),
              "open 1\nscript 1\nedit 1\n")
        << c.ini;
    EXPECT_EQ(Cell(Run({"open", "0", "read",
                        std::string("SELECT CAST(CStr(d) & '|' & n & '|' & s AS TEXT) FROM t "
                                    "WHERE ") +
                            c.where})),
              c.shown)
        << c.ini;
  }
}

// A change of the region takes effect at the next opening, also for a connection the library
// keeps between requests (the rewritten file has the same size as before).
TEST_F(KivDaoRegional, ChangedRegionTakesEffectAtTheNextOpening) {
  Ini("[Engine]\nRegional=en-US\n");
  const std::string read = "SELECT CAST(CStr(0.5) AS TEXT)";
  EXPECT_EQ(Run({"open", "1", "read", read, "ini", "[Engine]\nRegional=de-DE\n", "open", "0",
                 "read", read}),
            "open 1\nread 1\n4:03000000302e35\nini 1\nopen 1\nread 1\n4:03000000302c35\n");
}

// A region the engine does not know opens no database (nor creates one): its texts would be
// read otherwise than meant. daomsg.log names the setting and the regions there are.
TEST_F(KivDaoRegional, UnknownRegionOpensNothing) {
  for (const char* value : {"fr-FR", "de", "en_US"}) {
    Ini(std::string("[Engine]\nRegional=") + value + "\n");
    std::remove(dir_.File("daomsg.log").c_str());
    EXPECT_EQ(Run({"open", "1", "read", "SELECT 1"}), "open 0\nread 0\n") << value;
    EXPECT_FALSE(std::filesystem::exists(db_)) << value;
    EXPECT_NE(ReadAll(dir_.File("daomsg.log"))
                  .find(std::string(" Bad setting : \r\nkivdao.ini [Engine] Regional=") + value +
                        "\r\n Not opened : not one of en-US, de-DE\r\n"),
              std::string::npos)
        << ReadAll(dir_.File("daomsg.log"));
  }
  Ini("[Engine]\nRegional=de-de\n");  // the name in any case
  EXPECT_EQ(Eval("CStr(0.5)"), "0,5");
}

// An edit block is one transaction: with the dialect off, a transaction statement in it could
// commit the statements before it although the block then fails. It is refused, and the block
// leaves nothing behind; a script may still run its own transactions.
TEST_F(KivDaoProcess, EditBlockCannotEndItsOwnTransaction) {
  Ini("[Engine]\nDialect=None\nSynchronous=NORMAL\n");
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}), "open 1\nscript 1\n");
  for (const char* block :
       {"INSERT INTO t VALUES (1); COMMIT; INSERT INTO t VALUES (2)",
        "INSERT INTO t VALUES (1);\nCOMMIT", "INSERT INTO t VALUES (1); RELEASE kiv_trans_0",
        "INSERT INTO t VALUES (1); ROLLBACK; INSERT INTO t VALUES (2)"}) {
    EXPECT_EQ(Run({"open", "0", "edit", block, "failure", "-", "read", "SELECT count(*) FROM t"}),
              "open 1\nedit 0\nfailure 3\nread 1\n4:00000000\n")
        << block;
  }
  EXPECT_EQ(Run({"open", "0", "script", "BEGIN\nGO\nINSERT INTO t VALUES (7)\nGO\nCOMMIT", "read",
                 "SELECT count(*) FROM t"}),
            "open 1\nscript 1\nread 1\n4:01000000\n");
}

// A runaway statement of each kind of request is interrupted at the time limit, its request
// fails with the time-limit kind and changes nothing, and the next request is served.
struct RunawayCase {
  const char* name;
  const char* command;
  const char* text;
};

inline void PrintTo(const RunawayCase& c, std::ostream* os) { *os << c.name; }

class KivDaoTimeLimit : public KivDaoProcess, public ::testing::WithParamInterface<RunawayCase> {};

constexpr char kEndless[] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) ";

TEST_P(KivDaoTimeLimit, StopsTheRunawayAndServesTheNext) {
  Ini("[Engine]\nTimeLimit=1\n");
  ASSERT_EQ(Run({"open", "1", "script",
                 "CREATE TABLE t(a INTEGER)\nGO\nCREATE TABLE u(b INTEGER)\nGO\n"
                 "INSERT INTO u VALUES (1)"}),
            "open 1\nscript 1\n");
  const RunawayCase& c = GetParam();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Run({"open", "0", c.command, c.text, "failure", "-", "free", "-", "open", "0",
                         "read", "SELECT count(*) FROM t"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(out, std::string("open 1\n") + c.command +
                     " 0\nfailure 1\nfree 1\nopen 1\nread 1\n4:00000000\n");
  EXPECT_LT(secs, 10.0);
  EXPECT_NE(ReadAll(dir_.File("daomsg.log"))
                .find("\r\n Interrupted : The request ran past its time limit of 1 s\r\n"),
            std::string::npos)
      << ReadAll(dir_.File("daomsg.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KivDaoTimeLimit,
    ::testing::Values(
        RunawayCase{"Read", "read",
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                    "SELECT count(*) FROM c"},
        RunawayCase{"Script", "script",
                    "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                    "SELECT x FROM c"},
        RunawayCase{"Edit", "edit",
                    "INSERT INTO t VALUES (1)\nINSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 "
                    "UNION ALL SELECT x+1 FROM c) SELECT x FROM c"},
        // The statement a domain aggregate runs inside the client's statement.
        RunawayCase{"DomainAggregate", "read",
                    "SELECT DCount('*', 'u', '0 < (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                    "SELECT x+1 FROM c) SELECT count(*) FROM c)')"}),
    [](const ::testing::TestParamInfo<RunawayCase>& info) { return info.param.name; });

// Without a time limit, _InterruptDBDAO from another thread ends the runaway request.
TEST_F(KivDaoProcess, InterruptEndsARequestWithoutTimeLimit) {
  Ini("[Engine]\nTimeLimit=0\n");
  std::string endless = std::string(kEndless) + "SELECT count(*) FROM c";
  std::string out = Run({"open", "1", "interrupt", "200", "read", endless, "failure", "-", "free",
                         "-", "open", "0", "read", "SELECT 7"});
  EXPECT_EQ(out, "open 1\ninterrupt 1\nread 0\nfailure 1\nfree 1\nopen 1\nread 1\n4:07000000\n");
  EXPECT_NE(ReadAll(dir_.File("daomsg.log"))
                .find("\r\n Interrupted : The request was interrupted by the server\r\n"),
            std::string::npos);
}

// Every file under `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> Snapshot(
    const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink())
      out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

// With AttachDir, a request may attach the database files inside that one directory, and only
// those: every way around it is refused and changes no file.
// The engine's message of the last failed call, for the client: as SQLite or the engine's
// restrictions gave it, the server's directories left out, cut to the caller's buffer; 0 after a
// success. The rows changed of an edit or script that succeeded.
TEST_F(KivDaoProcess, MessageAndChangesOfTheLastCall) {
  namespace fs = std::filesystem;
  Ini("[Engine]\nAttachDir=att\n");
  fs::create_directory(dir_.File("att"));
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER PRIMARY KEY)"}),
            "open 1\nscript 1\n");
  struct Case {
    std::vector<std::string> commands;
    std::string out;
  } cases[] = {
      {{"read", "SELECT * FROM nope", "message", "100"},
       "read 0\nmessage 19 no such table: nope\n"},
      {{"read", "SELECT * FROM nope", "message", "0"}, "read 0\nmessage 19 -\n"},
      {{"read", "SELECT * FROM nope", "message", "6"}, "read 0\nmessage 19 no su\n"},
      {{"edit", "INSERT INTO t VALUES (1)\nINSERT INTO t VALUES (1)", "message", "100", "changes",
        "-"},
       "edit 0\nmessage 29 UNIQUE constraint failed: t.a\nchanges -1\n"},
      {{"edit", "INSERT INTO t VALUES (2)\nINSERT INTO t VALUES (3)", "message", "100", "changes",
        "-"},
       "edit 1\nmessage 0 \nchanges 2\n"},
      {{"script", "DELETE FROM t\nGO\nCREATE TABLE u(b INTEGER)", "changes", "-"},
       "script 1\nchanges 2\n"},
      // The absolute path is the server's: the directory the database and the program share is
      // left out.
      {{"script", "ATTACH '" + dir_.File("att") + "/new.db' AS z", "message", "200"},
       "script 0\nmessage 55 ATTACH is not allowed: 'att/new.db' is no existing file\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"open", "0"};
    args.insert(args.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(Run(args), "open 1\n" + c.out) << c.commands[1];
  }
}

TEST_F(KivDaoProcess, AttachDirAllowsItsOwnFilesOnly) {
  namespace fs = std::filesystem;
  Ini("[Engine]\nAttachDir=att\n");  // relative: beside the program
  const std::string att = dir_.File("att");
  const std::string out_dir = dir_.File("out");
  fs::create_directory(att);
  fs::create_directory(out_dir);
  auto make = [](const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE o(x INTEGER); INSERT INTO o VALUES (42)", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  };
  make(att + "/other.db");
  make(out_dir + "/secret.db");
  WriteAll(out_dir + "/empty", "");
  WriteAll(att + "/x.db-wal", "");
  fs::create_symlink(out_dir + "/secret.db", att + "/link.db");
  ASSERT_EQ(Run({"open", "1", "script", "CREATE TABLE t(a INTEGER)"}), "open 1\nscript 1\n");

  std::string out = Run({"open", "0", "script", "ATTACH '" + att + "/other.db' AS o", "read",
                         "SELECT x FROM o.o", "script", "DETACH DATABASE o"});
  EXPECT_EQ(out, "open 1\nscript 1\nread 1\n4:2a000000\nscript 1\n");

  const std::pair<std::string, std::string> refused[] = {
      {out_dir + "/secret.db", "is outside the attach directory"},
      {out_dir + "/empty", "is outside the attach directory"},
      {att + "/../out/secret.db", "is outside the attach directory"},
      {att + "/link.db", "is outside the attach directory"},
      {att + "/new.db", "is no existing file"},
      {att + "/x.db-wal", "is the journal of another database"},
      {"file:" + att + "/other.db", "ATTACH of a URI is not allowed"},
      {":memory:", "ATTACH of a temporary or in-memory database is not allowed"},
      {"", "ATTACH of a temporary or in-memory database is not allowed"},
      {"' || '" + att + "/other.db", "the file name must be a plain text"},
  };
  const auto before = Snapshot(dir_.path());
  for (const auto& [name, reason] : refused) {
    std::remove(dir_.File("daomsg.log").c_str());
    out = Run({"open", "0", "script", "ATTACH '" + name + "' AS z", "failure", "-"});
    EXPECT_EQ(out, "open 1\nscript 0\nfailure 3\n") << name;
    EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(" Refused : "), std::string::npos) << name;
    EXPECT_NE(ReadAll(dir_.File("daomsg.log")).find(reason), std::string::npos)
        << name << "\n"
        << ReadAll(dir_.File("daomsg.log"));
  }
  out = Run({"open", "0", "script", "VACUUM INTO '" + att + "/copy.db'", "failure", "-"});
  EXPECT_EQ(out, "open 1\nscript 0\nfailure 3\n");
  auto after = Snapshot(dir_.path());
  after.erase(dir_.File("daomsg.log"));
  auto expected = before;
  expected.erase(dir_.File("daomsg.log"));
  for (const char* own : {"/p.db", "/p.db-wal", "/p.db-shm", "/p.db-kivlock"}) {
    after.erase(dir_.path() + own);
    expected.erase(dir_.path() + own);
  }
  EXPECT_EQ(after, expected);
}

// The host keeps its worker, connection and kept statements between the requests of one run;
// each change of kivdao.ini takes effect at the next opening: a file created, rewritten (also to
// the same size within the same second, where only its bytes tell) and removed.
TEST_F(KivDaoProcess, KeptObjectsFollowChangesOfKivdaoIni) {
  // 'a' & 'b' is a concatenation in the Access dialect, a bitwise AND to SQLite; hex() shows the
  // UTF-8 bytes a request's 0xC0 became under the code page.
  const std::string concat = "SELECT 'a' & 'b'";
  const std::string hex = "SELECT hex('\xC0')";
  const std::string ab = "4:020000006162\n", zero = "4:00000000\n";
  const std::string cyrillic = "4:0400000044303930\n", latin = "4:0400000043333830\n";
  auto thrice = [](const std::string& query) {
    std::vector<std::string> args;
    for (int k = 0; k < 3; ++k) args.insert(args.end(), {"open", "0", "read", query, "free", "-"});
    return args;
  };
  auto expect_thrice = [](const std::string& rows) {
    std::string out;
    for (int k = 0; k < 3; ++k) out += "open 1\nread 1\n" + rows + "free 1\n";
    return out;
  };
  ASSERT_EQ(Run({"open", "1", "free", "-"}), "open 1\nfree 1\n");
  std::vector<std::string> args = thrice(concat);  // no kivdao.ini: the dialect is on
  std::string want = expect_thrice(ab);
  for (auto& [ini, query, rows] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"[Engine]\nDialect=None\n", concat, zero},      // created
           {"[Engine]\nDialect=Jet\n", concat, ab},         // rewritten
           {"[Engine]\nCodePage=CP1251\n", hex, cyrillic},  // rewritten
           {"[Engine]\nCodePage=CP1252\n", hex, latin},     // same size, same second
           {"", concat, ab}}) {                             // removed
    args.insert(args.end(), {ini.empty() ? "noini" : "ini", ini});
    want += ini.empty() ? "noini 1\n" : "ini 1\n";
    auto more = thrice(query);
    args.insert(args.end(), more.begin(), more.end());
    want += expect_thrice(rows);
  }
  EXPECT_EQ(Run(args), want);
}

// A read beyond MaxRows or MaxResultBytes fails with its own line in daomsg.log and the kind
// "too large" while the rows are read, and the next request is served. The bytes are those the
// reply carries: a lead byte per value and its data (4 for an integer, 8 for a number, the text
// and, for a long text, its 4-byte length).
TEST_F(KivDaoProcess, ReadsBeyondALimitFailAndTheNextIsServed) {
  ASSERT_EQ(Run({"open", "1", "script",
                 "CREATE TABLE t(a INTEGER)\nGO\nINSERT INTO t WITH RECURSIVE n(a) AS (SELECT 1 "
                 "UNION ALL SELECT a + 1 FROM n WHERE a < 1000) SELECT a FROM n"}),
            "open 1\nscript 1\n");
  struct Case {
    const char* ini;
    const char* query;
    std::string out;
  };
  const std::string rows_line =
      " Too large : The result has more than 100 rows (MaxRows in kivdao.ini).";
  const std::string bytes_line =
      " Too large : The result takes more than 500 bytes (MaxResultBytes in kivdao.ini).";
  const Case cases[] = {
      {"MaxRows=100", "SELECT a FROM t WHERE a <= 100", "count 1 100\n"},
      {"MaxRows=100", "SELECT a FROM t WHERE a <= 101", "count 0 0\n"},
      {"MaxResultBytes=500", "SELECT a FROM t WHERE a <= 100", "count 1 100\n"},  // 100 x 5
      {"MaxResultBytes=500", "SELECT a FROM t WHERE a <= 101", "count 0 0\n"},
      // A column typed by its values, known only after the last row: 55 x 9, then 56 x 9.
      {"MaxResultBytes=500", "SELECT a * 1.5 FROM t WHERE a <= 55", "count 1 55\n"},
      {"MaxResultBytes=500", "SELECT a * 1.5 FROM t WHERE a <= 56", "count 0 0\n"},
      // Long texts: 4 + 16 bytes and the lead byte, 23 rows of 21 bytes, then 24.
      {"MaxResultBytes=500", "SELECT printf('%016d', a) FROM t WHERE a <= 23", "count 1 23\n"},
      {"MaxResultBytes=500", "SELECT printf('%016d', a) FROM t WHERE a <= 24", "count 0 0\n"},
      {"MaxRows=0\nMaxResultBytes=0", "SELECT a FROM t", "count 1 1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + ": " + c.query);
    std::remove(dir_.File("daomsg.log").c_str());
    std::string out = Run({"ini", std::string("[Engine]\n") + c.ini + "\n", "open", "0", "count",
                           c.query, "failure", "-", "count", "SELECT count(*) FROM t"});
    // A refused read is of the kind "too large" (2), which the server answers with error 511.
    const std::string kind = c.out == "count 0 0\n" ? "failure 2\n" : "failure 0\n";
    EXPECT_EQ(out, "ini 1\nopen 1\n" + c.out + kind + "count 1 1\n");
    std::string log = ReadAll(dir_.File("daomsg.log"));
    if (c.out == "count 0 0\n") {
      const std::string& line =
          std::string(c.ini).rfind("MaxRows", 0) == 0 ? rows_line : bytes_line;
      EXPECT_NE(log.find(" Cann't open recordset !\r\n Query : \r\n"), std::string::npos) << log;
      EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Memory stays bounded: a read refused at MaxResultBytes grows the process by little more than
// the limit, where its rows would take some sixty times that; and once a large result has been
// released, the process is back near its size before it.
TEST_F(KivDaoProcess, MemoryOfLargeReadsIsBoundedAndGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps released memory and pads every block";
#endif
  const std::string make =
      "CREATE TABLE t(a INTEGER)\nGO\nINSERT INTO t WITH RECURSIVE n(a) AS (SELECT 1 UNION ALL "
      "SELECT a + 1 FROM n WHERE a < 300000) SELECT a FROM n";
  const std::string wide = "SELECT a, printf('%0200d', a) FROM t";  // about 64 MB of rows
  std::string out = Run({"ini",    "[Engine]\nMaxResultBytes=1000000\n",
                         "open",   "1",
                         "script", make,
                         "count",  "SELECT a FROM t WHERE a < 100",
                         "rss",    "-",
                         "peak",   "-",
                         "count",  wide,
                         "rss",    "-",
                         "free",   "-",
                         "ini",    "[Engine]\nMaxResultBytes=0\n",
                         "open",   "0",
                         "count",  "SELECT a FROM t WHERE a < 100",
                         "free",   "-",
                         "rss",    "-",
                         "open",   "0",
                         "count",  "SELECT a FROM t",
                         "free",   "-",
                         "rss",    "-"});
  long rss[4] = {0, 0, 0, 0}, peak[4] = {0, 0, 0, 0};
  int n = 0;
  std::size_t at = 0;
  while (n < 4 && (at = out.find("rss ", at)) != std::string::npos) {
    std::sscanf(out.c_str() + at, "rss %ld %ld", &rss[n], &peak[n]);
    ++n;
    ++at;
  }
  ASSERT_EQ(n, 4) << out;
  EXPECT_NE(out.find("count 0 0\n"), std::string::npos) << out;       // the wide read refused
  EXPECT_NE(out.find("count 1 300000\n"), std::string::npos) << out;  // the long one served
  // The refused read: its peak above the size before it (the limit, SQLite's page cache).
  EXPECT_LT(peak[1] - rss[0], 16 * 1024) << out;
  // 300000 rows took tens of MB while they were held; released, they are given back.
  EXPECT_LT(rss[3] - rss[2], 8 * 1024) << out;
}

}  // namespace
}  // namespace kivtest
