// KivNetStats: the transport's counters as netlnk2.so's optional export NetStatsM hands them to
// the server (its status page). Plain C layout: the caller sets `size` to sizeof(KivNetStats) as
// it knows it; the library fills no more than that many bytes, and fields it does not know stay
// as the caller left them, so either side may be newer.
#ifndef KIV_TRANSPORT_NET_STATS_H_
#define KIV_TRANSPORT_NET_STATS_H_

#include <cstdint>

extern "C" {

struct KivNetStats {
  std::uint64_t size;             // bytes of this record, set by the caller
  std::uint64_t live;             // connections open now
  std::uint64_t outstanding;      // requests handed to the server and not yet answered
  std::uint64_t accepted;         // connections given a slot
  std::uint64_t denied;           // turned away: not on the allow-list
  std::uint64_t over_limit;       // turned away: MaxConnections
  std::uint64_t address_limit;    // turned away: MaxPerAddress
  std::uint64_t broken;           // closed: broke the framing or a limit
  std::uint64_t slow;             // closed: a frame not whole in time
  std::uint64_t stalled;          // closed: took no replies for WriteTimeout
  std::uint64_t idle;             // closed: IdleTimeout
  std::uint64_t busy;             // requests refused because the server's queue was full
  std::uint64_t unread;           // requests refused for too many unread replies
  std::uint64_t skipped;          // requests dropped because nobody waited for them any more
  std::uint64_t dropped;          // replies dropped because their connection had gone
  std::uint64_t bytes_in;         // bytes read from clients
  std::uint64_t bytes_out;        // bytes written to clients
  std::uint64_t max_connections;  // MaxConnections in effect
};

// NetStatsM(stats): 1 when the transport runs and *stats was filled, 0 otherwise.
typedef std::int32_t (*KivNetStatsFn)(KivNetStats* stats);

}  // extern "C"

#endif  // KIV_TRANSPORT_NET_STATS_H_
