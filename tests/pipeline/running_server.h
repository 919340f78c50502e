// RunningServerTest: a fixture whose server runs in a directory of its own with the stub
// transport (tests/stubs), through which a test delivers requests and reads the replies sent.
// Notes the allocator's live blocks before the server starts, so a test can check that every
// request and reply block was released again.
#ifndef KIV_TESTS_PIPELINE_RUNNING_SERVER_H_
#define KIV_TESTS_PIPELINE_RUNNING_SERVER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "shared/kiv_alloc.h"
#include "tests/stubs/server_fixture.h"

namespace kivtest {

class RunningServerTest : public ::testing::Test {
 protected:
  // Makes the directory from `setup` (whose transport must be the stub), opens the stub and
  // starts the server; fails the test unless the server comes up "Ready".
  void StartWith(const ServerSetup& setup) {
    live_baseline_ = kiv::alloc_testing::LiveBlocks();
    server_ = std::make_unique<ServerDir>(setup);
    net_ = std::make_unique<NetStub>(server_->File("netlnk2.so"));
    ASSERT_TRUE(net_->ok());
    ASSERT_TRUE(server_->Start());
    ASSERT_STREQ(server_->kiv().StateText(), "Ready");
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Stop();
  }

  std::int64_t live_baseline_ = 0;
  std::unique_ptr<ServerDir> server_;
  std::unique_ptr<NetStub> net_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_PIPELINE_RUNNING_SERVER_H_
