// The status page: /health and /metrics of a running kiv5 under load, counters against the
// requests sent, its bounds, and its absence or failure never stopping the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv5_process.h"
#include "client/kiv_client.h"
#include "client/run_process.h"
#include "client/status_view.h"
#include "server/core/kiv.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The samples of a /metrics text, keyed by name and labels as written ("a{b=\"c\"}").
std::map<std::string, double> ParseMetrics(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and the # HELP and # TYPE lines carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, not the first, because a label value may hold spaces
    // itself: `kiv5_state{state="Only test"} 0` gives the key `kiv5_state{state="Only test"}` and
    // the value 0.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    // stod also reads exponents and throws on text that is not a number, so each sample the page
    // writes must end in one. A key that comes twice keeps its last value.
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// A status of 0 means that no HTTP answer came at all: refused, closed or timed out. Callers can
// thus compare the status alone, without a separate error flag.
struct Page {
  int status = 0;
  std::string body;
  std::string type;
};

// Each call opens a connection of its own. The limit applies to connecting and to reading
// separately, so a call may take longer than timeout_s. A failed call returns the empty Page
// instead of failing the test, which lets callers poll with it.
Page Get(int port, const std::string& path, int timeout_s = 10) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(timeout_s, 0);
  client.set_read_timeout(timeout_s, 0);
  Page page;
  if (auto res = client.Get(path.c_str())) {
    page.status = res->status;
    page.body = res->body;
    page.type = res->get_header_value("Content-Type");
  }
  return page;
}

// Waits up to 15 s for the port file and returns the port in it, or 0 when the time is up. 0
// cannot be mistaken for a port the page listens on, so callers only check for more than 0.
int ReadPort(const std::string& file) {
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    const std::string p = kivtest::ReadAll(file);
    // The newline at the end shows that the number is complete: "80" read while "8080\n" is still
    // being written is not taken for port 80.
    if (!p.empty() && p.back() == '\n') return std::stoi(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Port=0 has the system pick a free port, so tests can run side by side; the picked port is then
// read from PortFile in the server's directory. The text starts with its own section header, so it
// can also be appended to a longer kiv5.ini.
const char* kStatusOn = "[Status]\nListen=1\nPort=0\nPortFile=status-port\n";

// gtest builds a new fixture object for each test, so each test has a server of its own whose
// counters start afresh. The exact counts below depend on that.
class StatusPage : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, so the bodies can rely on
  // a started server and a port above 0.
  void SetUp() override {
    if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 not built yet";
    ASSERT_TRUE(server_.Start()) << server_.Diagnostics();
    status_port_ = ReadPort(server_.dir().File("status-port"));
    ASSERT_GT(status_port_, 0) << server_.Diagnostics();
    // The page listens from just before the server is Ready.
    const auto until = Clock::now() + std::chrono::seconds(15);
    // An answer of 503, or none yet, only means another try. After 15 s the test body runs
    // whatever the last answer was.
    while (Get(status_port_, "/health").status != 200 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  kivtest::Kiv5Process server_{"", kStatusOn};
  int status_port_ = 0;
};

// Clients send known numbers of each kind of request while the page is read again and again;
// afterwards every counter is what was sent, and the byte counters are the frames' sizes.
TEST_F(StatusPage, CountersMatchTheRequestsSentUnderLoad) {
  // Numbers per client. All four together send 400 good reads, 20 failing reads, 200 edits and 40
  // information requests.
  constexpr int kClients = 4, kReads = 100, kFailedReads = 5, kEdits = 50, kInfos = 10;
  std::atomic<bool> done{false};
  std::atomic<int> pages{0};
  std::atomic<bool> page_failed{false};
  std::string failure;  // the poller's, read after it has ended
  std::thread poller([&] {
    double last_answered = 0;
    // The page is read without a pause until the clients have finished, so its answers are made
    // while the counters are changing.
    while (!done.load()) {
      Page health = Get(status_port_, "/health");
      Page metrics = Get(status_port_, "/metrics");
      if (health.status != 200 || health.body != "Ready\n" || metrics.status != 200) {
        failure = "health " + std::to_string(health.status) + " " + health.body + ", metrics " +
                  std::to_string(metrics.status);
        page_failed = true;
        return;
      }
      auto m = ParseMetrics(metrics.body);
      // A sample missing from the page reads as 0 here, so one that disappears after it was above
      // 0 also counts as going back.
      const double answered = m["kiv5_requests_total{class=\"read\",outcome=\"ok\"}"];
      if (answered < last_answered) page_failed = true;  // a counter never goes back
      last_answered = answered;
      ++pages;
    }
  });
  // Added to by all client threads and compared exactly with the server's byte counters at the
  // end; hence atomic.
  std::atomic<std::uint64_t> bytes_in{0}, bytes_out{0};
  std::atomic<int> client_failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // One client, and so one connection, serves all requests of the thread. This is why the
      // accepted connections must equal kClients and not the number of requests.
      kiv::client::KivClient client(20000);
      kiv::client::CallError error;
      if (!client.Connect("127.0.0.1", static_cast<std::uint16_t>(server_.port()), &error)) {
        ++client_failures;
        return;
      }
      // Sends one request, adds its sizes to the byte counters and checks that the kind of reply
      // is the wanted one. With info set, the text is not used.
      auto run = [&](const std::string& text, bool info, bool want_ok) {
        kiv::client::Result r;
        const bool ok = info ? client.Info(&r, &error) : client.Query(text, &r, &error);
        if (!ok) {
          ++client_failures;
          return;
        }
        // Request frame: header, user field, text, zero; information request: header, zero.
        bytes_in += 12 + (info ? 1 : 10 + text.size() + 1);
        // For example, the 19 characters of "select * from param" have just added 12 + 10 + 19 + 1
        // = 42 bytes, and an information request adds 13. A reply is counted as its 12 byte header
        // and its payload.
        bytes_out += 12 + r.frame.payload.size();
        // An 'E' in the fifth payload byte marks an error reply. The size is tested first, so a
        // shorter payload is not read past its end and counts as no error.
        const bool error_reply = r.frame.payload.size() >= 5 && r.frame.payload[4] == 'E';
        // The two are opposites when all is well: an error reply where success was wanted, or
        // success where an error was wanted, makes them equal.
        if (error_reply == want_ok) ++client_failures;
      };
      for (int i = 0; i < kReads; ++i) run("select * from param", false, true);
      for (int i = 0; i < kFailedReads; ++i) run("select * from no_such_table", false, false);
      for (int i = 0; i < kEdits; ++i) {
        // Each edit writes a value of its own: client 2 in round 7 writes 2007. Values of two
        // clients cannot meet while kEdits stays at 1000 or less.
        run("update param set value = '" + std::to_string(c * 1000 + i) + "' where name = 'x'",
            false, true);
      }
      for (int i = 0; i < kInfos; ++i) run("", true, true);
    });
  }
  // The order matters: the poller is told to stop only after the last client has finished, so it
  // covers the whole load, and it is joined before `failure` is read.
  for (auto& t : clients) t.join();
  done = true;
  poller.join();
  ASSERT_EQ(client_failures.load(), 0) << server_.Diagnostics();
  EXPECT_FALSE(page_failed.load()) << failure;
  EXPECT_GT(pages.load(), 0);

  // Read after every client has had its last reply, so the queue and the requests in flight must
  // be back at 0 and the counters are final.
  Page page = Get(status_port_, "/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.type, "text/plain; version=0.0.4; charset=utf-8");
  auto m = ParseMetrics(page.body);
  // Worked out: reads timed 4 * (100 + 5) = 420, errors 4 * 5 = 20, engine opens 1 + 4 * (100 + 5
  // + 50) = 621. The information requests are not among the opens.
  const struct {
    // Must match the page's name and labels character by character, label order and quotes
    // included, since it is the key ParseMetrics makes.
    const char* sample;
    double value;
  } expected[] = {
      {"kiv5_ready", 1},
      {"kiv5_state{state=\"Ready\"}", 1},
      {"kiv5_requests_total{class=\"read\",outcome=\"ok\"}", kClients * kReads},
      {"kiv5_requests_total{class=\"read\",outcome=\"error\"}", kClients * kFailedReads},
      {"kiv5_requests_total{class=\"edit\",outcome=\"ok\"}", kClients * kEdits},
      {"kiv5_requests_total{class=\"edit\",outcome=\"error\"}", 0},
      {"kiv5_requests_total{class=\"info\",outcome=\"ok\"}", kClients * kInfos},
      {"kiv5_requests_total{class=\"script\",outcome=\"ok\"}", 0},
      {"kiv5_request_duration_seconds_count{class=\"read\"}", kClients * (kReads + kFailedReads)},
      {"kiv5_request_duration_seconds_bucket{class=\"read\",le=\"+Inf\"}",
       kClients * (kReads + kFailedReads)},
      {"kiv5_request_duration_seconds_count{class=\"edit\"}", kClients * kEdits},
      {"kiv5_errors_total{code=\"500\"}", kClients * kFailedReads},
      // One opening at the start, one for every database request.
      {"kiv5_engine_opens_total{outcome=\"ok\"}", 1 + kClients * (kReads + kFailedReads + kEdits)},
      {"kiv5_queue_length", 0},
      {"kiv5_requests_in_flight", 0},
      {"kiv5_connections_accepted_total", kClients},
      {"kiv5_connections_refused_total{reason=\"max_connections\"}", 0},
      {"kiv5_received_bytes_total", static_cast<double>(bytes_in.load())},
      {"kiv5_sent_bytes_total", static_cast<double>(bytes_out.load())},
  };
  for (const auto& e : expected) {
    // Presence is checked first, because m[...] would create a missing sample with the value 0 and
    // the rows that expect 0 would pass without it.
    ASSERT_TRUE(m.count(e.sample)) << e.sample << "\n" << page.body;
    EXPECT_EQ(m[e.sample], e.value) << e.sample;
  }
  EXPECT_GT(m["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(m["kiv5_uptime_seconds"], 0);
  // The buckets add up: each is at least the one before it.
  double previous = 0;
  // Each bucket counts all requests up to its bound, so an empty range repeats the number before
  // it; hence GE and not GT. The last one, +Inf, holds all 420 reads.
  for (const char* le : {"0.0001", "0.001", "0.01", "0.1", "1", "10", "+Inf"}) {
    const double n =
        m[std::string("kiv5_request_duration_seconds_bucket{class=\"read\",le=\"") + le + "\"}"];
    EXPECT_GE(n, previous) << le;
    previous = n;
  }
}

TEST_F(StatusPage, OnlyTwoPathsAndOnlyGet) {
  EXPECT_EQ(Get(status_port_, "/").status, 404);
  EXPECT_EQ(Get(status_port_, "/metrics/../etc").status, 404);
  httplib::Client client("127.0.0.1", status_port_);
  auto res = client.Post("/health", "x", "text/plain");
  // Some answer must come, or there is no status to look at. Which refusal it is stays open: only
  // a 200 would be wrong.
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 200);
}

// Clients of the page that connect and send nothing take its few threads, but never the
// server's: requests are served meanwhile, and the page answers again once they time out.
TEST_F(StatusPage, SilentPageClientsDoNotHoldTheServer) {
  std::vector<int> idle;
  // More than the page's threads and waiting places together.
  for (int i = 0; i < 16; ++i) {
    // Plain sockets, because an HTTP client would send a request at once. These connect and stay
    // silent, and their descriptors are kept open until the end of the test.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(status_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
  }
  kiv::client::KivClient client(10000);
  kiv::client::CallError error;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(server_.port()), &error));
  for (int i = 0; i < 20; ++i) {
    kiv::client::Result r;
    ASSERT_TRUE(client.Query("select * from param", &r, &error)) << error.text;
  }
  const auto until = Clock::now() + std::chrono::seconds(60);
  Page health;
  // The silent connections are still open here, so a 200 can only come from the page giving them
  // up, not from their clients leaving. Each try is limited to 1 s steps to allow many tries
  // within the 60 s.
  while (Clock::now() < until && (health = Get(status_port_, "/health", 1)).status != 200) {
  }
  EXPECT_EQ(health.status, 200);
  for (int fd : idle) ::close(fd);
}

// Off unless switched on; a page that cannot listen leaves the server Ready without it.
TEST(StatusPageStart, OffByDefaultAndNeverStopsTheServer) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 not built yet";
  {
    // Port and PortFile are set but Listen is not: the other settings alone must not switch the
    // page on. No port file and no log line then show that it was not started.
    kivtest::Kiv5Process server("", "[Status]\nPort=0\nPortFile=status-port\n");
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    EXPECT_EQ(kivtest::RunProcess(
                  {KIV_BIN_DIR "/kivq", "--port", std::to_string(server.port()), "--info"})
                  .status,
              0);
    EXPECT_FALSE(kivtest::Exists(server.dir().File("status-port")));
    EXPECT_EQ(server.Log("kiv5.log").find("Status page"), std::string::npos);
  }
  // A port already taken, also by a socket that lets others share it (another server's page
  // that would otherwise get some of the scrapes).
  for (const bool shared : {false, true}) {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    if (shared) {
      // Has to be set before bind to count. The system lets two sockets share a port only if both
      // ask for it, so this round would show a page that asks for sharing.
      ASSERT_EQ(::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port; getsockname below puts the picked one
    // into `a` for the server's ini.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    kivtest::Kiv5Process server(
        "", "[Status]\nListen=1\nPort=" + std::to_string(ntohs(a.sin_port)) + "\n");
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    EXPECT_EQ(kivtest::RunProcess(
                  {KIV_BIN_DIR "/kivq", "--port", std::to_string(server.port()), "--info"})
                  .status,
              0);
    // The failure to listen is only logged: the kivq call above has already shown that the server
    // answers requests.
    EXPECT_NE(server.Log("kiv5.log").find(" Status page off : cannot listen"), std::string::npos)
        << "shared " << shared << "\n"
        << server.Diagnostics();
    ::close(taken);
  }
}

// A server that is not Ready answers /health with 503 and its state: here "Only test", a
// server whose network is switched off, run in this process.
TEST(StatusPageHealth, NotReadyIs503) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(KIV_BIN_DIR) / "kivdao.so")) GTEST_SKIP() << "kivdao.so not built";
  // Declared before the server object, the directory and the override outlive it, as locals are
  // destroyed in reverse order.
  kivtest::TempDir dir;
  kiv::sys::ScopedSysOverride restore;
  kivtest::FakeProgramAt(dir.File("kiv5"));
  for (const char* f : {"kivdao.so", "kiv5err.ini"}) {
    fs::copy_file(fs::path(KIV_BIN_DIR) / f, fs::path(dir.path()) / f);
  }
  kivtest::WriteAll(dir.File("kiv5.ini"), "[login]\nDB=t.db\n[Sets]\nNet=0\n[Paths]\nSrv=" +
                                              dir.path() + "\n" + kStatusOn);
  TKiv kiv;
  // The global points at a local object, so it is set before Start and cleared after Stop, before
  // `kiv` goes out of scope.
  Server.store(&kiv);
  ASSERT_TRUE(kiv.Start());
  // State 0 is "Only test"; 1 is Ready.
  ASSERT_EQ(kiv.Status(0), 0);
  const int port = ReadPort(dir.File("status-port"));
  ASSERT_GT(port, 0);
  Page health = Get(port, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "Only test\n");
  auto m = ParseMetrics(Get(port, "/metrics").body);
  EXPECT_EQ(m["kiv5_ready"], 0);
  // kivq --status says so too, with its status for "not Ready".
  kivtest::ProcessResult shown =
      kivtest::RunProcess({KIV_BIN_DIR "/kivq", "--status", "--status-port", std::to_string(port)});
  EXPECT_EQ(shown.status, 1) << shown.err;
  EXPECT_NE(shown.out.find(": Only test"), std::string::npos) << shown.out;
  EXPECT_EQ(m["kiv5_state{state=\"Only test\"}"], 0);
  kiv.Stop();
  Server.store(nullptr);
  // Stopped with the server.
  EXPECT_EQ(Get(port, "/health").status, 0);
}

// ---- kivq --status ----

TEST_F(StatusPage, KivqShowsTheFigures) {
  kiv::client::KivClient client(10000);
  kiv::client::CallError error;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(server_.port()), &error));
  for (int i = 0; i < 7; ++i) {
    kiv::client::Result r;
    ASSERT_TRUE(client.Query("select * from param", &r, &error));
  }
  // One failing read after the seven good ones, giving the "7" and "1" in the read line and the
  // single error 500 below.
  kiv::client::Result r;
  ASSERT_TRUE(client.Query("select * from none_such", &r, &error));
  kivtest::ProcessResult shown = kivtest::RunProcess(
      {KIV_BIN_DIR "/kivq", "--status", "--status-port", std::to_string(status_port_)});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(": Ready, up "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\n  read    7         1 "), std::string::npos) << shown.out;
  // `client` is still connected while kivq runs, so exactly one connection is open.
  EXPECT_NE(shown.out.find("1 open of "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("errors:      500 x1\n"), std::string::npos) << shown.out;
}

TEST(KivqStatus, NoPageIsAConnectionFailure) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kivq not built yet";
  // A port nothing listens on: one just closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port, whose number is kept in `a` after the socket is
  // closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  kivtest::ProcessResult shown = kivtest::RunProcess(
      {KIV_BIN_DIR "/kivq", "--status", "--status-port", std::to_string(ntohs(a.sin_port))});
  // kivq's exit status tells the cases apart: 0 for Ready, 1 for a page that says not Ready, 2 for
  // no page, and 64 for options that do not go together, as --status with --info.
  EXPECT_EQ(shown.status, 2);
  EXPECT_NE(shown.err.find("cannot read the status page"), std::string::npos) << shown.err;
  EXPECT_EQ(kivtest::RunProcess({KIV_BIN_DIR "/kivq", "--status", "--info"}).status, 64);
}

// Needs no server: a fixed page goes through kivq's parser and formatter, so every figure in the
// report can be worked out by hand.
TEST(StatusView, ReportFromAPage) {
  const std::string page =
      "# HELP kiv5_ready 1 when Ready\n"
      "# TYPE kiv5_ready gauge\n"
      "kiv5_ready 1\n"
      "kiv5_state{state=\"Ready\"} 1\n"
      "kiv5_uptime_seconds 3725.5\n"
      "process_resident_memory_bytes 12582912\n"
      "kiv5_requests_total{class=\"read\",outcome=\"ok\"} 5\n"
      "kiv5_requests_total{class=\"read\",outcome=\"error\"} 1\n"
      "kiv5_request_duration_seconds_bucket{class=\"read\",le=\"0.0001\"} 0\n"
      "kiv5_request_duration_seconds_bucket{class=\"read\",le=\"0.001\"} 3\n"
      "kiv5_request_duration_seconds_bucket{class=\"read\",le=\"0.01\"} 6\n"
      "kiv5_request_duration_seconds_bucket{class=\"read\",le=\"+Inf\"} 6\n"
      "kiv5_request_duration_seconds_sum{class=\"read\"} 0.012\n"
      "kiv5_request_duration_seconds_count{class=\"read\"} 6\n"
      "kiv5_queue_length 2\n"
      "kiv5_errors_total{code=\"500\"} 1\n"
      "kiv5_errors_total{code=\"22\"} 4\n"
      "not a sample line\n"
      "kiv5_broken_value abc\n";
  const auto samples = kiv::kivq::ParseMetrics(page);
  EXPECT_EQ(samples.count("kiv5_broken_value"), 0u);
  // Split at its last space, "not a sample line" would have the key "not a sample" and the value
  // "line", so this is the key to look for.
  EXPECT_EQ(samples.count("not a sample"), 0u);
  const std::string text = kiv::kivq::FormatStatus(samples, "h:1");
  // 3725.5 s is 1 h 2 min, the seconds dropped; 12582912 / 1048576 is 12.0 MiB; the mean is 0.012
  // s / 6 = 2.0 ms. The bucket up to 1 ms holds 3 of the 6 reads, the one up to 10 ms all of them.
  // Edits have no samples and show zeros and a dash. Errors come in order of code, though the page
  // has 500 first.
  const std::vector<std::string> expected = {
      "kiv5 status page h:1: Ready, up 1 h 2 min, 12.0 MiB resident\n",
      "  read    5         1         2.0 ms    <= 1.0 ms   <= 10.0 ms\n",
      "  edit    0         0         -                     \n",
      "queue:       2 waiting\n",
      "errors:      22 x4, 500 x1\n",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  // No transport figures on the page: no connection lines.
  EXPECT_EQ(text.find("connections:"), std::string::npos) << text;
}

}  // namespace
