// Support for the TLS and login suites: test certificates made at test time by
// scripts/make-test-certs, a user list, a client of the client library set up for TLS and
// login, and a relay that records every byte between a client and the transport. Test support
// only.
#ifndef KIV_TESTS_TRANSPORT_SECURE_RIG_H_
#define KIV_TESTS_TRANSPORT_SECURE_RIG_H_

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "client/core/connection.h"
#include "support/temp_dir.h"
#include "transport/user_list.h"

namespace kivtest {

// Makes ca.pem, server.pem/.key, client.pem/.key (common name `client`) and other-ca.pem in
// `dir`.
inline bool MakeTestCerts(const TempDir& dir, const std::string& client = "alice") {
  const std::string cmd = std::string(KIV_SOURCE_DIR) + "/scripts/make-test-certs '" +
                          dir.File("certs") + "' " + client + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline std::string Cert(const TempDir& dir, const std::string& name) {
  return dir.File("certs/" + name);
}

// Settings for a transport with TLS in `mode` and the test server certificate.
inline void UseTls(const TempDir& dir, const char* mode, kiv::net::Settings& s) {
  s.tls_mode = mode;
  s.tls_certificate = Cert(dir, "server.pem");
  s.tls_key = Cert(dir, "server.key");
}

// A client connection of the client library; `ca` empty: no TLS.
struct Client {
  Client(const std::string& ca, const std::string& user = "", const std::string& password = "",
         bool insecure = false)
      : conn(10000, 64u << 20) {
    kiv::client::core::TlsOptions tls;
    tls.enabled = !ca.empty() || insecure;
    tls.ca_file = ca;
    tls.insecure = insecure;
    conn.set_tls(tls);
    conn.set_login({user, password});
  }
  bool Connect(std::uint16_t port, const std::string& host = "127.0.0.1") {
    return conn.Connect(host, port, &error);
  }
  // Sends `payload` as a frame of `type` and receives its reply.
  bool Ask(std::uint8_t type, const std::string& payload, kiv::client::core::Frame* reply) {
    return conn.Send(type, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                     nullptr, &error) &&
           conn.Receive(reply, &error);
  }
  kiv::client::core::Connection conn;
  kiv::client::core::CallError error;
};

inline std::string Text(const kiv::client::core::Frame& f) {
  return std::string(f.payload.begin(), f.payload.end());
}
inline std::uint16_t ErrorCodeOf(const kiv::client::core::Frame& f) {
  if (f.type != 'X' || f.payload.size() < 2) return 0;
  return static_cast<std::uint16_t>(f.payload[0] | (f.payload[1] << 8));
}

// Relay: listens on a loopback port of its own and passes the bytes of one connection on to
// 127.0.0.1:target and back, keeping a copy of everything that went either way.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  std::string seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void Run() {
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int a = ::accept(listen_, nullptr, nullptr);
    const int b = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(target_);
    if (a < 0 || ::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      if (a >= 0) ::close(a);
      ::close(b);
      return;
    }
    char buf[16384];
    while (!stop_) {
      pollfd q[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(q, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (q[i].revents == 0) continue;
        const ssize_t n = ::recv(q[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.append(buf, static_cast<std::size_t>(n));
        }
        ::send(q[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t target_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string seen_;
  std::thread thread_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_TRANSPORT_SECURE_RIG_H_
