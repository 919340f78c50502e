// The data worker against the stub engine libraries (tests/stubs): a library that is missing or
// lacks an entry, openings that fail with each of their results or raise, reads, edits, scripts
// and closings that fail or raise; the error numbers and reply texts each gives, also by the
// kind of failure a library with _FailureDBDAO reports; the request counter's wrap and restart;
// Process and Test never meeting in the engine; Interrupt reaching _InterruptDBDAO.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/kiv.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/exec/result_builder.h"
#include "shared/kiv_alloc.h"
#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::ErrLogCodes;
using kivtest::MatchLines;
using kivtest::Payload;
using kivtest::ServerDir;
using kivtest::ServerSetup;
using kivtest::StubDir;
using kivtest::TextReply;
using kivtest::Tick;

ServerSetup StubEngine(const std::string& engine = "kivdao_stub.so") {
  ServerSetup s;
  s.engine = engine.empty() ? std::string() : StubDir() + engine;
  s.net = false;  // "Only test": the data worker is called directly
  return s;
}

std::string Bytes(const ReplyDescriptor* reply) {
  return std::string(reinterpret_cast<const char*>(reply->buffer),
                     static_cast<std::size_t>(reply->length));
}

// ---- start ----

struct StartCase {
  const char* name;
  const char* engine;
  const char* setting;
  int value;
  std::vector<int> errors;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DataWorkerStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(DataWorkerStart, FailsNotReadyWithItsError) {
  const StartCase& c = GetParam();
  ServerDir server(StubEngine(c.engine));
  std::unique_ptr<kivtest::EngineStub> engine;
  if (*c.engine != 0) {
    engine = std::make_unique<kivtest::EngineStub>(server.File("kivdao.so"));
    if (*c.setting != 0) engine->Set(c.setting, c.value);
  }
  EXPECT_FALSE(server.Start());
  EXPECT_STREQ(server.kiv().StateText(), "Not ready");
  EXPECT_EQ(server.kiv().Status(1), 0);
  EXPECT_EQ(ErrLogCodes(server.ErrLog()), c.errors);
  EXPECT_EQ(MatchLines(server.LogLines(), {"~\\*\\*\\* KIV start .*", "~ Main Thread = \\d+"}), "");
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataWorkerStart,
    ::testing::Values(StartCase{"NoLibrary", "", "", 0, {210}},
                      StartCase{"NoScriptEntry", "kivdao_stub_noscript.so", "", 0, {211}},
                      StartCase{"OpenZero", "kivdao_stub.so", "init", 0, {811}},
                      StartCase{"OpenMinus1", "kivdao_stub.so", "init", -1, {812}},
                      StartCase{"OpenMinus2", "kivdao_stub.so", "init", -2, {813}},
                      StartCase{"OpenMinus3", "kivdao_stub.so", "init", -3, {814}},
                      StartCase{"OpenOther", "kivdao_stub.so", "init", 7, {}},
                      StartCase{"OpenRaises", "kivdao_stub.so", "init_throw", 1, {}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// A library that cannot be loaded is not a half-started server: stopping it releases everything.
TEST(DataWorkerStartOk, OnlyTestWithDatabaseLine) {
  ServerDir server(StubEngine());
  kivtest::EngineStub engine(server.File("kivdao.so"));
  ASSERT_TRUE(server.Start());
  EXPECT_STREQ(server.kiv().StateText(), "Only test");
  EXPECT_EQ(engine.Get("calls_init"), 1);
  EXPECT_EQ(engine.Get("calls_free"), 1);  // the check opening is closed again
  server.Stop();
  EXPECT_EQ(MatchLines(server.LogLines(),
                       {"~\\*\\*\\* KIV start .*", "~ Main Thread = \\d+", " DB authorized access",
                        "", " WQ down", " DB close", "~\\*\\*\\* KIV down .*", ""}),
            "");
}

// ---- requests that fail in the engine ----

struct FaultCase {
  const char* name;
  const char* setting;
  int value;
  const char* text;
  int reply_error;          // 0: the reply is "All Ok"
  std::vector<int> errors;  // lines of the error log, in order
  bool closed;              // _FreeDBDAO called after the request
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DataWorkerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DataWorkerFault, AnswersWithTheErrorAndGoesOn) {
  const FaultCase& c = GetParam();
  ServerDir server(StubEngine());
  kivtest::EngineStub engine(server.File("kivdao.so"));
  ASSERT_TRUE(server.Start());
  server.ClearLogs();
  TKivDataWorker* worker = server.registry()->DataWorker();
  engine.Set(c.setting, c.value);
  int frees = engine.Get("calls_free");
  std::string payload = Payload(c.text);
  ReplyDescriptor* reply = nullptr;
  ASSERT_EQ(worker->Process(reinterpret_cast<const std::uint8_t*>(payload.data()),
                            static_cast<std::int32_t>(payload.size()), &reply),
            1);
  EXPECT_EQ(Bytes(reply), c.reply_error == 0
                              ? TextReply('S', "All Ok")
                              : TextReply('E', "message " + std::to_string(c.reply_error)));
  FreeReply(reply);
  EXPECT_EQ(ErrLogCodes(server.ErrLog()), c.errors);
  EXPECT_EQ(engine.Get("calls_free") - frees, c.closed ? 1 : 0);
  // The server keeps answering, each request with its own outcome.
  engine.Set(c.setting, std::string(c.setting) == "init" ? 1 : 0);
  engine.Set("edit", 1);
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"hello", TextReply('E', "message 22")},
           {"update t set a=1", TextReply('S', "All Ok")}}) {
    payload = Payload(text);
    reply = nullptr;
    ASSERT_EQ(worker->Process(reinterpret_cast<const std::uint8_t*>(payload.data()),
                              static_cast<std::int32_t>(payload.size()), &reply),
              1);
    EXPECT_EQ(Bytes(reply), expected) << text;
    FreeReply(reply);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataWorkerFault,
    ::testing::Values(
        // A failed opening answers with error 21; its own number stays in the error log.
        FaultCase{"OpenZero", "init", 0, "update t set a=1", 21, {811, 21}, false},
        FaultCase{"OpenMinus1", "init", -1, "update t set a=1", 21, {812, 21}, false},
        FaultCase{"OpenMinus2", "init", -2, "update t set a=1", 21, {813, 21}, false},
        FaultCase{"OpenMinus3", "init", -3, "update t set a=1", 21, {814, 21}, false},
        FaultCase{"OpenRaises", "init_throw", 1, "select * from t", 21, {21}, false},
        FaultCase{"ReadFails", "read", 0, "select * from t", 500, {500}, true},
        FaultCase{"ReadRaises", "read", 2, "stored Orders", 500, {500}, true},
        FaultCase{"EditFails", "edit", 0, "update t set a=1", 600, {600}, true},
        FaultCase{"EditRaises", "edit", 2, "delete from t", 600, {600}, true},
        FaultCase{"ScriptRaises", "script", 2, "script x", 600, {600}, true},
        // A closing that raises: the reply stands, 830 is logged.
        FaultCase{"CloseRaises", "free_throw", 1, "insert into t values (1, 2)", 0, {830}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// ---- the kind of failure, from a library that reports it ----

struct KindCase {
  const char* name;
  int kind;  // what _FailureDBDAO returns
  const char* setting;
  int value;
  const char* text;
  int error;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class DataWorkerKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(DataWorkerKind, FailureKindChoosesTheError) {
  const KindCase& c = GetParam();
  ServerDir server(StubEngine("kivdao_stub_kinds.so"));
  kivtest::EngineStub engine(server.File("kivdao.so"));
  ASSERT_TRUE(server.Start());
  server.ClearLogs();
  engine.Set("failure_kind", c.kind);
  engine.Set(c.setting, c.value);
  std::string payload = Payload(c.text);
  ReplyDescriptor* reply = nullptr;
  ASSERT_EQ(server.registry()->DataWorker()->Process(
                reinterpret_cast<const std::uint8_t*>(payload.data()),
                static_cast<std::int32_t>(payload.size()), &reply),
            1);
  EXPECT_EQ(Bytes(reply), TextReply('E', "message " + std::to_string(c.error)));
  FreeReply(reply);
  EXPECT_EQ(ErrLogCodes(server.ErrLog()), std::vector<int>{c.error});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataWorkerKind,
    ::testing::Values(KindCase{"ReadOrdinary", 0, "read", 0, "select * from t", 500},
                      KindCase{"ReadTimeLimit", 1, "read", 0, "select * from t", 510},
                      KindCase{"ReadTooLarge", 2, "read", 2, "select * from t", 511},
                      KindCase{"ReadDenied", 3, "read", 0, "stored Orders", 512},
                      KindCase{"ReadTextLimit", 4, "read", 0, "select * from t", 513},
                      KindCase{"ReadUnknownKind", 9, "read", 0, "select * from t", 500},
                      KindCase{"EditTimeLimit", 1, "edit", 0, "update t set a=1", 510},
                      KindCase{"EditDenied", 3, "edit", 2, "delete from t", 512},
                      KindCase{"EditOrdinary", 0, "edit", 0, "update t set a=1", 600},
                      KindCase{"ScriptDenied", 3, "script", 0, "script x", 512},
                      KindCase{"ScriptTextLimit", 4, "script", 0, "script x", 513},
                      KindCase{"EditLocked", 5, "edit", 0, "update t set a=1", 514},
                      KindCase{"ScriptLocked", 5, "script", 0, "script x", 514}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// Interrupt reaches the library's _InterruptDBDAO; without that entry it does nothing.
TEST(DataWorkerInterrupt, CallsTheEntryWhenThere) {
  for (const char* lib : {"kivdao_stub_kinds.so", "kivdao_stub.so"}) {
    ServerDir server(StubEngine(lib));
    kivtest::EngineStub engine(server.File("kivdao.so"));
    ASSERT_TRUE(server.Start());
    server.registry()->DataWorker()->Interrupt();
    EXPECT_EQ(engine.Get("calls_interrupt"), std::string(lib) == "kivdao_stub.so" ? 0 : 1) << lib;
    server.Stop();
  }
}

class DataWorkerStub : public ::testing::Test {
 protected:
  void SetUp() override { Start(1); }
  void Start(int save_log) {
    engine_.reset();
    server_.reset();  // one controller, and one program path, at a time
    ServerSetup setup = StubEngine();
    setup.save_log = save_log;
    server_ = std::make_unique<ServerDir>(setup);
    engine_ = std::make_unique<kivtest::EngineStub>(server_->File("kivdao.so"));
    ASSERT_TRUE(server_->Start());
    server_->ClearLogs();
    worker_ = server_->registry()->DataWorker();
  }
  std::int32_t Process(const std::string& payload, ReplyDescriptor** reply) {
    return worker_->Process(reinterpret_cast<const std::uint8_t*>(payload.data()),
                            static_cast<std::int32_t>(payload.size()), reply);
  }

  std::unique_ptr<ServerDir> server_;
  std::unique_ptr<kivtest::EngineStub> engine_;
  TKivDataWorker* worker_ = nullptr;
};

TEST_F(DataWorkerStub, ProcessWithoutBytesIs940AndLeavesTheReply) {
  auto* sentinel = reinterpret_cast<ReplyDescriptor*>(0x1);
  ReplyDescriptor* reply = sentinel;
  EXPECT_EQ(worker_->Process(nullptr, 5, &reply), 0);
  std::uint8_t byte = 's';
  EXPECT_EQ(worker_->Process(&byte, 0, &reply), 0);
  EXPECT_EQ(reply, sentinel);
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), (std::vector<int>{940, 940}));
  EXPECT_EQ(engine_->Get("calls_init"), 1);  // only the check opening at start
}

TEST_F(DataWorkerStub, TestWithoutBytesIs14AndWritesNothing) {
  std::string file = server_->File("tres.d");
  EXPECT_FALSE(worker_->Test(nullptr, 0, file));
  EXPECT_FALSE(kivtest::Exists(file));
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{14});
  EXPECT_EQ(server_->Log(), "");
}

// When even the error reply cannot be built, every client gets the standing reply: the same
// descriptor each time, which stays the data worker's.
TEST_F(DataWorkerStub, StandingReplyWhenNothingCanBeBuilt) {
  engine_->Set("init", -2);
  ReplyDescriptor* first = nullptr;
  ReplyDescriptor* second = nullptr;
  kiv::alloc_testing::FailAt(1, true);
  std::int32_t r1 = Process(Payload("update t set a=1"), &first);
  std::int32_t r2 = Process(Payload("select * from t"), &second);
  kiv::alloc_testing::Reset();
  EXPECT_EQ(r1, -1);
  EXPECT_EQ(r2, -1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Bytes(first), TextReply('E', "Out of memory"));
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), (std::vector<int>{813, 21, 0, 813, 21, 0}));
}

// The counter is printed signed, wraps past 2147483647 and is restarted after -1 with three
// lines at every log level.
TEST_F(DataWorkerStub, CounterWrapsAndRestarts) {
  for (int level : {1, 2}) {
    Start(level);
    ReplyDescriptor* reply = nullptr;
    worker_->SetRequestCounter(2147483647);
    Process(Payload("update t set a=1"), &reply);
    FreeReply(reply);
    EXPECT_EQ(worker_->RequestCounter(), -2147483647 - 1);
    server_->ClearLogs();
    worker_->SetRequestCounter(-1);
    Process(Payload("update t set a=1"), &reply);
    FreeReply(reply);
    Process(Payload("update t set a=1"), &reply);
    FreeReply(reply);
    EXPECT_EQ(worker_->RequestCounter(), 1);
    std::vector<std::string> expected;
    if (level == 2) {
      expected = {"",
                  "** Start Proc -1",
                  Tick("Start Edit = "),
                  kivtest::kTimePattern,
                  "update t set a=1",
                  "Edit = Success",
                  Tick("End Edit = "),
                  "** End Proc -1",
                  "***",
                  "Counter restarted",
                  "***",
                  "",
                  "** Start Proc 0",
                  Tick("Start Edit = "),
                  kivtest::kTimePattern,
                  "update t set a=1",
                  "Edit = Success",
                  Tick("End Edit = "),
                  "** End Proc 0"};
    } else {
      expected = {"",
                  kivtest::kTimePattern,
                  "update t set a=1",
                  "Edit = Success",
                  "***",
                  "Counter restarted",
                  "***",
                  "",
                  kivtest::kTimePattern,
                  "update t set a=1",
                  "Edit = Success"};
    }
    EXPECT_EQ(MatchLines(server_->LogLines(), expected), "") << "level " << level;
    server_.reset();
    engine_.reset();
  }
}

// A request's lines before the engine call are in the file while the engine runs (should the
// call never return, the log names the request that was running), the rest once it is done.
TEST_F(DataWorkerStub, LinesBeforeTheEngineCallAreWrittenBeforeIt) {
  engine_->Set("gate", 1);
  ReplyDescriptor* reply = nullptr;
  std::thread request([&] { Process(Payload("update t set a=1"), &reply); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine_->Get("calls_edit") < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<std::string> inside = server_->LogLines();
  engine_->Set("gate", 0);
  request.join();
  FreeReply(reply);
  EXPECT_EQ(MatchLines(inside, {"", kivtest::kTimePattern, "update t set a=1"}), "");
  EXPECT_EQ(MatchLines(server_->LogLines(),
                       {"", kivtest::kTimePattern, "update t set a=1", "Edit = Success"}),
            "");
}

// A self-test on the main thread and client requests on the worker thread at the same time:
// the engine never sees a second opening before the first one was closed.
TEST_F(DataWorkerStub, TestAndProcessNeverOverlapInTheEngine) {
  engine_->Set("hold_ms", 2);
  constexpr int kEach = 100;
  std::string file = server_->File("tres.d");
  std::thread tests([&] {
    std::string payload = Payload("update t set a=2");
    for (int i = 0; i < kEach; ++i) {
      worker_->Test(reinterpret_cast<const std::uint8_t*>(payload.data()),
                    static_cast<std::int32_t>(payload.size()), file);
    }
  });
  for (int i = 0; i < kEach; ++i) {
    ReplyDescriptor* reply = nullptr;
    EXPECT_EQ(Process(Payload("update t set a=1"), &reply), 1);
    FreeReply(reply);
  }
  tests.join();
  EXPECT_EQ(engine_->Get("overlaps"), 0);
  EXPECT_EQ(engine_->Get("calls_edit"), 2 * kEach);
  EXPECT_EQ(kivtest::ReadAll(file), TextReply('S', "All Ok"));
}

}  // namespace
