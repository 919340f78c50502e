// The pipeline under load, through the real kivdao.so on a real SQLite database: several
// delivering threads of the stub transport's own, thousands of requests, each answered exactly
// once and in order per delivering thread; and the shut-down in the middle of such a load, which
// must neither crash nor let a callback reach released memory, and must send every reply whole.
// Loads kivdao.so into the test process, so its log daomsg.log lands beside the test binary
// (hence the suite's resource lock).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/pipeline/query_executor.h"
#include "shared/kiv_alloc.h"
#include "tests/pipeline/running_server.h"
#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::ServerDir;
using kivtest::ServerSetup;
using kivtest::TextReply;

class Stress : public kivtest::RunningServerTest {
 protected:
  void SetUp() override {
    if (!kivtest::RealEngineBuilt()) GTEST_SKIP() << "kivdao.so is not built";
    ServerSetup setup;
    setup.engine = kivtest::BinDir() + "kivdao.so";
    setup.transport = kivtest::StubDir() + "netlnk2_stub.so";
    setup.schema =
        "create table t (a INTEGER, b INTEGER);"
        "create table u (k INTEGER PRIMARY KEY, v INTEGER);"
        "create table param (id INTEGER, name TEXT(20));"
        "insert into param values (1, 'Ann');";
    StartWith(setup);
  }
};

// A reply the data worker built carries its own length in its first four bytes.
bool Whole(const std::string& bytes) {
  if (bytes.size() < 5) return false;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]))
         << (8 * i);
  }
  return n == bytes.size() && (bytes[4] == 'S' || bytes[4] == 'E');
}

TEST_F(Stress, EveryRequestAnsweredOnceInOrderPerThread) {
  constexpr int kThreads = 8, kEach = 500;
  net_->StartLoad(kThreads, kEach, "insert into t (a, b) values (%d, %d)", 'Q');
  net_->JoinLoad();
  ASSERT_EQ(net_->WaitSent(kThreads * kEach, 120000), kThreads * kEach);
  EXPECT_EQ(net_->Get("refused"), 0);
  // The edits from eight threads at once waited in the queue: group commit made them durable
  // in groups, and the order checks below hold for the grouped ones too.
  EXPECT_GT(server_->registry()->WQCollection()->QueryExecutor()->GroupedRequests(), 0u);
  server_->Stop();
  std::vector<int> next(kThreads, 0);
  const std::string all_ok = TextReply('S', "All Ok");
  for (const kivtest::SentReply& s : net_->AllSent()) {
    ASSERT_LT(s.route1, kThreads);
    EXPECT_EQ(s.route2, next[s.route1]++);  // in order per thread, each once
    EXPECT_EQ(s.bytes, all_ok);
    EXPECT_EQ(s.type, 'Q');
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kEach);
  // Each insert reached the database once, in each thread's order.
  const std::string db = server_->db_path();
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from t"), kThreads * kEach);
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from (select distinct a, b from t)"),
            kThreads * kEach);
  EXPECT_EQ(kivtest::QueryInt(db,
                              "select count(*) from t x join t y on x.a = y.a and "
                              "x.rowid < y.rowid and x.b > y.b"),
            0);
  // Requests, their copies and replies, and the standing reply are all released.
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live_baseline_);
}

// Edit blocks made durable as one group stay atomic each: a block that fails among passing
// ones is rolled back alone, and its neighbours are applied and answered "All Ok".
TEST_F(Stress, FailingBlockInAGroupLeavesItsNeighboursApplied) {
  // Another process's write lock holds the first edit in the engine (it waits, within the busy
  // timeout), so that the others queue up behind it and the edits run as one group.
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(server_->db_path().c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const char* const edits[] = {
      "insert into u (k, v) values (1, 1)",
      "insert into u (k, v) values (2, 1)",
      "insert into u (k, v) values (3, 1)\ninsert into u (k, v) values (1, 2)",  // key 1 taken
      "update u set v = 5 where k = 2",
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(net_->Deliver(kivtest::Payload(edits[i]), 0, static_cast<std::uint16_t>(i), 'Q'), 1);
  }
  ASSERT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);
  ASSERT_EQ(net_->WaitSent(4), 4);
  EXPECT_GE(server_->registry()->WQCollection()->QueryExecutor()->GroupedRequests(), 3u);
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  const std::string ok = TextReply('S', "All Ok");
  EXPECT_EQ(sent[0].bytes, ok);
  EXPECT_EQ(sent[1].bytes, ok);
  EXPECT_EQ(sent[2].bytes[4], 'E');
  EXPECT_EQ(sent[3].bytes, ok);
  const std::string db = server_->db_path();
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from u"), 2);
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from u where k = 3"), 0);
  EXPECT_EQ(kivtest::QueryInt(db, "select v from u where k = 1"), 1);
  EXPECT_EQ(kivtest::QueryInt(db, "select v from u where k = 2"), 5);
}

TEST_F(Stress, ReadsAndInformationRequestsUnderLoad) {
  constexpr int kThreads = 4, kEach = 250;
  net_->StartLoad(kThreads, kEach, "select * from param where %d >= 0 and %d >= 0", 'Q');
  net_->StartLoad(2, kEach, "R", 'R');
  net_->JoinLoad();
  ASSERT_EQ(net_->WaitSent((kThreads + 2) * kEach, 120000), (kThreads + 2) * kEach);
  std::map<std::pair<int, char>, int> next;
  std::string first_read;
  for (const kivtest::SentReply& s : net_->AllSent()) {
    int& n = next[{s.route1, static_cast<char>(s.type)}];
    EXPECT_EQ(s.route2, n++);
    if (s.type == 'Q') {
      EXPECT_TRUE(Whole(s.bytes));
      if (first_read.empty()) first_read = s.bytes;
      EXPECT_EQ(s.bytes, first_read);  // every read of the unchanged table gives the same reply
    } else {
      EXPECT_EQ(s.bytes[0], '2');
    }
  }
  EXPECT_EQ(first_read[4], 'S');
}

// Shut-down while the transport keeps delivering from its own threads: the transport is closed
// before anything is released, the request in hand is finished, the rest are released unsent.
// Edits and information requests only, so that every block the server allocates is its own and
// the count of live blocks shows that nothing was left behind.
TEST_F(Stress, StopInTheMiddleOfTheLoad) {
  net_->StartLoad(4, -1, "insert into t (a, b) values (%d, %d)", 'Q');
  net_->StartLoad(2, -1, "R", 'R');
  ASSERT_GT(net_->WaitSent(300, 60000), 0);
  server_->Stop();  // CloseNetServerM stops and joins the delivering threads
  std::vector<kivtest::SentReply> sent = net_->AllSent();
  std::set<std::tuple<int, int, int>> seen;
  int after_close = 0;
  const std::string info = "2DB=" + server_->db_path() + std::string(1, '\0');
  for (const kivtest::SentReply& s : sent) {
    if (s.type == 'Q') {
      EXPECT_EQ(s.bytes, TextReply('S', "All Ok"));
    } else {
      EXPECT_EQ(s.bytes, info);
    }
    EXPECT_TRUE(seen.insert({s.type, s.route1, s.route2}).second);  // answered once
    after_close += s.after_close ? 1 : 0;
  }
  // After the transport has closed, only the worker's request in hand (and, when the close
  // returned just as it finished one, the one it had already taken up) meets the transport; or,
  // when the worker had groups of edits in hand (one being flushed and the one running beside
  // it), their replies, sent after their flushes.
  EXPECT_LE(after_close, 2 * TKivQueryExecutor::kDefaultGroupLimit + 1);
  EXPECT_EQ(net_->Get("after_close"), 0);  // no callback once the close has returned
  EXPECT_LE(static_cast<int>(sent.size()), net_->Get("delivered"));
  server_.reset();
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live_baseline_);
}

// Shut-down while a runaway query runs (the engine's time limit is its default of 30 s here):
// the request is interrupted a moment into the shut-down, which ends within seconds and writes
// its lines; if its reply still reaches the closed transport, it tells of the interruption.
TEST_F(Stress, StopDuringARunawayQuery) {
  const std::string runaway =
      "select count(*) from (with recursive c(x) as (select 1 union all select x+1 from c) "
      "select x from c)";
  net_->Deliver(kivtest::Payload(runaway), 0, 0, 'Q');
  ASSERT_TRUE(kivtest::WaitFor([&] { return server_->Log().find(runaway) != std::string::npos; }));
  auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  const std::string log = server_->Log();
  EXPECT_NE(log.find("Read = Error\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" WQ down\r\n DB close\r\n*** KIV down "), std::string::npos) << log;
  for (const kivtest::SentReply& s : net_->AllSent())
    EXPECT_EQ(s.bytes, TextReply('E', "message 510\nThe request was interrupted by the server"));
}

}  // namespace
