/*
 * Checks how TKivCFG turns kiv5.ini into settings and paths, and how it writes the settings back.
 * A test writes the file into the fixture's temporary directory, calls Load, ReloadLogSets or
 * Save, and compares the public fields or the file's bytes with what is expected. Load comes first
 * in each test, because it sets the paths, IniPath among them, that the later calls work with.
 * Failing opens and a changed environment are simulated by replacing single functions in
 * kiv::sys::Api().
 */
#include "server/core/kiv_cfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/core/app_dir.h"

namespace {

using kivtest::AppDirTest;
using kivtest::ReadAll;

// "@" in an expected path stands for the program's directory without its trailing "/".
std::string At(const std::string& dir, const std::string& pattern) {
  // With dir "/tmp/a", "@/kiv5.log" becomes "/tmp/a/kiv5.log"; a pattern without "@" comes back
  // unchanged.
  std::string out;
  for (char c : pattern) {
    if (c == '@')
      out += dir;
    else
      out += c;
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so cfg_ and the directory start fresh.
// Load is left to the test body, which runs after SetUp has placed the program and can write the
// file first.
class CfgTest : public AppDirTest {
 protected:
  TKivCFG cfg_;
};

TEST_F(CfgTest, NoFileGivesDefaultsBesideTheProgram) {
  // An absent kiv5.ini is no error: Load succeeds and the defaults apply.
  ASSERT_TRUE(cfg_.Load());
  const KivWCFG& w = cfg_.KivWCFG_;
  EXPECT_EQ(w.AppDir, AppDir());
  EXPECT_EQ(w.IniPath, AppDir() + "kiv5.ini");
  // SrvDir falls back to the program's directory without the trailing "/", unlike AppDir, which
  // has it.
  EXPECT_EQ(w.SrvDir, dir_.path());
  EXPECT_EQ(w.DBLibPath, AppDir() + "kivdao.so");
  EXPECT_EQ(w.TrptPath, AppDir() + "netlnk2.so");
  EXPECT_EQ(w.ErrorPath, AppDir() + "kiv5err.ini");
  EXPECT_EQ(w.LogPath, AppDir() + "kiv5.log");
  EXPECT_EQ(w.ULogPath, AppDir() + "kiv5user.log");
  EXPECT_EQ(w.ELogPath, AppDir() + "kiv5err.log");
  EXPECT_TRUE(cfg_.Net);
  EXPECT_EQ(cfg_.SaveLog.load(), 1);
  EXPECT_EQ(cfg_.SaveUserLog.load(), 0);
  EXPECT_TRUE(cfg_.SaveLogError.load());
  EXPECT_TRUE(cfg_.SuppressMsg.load());
  EXPECT_EQ(cfg_.DBConnect.DB, "");
  EXPECT_EQ(w.DBComment, "");
  // Loading writes nothing.
  EXPECT_FALSE(kivtest::Exists(w.IniPath));
}

// One row of the table below. An empty string is a real expectation (the field must be empty);
// only nullptr skips the check.
struct LoadCase {
  const char* name;
  const char* ini;
  // Expected values; nullptr means "not checked". "@" is the program's directory.
  const char* db_lib;
  const char* error;
  const char* trpt;
  const char* log;
  const char* db;
  const char* comment;
  // These last three are compared in every case, so a row must give the defaults 1, 0 and true for
  // switches its text leaves out.
  int save_log;
  int save_user_log;
  bool save_log_error;
};

// Lets GoogleTest print a failing row by its name instead of its raw bytes. It has to stay in
// LoadCase's namespace to be found.
std::ostream& operator<<(std::ostream& out, const LoadCase& c) { return out << c.name; }

class CfgLoadTest : public CfgTest, public ::testing::WithParamInterface<LoadCase> {};

// The file must be written before Load, which is the only step that reads it here.
TEST_P(CfgLoadTest, Values) {
  const LoadCase& c = GetParam();
  WriteIni(c.ini);
  ASSERT_TRUE(cfg_.Load());
  const KivWCFG& w = cfg_.KivWCFG_;
  const std::string& d = dir_.path();
  if (c.db_lib) {
    EXPECT_EQ(w.DBLibPath, At(d, c.db_lib));
  }
  if (c.error) {
    EXPECT_EQ(w.ErrorPath, At(d, c.error));
  }
  if (c.trpt) {
    EXPECT_EQ(w.TrptPath, At(d, c.trpt));
  }
  if (c.log) {
    EXPECT_EQ(w.LogPath, At(d, c.log));
  }
  if (c.db) {
    EXPECT_EQ(cfg_.DBConnect.DB, At(d, c.db));
  }
  if (c.comment) {
    EXPECT_EQ(w.DBComment, At(d, c.comment));
  }
  EXPECT_EQ(cfg_.SaveLog.load(), c.save_log);
  EXPECT_EQ(cfg_.SaveUserLog.load(), c.save_user_log);
  EXPECT_EQ(cfg_.SaveLogError.load(), c.save_log_error);
}

// Paths/Srv counts only with Net=0, and then it moves the library and the error catalogue but not
// the log, while TrptPath becomes empty. A number must be valid as a whole: "2x" gives the default
// 0, not 2, and 99999999999 gives the default 1, yet -7 is taken as it is. The comment falls back
// to the resolved database path when [comments] has no usable DB. The names become parts of test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CfgLoadTest,
    ::testing::Values(
        LoadCase{"NetOffWithSrv", "[Sets]\nNet=0\n[Paths]\nSrv=/srv/kiv\n[Files]\nTrpt=t.so\n",
                 "/srv/kiv/kivdao.so", "/srv/kiv/kiv5err.ini", "", "@/kiv5.log", "", "", 1, 0,
                 true},
        LoadCase{"NetOffWithoutSrv", "[Sets]\nNet=0\n", "@/kivdao.so", "@/kiv5err.ini", "",
                 "@/kiv5.log", nullptr, nullptr, 1, 0, true},
        // Values are used unchanged: a trailing "/" doubles the separator.
        LoadCase{"SrvWithTrailingSlash", "[Sets]\nNet=0\n[Paths]\nSrv=/srv/kiv/\n",
                 "/srv/kiv//kivdao.so", "/srv/kiv//kiv5err.ini", "", nullptr, nullptr, nullptr, 1,
                 0, true},
        LoadCase{"NetOnIgnoresSrv",
                 "[Paths]\nSrv=/srv/kiv\n[Files]\nDBLib=dao2.so\nTrpt=net9.so\nError=e.ini\n"
                 "Log=a.log\n",
                 "@/dao2.so", "@/e.ini", "@/net9.so", "@/a.log", nullptr, nullptr, 1, 0, true},
        LoadCase{"InvalidIntegersGiveDefaults",
                 "[Sets]\nNet=yes\nSaveLog=abc\nSaveUserLog=2x\nSaveLogError=\n"
                 "SuppressMsg=0x1\n",
                 "@/kivdao.so", nullptr, "@/netlnk2.so", nullptr, nullptr, nullptr, 1, 0, true},
        LoadCase{"IntegerOutOfRangeGivesDefault", "[Sets]\nSaveLog=99999999999\nSaveUserLog=-7\n",
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, -7, true},
        LoadCase{"NamesIgnoreCase", "[SETS]\nsavelog=2\nSAVEUSERLOG=1\nsavelogerror=0\n", nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, 2, 1, false},
        LoadCase{"SaveLogSeven", "[Sets]\nSaveLog=7\n", nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, 7, 0, true},
        LoadCase{"CommentsWithoutDB", "[login]\nDB=/data/shop.db\n[comments]\nOther=x\n", nullptr,
                 nullptr, nullptr, nullptr, "/data/shop.db", "/data/shop.db", 1, 0, true},
        LoadCase{"CommentsWithDB", "[login]\nDB=/data/shop.db\n[comments]\nDB=Shop\n", nullptr,
                 nullptr, nullptr, nullptr, "/data/shop.db", "Shop", 1, 0, true},
        // A relative database path lies beside the program, whatever the working directory.
        LoadCase{"RelativeDBBesideProgram", "[login]\nDB=data/shop.db\n", nullptr, nullptr, nullptr,
                 nullptr, "@/data/shop.db", "@/data/shop.db", 1, 0, true},
        LoadCase{"EmptyDBStaysEmpty", "[login]\nDB=\n[comments]\nDB=\n", nullptr, nullptr, nullptr,
                 nullptr, "", "", 1, 0, true},
        // An absolute path is used as written, in both layouts; a name keeps its directory.
        LoadCase{"AbsolutePathsAsWritten",
                 "[Files]\nDBLib=/usr/lib/kiv5/kivdao.so\nTrpt=/usr/lib/kiv5/netlnk2.so\n"
                 "Error=/etc/kiv5/kiv5err.ini\nLog=/var/log/kiv5/kiv5.log\n",
                 "/usr/lib/kiv5/kivdao.so", "/etc/kiv5/kiv5err.ini", "/usr/lib/kiv5/netlnk2.so",
                 "/var/log/kiv5/kiv5.log", nullptr, nullptr, 1, 0, true},
        LoadCase{"AbsolutePathsWithNetOff",
                 "[Sets]\nNet=0\n[Paths]\nSrv=/srv/kiv\n[Files]\nDBLib=/usr/lib/kiv5/kivdao.so\n"
                 "Error=e.ini\n",
                 "/usr/lib/kiv5/kivdao.so", "/srv/kiv/e.ini", "", nullptr, nullptr, nullptr, 1, 0,
                 true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// Fault-injection fixture: kiv5.ini exists but cannot be opened for reading.
int RefuseReadingIni(const char* path, int flags, mode_t mode) {
  std::string p(path);
  // O_RDONLY is 0, so it can't be tested as a bit; the access mode has to be masked out first. The
  // size check keeps substr from throwing on paths shorter than the eight characters of
  // "kiv5.ini".
  if ((flags & O_ACCMODE) == O_RDONLY && p.size() >= 8 && p.substr(p.size() - 8) == "kiv5.ini")
    return -1;
  // Other files and opens for writing go to the real function. Calling through Api() instead would
  // come back here without end while this replacement is installed.
  return kiv::sys::RealApi().open(path, flags, mode);
}

TEST_F(CfgTest, UserAndErrorLogPathsAsWritten) {
  // ULog is absolute and stays as written; ELog is relative and gets the program's directory in
  // front, its own "logs/" kept.
  WriteIni("[Files]\nULog=/var/log/kiv5/kiv5user.log\nELog=logs/kiv5err.log\n");
  ASSERT_TRUE(cfg_.Load());
  EXPECT_EQ(cfg_.KivWCFG_.ULogPath, "/var/log/kiv5/kiv5user.log");
  EXPECT_EQ(cfg_.KivWCFG_.ELogPath, AppDir() + "logs/kiv5err.log");
}

// The configuration directory of kiv5 --config (through KIV5_CONFIG_DIR) holds kiv5.ini; the
// names in it still lie beside the program.
const char* g_config_dir = nullptr;
// Only the one variable is replaced. The value comes through g_config_dir because a plain function
// can't capture the test's local strings.
const char* FakeGetenv(const char* name) {
  if (std::string(name) == kiv::sys::kConfigDirVariable) return g_config_dir;
  return kiv::sys::RealApi().getenv(name);
}

TEST_F(CfgTest, ConfigurationDirectoryHoldsTheFile) {
  kivtest::TempDir config;
  kivtest::WriteAll(config.File("kiv5.ini"),
                    "[login]\nDB=shop.db\n[Sets]\nSaveLog=2\n[Files]\nLog=/elsewhere/kiv5.log\n");
  // A decoy beside the program: reading it by mistake would give SaveLog 0 instead of 2.
  WriteIni("[Sets]\nSaveLog=0\n");
  // With and without the trailing "/".
  for (const std::string& value : {config.path(), config.path() + "/"}) {
    // The pointer borrows from `value`, whose list lives only as long as the loop, so g_config_dir
    // is set anew before the Load that follows.
    g_config_dir = value.c_str();
    kiv::sys::Api().getenv = FakeGetenv;
    TKivCFG cfg;
    ASSERT_TRUE(cfg.Load());
    // Both spellings must give the same path, so the separator is added only where it is missing.
    EXPECT_EQ(cfg.KivWCFG_.IniPath, config.File("kiv5.ini"));
    EXPECT_EQ(cfg.KivWCFG_.AppDir, AppDir());
    EXPECT_EQ(cfg.SaveLog.load(), 2);
    EXPECT_EQ(cfg.DBConnect.DB, AppDir() + "shop.db");
    EXPECT_EQ(cfg.KivWCFG_.LogPath, "/elsewhere/kiv5.log");
    EXPECT_EQ(cfg.KivWCFG_.DBLibPath, AppDir() + "kivdao.so");
  }
  // An empty variable counts as none: the program's directory again.
  g_config_dir = "";
  TKivCFG cfg;
  ASSERT_TRUE(cfg.Load());
  EXPECT_EQ(cfg.KivWCFG_.IniPath, AppDir() + "kiv5.ini");
  // The 0 comes from the decoy file, as the default would be 1.
  EXPECT_EQ(cfg.SaveLog.load(), 0);
}

// Reloading (SIGHUP) reads the four log switches anew and nothing else; a file that cannot be
// read keeps the levels in force, an absent one gives the defaults.
TEST_F(CfgTest, ReloadReadsOnlyTheLogSwitches) {
  WriteIni("[login]\nDB=a.db\n[Sets]\nNet=1\nSaveLog=1\nSaveUserLog=0\n[Files]\nLog=a.log\n");
  ASSERT_TRUE(cfg_.Load());
  // Every value differs from the first file, so a setting that was wrongly reloaded, or wrongly
  // left alone, shows up.
  WriteIni(
      "[login]\nDB=b.db\n[Sets]\nNet=0\nSaveLog=2\nSaveUserLog=2\nSaveLogError=0\n"
      "SuppressMsg=0\n[Files]\nLog=b.log\n");
  ASSERT_TRUE(cfg_.ReloadLogSets());
  EXPECT_EQ(cfg_.SaveLog.load(), 2);
  EXPECT_EQ(cfg_.SaveUserLog.load(), 2);
  EXPECT_FALSE(cfg_.SaveLogError.load());
  EXPECT_FALSE(cfg_.SuppressMsg.load());
  // Net, the database and the log path still come from the first file, as only Load may change
  // them.
  EXPECT_TRUE(cfg_.Net);
  EXPECT_EQ(cfg_.DBConnect.DB, AppDir() + "a.db");
  EXPECT_EQ(cfg_.KivWCFG_.LogPath, AppDir() + "a.log");

  kiv::sys::Api().open = RefuseReadingIni;
  EXPECT_FALSE(cfg_.ReloadLogSets());
  // The real open must be back before the next step, or an absent file could not be told from one
  // that can't be read.
  kiv::sys::Api().open = kiv::sys::RealApi().open;
  EXPECT_EQ(cfg_.SaveLog.load(), 2);

  std::filesystem::remove(dir_.File("kiv5.ini"));
  EXPECT_TRUE(cfg_.ReloadLogSets());
  // The level drops from 2 to the default 1: an absent file resets the switches, where an
  // unreadable one left them.
  EXPECT_EQ(cfg_.SaveLog.load(), 1);
  EXPECT_EQ(cfg_.SaveUserLog.load(), 0);
  EXPECT_TRUE(cfg_.SaveLogError.load());
}

TEST_F(CfgTest, SaveKeepsForeignLinesAndWritesAllFiveKeys) {
  const std::string head =
      "; kiv5 settings, kept by the operator\r\n"
      "[login]\r\n"
      "DB=/data/shop.db\r\n"
      "\r\n"
      "[Sets]\r\n"
      "; the level the operator chose\r\n"
      "SaveLog=1\r\n";
  // The blank line opens the tail, so added keys are expected directly after the last key of
  // [Sets] and before that line.
  const std::string tail =
      "\r\n"
      "[Test]\r\n"
      "Name=first.sql ; self-test file\r\n"
      "[comments]\r\n"
      "DB=Shop\r\n";
  WriteIni(head + tail);
  ASSERT_TRUE(cfg_.Load());
  // Save writes what the fields hold now; SuppressMsg is left at its default to show that an
  // untouched key is written too.
  cfg_.Net = false;
  cfg_.SaveLog = 2;
  cfg_.SaveUserLog = 1;
  cfg_.SaveLogError = false;
  ASSERT_TRUE(cfg_.Save());

  const std::string saved = ReadAll(dir_.File("kiv5.ini"));
  // SaveLog=1 is cut from the head and replaced in place by SaveLog=2, and the four keys the file
  // lacked follow it. The new lines end in "\r\n" like the rest of the file.
  const std::string expected = head.substr(0, head.size() - std::string("SaveLog=1\r\n").size()) +
                               "SaveLog=2\r\nNet=0\r\nSaveUserLog=1\r\nSaveLogError=0\r\n"
                               "SuppressMsg=1\r\n" +
                               tail;
  EXPECT_EQ(saved, expected);

  // A second object reads the result, which shows that the written form loads back to the same
  // values and that [comments] survived.
  TKivCFG again;
  ASSERT_TRUE(again.Load());
  EXPECT_FALSE(again.Net);
  EXPECT_EQ(again.SaveLog.load(), 2);
  EXPECT_EQ(again.SaveUserLog.load(), 1);
  EXPECT_FALSE(again.SaveLogError.load());
  EXPECT_TRUE(again.SuppressMsg.load());
  EXPECT_EQ(again.KivWCFG_.DBComment, "Shop");
}

TEST_F(CfgTest, SaveCreatesAbsentFile) {
  ASSERT_TRUE(cfg_.Load());
  ASSERT_TRUE(cfg_.Save());
  // A new file gets only [Sets] and its five keys, with plain "\n" line ends, as there is no
  // existing style to follow.
  EXPECT_EQ(ReadAll(dir_.File("kiv5.ini")),
            "[Sets]\nNet=1\nSaveLog=1\nSaveUserLog=0\nSaveLogError=1\nSuppressMsg=1\n");
}

TEST_F(CfgTest, SaveLeavesAnUnreadableFileAlone) {
  const std::string original = "[login]\nDB=/data/shop.db\n[Sets]\nSaveLog=1\n";
  WriteIni(original);
  ASSERT_TRUE(cfg_.Load());
  // Save needs the old text to keep foreign lines. If it can't read that text it must fail, since
  // writing anyway would lose the [login] section.
  kiv::sys::Api().open = RefuseReadingIni;
  EXPECT_FALSE(cfg_.Save());
  kiv::sys::Api().open = kiv::sys::RealApi().open;
  EXPECT_EQ(ReadAll(dir_.File("kiv5.ini")), original);
}

TEST_F(CfgTest, SaveIntoMissingDirectoryFails) {
  ASSERT_TRUE(cfg_.Load());
  // IniPath is changed after Load, because Load sets it; Save then has to report that the file
  // can't be created.
  cfg_.KivWCFG_.IniPath = dir_.File("no/such/dir/kiv5.ini");
  EXPECT_FALSE(cfg_.Save());
}

TEST_F(CfgTest, BadInputIsReadWithDefaultsWhereUnusable) {
  std::string junk;
  // All byte values but zero, leaving out line ends, "[" and "=", so that the junk stays one line
  // that is neither a section nor a key.
  for (int i = 1; i < 256; ++i)
    if (i != '\n' && i != '\r' && i != '[' && i != '=') junk += static_cast<char>(i);
  // A value of about 200000 characters must come back whole, without a length limit cutting it.
  const std::string long_db = "/data/" + std::string(200000, 'x') + ".db";
  // Mixes a valid UTF-8 character with the lone bytes E9 and FF; the value must come back byte for
  // byte, without conversion.
  const std::string high = "/data/\xc3\xa9t\xe9\xff.db";
  // A byte order mark, an unclosed section, lines with only "=" and a line of 1048576 characters
  // come before or between usable keys. SaveLog=\xff is no number and gives 1, while SaveUserLog=2
  // right after it still counts, so a bad line spoils only itself.
  WriteIni("\xef\xbb\xbfgarbage before any section\n" + junk + "\n[unterminated\n=\n==\n" +
           "[Sets]\n" + std::string(1 << 20, 'z') + "\nSaveLog=\xff\nSaveUserLog=2\n" +
           "[login]\nDB=" + long_db + "\n[comments]\nDB=" + high + "\n[Files]\nLog=last.log");
  ASSERT_TRUE(cfg_.Load());
  EXPECT_EQ(cfg_.SaveLog.load(), 1);
  EXPECT_EQ(cfg_.SaveUserLog.load(), 2);
  EXPECT_EQ(cfg_.DBConnect.DB, long_db);
  EXPECT_EQ(cfg_.KivWCFG_.DBComment, high);
  // The last line has no line end and is still read.
  EXPECT_EQ(cfg_.KivWCFG_.LogPath, AppDir() + "last.log");
}

}  // namespace
