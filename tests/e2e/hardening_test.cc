// End to end, what no client can do to the others: a real kiv5 --headless with the real
// kivdao.so and netlnk2.so. Clients that never read their large replies, clients that fill the
// queue and go, and connections that say nothing or trickle leave the server's memory bounded
// and its slots free, while a real client is served.
#include <sqlite3.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv_client.h"
#include "e2e/e2e_server.h"
#include "support/temp_dir.h"
#include "transport/frame.h"
#include "transport/wire_client.h"

namespace {

using kivtest::WireClient;
using kivtest::WireFrame;
using kivtest::e2e::Server;
using kivtest::e2e::ServerOptions;
using Clock = std::chrono::steady_clock;

std::string Text(const std::string& sql) { return sql + std::string(1, '\0'); }

// Waits, bounded, until `done` holds.
template <typename F>
bool Eventually(F done, int ms = 20000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Hardening : public ::testing::Test {
 protected:
  void Start(const ServerOptions& options) {
    if (!kivtest::e2e::HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    server_ = std::make_unique<Server>(options);
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
    ASSERT_TRUE(good_.Connect("127.0.0.1", server_->port(), &error_)) << error_.text;
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Diagnostics();
  }
  // A query of the well-behaved client; its rows.
  std::size_t GoodQuery(const std::string& sql) {
    kiv::client::Result r;
    if (!good_.Query(sql, &r, &error_)) {
      ADD_FAILURE() << sql << ": " << error_.text;
      return 0;
    }
    if (!std::holds_alternative<kiv::client::Table>(r.reply)) {
      ADD_FAILURE() << sql << ": not a table";
      return 0;
    }
    return std::get<kiv::client::Table>(r.reply).rows.size();
  }

  std::unique_ptr<Server> server_;
  kiv::client::KivClient good_{30000};
  kiv::client::CallError error_;
};

// 4000 rows of 250 characters: "select * from big" is answered with about 1 MB.
const char kBigTable[] =
    "create table big (id INTEGER PRIMARY KEY, t TEXT(255));"
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 4000) "
    "insert into big select i, printf('%0250d', i) from n;";

// Twenty clients each ask for seventy 1 MB replies and read none. Without a byte budget the server
// would hold all of them (1.3 GB); with it each client costs at most its budget and one reply,
// and the requests beyond are answered "not executed: too many unread replies". A well-behaved
// client is served throughout; each greedy one, reading at last, finds one frame per request.
TEST_F(Hardening, ClientsThatNeverReadKeepTheServersMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's server builds its replies many times slower; the paths are the same with four.
  constexpr int kClients = 4, kEach = 70;
#else
  constexpr int kClients = 20, kEach = 70;
#endif
  ServerOptions options;
  // The write deadline would cut the greedy clients off in a slow (sanitizer) build before they
  // read; it is not what this test is about.
  options.net_limits = "MaxUnsentBytes=2097152\nWriteTimeout=600\n";
  options.sql = kBigTable;
  Start(options);
  EXPECT_EQ(GoodQuery("select * from big"), 4000u);  // warm
  const long before = server_->RssKiB();
  std::vector<std::unique_ptr<WireClient>> greedy;
  std::vector<std::uint8_t> requests;
  for (int j = 0; j < kEach; ++j) {
    std::vector<std::uint8_t> f = kivtest::Frame('Q', j, Text("select * from big"));
    requests.insert(requests.end(), f.begin(), f.end());
  }
  for (int i = 0; i < kClients; ++i) {
    greedy.push_back(std::make_unique<WireClient>(server_->port(), nullptr, 30000, 4096));
    ASSERT_TRUE(greedy.back()->SendBytes(requests));
  }
  // Once each greedy client has the first bytes of a reply, the transport has handed all of its
  // requests to the queue (it reads them in one go); the queue runs in order, so once the good
  // client is answered, what the greedy ones had queued is done.
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& g : greedy) {
          char c;
          if (::recv(g->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
        return true;
      },
      60000));
  auto t0 = Clock::now();
  EXPECT_EQ(GoodQuery("select * from param"), 3u);
  const long after = server_->RssKiB();
  RecordProperty("rss_kib_before", static_cast<int>(before));
  RecordProperty("rss_kib_after", static_cast<int>(after));
  RecordProperty(
      "ms_until_served",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 20 x (2 MB budget + 1 MB reply), and room for the engine's work; 1.3 GB without the budget.
  EXPECT_LT(after - before, 160 * 1024) << before << " KiB -> " << after << " KiB";
#endif
  for (int i = 0; i < kClients; ++i) {
    int replies = 0, refused = 0;
    for (int j = 0; j < kEach; ++j) {
      WireFrame f;
      ASSERT_TRUE(greedy[i]->Read(&f)) << i << "/" << j;
      ASSERT_EQ(f.id, static_cast<std::uint32_t>(j));
      if (f.type == kiv::net::kTypeError) {
        ASSERT_EQ(f.ErrorCode(), static_cast<int>(kiv::net::ErrorCode::kUnreadReplies));
        ++refused;
      } else {
        ASSERT_GT(f.payload.size(), 1000000u);
        ASSERT_EQ(f.payload[4], 'S');
        ++replies;
      }
    }
    EXPECT_GT(replies, 0) << i;
    EXPECT_GT(refused, 0) << i;
  }
  EXPECT_EQ(server_->Log("kiv5err.log"), "");
  EXPECT_EQ(server_->Terminate(10000), 0);
}

// While a lock the test holds keeps the worker on one edit, forty clients fill the queue with
// large edits and go. The queue stops at its byte limit: a live client's request beyond it is
// answered "busy" at once, and the server's memory stays bounded (without the limit it would
// hold every request: 320 MB here, 2.6 GB with 1 MB requests). When the worker goes on, the
// requests of the gone clients are dropped unexecuted, without an error, and the next client is
// served.
TEST_F(Hardening, TheQueueIsBoundedAndTheRequestsOfGoneClientsAreNotExecuted) {
  constexpr int kClients = 40, kEach = 64;
  ServerOptions options;
  options.kiv5_ini = "[Limits]\nMaxQueuedBytes=16777216\n";
  options.kivdao_ini = "[Engine]\nBusyTimeout=60000\n";
  Start(options);
  const std::string db = server_->dir().File("e2e.db");
  EXPECT_EQ(GoodQuery("select note from item where id = 1"), 1u);
  const long before = server_->RssKiB();

  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  WireClient head(server_->port(), nullptr, 60000);
  ASSERT_TRUE(head.Send('Q', 1, Text("update item set stock = 5 where id = 2")));
  ASSERT_TRUE(Eventually([&] {
    return server_->Log("kiv5.log").find("update item set stock = 5") != std::string::npos;
  }));

  const std::string edit =
      Text("update item set note = '" + std::string(128 * 1024, 'x') + "' where id = 1");
  std::vector<std::uint8_t> requests;
  for (int j = 0; j < kEach; ++j) {
    std::vector<std::uint8_t> f = kivtest::Frame('Q', j, edit);
    requests.insert(requests.end(), f.begin(), f.end());
  }
  for (int i = 0; i < kClients; ++i) {
    WireClient gone(server_->port());
    ASSERT_TRUE(gone.SendBytes(requests));
    if (i == kClients / 2) {
      ASSERT_TRUE(Eventually([&] {
        return server_->Log("kiv5.log").find("Queue full: requests are refused") !=
               std::string::npos;
      }));
      WireClient live(server_->port());  // answered at once, while the worker still waits
      ASSERT_TRUE(live.Send('Q', 7, edit));
      WireFrame f;
      ASSERT_TRUE(live.Read(&f));
      EXPECT_EQ(f.id, 7u);
      EXPECT_EQ(f.ErrorCode(), static_cast<int>(kiv::net::ErrorCode::kServerBusy));
    }
    gone.Abort();
  }
  const long after = server_->RssKiB();
  RecordProperty("rss_kib_before", static_cast<int>(before));
  RecordProperty("rss_kib_after", static_cast<int>(after));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 96 * 1024) << before << " KiB -> " << after << " KiB";
#endif
  ASSERT_EQ(sqlite3_exec(lock, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);

  WireFrame f;
  ASSERT_TRUE(head.Read(&f));
  EXPECT_EQ(f.payload, std::vector<std::uint8_t>({11, 0, 0, 0, 'S', 'A', 'l', 'l', ' ', 'O', 'k'}));
  EXPECT_EQ(GoodQuery("select id from item where note like 'xxx%'"), 0u);  // none was applied
  EXPECT_EQ(GoodQuery("select id from item where id = 2 and stock = 5"), 1u);
  EXPECT_EQ(server_->Log("kiv5err.log"), "");
  const std::string log = server_->Log("kiv5.log");
  EXPECT_NE(log.find(" requests whose clients are gone or read nothing"), std::string::npos)
      << log.substr(0, 2000);
  EXPECT_EQ(server_->Terminate(10000), 0);
}

// Sixty-four connections from one address that say nothing, or trickle a byte every 100 ms, take
// that address's share of the slots; a further one from it is turned away with code 9, while a
// client from another address is served at once. The frame deadline then frees their slots.
TEST_F(Hardening, SilentAndTricklingConnectionsLockNobodyOut) {
  ServerOptions options;
  options.net_limits = "FirstFrameTimeout=1\nFrameTimeout=1\n";
  Start(options);
  std::vector<std::unique_ptr<WireClient>> idle, trickle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<WireClient>(server_->port(), "127.0.0.2"));
    trickle.push_back(std::make_unique<WireClient>(server_->port(), "127.0.0.2"));
  }
  const std::vector<std::uint8_t> frame = kivtest::Frame('Q', 1, Text("select * from param"));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (std::size_t b = 0; b < frame.size() && !stop; ++b) {
      for (auto& c : trickle) c->SendBytes({frame[b]});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  {
    WireClient extra(server_->port(), "127.0.0.2");
    WireFrame f;
    ASSERT_TRUE(extra.Read(&f));
    EXPECT_EQ(f.ErrorCode(), static_cast<int>(kiv::net::ErrorCode::kAddressLimit));
  }
  auto t0 = Clock::now();
  EXPECT_EQ(GoodQuery("select * from param"), 3u);
  kiv::client::Result r;
  ASSERT_TRUE(good_.Info(&r, &error_)) << error_.text;
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  // Cut off by the deadlines (1 s), long before the trickle would have finished (3 s).
  for (auto& c : idle) EXPECT_TRUE(c->ReadsEnd());
  for (auto& c : trickle) EXPECT_TRUE(c->ReadsEnd());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  stop = true;
  trickler.join();
  WireClient again(server_->port(), "127.0.0.2");  // the address has its slots back
  ASSERT_TRUE(again.Send('Q', 2, Text("select * from param")));
  WireFrame f;
  ASSERT_TRUE(again.Read(&f));
  EXPECT_EQ(f.type, 'Q');
  EXPECT_EQ(server_->Terminate(10000), 0);
  const std::string net_log = server_->Log("netlnk2.log");
  EXPECT_NE(net_log.find("1 over the limit per address, 64 too slow with a frame"),
            std::string::npos)
      << net_log;
}

}  // namespace
