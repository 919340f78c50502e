// The queue's limits and the requests nobody waits for, against the stub libraries: a request
// beyond the limits is refused as busy without an error, the server log tells when refusing
// begins and ends; a transport with RouteAliveM makes the server drop, unexecuted, the requests
// whose clients have gone.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/pipeline/queue_controler.h"
#include "server/pipeline/transport_api.h"
#include "shared/sys.h"
#include "tests/pipeline/running_server.h"
#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::Payload;
using kivtest::ServerSetup;
using kivtest::StubDir;
using kivtest::TextReply;

const std::string kAllOk = TextReply('S', "All Ok");

bool HasLine(const std::vector<std::string>& lines, const std::string& pattern) {
  for (const std::string& l : lines) {
    if (kivtest::MatchLines({l}, {pattern}).empty()) return true;
  }
  return false;
}

TEST(QueueControler, RefusesBeyondItsLimitsButAnEmptyQueueTakesAnyOne) {
  struct Case {
    const char* name;
    std::size_t max_requests;
    std::size_t max_bytes;
    std::vector<int> sizes;
    std::vector<TKivOffer> outcomes;
  };
  using O = TKivOffer;
  const Case cases[] = {
      {"requests", 2, 0, {8, 8, 8}, {O::kAdded, O::kAdded, O::kFull}},
      {"bytes", 0, 20, {8, 8, 8}, {O::kAdded, O::kAdded, O::kFull}},
      {"bytes to the limit", 0, 16, {8, 8}, {O::kAdded, O::kAdded}},
      {"a large one alone", 0, 4, {100, 1}, {O::kAdded, O::kFull}},
      {"no limits", 0, 0, std::vector<int>(50, 1000), std::vector<O>(50, O::kAdded)},
      {"no bytes", 1, 0, {0}, {O::kFailed}},
  };
  const std::vector<std::uint8_t> data(1000, 'x');
  for (const Case& c : cases) {
    TKivQueueControler queue;
    queue.SetLimits(c.max_requests, c.max_bytes);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      TKivOffer got = queue.Offer(data.data(), c.sizes[i], 0, 0, 'Q');
      EXPECT_EQ(got, c.outcomes[i]) << c.name << " #" << i;
      if (got == TKivOffer::kAdded) bytes += static_cast<std::size_t>(c.sizes[i]);
    }
    EXPECT_EQ(queue.Bytes(), bytes) << c.name;
    if (queue.DeleteFirst()) {  // room again after the head has gone
      EXPECT_EQ(queue.Offer(data.data(), 1, 0, 0, 'Q'), TKivOffer::kAdded) << c.name;
    }
  }
}

// The fake monotonic clock: the real one plus an offset the test moves on.
std::atomic<long> g_clock_offset_s{0};
int OffsetClock(clockid_t clock, struct timespec* ts) {
  int r = kiv::sys::RealApi().clock_gettime(clock, ts);
  if (clock == CLOCK_MONOTONIC) ts->tv_sec += g_clock_offset_s.load();
  return r;
}

class QueueLimits : public kivtest::RunningServerTest {
 protected:
  void SetUp() override {
    ServerSetup setup;
    setup.engine = StubDir() + "kivdao_stub.so";
    setup.transport = StubDir() + "netlnk2_stub.so";
    setup.extra_ini = "[Limits]\nMaxQueued=3\n";
    StartWith(setup);
    engine_ = std::make_unique<kivtest::EngineStub>(server_->File("kivdao.so"));
    ASSERT_TRUE(engine_->ok());
    kiv::sys::Api().clock_gettime = &OffsetClock;  // no thread reads the clock at this level
    server_->ClearLogs();
  }
  std::unique_ptr<kivtest::EngineStub> engine_;
};

TEST_F(QueueLimits, BeyondTheLimitRequestsAreRefusedAsBusyWithoutErrors) {
  engine_->Set("hold_ms", 300);
  const std::string edit = Payload("update t set a=1");
  ASSERT_EQ(net_->Deliver(edit, 1, 0, 'Q'), 1);
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 1; }));
  // The request in hand counts: it leaves the queue when it is done.
  EXPECT_EQ(net_->Deliver(edit, 1, 1, 'Q'), 1);
  EXPECT_EQ(net_->Deliver(edit, 1, 2, 'Q'), 1);
  EXPECT_EQ(net_->Deliver(edit, 1, 3, 'Q'), kKivReceiveBusy);
  EXPECT_EQ(net_->Deliver("R", 1, 4, 'R'), kKivReceiveBusy);
  engine_->Set("hold_ms", 0);
  ASSERT_EQ(net_->WaitSent(3), 3);
  EXPECT_EQ(server_->ErrLog(), "");  // a refusal at the limits is no error
  std::vector<std::string> lines = server_->LogLines();
  const std::string full =
      "~.* Queue full: requests are refused \\(limits 3 requests, 67108864 bytes\\)";
  EXPECT_TRUE(HasLine(lines, full)) << server_->Log();
  // Queued again at once, but the end of the refusals is told only when they lasted 10 s.
  EXPECT_EQ(net_->Deliver(edit, 1, 5, 'Q'), 1);
  EXPECT_FALSE(HasLine(server_->LogLines(), "~.* Queue takes requests again: .*"));
  g_clock_offset_s = 11;
  ASSERT_EQ(net_->WaitSent(4), 4);
  EXPECT_EQ(net_->Deliver(edit, 1, 6, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(5), 5);
  lines = server_->LogLines();
  EXPECT_TRUE(HasLine(lines, "~.* Queue takes requests again: 2 refused")) << server_->Log();
  int full_lines = 0;
  for (const std::string& l : lines) full_lines += HasLine({l}, full) ? 1 : 0;
  EXPECT_EQ(full_lines, 1);
  for (const kivtest::SentReply& s : net_->AllSent()) EXPECT_EQ(s.bytes, kAllOk);
}

TEST(QueueLimitsConfig, ReadFromLimitsNeverWrittenBack) {
  struct Case {
    const char* name;
    std::string ini;
    std::int32_t requests;
    std::int32_t bytes;
  };
  const Case cases[] = {
      {"defaults", "", 65536, 64 << 20},
      {"set", "[Limits]\nMaxQueued=10\nMaxQueuedBytes=1000\n", 10, 1000},
      {"no limits", "[Limits]\nMaxQueued=0\nMaxQueuedBytes=0\n", 0, 0},
      {"negative", "[Limits]\nMaxQueued=-1\nMaxQueuedBytes=-5\n", 65536, 64 << 20},
  };
  for (const Case& c : cases) {
    ServerSetup setup;
    setup.engine = StubDir() + "kivdao_stub.so";
    setup.transport = StubDir() + "netlnk2_stub.so";
    setup.extra_ini = c.ini;
    kivtest::ServerDir server(setup);
    ASSERT_TRUE(server.Start());
    TKivCFG* cfg = server.registry()->CFG();
    EXPECT_EQ(cfg->Limits.MaxQueued, c.requests) << c.name;
    EXPECT_EQ(cfg->Limits.MaxQueuedBytes, c.bytes) << c.name;
    ASSERT_TRUE(cfg->Save());
    const std::string written = kivtest::ReadAll(server.File("kiv5.ini"));
    if (c.ini.empty()) {
      EXPECT_EQ(written.find("[Limits]"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(written.find(c.ini), std::string::npos) << c.name << ":\n" << written;
    }
    server.Stop();
  }
}

class RouteAlive : public kivtest::RunningServerTest {
 protected:
  void SetUp() override {
    ServerSetup setup;
    setup.engine = StubDir() + "kivdao_stub.so";
    setup.transport = StubDir() + "netlnk2_stub_alive.so";
    setup.save_log = 2;
    StartWith(setup);
    engine_ = std::make_unique<kivtest::EngineStub>(server_->File("kivdao.so"));
    ASSERT_TRUE(engine_->ok());
    server_->ClearLogs();
  }
  std::unique_ptr<kivtest::EngineStub> engine_;
};

// Requests whose client has gone (route1 5 here) are neither executed nor answered and leave no
// error; the others are, in order. At level 2 one line counts each run of skipped requests.
TEST_F(RouteAlive, RequestsNobodyWaitsForAreNotExecuted) {
  net_->Set("dead_route1", 5);
  engine_->Set("hold_ms", 100);  // so that all of them are queued before the first one is done
  const std::string edit = Payload("update t set a=1");
  ASSERT_EQ(net_->Deliver(edit, 1, 0, 'Q'), 1);
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_EQ(net_->Deliver(edit, 5, i, 'Q'), 1);
  ASSERT_EQ(net_->Deliver("R", 5, 3, 'R'), 1);
  ASSERT_EQ(net_->Deliver(edit, 1, 1, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(2), 2);
  engine_->Set("hold_ms", 0);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].route1, 1);
  EXPECT_EQ(sent[0].route2, 0);
  EXPECT_EQ(sent[1].route1, 1);
  EXPECT_EQ(sent[1].route2, 1);
  EXPECT_EQ(engine_->Get("calls_edit"), 2);
  EXPECT_EQ(net_->Get("alive_calls"), 6);
  EXPECT_EQ(server_->ErrLog(), "");
  std::vector<std::string> lines = server_->LogLines();
  int skipped = 0;
  for (const std::string& l : lines)
    skipped += l == "Skipped = 4 requests whose clients are gone or read nothing";
  EXPECT_EQ(skipped, 1) << server_->Log();

  // A run that ends with the queue empty is reported then; at level 1 it is not reported.
  ASSERT_EQ(net_->Deliver(edit, 5, 9, 'Q'), 1);
  ASSERT_TRUE(kivtest::WaitFor([&] { return net_->Get("alive_calls") == 7; }));
  ASSERT_TRUE(kivtest::WaitFor([&] {
    return HasLine(server_->LogLines(),
                   "Skipped = 1 requests whose clients are gone or read nothing");
  }));
  server_->registry()->CFG()->SaveLog.store(1);
  server_->ClearLogs();
  ASSERT_EQ(net_->Deliver(edit, 5, 10, 'Q'), 1);
  ASSERT_EQ(net_->Deliver(edit, 1, 2, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(3), 3);
  EXPECT_FALSE(HasLine(server_->LogLines(), "~Skipped = .*"));
  EXPECT_EQ(engine_->Get("calls_edit"), 3);
}

// An entry that raises gives no answer: the request is executed as without the entry.
TEST_F(RouteAlive, AnEntryThatRaisesCountsAsAlive) {
  net_->Set("alive_throw", 1);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 5, 0, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(1), 1);
  EXPECT_EQ(net_->AllSent()[0].bytes, kAllOk);
  EXPECT_EQ(engine_->Get("calls_edit"), 1);
  EXPECT_EQ(server_->ErrLog(), "");
}

}  // namespace
