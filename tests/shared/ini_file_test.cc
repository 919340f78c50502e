/*
 * Checks how INI text is parsed, how typed reads fall back to the caller's default, and how edits
 * reach the disk. The tests use real files in a temporary directory, in most cases written byte
 * for byte and then read with Load before values are queried. The saving tests call the Write
 * methods, then Save, and compare the whole resulting file, so a change in order, spacing or line
 * ends shows up.
 */
#include "shared/ini_file.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using kiv::IniFile;
using kivtest::ReadAll;
using kivtest::TempDir;
using kivtest::WriteAll;

TEST(IniFileTest, MissingFileGivesDefaults) {
  TempDir dir;
  IniFile ini(dir.File("absent.ini"));
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(ini.ReadString("login", "DB", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("Sets", "SaveLog", 7), 7);
  EXPECT_TRUE(ini.ReadBool("Sets", "Net", true));
}

TEST(IniFileTest, NamesIgnoreCaseAndBlanksAndQuotes) {
  TempDir dir;
  WriteAll(dir.File("a.ini"),
           "; comment\r\n[ LOGIN ]\r\n  db =  /data/shop.db  \r\n[sets]\r\nsavelog=2\r\n"
           "Quoted=\"  spaced  \"\r\nsingle='x'\r\nhalf=\"x\r\n");
  IniFile ini(dir.File("a.ini"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadString("Login", "DB", ""), "/data/shop.db");
  EXPECT_EQ(ini.ReadInteger("SETS", "SaveLog", 1), 2);
  // Blanks outside the quotes are trimmed, those inside are kept.
  EXPECT_EQ(ini.ReadString("Sets", "quoted", ""), "  spaced  ");
  EXPECT_EQ(ini.ReadString("Sets", "single", ""), "x");
  // A lone opening quote has no partner to strip, so it stays part of the value.
  EXPECT_EQ(ini.ReadString("Sets", "half", ""), "\"x");
}

TEST(IniFileTest, FirstSectionAndFirstKeyWin) {
  TempDir dir;
  // [S] repeats [s] because case is ignored, so j=4 can't be reached and its lookup gives the
  // default 0.
  WriteAll(dir.File("a.ini"), "[s]\nk=1\nk=2\n[S]\nk=3\nj=4\n");
  IniFile ini(dir.File("a.ini"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadInteger("s", "k", 0), 1);
  EXPECT_EQ(ini.ReadInteger("s", "j", 0), 0);  // only the first [s] is searched
}

struct IntCase {
  const char* text;
  // No case parses to 99, so that result can only mean the default was used.
  int32_t expected;  // with default 99
};

class IniIntegerTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniIntegerTest, ParsesDecimalOrGivesDefault) {
  TempDir dir;
  WriteAll(dir.File("a.ini"), std::string("[s]\nk=") + GetParam().text + "\n");
  IniFile ini(dir.File("a.ini"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadInteger("s", "k", 99), GetParam().expected) << GetParam().text;
}

// The text is trimmed and unquoted before conversion. Trailing characters reject the whole value,
// so "12abc" is not 12. 2147483648 is one above the int32_t maximum and gives the default instead
// of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniIntegerTest,
    ::testing::Values(IntCase{"0", 0}, IntCase{"7", 7}, IntCase{"-1", -1}, IntCase{"+5", 5},
                      IntCase{" 12 ", 12}, IntCase{"\"3\"", 3}, IntCase{"", 99}, IntCase{"abc", 99},
                      IntCase{"12abc", 99}, IntCase{"1.5", 99}, IntCase{"0x10", 99},
                      IntCase{"-", 99}, IntCase{"2147483647", 2147483647},
                      IntCase{"-2147483648", -2147483647 - 1}, IntCase{"2147483648", 99},
                      IntCase{"99999999999999999999", 99}));

TEST(IniFileTest, SaveKeepsForeignLinesAndAddsKeys) {
  TempDir dir;
  const std::string original =
      "; the server's settings\r\n[login]\r\nDB=/x.db\r\n\r\n[Sets]\r\nSaveLog=1\r\n"
      "garbage line without equals\r\n\r\n; next\r\n[Files]\r\nLog=a.log\r\n";
  WriteAll(dir.File("a.ini"), original);
  IniFile ini(dir.File("a.ini"));
  ASSERT_TRUE(ini.Load());
  ini.WriteInteger("sets", "SaveLog", 2);
  ini.WriteBool("Sets", "SaveLogError", false);
  ini.WriteString("New", "k", "v\nw");
  ASSERT_TRUE(ini.Save());
  // SaveLog changes in place and the header keeps its spelling. SaveLogError goes after the
  // section's last key, ahead of the garbage line. The new section lands at the end with the
  // file's CRLF line ends, and the line break in "v\nw" becomes a blank so the value stays on one
  // line.
  EXPECT_EQ(ReadAll(dir.File("a.ini")),
            "; the server's settings\r\n[login]\r\nDB=/x.db\r\n\r\n[Sets]\r\nSaveLog=2\r\n"
            "SaveLogError=0\r\ngarbage line without equals\r\n\r\n; next\r\n[Files]\r\n"
            "Log=a.log\r\n[New]\r\nk=v w\r\n");
}

TEST(IniFileTest, SaveCreatesMissingFile) {
  TempDir dir;
  IniFile ini(dir.File("new.ini"));
  EXPECT_FALSE(ini.Load());
  ini.WriteInteger("Sets", "Net", 1);
  ASSERT_TRUE(ini.Save());
  // With no existing file to follow, lines end in a plain \n.
  EXPECT_EQ(ReadAll(dir.File("new.ini")), "[Sets]\nNet=1\n");
}

TEST(IniFileTest, SaveFailsInMissingDirectory) {
  TempDir dir;
  IniFile ini(dir.File("no/such/dir/x.ini"));
  ini.WriteInteger("Sets", "Net", 1);
  EXPECT_FALSE(ini.Save());
}

TEST(IniFileTest, HostileContentIsReadSafely) {
  TempDir dir;
  std::string text = "[s]\nlong=" + std::string(100000, 'x') + "\n";
  // The length counts 4 bytes of "bin=", 4 raw bytes, 6 of " value" and the line end, 15 in all;
  // the value read back is the middle 10.
  text += std::string("bin=\x01\xff\xfe\x80 value\n", 15);
  text += "[unterminated\n=novalue\n[s2]\nlast=1";  // no final line end
  WriteAll(dir.File("a.ini"), text);
  IniFile ini(dir.File("a.ini"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadString("s", "long", "").size(), 100000u);
  EXPECT_EQ(ini.ReadString("s", "bin", ""), std::string("\x01\xff\xfe\x80 value", 10));
  EXPECT_EQ(ini.ReadInteger("s2", "last", 0), 1);
  // An empty key gives the default even though the text has a line with nothing before its equals
  // sign.
  EXPECT_EQ(ini.ReadString("s", "", "d"), "d");
}

}  // namespace
