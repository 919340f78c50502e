/*
 * Drives TKivCollection through its Create, Start, Stop and Free calls and checks what its
 * accessors return in between. The configuration has to come first: the error and log components
 * are refused without it, and take their paths and switches from it once CreateCFG and Load have
 * run. An empty place reads as nullptr, so comparing pointers shows both that a component is
 * reused and that it is gone. Each test gets its own registry_, which TearDown empties with the
 * configuration last.
 */
#include "server/core/kiv_collection.h"

#include <gtest/gtest.h>

#include "server/core/kiv_cfg.h"
#include "server/log/kiv_error.h"
#include "shared/kiv_messager.h"
#include "tests/core/app_dir.h"

namespace {

using kivtest::AppDirTest;

class RegistryTest : public AppDirTest {
 protected:
  // Empties every place so that nothing outlives the test.
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT_ ended the body early, so these calls also meet
    // places that were never filled.
    registry_.StopWQ();
    registry_.StopDB();
    registry_.FreeUserLog();
    registry_.FreeSrvLog();
    registry_.FreeError();
    registry_.FreeCFG();
  }
  TKivCollection registry_;
};

TEST_F(RegistryTest, BasePlacesNeedTheConfiguration) {
  EXPECT_FALSE(registry_.CreateError());
  EXPECT_FALSE(registry_.CreateSrvLog());
  EXPECT_FALSE(registry_.CreateUserLog());
  EXPECT_FALSE(registry_.CreateDataWorker());
  EXPECT_EQ(registry_.Error(), nullptr);
  EXPECT_EQ(registry_.SrvLog(), nullptr);
  EXPECT_EQ(registry_.UserLog(), nullptr);
  EXPECT_EQ(registry_.DataWorker(), nullptr);
}

TEST_F(RegistryTest, ComponentsAreMadeFromTheConfiguration) {
  // The ini must be written before Load. SaveUserLog=2 has to switch the user log on, while the 0
  // values must arrive as false in the other components.
  WriteIni("[Sets]\nSaveLog=0\nSaveUserLog=2\nSaveLogError=0\nSuppressMsg=0\n");
  ASSERT_TRUE(registry_.CreateCFG());
  registry_.CFG()->Load();
  ASSERT_TRUE(registry_.CreateError());
  ASSERT_TRUE(registry_.CreateSrvLog());
  ASSERT_TRUE(registry_.CreateUserLog());
  const KivWCFG& w = registry_.CFG()->KivWCFG_;
  EXPECT_EQ(registry_.Error()->ErrorPath, w.ErrorPath);
  EXPECT_EQ(registry_.Error()->ELogPath, w.ELogPath);
  EXPECT_FALSE(registry_.Error()->SaveLogError.load());
  EXPECT_FALSE(registry_.Error()->SuppressMsg.load());
  EXPECT_EQ(registry_.SrvLog()->FileName, w.LogPath);
  EXPECT_FALSE(registry_.SrvLog()->Enabled.load());
  EXPECT_EQ(registry_.UserLog()->FileName, w.ULogPath);
  EXPECT_TRUE(registry_.UserLog()->Enabled.load());
}

TEST_F(RegistryTest, CreateTwiceGivesTheSameComponentAndFreeTwiceIsHarmless) {
  ASSERT_TRUE(registry_.CreateCFG());
  TKivCFG* cfg = registry_.CFG();
  ASSERT_TRUE(registry_.CreateError());
  ASSERT_TRUE(registry_.CreateSrvLog());
  ASSERT_TRUE(registry_.CreateUserLog());
  ASSERT_TRUE(registry_.CreateDBCollection());
  ASSERT_TRUE(registry_.CreateWQCollection());
  TKivError* error = registry_.Error();
  TKivMessager* srv_log = registry_.SrvLog();
  TKivMessager* user_log = registry_.UserLog();
  TKivDBCollection* db = registry_.DBCollection();
  TKivWQCollection* wq = registry_.WQCollection();

  // Creating over a filled place must report success and keep the component, since callers may
  // still hold the earlier pointer.
  EXPECT_TRUE(registry_.CreateCFG());
  EXPECT_TRUE(registry_.CreateError());
  EXPECT_TRUE(registry_.CreateSrvLog());
  EXPECT_TRUE(registry_.CreateUserLog());
  EXPECT_TRUE(registry_.CreateDBCollection());
  EXPECT_TRUE(registry_.CreateWQCollection());
  EXPECT_EQ(registry_.CFG(), cfg);
  EXPECT_EQ(registry_.Error(), error);
  EXPECT_EQ(registry_.SrvLog(), srv_log);
  EXPECT_EQ(registry_.UserLog(), user_log);
  EXPECT_EQ(registry_.DBCollection(), db);
  EXPECT_EQ(registry_.WQCollection(), wq);

  // Round 0 releases the filled places and round 1 finds them empty, yet both must return true.
  // The pointers saved above dangle from here on, so the checks below go through the accessors.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(registry_.FreeWQ());
    EXPECT_TRUE(registry_.FreeWQCollection());
    EXPECT_TRUE(registry_.FreeDataWorker());
    EXPECT_TRUE(registry_.FreeDBCollection());
    EXPECT_TRUE(registry_.FreeUserLog());
    EXPECT_TRUE(registry_.FreeSrvLog());
    EXPECT_TRUE(registry_.FreeError());
    EXPECT_TRUE(registry_.FreeCFG());
  }
  EXPECT_EQ(registry_.CFG(), nullptr);
  EXPECT_EQ(registry_.Error(), nullptr);
  EXPECT_EQ(registry_.SrvLog(), nullptr);
  EXPECT_EQ(registry_.UserLog(), nullptr);
  EXPECT_EQ(registry_.DBCollection(), nullptr);
  EXPECT_EQ(registry_.WQCollection(), nullptr);
}

TEST_F(RegistryTest, StopSequencesAfterAFailedStartReleaseWhatExists) {
  ASSERT_TRUE(registry_.CreateCFG());
  registry_.CFG()->Load();
  ASSERT_TRUE(registry_.CreateError());
  ASSERT_TRUE(registry_.CreateSrvLog());
  ASSERT_TRUE(registry_.CreateUserLog());
  // The program's directory has no engine library, so the database side cannot start.
  EXPECT_FALSE(registry_.StartDB());
  // A failed StartDB still leaves the collection in its place, so the caller has to run the stop
  // sequence after a false result too.
  EXPECT_NE(registry_.DBCollection(), nullptr);
  registry_.StopWQ();
  registry_.StopDB();
  EXPECT_EQ(registry_.DBCollection(), nullptr);
  EXPECT_EQ(registry_.DataWorker(), nullptr);
  EXPECT_EQ(registry_.WQCollection(), nullptr);
  // An id of 0 stands for no queue thread.
  EXPECT_EQ(registry_.WQThreadId(), 0);
  // And again, on empty places.
  registry_.StopWQ();
  registry_.StopDB();
  EXPECT_EQ(registry_.DBCollection(), nullptr);
}

}  // namespace
