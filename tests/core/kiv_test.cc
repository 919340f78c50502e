/*
 * Runs TKiv inside the test process, from a new instance through Start and RenewFlags to Stop.
 * Start builds a registry of components, writes the start banner and fails at the database side,
 * leaving what it has made so far for the tests to inspect; Stop writes the closing lines and
 * drops the registry. The checks combine the return values, the state numbers and texts, and the
 * exact contents of kiv5.log and kiv5.ini.
 */
#include "server/core/kiv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/log/kiv_error.h"
#include "shared/kiv_messager.h"
#include "tests/core/app_dir.h"

namespace {

using kivtest::AppDirTest;
using kivtest::CrLfLines;
using kivtest::ReadAll;

// The program's directory holds kiv5.ini and the catalogue, but no engine library: the server
// cannot get past the database side and ends "Not ready".
class KivTest : public AppDirTest {
 protected:
  // The base must run first, because it checks the directory and fakes the program's path. The
  // catalogue gives 210 an identifier but no message or group, so its log line shows the default
  // texts.
  void SetUp() override {
    AppDirTest::SetUp();
    kivtest::WriteAll(dir_.File("kiv5err.ini"), "[Cod]\n210=DBLIB_LOAD\n");
  }
  std::vector<std::string> LogLines() const { return CrLfLines(ReadAll(dir_.File("kiv5.log"))); }

  TKiv kiv_;
};

const char kStartBanner[] = R"(\*\*\* KIV start \d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)";
const char kDownBanner[] = R"(\*\*\* KIV down \d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)";

TEST_F(KivTest, NewInstanceIsNotReady) {
  // Index 0 is the state, 1 the database flag and 2 the network flag; -1 stands for "Not ready".
  EXPECT_EQ(kiv_.Status(0), -1);
  EXPECT_EQ(kiv_.Status(1), 0);
  EXPECT_EQ(kiv_.Status(2), 0);
  EXPECT_STREQ(kiv_.StateText(), "Not ready");
  EXPECT_EQ(kiv_.Registry(), nullptr);
  EXPECT_EQ(kiv_.WQThreadId(), 0);
  EXPECT_EQ(kiv_.EngineKind(), 0);
}

struct TextCase {
  int state, db, net;
  const char* state_text;
  const char* flag1;
  const char* flag2;
};

// Sets the fields directly, so no server has to run. The last row shows that Status returns odd
// values as they are, while the texts fall back to the negative wording: 2 is not 1, so the
// database text is "DB access denied".
TEST_F(KivTest, StatusAndTexts) {
  const TextCase cases[] = {
      {-1, 0, 0, "Not ready", "DB access denied", "Net error"},
      {0, 1, 0, "Only test", "DB authorized access", "Net error"},
      {1, 1, 1, "Ready", "DB authorized access", "Net activated"},
      {-5, 2, 7, "Not ready", "DB access denied", "Net error"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.state_text);
    kiv_.State = c.state;
    kiv_.DBFlag = c.db;
    kiv_.NetFlag = c.net;
    EXPECT_EQ(kiv_.Status(0), c.state);
    EXPECT_EQ(kiv_.Status(1), c.db);
    EXPECT_EQ(kiv_.Status(2), c.net);
    EXPECT_EQ(kiv_.Status(3), 0);
    EXPECT_EQ(kiv_.Status(-1), 0);
    EXPECT_STREQ(kiv_.StateText(), c.state_text);
    EXPECT_STREQ(kiv_.FlagText(1), c.flag1);
    EXPECT_STREQ(kiv_.FlagText(2), c.flag2);
    EXPECT_STREQ(kiv_.FlagText(0), "???");
    EXPECT_STREQ(kiv_.FlagText(3), "???");
  }
}

TEST_F(KivTest, StartWithoutDatabaseSideStaysNotReadyAndStopReleasesAll) {
  EXPECT_FALSE(kiv_.Start());
  EXPECT_EQ(kiv_.Status(0), -1);
  EXPECT_EQ(kiv_.Status(1), 0);
  EXPECT_EQ(kiv_.Status(2), 0);
  // Valid only until Stop, after which Registry returns null.
  TKivCollection* registry = kiv_.Registry();
  ASSERT_NE(registry, nullptr);
  // What was made before the failing step stays until Stop.
  EXPECT_NE(registry->CFG(), nullptr);
  EXPECT_NE(registry->Error(), nullptr);
  EXPECT_NE(registry->SrvLog(), nullptr);
  EXPECT_NE(registry->UserLog(), nullptr);
  EXPECT_NE(registry->DBCollection(), nullptr);
  EXPECT_EQ(registry->WQCollection(), nullptr);
  EXPECT_EQ(registry->WQ(), nullptr);

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStartBanner))) << lines[0];
  // The test calls Start on its own thread, so that thread's id is the one logged.
  EXPECT_EQ(lines[1], " Main Thread = " + std::to_string(::gettid()));
#ifdef KIV_TEST_HAS_DATA_WORKER
  EXPECT_EQ(ReadAll(dir_.File("kiv5err.log")), "DBLIB_LOAD Unknown source.Unknown error\r\n");
  EXPECT_EQ(registry->Error()->PendingCode(), 210);
#else
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5err.log")));
#endif

  kiv_.Stop();
  EXPECT_EQ(kiv_.Registry(), nullptr);
  EXPECT_EQ(kiv_.Status(0), -1);
  EXPECT_EQ(kiv_.EngineKind(), 0);
  // Two lines from Start and five from Stop: an empty line, two steps, the banner and another
  // empty line.
  lines = LogLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], " WQ down");
  EXPECT_EQ(lines[4], " DB close");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(kDownBanner))) << lines[5];
  EXPECT_EQ(lines[6], "");

  // A second Stop only resets the state: nothing is released or written twice.
  kiv_.State = 1;
  kiv_.Stop();
  EXPECT_EQ(kiv_.Status(0), -1);
  EXPECT_EQ(LogLines().size(), 7u);
}

TEST_F(KivTest, StopWithoutStartWritesNothing) {
  kiv_.Stop();
  kiv_.Stop();
  EXPECT_EQ(kiv_.Status(0), -1);
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
  // Without a registry there is no log to write to, and the call must still be harmless.
  kiv_.WriteLog("nowhere");
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
}

TEST_F(KivTest, SecondStartChangesNothing) {
  EXPECT_FALSE(kiv_.Start());
  TKivCollection* registry = kiv_.Registry();
  EXPECT_FALSE(kiv_.Start());
  // The second call fails like the first, but it keeps the registry and adds no second banner.
  EXPECT_EQ(kiv_.Registry(), registry);
  EXPECT_EQ(LogLines().size(), 2u);
  kiv_.Stop();
}

TEST_F(KivTest, SaveLogZeroWritesNoBannerButRenewFlagsWritesItsLines) {
  WriteIni("; operator's comment\n[Sets]\nSaveLog=0\n[Test]\nName=a.sql\n");
  EXPECT_FALSE(kiv_.Start());
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));

  TKivCFG* cfg = kiv_.Registry()->CFG();
  // Changing the configuration alone does not touch the running logs; RenewFlags passes the values
  // on and saves them to kiv5.ini.
  cfg->SaveUserLog = 2;
  cfg->SaveLogError = false;
  cfg->SuppressMsg = false;
  EXPECT_TRUE(kiv_.RenewFlags());
  // These three lines are written even though SaveLog is 0, unlike the banners.
  EXPECT_EQ(ReadAll(dir_.File("kiv5.log")), "***\r\nFlags get renewed\r\n***\r\n");
  EXPECT_FALSE(kiv_.Registry()->SrvLog()->Enabled.load());
  EXPECT_TRUE(kiv_.Registry()->UserLog()->Enabled.load());
  EXPECT_FALSE(kiv_.Registry()->Error()->SaveLogError.load());
  EXPECT_FALSE(kiv_.Registry()->Error()->SuppressMsg.load());
  // SaveLog keeps its place and the four absent keys follow it, ahead of [Test]. The comment and
  // the foreign section stay as they were.
  EXPECT_EQ(ReadAll(dir_.File("kiv5.ini")),
            "; operator's comment\n[Sets]\nSaveLog=0\nNet=1\nSaveUserLog=2\nSaveLogError=0\n"
            "SuppressMsg=0\n[Test]\nName=a.sql\n");

  kiv_.Stop();
  // Still the three lines from RenewFlags, so Stop wrote nothing with the log off.
  EXPECT_EQ(CrLfLines(ReadAll(dir_.File("kiv5.log"))).size(), 3u);
}

TEST_F(KivTest, RenewFlagsSwitchesTheServerLogOn) {
  WriteIni("[Sets]\nSaveLog=0\n");
  EXPECT_FALSE(kiv_.Start());
  kiv_.Registry()->CFG()->SaveLog = 2;
  EXPECT_TRUE(kiv_.RenewFlags());
  kiv_.Stop();
  std::vector<std::string> lines = LogLines();
  // Three lines from RenewFlags plus five from Stop. The start banner is absent because the log
  // was off during Start.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "***");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], " WQ down");
}

TEST_F(KivTest, RenewFlagsWithoutRegistryDoesNothing) {
  // Having nothing to renew counts as success, and no file is created.
  EXPECT_TRUE(kiv_.RenewFlags());
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.ini")));
  EXPECT_FALSE(kivtest::Exists(dir_.File("kiv5.log")));
}

TEST_F(KivTest, RenewFlagsReportsAnUnwritableIni) {
  EXPECT_FALSE(kiv_.Start());
  // Redirected after Start, so that the save is the step that fails.
  kiv_.Registry()->CFG()->KivWCFG_.IniPath = dir_.File("no/such/dir/kiv5.ini");
  EXPECT_FALSE(kiv_.RenewFlags());
  kiv_.Stop();
}

}  // namespace
