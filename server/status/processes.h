// processes: the figures of every worker process of a server that runs several (Processes=N > 1
// in kiv5.ini, server/core/siblings.h), gathered by the first process for its status page and
// its window.
//
// The channel: the first process makes a private directory (mode 0700, so only the server's user
// reaches it) before it starts its siblings and hands its path to them in the environment
// (kChannelVariable). Sibling K serves its own status page (status_page.h, the page of one
// process) on the Unix socket "K.sock" in it, whether or not kiv5.ini switches the public page
// on; no sibling ever listens on a network port for it. The first process reads its own figures
// in-process and each sibling's over its socket, all at once and each within kSiblingTimeoutMs,
// so a sibling that has ended, is being started again or does not answer holds a page up for
// that long at most: it counts as "down", not Ready, and its figures are left out of the sums.
//
// The first process also counts the starts of each sibling (NoteStart, from the watch in
// siblings.cc) so that its page can show the restarts.
//
// MakeChannel and RemoveChannel: main thread of the first process, before any thread exists and
// after every sibling has ended. The rest: any thread.
#ifndef KIV_SERVER_STATUS_PROCESSES_H_
#define KIV_SERVER_STATUS_PROCESSES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "server/status/status_page.h"

namespace kiv::status {

// The environment variable that names the channel's directory.
inline constexpr char kChannelVariable[] = "KIV5_STATUS_CHANNEL";
// How long the first process waits for one sibling's page (connecting and reading each).
inline constexpr int kSiblingTimeoutMs = 1000;
// The highest process number (siblings.h allows 64 processes).
inline constexpr int kMaxProcesses = 64;

// Makes the channel's directory under $TMPDIR (or /tmp, also when $TMPDIR is too long for a
// socket's path) and sets kChannelVariable to it in this process's environment. False, with the
// reason in *error, when it cannot be made; the variable is then unset.
bool MakeChannel(std::string* error);
// Removes the directory MakeChannel made, with the sockets left in it (those of siblings that
// were killed); nothing when MakeChannel made none.
void RemoveChannel();
// The directory kChannelVariable names; empty when it is not set.
std::string ChannelDir();
// The socket of process `number` in `dir`.
std::string ChannelSocket(const std::string& dir, std::int32_t number);

// How many processes the first process's page speaks for: kiv5.ini's number once the first
// process sets it before its start, 1 again when it cannot start its siblings (and in every
// sibling, which never sets it).
void SetProcessCount(std::int32_t count);
std::int32_t ProcessCount();

// Counts a start of sibling `number` (1 < number <= kMaxProcesses; others are ignored).
void NoteStart(std::int32_t number);
// Restarts of process `number`: its starts after the first; 0 for the first process.
std::uint32_t Restarts(std::int32_t number);

// What the first process knows of one process.
struct ProcessFigures {
  std::int32_t number = 0;  // 1 .. count
  bool reachable = false;   // its figures were read; false: "down"
  Snapshot snapshot;        // meaningful when reachable (with `figures` false: the state only)
  std::uint32_t restarts = 0;
};

// Every process of a server of `count` processes whose siblings serve in `dir`: process 1 is
// this one (TakeSnapshot), each other is read over its socket. With `figures` false only each
// state is read (its /health), which is all /health needs. Never waits longer than about
// 2 * kSiblingTimeoutMs in all.
std::vector<ProcessFigures> Gather(std::int32_t count, const std::string& dir, bool figures);

// The server as a whole: every figure that adds up is the sum over the reachable processes
// (histograms bucket by bucket, the transport's figures of those that have them), the state is
// the worst one (a process that is down counts as "Not ready"), the uptime is the first
// process's.
Snapshot Total(const std::vector<ProcessFigures>& processes);

// The first process's /metrics for several processes: MetricsText of Total, so that every
// series keeps its name and its sum, followed by kiv5_processes{state} (how many processes are
// in each state, "down" among them) and the figures of each process under names of their own,
// kiv5_process_*{process="K"}, so that a sum over a series never counts a process twice.
std::string ProcessesMetricsText(const std::vector<ProcessFigures>& processes);

}  // namespace kiv::status

#endif  // KIV_SERVER_STATUS_PROCESSES_H_
