/*
 * Copies the counters, the controller's state and the transport's figures into a plain Snapshot,
 * writes a Snapshot as Prometheus text and reads such text back. HealthText, HealthStatus and
 * MetricsText work from a Snapshot alone; ParseSnapshot is the inverse of MetricsText, by which
 * one process rebuilds another's figures from its page. Series names and label values are spelled
 * out on both sides and must stay the same: a name the parser does not know is skipped without an
 * error, and the figure stays at its default. Latency buckets are separate counts in a Snapshot
 * but running sums in the text.
 */
#include "server/status/status_page.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "server/core/kiv.h"
#include "server/core/kiv_collection.h"
#include "server/pipeline/kiv_wq.h"
#include "server/status/text_format.h"
#include "shared/sys.h"

namespace kiv::status {
namespace {

// The first two numbers in statm are the total and the resident size, in pages: 2500 resident
// pages of 4096 bytes give 10240000. An unreadable file gives 0.
std::uint64_t ResidentBytes() {
  std::string statm;
  if (!kiv::sys::ReadFile("/proc/self/statm", &statm, 4096)) return 0;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

using text::Header;
using text::Le;
using text::Sample;

}  // namespace

// The counters are loaded one by one while other threads add to them, so the figures of one
// snapshot can differ by the requests that ended meanwhile; a class's count need not equal the sum
// of its buckets.
Snapshot TakeSnapshot() {
  Snapshot s;
  // With no controller set, state and text keep Snapshot's own initial values.
  TKiv* server = Server.load();
  if (server != nullptr) {
    s.state = server->Status(0);
    s.state_text = server->StateText();
  }
  s.uptime_s = static_cast<double>(metrics::NowNs() - metrics::StartNs()) / 1e9;
  s.resident_bytes = ResidentBytes();
  const metrics::Counters& g = metrics::Global();
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    for (std::size_t o = 0; o < 2; ++o) s.answered[c][o] = g.answered[c][o].load();
    const metrics::Histogram& h = g.latency[c];
    for (std::size_t b = 0; b < h.buckets.size(); ++b)
      s.latency[c].buckets[b] = h.buckets[b].load();
    s.latency[c].count = h.count.load();
    s.latency[c].sum_s = static_cast<double>(h.sum_ns.load()) / 1e9;
  }
  s.queued = g.queued.load();
  // The counter is signed; a negative value is reported as an empty queue.
  if (s.queued < 0) s.queued = 0;
  s.engine_opens = g.engine_opens.load();
  s.engine_open_failures = g.engine_open_failures.load();
  s.groups = g.groups.load();
  // Keeps only numbers that occurred, in ascending order; the last index, 1000, stands for all
  // numbers without a slot of their own.
  for (std::size_t code = 0; code < g.errors.size(); ++code) {
    const std::uint64_t n = g.errors[code].load();
    if (n > 0) s.errors.emplace_back(static_cast<std::int32_t>(code), n);
  }
  // Each step can give null, and each is tested before the next is taken. `transport` is true only
  // when NetStats reported success.
  TKivCollection* registry = server != nullptr ? server->Registry() : nullptr;
  TKivWQ* wq = registry != nullptr ? registry->WQ() : nullptr;
  s.transport = wq != nullptr && wq->NetStats(&s.net);
  return s;
}

std::string HealthText(const Snapshot& s) { return s.state_text + "\n"; }

// ReadSibling takes 200 alone to mean Ready, so "Only test" has to answer 503 as well.
int HealthStatus(const Snapshot& s) { return s.state == 1 ? 200 : 503; }

// Writes each series' header once, before its samples. Request series are written for every class
// and outcome, also at 0; an error number appears only once it has occurred.
std::string MetricsText(const Snapshot& s) {
  std::ostringstream out;
  Header(out, "kiv5_ready", "gauge", "1 when the server is Ready, else 0.");
  Sample(out, "kiv5_ready", "", s.state == 1 ? 1 : 0);
  Header(out, "kiv5_state", "gauge", "The server's state: 1 Ready, 0 Only test, -1 Not ready.");
  // ParseSnapshot rejects a page without this series and its label; `kiv5_ready` is not read back.
  Sample(out, "kiv5_state", "state=\"" + s.state_text + "\"", s.state);
  Header(out, "kiv5_uptime_seconds", "gauge", "Seconds since the server started.");
  Sample(out, "kiv5_uptime_seconds", "", s.uptime_s);
  Header(out, "process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  Sample(out, "process_resident_memory_bytes", "", static_cast<double>(s.resident_bytes));

  Header(out, "kiv5_requests_total", "counter",
         "Requests answered, by class and outcome (error: an error reply).");
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    const std::string cls = metrics::ClassName(static_cast<metrics::RequestClass>(c));
    Sample(out, "kiv5_requests_total", "class=\"" + cls + "\",outcome=\"ok\"",
           static_cast<double>(s.answered[c][0]));
    Sample(out, "kiv5_requests_total", "class=\"" + cls + "\",outcome=\"error\"",
           static_cast<double>(s.answered[c][1]));
  }
  Header(out, "kiv5_request_duration_seconds", "histogram",
         "From a request's arrival in the queue to its reply handed to the transport.");
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    const std::string cls = metrics::ClassName(static_cast<metrics::RequestClass>(c));
    const Snapshot::Latency& l = s.latency[c];
    // The format wants each `le` bucket to include all smaller ones: counts 2, 0, 3 are written as
    // 2, 2, 5.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < metrics::kLatencyBounds.size(); ++b) {
      cumulative += l.buckets[b];
      Sample(out, "kiv5_request_duration_seconds_bucket",
             "class=\"" + cls + "\",le=\"" + Le(metrics::kLatencyBounds[b]) + "\"",
             static_cast<double>(cumulative));
    }
    // The slot beyond the last bound, for requests over 10 s; +Inf thus covers every observation
    // in the buckets.
    cumulative += l.buckets.back();
    Sample(out, "kiv5_request_duration_seconds_bucket", "class=\"" + cls + "\",le=\"+Inf\"",
           static_cast<double>(cumulative));
    Sample(out, "kiv5_request_duration_seconds_sum", "class=\"" + cls + "\"", l.sum_s);
    Sample(out, "kiv5_request_duration_seconds_count", "class=\"" + cls + "\"",
           static_cast<double>(l.count));
  }
  Header(out, "kiv5_queue_length", "gauge",
         "Requests waiting for the worker, the one it executes included.");
  Sample(out, "kiv5_queue_length", "", static_cast<double>(s.queued));
  Header(out, "kiv5_engine_opens_total", "counter", "Openings of the database by the engine.");
  Sample(out, "kiv5_engine_opens_total", "outcome=\"ok\"", static_cast<double>(s.engine_opens));
  Sample(out, "kiv5_engine_opens_total", "outcome=\"failed\"",
         static_cast<double>(s.engine_open_failures));
  Header(out, "kiv5_group_commits_total", "counter",
         "Groups of edit blocks made durable by one flush.");
  Sample(out, "kiv5_group_commits_total", "", static_cast<double>(s.groups));
  Header(out, "kiv5_errors_total", "counter",
         "Errors recorded in the error log, by number (kiv5err.ini).");
  // Number 1000 is the shared slot and goes out as "other", which ParseSnapshot turns back into
  // 1000.
  for (const auto& [code, n] : s.errors) {
    Sample(out, "kiv5_errors_total",
           "code=\"" +
               (code > metrics::kMaxErrorCode ? std::string("other") : std::to_string(code)) + "\"",
           static_cast<double>(n));
  }
  // Without transport figures these series are absent, not 0; their presence is what tells
  // ParseSnapshot to set `transport`.
  if (s.transport) {
    const KivNetStats& n = s.net;
    Header(out, "kiv5_requests_in_flight", "gauge",
           "Requests handed to the server and not yet answered.");
    Sample(out, "kiv5_requests_in_flight", "", static_cast<double>(n.outstanding));
    Header(out, "kiv5_connections_open", "gauge", "Client connections open.");
    Sample(out, "kiv5_connections_open", "", static_cast<double>(n.live));
    Header(out, "kiv5_connections_max", "gauge", "MaxConnections in effect.");
    Sample(out, "kiv5_connections_max", "", static_cast<double>(n.max_connections));
    Header(out, "kiv5_connections_accepted_total", "counter", "Client connections accepted.");
    Sample(out, "kiv5_connections_accepted_total", "", static_cast<double>(n.accepted));
    // The reason texts from here on are compared literally in ParseSnapshot; a change on one side
    // loses that figure in the sums over the processes.
    Header(out, "kiv5_connections_refused_total", "counter",
           "Client connections turned away, by reason.");
    Sample(out, "kiv5_connections_refused_total", "reason=\"not_allowed\"",
           static_cast<double>(n.denied));
    Sample(out, "kiv5_connections_refused_total", "reason=\"max_connections\"",
           static_cast<double>(n.over_limit));
    Sample(out, "kiv5_connections_refused_total", "reason=\"max_per_address\"",
           static_cast<double>(n.address_limit));
    Header(out, "kiv5_connections_closed_total", "counter",
           "Client connections closed by the server, by reason.");
    Sample(out, "kiv5_connections_closed_total", "reason=\"broken\"",
           static_cast<double>(n.broken));
    Sample(out, "kiv5_connections_closed_total", "reason=\"slow\"", static_cast<double>(n.slow));
    Sample(out, "kiv5_connections_closed_total", "reason=\"stalled\"",
           static_cast<double>(n.stalled));
    Sample(out, "kiv5_connections_closed_total", "reason=\"idle\"", static_cast<double>(n.idle));
    Header(out, "kiv5_requests_refused_total", "counter",
           "Requests the transport answered itself instead of the server, by reason.");
    Sample(out, "kiv5_requests_refused_total", "reason=\"queue_full\"",
           static_cast<double>(n.busy));
    Sample(out, "kiv5_requests_refused_total", "reason=\"unread_replies\"",
           static_cast<double>(n.unread));
    Header(out, "kiv5_requests_skipped_total", "counter",
           "Requests not executed because their client no longer waited.");
    Sample(out, "kiv5_requests_skipped_total", "", static_cast<double>(n.skipped));
    Header(out, "kiv5_received_bytes_total", "counter", "Bytes read from clients.");
    Sample(out, "kiv5_received_bytes_total", "", static_cast<double>(n.bytes_in));
    Header(out, "kiv5_sent_bytes_total", "counter", "Bytes written to clients.");
    Sample(out, "kiv5_sent_bytes_total", "", static_cast<double>(n.bytes_out));
  }
  return out.str();
}

}  // namespace kiv::status

namespace kiv::status {
namespace {

// One sample line of the text format, split: name, labels and value. False for a comment, a
// blank line or a line that is not a sample.
struct Line {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;

  // Points into this Line, so the result holds only until SplitLine fills the line again. Null
  // when the label is absent.
  const std::string* Label(const char* key) const {
    for (const auto& [k, v] : labels)
      if (k == key) return &v;
    return nullptr;
  }
};

// Reads from left to right: kiv5_requests_total{class="read",outcome="ok"} 12 gives the name, two
// label pairs and the value 12. On false the Line may be partly filled and must not be used.
bool SplitLine(const std::string& text, Line* line) {
  // The caller reuses one Line for all lines; labels left from the line before would be taken for
  // this one's.
  line->labels.clear();
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 ||
                             text[i] == '_' || text[i] == ':'))
    ++i;
  if (i == 0) return false;
  line->name = text.substr(0, i);
  if (i < text.size() && text[i] == '{') {
    ++i;
    while (i < text.size() && text[i] != '}') {
      const std::size_t eq = text.find('=', i);
      if (eq == std::string::npos || eq + 1 >= text.size() || text[eq + 1] != '"') return false;
      std::string key = text.substr(i, eq - i);
      std::string value;
      std::size_t j = eq + 2;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        value += text[j];
      }
      if (j >= text.size()) return false;
      line->labels.emplace_back(std::move(key), std::move(value));
      i = j + 1;
      if (i < text.size() && text[i] == ',') ++i;
    }
    if (i >= text.size()) return false;
    ++i;  // '}'
  }
  if (i >= text.size() || text[i] != ' ') return false;
  const std::string number = text.substr(i + 1);
  char* end = nullptr;
  line->value = std::strtod(number.c_str(), &end);
  // The number must fill the rest of the line: trailing text, a timestamp too, makes the line
  // invalid.
  return end != number.c_str() && *end == 0;
}

// Searches through ClassName, the same function MetricsText writes with, so the two cannot drift
// apart. Gives -1 for a missing or unknown class; callers then skip the line.
int ClassIndex(const std::string* name) {
  if (name == nullptr) return -1;
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c)
    if (*name == metrics::ClassName(static_cast<metrics::RequestClass>(c)))
      return static_cast<int>(c);
  return -1;
}

// The index of a bucket bound as MetricsText writes it ("0.0025", "+Inf"); -1 when unknown.
int BucketIndex(const std::string* le) {
  if (le == nullptr) return -1;
  if (*le == "+Inf") return static_cast<int>(metrics::kLatencyBounds.size());
  // Compares the text, formatted by the same Le, and not the numbers, so no rounding can cause a
  // miss.
  for (std::size_t b = 0; b < metrics::kLatencyBounds.size(); ++b)
    if (*le == Le(metrics::kLatencyBounds[b])) return static_cast<int>(b);
  return -1;
}

// Counts travel as floating-point text; adding 0.5 rounds to the nearest, so 2.9999 becomes 3 and
// not 2. Negative values and NaN give 0.
std::uint64_t Whole(double v) { return v > 0 ? static_cast<std::uint64_t>(v + 0.5) : 0; }

}  // namespace

// False when a line cannot be split, or when kiv5_state or its label is missing; *s may then be
// partly filled, so ReadSibling leaves the process unreachable. Unknown names are passed over.
bool ParseSnapshot(const std::string& text, Snapshot* s) {
  *s = Snapshot();
  // The histograms arrive cumulative; they are kept per bucket.
  std::array<std::array<std::uint64_t, metrics::kLatencyBounds.size() + 1>, Snapshot::kClasses>
      cumulative{};
  bool have_state = false;
  std::istringstream in(text);
  std::string raw;
  Line l;
  while (std::getline(in, raw)) {
    if (raw.empty() || raw[0] == '#') continue;
    if (!SplitLine(raw, &l)) return false;
    const std::string& n = l.name;
    // Null when the line has no such label; `is` treats that as no match.
    const std::string* reason = l.Label("reason");
    const std::string* outcome = l.Label("outcome");
    auto is = [&](const std::string* label, const char* value) {
      return label != nullptr && *label == value;
    };
    if (n == "kiv5_state") {
      const std::string* state = l.Label("state");
      if (state == nullptr) return false;
      s->state_text = *state;
      s->state = static_cast<std::int32_t>(l.value);
      have_state = true;
    } else if (n == "kiv5_uptime_seconds") {
      s->uptime_s = l.value;
    } else if (n == "process_resident_memory_bytes") {
      s->resident_bytes = Whole(l.value);
    } else if (n == "kiv5_requests_total") {
      const int c = ClassIndex(l.Label("class"));
      if (c >= 0 && (is(outcome, "ok") || is(outcome, "error")))
        s->answered[c][is(outcome, "ok") ? 0 : 1] = Whole(l.value);
    } else if (n == "kiv5_request_duration_seconds_bucket") {
      const int c = ClassIndex(l.Label("class"));
      const int b = BucketIndex(l.Label("le"));
      // Kept as running sums until the whole page is read, so the order of the lines does not
      // matter.
      if (c >= 0 && b >= 0) cumulative[c][b] = Whole(l.value);
    } else if (n == "kiv5_request_duration_seconds_sum") {
      const int c = ClassIndex(l.Label("class"));
      if (c >= 0) s->latency[c].sum_s = l.value;
    } else if (n == "kiv5_request_duration_seconds_count") {
      const int c = ClassIndex(l.Label("class"));
      if (c >= 0) s->latency[c].count = Whole(l.value);
    } else if (n == "kiv5_queue_length") {
      s->queued = static_cast<std::int64_t>(Whole(l.value));
    } else if (n == "kiv5_engine_opens_total") {
      (is(outcome, "ok") ? s->engine_opens : s->engine_open_failures) = Whole(l.value);
    } else if (n == "kiv5_group_commits_total") {
      s->groups = Whole(l.value);
    } else if (n == "kiv5_errors_total") {
      const std::string* code = l.Label("code");
      if (code == nullptr) continue;
      const std::int32_t number =
          *code == "other" ? metrics::kMaxErrorCode + 1 : std::atoi(code->c_str());
      s->errors.emplace_back(number, Whole(l.value));
    } else if (n.rfind("kiv5_connections_", 0) == 0 || n.rfind("kiv5_requests_", 0) == 0 ||
               n == "kiv5_received_bytes_total" || n == "kiv5_sent_bytes_total") {
      // kiv5_requests_total has the same prefix but is taken by an earlier branch. That order
      // matters: the series is written without a transport too, and here it would set `transport`
      // by mistake.
      KivNetStats& t = s->net;
      const std::uint64_t v = Whole(l.value);
      s->transport = true;
      if (n == "kiv5_requests_in_flight") t.outstanding = v;
      if (n == "kiv5_connections_open") t.live = v;
      if (n == "kiv5_connections_max") t.max_connections = v;
      if (n == "kiv5_connections_accepted_total") t.accepted = v;
      if (n == "kiv5_connections_refused_total") {
        if (is(reason, "not_allowed")) t.denied = v;
        if (is(reason, "max_connections")) t.over_limit = v;
        if (is(reason, "max_per_address")) t.address_limit = v;
      }
      if (n == "kiv5_connections_closed_total") {
        if (is(reason, "broken")) t.broken = v;
        if (is(reason, "slow")) t.slow = v;
        if (is(reason, "stalled")) t.stalled = v;
        if (is(reason, "idle")) t.idle = v;
      }
      if (n == "kiv5_requests_refused_total") {
        if (is(reason, "queue_full")) t.busy = v;
        if (is(reason, "unread_replies")) t.unread = v;
      }
      if (n == "kiv5_requests_skipped_total") t.skipped = v;
      if (n == "kiv5_received_bytes_total") t.bytes_in = v;
      if (n == "kiv5_sent_bytes_total") t.bytes_out = v;
    }
  }
  for (std::size_t c = 0; c < Snapshot::kClasses; ++c) {
    std::uint64_t below = 0;
    // Undoes the running sums: 2, 2, 5 become 2, 0, 3. The max keeps the unsigned difference from
    // wrapping when a bucket is missing: 2, 0, 5 also gives 2, 0, 3.
    for (std::size_t b = 0; b < cumulative[c].size(); ++b) {
      const std::uint64_t upto = std::max(cumulative[c][b], below);
      s->latency[c].buckets[b] = upto - below;
      below = upto;
    }
  }
  return have_state;
}

}  // namespace kiv::status
