// netlnk2.so: the TCP transport's three exports, the only symbols the library makes visible.
// The server binds them by name after loading the library.
#include <cstdint>

#include "shared/sys.h"
#include "transport/global.h"

#define NETLNK2_EXPORT extern "C" __attribute__((visibility("default")))

// Starts the transport with the settings of netlnk2.ini in the configuration directory (beside
// the program unless kiv5 was given --config), relative file names taken from the program's
// directory. 1 when it listens
// and will deliver requests through `cb`; 0 when it could not start (the reason is in its log)
// or is already running.
NETLNK2_EXPORT std::int32_t InitNetServerM(
    std::int32_t (*cb)(const std::uint8_t* data, std::int32_t len, std::uint16_t route1,
                       std::uint16_t route2, std::uint8_t type)) {
  if (cb == nullptr) return 0;
  return kiv::net::StartGlobal(cb, kiv::net::SettingsFromFile(kiv::sys::ConfigDir() + "netlnk2.ini",
                                                              kiv::sys::ProgramDir()));
}

// Takes a copy of a reply for the request that the routing words and type name. 1 when it was
// accepted for sending; 0 when the transport does not run or that request's client has gone.
NETLNK2_EXPORT std::int32_t SendFromServer(const std::uint8_t* reply, std::int32_t len,
                                           std::uint16_t route1, std::uint16_t route2,
                                           std::uint8_t type) {
  return kiv::net::SendGlobal(reply, len, route1, route2, type);
}

// Stops accepting, closes every connection and ends the transport's threads; no callback runs
// after it returns. 1, also when the transport was not running.
NETLNK2_EXPORT std::int32_t CloseNetServerM() { return kiv::net::CloseGlobal(); }
