// The status page of a server of three worker processes: the real kiv5 --headless with
// Processes=3 and [Status] Listen=1 on a port the system picks, clients over loopback. The first
// process's page speaks for all three; a sibling killed makes it 503 until the sibling is back.
// Every wait is bounded.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv_client.h"
#include "client/run_process.h"
#include "client/status_view.h"
#include "e2e/e2e_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::map<std::string, double>;

constexpr int kProcesses = 3;
using kivtest::e2e::Occurrences;
using kivtest::e2e::WaitLong;

struct Page {
  int status = 0;
  std::string body;
};

Page Get(int port, const char* path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(10, 0);
  Page page;
  if (auto res = client.Get(path)) page = {res->status, res->body};
  return page;
}

// Sum over the processes of a per-process series: `name` with process="K" first among its labels
// and then `rest` ("" or ",class=\"read\",outcome=\"ok\"").
double PerProcessSum(const Samples& m, const std::string& name, const std::string& rest) {
  double sum = 0;
  for (int k = 1; k <= kProcesses; ++k) {
    auto it = m.find(name + "{process=\"" + std::to_string(k) + "\"" + rest + "}");
    if (it != m.end()) sum += it->second;
  }
  return sum;
}

class StatusOfProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::e2e::HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    kivtest::e2e::ServerOptions options;
    options.kiv5_ini =
        "[Pipeline]\nProcesses=3\n[Status]\nListen=1\nPort=0\nPortFile=status-port\n";
    server_ = std::make_unique<kivtest::e2e::Server>(options);
    // The server makes its private channel under TMPDIR: here, where the test can see it.
    tmp_ = server_->dir().File("tmp");
    std::filesystem::create_directory(tmp_);
    const char* was = std::getenv("TMPDIR");
    const std::string saved = was != nullptr ? was : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    const bool started = server_->Start();
    if (was != nullptr) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(started) << server_->Diagnostics();
    ASSERT_TRUE(WaitLong([&] {
      const std::string p = kivtest::ReadAll(server_->dir().File("status-port"));
      if (!p.empty() && p.back() == '\n') status_port_ = std::atoi(p.c_str());
      return status_port_ > 0;
    })) << server_->Diagnostics();
    // Ready once every process is.
    ASSERT_TRUE(WaitLong([&] { return Get(status_port_, "/health").status == 200; }))
        << server_->Diagnostics();
  }
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Diagnostics();
  }

  // The channel directories under the server's TMPDIR.
  std::vector<std::filesystem::path> Channels() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_))
      if (e.path().filename().string().rfind("kiv5-status-", 0) == 0) out.push_back(e.path());
    return out;
  }

  std::unique_ptr<kivtest::e2e::Server> server_;
  std::string tmp_;
  int status_port_ = 0;
};

// Requests over many connections, spread by the kernel over the three processes: the page's
// sums are what was sent, and each sum is the sum of its per-process series. Only the first
// process listens on the page's port; kivq --status shows every process.
TEST_F(StatusOfProcesses, SumsMatchThePerProcessSeries) {
  constexpr int kClients = 36, kReads = 12, kFailedReads = 2, kEdits = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      kiv::client::KivClient client(30000);
      kiv::client::CallError error;
      if (!client.Connect("127.0.0.1", server_->port(), &error)) {
        ++failures;
        return;
      }
      auto run = [&](const std::string& text, bool want_error) {
        kiv::client::Result r;
        if (!client.Query(text, &r, &error) ||
            std::holds_alternative<kiv::client::ErrorReply>(r.reply) != want_error)
          ++failures;
      };
      for (int i = 0; i < kReads; ++i) run("select * from item", false);
      for (int i = 0; i < kFailedReads; ++i) run("select * from no_such_table", true);
      for (int i = 0; i < kEdits; ++i)
        run("update item set price = " + std::to_string(c + i) + " where id = 2", false);
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  // The connections close after their last reply; the page is read once none is open.
  Samples m;
  ASSERT_TRUE(WaitLong([&] {
    m = kiv::kivq::ParseMetrics(Get(status_port_, "/metrics").body);
    return m.count("kiv5_connections_open") != 0 && m["kiv5_connections_open"] == 0;
  }));
  const struct {
    const char* sum;
    const char* per_process;
    const char* rest;
    double value;
  } expected[] = {
      {"kiv5_requests_total{class=\"read\",outcome=\"ok\"}", "kiv5_process_requests_total",
       ",class=\"read\",outcome=\"ok\"", kClients * kReads},
      {"kiv5_requests_total{class=\"read\",outcome=\"error\"}", "kiv5_process_requests_total",
       ",class=\"read\",outcome=\"error\"", kClients * kFailedReads},
      {"kiv5_requests_total{class=\"edit\",outcome=\"ok\"}", "kiv5_process_requests_total",
       ",class=\"edit\",outcome=\"ok\"", kClients * kEdits},
      {"kiv5_queue_length", "kiv5_process_queue_length", "", 0},
      {"kiv5_connections_open", "kiv5_process_connections_open", "", 0},
      {"kiv5_ready", "kiv5_process_ready", "", 1},
  };
  for (const auto& e : expected) {
    ASSERT_EQ(m.count(e.sum), 1u) << e.sum;
    EXPECT_EQ(m[e.sum], e.value) << e.sum;
    if (e.sum != std::string("kiv5_ready")) {
      EXPECT_EQ(PerProcessSum(m, e.per_process, e.rest), e.value) << e.per_process << e.rest;
    }
  }
  EXPECT_EQ(PerProcessSum(m, "kiv5_process_ready", ""), kProcesses);
  EXPECT_EQ(m["kiv5_processes{state=\"Ready\"}"], kProcesses);
  EXPECT_EQ(m["kiv5_processes{state=\"down\"}"], 0);
  EXPECT_EQ(m["kiv5_connections_accepted_total"], kClients);
  EXPECT_EQ(m["kiv5_errors_total{code=\"500\"}"], kClients * kFailedReads);
  // Histograms bucket by bucket: every request of the class once.
  EXPECT_EQ(m["kiv5_request_duration_seconds_count{class=\"read\"}"],
            kClients * (kReads + kFailedReads));
  EXPECT_EQ(m["kiv5_request_duration_seconds_bucket{class=\"read\",le=\"+Inf\"}"],
            kClients * (kReads + kFailedReads));
  // The kernel has spread 36 connections: more than one process has answered requests.
  int serving = 0;
  for (int k = 1; k <= kProcesses; ++k) {
    const std::string p = "{process=\"" + std::to_string(k) + "\",class=\"read\",outcome=\"ok\"}";
    if (m["kiv5_process_requests_total" + p] > 0) ++serving;
  }
  EXPECT_GE(serving, 2);

  // The siblings' sockets lie in a directory only the server's user may enter.
  const auto channels = Channels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(std::filesystem::status(channels[0]).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_socket(channels[0] / "2.sock"));
  EXPECT_TRUE(std::filesystem::is_socket(channels[0] / "3.sock"));

  // Only the first process took the page's port; the others serve the first one alone.
  EXPECT_EQ(Occurrences(server_->Log("kiv5.log"), " Status page = http://"), 1);
  EXPECT_EQ(Occurrences(server_->Log("kiv5.log"), " Status page off"), 0);

  kivtest::ProcessResult shown = kivtest::RunProcess(
      {KIV_BIN_DIR "/kivq", "--status", "--status-port", std::to_string(status_port_)});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(": Ready, up "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\nprocesses:   3 of 3 Ready\n"), std::string::npos) << shown.out;
  for (int k = 1; k <= kProcesses; ++k)
    EXPECT_NE(shown.out.find("\n  " + std::to_string(k) + "        Ready      "), std::string::npos)
        << shown.out;
  std::ostringstream reads;
  reads << "\n  read    " << kClients * kReads;
  EXPECT_NE(shown.out.find(reads.str()), std::string::npos) << shown.out;
}

// A sibling killed: /health is 503 and the sibling is shown down, with its figures left out,
// until the first process has started it again; then 200, and one restart is counted for it.
TEST_F(StatusOfProcesses, KilledSiblingIs503UntilItIsBack) {
  // Which sibling has which number: "Process K of 3 started, pid P".
  const std::string log = server_->Log("kiv5.log");
  const std::regex started("Process ([23]) of 3 started, pid ([0-9]+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, started)) << log;
  const std::string number = match[1];
  const pid_t victim = static_cast<pid_t>(std::stol(match[2]));
  ASSERT_GT(victim, 0);
  ASSERT_EQ(::kill(victim, SIGKILL), 0);

  Page health;
  ASSERT_TRUE(WaitLong([&] { return (health = Get(status_port_, "/health")).status == 503; }));
  EXPECT_EQ(health.body, "Not ready\n");
  // Until it is back, the page says it is down (the restart comes a second after the end).
  const Samples down = kiv::kivq::ParseMetrics(Get(status_port_, "/metrics").body);
  if (down.count("kiv5_process_state{process=\"" + number + "\",state=\"down\"}") != 0) {
    EXPECT_EQ(down.at("kiv5_ready"), 0);
    EXPECT_EQ(down.at("kiv5_processes{state=\"down\"}"), 1);
    EXPECT_EQ(down.count("kiv5_process_uptime_seconds{process=\"" + number + "\"}"), 0u);
  }

  ASSERT_TRUE(WaitLong([&] { return Get(status_port_, "/health").status == 200; }))
      << server_->Diagnostics();
  const Samples back = kiv::kivq::ParseMetrics(Get(status_port_, "/metrics").body);
  EXPECT_EQ(back.at("kiv5_processes{state=\"Ready\"}"), kProcesses);
  EXPECT_EQ(back.at("kiv5_process_restarts_total{process=\"" + number + "\"}"), 1);
  EXPECT_EQ(back.at("kiv5_process_ready{process=\"" + number + "\"}"), 1);
  // The restarted process's socket replaced the killed one's; SIGTERM ends all and leaves no
  // channel behind.
  EXPECT_EQ(server_->Terminate(30000), 0);
  EXPECT_EQ(Occurrences(server_->Log("kiv5.log"), "*** KIV down"),
            kProcesses);  // not the killed one
  EXPECT_TRUE(Channels().empty());
}

// A sibling that does not answer (stopped with SIGSTOP: its socket still takes the connection)
// holds the page up only for its time limit: /health answers 503 and /metrics shows it down;
// once it runs again the page is whole again.
TEST_F(StatusOfProcesses, SiblingThatDoesNotAnswerIsDownNotAHang) {
  const std::string log = server_->Log("kiv5.log");
  const std::regex started("Process ([23]) of 3 started, pid ([0-9]+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, started)) << log;
  const std::string number = match[1];
  const pid_t stopped = static_cast<pid_t>(std::stol(match[2]));
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{stopped};

  // The test's client waits 10 s, far longer than the page's limit for a sibling.
  const Page health = Get(status_port_, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "Not ready\n");
  const Samples m = kiv::kivq::ParseMetrics(Get(status_port_, "/metrics").body);
  ASSERT_EQ(m.count("kiv5_processes{state=\"down\"}"), 1u);
  EXPECT_EQ(m.at("kiv5_processes{state=\"down\"}"), 1);
  EXPECT_EQ(m.count("kiv5_process_state{process=\"" + number + "\",state=\"down\"}"), 1u);
  EXPECT_EQ(m.at("kiv5_processes{state=\"Ready\"}"), kProcesses - 1);

  ASSERT_EQ(::kill(stopped, SIGCONT), 0);
  EXPECT_TRUE(WaitLong([&] { return Get(status_port_, "/health").status == 200; }));
  // Not restarted: it never ended.
  const Samples back = kiv::kivq::ParseMetrics(Get(status_port_, "/metrics").body);
  EXPECT_EQ(back.at("kiv5_process_restarts_total{process=\"" + number + "\"}"), 0);
}

}  // namespace
