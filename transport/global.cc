/*
 * Keeps the process's one transport in a mutex-guarded shared pointer and forwards calls to it.
 * The send, alive, stats and port calls copy the pointer under the lock and use the copy after
 * releasing it. Starting publishes the pointer only once the transport has started; closing takes
 * it out first and stops the transport afterwards, so later calls find none.
 */
#include "transport/global.h"

#include <memory>
#include <mutex>

namespace kiv::net {

namespace {

// Guards the pointer only; a Send in progress holds its own reference, so closing never waits
// for it and the transport goes when the last reference does.
std::mutex g_mu;
std::shared_ptr<Transport> g_transport;

}  // namespace

std::int32_t StartGlobal(ReceiveCallback callback, const Settings& settings) {
  if (callback == nullptr) return 0;
  // Held through Start as well, so two concurrent callers cannot both find the pointer empty and
  // start a transport each.
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_transport) return 0;
  auto t = std::make_shared<Transport>(settings, callback);
  std::string error;
  if (!t->Start(&error)) return 0;
  g_transport = std::move(t);
  return 1;
}

std::int32_t SendGlobal(const std::uint8_t* reply, std::int32_t len, std::uint16_t route1,
                        std::uint16_t route2, std::uint8_t type) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t = g_transport;
  }
  if (!t) return 0;
  return t->Send(reply, len, route1, route2, type);
}

bool StatsGlobal(Transport::Stats* stats) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t = g_transport;
  }
  if (!t) return false;
  *stats = t->stats();
  return true;
}

std::int32_t AliveGlobal(std::uint16_t route1, std::uint16_t route2) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t = g_transport;
  }
  return t ? t->Alive(route1, route2) : 0;
}

std::int32_t CloseGlobal() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t = std::move(g_transport);
    g_transport.reset();
  }
  // Called without g_mu: Stop waits for the transport's threads, and one of them may be in a
  // callback that needs the lock for SendGlobal.
  if (t) t->Stop();
  return 1;
}

std::int32_t PortGlobal() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t = g_transport;
  }
  return t ? t->port() : 0;
}

Settings SettingsFromDir(const std::string& dir) {
  return SettingsFromFile(dir + "netlnk2.ini", dir);
}

Settings SettingsFromFile(const std::string& path, const std::string& base_dir) {
  kiv::IniFile ini(path);
  ini.Load();
  return Settings::Read(ini, base_dir);
}

}  // namespace kiv::net
