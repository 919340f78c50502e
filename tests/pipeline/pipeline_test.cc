// The request pipeline against stub transport libraries (tests/stubs): the transport binding's
// start, send and close outcomes and their errors, the queue and the worker thread's order and
// wake-ups, the information reply, and stopping with requests still queued. The database side
// runs on the stub engine, which answers edits with success, so no database is needed here.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/kiv.h"
#include "server/core/kiv_collection.h"
#include "server/pipeline/kiv_wq.h"
#include "server/pipeline/query_executor.h"
#include "server/pipeline/queue_controler.h"
#include "server/pipeline/worker_query_thread.h"
#include "shared/kiv_alloc.h"
#include "shared/sys.h"
#include "tests/pipeline/running_server.h"
#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::ErrLogCodes;
using kivtest::ErrLogLine;
using kivtest::Payload;
using kivtest::ServerDir;
using kivtest::ServerSetup;
using kivtest::StubDir;
using kivtest::TextReply;

const std::string kAllOk = TextReply('S', "All Ok");

ServerSetup StubSetup(const std::string& transport = "netlnk2_stub.so") {
  ServerSetup s;
  s.engine = StubDir() + "kivdao_stub.so";
  s.transport = transport.empty() ? std::string() : StubDir() + transport;
  return s;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// ---- queue ----

TEST(QueueControler, KeepsOrderAndCopiesTheBytes) {
  std::int64_t live = kiv::alloc_testing::LiveBlocks();
  {
    TKivQueueControler queue;
    ASSERT_TRUE(queue.IsReady());
    EXPECT_EQ(queue.First(), nullptr);
    EXPECT_FALSE(queue.DeleteFirst());
    EXPECT_FALSE(queue.HasItems());
    char buffer[8];
    for (char c : {'A', 'B', 'C'}) {
      std::memset(buffer, c, sizeof buffer);
      ASSERT_TRUE(queue.Add(reinterpret_cast<std::uint8_t*>(buffer), 8, c, 7, 'Q'));
    }
    std::memset(buffer, 'x', sizeof buffer);  // the queue holds its own copies
    for (char c : {'A', 'B', 'C'}) {
      TKivRequest* head = queue.First();
      ASSERT_NE(head, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(head->Data), 8), std::string(8, c));
      EXPECT_EQ(head->Route1, static_cast<std::uint16_t>(c));
      EXPECT_EQ(head->Route2, 7);
      EXPECT_EQ(head->Reply, nullptr);
      EXPECT_EQ(head->ReplyLength, 0);
      EXPECT_TRUE(queue.DeleteFirst());
    }
    EXPECT_FALSE(queue.HasItems());
    // Released with the queue: the data of waiting requests and a reply that was set.
    ASSERT_TRUE(queue.Add(reinterpret_cast<std::uint8_t*>(buffer), 8, 0, 0, 'Q'));
    ASSERT_TRUE(queue.Add(reinterpret_cast<std::uint8_t*>(buffer), 8, 0, 0, 'Q'));
    queue.First()->Reply = static_cast<std::uint8_t*>(KivAlloc(16));
    queue.First()->ReplyLength = 16;
  }
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live);
}

TEST(QueueControler, RefusesRequestsWithoutBytesOrMemory) {
  TKivQueueControler queue;
  std::uint8_t byte = 'x';
  EXPECT_FALSE(queue.Add(nullptr, 4, 0, 0, 'Q'));
  EXPECT_FALSE(queue.Add(&byte, 0, 0, 0, 'Q'));
  EXPECT_FALSE(queue.Add(&byte, -1, 0, 0, 'Q'));
  std::int64_t live = kiv::alloc_testing::LiveBlocks();
  kiv::alloc_testing::FailAt(1);
  EXPECT_FALSE(queue.Add(&byte, 1, 0, 0, 'Q'));
  kiv::alloc_testing::Reset();
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live);
  EXPECT_FALSE(queue.HasItems());
}

// ---- information reply ----

TEST(QueryExecutor, InformationReplyLayout) {
  std::uint8_t* buffer = nullptr;
  std::int32_t length = 0;
  ASSERT_TRUE(TKivQueryExecutor::BuildInfoReply('2', "DB=C:\\data\\shop.mdb", &buffer, &length));
  EXPECT_EQ(length, 21);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 21),
            std::string("2DB=C:\\data\\shop.mdb") + std::string(1, '\0'));
  KivFree(buffer);
  ASSERT_TRUE(TKivQueryExecutor::BuildInfoReply('2', "DB=", &buffer, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), std::string("2DB=\0", 5));
  KivFree(buffer);
  kiv::alloc_testing::FailAt(1);
  EXPECT_FALSE(TKivQueryExecutor::BuildInfoReply('2', "DB=x", &buffer, &length));
  kiv::alloc_testing::Reset();
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0);
}

// ---- worker thread on its own ----

// Stopping a worker that never ran: it wakes, sees the termination and ends without calling the
// executor.
TEST(WorkerQueryThread, StopsWhileAsleepWithoutExecuting) {
  TKivQueueControler queue;
  TKivQueryExecutor executor;
  executor.SetReferences(&queue, reinterpret_cast<TKivDataWorker*>(&queue));  // never called
  TKivWorkerQueryThread thread(&executor, true);
  ASSERT_TRUE(thread.IsStarted());
  EXPECT_GT(thread.ThreadId(), 0);
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Ended());
  EXPECT_EQ(thread.Executed(), 0u);
}

// A worker started running on an empty queue sleeps without executing or removing anything: a
// request arriving between an empty execution and the removal would otherwise be dropped.
TEST(WorkerQueryThread, RunningOnAnEmptyQueueTouchesNothing) {
  TKivQueueControler queue;
  TKivQueryExecutor executor;
  executor.SetReferences(&queue, reinterpret_cast<TKivDataWorker*>(&queue));  // never called
  TKivWorkerQueryThread thread(&executor, false);
  ASSERT_TRUE(thread.IsStarted());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach its loop
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Ended());
  EXPECT_EQ(thread.Executed(), 0u);
}

// ---- transport start ----

struct StartCase {
  const char* name;
  const char* transport;  // stub copied in as netlnk2.so; empty: none
  bool net;
  const char* setting;  // stub setting applied before the start
  int value;
  int error;
  bool init_called;
  bool close_called;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TransportStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(TransportStart, FailsIntoOnlyTestWithItsError) {
  const StartCase& c = GetParam();
  ServerSetup setup = StubSetup(c.transport);
  setup.net = c.net;
  ServerDir server(setup);
  std::unique_ptr<kivtest::NetStub> net;
  if (*c.transport != 0) {
    net = std::make_unique<kivtest::NetStub>(server.File("netlnk2.so"));
    ASSERT_TRUE(net->ok());
    if (*c.setting != 0) net->Set(c.setting, c.value);
  }
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.kiv().Status(0), 0);
  EXPECT_STREQ(server.kiv().StateText(), "Only test");
  EXPECT_EQ(server.kiv().Status(1), 1);
  EXPECT_EQ(server.kiv().Status(2), 0);
  // A suspended worker thread stays in place; it never ran.
  TKivWorkerQueryThread* thread = server.registry()->WQCollection()->WorkerQueryThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Executed(), 0u);
  EXPECT_FALSE(thread->Ended());
  EXPECT_NE(server.registry()->WQ(), nullptr);
  EXPECT_EQ(ErrLogCodes(server.ErrLog()), std::vector<int>{c.error});
  if (net != nullptr) {
    EXPECT_EQ(net->Get("init_calls"), c.init_called ? 1 : 0);
  }
  server.Stop();
  // The close is made whenever the library was loaded with CloseNetServerM.
  if (net != nullptr) {
    EXPECT_EQ(net->Get("close_calls"), c.close_called ? 1 : 0);
  }
  std::vector<std::string> lines = server.LogLines();
  for (const std::string& l : lines) EXPECT_EQ(l.find(" WQ Thread = "), std::string::npos);
  EXPECT_TRUE(Contains(lines, " DB authorized access"));
  EXPECT_TRUE(Contains(lines, " WQ down"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportStart,
    ::testing::Values(
        StartCase{"NetOff", "netlnk2_stub.so", false, "", 0, 110, false, false},
        StartCase{"NoLibrary", "", true, "", 0, 110, false, false},
        StartCase{"NoSendEntry", "netlnk2_stub_nosend.so", true, "", 0, 111, false, true},
        StartCase{"InitReturnsZero", "netlnk2_stub.so", true, "init", 0, 910, true, true},
        StartCase{"InitNegative", "netlnk2_stub.so", true, "init", -4, 910, true, true},
        StartCase{"InitThrows", "netlnk2_stub.so", true, "init_throw", 1, 910, true, true}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// A delivery before there is a controller, or after it has released its pipeline, is refused
// and changes nothing.
TEST(ReceiveFromClient, RefusedWithoutARunningPipeline) {
  const std::string bytes = Payload("update t set a=1");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  ASSERT_EQ(Server.load(), nullptr);
  EXPECT_EQ(ReceiveFromClient(data, length, 1, 2, 'Q'), 0);
  ServerDir server(StubSetup());
  TKiv kiv;  // published but not started: no registry yet
  Server.store(&kiv);
  EXPECT_EQ(ReceiveFromClient(data, length, 1, 2, 'Q'), 0);
  Server.store(nullptr);
  ASSERT_TRUE(server.Start());
  server.kiv().Stop();  // released, still published
  EXPECT_EQ(ReceiveFromClient(data, length, 1, 2, 'Q'), 0);
  EXPECT_EQ(server.ErrLog(), "");
}

TEST(TransportStart, ReadyWithTheWorkerThreadLine) {
  ServerDir server(StubSetup());
  kivtest::NetStub net(server.File("netlnk2.so"));
  ASSERT_TRUE(server.Start());
  EXPECT_STREQ(server.kiv().StateText(), "Ready");
  EXPECT_EQ(server.kiv().Status(2), 1);
  int tid = server.kiv().WQThreadId();
  EXPECT_GT(tid, 0);
  server.Stop();
  EXPECT_EQ(kivtest::MatchLines(server.LogLines(),
                                {"~\\*\\*\\* KIV start .*", "~ Main Thread = \\d+",
                                 " DB authorized access", " WQ Thread = " + std::to_string(tid), "",
                                 "", " WQ down", " DB close", "~\\*\\*\\* KIV down .*", ""}),
            "");
  EXPECT_EQ(server.ErrLog(), "");
  EXPECT_EQ(net.Get("close_calls"), 1);
}

TEST(TransportStart, CloseFailureIsError930) {
  for (const char* setting : {"close", "close_throw"}) {
    ServerDir server(StubSetup());
    kivtest::NetStub net(server.File("netlnk2.so"));
    net.Set(setting, setting == std::string("close") ? 0 : 1);
    ASSERT_TRUE(server.Start());
    server.Stop();
    EXPECT_EQ(ErrLogCodes(server.ErrLog()), std::vector<int>{930}) << setting;
  }
}

// ---- delivering and answering ----

class Pipeline : public kivtest::RunningServerTest {
 protected:
  void StartServer(int save_log = 1, const std::string& comment = "") {
    ServerSetup setup = StubSetup();
    setup.save_log = save_log;
    setup.db_comment = comment;
    StartWith(setup);
    if (HasFatalFailure()) return;
    engine_ = std::make_unique<kivtest::EngineStub>(server_->File("kivdao.so"));
    ASSERT_TRUE(engine_->ok());
  }

  std::unique_ptr<kivtest::EngineStub> engine_;
};

TEST_F(Pipeline, RoutingWordsAndTypeComeBackUnchanged) {
  StartServer(1, "C:\\data\\shop.mdb");
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 0xBEEF, 0x1234, 'Q'), 1);
  ASSERT_EQ(net_->Deliver("anything at all", 0xFFFF, 0, 'R'), 1);
  ASSERT_EQ(net_->Deliver("x", 0, 0xFFFF, 'R'), 1);
  ASSERT_EQ(net_->WaitSent(3), 3);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  EXPECT_EQ(sent[0].bytes, kAllOk);
  EXPECT_EQ(sent[0].route1, 0xBEEF);
  EXPECT_EQ(sent[0].route2, 0x1234);
  EXPECT_EQ(sent[0].type, 'Q');
  const std::string info = std::string("2DB=C:\\data\\shop.mdb") + std::string(1, '\0');
  EXPECT_EQ(sent[1].bytes.size(), 21u);
  EXPECT_EQ(sent[1].bytes, info);  // whatever the request's bytes were
  EXPECT_EQ(sent[1].route1, 0xFFFF);
  EXPECT_EQ(sent[1].route2, 0);
  EXPECT_EQ(sent[1].type, 'R');
  EXPECT_EQ(sent[2].bytes, info);
  EXPECT_EQ(sent[2].route2, 0xFFFF);
}

TEST(PipelineInfo, EmptyDescriptionGivesFiveBytes) {
  ServerSetup setup = StubSetup();
  setup.schema = "";  // [login] DB names a file that does not exist: the stub does not care
  ServerDir server(setup);
  // An empty description falls back to the database path; make both empty.
  kivtest::WriteAll(server.File("kiv5.ini"),
                    "[Sets]\nNet=1\n[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\n");
  kivtest::NetStub net(server.File("netlnk2.so"));
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(net.Deliver("R", 1, 2, 'R'), 1);
  ASSERT_EQ(net.WaitSent(1), 1);
  EXPECT_EQ(net.AllSent()[0].bytes, std::string("2DB=\0", 5));
}

TEST_F(Pipeline, SendLinesAtTheExtendedLevelOnly) {
  for (int level : {1, 2}) {
    StartServer(level, "C:\\data\\shop.mdb");
    ASSERT_EQ(net_->Deliver("R", 1, 1, 'R'), 1);
    ASSERT_EQ(net_->WaitSent(1), 1);
    net_->Set("send", 0);
    ASSERT_EQ(net_->Deliver("R", 1, 2, 'R'), 1);
    ASSERT_EQ(net_->WaitSent(2), 2);
    net_->Set("send", 1);
    net_->Set("send_throw", 1);
    ASSERT_EQ(net_->Deliver("R", 1, 3, 'R'), 1);
    ASSERT_EQ(net_->WaitSent(3), 3);
    net_->Set("send_throw", 0);
    server_->Stop();
    std::vector<std::string> lines = server_->LogLines();
    int success = 0, fail = 0;
    for (const std::string& l : lines) {
      success += l == "Send = Success : 21 bytes";
      fail += l == "Send = Fail !";
    }
    EXPECT_EQ(success, level == 2 ? 1 : 0) << server_->Log();
    EXPECT_EQ(fail, level == 2 ? 2 : 0) << server_->Log();
    // The first refusal is recorded; the throw comes while it is still pending (no request
    // cleared it in between), so it writes no second line.
    EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{920});
    server_.reset();
    net_.reset();
    engine_.reset();
  }
}

TEST_F(Pipeline, UnknownTypeIsError941WithoutReply) {
  StartServer();
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 1, 1, 'q'), 1);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 1, 2, 'X'), 1);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 1, 3, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(1), 1);
  server_->Stop();
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route2, 3);
  EXPECT_EQ(sent[0].bytes, kAllOk);
  EXPECT_EQ(engine_->Get("calls_edit"), 1);
  // 941 is recorded for the first; the second finds it pending (no database request cleared it)
  // and the third request clears it as it begins.
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{941});
}

TEST_F(Pipeline, UnqueueableRequestIsRefusedWithError940) {
  StartServer();
  EXPECT_EQ(net_->DeliverRaw(nullptr, 5, 'Q'), 0);
  std::uint8_t byte = 'x';
  EXPECT_EQ(net_->DeliverRaw(&byte, 0, 'Q'), 0);
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{940});
  EXPECT_EQ(net_->SentCount(), 0);
  // Out of memory while copying: refused too, and the server goes on.
  kiv::alloc_testing::FailAt(1);
  EXPECT_EQ(net_->Deliver(Payload("update t set a=1"), 0, 0, 'Q'), 0);
  kiv::alloc_testing::Reset();
  EXPECT_EQ(net_->Deliver(Payload("update t set a=1"), 0, 1, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(1), 1);
  EXPECT_EQ(net_->AllSent()[0].bytes, kAllOk);
}

// Errors recorded outside a request stay pending in the catalogue; the next client's error reply
// must carry its own error's text, not theirs.
TEST_F(Pipeline, PendingErrorFromOutsideARequestIsNotTheNextReply) {
  StartServer();
  EXPECT_EQ(net_->DeliverRaw(nullptr, 5, 'Q'), 0);  // 940, pending
  ASSERT_EQ(net_->Deliver(Payload("hello"), 0, 1, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(1), 1);
  net_->Set("send", 0);
  ASSERT_EQ(net_->Deliver("R", 0, 2, 'R'), 1);  // refused: 920, pending
  ASSERT_EQ(net_->WaitSent(2), 2);
  net_->Set("send", 1);
  ASSERT_EQ(net_->Deliver(Payload("hello"), 0, 3, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(3), 3);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  EXPECT_EQ(sent[0].bytes, TextReply('E', "message 22"));
  EXPECT_EQ(sent[2].bytes, TextReply('E', "message 22"));
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), (std::vector<int>{940, 22, 920, 22}));
}

TEST_F(Pipeline, RequestsAreAnsweredInArrivalOrder) {
  StartServer();
  engine_->Set("hold_ms", 30);  // the first request holds the worker while the rest queue up
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(net_->Deliver(Payload("update t set a=" + std::to_string(i)), 9, i, 'Q'), 1);
  }
  ASSERT_EQ(net_->WaitSent(20), 20);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)].route2, i);
}

// The processors' stall figures unreadable, as on a kernel without them: the worker spins
// whatever else runs on the machine meanwhile.
int OpenWithoutPressure(const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "/proc/pressure/cpu") == 0) {
    errno = ENOENT;
    return -1;
  }
  return kiv::sys::RealApi().open(path, flags, mode);
}

// One request at a time, each delivered only once the previous one was answered: every delivery
// meets the worker spinning, just as it goes to sleep, or sleeping. A lost wake-up leaves a
// request waiting and the bounded wait fails. Without a spin every request finds the worker
// asleep; with a long one, requests find it spinning.
TEST_F(Pipeline, NoLostWakeUpWhetherSpinningOrSleeping) {
  kiv::sys::ScopedSysOverride sys;
  kiv::sys::Api().open = OpenWithoutPressure;
  for (int spin : {0, 100, 10000}) {
    ServerSetup setup = StubSetup();
    setup.extra_ini = "[Pipeline]\nWorkerSpin=" + std::to_string(spin) + "\n";
    StartWith(setup);
    TKivWorkerQueryThread* worker = server_->registry()->WQCollection()->WorkerQueryThread();
    ASSERT_EQ(worker->Spin(), spin);
    constexpr int kRequests = 1000;
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(net_->Deliver("R", 0, static_cast<std::uint16_t>(i), 'R'), 1);
      ASSERT_EQ(net_->WaitSent(i + 1, 10000), i + 1) << "request " << i << " never answered";
    }
    // (How many find it spinning depends on the load of the machine: a spin that loses its
    // processor to other threads pauses spinning for a while.)
    if (spin != 100) {
      EXPECT_EQ(worker->SpinHits() > 0, spin == 10000) << spin;
    }
    server_.reset();
    net_.reset();
  }
}

// A request delivered while the worker executes another runs right after it.
TEST_F(Pipeline, RequestDuringExecutionRunsNext) {
  StartServer();
  engine_->Set("hold_ms", 200);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 0, 0, 'Q'), 1);
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 1; }));
  engine_->Set("hold_ms", 0);
  ASSERT_EQ(net_->Deliver("R", 0, 1, 'R'), 1);
  ASSERT_EQ(net_->WaitSent(2), 2);
  EXPECT_EQ(net_->AllSent()[1].route2, 1);
}

// Stop while requests wait: the one in hand is finished (its reply meets the closed transport,
// which refuses it: 920), the others are released unexecuted with their data.
TEST_F(Pipeline, StopWithRequestsQueued) {
  StartServer();
  engine_->Set("hold_ms", 300);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 0, i, 'Q'), 1);
  }
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 1; }));
  EXPECT_EQ(server_->registry()->WQCollection()->QueueControler()->Count(), 5u);
  server_->Stop();
  EXPECT_EQ(engine_->Get("calls_edit"), 1);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, kAllOk);  // whole, though refused
  EXPECT_TRUE(sent[0].after_close);
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{920});
  // The queued requests' copies and the standing reply are gone.
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live_baseline_);
}

// The standing "Out of memory" reply is sent to every client that gets it, and never released
// by the pipeline: the same bytes each time, intact until the data worker stops.
TEST_F(Pipeline, StandingReplyIsSharedAndKept) {
  StartServer();
  engine_->Set("hold_ms", 300);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=1"), 0, 0, 'Q'), 1);
  ASSERT_TRUE(kivtest::WaitFor([&] { return engine_->Get("calls_edit") == 1; }));
  ASSERT_EQ(net_->Deliver(Payload("update t set a=2"), 0, 1, 'Q'), 1);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=3"), 0, 2, 'Q'), 1);
  engine_->Set("hold_ms", 0);
  // From now on no reply can be allocated: each edit falls back to the standing reply.
  kiv::alloc_testing::FailAt(1, true);
  int sent = net_->WaitSent(3);
  kiv::alloc_testing::Reset();
  ASSERT_EQ(sent, 3);
  const std::string standing = TextReply('E', "Out of memory");
  for (const kivtest::SentReply& s : net_->AllSent()) EXPECT_EQ(s.bytes, standing);
  ASSERT_EQ(net_->Deliver(Payload("update t set a=4"), 0, 3, 'Q'), 1);
  ASSERT_EQ(net_->WaitSent(4), 4);
  EXPECT_EQ(net_->AllSent()[3].bytes, kAllOk);
  server_->Stop();
  std::vector<int> codes = ErrLogCodes(server_->ErrLog());
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));  // "General Error.Out of memory" three times
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live_baseline_);
}

// Several delivering threads of the transport's own, on the stub engine: each request answered
// exactly once, in order per thread.
TEST_F(Pipeline, ConcurrentDeliveriesAnsweredOnceInOrder) {
  StartServer();
  constexpr int kThreads = 6, kEach = 400;
  net_->StartLoad(kThreads, kEach, "update t set a=%d, b=%d", 'Q');
  net_->JoinLoad();
  ASSERT_EQ(net_->WaitSent(kThreads * kEach), kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (const kivtest::SentReply& s : net_->AllSent()) {
    ASSERT_LT(s.route1, kThreads);
    EXPECT_EQ(s.route2, next[s.route1]++);
    EXPECT_EQ(s.bytes, kAllOk);
  }
  EXPECT_EQ(net_->Get("refused"), 0);
}

}  // namespace
