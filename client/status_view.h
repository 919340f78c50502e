// status_view: kivq --status, the server's status page (/metrics, docs/operations.md) shown for a
// person. ParseMetrics reads the Prometheus text the page serves; FormatStatus writes the
// figures as a few lines of text. Pure functions, no I/O; any thread.
#ifndef KIV_CLIENT_STATUS_VIEW_H_
#define KIV_CLIENT_STATUS_VIEW_H_

#include <map>
#include <string>

namespace kiv::kivq {

// The samples of a text in the Prometheus text format, keyed by the name and its labels as
// written ("kiv5_requests_total{class=\"read\",outcome=\"ok\"}"). Comment lines, blank lines and
// lines without a number are left out.
std::map<std::string, double> ParseMetrics(const std::string& text);

// The report for a person: the state and uptime, the requests of each class with their
// outcomes and latencies, the queue, the connections, the bytes, the engine and the errors; for
// a server of several worker processes the figures are their sums, and a line says how many
// processes are in each state, followed by a line per process (state, uptime, restarts,
// requests, errors, queue, connections; "-" for a figure of a process that is down).
// `where` names the page ("127.0.0.1:7406"). A figure the page does not carry is left out.
std::string FormatStatus(const std::map<std::string, double>& samples, const std::string& where);

}  // namespace kiv::kivq

#endif  // KIV_CLIENT_STATUS_VIEW_H_
