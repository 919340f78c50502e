/*
 * Turns a metrics page into a sorted map from sample key to number, then into a text report.
 * FormatStatus looks figures up by their full key text, so label names, their order and their
 * quoting must match the page exactly. Errors, latency buckets and per-process samples are read by
 * starting at lower_bound of a key prefix and going on while keys begin with it, which works
 * because the map keeps such keys side by side.
 */
#include "client/status_view.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace kiv::kivq {
namespace {

using Samples = std::map<std::string, double>;

bool Has(const Samples& s, const std::string& key) { return s.count(key) != 0; }

// A missing key reads as 0, so code that must tell absent from zero asks Has first.
double Get(const Samples& s, const std::string& key) {
  auto it = s.find(key);
  return it != s.end() ? it->second : 0;
}

std::string Count(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", v);
  return text;
}

std::string Bytes(double v) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Units stop at TiB, the last entry of the array, so larger values just grow in front of it.
  // 1536 becomes "1.5 KiB"; the test runs before rounding, so 1048575 shows as "1024.0 KiB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return text;
}

std::string Duration(double seconds) {
  char text[32];
  if (seconds < 0.001) {
    std::snprintf(text, sizeof text, "%.0f us", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

std::string Uptime(double seconds) {
  // The fraction of a second is dropped, and so is whatever lies below the second unit shown:
  // 90061 s is 1 day and 3661 s over, written "1 d 1 h".
  const long s = static_cast<long>(seconds);
  char text[64];
  if (s >= 86400) {
    std::snprintf(text, sizeof text, "%ld d %ld h", s / 86400, s % 86400 / 3600);
  } else if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld h %ld min", s / 3600, s % 3600 / 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld s", s);
  }
  return text;
}

// The smallest bucket bound under which `share` of the class's requests fall ("<= 2.5 ms"), from
// the cumulative buckets; empty without requests.
std::string Quantile(const Samples& s, const std::string& cls, double share) {
  const std::string prefix = "kiv5_request_duration_seconds_bucket{class=\"" + cls + "\",le=\"";
  const double total = Get(s, "kiv5_request_duration_seconds_count{class=\"" + cls + "\"}");
  if (total <= 0) return "";
  double best = INFINITY;
  for (auto it = s.lower_bound(prefix); it != s.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    const std::string le = it->first.substr(prefix.size(), it->first.size() - prefix.size() - 2);
    // Counts are cumulative, so a bucket qualifies once it holds the share: with 10 requests and
    // share 0.5, a count of 4 at 0.001 fails and 7 at 0.0025 passes, giving "<= 2.5 ms".
    if (le == "+Inf" || it->second < share * total) continue;
    // Keys come in text order, where "10" precedes "2.5", so the first match need not be the
    // smallest bound.
    best = std::min(best, std::stod(le));
  }
  // best stays infinite when no finite bucket reaches the share. The text for that case is fixed,
  // not taken from the page, so it has to agree with the largest finite bound there.
  return std::isinf(best) ? "> 10 s" : "<= " + Duration(best);
}

// Text as wide as its column or wider still gets one blank, so neighbouring figures cannot run
// together, though the rest of that row shifts right.
std::string Pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The value of `label` in a sample key ("name{a=\"1\",b=\"2\"}"); empty when it has none.
std::string LabelOf(const std::string& key, const std::string& label) {
  const std::string look = label + "=\"";
  std::size_t at = key.find('{');
  while (at != std::string::npos) {
    const std::size_t start = at + 1;
    // The name is compared only right after "{" or ",", together with its "=" and opening quote,
    // so "state" does not match inside a longer name such as "xstate".
    if (key.compare(start, look.size(), look) == 0) {
      const std::size_t end = key.find('"', start + look.size());
      if (end == std::string::npos) return "";
      return key.substr(start + look.size(), end - start - look.size());
    }
    at = key.find(',', start);
  }
  return "";
}

// A server of several worker processes: how many are in each state, then one line per process.
// Nothing for a page of one process (it has no kiv5_processes).
void FormatProcesses(const Samples& s, std::ostringstream& out) {
  const double ready = Get(s, "kiv5_processes{state=\"Ready\"}");
  if (!Has(s, "kiv5_processes{state=\"Ready\"}")) return;
  double all = 0;
  std::string others;
  for (const char* state : {"Ready", "Only test", "Not ready", "down"}) {
    const double n = Get(s, std::string("kiv5_processes{state=\"") + state + "\"}");
    // The total is the sum over the four states listed here; states other than Ready are named
    // only when they occur, as in "3 of 4 Ready, 1 down".
    all += n;
    if (n > 0 && std::string(state) != "Ready") others += ", " + Count(n) + " " + state;
  }
  out << "processes:   " << Count(ready) << " of " << Count(all) << " Ready" << others << "\n";
  // Per process: its state from kiv5_process_state, its figures where the page has them.
  std::map<int, std::string> states;
  const std::string prefix = "kiv5_process_state{";
  for (auto it = s.lower_bound(prefix); it != s.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    const std::string number = LabelOf(it->first, "process");
    // The int key puts process 2 before process 10, which text order would reverse. The sample's
    // value is not read; if a process had several samples, the last in key order would give its
    // state.
    if (!number.empty()) states[std::atoi(number.c_str())] = LabelOf(it->first, "state");
  }
  out << "  " << Pad("process", 9) << Pad("state", 11) << Pad("up", 12) << Pad("restarts", 10)
      << Pad("requests", 10) << Pad("errors", 8) << Pad("queue", 7) << "connections\n";
  for (const auto& [number, state] : states) {
    const std::string p = "process=\"" + std::to_string(number) + "\"";
    double requests = 0, errors = 0;
    bool have_requests = false;
    // The quote that ends p keeps process 1 from matching process 11, and the comma requires a
    // further label after it.
    const std::string req = "kiv5_process_requests_total{" + p + ",";
    for (auto it = s.lower_bound(req); it != s.end() && it->first.rfind(req, 0) == 0; ++it) {
      have_requests = true;
      requests += it->second;
      if (LabelOf(it->first, "outcome") == "error") errors += it->second;
    }
    // A dash marks a figure the page lacks, so it is not mistaken for a real 0; have_requests does
    // the same for the two sums.
    auto figure = [&](const std::string& name, bool time) -> std::string {
      const std::string key = name + "{" + p + "}";
      if (!Has(s, key)) return "-";
      return time ? Uptime(Get(s, key)) : Count(Get(s, key));
    };
    out << "  " << Pad(std::to_string(number), 9) << Pad(state, 11)
        << Pad(figure("kiv5_process_uptime_seconds", true), 12)
        << Pad(figure("kiv5_process_restarts_total", false), 10)
        << Pad(have_requests ? Count(requests) : "-", 10)
        << Pad(have_requests ? Count(errors) : "-", 8)
        << Pad(figure("kiv5_process_queue_length", false), 7)
        << figure("kiv5_process_connections_open", false) << "\n";
  }
}

}  // namespace

std::map<std::string, double> ParseMetrics(const std::string& text) {
  Samples samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold blanks, as in state="Only test", so the key ends at the last blank,
    // not the first.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) continue;
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // Rejects a line with nothing after the blank or with anything left over behind the number.
    if (end == value.c_str() || *end != 0) continue;
    samples[line.substr(0, space)] = v;
  }
  return samples;
}

std::string FormatStatus(const Samples& s, const std::string& where) {
  std::ostringstream out;
  std::string state = "unknown";
  for (const auto& [key, value] : s) {
    const std::string prefix = "kiv5_state{state=\"";
    // The state is taken from the label alone, whatever the sample's value; the size test skips an
    // empty label.
    if (key.rfind(prefix, 0) == 0 && key.size() > prefix.size() + 2) {
      state = key.substr(prefix.size(), key.size() - prefix.size() - 2);
    }
  }
  out << "kiv5 status page " << where << ": " << state;
  if (Has(s, "kiv5_uptime_seconds")) out << ", up " << Uptime(Get(s, "kiv5_uptime_seconds"));
  if (Has(s, "process_resident_memory_bytes")) {
    out << ", " << Bytes(Get(s, "process_resident_memory_bytes")) << " resident";
  }
  out << "\n";
  FormatProcesses(s, out);
  out << "\n";

  out << Pad("requests", 10) << Pad("ok", 10) << Pad("error", 10) << Pad("mean", 10)
      << Pad("median", 12) << "99th\n";
  for (const char* cls : {"read", "edit", "script", "info", "backup", "other"}) {
    const std::string c = cls;
    const double ok = Get(s, "kiv5_requests_total{class=\"" + c + "\",outcome=\"ok\"}");
    const double error = Get(s, "kiv5_requests_total{class=\"" + c + "\",outcome=\"error\"}");
    if (ok + error == 0 && c != "read" && c != "edit") continue;
    const double n = Get(s, "kiv5_request_duration_seconds_count{class=\"" + c + "\"}");
    const double sum = Get(s, "kiv5_request_duration_seconds_sum{class=\"" + c + "\"}");
    // n is checked first because it divides: a sum of 0.5 s over 200 requests gives "2.5 ms".
    out << Pad("  " + c, 10) << Pad(Count(ok), 10) << Pad(Count(error), 10)
        << Pad(n > 0 ? Duration(sum / n) : "-", 10) << Pad(Quantile(s, c, 0.5), 12)
        << Quantile(s, c, 0.99) << "\n";
  }
  out << "\n";
  out << "queue:       " << Count(Get(s, "kiv5_queue_length")) << " waiting";
  if (Has(s, "kiv5_requests_in_flight")) {
    out << ", " << Count(Get(s, "kiv5_requests_in_flight")) << " in flight";
  }
  out << "\n";
  // This one sample decides for the whole block, the bytes line included; inside it a missing
  // figure prints as 0.
  if (Has(s, "kiv5_connections_open")) {
    auto reason = [&](const char* name, const char* r) {
      return Count(Get(s, std::string(name) + "{reason=\"" + r + "\"}"));
    };
    out << "connections: " << Count(Get(s, "kiv5_connections_open")) << " open of "
        << Count(Get(s, "kiv5_connections_max")) << ", "
        << Count(Get(s, "kiv5_connections_accepted_total")) << " accepted\n"
        << "  turned away: " << reason("kiv5_connections_refused_total", "not_allowed")
        << " not allowed, " << reason("kiv5_connections_refused_total", "max_connections")
        << " at MaxConnections, " << reason("kiv5_connections_refused_total", "max_per_address")
        << " at MaxPerAddress\n"
        << "  closed:      " << reason("kiv5_connections_closed_total", "broken") << " broken, "
        << reason("kiv5_connections_closed_total", "slow") << " slow, "
        << reason("kiv5_connections_closed_total", "stalled") << " stalled, "
        << reason("kiv5_connections_closed_total", "idle") << " idle\n"
        << "  requests refused: " << reason("kiv5_requests_refused_total", "queue_full")
        << " queue full, " << reason("kiv5_requests_refused_total", "unread_replies")
        << " unread replies; " << Count(Get(s, "kiv5_requests_skipped_total"))
        << " no longer awaited\n"
        << "bytes:       " << Bytes(Get(s, "kiv5_received_bytes_total")) << " in, "
        << Bytes(Get(s, "kiv5_sent_bytes_total")) << " out\n";
  }
  out << "engine:      " << Count(Get(s, "kiv5_engine_opens_total{outcome=\"ok\"}"))
      << " openings, " << Count(Get(s, "kiv5_engine_opens_total{outcome=\"failed\"}"))
      << " failed; " << Count(Get(s, "kiv5_group_commits_total")) << " group commits\n";
  std::vector<std::string> errors;
  const std::string prefix = "kiv5_errors_total{code=\"";
  for (auto it = s.lower_bound(prefix); it != s.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    // Codes come in text order, so 100 is listed before 22; an entry reads like "22 x3".
    const std::string code = it->first.substr(prefix.size(), it->first.size() - prefix.size() - 2);
    errors.push_back(code + " x" + Count(it->second));
  }
  out << "errors:      ";
  if (errors.empty()) out << "none";
  for (std::size_t i = 0; i < errors.size(); ++i) out << (i > 0 ? ", " : "") << errors[i];
  out << "\n";
  return out.str();
}

}  // namespace kiv::kivq
