// End to end: the real kiv5 --headless with the real kivdao.so and netlnk2.so on a real SQLite
// database made from config/demo.sql, queried with the real kivq and the client library over
// loopback; the engine's time limit and refusals as clients meet them. Each test copies the
// ready-to-run directory's programs into a temp dir of its own, with its own kiv5.ini (a fresh
// database) and netlnk2.ini (Port=0 and a PortFile). Skipped while the build has no server or
// engine library.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/kiv_client.h"
#include "client/run_process.h"
#include "e2e/e2e_server.h"
#include "support/temp_dir.h"
#include "transport/wire_client.h"

namespace {

using kivtest::e2e::HaveServer;
using kivtest::e2e::Server;
using Clock = std::chrono::steady_clock;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    server_ = std::make_unique<Server>();
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Diagnostics();
  }
  std::unique_ptr<Server> server_;
};

TEST_F(EndToEnd, RequestsOfEveryKind) {
  Server& s = *server_;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::string> out;  // each must appear in standard output
  };
  const Case cases[] = {
      {"information", {"--info"}, "", 0, {"DB=e2e shop"}},
      {"select", {"select * from param"}, "", 0, {"name", "version", "KIV demo shop", "(3 rows)"}},
      {"stored read of a view", {"stored item_list"}, "", 0, {"Green tea", "(3 rows)"}},
      {"edit", {"update item set stock = 7 where id = 3"}, "", 0, {"All Ok"}},
      {"edit visible", {"--csv", "select id, stock from item where id = 3"}, "", 0, {"3,7\r\n"}},
      {"script from standard input",
       {},
       "script\ninsert into customer (id, name, city) values (10, 'Dee Eve', 'Bath')\nGO\n"
       "update customer set city = 'Hull' where id = 10\nGO\n",
       0,
       {"All Ok"}},
      {"script visible",
       {"--json", "select name, city from customer where id = 10"},
       "",
       0,
       {"[\"Dee Eve\",\"Hull\"]"}},
      {"error reply", {"select * from no_such_table"}, "", 1, {}},
  };
  for (const Case& c : cases) {
    auto r = s.Kivq(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const std::string& want : c.out) {
      EXPECT_NE(r.out.find(want), std::string::npos) << c.name << ": " << want << "\n" << r.out;
    }
    if (c.status == 1) {
      EXPECT_NE(r.err.find("error reply: "), std::string::npos) << r.err;
    }
  }
}

TEST_F(EndToEnd, UserFieldReachesTheUserProtocol) {
  auto r = server_->Kivq({"--user", "tester7", "select * from param"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(server_->Log("kiv5user.log").find("tester7"), std::string::npos)
      << server_->Log("kiv5user.log");
}

TEST_F(EndToEnd, RawBytesAreTheReplyFormat) {
  auto ok = server_->Kivq({"--raw", "update item set stock = stock where id = 1"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, std::string("\x0B\0\0\0SAll Ok", 11));
  auto info = server_->Kivq({"--raw", "--info"});
  EXPECT_EQ(info.out, std::string("2DB=e2e shop\0", 13));
  auto err = server_->Kivq({"--raw", "select * from no_such_table"});
  EXPECT_EQ(err.status, 1);
  ASSERT_GE(err.out.size(), 5u);
  std::uint32_t n = 0;
  std::memcpy(&n, err.out.data(), 4);
  EXPECT_EQ(n, err.out.size());
  EXPECT_EQ(err.out[4], 'E');
  // A table: the bytes kivq writes are the bytes the client library receives and decodes.
  auto table = server_->Kivq({"--raw", "select * from param"});
  kiv::client::KivClient c(10000);
  kiv::client::CallError error;
  kiv::client::Result res;
  ASSERT_TRUE(c.Connect("127.0.0.1", server_->port(), &error)) << error.text;
  ASSERT_TRUE(c.Query("select * from param", kiv::client::UserField::None(), &res, &error))
      << error.text;
  EXPECT_EQ(table.out, std::string(res.frame.payload.begin(), res.frame.payload.end()));
  std::memcpy(&n, table.out.data(), 4);
  EXPECT_EQ(n, table.out.size());
  EXPECT_EQ(table.out[4], 'S');
  const auto& t = std::get<kiv::client::Table>(res.reply);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].name, "name");
  EXPECT_EQ(t.rows.size(), 3u);
}

// Dozens of connections, thousands of pipelined requests: each answered once, with its own id,
// in order per connection (KivClient checks the ids as it receives).
TEST_F(EndToEnd, ManyClientsPipelining) {
  constexpr int kClients = 40;
  constexpr int kEach = 100;
  std::atomic<int> answered{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      kiv::client::KivClient c(30000);
      kiv::client::CallError error;
      if (!c.Connect("127.0.0.1", server_->port(), &error)) {
        ++failures;
        return;
      }
      std::vector<std::uint32_t> ids;
      for (int j = 0; j < kEach; ++j) {
        std::uint32_t id = 0;
        bool sent = j % 10 == 0 ? c.SendInfo(&id, &error)
                                : c.SendQuery("select value from param where name = 'version'",
                                              kiv::client::UserField::None(), &id, &error);
        if (!sent) {
          ++failures;
          return;
        }
        ids.push_back(id);
      }
      for (int j = 0; j < kEach; ++j) {
        kiv::client::ReplyFrame f;
        kiv::client::Result r;
        if (!c.Receive(&f, &error) || f.id != ids[j] ||
            !kiv::client::KivClient::Decode(f, &r, &error)) {
          ++failures;
          return;
        }
        bool good = j % 10 == 0 ? r.kind == kiv::client::Result::Kind::kInfo
                                : std::holds_alternative<kiv::client::Table>(r.reply) &&
                                      std::get<kiv::client::Table>(r.reply).rows.size() == 1;
        if (!good) {
          ++failures;
          return;
        }
        ++answered;
      }
      (void)i;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kEach);
}

// Rounds of hostile peers while a well-behaved client goes on being served; the server's
// resident memory stays within a bound however many rounds there are.
TEST_F(EndToEnd, HostilePeersWhileOthersAreServedAndMemoryStaysBounded) {
  kiv::client::KivClient good(10000);
  kiv::client::CallError error;
  ASSERT_TRUE(good.Connect("127.0.0.1", server_->port(), &error)) << error.text;
  auto round = [&](int i) {
    {  // garbage
      kivtest::WireClient c(server_->port());
      c.SendBytes(std::vector<std::uint8_t>(100, 'G'));
      kivtest::WireFrame f;
      EXPECT_TRUE(c.Read(&f));
      EXPECT_EQ(f.ErrorCode(), 1);
    }
    {  // a header announcing a payload above the limit
      kivtest::WireClient c(server_->port());
      std::vector<std::uint8_t> h = kivtest::Frame('Q', 1, "");
      h[8] = 0xFF;
      h[9] = 0xFF;
      h[10] = 0xFF;
      c.SendBytes(h);
      kivtest::WireFrame f;
      EXPECT_TRUE(c.Read(&f));
      EXPECT_EQ(f.ErrorCode(), 2);
    }
    {  // half a frame, then gone
      kivtest::WireClient c(server_->port());
      std::vector<std::uint8_t> part = kivtest::Frame('Q', 1, std::string(5000, 'x'));
      part.resize(3000);
      c.SendBytes(part);
    }
    {  // requests in flight, then a reset
      kivtest::WireClient c(server_->port());
      for (int j = 0; j < 5; ++j) c.Send('Q', j, std::string("select * from item\0", 19));
      c.Abort();
    }
    kiv::client::Result r;
    ASSERT_TRUE(good.Query("select * from param", kiv::client::UserField::None(), &r, &error))
        << i << error.text;
    EXPECT_TRUE(std::holds_alternative<kiv::client::Table>(r.reply));
  };
  for (int i = 0; i < 50; ++i) round(i);
  long warm = server_->RssKiB();
  for (int i = 0; i < 300; ++i) round(i);
  long after = server_->RssKiB();
  RecordProperty("rss_kib_after_50_rounds", static_cast<int>(warm));
  RecordProperty("rss_kib_after_350_rounds", static_cast<int>(after));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's quarantine of freed blocks grows the resident size by itself; there the
  // leak check at exit below is what counts.)
  EXPECT_LT(after - warm, 16 * 1024) << warm << " KiB -> " << after << " KiB";
#endif
  EXPECT_EQ(server_->Kivq({"--info"}).status, 0);
  EXPECT_EQ(server_->Terminate(10000), 0);
}

// Many connections pipelining one-row edits, so that they are made durable in groups; the server
// is killed (SIGKILL) as soon as replies have arrived, in the middle of the load. Every edit
// answered "All Ok" must be in the database afterwards, however the kill fell. (A kill cannot
// lose what the kernel holds; it shows that no "All Ok" leaves before its commit. The flush
// itself is the engine's test, over a file layer that counts and fails syncs.)
TEST_F(EndToEnd, EveryAcknowledgedEditSurvivesAKill) {
  Server& s = *server_;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(s.dir().File("e2e.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE acked (c INTEGER, n INTEGER)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  constexpr int kRounds = 3, kClients = 24, kEach = 40;
  const std::string all_ok("\x0B\0\0\0SAll Ok", 11);
  std::set<std::pair<int, int>> acked;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      ASSERT_TRUE(s.Start()) << s.Diagnostics();
    }
    std::mutex mu;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      const int c = round * kClients + i;
      clients.emplace_back([&, c] {
        kiv::client::KivClient client(10000);
        kiv::client::CallError error;
        if (!client.Connect("127.0.0.1", s.port(), &error)) return;
        for (int n = 0; n < kEach; ++n) {
          std::string edit = "insert into acked (c, n) values (" + std::to_string(c) + ", " +
                             std::to_string(n) + ")";
          if (!client.SendQuery(edit, nullptr, &error)) return;
        }
        for (int n = 0; n < kEach; ++n) {
          kiv::client::ReplyFrame f;
          if (!client.Receive(&f, &error)) return;  // killed
          if (std::string(f.payload.begin(), f.payload.end()) != all_ok) continue;
          std::lock_guard<std::mutex> lock(mu);
          acked.insert({c, n});
          ++answered;
        }
      });
    }
    auto until = Clock::now() + std::chrono::seconds(20);
    while (answered.load() < kClients * kEach / 4 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (round == 0) {
      // The load did make groups: the extended log has their flush lines.
      EXPECT_NE(s.Log("kiv5.log").find("Group flush = Success : "), std::string::npos);
    }
    s.Kill();
    for (auto& t : clients) t.join();
    EXPECT_GT(answered.load(), 0) << "round " << round;
  }
  ASSERT_TRUE(s.Start()) << s.Diagnostics();
  std::set<std::pair<int, int>> stored;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(s.dir().File("e2e.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT c, n FROM acked", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    stored.insert({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  int missing = 0;
  for (const auto& a : acked) missing += stored.count(a) == 0;
  EXPECT_EQ(missing, 0) << "of " << acked.size() << " acknowledged edits";
  RecordProperty("acknowledged", static_cast<int>(acked.size()));
  RecordProperty("stored", static_cast<int>(stored.size()));
}

// Once the requests have been answered, an idle server uses no processor: the worker's spin
// ends by itself and nothing wakes periodically.
TEST_F(EndToEnd, IdleServerUsesNoCpu) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(server_->Kivq({"--info"}).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past any spin
  long before = server_->CpuTicks();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the idle second being measured
  EXPECT_LE(server_->CpuTicks() - before, 1) << "clock ticks used in an idle second";
}

TEST_F(EndToEnd, SigtermWithClientsConnectedAndRequestsInFlight) {
  std::vector<std::unique_ptr<kiv::client::KivClient>> clients;
  kiv::client::CallError error;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<kiv::client::KivClient>(10000));
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", server_->port(), &error)) << error.text;
    for (int j = 0; j < 200; ++j) {
      ASSERT_TRUE(clients.back()->SendQuery("select * from item", kiv::client::UserField::None(),
                                            nullptr, &error));
    }
  }
  auto t0 = Clock::now();
  int status = server_->Terminate(10000);
  EXPECT_EQ(status, 0) << server_->Diagnostics();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  std::string log = server_->Log("kiv5.log");
  EXPECT_NE(log.find("*** KIV down "), std::string::npos) << log;
  // Every client learns that the connection has ended; none waits for the timeout.
  int answered = 0;
  for (auto& c : clients) {
    kiv::client::ReplyFrame f;
    int got = 0;
    while (c->Receive(&f, &error)) ++got;
    // A client whose 200 replies all came before the stop has nothing left to wait for.
    const auto expected = got == 200 ? kiv::client::Failure::kState : kiv::client::Failure::kIo;
    EXPECT_EQ(error.failure, expected) << got << " replies; " << error.text;
    EXPECT_LE(got, 200);
    answered += got;
  }
  RecordProperty("answered_before_stop", answered);  // of 2000 sent
}

// The engine's restrictions through the real server: the server with a kivdao.ini of the
// test's own.
class EndToEndEngine : public ::testing::Test {
 protected:
  void StartWith(const std::string& kivdao_ini) {
    if (!HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    server_ = std::make_unique<Server>();
    kivtest::WriteAll(server_->dir().File("kivdao.ini"), kivdao_ini);
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Diagnostics();
  }
  // Waits, bounded, until the server log shows that the worker has taken up `text`.
  bool Running(const std::string& text) {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (server_->Log("kiv5.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::unique_ptr<Server> server_;
};

const char kRunaway[] =
    "select count(*) from (with recursive c(x) as (select 1 union all select x+1 from c) "
    "select x from c)";

TEST_F(EndToEndEngine, TimeLimitStopsARunawayQueryAndTheNextClientIsServed) {
  StartWith("[Engine]\nTimeLimit=1\n");
  kiv::client::KivClient a(20000), b(20000);
  kiv::client::CallError error;
  ASSERT_TRUE(a.Connect("127.0.0.1", server_->port(), &error)) << error.text;
  ASSERT_TRUE(b.Connect("127.0.0.1", server_->port(), &error)) << error.text;
  ASSERT_TRUE(a.SendQuery(kRunaway, nullptr, &error)) << error.text;
  ASSERT_TRUE(Running(kRunaway));
  kiv::client::Result rb;
  ASSERT_TRUE(b.Query("select * from param", &rb, &error)) << error.text;
  ASSERT_TRUE(std::holds_alternative<kiv::client::Table>(rb.reply));
  EXPECT_EQ(std::get<kiv::client::Table>(rb.reply).rows.size(), 3u);
  kiv::client::ReplyFrame f;
  kiv::client::Result ra;
  ASSERT_TRUE(a.Receive(&f, &error)) << error.text;
  ASSERT_TRUE(kiv::client::KivClient::Decode(f, &ra, &error)) << error.text;
  ASSERT_TRUE(std::holds_alternative<kiv::client::ErrorReply>(ra.reply));
  EXPECT_EQ(std::get<kiv::client::ErrorReply>(ra.reply).text,
            "The request ran past the engine's time limit and was stopped\n"
            "The request ran past its time limit of 1 s");
  EXPECT_NE(server_->Log("kiv5err.log").find("ENGINE_TIMELIMIT Database engine."),
            std::string::npos)
      << server_->Log("kiv5err.log");
  EXPECT_NE(server_->Log("daomsg.log").find(" Interrupted : The request ran past its time limit"),
            std::string::npos);
}

TEST_F(EndToEndEngine, SigtermDuringARunawayQueryWithoutTimeLimit) {
  StartWith("[Engine]\nTimeLimit=0\n");
  kiv::client::KivClient a(20000);
  kiv::client::CallError error;
  ASSERT_TRUE(a.Connect("127.0.0.1", server_->port(), &error)) << error.text;
  ASSERT_TRUE(a.SendQuery(kRunaway, nullptr, &error)) << error.text;
  ASSERT_TRUE(Running(kRunaway));
  auto t0 = Clock::now();
  EXPECT_EQ(server_->Terminate(10000), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  std::string log = server_->Log("kiv5.log");
  EXPECT_NE(log.find("Read = Error\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" WQ down\r\n DB close\r\n*** KIV down "), std::string::npos) << log;
  // The client learns that the connection has ended (the transport closed before the reply).
  kiv::client::ReplyFrame f;
  EXPECT_FALSE(a.Receive(&f, &error));
}

// Inputs that crashed the server or disabled it are answered with an error reply, and the
// server goes on serving.
TEST_F(EndToEndEngine, CrashInputsAreAnsweredAndTheServerGoesOn) {
  StartWith("[Engine]\n");
  const std::string denied =
      "The statement was refused: it reaches outside the database or beyond the request";
  for (const char* text : {"select fts3_tokenizer('evil', cast('AAAAAAAA' as blob))",
                           "script PRAGMA hard_heap_limit=1", "script PRAGMA writable_schema=ON"}) {
    auto r = server_->Kivq({text});
    EXPECT_EQ(r.status, 1) << text << r.out << r.err;
    EXPECT_NE(r.err.find(denied), std::string::npos) << text << r.err;
  }
  auto r = server_->Kivq({"script create virtual table v using fts3(a, tokenize=evil)"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  r = server_->Kivq({"select * from param"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(3 rows)"), std::string::npos) << r.out;
  EXPECT_EQ(server_->Terminate(10000), 0);
}

}  // namespace
