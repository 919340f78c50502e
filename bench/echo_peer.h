// The echo peer of the loopback way: the cheapest possible server on this machine, to measure
// the floor under every request that goes through a server over TCP on loopback.
//
// The peer is kivbench itself, started again as a child process ("kivbench --echo-peer ..."),
// so that it is a process of its own like every server compared. It listens on a free port of
// 127.0.0.1, writes the port to a file, and serves each connection on a thread of its own with
// blocking reads: it reads the transport's frames (12-byte header and payload, as the server
// reads them) and answers each one at once with one frame of the same type and id and a fixed
// payload size, with TCP_NODELAY on the accepted socket as the transport sets it. No queue, no
// hand-off between threads, no work: one wake-up per request, which every server needs.
//
// Ownership and threads: an EchoPeer (main thread of kivbench) owns its child process and stops
// it with SIGTERM when it goes. The child ends by itself when kivbench dies (parent-death
// signal), so it is never left behind. RunEchoPeer is the child's main function; it owns all
// its threads and sockets.
#ifndef KIV_BENCH_ECHO_PEER_H_
#define KIV_BENCH_ECHO_PEER_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "bench/proc.h"

namespace kivbench {

// The first argument that makes kivbench the echo peer; the rest are the port file, the reply
// payload size and the pid of the process that must outlive the peer.
inline constexpr const char* kEchoPeerFlag = "--echo-peer";

// Largest request payload the peer accepts; a longer one closes the connection.
inline constexpr std::size_t kEchoMaxRequest = 1u << 20;
// Largest reply payload it can be asked for.
inline constexpr std::size_t kEchoMaxReply = 1u << 24;

// The child's main: argv[1] is kEchoPeerFlag, argv[2] the port file, argv[3] the reply payload
// size, argv[4] the parent's pid. Serves until SIGTERM or SIGINT, or until the parent is gone.
// Returns 0 after a clean stop, 2 on bad arguments, 1 when it cannot listen.
int RunEchoPeer(int argc, char** argv);

class EchoPeer {
 public:
  EchoPeer() = default;
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  // Starts `program` (kivbench) as the peer in a temporary directory under `temp_base`, answering
  // every frame with `reply_bytes` of payload, and waits (up to 10 s) for its port. False (with
  // *error) when it cannot be started or reports no port.
  bool Start(const std::string& program, const std::string& temp_base, std::size_t reply_bytes,
             std::string* error);
  // Stops the peer (SIGTERM, then SIGKILL) and removes its directory. Safe to call twice.
  void Stop();

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace kivbench

#endif  // KIV_BENCH_ECHO_PEER_H_
