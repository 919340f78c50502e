// End to end with several worker processes: the real kiv5 --headless with Processes=3 in
// kiv5.ini, its two siblings on the same port, real kivdao.so and netlnk2.so on one SQLite file,
// clients over loopback. Which process holds a connection is read from /proc (the socket inodes
// of each process against the established sockets of the port). Every wait is bounded.
#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv_client.h"
#include "e2e/e2e_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kivtest::e2e::HaveServer;
using kivtest::e2e::Server;
using Clock = std::chrono::steady_clock;

constexpr int kProcesses = 3;
using kivtest::e2e::Occurrences;
using kivtest::e2e::WaitLong;

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The children of `pid` (the siblings of the first process).
std::vector<pid_t> Children(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::istringstream in(kivtest::ReadAll("/proc/" + p + "/task/" + p + "/children"));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// For each of `pids`, how many established connections of `port` (server side) it holds.
std::map<pid_t, int> ConnectionsPerProcess(const std::vector<pid_t>& pids, std::uint16_t port) {
  std::set<std::string> established;  // socket inodes
  std::istringstream tcp(kivtest::ReadAll("/proc/net/tcp"));
  std::string line;
  std::getline(tcp, line);  // the header
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state == "01" && local.size() > 5 && local.substr(local.size() - 5) == local_port)
      established.insert(inode);
  }
  std::map<pid_t, int> out;
  for (pid_t pid : pids) {
    out[pid] = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (ec || target.rfind("socket:[", 0) != 0) continue;
      if (established.count(target.substr(8, target.size() - 9)) != 0) ++out[pid];
    }
  }
  return out;
}

// True when each of `pids` holds at least one established connection of `port`. /proc/net/tcp
// is not read at one instant (other tests open and close sockets meanwhile, and an entry may be
// passed over), so a process seen without one is looked for again, within the bounded wait.
::testing::AssertionResult EveryProcessHoldsAConnection(const std::vector<pid_t>& pids,
                                                        std::uint16_t port) {
  std::set<pid_t> seen;
  WaitLong([&] {
    for (const auto& [pid, n] : ConnectionsPerProcess(pids, port))
      if (n > 0) seen.insert(pid);
    return seen.size() == pids.size();
  });
  if (seen.size() == pids.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (pid_t pid : pids)
    if (seen.count(pid) == 0) failure << "process " << pid << " holds no connection; ";
  return failure;
}

// An edit block of two statements: both rows or neither.
std::string Block(int conn, int seq) {
  auto row = [&](int part) {
    return "INSERT INTO ledger (conn, seq, part) VALUES (" + std::to_string(conn) + ", " +
           std::to_string(seq) + ", " + std::to_string(part) + ")";
  };
  return row(1) + "\r\n" + row(2);
}

bool IsAllOk(const kiv::client::Result& r) {
  return r.kind == kiv::client::Result::Kind::kReply &&
         std::holds_alternative<kiv::client::Message>(r.reply) &&
         std::get<kiv::client::Message>(r.reply).text == "All Ok";
}

// The rows of each block in the database file: (conn, seq) -> number of rows.
std::map<std::pair<int, int>, int> Blocks(const std::string& path) {
  std::map<std::pair<int, int>, int> out;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT conn, seq, count(*) FROM ledger GROUP BY conn, seq", -1, &st,
                     nullptr);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
    out[{sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)}] = sqlite3_column_int(st, 2);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class MultiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    kivtest::e2e::ServerOptions options;
    options.kiv5_ini = "[Pipeline]\nProcesses=" + std::to_string(kProcesses) + "\n";
    options.sql = "CREATE TABLE ledger (conn INTEGER, seq INTEGER, part INTEGER);";
    server_ = std::make_unique<Server>(options);
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
    // Every process's transport listens once it is up.
    ASSERT_TRUE(WaitLong([&] {
      return Occurrences(server_->Log("netlnk2.log"), "Listening on") == kProcesses &&
             Children(server_->pid()).size() == kProcesses - 1;
    })) << server_->Diagnostics();
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Diagnostics();
  }

  std::vector<pid_t> AllProcesses() const {
    std::vector<pid_t> pids = Children(server_->pid());
    pids.push_back(server_->pid());
    return pids;
  }

  // Sends SIGTERM to the first process; true when it and every sibling ended and the first
  // exited 0.
  bool StopAll(const std::vector<pid_t>& pids) {
    if (server_->Terminate(30000) != 0) return false;
    return WaitLong([&] {
      for (pid_t p : pids)
        if (Alive(p)) return false;
      return true;
    });
  }

  std::unique_ptr<Server> server_;
};

// Connections go to every process; each connection's pipelined requests are answered, all of
// them, in the order sent; SIGHUP reaches every process; SIGTERM ends them all, each with its
// shut-down lines.
TEST_F(MultiProcess, SpreadsConnectionsAnswersInOrderAndStopsTogether) {
  constexpr int kClients = 48;
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<kiv::client::KivClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<kiv::client::KivClient>(30000));
    kiv::client::CallError error;
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", server_->port(), &error)) << error.text;
    kiv::client::Result r;
    ASSERT_TRUE(clients.back()->Info(&r, &error)) << error.text;  // accepted by its process
  }
  const std::vector<pid_t> pids = AllProcesses();
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_TRUE(EveryProcessHoldsAConnection(pids, server_->port()));

  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      kiv::client::KivClient& c = *clients[i];
      kiv::client::CallError error;
      std::vector<std::uint32_t> ids(kEach);
      for (int j = 0; j < kEach; ++j) {
        if (!c.SendQuery("select " + std::to_string(i * 1000 + j) + " as x",
                         kiv::client::UserField::None(), &ids[j], &error)) {
          ++wrong;
          return;
        }
      }
      for (int j = 0; j < kEach; ++j) {
        kiv::client::ReplyFrame f;
        kiv::client::Result r;
        if (!c.Receive(&f, &error) || f.id != ids[j] ||
            !kiv::client::KivClient::Decode(f, &r, &error) ||
            !std::holds_alternative<kiv::client::Table>(r.reply)) {
          ++wrong;
          return;
        }
        const auto& rows = std::get<kiv::client::Table>(r.reply).rows;
        if (rows.size() != 1 || rows[0].size() != 1 ||
            rows[0][0] != kiv::client::Value(std::int32_t{i * 1000 + j})) {
          ++wrong;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kEach);
  clients.clear();

  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  EXPECT_TRUE(
      WaitLong([&] { return Occurrences(server_->Log("kiv5.log"), "*** KIV reload") == 3; }));

  EXPECT_TRUE(StopAll(pids));
  const std::string log = server_->Log("kiv5.log");
  EXPECT_EQ(Occurrences(log, "*** KIV down"), kProcesses);
  for (int k = 1; k <= kProcesses; ++k)
    EXPECT_EQ(Occurrences(log, " Process " + std::to_string(k) + " of 3\r\n"), 1) << k;
}

// Edit blocks from many connections, pipelined so that each process groups its commits: every
// block answered "All Ok" and in the file exactly once, whole.
TEST_F(MultiProcess, EditsFromManyConnectionsAreAllThereOnce) {
  constexpr int kClients = 24;
  constexpr int kEach = 30;
  std::atomic<int> ok{0};
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first_wrong;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      kiv::client::KivClient c(60000);
      kiv::client::CallError error;
      if (!c.Connect("127.0.0.1", server_->port(), &error)) {
        ++wrong;
        return;
      }
      std::vector<std::uint32_t> ids(kEach);
      for (int j = 0; j < kEach; ++j) {
        if (!c.SendQuery(Block(i, j), kiv::client::UserField::None(), &ids[j], &error)) {
          ++wrong;
          return;
        }
      }
      for (int j = 0; j < kEach; ++j) {
        kiv::client::ReplyFrame f;
        kiv::client::Result r;
        if (!c.Receive(&f, &error) || f.id != ids[j] ||
            !kiv::client::KivClient::Decode(f, &r, &error) || !IsAllOk(r)) {
          std::lock_guard<std::mutex> lock(mu);
          if (first_wrong.empty() && std::holds_alternative<kiv::client::ErrorReply>(r.reply))
            first_wrong = std::get<kiv::client::ErrorReply>(r.reply).text;
          ++wrong;
          return;
        }
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_EQ(ok.load(), kClients * kEach);
  const std::vector<pid_t> pids = AllProcesses();
  ASSERT_TRUE(StopAll(pids));

  const auto blocks = Blocks(server_->dir().File("e2e.db"));
  EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kClients * kEach));
  for (const auto& [key, rows] : blocks) EXPECT_EQ(rows, 2) << key.first << "/" << key.second;
}

// A sibling killed with SIGKILL while clients write: it is logged and started again, the clients
// of the other processes go on, the new process serves, and no acknowledged block is lost and
// none is left in part.
TEST_F(MultiProcess, KilledSiblingIsStartedAgainAndNoAcknowledgedEditIsLost) {
  constexpr int kWriters = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::mutex mu;
  std::set<std::pair<int, int>> acked;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::unique_ptr<kiv::client::KivClient> c;
      for (int seq = 0; !stop.load(); ++seq) {
        kiv::client::CallError error;
        if (c == nullptr) {
          c = std::make_unique<kiv::client::KivClient>(30000);
          if (!c->Connect("127.0.0.1", server_->port(), &error)) {
            c.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
        }
        kiv::client::Result r;
        if (!c->Query(Block(i, seq), &r, &error)) {
          c.reset();  // its process was killed: this block may be in or out, never in part
          continue;
        }
        if (IsAllOk(r)) {
          std::lock_guard<std::mutex> lock(mu);
          acked.insert({i, seq});
          ++acknowledged;
        }
      }
    });
  }
  ASSERT_TRUE(WaitLong([&] { return acknowledged.load() >= 200; }));

  const std::vector<pid_t> before = Children(server_->pid());
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kProcesses - 1));
  const pid_t victim = before.front();
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  const std::string ended = " (pid " + std::to_string(victim) + ") ended by signal 9";
  EXPECT_TRUE(WaitLong([&] { return server_->Log("kiv5.log").find(ended) != std::string::npos; }));
  // Started again: a new child, whose transport listens on the port too.
  ASSERT_TRUE(WaitLong([&] {
    std::vector<pid_t> now = Children(server_->pid());
    return now.size() == kProcesses - 1 && std::find(now.begin(), now.end(), victim) == now.end() &&
           Occurrences(server_->Log("netlnk2.log"), "Listening on") >= kProcesses + 1;
  })) << server_->Diagnostics();
  const int at_restart = acknowledged.load();
  EXPECT_TRUE(WaitLong([&] { return acknowledged.load() >= at_restart + 200; }));

  // New connections reach the new process as well.
  const std::vector<pid_t> pids = AllProcesses();
  std::vector<std::unique_ptr<kiv::client::KivClient>> probes;
  for (int i = 0; i < 40; ++i) {
    probes.push_back(std::make_unique<kiv::client::KivClient>(30000));
    kiv::client::CallError error;
    kiv::client::Result r;
    ASSERT_TRUE(probes.back()->Connect("127.0.0.1", server_->port(), &error)) << error.text;
    ASSERT_TRUE(probes.back()->Info(&r, &error)) << error.text;
  }
  EXPECT_TRUE(EveryProcessHoldsAConnection(pids, server_->port()));
  probes.clear();

  stop.store(true);
  for (auto& t : writers) t.join();
  ASSERT_TRUE(StopAll(pids));

  const auto blocks = Blocks(server_->dir().File("e2e.db"));
  for (const auto& [key, rows] : blocks) EXPECT_EQ(rows, 2) << key.first << "/" << key.second;
  int lost = 0;
  for (const auto& key : acked)
    if (blocks.count(key) == 0) ++lost;
  EXPECT_EQ(lost, 0) << "of " << acked.size() << " acknowledged blocks";
}

}  // namespace

namespace {

// A writer elsewhere (another worker process, a backup, the sqlite3 shell) that keeps the write
// lock past BusyTimeout: the edit is answered with the locked error, not taken for a fault of
// the statement; once the lock is free the same edit goes through.
TEST(LockedDatabase, EditWaitingInVainGetsTheLockedError) {
  if (!HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::e2e::ServerOptions options;
  options.kivdao_ini = "[Engine]\nBusyTimeout=200\n";
  options.sql = "CREATE TABLE ledger (conn INTEGER, seq INTEGER, part INTEGER);";
  Server server(options);
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  kiv::client::KivClient c(30000);
  kiv::client::CallError error;
  ASSERT_TRUE(c.Connect("127.0.0.1", server.port(), &error)) << error.text;
  kiv::client::Result r;
  ASSERT_TRUE(c.Query(Block(1, 1), &r, &error)) << error.text;  // WAL mode from here on
  ASSERT_TRUE(IsAllOk(r));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(server.dir().File("e2e.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO ledger VALUES (9, 9, 9)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(c.Query(Block(1, 2), &r, &error)) << error.text;
  ASSERT_TRUE(std::holds_alternative<kiv::client::ErrorReply>(r.reply));
  // The catalogue's text, then on its own line the engine's reason.
  EXPECT_EQ(std::get<kiv::client::ErrorReply>(r.reply).text,
            "The database is locked by another writer: the request did not get the lock in "
            "time\ndatabase is locked");
  // Reads go on meanwhile.
  ASSERT_TRUE(c.Query("select count(*) as n from ledger", &r, &error)) << error.text;
  EXPECT_TRUE(std::holds_alternative<kiv::client::Table>(r.reply));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  ASSERT_TRUE(c.Query(Block(1, 2), &r, &error)) << error.text;
  EXPECT_TRUE(IsAllOk(r));
  EXPECT_NE(server.Log("kiv5err.log").find("ENGINE_LOCKED"), std::string::npos)
      << server.Log("kiv5err.log");
  c.Close();
  ASSERT_EQ(server.Terminate(30000), 0);
  const auto blocks = Blocks(server.dir().File("e2e.db"));
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks.count({9, 9}), 0u);
}

}  // namespace
