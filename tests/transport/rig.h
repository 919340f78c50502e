// Rig: a transport on an ephemeral loopback port with a FakeServer behind it, and the helpers
// the transport suites share. Test support only.
#ifndef KIV_TESTS_TRANSPORT_RIG_H_
#define KIV_TESTS_TRANSPORT_RIG_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "support/temp_dir.h"
#include "transport/transport.h"
#include "wire_client.h"

namespace kivtest {

inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<std::uint8_t> Vec(const std::string& s) { return {s.begin(), s.end()}; }

struct Rig {
  explicit Rig(bool hold, const std::function<void(kiv::net::Settings&)>& tweak = {})
      : server(hold) {
    kiv::net::Settings s;
    s.port = 0;
    s.idle_timeout_s = 30;
    s.log_file = dir.File("netlnk2.log");
    if (tweak) tweak(s);
    transport = std::make_unique<kiv::net::Transport>(s, &FakeServer::Callback);
    server.Attach(transport.get());
    std::string error;
    started = transport->Start(&error);
    EXPECT_TRUE(started) << error;
  }
  // The transport stops first (its Send then returns 0), then the server's worker ends, and only
  // then does the transport go: the worker never calls into a released transport.
  ~Rig() {
    transport->Stop();
    server.Stop();
  }
  std::uint16_t port() const { return transport->port(); }
  kiv::net::Transport::Stats stats() const { return transport->stats(); }

  TempDir dir;
  FakeServer server;
  std::unique_ptr<kiv::net::Transport> transport;
  bool started = false;
};

// Sends `n` requests on one connection and checks every reply, in order, byte for byte.
inline void PipelineAndCheck(std::uint16_t port, int n, int tag, bool* ok) {
  *ok = false;
  WireClient c(port);
  if (!c.connected()) return;
  std::vector<std::uint8_t> all;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> f =
        Frame('Q', 1000 * tag + i, "select " + std::to_string(tag) + "/" + std::to_string(i));
    all.insert(all.end(), f.begin(), f.end());
  }
  if (!c.SendBytes(all)) return;
  for (int i = 0; i < n; ++i) {
    WireFrame f;
    if (!c.Read(&f)) return;
    std::string text = "select " + std::to_string(tag) + "/" + std::to_string(i);
    if (f.type != 'Q' || f.id != static_cast<std::uint32_t>(1000 * tag + i) ||
        f.payload != MessageReply(Vec(text))) {
      return;
    }
  }
  *ok = true;
}

}  // namespace kivtest

#endif  // KIV_TESTS_TRANSPORT_RIG_H_
