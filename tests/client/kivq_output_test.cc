// kivq's pieces without a server: how texts are shown (escapes, screen widths), the table, line,
// CSV and JSON output, and how shell lines become requests and commands.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>
#include <string>
#include <vector>

#include "client/display.h"
#include "client/output.h"
#include "client/statements.h"

namespace {

using kiv::client::Column;
using kiv::client::Table;
using kiv::client::Value;
using kiv::kivq::Style;

// The locale belongs to the whole process, not to one test, so a change made here would reach
// every test run later in the same program. SetUp therefore switches only LC_CTYPE, and TearDown
// puts "C" back. Tests that need a UTF-8 character set must use this fixture.
class Utf8Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the locale is not installed, setlocale returns null and changes nothing, so the test is
    // skipped rather than failed.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

TEST_F(Utf8Locale, OneLineEscapesAndCountsCells) {
  ASSERT_TRUE(kiv::kivq::LocaleIsUtf8());
  struct Case {
    std::string text;
    bool utf8;
    std::string shown;
    // Columns taken on the screen by the escaped text, not its bytes: the two CJK characters are
    // six bytes but 4 cells, and a combining accent adds none. An escape counts as written, so
    // ESC, "[2J" and BEL make 4 + 3 + 4 = 11.
    std::size_t cells;
  };
  const Case cases[] = {
      {"plain", true, "plain", 5},
      {"two\nlines\r\n", true, "two\\nlines\\r\\n", 14},
      {"tab\there", true, "tab\\there", 9},
      {"C:\\temp", true, "C:\\\\temp", 8},
      {"\x1b[2J\x07", true, "\\x1B[2J\\x07", 11},
      {"del\x7F", true, "del\\x7F", 7},
      {"caf\xC3\xA9", true, "caf\xC3\xA9", 4},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true, "\xE6\x97\xA5\xE6\x9C\xAC", 4},  // two CJK characters
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 2},                  // an emoji
      {"e\xCC\x81", true, "e\xCC\x81", 1},  // e and a combining accent
      {"\xC2\x9B"
       "31m",
       true, "\\u009B31m", 9},  // C1 control CSI
      {"\xE2\x80\xAE"
       "abc",
       true, "\\u202Eabc", 9},  // right-to-left override
      {"bad\xFF", true, "bad\\xFF", 7},
      {"cut\xE6\x97", true, "cut\\xE6\\x97", 11},
      {"\xC0\xAF", true, "\\xC0\\xAF", 8},            // overlong "/"
      {"\xED\xA0\x80", true, "\\xED\\xA0\\x80", 12},  // a surrogate
      {"caf\xC3\xA9", false, "caf\\xC3\\xA9", 11},
  };
  for (const Case& c : cases) {
    std::size_t cells = 0;
    EXPECT_EQ(kiv::kivq::OneLine(c.text, c.utf8, &cells), c.shown) << c.shown;
    EXPECT_EQ(cells, c.cells) << c.shown;
  }
  // Unlike OneLine, TerminalSafe leaves CR, LF, tab and backslash as they are, so text of several
  // lines keeps its layout. ESC, BEL and C1 controls are still escaped.
  EXPECT_EQ(kiv::kivq::TerminalSafe("a\r\n\tb\\c\x1b]0;x\x07\xC2\x9B", true),
            "a\r\n\tb\\c\\x1B]0;x\\x07\\u009B");
}

// Rows that strain the layout: ids of one and two digits, a name with more bytes than cells, one
// with a line feed, one with a terminal sequence, and an empty Value, which is shown as NULL.
Table CjkTable() {
  Table t;
  t.columns = {Column{"id", 'i', 0}, Column{"name", 's', 40}};
  t.rows = {{Value(std::int32_t{1}), Value(std::string("\xE6\x97\xA5\xE6\x9C\xAC"))},
            {Value(std::int32_t{22}), Value(std::string("two\nlines"))},
            {Value(std::int32_t{3}), Value(std::string("\x1b[31mred"))},
            {Value(std::int32_t{4}), Value()}};
  return t;
}

TEST_F(Utf8Locale, TableColumnsLineUpOnTheScreen) {
  Style style;
  style.utf8 = true;
  std::ostringstream out;
  // The returned width is that of the widest line in cells: 2 for id, 3 for " | " and 11 for
  // "\x1B[31mred" make 16. The column's 40 does not widen it, and the last column gets no trailing
  // blanks.
  const std::size_t width = kiv::kivq::PrintTable(CjkTable(), style, out);
  EXPECT_EQ(out.str(),
            "id | name\n"
            "---+------------\n"
            " 1 | \xE6\x97\xA5\xE6\x9C\xAC\n"
            "22 | two\\nlines\n"
            " 3 | \\x1B[31mred\n"
            " 4 | NULL\n"
            "(4 rows)\n");
  EXPECT_EQ(width, 16u);
  // The limit is exact: a table 16 cells wide brings the hint at 15 columns and none at 16.
  style.columns = 15;
  EXPECT_NE(kiv::kivq::WideTableHint(width, style).find("--line"), std::string::npos);
  style.columns = 16;
  EXPECT_EQ(kiv::kivq::WideTableHint(width, style), "");
}

TEST_F(Utf8Locale, LinesShowOneValueEach) {
  Style style;
  style.utf8 = true;
  std::ostringstream out;
  // Names are padded on the left to the longest one, so the equals signs line up, and a blank line
  // follows each row.
  kiv::kivq::PrintLines(CjkTable(), style, out);
  EXPECT_EQ(out.str(),
            "  id = 1\n"
            "name = \xE6\x97\xA5\xE6\x9C\xAC\n\n"
            "  id = 22\n"
            "name = two\\nlines\n\n"
            "  id = 3\n"
            "name = \\x1B[31mred\n\n"
            "  id = 4\n"
            "name = NULL\n\n"
            "(4 rows)\n");
}

// CSV and JSON keep the texts exact for files and pipes; on a terminal only what could act on it
// is escaped (a quoted CSV field keeps its line break).
TEST(KivqOutput, CsvAndJsonAreExactExceptOnATerminal) {
  Table t;
  t.columns = {Column{"v", 'm', 0}};
  // One value holds a line feed, an ESC sequence, a C1 control as two bytes (C2 85) and a stray
  // byte FF, so each output shows how it treats all four.
  t.rows = {{Value(std::string("a\nb\x1b[2J\xC2\x85\xFF"))}};
  Style style;
  std::ostringstream file_csv, tty_csv, file_json, tty_json;
  kiv::kivq::PrintCsv(t, style, file_csv);
  kiv::kivq::PrintJson(t, style, file_json);
  style.terminal = true;
  style.utf8 = true;
  kiv::kivq::PrintCsv(t, style, tty_csv);
  kiv::kivq::PrintJson(t, style, tty_json);
  // Records end in CR LF, but the line feed inside the quoted field stays a bare LF; turning it
  // into CR LF would change the value.
  EXPECT_EQ(file_csv.str(), "v\r\n\"a\nb\x1b[2J\xC2\x85\xFF\"\r\n");
  EXPECT_EQ(tty_csv.str(), "v\r\n\"a\nb\\x1B[2J\\u0085\\xFF\"\r\n");
  // JSON escapes controls, DEL and C1 anyway (the same value); on a terminal a stray byte too.
  const std::string head =
      "{\"columns\":[{\"name\":\"v\",\"type\":\"m\"}],\"rows\":[[\"a\\nb\\u001b[2J\\u0085";
  EXPECT_EQ(file_json.str(), head + "\xFF\"]]}\n");
  EXPECT_EQ(tty_json.str(), head + "\\u00ff\"]]}\n");
}

TEST(KivqOutput, ErrorTextsStayOnOneLine) {
  // The server's text, then after the first line feed the engine's reason; a second line feed
  // and a control sequence inside the reason are shown escaped.
  kiv::client::Result r;
  r.reply = kiv::client::ErrorReply{"The read request failed\nno such table: x\n\x1b[2J"};
  std::ostringstream out, err;
  EXPECT_EQ(kiv::kivq::PrintResult(r, Style{}, out, err), kiv::kivq::kExitErrorReply);
  EXPECT_EQ(err.str(), "kivq: error reply: The read request failed: no such table: x\\n\\x1B[2J\n");
  EXPECT_EQ(out.str(), "");

  Style json;
  json.mode = kiv::kivq::Mode::kJson;
  std::ostringstream jout, jerr;
  r.reply = kiv::client::ErrorReply{"The read request failed\nno such table: x"};
  // In JSON mode the error goes to the output stream as an object, where table mode leaves that
  // stream empty and writes to the error stream.
  kiv::kivq::PrintResult(r, json, jout, jerr);
  EXPECT_EQ(jout.str(),
            "{\"error\":\"The read request failed\",\"reason\":\"no such table: x\"}\n");
  // A reply without a line feed has no reason, and the key is then left out rather than written
  // empty.
  r.reply = kiv::client::ErrorReply{"Out of memory"};
  std::ostringstream jout2;
  kiv::kivq::PrintResult(r, json, jout2, jerr);
  EXPECT_EQ(jout2.str(), "{\"error\":\"Out of memory\"}\n");
}

TEST(KivqShellLines, RequestsAndCommands) {
  using Outcome = kiv::kivq::StatementBuffer::Outcome;
  struct Step {
    std::string line;
    Outcome outcome;
    std::string text;  // the request or command handed out
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Lines are joined with a line feed and keep their indentation; the closing semicolon or GO is
  // dropped. While nothing is pending, blank lines, comments, GO and a lone semicolon vanish, and
  // a leading dot makes a command. Once a request has begun, ".5;" is part of it. In a script GO
  // is text, so only a semicolon at a line's end closes it.
  const Case cases[] = {
      {"one line", {{"select 1;", Outcome::kRequest, "select 1"}}},
      {"blanks after the semicolon", {{"select 1 ;  ", Outcome::kRequest, "select 1"}}},
      {"several lines",
       {{"select *", Outcome::kMore, ""},
        {"  from item", Outcome::kMore, ""},
        {"  where id = 1;", Outcome::kRequest, "select *\n  from item\n  where id = 1"}}},
      {"GO ends",
       {{"stored item_list", Outcome::kMore, ""}, {" go ", Outcome::kRequest, "stored item_list"}}},
      {"semicolon inside a line", {{"select 1; select 2", Outcome::kMore, ""}}},
      {"command", {{"  .mode csv  ", Outcome::kCommand, ".mode csv"}}},
      {"dot inside a request",
       {{"select 1", Outcome::kMore, ""}, {".5;", Outcome::kRequest, "select 1\n.5"}}},
      {"blank lines and comments first",
       {{"", Outcome::kMore, ""},
        {"-- the price list", Outcome::kMore, ""},
        {"GO", Outcome::kMore, ""},
        {";", Outcome::kMore, ""},
        {"select 2;", Outcome::kRequest, "select 2"}}},
      {"a script keeps its GO lines",
       {{"script", Outcome::kMore, ""},
        {"insert into t values (1)", Outcome::kMore, ""},
        {"GO", Outcome::kMore, ""},
        {"insert into t values (2);", Outcome::kRequest,
         "script\ninsert into t values (1)\nGO\ninsert into t values (2)"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh buffer, which its steps share, since the outcome of a line depends on
    // the lines before it.
    kiv::kivq::StatementBuffer buffer;
    for (const Step& s : c.steps) {
      std::string text;
      EXPECT_EQ(buffer.Add(s.line, &text), s.outcome) << c.name << ": " << s.line;
      // The empty texts listed for kMore steps are placeholders and are not compared.
      if (s.outcome != Outcome::kMore) {
        EXPECT_EQ(text, s.text) << c.name;
      }
    }
  }
  kiv::kivq::StatementBuffer buffer;
  std::string text;
  buffer.Add("script x", &text);
  buffer.Add("GO", &text);
  EXPECT_TRUE(buffer.pending());
  // Take hands out an unfinished request as it stands, without waiting for a semicolon, and leaves
  // the buffer empty.
  EXPECT_EQ(buffer.Take(), "script x\nGO");
  EXPECT_FALSE(buffer.pending());
}

}  // namespace
