// The dialect's functions with nulls, wrong types and their edges, through the translator on a
// real database file.
#include <gtest/gtest.h>

#include <string>

#include "tests/jet/jet_fixture.h"

namespace {

using jettest::JetDb;

// One select list may hold several expressions, and their results are joined by "|" in the order
// written. An error in one of them replaces the outcome of the whole statement with a single
// "ERROR: ..." text, so an expression expected to fail is best given a case of its own, or its
// neighbours' results are never compared.
struct Case {
  const char* expr;  // the select list of one row
  // Written as JetDb::Exec prints it: Null is "NULL", an empty text is nothing between the bars,
  // true is -1, and floating values are cut to ten significant digits. So "5|3||" is four results,
  // the last two of them empty texts.
  const char* expect;
};

// GoogleTest builds a new fixture object for each test, and with it a new database file in a
// directory of its own. Tables made or connection limits lowered in one test therefore never reach
// another.
class FunctionsTest : public ::testing::Test {
 protected:
  // Runs each case as a SELECT without FROM, which yields exactly one row. JetDb::Run translates
  // the text, compares its shape's template with other numbers put in, and only then executes it,
  // so a case can fail over a number it does not itself contain. EXPECT_EQ lets the remaining
  // cases run after a mismatch.
  void Check(const Case* cases, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      std::string text = std::string("SELECT ") + cases[k].expr;
      // The message is built only after Run has returned, so last() is the translation of this
      // same text and the failure shows the SQLite statement beside the dialect's.
      EXPECT_EQ(db_.Run(text), cases[k].expect) << text << "\n  as: " << db_.last().sql;
    }
  }
  JetDb db_;
};

// The count comes from sizeof, so the argument must be the array itself, still in scope; a pointer
// to its first element would give a wrong count.
#define CHECK_CASES(arr) Check(arr, sizeof(arr) / sizeof(arr[0]))

TEST_F(FunctionsTest, ChoicesAndTests) {
  // A Null condition counts as false: IIf(Null, 'y', 'n') takes the last part. Switch with no true
  // condition and Choose with an index past its list give Null, not an error. Choose rounds its
  // index first, so 1.6 picks the second value. Nz without a replacement gives an empty text. The
  // Is... tests answer 0 for unusable input and never raise an error.
  const Case cases[] = {
      {"IIf(1 = 1, 'y', 'n'), IIf(Null, 'y', 'n'), IIf(0, 1, Null)", "y|n|NULL"},
      {"Nz(Null, 5), Nz(3, 5), Nz(Null), Nz('', 'x')", "5|3||"},
      {"IsNull(Null), IsNull(0), IsNull('')", "-1|0|0"},
      {"IsNumeric('12.5'), IsNumeric(' 7 '), IsNumeric('1e3'), IsNumeric('abc'), IsNumeric(Null), "
       "IsNumeric(4)",
       "-1|-1|-1|0|0|-1"},
      {"IsDate('1/15/2024'), IsDate('2024-02-30'), IsDate('x'), IsDate(Null), IsDate('12:30')",
       "-1|0|0|0|-1"},
      {"IsDate('15-Jan-2024'), IsDate('March'), IsDate('Dec 31, 9999'), CDate('29 Feb 2024 1:05 "
       "PM')",
       "-1|0|-1|2024-02-29 13:05:00"},
      {"Switch(1 = 2, 'a', 2 = 2, 'b'), Switch(0, 'a')", "b|NULL"},
      {"Choose(2, 'a', 'b', 'c'), Choose(4, 'a', 'b'), Choose(1.6, 'x', 'y')", "b|NULL|y"},
  };
  CHECK_CASES(cases);
  // A condition left without its value is caught while translating, before SQLite is given
  // anything, which is why the outcome begins with REFUSED and not with ERROR.
  EXPECT_EQ(db_.Run("SELECT Switch(1, 'a', 2)"),
            "REFUSED: Switch needs pairs of conditions and values");
}

TEST_F(FunctionsTest, Conversions) {
  // Halves go to the even neighbour: CByte(2.5) is 2 and CByte(3.5) is 4, and CCur does the same
  // at its fourth decimal, so 1.23455 and 1.23465 both become 1.2346. Rounding comes before the
  // range check, which lets CLng(-2147483648.4) through. Null is an error in the conversions tried
  // here except CVar and Str. Val skips blanks and stops at the first character it cannot use, so
  // ' 1 2 3' is 123 and '12abc' is 12.
  const Case cases[] = {
      {"CBool(5), CBool(0), CBool('True'), CBool('0')", "-1|0|-1|0"},
      {"CBool(Null)", "ERROR: Invalid use of Null in function CBool"},
      {"CBool('maybe')", "ERROR: Data type mismatch in function CBool"},
      {"CByte(255), CByte(2.5), CByte(3.5)", "255|2|4"},
      {"CByte(256)", "ERROR: Overflow in function CByte"},
      {"CByte(-1)", "ERROR: Overflow in function CByte"},
      {"CInt(32767), CInt(-32768), CInt(0.5), CInt(1.5), CInt(-2.5), CInt('12')",
       "32767|-32768|0|2|-2|12"},
      {"CInt(32768)", "ERROR: Overflow in function CInt"},
      {"CLng(2147483647), CLng(-2147483648.4)", "2147483647|-2147483648"},
      {"CLng(2147483648)", "ERROR: Overflow in function CLng"},
      {"CSng(1.23456789), CDbl('2.5'), CCur(1.23455), CCur(1.23465), CDec(3)",
       "1.234568|2.5|1.2346|1.2346|3"},
      {"CStr(12), CStr(1.5), CStr(1e20), CStr(-0.25)", "12|1.5|1E+20|-0.25"},
      {"CStr(Null)", "ERROR: Invalid use of Null in function CStr"},
      {"CDate('1/15/2024'), CDate('2024-01-15 10:00'), CDate(0), CDate(45306.5)",
       "2024-01-15 00:00:00|2024-01-15 10:00:00|1899-12-30 00:00:00|2024-01-15 12:00:00"},
      {"CDate('soon')", "ERROR: Data type mismatch in function CDate"},
      {"CDate(-700000)", "ERROR: Date out of range (years 100 to 9999) in function CDate"},
      {"CDate(3000000)", "ERROR: Date out of range (years 100 to 9999) in function CDate"},
      {"CVar(Null), CVar(3)", "NULL|3"},
      {"Val('12abc'), Val(' 1 2 3'), Val('abc'), Val('-1.5e2x'), Val('&HFF'), Val('')",
       "12|123|0|-150|255|0"},
      {"Val(Null)", "ERROR: Invalid use of Null in function Val"},
      {"Str(12), Str(-3), Str(Null), Str(1.5)", " 12|-3|NULL| 1.5"},
      {"Str('x')", "ERROR: Data type mismatch in function Str"},
  };
  CHECK_CASES(cases);
}

TEST_F(FunctionsTest, Texts) {
  // Positions and lengths count characters, not UTF-8 bytes: Len('héllo') is 5. Null handling
  // differs by function and by argument: Left(Null, 2) is Null, Left('abc', Null) is an error, and
  // Replace and StrReverse fail on a Null text. Comparison ignores case unless the last argument
  // is 0, so InStr finds 'L' in 'Hello' at 3 but returns 0 in the case-sensitive form. Replace
  // with a start drops what lies before it: 'abcabc' from 3 is 'cabc', which without its 'b' is
  // 'cac'.
  const Case cases[] = {
      {"Left('hello', 2), Left('hi', 10), Left(Null, 2), Left('abc', 0)", "he|hi|NULL|"},
      {"Left('abc', Null)", "ERROR: Invalid use of Null in function Left"},
      {"Left('abc', -1)", "ERROR: Invalid procedure call or argument in function Left"},
      {"Left('abc', 'x')", "ERROR: Data type mismatch in function Left"},
      {"Right('hello', 3), Right('hi', 5), Right(Null, 1)", "llo|hi|NULL"},
      {"Mid('hello', 2, 3), Mid('hello', 4), Mid('hello', 9), Mid(Null, 1)", "ell|lo||NULL"},
      {"Mid('abc', 0)", "ERROR: Invalid procedure call or argument in function Mid"},
      {"Len('héllo'), Len(''), Len(Null), Len(123)", "5|0|NULL|3"},
      {"Left('жёлтый', 3), Right('жёлтый', 2), Mid('жёлтый', 2, 2)", "жёл|ый|ёл"},
      {"InStr('Hello', 'l'), InStr('Hello', 'L'), InStr(4, 'Hello', 'l'), InStr('abc', 'z'), "
       "InStr('abc', '')",
       "3|3|4|0|1"},
      {"InStr(1, 'Hello', 'L', 0), InStr(Null, 'x'), InStr('x', Null), InStr(9, 'abc', 'a')",
       "0|NULL|NULL|0"},
      {"InStr(0, 'abc', 'a')", "ERROR: Invalid procedure call or argument in function InStr"},
      {"InStrRev('a,b,c', ','), InStrRev('a,b,c', ',', 3), InStrRev('abc', 'z'), InStrRev(Null, "
       "'a')",
       "4|2|0|NULL"},
      {"LCase('ÀBC Жук'), UCase('àbc жук'), LCase(Null), UCase(12)", "àbc жук|ÀBC ЖУК|NULL|12"},
      {"'[' & Trim('  a b  ') & ']', '[' & LTrim('  a ') & ']', '[' & RTrim(' a  ') & ']', "
       "Trim(Null)",
       "[a b]|[a ]|[ a]|NULL"},
      {"'[' & Space(3) & ']', String(3, 'xy'), String(2, 65), String(2, Null)",
       "[   ]|xxx|AA|NULL"},
      {"Space(-1)", "ERROR: Invalid procedure call or argument in function Space"},
      {"String(Null, 'a')", "ERROR: Invalid use of Null in function String"},
      {"Replace('aXbxc', 'x', '-'), Replace('aXbxc', 'x', '-', 1, -1, 0), Replace('abcabc', 'b', "
       "'', 3), "
       "Replace('aaa', 'a', 'b', 1, 2)",
       "a-b-c|aXb-c|cac|bba"},
      {"Replace(Null, 'a', 'b')", "ERROR: Invalid use of Null in function Replace"},
      {"StrComp('a', 'B'), StrComp('b', 'A'), StrComp('A', 'a'), StrComp('A', 'a', 0), "
       "StrComp(Null, 'a')",
       "-1|1|0|-1|NULL"},
      {"StrReverse('abc'), StrReverse('')", "cba|"},
      {"StrReverse(Null)", "ERROR: Invalid use of Null in function StrReverse"},
      {"Chr(65), Chr(233), Asc('A'), Asc('é'), Asc('abc')", "A|é|65|233|97"},
      {"Chr(256)", "ERROR: Invalid procedure call or argument in function Chr"},
      {"Asc('')", "ERROR: Invalid procedure call or argument in function Asc"},
      {"Asc(Null)", "ERROR: Invalid use of Null in function Asc"},
  };
  CHECK_CASES(cases);
}

// Searches take time in proportion to the texts (long texts that match almost everywhere were
// searched again from every position); results longer than SQLite takes are refused before they
// are made.
TEST_F(FunctionsTest, LongTexts) {
  // InStrRev's start bounds where a match may end, not where it begins: in 'abcabc' from 5, the
  // second 'abc' ends at 6 and is passed over, giving 1. Replace takes matches from the left
  // without overlap, so 'aaaaa' becomes 'bba'. In the last case nine y's are read as yyyy, yyyy
  // and y, giving 2003, 2003 and day 2 of the year; seven t's are the long time followed by two
  // literal letters.
  const Case cases[] = {
      {"InStr('aaab', 'ab'), InStr(String(2000, 'a') & 'b', String(1000, 'a') & 'b'), "
       "InStr(3, 'abab', 'ab'), InStr(4, 'abab', 'ab'), InStr(1, 'aAb', 'ab', 0)",
       "3|1001|3|0|0"},
      {"InStrRev('abcabc', 'abc'), InStrRev('aaaa', 'aa'), InStrRev('aaaa', 'aa', 3), "
       "InStrRev('abcabc', 'abc', 5), InStrRev('xAbx', 'ab', -1, 0), "
       "InStrRev(String(1000, 'a') & 'b' & String(1000, 'a'), 'ab')",
       "4|3|2|1|0|1000"},
      {"Replace('aaaa', 'aa', 'b'), Replace('aaaaa', 'aa', 'b'), Replace('abAB', 'ab', 'x'), "
       "Replace('abAB', 'ab', 'x', 1, -1, 0), Replace('ÄäÄ', 'ä', 'x')",
       "bb|bba|xx|xAB|xxx"},
      {"InStr(String(400000, 'a'), String(200000, 'a') & 'b'), "
       "Len(Replace(String(400000, 'a'), String(200000, 'a') & 'b', 'x'))",
       "0|400000"},
      {"Replace(Space(1048576), ' ', Space(1048576))", "ERROR: string or blob too big"},
      // SQLite's limit for a LIKE pattern holds for the dialect's Like too.
      {"'a' Like String(50000, '*'), 'a' Like String(50001, '*')",
       "ERROR: LIKE or GLOB pattern too complex"},
      {"'a' Like String(50000, '*')", "-1"},
      // A long pattern is read once; runs longer than a pattern letter are read in parts.
      {"Len(Format(#1/2/2003#, String(200000, 'y'))), Format(#1/2/2003 4:05:06#, "
       "'yyyyyyyyy ddddddd mmmmmmmmm ttttttt ----------')",
       "200000|200320032 Thursday, January 2, 20032 JanuaryJanuary1 4:05:06 AMtt ----------"},
  };
  CHECK_CASES(cases);
  // The limit is lowered only after the table has run, because the cases above build texts of up
  // to 400000 characters that it would refuse. It belongs to this connection and ends with the
  // test.
  sqlite3_limit(db_.db(), SQLITE_LIMIT_LENGTH, 100000);
  // Each String result fits within 100000 bytes, but the joined text would be 120001, so it is the
  // concatenation itself that must respect the limit.
  EXPECT_EQ(db_.Run("SELECT Len('x' & String(60000, 'a') & String(60000, 'b'))"),
            "ERROR: string or blob too big");
  // The + operator joins two texts just as & does and must be held to the same limit, here with
  // 120000 bytes.
  EXPECT_EQ(db_.Run("SELECT Len(String(60000, 'a') + String(60000, 'b'))"),
            "ERROR: string or blob too big");
}

TEST_F(FunctionsTest, Format) {
  // The meaning of a format depends on the value and on its neighbours. General Date leaves out a
  // midnight time, and leaves out the date when the value is a time alone. A number with a date
  // format is read as a date, so 45306 is 2024-01-15. Sections separated by semicolons serve
  // positive, negative and zero values in turn, giving "(3)" for -3 and "zero" for 0. The # place
  // prints no digit for a zero, so 0.4 comes out as an empty text.
  const Case cases[] = {
      {"Format(#1/5/2024 14:07:09#, 'yyyy-mm-dd hh:nn:ss'), Format(#1/5/2024#, 'dd/mm/yy')",
       "2024-01-05 14:07:09|05/01/24"},
      {"Format(#1/5/2024#, 'dddd, mmmm d'), Format(#1/5/2024#, 'ddd mmm'), Format(#3/9/2024#, "
       "'m/d/yyyy')",
       "Friday, January 5|Fri Jan|3/9/2024"},
      {"Format(#1/5/2024 14:07:09#, 'h:mm AM/PM'), Format(#1/5/2024 00:30#, 'hh:mm am/pm'), "
       "Format(#1/5/2024 14:07:09#, 'hh\\h nn\\m')",
       "2:07 PM|12:30 am|14h 07m"},
      {"Format(#1/5/2024#, 'q'), Format(#2/10/2024#, 'y'), Format(#1/5/2024#, '\"Q\"q yyyy')",
       "1|41|Q1 2024"},
      {"Format(#1/5/2024 14:07:09#, 'General Date'), Format(#1/5/2024#, 'General Date'), "
       "Format(#14:07:09#, 'General Date')",
       "1/5/2024 2:07:09 PM|1/5/2024|2:07:09 PM"},
      {"Format(#1/5/2024 14:07:09#, 'Long Date'), Format(#1/5/2024#, 'Medium Date'), "
       "Format(#1/5/2024#, 'Short Date')",
       "Friday, January 5, 2024|05-Jan-24|1/5/2024"},
      {"Format(#1/5/2024 14:07:09#, 'Long Time'), Format(#1/5/2024 14:07:09#, 'Medium Time'), "
       "Format(#1/5/2024 14:07:09#, 'Short Time')",
       "2:07:09 PM|02:07 PM|14:07"},
      {"Format(1234.567, '#,##0.00'), Format(0.5, '0.0%'), Format(5, '000'), Format(-1234.5, "
       "'#,##0')",
       "1,234.57|50.0%|005|-1,235"},
      {"Format(1234.567, 'Currency'), Format(-5, 'Currency'), Format(1234.567, 'Fixed'), "
       "Format(1234.567, 'Standard'), Format(0.1234, 'Percent'), Format(1234.5, 'Scientific')",
       "$1,234.57|($5.00)|1234.57|1,234.57|12.34%|1.23E+03"},
      {"Format(1.5, 'General Number'), Format(0, 'Yes/No'), Format(3, 'True/False'), Format(-1, "
       "'On/Off')",
       "1.5|No|True|On"},
      {"Format(-3, '0;(0);\"zero\"'), Format(0, '0;(0);\"zero\"'), Format(2.5, '0'), Format(0.4, "
       "'#')",
       "(3)|zero|3|"},
      {"Format('abc', '>'), Format('ABC', '<'), Format('abc', 'x'), Format(Null, '0'), Format(12)",
       "ABC|abc|abc|NULL|12"},
      {"Format(45306, 'yyyy-mm-dd')", "2024-01-15"},
  };
  CHECK_CASES(cases);
}

// Format's placeholders as the VBA reference's Format function describes them: literal
// characters between digit places, thousands scaling by commas before the point, halves rounded
// in decimal, the text places @ & ! < >, and mm as minutes only right after an hour.
TEST_F(FunctionsTest, FormatPlaceholders) {
  // Literals stay even where a # beside them is empty: 42 in '#-##' is "-42". Each comma right
  // before the point or the end divides by 1000, so 1234567 in '#,##0,' is 1234.567 and prints as
  // 1,235. Halves move away from zero here, 2.5 to 3, unlike Round and CInt; 1.005 must give 1.01
  // although its binary value lies slightly below the half. The @ places pad a short text with
  // blanks, on the left unless ! comes first, and never cut a longer one.
  const Case cases[] = {
      {"Format(123456789, '000-00-0000'), Format(5551234567, '(000) 000-0000'), "
       "Format(42, '#-##'), Format(1234.5, '0 0.0')",
       "123-45-6789|(555) 123-4567|-42|123 4.5"},
      {"Format(1234567, '#,##0,'), Format(1234567, '0,,.0'), Format(999, '0,'), "
       "Format(1234567, '#,##0')",
       "1,235|1.2|1|1,234,567"},
      {"Format(1.005, '0.00'), Format(2.675, '0.00'), Format(-0.125, '0.00'), "
       "Format(0.5, '0'), Format(1.5, '0'), Format(2.5, '0')",
       "1.01|2.68|-0.13|1|2|3"},
      {"Format('abc', '@@@@@'), Format('abc', '&&&&&'), Format('abc', '!@@@@@') & '|', "
       "Format('abcdef', '@@@'), Format('abcdef', '!@@@')",
       "  abc|abc|abc  ||abcdef|abcdef"},
      {"Format('5551234', '@@@-@@@@'), Format('Hello', '>'), Format('Hello', '<@@@@@@'), "
       "Format(123, '@@@@@')",
       "555-1234|HELLO| hello|  123"},
      {"Format(#1/5/2024 14:07:09#, 'mm'), Format(#1/5/2024 14:07:09#, 'h:mm'), "
       "Format(#1/5/2024 14:07:09#, 'mm:ss'), Format(#1/5/2024 14:07:09#, 'hh mm')",
       "01|14:07|01:09|14 07"},
  };
  CHECK_CASES(cases);
}

// Date results are compared in the full "yyyy-mm-dd hh:nn:ss" form, so a bare time appears on day
// zero, 1899-12-30, and TimeSerial(0, -1, 0) falls on the day before it.
TEST_F(FunctionsTest, Dates) {
  // DateAdd by months or years keeps the day where it exists and otherwise takes the month's last,
  // so 31 January 2024 plus a month is 29 February. For weeks, 'ww' counts first days of the week
  // crossed while 'w' counts whole spans of seven days: from Sunday 7 to Monday 8 January 2024
  // with weeks starting on Monday, the answers are 1 and 0. The final case cannot name today's
  // date, so it checks how Date, Time and Now relate and the form of their texts.
  const Case cases[] = {
      {"Year(#2/29/2024#), Month(#2/29/2024#), Day(#2/29/2024#), Hour(#3:04:05 PM#), "
       "Minute(#3:04:05 PM#), Second(#3:04:05 PM#)",
       "2024|2|29|15|4|5"},
      {"Year(Null), Month(Null), Hour(Null), Year('2024-05-06 00:00:00'), Year('5/6/2024')",
       "NULL|NULL|NULL|2024|2024"},
      {"Year('someday')", "ERROR: Data type mismatch in function Year"},
      {"Weekday(#1/7/2024#), Weekday(#1/6/2024#), Weekday(#1/7/2024#, 2), Weekday(Null)",
       "1|7|7|NULL"},
      {"WeekdayName(1), WeekdayName(7, True), WeekdayName(1, False, 2), MonthName(2), "
       "MonthName(12, True)",
       "Sunday|Sat|Monday|February|Dec"},
      {"MonthName(13)", "ERROR: Invalid procedure call or argument in function MonthName"},
      // DateAdd: month ends, leap days, years.
      {"DateAdd('m', 1, #1/31/2024#), DateAdd('m', 1, #1/31/2023#), DateAdd('yyyy', 1, "
       "#2/29/2024#), "
       "DateAdd('q', -1, #5/31/2024#)",
       "2024-02-29 00:00:00|2023-02-28 00:00:00|2025-02-28 00:00:00|2024-02-29 00:00:00"},
      {"DateAdd('d', 1, #12/31/1999#), DateAdd('ww', 2, #1/1/2024#), DateAdd('h', 25, #1/1/2024#), "
       "DateAdd('n', -1, #1/1/2024#), DateAdd('s', 61, #1/1/2024#)",
       "2000-01-01 00:00:00|2024-01-15 00:00:00|2024-01-02 01:00:00|2023-12-31 23:59:00|2024-01-01 "
       "00:01:01"},
      {"DateAdd('d', 1, Null), DateAdd('d', Null, #1/1/2024#)", "NULL|NULL"},
      {"DateAdd('yyyy', 1, #12/31/9999#)",
       "ERROR: Date out of range (years 100 to 9999) in function DateAdd"},
      {"DateAdd('d', -1, #1/1/100#)",
       "ERROR: Date out of range (years 100 to 9999) in function DateAdd"},
      {"DateAdd('x', 1, #1/1/2024#)",
       "ERROR: Invalid procedure call or argument in function DateAdd"},
      {"DateAdd('d', 1, 'tomorrow')", "ERROR: Data type mismatch in function DateAdd"},
      // DateDiff counts boundaries crossed, also across years.
      {"DateDiff('yyyy', #12/31/2023#, #1/1/2024#), DateDiff('m', #1/31/2024#, #2/1/2024#), "
       "DateDiff('d', #12/31/2023 23:00#, #1/1/2024 01:00#), DateDiff('q', #12/31/2023#, "
       "#1/1/2024#)",
       "1|1|1|1"},
      {"DateDiff('d', #1/1/2024#, #1/1/2023#), DateDiff('d', #2/28/2024#, #3/1/2024#), "
       "DateDiff('h', #1/1/2024 01:59#, #1/1/2024 02:00#), DateDiff('n', #1/1/2024#, #1/2/2024#), "
       "DateDiff('s', #1/1/2024#, #1/1/2024 00:01:01#)",
       "-365|2|1|1440|61"},
      {"DateDiff('w', #1/1/2024#, #1/15/2024#), DateDiff('ww', #1/6/2024#, #1/7/2024#), "
       "DateDiff('ww', #1/7/2024#, #1/13/2024#), DateDiff('yyyy', #1/1/1900#, #12/31/2099#)",
       "2|1|0|199"},
      {"DateDiff('d', Null, #1/1/2024#), DateDiff('d', #1/1/2024#, Null)", "NULL|NULL"},
      {"DatePart('yyyy', #2/29/2024#), DatePart('q', #8/1/2024#), DatePart('y', #12/31/2024#), "
       "DatePart('w', #1/7/2024#), DatePart('ww', #1/7/2024#), DatePart('h', #3:04 PM#), "
       "DatePart('m', Null)",
       "2024|3|366|1|2|15|NULL"},
      // firstdayofweek (1 = Sunday ... 7 = Saturday, 0 = Sunday) and firstweekofyear (1 = the week
      // of 1 January, 2 = the first with four days, 3 = the first whole week; 0 = 1).
      {"DatePart('w', #1/7/2024#, 2), DatePart('w', #1/7/2024#, 7), DatePart('w', #1/7/2024#, 0), "
       "Weekday(#1/7/2024#, 0), Weekday(#1/7/2024#, 7)",
       "7|2|1|1|2"},
      {"DatePart('ww', #1/1/2021#, 2, 2), DatePart('ww', #1/4/2021#, 2, 2), "
       "DatePart('ww', #1/4/2021#, 1, 1), DatePart('ww', #1/4/2021#, 0, 0), "
       "DatePart('ww', #1/4/2021#, 1, 3), DatePart('ww', #1/2/2021#, 1, 3), "
       "DatePart('ww', #12/31/2024#, 2, 2)",
       "53|1|2|2|1|52|53"},
      {"DatePart('ww', #1/4/2021#, 1, 4)",
       "ERROR: Invalid procedure call or argument in function DatePart"},
      {"DatePart('ww', #1/4/2021#, 8)",
       "ERROR: Invalid procedure call or argument in function DatePart"},
      {"DateDiff('ww', #1/7/2024#, #1/8/2024#), DateDiff('ww', #1/7/2024#, #1/8/2024#, 2), "
       "DateDiff('ww', #1/7/2024#, #1/8/2024#, 2, 3), DateDiff('w', #1/7/2024#, #1/8/2024#, 2)",
       "0|1|1|0"},
      {"DateDiff('ww', #1/7/2024#, #1/8/2024#, 2, 5)",
       "ERROR: Invalid procedure call or argument in function DateDiff"},
      {"Format(#1/7/2024#, 'w'), Format(#1/7/2024#, 'w', 2), Format(#1/1/2021#, 'ww', 2, 2), "
       "Format(#1/4/2021#, 'ww'), Format(#1/4/2021#, 'ww', 1, 3), Format(#1/7/2024#, 'w', Null)",
       "1|7|53|2|1|1"},
      {"Format(#1/7/2024#, 'w', 9)",
       "ERROR: Invalid procedure call or argument in function Format"},
      // DateSerial carries months and days over; two-digit years as Access reads them.
      {"DateSerial(2024, 2, 29), DateSerial(2023, 2, 29), DateSerial(2024, 13, 1), "
       "DateSerial(2024, 1, 0), "
       "DateSerial(24, 1, 1), DateSerial(99, 1, 1)",
       "2024-02-29 00:00:00|2023-03-01 00:00:00|2025-01-01 00:00:00|2023-12-31 00:00:00|"
       "2024-01-01 00:00:00|1999-01-01 00:00:00"},
      {"DateSerial(10000, 1, 1)",
       "ERROR: Date out of range (years 100 to 9999) in function DateSerial"},
      {"DateSerial(Null, 1, 1)", "ERROR: Invalid use of Null in function DateSerial"},
      {"TimeSerial(13, 30, 15), TimeSerial(25, 0, 0), TimeSerial(0, -1, 0), DateValue('1/15/2024 "
       "10:00'), "
       "TimeValue('2024-01-15 10:30:00')",
       "1899-12-30 13:30:15|1899-12-31 01:00:00|1899-12-29 23:59:00|2024-01-15 00:00:00|1899-12-30 "
       "10:30:00"},
      {"DateValue(Null)", "ERROR: Invalid use of Null in function DateValue"},
      {"Len(Date()) = 19, Date() = DateValue(Now()), Right(Date(), 8), Left(Time(), 10), Now() >= "
       "Date()",
       "-1|-1|00:00:00|1899-12-30|-1"},
  };
  CHECK_CASES(cases);
}

TEST_F(FunctionsTest, Numbers) {
  // Int goes down and Fix goes toward zero, which differs only for negative fractions: -2.5 gives
  // -3 and -2. Domain errors such as Sqr(-1) name the function, but the overflow of Exp(1000) is
  // reported without a name. Random results cannot be listed, so Rnd is checked for its range from
  // 0 up to but not including 1, and for returning the same number whenever it is given the same
  // negative argument.
  const Case cases[] = {
      {"Abs(-3), Abs(-2.5), Abs(Null), Sgn(-5), Sgn(0), Sgn(0.1), Sgn(Null)",
       "3|2.5|NULL|-1|0|1|NULL"},
      {"Int(-2.5), Fix(-2.5), Int(2.7), Fix(2.7), Int(Null), Int(7)", "-3|-2|2|2|NULL|7"},
      // Round: halves to even, as Access.
      {"Round(2.5), Round(3.5), Round(-2.5), Round(0.125, 2), Round(1.005, 2), Round(2.345, 1), "
       "Round(Null)",
       "2|4|-2|0.12|1|2.3|NULL"},
      {"Round(7), Round('2.5')", "7|2"},
      {"Round(1.5, -1)", "ERROR: Invalid procedure call or argument in function Round"},
      {"Round('x')", "ERROR: Data type mismatch in function Round"},
      {"Sqr(16), Sqr(Null), Exp(0), Log(1), Atn(0), Sin(0), Cos(0), Tan(0)", "4|NULL|1|0|0|0|1|0"},
      {"Sqr(-1)", "ERROR: Invalid procedure call or argument in function Sqr"},
      {"Log(0)", "ERROR: Invalid procedure call or argument in function Log"},
      {"Exp(1000)", "ERROR: Overflow"},
      {"Rnd() >= 0 AND Rnd() < 1, Rnd(-1) = Rnd(-1)", "-1|-1"},
  };
  CHECK_CASES(cases);
}

// Numbers and dates as texts, in the US English forms of the regional settings. Expected
// values: the VBA reference's CStr of a Date (the short date, with the long time when there is
// one), Str (a leading blank, no leading zero), Val of &H and &O (Integer and Long wrap), and
// the conversion functions' acceptance of thousands separators and the currency sign.
TEST_F(FunctionsTest, RegionalTexts) {
  // Only a real date takes the regional form: CStr('2024-01-15') is given a text and returns it
  // unchanged. Val wraps by size, so &HFFFF is -1 as a 16-bit value while &H10000 no longer fits
  // 16 bits and is 65536; in '&H1G' reading stops at the G and gives 1. Thousands separators count
  // only between digits of the whole part, which rules out ',5', '1,', '1,,2' and '1.5,0', and the
  // currency sign may only lead.
  const Case cases[] = {
      {"CStr(#1/15/2024#), CStr(#1/15/2024 2:30 PM#), CStr(#2:05:09 AM#)",
       "1/15/2024|1/15/2024 2:30:00 PM|2:05:09 AM"},
      {"'on ' & #12/31/1999#, #1/2/2003 13:04:05# & '', CStr('2024-01-15'), 'x' & Null",
       "on 12/31/1999|1/2/2003 1:04:05 PM|2024-01-15|x"},
      {"Str(0.5), Str(-0.25), Str(12.5), Str(-3), Str(0)", " .5|-.25| 12.5|-3| 0"},
      {"Val('&HFFFF'), Val('&H7FFF'), Val('&H8000'), Val('&H10000'), Val('&HFFFFFFFF'), "
       "Val('&O177777'), Val('&H1G')",
       "-1|32767|-32768|65536|-1|-1|1"},
      {"CLng('1,234'), CDbl('$1,234.50'), CCur('-$5'), IsNumeric('1,234,567.5'), "
       "IsNumeric('$12')",
       "1234|1234.5|-5|-1|-1"},
      {"IsNumeric(',5'), IsNumeric('1,'), IsNumeric('1,,2'), IsNumeric('$'), IsNumeric('5$'), "
       "IsNumeric('1.5,0')",
       "0|0|0|0|0|0"},
  };
  CHECK_CASES(cases);
}

// Dates are numbers in Access: a date plus a number is a date, and Int and Fix of a date give
// the day, a date equal to the day's literal.
TEST_F(FunctionsTest, DatesAsNumbers) {
  // The results must print as dates, since a bare number here would mean the expression had lost
  // its date type on the way. Subtracting 0.5 moves back twelve hours, to noon of the previous
  // day. The 1899 case lies before day zero, where the underlying number is negative, and Fix must
  // still give 29 December itself.
  const Case cases[] = {
      {"#1/15/2024 3:30 PM# + 1, #1/15/2024# - 0.5", "2024-01-16 15:30:00|2024-01-14 12:00:00"},
      {"Int(#1/15/2024 3:30 PM#), Fix(#1/15/2024 3:30 PM#)",
       "2024-01-15 00:00:00|2024-01-15 00:00:00"},
      {"Int(#1/15/2024 3:30 PM#) = #1/15/2024#, Fix(#12/29/1899 6:00 AM#)",
       "-1|1899-12-29 00:00:00"},
      {"Int(2.5), Fix(-2.5)", "2|-2"},
  };
  CHECK_CASES(cases);
}

// Hex, Oct and Partition. Expected values: the VBA reference's Hex and Oct (negative numbers as
// 16-bit two's complement down to -32768, 32-bit below; whole numbers rounded first) and its
// Partition table (ranges padded to the width of stop + 1, " :start-1" below the range).
TEST_F(FunctionsTest, RadixAndPartition) {
  // Hex(-32768) is the last value in four digits; one lower, -32769, needs the 32-bit form
  // FFFF7FFF. For Partition(7, 0, 100, 10) the width is that of 101, three characters, giving "
  // 0:  9". The last range is cut at the stop, so 100 falls in "100:100". A negative start, a stop
  // not above the start and an interval of zero are errors.
  const Case cases[] = {
      // Hex is the number in hexadecimal, never SQLite's hex of the text ("3235" for 25).
      {"Hex(255), Hex(25), Hex('16'), Hex(0), Hex(Null)", "FF|19|10|0|NULL"},
      {"Hex(-1), Hex(-32768), Hex(-32769), Hex(2147483647), Hex(-2147483648)",
       "FFFF|8000|FFFF7FFF|7FFFFFFF|80000000"},
      {"Hex(2.5), Hex(3.5), Oct(8), Oct(-1), Oct(459), Oct$(8), Hex$(255)",
       "2|4|10|177777|713|10|FF"},
      {"Hex(2147483648)", "ERROR: Overflow in function Hex"},
      // A text that is no number keeps SQLite's hex of its bytes, for plain SQL.
      {"Hex('AB'), Hex('') & '|'", "4142||"},
      {"Oct('x')", "ERROR: Data type mismatch in function Oct"},
      {"Partition(7, 0, 100, 10), Partition(100, 0, 100, 10), Partition(95, 0, 99, 10)",
       "  0:  9|100:100| 90: 99"},
      {"Partition(-5, 0, 100, 10), Partition(150, 0, 100, 10), Partition(5, 1, 9, 1)",
       "   : -1|101:   | 5: 5"},
      {"Partition(1967, 1950, 2000, 10), Partition(Null, 0, 9, 1)", "1960:1969|NULL"},
      {"Partition(1, 0, 0, 1)", "ERROR: Invalid procedure call or argument in function Partition"},
      {"Partition(1, 0, 10, 0)", "ERROR: Invalid procedure call or argument in function Partition"},
      {"Partition(1, -1, 10, 1)",
       "ERROR: Invalid procedure call or argument in function Partition"},
  };
  CHECK_CASES(cases);
}

// StrConv and the "$" forms of the text functions. Expected values: the VBA reference's
// StrConv (vbUpperCase 1, vbLowerCase 2, vbProperCase 3; words apart by white space) and its
// list of functions with a String-returning "$" form.
TEST_F(FunctionsTest, StrConvAndDollarForms) {
  // Only white space starts a new word, so the letters after the apostrophe and the hyphen stay
  // small in "O'neil Mc-donald", and the double blank is kept. The $ is part of the function's
  // name and has to be read as such by the translator; these forms give the same texts as the
  // plain ones.
  const Case cases[] = {
      {"StrConv('hello wORLD', 1), StrConv('Hello WORLD', 2), StrConv('hello wORLD', 3)",
       "HELLO WORLD|hello world|Hello World"},
      {"StrConv('o''neil mc-donald  x', 3), StrConv('жук жУК', 3), StrConv(Null, 3)",
       "O'neil Mc-donald  X|Жук Жук|NULL"},
      {"StrConv('abc', 3, 1033)", "Abc"},
      {"StrConv('abc', 4)", "ERROR: Invalid procedure call or argument in function StrConv"},
      {"StrConv('abc', Null)", "ERROR: Invalid use of Null in function StrConv"},
      {"Left$('abcdef', 2), Right$('abcdef', 2), Mid$('abcdef', 2, 3), UCase$('ab'), "
       "LCase$('AB')",
       "ab|ef|bcd|AB|ab"},
      {"Trim$('  a  '), LTrim$(' a'), RTrim$('a '), Space$(2) & '|', String$(3, 'x'), Chr$(65)",
       "a|a|a|  ||xxx|A"},
      {"Str$(5), Format$(1.5, '0.00')", " 5|1.50"},
  };
  CHECK_CASES(cases);
}

TEST_F(FunctionsTest, DomainAggregatesAndAggregates) {
  // The fourth item has no price, which separates counting rows from counting values, and the
  // blank in the name of the empty second table checks that a domain name is quoted when it is put
  // into a query. Plain SQLite text is used, so the set-up does not depend on the translator.
  db_.Sql(
      "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Kind TEXT, Price DOUBLE);"
      "INSERT INTO Items VALUES (1, 'a', 2), (2, 'a', 4), (3, 'b', 9), (4, 'b', NULL);"
      "CREATE TABLE [Order Lines] (N INTEGER)");
  // The arguments are themselves dialect texts: 'Kind & Price' joins the two fields of item 3 into
  // "b9". The Null price is ignored, so DSum is 2 + 4 + 9 = 15 and DAvg over kind 'a' is 6 / 2 =
  // 3. A lookup that matches no row gives Null. The same unknown table yields two messages,
  // because the literal form fails in SQLite itself while the computed one fails inside the
  // function, which adds its own name.
  const Case cases[] = {
      {"DCount('*', 'Items'), DCount('Price', 'Items'), DCount('*', 'Items', \"Kind = 'a'\"), "
       "DCount('*', 'Order Lines')",
       "4|3|2|0"},
      {"DSum('Price', 'Items'), DAvg('Price', 'Items', 'Kind = \"a\"'), DMin('Price', 'Items'), "
       "DMax('Price', '[Items]')",
       "15|3|2|9"},
      {"DFirst('Kind', 'Items'), DLast('Kind', 'Items'), DLookup('Price', 'Items', 'ID = 3'), "
       "DLookup('Price', 'Items', 'ID = 99')",
       "a|b|9|NULL"},
      {"DLookup('Kind & Price', 'Items', 'Price Is Not Null And Kind Like \"b*\"')", "b9"},
      // Literal arguments make one subquery; computed ones a query for every row.
      {"DCount('*', 'Nowhere')", "ERROR: no such table: Nowhere"},
      {"DCount('*', 'Now' & 'here')",
       "ERROR: Bad domain expression (no such table: Nowhere) in function DCount"},
      {"DCount('*', 'Items', 'Kind = ' & \"'a'\")", "2"},
      {"DCount('*', Null)", "ERROR: Invalid use of Null in function DCount"},
  };
  CHECK_CASES(cases);
  // The criterion is built from the current row, so it cannot be fixed once for the whole
  // statement. For kind a, the doubled quotes produce Kind = 'a', which matches two items; kind b
  // also matches two.
  EXPECT_EQ(db_.Run("SELECT Kind, DCount('*', 'Items', 'Kind = ''' & Kind & '''') FROM Items "
                    "GROUP BY Kind"),
            "a|2; b|2");
  // First and Last take the value of the first and last row even when it is Null, so Last is the
  // missing price of item 4, while Count and Sum pass over it.
  EXPECT_EQ(db_.Run("SELECT First(Price), Last(Price), Count(Price), Sum(Price) FROM Items"),
            "2|NULL|3|15");
  // With GROUP BY each group keeps its own first and last row: IDs 1 and 2 for a, 3 and 4 for b.
  EXPECT_EQ(db_.Run("SELECT Kind, First(ID), Last(ID) FROM Items GROUP BY Kind"), "a|1|2; b|3|4");
  // The prices 2 and 4 have the mean 3 and squared deviations adding up to 2. The sample forms
  // divide by n - 1 = 1 and the population forms by n = 2, so Var is 2, VarP is 1 and StDev is the
  // square root of 2.
  EXPECT_EQ(db_.Run("SELECT StDev(Price), StDevP(Price), Var(Price), VarP(Price) FROM Items WHERE "
                    "Kind = 'a'"),
            "1.414213562|1|2|1");
  // A single value leaves n - 1 at zero, so the sample forms give Null where a division would
  // fail, while the population form is a true 0.
  EXPECT_EQ(db_.Run("SELECT StDev(Price), Var(Price), StDevP(Price) FROM Items WHERE ID = 1"),
            "NULL|NULL|0");
  // An aggregate without GROUP BY still returns one row when nothing matches, and these must give
  // Null in it without having seen a value.
  EXPECT_EQ(db_.Run("SELECT StDev(Price), First(Price) FROM Items WHERE ID > 99"), "NULL|NULL");
  // Texts that are no numbers raise an error and are not counted as 0, as SQLite's own sum would
  // do. The message says only "in an aggregate" and does not name Var.
  EXPECT_EQ(db_.Run("SELECT Var(Kind) FROM Items"), "ERROR: Data type mismatch in an aggregate");
}

}  // namespace
