// global: the one transport of the process, as netlnk2.so's three exports see it.
//
// StartGlobal starts it (0 when one is already running or it cannot start), SendGlobal hands a
// reply to it (0 when none runs), AliveGlobal asks it whether a request is still awaited (0 when
// none runs), CloseGlobal stops and releases it (1, also when none ran), PortGlobal
// tells its listening port (0 when none runs).
// Any thread may call them; CloseGlobal waits until the transport's threads have ended and
// must not be called from the receive callback.
#ifndef KIV_TRANSPORT_GLOBAL_H_
#define KIV_TRANSPORT_GLOBAL_H_

#include <cstdint>

#include "transport/settings.h"
#include "transport/transport.h"

namespace kiv::net {

std::int32_t StartGlobal(ReceiveCallback callback, const Settings& settings);
std::int32_t SendGlobal(const std::uint8_t* reply, std::int32_t len, std::uint16_t route1,
                        std::uint16_t route2, std::uint8_t type);
std::int32_t AliveGlobal(std::uint16_t route1, std::uint16_t route2);
std::int32_t CloseGlobal();
// The running transport's counters in *stats; false when none runs.
bool StatsGlobal(Transport::Stats* stats);
// The port the running transport listens on; 0 when none runs.
std::int32_t PortGlobal();

// Settings from netlnk2.ini in `dir` (with its trailing "/"), relative names taken from `dir`;
// defaults when the file is absent.
Settings SettingsFromDir(const std::string& dir);

// Settings from the INI file `path`, relative names taken from `base_dir` (with its trailing
// "/"); defaults when the file is absent.
Settings SettingsFromFile(const std::string& path, const std::string& base_dir);

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_GLOBAL_H_
