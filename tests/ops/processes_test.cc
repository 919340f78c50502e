// The figures of several worker processes, without a server: a page read back is the page it was
// written from, the sums over processes, and what a process that is down does to them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/status_view.h"
#include "server/status/processes.h"
#include "server/status/status_page.h"

namespace {

using kiv::status::ProcessFigures;
using kiv::status::Snapshot;

// A snapshot with every field set, each to a value of its own derived from `seed`.
Snapshot Filled(int seed, bool transport = true) {
  Snapshot s;
  s.state = 1;
  s.state_text = "Ready";
  s.uptime_s = 10.5 + seed;
  s.resident_bytes = 1000000u * seed;
  std::uint64_t v = 1 + seed * 1000;
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    s.answered[c] = {v++, v++};
    for (auto& b : s.latency[c].buckets) b = v++;
    s.latency[c].count = v++;
    s.latency[c].sum_s = 0.25 * seed + c;
  }
  s.queued = seed;
  s.engine_opens = v++;
  s.engine_open_failures = v++;
  s.groups = v++;
  s.errors = {{22, v++}, {500 + seed, v++}, {kiv::metrics::kMaxErrorCode + 1, v++}};
  s.transport = transport;
  if (transport) {
    KivNetStats& n = s.net;
    for (std::uint64_t* f : {&n.live, &n.outstanding, &n.accepted, &n.denied, &n.over_limit,
                             &n.address_limit, &n.broken, &n.slow, &n.stalled, &n.idle, &n.busy,
                             &n.unread, &n.skipped, &n.bytes_in, &n.bytes_out, &n.max_connections})
      *f = v++;
  }
  return s;
}

std::map<std::string, double> Samples(const std::string& page) {
  return kiv::kivq::ParseMetrics(page);
}

// What another process serves is read back whole: writing it again gives the same text.
TEST(ProcessPage, ReadsBackEveryFigure) {
  for (bool transport : {true, false}) {
    const std::string page = kiv::status::MetricsText(Filled(3, transport));
    Snapshot back;
    ASSERT_TRUE(kiv::status::ParseSnapshot(page, &back));
    EXPECT_EQ(kiv::status::MetricsText(back), page) << transport;
  }
}

TEST(ProcessPage, RefusesWhatIsNotAPage) {
  Snapshot s;
  const char* const bad[] = {
      "",                                    // no state
      "kiv5_ready 1\n",                      // no state either
      "<html>404</html>\n",                  // not the text format
      "kiv5_state{state=\"Ready\"} many\n",  // not a number
      "kiv5_state{state=\"Ready} 1\n",       // an open label
  };
  for (const char* text : bad) EXPECT_FALSE(kiv::status::ParseSnapshot(text, &s)) << text;
  // Samples of a newer page are passed over.
  EXPECT_TRUE(kiv::status::ParseSnapshot(
      "kiv5_state{state=\"Ready\"} 1\nkiv5_future_total{x=\"y\"} 3\n", &s));
}

// The sums: every figure that adds up, over the processes that answered; a process that is down
// makes the server not Ready and adds nothing.
TEST(ProcessSums, AddUpAndLeaveOutWhatIsDown) {
  std::vector<ProcessFigures> ps(3);
  for (int k = 0; k < 3; ++k) {
    ps[k].number = k + 1;
    ps[k].reachable = true;
    ps[k].snapshot = Filled(k + 1, k != 2);  // process 3 without transport figures
  }
  ps[1].restarts = 2;
  Snapshot t = kiv::status::Total(ps);
  EXPECT_EQ(t.state, 1);
  EXPECT_EQ(t.uptime_s, ps[0].snapshot.uptime_s);  // the first process's
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    EXPECT_EQ(t.answered[c][1], ps[0].snapshot.answered[c][1] + ps[1].snapshot.answered[c][1] +
                                    ps[2].snapshot.answered[c][1]);
    for (std::size_t b = 0; b < t.latency[c].buckets.size(); ++b)
      EXPECT_EQ(t.latency[c].buckets[b], ps[0].snapshot.latency[c].buckets[b] +
                                             ps[1].snapshot.latency[c].buckets[b] +
                                             ps[2].snapshot.latency[c].buckets[b]);
  }
  EXPECT_EQ(t.queued, 1 + 2 + 3);
  EXPECT_TRUE(t.transport);
  EXPECT_EQ(t.net.bytes_in, ps[0].snapshot.net.bytes_in + ps[1].snapshot.net.bytes_in);
  // Errors: the numbers of all processes, each once, counts added.
  std::map<int, std::uint64_t> errors(t.errors.begin(), t.errors.end());
  EXPECT_EQ(errors.size(), 5u);  // 22, 501, 502, 503, other
  EXPECT_EQ(errors[22], ps[0].snapshot.errors[0].second + ps[1].snapshot.errors[0].second +
                            ps[2].snapshot.errors[0].second);

  const auto page = Samples(kiv::status::ProcessesMetricsText(ps));
  EXPECT_EQ(page.at("kiv5_ready"), 1);
  EXPECT_EQ(page.at("kiv5_processes{state=\"Ready\"}"), 3);
  EXPECT_EQ(page.at("kiv5_process_restarts_total{process=\"2\"}"), 2);
  EXPECT_EQ(page.at("kiv5_process_connections_open{process=\"1\"}"), ps[0].snapshot.net.live);
  EXPECT_EQ(page.count("kiv5_process_connections_open{process=\"3\"}"), 0u);

  // Process 2 down, process 3 "Only test": the worst state is the server's.
  ps[1].reachable = false;
  ps[2].snapshot.state = 0;
  ps[2].snapshot.state_text = "Only test";
  t = kiv::status::Total(ps);
  EXPECT_EQ(t.state, -1);
  EXPECT_EQ(t.state_text, "Not ready");
  EXPECT_EQ(kiv::status::HealthStatus(t), 503);
  EXPECT_EQ(t.queued, 1 + 3);
  EXPECT_EQ(t.answered[0][0], ps[0].snapshot.answered[0][0] + ps[2].snapshot.answered[0][0]);
  const auto down = Samples(kiv::status::ProcessesMetricsText(ps));
  EXPECT_EQ(down.at("kiv5_ready"), 0);
  EXPECT_EQ(down.at("kiv5_processes{state=\"Ready\"}"), 1);
  EXPECT_EQ(down.at("kiv5_processes{state=\"Only test\"}"), 1);
  EXPECT_EQ(down.at("kiv5_processes{state=\"down\"}"), 1);
  EXPECT_EQ(down.at("kiv5_process_state{process=\"2\",state=\"down\"}"), -1);
  EXPECT_EQ(down.at("kiv5_process_ready{process=\"3\"}"), 0);
  EXPECT_EQ(down.count("kiv5_process_uptime_seconds{process=\"2\"}"), 0u);
  EXPECT_EQ(down.count("kiv5_process_queue_length{process=\"2\"}"), 0u);
  EXPECT_EQ(down.at("kiv5_process_restarts_total{process=\"2\"}"), 2);
  // "Only test" but no process down: that state is the server's.
  ps[1].reachable = true;
  EXPECT_EQ(kiv::status::Total(ps).state_text, "Only test");
}

// kivq --status on a page of several processes: how many are Ready, and a line for each.
TEST(ProcessSums, KivqShowsEveryProcess) {
  std::vector<ProcessFigures> ps(3);
  for (int k = 0; k < 3; ++k) {
    ps[k].number = k + 1;
    ps[k].reachable = k != 1;
    ps[k].snapshot = Filled(k + 1);
    ps[k].snapshot.uptime_s = 75;
  }
  ps[1].restarts = 4;
  const std::string text =
      kiv::kivq::FormatStatus(Samples(kiv::status::ProcessesMetricsText(ps)), "h:1");
  const std::uint64_t requests1 = [&] {
    std::uint64_t n = 0;
    for (const auto& c : ps[0].snapshot.answered) n += c[0] + c[1];
    return n;
  }();
  std::ostringstream line1;
  line1 << "\n  1        Ready      1 min 15 s  0         " << requests1;
  for (const std::string& want :
       {std::string("kiv5 status page h:1: Not ready, "),
        std::string("\nprocesses:   2 of 3 Ready, 1 down\n"), line1.str(),
        std::string("\n  2        down       -           4         -         -       -      -\n"),
        std::string("\n  3        Ready      1 min 15 s  0 ")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
  }
}

}  // namespace
