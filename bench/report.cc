/*
 * Turns the measured phases of a run into flat rows and renders them as a text table, a CSV file
 * and a gnuplot chart. Flatten makes the rows; the three outputs only read them and share no
 * state, so they can be made in any order. The table and the chart first derive their columns
 * (Ways) and lines (LinesOf) from the rows and then look up each cell with Find, so a combination
 * that did not run becomes a gap instead of an error. The CSV writes the rows one by one without
 * regrouping.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/proc.h"

namespace kivbench {

namespace {

// The distinct ways in the order they first appear, which fixes the column order of the table and
// the chart. Rows of the ways pg, sqlite, pg give pg, sqlite.
std::vector<std::string> Ways(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (std::find(out.begin(), out.end(), r.way) == out.end()) out.push_back(r.way);
  }
  return out;
}

// One line of the table: a workload at a level.
struct Line {
  std::string level;
  std::string workload;
};

// The lines of the run: by level in the order the levels ran, then by workload in their usual
// order.
std::vector<Line> LinesOf(const std::vector<ResultRow>& rows) {
  std::vector<std::string> levels;
  for (const auto& r : rows) {
    if (std::find(levels.begin(), levels.end(), r.level) == levels.end()) levels.push_back(r.level);
  }
  std::vector<Line> out;
  for (const auto& level : levels) {
    // Only workloads in kAllWorkloads can get a line; a row with another name would still reach
    // the CSV but neither the table nor the chart.
    for (Workload w : kAllWorkloads) {
      const std::string name(WorkloadName(w));
      for (const auto& r : rows) {
        if (r.level == level && r.workload == name) {
          out.push_back({level, name});
          // One row from any way is enough for the line. Without the break, three ways running the
          // same workload at one level would give three equal lines.
          break;
        }
      }
    }
  }
  return out;
}

// Returns the first match, or null when the way has no row for that line, which callers must
// check. The pointer goes into `rows` and holds only while that vector is unchanged.
const ResultRow* Find(const std::vector<ResultRow>& rows, const std::string& way,
                      const Line& line) {
  for (const auto& r : rows) {
    if (r.way == way && r.workload == line.workload && r.level == line.level) return &r;
  }
  return nullptr;
}

// Fewer decimals as the value grows, to keep the columns narrow: 3.14159 gives "3.14", 42.36 gives
// "42.4" and 12345.6 gives "12346".
std::string Num(double v) {
  char buf[32];
  if (v >= 100000) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (v >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (v >= 10) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

// Right-aligned in `width`, always with at least one blank before it.
std::string Pad(const std::string& s, std::size_t width) {
  // With width 8, "point" gets three blanks and a text of seven characters gets one. A longer text
  // is not cut: ten characters come out as eleven and push the rest of the line to the right.
  return s.size() + 1 >= width ? " " + s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

// Gives one row per workload of each phase, so a mixed phase yields several rows that repeat its
// seconds, memory figures and contend value.
std::vector<ResultRow> Flatten(const std::vector<PhaseResult>& phases) {
  std::vector<ResultRow> out;
  for (const auto& p : phases) {
    for (const auto& [w, st] : p.stats) {
      ResultRow r;
      r.way = p.way;
      r.workload = std::string(WorkloadName(w));
      // Built from the requested load, not the actual one, so that ways which ran with fewer
      // connections than asked for still share a line with the others.
      r.level = std::to_string(p.requested_connections) + "x" + std::to_string(p.requested_depth);
      r.connections = p.connections;
      r.depth = p.depth;
      r.requests = st.requests;
      r.errors = st.errors;
      r.seconds = p.seconds;
      // Divides by the length of the whole phase, also in a mixed phase; a phase without a
      // duration gives 0 instead of a division by zero.
      r.rps = p.seconds > 0 ? static_cast<double>(st.requests) / p.seconds : 0;
      // The histogram holds nanoseconds and the rows microseconds: 1500 becomes 1.5.
      r.p50_us = static_cast<double>(st.latency.Percentile(0.50)) / 1000.0;
      r.p99_us = static_cast<double>(st.latency.Percentile(0.99)) / 1000.0;
      r.max_us = static_cast<double>(st.latency.Max()) / 1000.0;
      r.bytes_per_s = p.seconds > 0 ? static_cast<double>(st.bytes) / p.seconds : 0;
      r.rss_before_kb = p.rss_before_kb;
      r.rss_after_kb = p.rss_after_kb;
      r.contend = p.contend;
      std::uint64_t phase_requests = 0;
      for (const auto& [w2, st2] : p.stats) phase_requests += st2.requests;
      // Two CPU seconds over 100000 requests of all workloads together give 20 us in every row of
      // the phase. With a negative CPU time or no requests the field keeps its default of -1,
      // which FormatTable prints as "-".
      if (p.cpu_seconds >= 0 && phase_requests > 0) {
        // A mixed phase shares the CPU time out by request count.
        r.cpu_us_per_request = p.cpu_seconds * 1e6 / static_cast<double>(phase_requests);
      }
      out.push_back(r);
    }
  }
  return out;
}

namespace {
bool Has(const std::vector<std::string>& ways, const std::string& w) {
  return std::find(ways.begin(), ways.end(), w) != ways.end();
}
}  // namespace

std::string ServerWay(const std::vector<ResultRow>& rows) {
  std::string server;
  for (const auto& w : Ways(rows)) {
    // An exact "kiv5" replaces a variant found earlier, and a variant is taken only while nothing
    // has been found. So kiv5-pg, kiv5 gives kiv5, whichever comes first.
    if (w == "kiv5" || (server.empty() && w.rfind("kiv5", 0) == 0)) server = w;
  }
  return server;
}

std::string FormatTable(const std::vector<ResultRow>& rows, const std::string& header,
                        bool compact) {
  const std::vector<std::string> ways = Ways(rows);
  const std::vector<Line> lines = LinesOf(rows);
  bool several_levels = false;
  // lines.front() is read only inside the loop, so a run without lines does not touch an empty
  // vector.
  for (const auto& l : lines) several_levels = several_levels || l.level != lines.front().level;
  const std::size_t label_width = several_levels ? 14 : 8;
  auto label = [&](const Line& l) {
    return Pad(several_levels ? l.workload + " " + l.level : l.workload, label_width);
  };
  const std::string server = ServerWay(rows);
  constexpr std::size_t kCol = 14;
  std::ostringstream out;
  out << header;
  struct Figure {
    const char* title;
    double (*get)(const ResultRow&);
  };
  // The order matters: the ratio columns belong to index 0, which must stay requests/s, and the
  // compact table shows the first three entries. The lambdas capture nothing, which lets them
  // convert to the plain function pointer in Figure.
  const Figure figures[] = {
      {"requests/s", [](const ResultRow& r) { return r.rps; }},
      {"latency p50 (us)", [](const ResultRow& r) { return r.p50_us; }},
      {"latency p99 (us)", [](const ResultRow& r) { return r.p99_us; }},
      {"latency max (us)", [](const ResultRow& r) { return r.max_us; }},
      {"reply MB/s", [](const ResultRow& r) { return r.bytes_per_s / 1e6; }},
      {"server CPU per request (us; in-process ways: the whole process)",
       [](const ResultRow& r) { return r.cpu_us_per_request; }},
  };
  const std::size_t shown = compact ? 3 : std::size(figures);
  for (std::size_t f = 0; f < shown; ++f) {
    out << "\n" << figures[f].title << "\n" << Pad("workload", label_width);
    for (const auto& w : ways) out << Pad(w, kCol);
    const bool ratios = f == 0 && !server.empty();
    // The PostgreSQL engine through the server against PostgreSQL reached directly.
    const bool pg_ratio = f == 0 && server != "kiv5-pg" && Has(ways, "kiv5-pg") && Has(ways, "pg");
    if (ratios) {
      for (const auto& w : ways) {
        if (w != server) out << Pad(server + "/" + w, kCol + 2);
      }
    }
    if (pg_ratio) out << Pad("kiv5-pg/pg", kCol + 2);
    out << "\n";
    for (const auto& line : lines) {
      out << label(line);
      for (const auto& w : ways) {
        const ResultRow* r = Find(rows, w, line);
        // A negative figure means unknown and prints like a missing row; a measured 0 still prints
        // as "0.00".
        out << Pad(r != nullptr && figures[f].get(*r) >= 0 ? Num(figures[f].get(*r)) : "-", kCol);
      }
      if (ratios) {
        const ResultRow* mine = Find(rows, server, line);
        for (const auto& w : ways) {
          if (w == server) continue;
          const ResultRow* other = Find(rows, w, line);
          // Above 1 the server is faster: 5000 requests/s against 20000 gives "0.25". The test for
          // > 0 keeps a way without throughput from being a divisor. These columns must follow the
          // same order and the same skip of the server as the heading above.
          out << Pad(mine != nullptr && other != nullptr && other->rps > 0
                         ? Num(mine->rps / other->rps)
                         : "-",
                     kCol + 2);
        }
      }
      if (pg_ratio) {
        const ResultRow* through = Find(rows, "kiv5-pg", line);
        const ResultRow* direct = Find(rows, "pg", line);
        out << Pad(through != nullptr && direct != nullptr && direct->rps > 0
                       ? Num(through->rps / direct->rps)
                       : "-",
                   kCol + 2);
      }
      out << "\n";
    }
  }
  if (!compact) {
    out << "\nserver resident memory (kB, before -> after)\n" << Pad("workload", label_width);
    for (const auto& w : ways) out << Pad(w, 2 * kCol);
    out << "\n";
    for (const auto& line : lines) {
      out << label(line);
      for (const auto& w : ways) {
        const ResultRow* r = Find(rows, w, line);
        // Only a missing row gives "-" here; a row whose memory was not measured shows its -1
        // values as they are.
        out << Pad(r != nullptr
                       ? std::to_string(r->rss_before_kb) + " -> " + std::to_string(r->rss_after_kb)
                       : "-",
                   2 * kCol);
      }
      out << "\n";
    }
  }
  bool any_errors = false;
  // Looks through all rows first so that the heading appears only when at least one row has
  // errors. This block is printed in the compact table too.
  for (const auto& r : rows) any_errors = any_errors || r.errors > 0;
  if (any_errors) {
    out << "\nerror replies:";
    for (const auto& r : rows) {
      if (r.errors > 0)
        out << " " << r.way << "/" << r.workload << "/" << r.level << "=" << r.errors;
    }
    out << "\n";
  }
  return out.str();
}

bool WriteCsv(const std::string& path, const std::vector<ResultRow>& rows) {
  std::ofstream out(path, std::ios::trunc);
  out << "way,workload,connections,depth,requests,errors,seconds,rps,p50_us,p99_us,max_us,"
         "bytes_per_s,rss_before_kb,rss_after_kb,cpu_us_per_request,level,contend\n";
  for (const auto& r : rows) {
    char buf[512];
    // The arguments must keep the order of the header line above. Counts are cast because the type
    // behind std::uint64_t differs between platforms, while %llu needs unsigned long long.
    std::snprintf(
        buf, sizeof buf, "%s,%s,%d,%d,%llu,%llu,%.4f,%.1f,%.2f,%.2f,%.2f,%.0f,%ld,%ld,%.2f,%s,%d\n",
        r.way.c_str(), r.workload.c_str(), r.connections, r.depth,
        static_cast<unsigned long long>(r.requests), static_cast<unsigned long long>(r.errors),
        r.seconds, r.rps, r.p50_us, r.p99_us, r.max_us, r.bytes_per_s, r.rss_before_kb,
        r.rss_after_kb, r.cpu_us_per_request, r.level.c_str(), r.contend);
    out << buf;
  }
  // A file that could not be opened is reported here as well, since writes to a failed stream do
  // nothing and leave it failed.
  return static_cast<bool>(out);
}

bool DrawChart(const std::string& png, const std::string& work_dir,
               const std::vector<ResultRow>& rows, const std::string& title, std::string* error) {
  const std::vector<std::string> ways = Ways(rows);
  const std::vector<Line> lines = LinesOf(rows);
  bool several_levels = false;
  for (const auto& l : lines) several_levels = several_levels || l.level != lines.front().level;
  if (ways.empty()) {
    *error = "nothing to draw";
    return false;
  }
  const std::string data = work_dir + "/chart.dat";
  const std::string script = work_dir + "/chart.gp";
  {
    // The enclosing block closes the stream, so the data is flushed before gnuplot reads the file.
    std::ofstream d(data, std::ios::trunc);
    d << "# workload";
    for (const auto& w : ways) d << " " << w << "_rps " << w << "_p50";
    d << "\n";
    for (const auto& line : lines) {
      // Joined by "@" and not by a blank, because gnuplot splits columns at blanks and an extra
      // one would shift every figure after it.
      d << (several_levels ? line.workload + "@" + line.level : line.workload);
      for (const auto& w : ways) {
        const ResultRow* r = Find(rows, w, line);
        // A missing figure is left out of the chart ("?" is gnuplot's missing value).
        if (r == nullptr || r->rps <= 0) {
          d << " ? ?";
        } else {
          // The floor of 0.001 us keeps a latency of 0 drawable on the logarithmic axis.
          d << " " << r->rps << " " << std::max(r->p50_us, 0.001);
        }
      }
      d << "\n";
    }
  }
  std::ostringstream gp;
  // The clusters stand at 0, 1, 2 and so on. Seven lines give the x range [-0.6:7-0.4], which
  // gnuplot evaluates to 6.6, leaving a margin around the last cluster at 6.
  gp << "set terminal pngcairo size 1400,900 font 'Sans,10'\n"
     << "set output '" << png << "'\n"
     << "set datafile missing '?'\n"
     << "set style data histograms\nset style histogram clustered gap 1\n"
     << "set style fill solid 0.85 border -1\nset boxwidth 0.9\n"
     << "set key outside right top vertical\nset grid ytics\nset logscale y\n"
     << "set xrange [-0.6:" << lines.size() << "-0.4]\n"
     << "set multiplot layout 2,1 title '" << title << "'\n"
     << "set title 'requests per second (higher is better, log scale)'\n"
     << "set ylabel 'requests/s'\n"
     << "plot ";
  for (std::size_t i = 0; i < ways.size(); ++i) {
    // Column 1 is the workload; way i has its rate in column 2+2i and its p50 in 3+2i, so the
    // third way uses columns 6 and 7. Both loops depend on the order in which the data file was
    // written. Only the first series sets the axis labels.
    gp << (i ? ", " : "") << "'" << data << "' using " << 2 + 2 * i << (i == 0 ? ":xtic(1)" : "")
       << " title '" << ways[i] << "'";
  }
  gp << "\nset title 'latency p50 in microseconds (lower is better, log scale)'\n"
     << "set ylabel 'us'\nplot ";
  for (std::size_t i = 0; i < ways.size(); ++i) {
    gp << (i ? ", " : "") << "'" << data << "' using " << 3 + 2 * i << (i == 0 ? ":xtic(1)" : "")
       << " title '" << ways[i] << "'";
  }
  gp << "\nunset multiplot\n";
  if (!WriteText(script, gp.str())) {
    *error = "cannot write " + script;
    return false;
  }
  const char* candidates[] = {"/usr/bin/gnuplot", "/usr/local/bin/gnuplot"};
  std::string gnuplot;
  for (const char* c : candidates) {
    // There is no break, so the last existing candidate wins: /usr/local/bin is preferred when
    // both are there.
    if (FileExists(c)) gnuplot = c;
  }
  if (gnuplot.empty()) {
    *error = "gnuplot is not installed (Debian package gnuplot-nox)";
    return false;
  }
  const RunAs me;  // gnuplot runs as the invoking user
  const int rc = RunToEnd({gnuplot, script}, me, work_dir + "/gnuplot.log", 60000, error);
  if (rc != 0) {
    std::string log;
    ReadText(work_dir + "/gnuplot.log", &log);
    // A text already in *error is kept; otherwise gnuplot's own log explains the failure.
    if (error->empty()) *error = "gnuplot failed: " + log;
    return false;
  }
  return true;
}

}  // namespace kivbench
