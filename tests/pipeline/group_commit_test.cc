// Group commit in the pipeline, on the stub engine (kivdao_stub_group.so exports _GroupDBDAO;
// kivdao_stub.so does not) and the stub transport: which requests form a group and which end
// one, replies held until the group's flush and then sent in order, a failed flush answering
// every "All Ok" of its group with error 610, an engine library without the export or that
// refuses to group, the setting that switches grouping off, a shut-down with a group in hand,
// and a self-test that waits for the group.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/pipeline/query_executor.h"
#include "tests/pipeline/running_server.h"
#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::ErrLogCodes;
using kivtest::Payload;
using kivtest::ServerSetup;
using kivtest::StubDir;
using kivtest::TextReply;

const std::string kAllOk = TextReply('S', "All Ok");

class GroupCommit : public kivtest::RunningServerTest {
 protected:
  void StartServer(const std::string& engine = "kivdao_stub_group.so", int save_log = 1,
                   const std::string& extra_ini = "") {
    ServerSetup setup;
    setup.engine = StubDir() + engine;
    setup.transport = StubDir() + "netlnk2_stub.so";
    setup.save_log = save_log;
    setup.extra_ini = extra_ini;
    StartWith(setup);
    if (HasFatalFailure()) return;
    engine_ = std::make_unique<kivtest::EngineStub>(server_->File("kivdao.so"));
    ASSERT_TRUE(engine_->ok());
  }
  // Holds the first edit in the engine, so that what is delivered next waits in the queue
  // behind it; Release lets it go.
  void HoldFirstEdit() {
    engine_->Set("gate", 1);
    ASSERT_EQ(net_->Deliver(Payload("update t set a=0"), 0, 0, 'Q'), 1);
    ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 1; }));
  }
  void Release() { engine_->Set("gate", 0); }
  // Delivers requests on route 0 with the numbers from `first` on: "E" an edit, "F" an edit
  // that the engine fails (it must be the edit call `fail_call`), "R" an information request,
  // "S" a read, "X" a script.
  void Deliver(const std::string& kinds, int first) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const auto n = static_cast<std::uint16_t>(first + static_cast<int>(i));
      const std::string id = std::to_string(n);
      switch (kinds[i]) {
        case 'E':
        case 'F':
          ASSERT_EQ(net_->Deliver(Payload("ann", "update t set a=" + id), 0, n, 'Q'), 1);
          break;
        case 'R':
          ASSERT_EQ(net_->Deliver("R", 0, n, 'R'), 1);
          break;
        case 'S':
          ASSERT_EQ(net_->Deliver(Payload("select a from t where a=" + id), 0, n, 'Q'), 1);
          break;
        case 'X':
          ASSERT_EQ(net_->Deliver(Payload("script update t set a=" + id), 0, n, 'Q'), 1);
          break;
      }
    }
  }
  // Waits until the server log holds `count` Send lines (the stub transport records a reply
  // just before its Send line is written).
  bool WaitForSendLines(int count) {
    return kivtest::WaitFor([&] {
      int n = 0;
      for (const std::string& l : server_->LogLines()) n += l.rfind("Send = ", 0) == 0;
      return n >= count;
    });
  }
  TKivQueryExecutor* Executor() { return server_->registry()->WQCollection()->QueryExecutor(); }
  std::vector<std::uint16_t> Routes() {
    std::vector<std::uint16_t> out;
    for (const kivtest::SentReply& s : net_->AllSent()) out.push_back(s.route2);
    return out;
  }
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (const kivtest::SentReply& s : net_->AllSent()) out.push_back(s.bytes);
    return out;
  }

  std::unique_ptr<kivtest::EngineStub> engine_;
};

// Edits that wait one behind the other form a group, and a read that comes among them waits in
// it (it may show their changes); anything else ends it and runs on its own. No reply leaves
// before its group's flush; then all go, in the order of their requests.
TEST_F(GroupCommit, EditsInARowFormAGroupAnsweredAfterItsFlush) {
  StartServer("kivdao_stub_group.so", 2);
  HoldFirstEdit();
  Deliver(
      "EEER"
      "EE"
      "S"
      "E"
      "X"
      "EE",
      1);  // 1 to 11
  engine_->Set("end_gate", 1);
  Release();
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_group_end") == 1; }));
  // The first group's flush is under way: only the request held alone has its reply.
  EXPECT_EQ(net_->SentCount(), 1);
  engine_->Set("end_gate", 0);
  ASSERT_EQ(net_->WaitSent(12), 12);
  ASSERT_TRUE(WaitForSendLines(12));
  server_->Stop();
  std::vector<std::uint16_t> in_order;
  for (std::uint16_t i = 0; i < 12; ++i) in_order.push_back(i);
  EXPECT_EQ(Routes(), in_order);
  // Groups: 1-3, 5-8 (the read 7 among its edits) and 10-11; the information request 4 and the
  // script 9 ended the groups before them.
  EXPECT_EQ(engine_->Get("calls_group_begin"), 3);
  EXPECT_EQ(engine_->Get("calls_group_end"), 3);
  EXPECT_EQ(engine_->Get("group_edits"), 8);
  EXPECT_EQ(engine_->Get("group_other"), 1);  // the read
  std::vector<std::string> lines = server_->LogLines();
  // Each flush's line counts its edits; the held replies follow it, one Send line each.
  std::vector<std::string> flushes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Group flush = ", 0) != 0) continue;
    flushes.push_back(lines[i]);
    static const std::size_t kMembers[] = {3, 4, 2};
    const std::size_t members = kMembers[std::min<std::size_t>(flushes.size(), 3) - 1];
    ASSERT_LT(i + members, lines.size());
    for (std::size_t k = 1; k <= members; ++k) {
      EXPECT_EQ(lines[i + k].rfind("Send = Success : ", 0), 0u) << lines[i + k];
    }
  }
  EXPECT_EQ(flushes, (std::vector<std::string>{"Group flush = Success : 3 edits",
                                               "Group flush = Success : 3 edits",
                                               "Group flush = Success : 2 edits"}))
      << server_->Log();
  // Every database request still has its own lines.
  int ends = 0, edits = 0;
  for (const std::string& l : lines) {
    ends += l.rfind("** End Proc ", 0) == 0;
    edits += l == "Edit = Success";
  }
  EXPECT_EQ(ends, 11);  // the information request has none
  EXPECT_EQ(edits, 9);
}

// A block that fails inside a group is answered with its own error; a flush that fails turns
// every "All Ok" of its group into error 610, recorded once. After it nothing committed is known
// to reach the disk (the log's earlier part may be lost), so later edit blocks are refused with
// error 610 unexecuted, each recorded, until the server is restarted; a flush that succeeded
// leaves the next group as it was.
TEST_F(GroupCommit, FailedBlockAndFailedFlush) {
  struct Case {
    const char* name;
    int group_end;  // the stub's end result; 2 raises
    bool durable;
  };
  const Case cases[] = {
      {"flushed", 1, true}, {"flush failed", -1, false}, {"flush raised", 2, false}};
  for (const Case& c : cases) {
    StartServer();
    engine_->Set("edit_fail_at", 3);  // the second edit of the group
    engine_->Set("group_end", c.group_end);
    HoldFirstEdit();
    Deliver("EFE", 1);
    Release();
    ASSERT_EQ(net_->WaitSent(4), 4) << c.name;
    engine_->Set("group_end", 1);
    Deliver("EE", 4);
    ASSERT_EQ(net_->WaitSent(6), 6) << c.name;
    server_->Stop();
    const std::string failed = TextReply('E', "message 610");
    const std::string ok = c.durable ? kAllOk : failed;
    EXPECT_EQ(Replies(),
              (std::vector<std::string>{kAllOk, ok, TextReply('E', "message 600"), ok, ok, ok}))
        << c.name;
    // 600 for the failed block; after a failed flush 610 for it, for each refused block and for
    // the flush of each group they were held in (one or two groups, as they arrived).
    const std::vector<int> codes = ErrLogCodes(server_->ErrLog());
    ASSERT_FALSE(codes.empty()) << c.name;
    EXPECT_EQ(codes.front(), 600) << c.name;
    const auto failed_flushes = std::count(codes.begin(), codes.end(), 610);
    EXPECT_EQ(failed_flushes + 1, static_cast<long>(codes.size())) << c.name;
    if (c.durable) {
      EXPECT_EQ(failed_flushes, 0) << c.name;
    } else {
      EXPECT_GE(failed_flushes, 3) << c.name;
      EXPECT_LE(failed_flushes, 5) << c.name;
    }
    const std::string log = server_->Log();
    bool logged = log.find("Group flush = Error : 3 edits\r\n") != std::string::npos;
    EXPECT_EQ(logged, !c.durable) << c.name << "\n" << log;
    EXPECT_EQ(log.find(" Durability lost : ") != std::string::npos, !c.durable) << c.name;
    // The refused blocks never reached the engine: 4 edit calls (the held one and "EFE") when
    // the flush failed, all 6 when it did not.
    EXPECT_EQ(engine_->Get("calls_edit"), c.durable ? 6 : 4) << c.name;
    EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live_baseline_) << c.name;
    server_.reset();
    net_.reset();
    engine_.reset();
  }
}

// Without the export, with an engine that declines, and with grouping switched off, the same
// requests run one by one exactly as without group commit: each reply right after its request.
TEST_F(GroupCommit, NoGroupWithoutTheEngineOrTheSetting) {
  struct Case {
    const char* name;
    const char* engine;
    int group_begin;
    const char* ini;
    int begins;  // calls of the engine's begin
  };
  const Case cases[] = {
      {"engine without the export", "kivdao_stub.so", 1, "", 0},
      {"engine declines", "kivdao_stub_group.so", 0, "", 2},
      {"switched off", "kivdao_stub_group.so", 1, "[Pipeline]\nGroupCommit=0\n", 0},
      {"limit of one", "kivdao_stub_group.so", 1, "[Pipeline]\nGroupCommit=1\n", 0},
  };
  for (const Case& c : cases) {
    StartServer(c.engine, 2, c.ini);
    engine_->Set("group_begin", c.group_begin);
    HoldFirstEdit();
    Deliver("EEE", 1);
    Release();
    ASSERT_EQ(net_->WaitSent(4), 4) << c.name;
    ASSERT_TRUE(WaitForSendLines(4)) << c.name;
    server_->Stop();
    EXPECT_EQ(Routes(), (std::vector<std::uint16_t>{0, 1, 2, 3})) << c.name;
    EXPECT_EQ(engine_->Get("calls_group_begin"), c.begins) << c.name;
    EXPECT_EQ(engine_->Get("calls_group_end"), 0) << c.name;
    // Each "** End Proc" line is followed by its request's Send line.
    std::vector<std::string> lines = server_->LogLines();
    int sends = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("** End Proc ", 0) != 0) continue;
      EXPECT_EQ(lines[i + 1], "Send = Success : 11 bytes") << c.name;
      ++sends;
    }
    EXPECT_EQ(sends, 4) << c.name;
    server_.reset();
    net_.reset();
    engine_.reset();
  }
}

// The group limit ends a group; the next edits form the next one, which runs while the first
// is flushed, inside the engine's group that stays open: 1-3, 4-6 and 7, three flushes.
TEST_F(GroupCommit, LimitEndsAGroup) {
  StartServer("kivdao_stub_group.so", 1, "[Pipeline]\nGroupCommit=3\n");
  HoldFirstEdit();
  Deliver("EEEEEEE", 1);
  Release();
  ASSERT_EQ(net_->WaitSent(8), 8);
  EXPECT_EQ(Routes(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(engine_->Get("calls_group_begin"), 1);
  EXPECT_EQ(engine_->Get("calls_group_end"), 3);
  EXPECT_EQ(engine_->Get("group_edits"), 7);
  EXPECT_EQ(Executor()->Groups(), 3u);
  EXPECT_EQ(Executor()->GroupedRequests(), 7u);
}

// While a group's flush is under way the edits that come run as the next group, but neither
// their replies nor anything that is not an edit block goes before the flushes: a read that
// comes meanwhile runs only once every edit ahead of it is durable, and all replies keep the
// order of their requests.
TEST_F(GroupCommit, NextGroupRunsWhileTheFlushIsUnderWay) {
  StartServer("kivdao_stub_group.so", 2);
  HoldFirstEdit();
  Deliver("EE", 1);
  engine_->Set("end_gate", 1);
  Release();
  // 1-2 end with nothing behind them: sealed, their flush held at the gate.
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_group_end") == 1; }));
  Deliver("EE", 3);
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 5; }));
  // The read runs at once, in the group, while 1-2 are still being flushed: its reply waits
  // with those of 1-4.
  Deliver("S", 5);
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_read") == 1; }));
  EXPECT_EQ(net_->SentCount(), 1);  // only the edit held alone: 1-5 wait for their flushes
  engine_->Set("end_gate", 0);
  ASSERT_EQ(net_->WaitSent(6), 6);
  ASSERT_TRUE(WaitForSendLines(6));
  EXPECT_EQ(Routes(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(engine_->Get("calls_group_begin"), 1);
  EXPECT_EQ(engine_->Get("calls_group_end"), 2);  // 1-2 beside 3-5, then 3-5
  EXPECT_EQ(engine_->Get("group_edits"), 4);
  EXPECT_EQ(engine_->Get("group_other"), 1);  // the read, inside the group
  std::vector<std::string> lines = server_->LogLines();
  int flushes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "Group flush = Success : 2 edits") continue;
    ++flushes;
    ASSERT_LT(i + 2, lines.size());
    for (std::size_t k = 1; k <= 2; ++k) EXPECT_EQ(lines[i + k], "Send = Success : 11 bytes");
  }
  EXPECT_EQ(flushes, 2) << server_->Log();
}

// A read that comes while nothing of a group waits for a flush runs outside the group and is
// answered at once; reads held only for a flush before them go as soon as it is answered,
// without a flush of their own.
TEST_F(GroupCommit, ReadsWaitOnlyForEditsNotYetDurable) {
  StartServer("kivdao_stub_group.so", 2);
  HoldFirstEdit();
  Deliver("ES", 1);
  engine_->Set("end_gate", 1);
  Release();
  // 0 ran alone; 1 began a group that the read 2 joined, then both were sealed and flushed.
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_group_end") == 1; }));
  Deliver("S", 3);  // during that flush: waits for it
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_read") == 2; }));
  EXPECT_EQ(net_->SentCount(), 1);
  engine_->Set("end_gate", 0);
  ASSERT_EQ(net_->WaitSent(4), 4);
  Deliver("S", 4);  // nothing waits for a flush now
  ASSERT_EQ(net_->WaitSent(5), 5);
  ASSERT_TRUE(WaitForSendLines(5));
  EXPECT_EQ(Routes(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(engine_->Get("group_edits"), 1);
  EXPECT_EQ(engine_->Get("group_other"), 2);  // the reads 2 and 3
  int flushes = 0;
  for (const std::string& l : server_->LogLines()) flushes += l.rfind("Group flush = ", 0) == 0;
  EXPECT_EQ(flushes, 1) << server_->Log();
}

// Shut-down while a group is in hand: the request in hand is finished, the group is flushed and
// its replies are sent (to the closed transport, which refuses them); the rest stay unexecuted.
TEST_F(GroupCommit, StopWithAGroupInHandFinishesTheGroup) {
  StartServer();
  HoldFirstEdit();
  Deliver("EEEEE", 1);
  engine_->Set("gate", 3);  // lets the first edit go; the second edit of the group waits
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 3; }));
  std::future<void> stop = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_TRUE(kivtest::WaitFor([&] { return net_->Get("close_calls") == 1; }));
  Release();
  stop.get();
  EXPECT_EQ(engine_->Get("calls_edit"), 3);
  EXPECT_EQ(engine_->Get("calls_group_end"), 1);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].route2, 1);
  EXPECT_EQ(sent[2].route2, 2);
  EXPECT_TRUE(sent[1].after_close);
  EXPECT_TRUE(sent[2].after_close);
  EXPECT_EQ(sent[2].bytes, kAllOk);
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live_baseline_);
}

// A self-test on the main thread during a group waits until the group is durable: it never
// reaches the engine inside the group.
TEST_F(GroupCommit, SelfTestWaitsForTheGroup) {
  StartServer();
  HoldFirstEdit();
  Deliver("EE", 1);
  engine_->Set("end_gate", 1);
  Release();
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_group_end") == 1; }));
  TKivDataWorker* worker = server_->registry()->DataWorker();
  const std::string request = Payload("update t set a=9");
  std::future<bool> test = std::async(std::launch::async, [&] {
    return worker->Test(reinterpret_cast<const std::uint8_t*>(request.data()),
                        static_cast<std::int32_t>(request.size()), server_->File("tres.d"));
  });
  EXPECT_EQ(test.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(engine_->Get("calls_edit"), 3);
  engine_->Set("end_gate", 0);
  EXPECT_TRUE(test.get());
  EXPECT_EQ(engine_->Get("calls_edit"), 4);
  EXPECT_EQ(engine_->Get("group_edits"), 2);
  ASSERT_EQ(net_->WaitSent(3), 3);
}

}  // namespace
