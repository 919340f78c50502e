// netlnk2.so: the TCP transport's exports, the only symbols the library makes visible. The
// server binds the three entries InitNetServerM, SendFromServer and CloseNetServerM by name
// after loading the library, and RouteAliveM when it is there (a server without it, or a
// transport without it, works as before).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "shared/sys.h"
#include "transport/global.h"
#include "transport/net_stats.h"

#define NETLNK2_EXPORT extern "C" __attribute__((visibility("default")))

// Starts the transport with the settings of netlnk2.ini in the configuration directory (beside
// the program unless kiv5 was given --config), relative file names taken from the program's
// directory, and the port sharing kiv5 asks for in the environment (Settings::ApplyEnvironment).
// 1 when it listens
// and will deliver requests through `cb`; 0 when it could not start (the reason is in its log)
// or is already running.
NETLNK2_EXPORT std::int32_t InitNetServerM(
    std::int32_t (*cb)(const std::uint8_t* data, std::int32_t len, std::uint16_t route1,
                       std::uint16_t route2, std::uint8_t type)) {
  if (cb == nullptr) return 0;
  kiv::net::Settings settings =
      kiv::net::SettingsFromFile(kiv::sys::ConfigDir() + "netlnk2.ini", kiv::sys::ProgramDir());
  settings.ApplyEnvironment();
  return kiv::net::StartGlobal(cb, settings);
}

// The TCP port the running transport listens on (the one the system chose for Port=0); 0 when
// it does not run. kiv5 asks it to hand the port to its further worker processes.
NETLNK2_EXPORT std::int32_t ListenPortM() { return kiv::net::PortGlobal(); }

// Takes a copy of a reply for the request that the routing words and type name. 1 when it was
// accepted for sending; 0 when the transport does not run or that request's client has gone.
NETLNK2_EXPORT std::int32_t SendFromServer(const std::uint8_t* reply, std::int32_t len,
                                           std::uint16_t route1, std::uint16_t route2,
                                           std::uint8_t type) {
  return kiv::net::SendGlobal(reply, len, route1, route2, type);
}

// Asked before the server executes a request: 1 while the client that the routing words name
// still waits for that reply; 0 when nobody does (its connection has gone, the transport does
// not run) or when that client leaves too many replies unread, in which case the transport has
// answered it with an error. After 0 the server drops the request without executing it.
NETLNK2_EXPORT std::int32_t RouteAliveM(std::uint16_t route1, std::uint16_t route2) {
  return kiv::net::AliveGlobal(route1, route2);
}

// Stops accepting, closes every connection and ends the transport's threads; no callback runs
// after it returns. 1, also when the transport was not running.
NETLNK2_EXPORT std::int32_t CloseNetServerM() { return kiv::net::CloseGlobal(); }

// The transport's counters for the server's status page (transport/net_stats.h): 1 when it runs
// and *stats was filled (no more than stats->size bytes), 0 otherwise. Any thread; takes no lock
// that a request holds.
NETLNK2_EXPORT std::int32_t NetStatsM(KivNetStats* stats) {
  if (stats == nullptr || stats->size < sizeof stats->size) return 0;
  kiv::net::Transport::Stats s;
  if (!kiv::net::StatsGlobal(&s)) return 0;
  KivNetStats all{};
  all.size = sizeof all;
  all.live = s.live;
  all.outstanding = s.outstanding;
  all.accepted = s.accepted;
  all.denied = s.denied;
  all.over_limit = s.over_limit;
  all.address_limit = s.address_limit;
  all.broken = s.broken;
  all.slow = s.slow;
  all.stalled = s.stalled;
  all.idle = s.idle;
  all.busy = s.busy;
  all.unread = s.unread;
  all.skipped = s.skipped;
  all.dropped = s.dropped;
  all.bytes_in = s.bytes_in;
  all.bytes_out = s.bytes_out;
  all.max_connections = s.max_connections;
  const std::size_t n = std::min<std::size_t>(stats->size, sizeof all);
  const std::uint64_t size = stats->size;
  std::memcpy(stats, &all, n);
  stats->size = std::min<std::uint64_t>(size, sizeof all);
  return 1;
}
