// The transport over TLS: verified sessions through the client library, the refusals on either
// side, plaintext against a TLS-only port, Mode optional, and the time limit on a handshake.
#include <gtest/gtest.h>

#include <string>

#include "rig.h"
#include "secure_rig.h"

namespace {

using kiv::client::core::Failure;
using kiv::client::core::Frame;
using kiv::net::ErrorCode;
using kivtest::Client;
using kivtest::Rig;

struct TlsRig {
  explicit TlsRig(const char* mode, const std::function<void(kiv::net::Settings&)>& more = {}) {
    certs_ok = kivtest::MakeTestCerts(certs);
    rig = std::make_unique<Rig>(false, [&](kiv::net::Settings& s) {
      kivtest::UseTls(certs, mode, s);
      if (more) more(s);
    });
  }
  std::string Ca() const { return kivtest::Cert(certs, "ca.pem"); }
  kivtest::TempDir certs;
  bool certs_ok = false;
  std::unique_ptr<Rig> rig;
};

TEST(Tls, VerifiedSessionCarriesFramesBothWays) {
  TlsRig t("required");
  ASSERT_TRUE(t.certs_ok);
  // Replies larger than one write of the session, so they go out in many records.
  t.rig->server.set_reply_padding(300 * 1024);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Client c(t.Ca());
    ASSERT_TRUE(c.Connect(t.rig->port(), host)) << c.error.text;
    EXPECT_TRUE(c.conn.encrypted());
    // Pipelined: every reply in order, byte for byte.
    for (int i = 0; i < 5; ++i) {
      const std::string text = "select " + std::to_string(i);
      ASSERT_TRUE(c.conn.Send('Q', reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                              nullptr, &c.error));
    }
    for (int i = 0; i < 5; ++i) {
      Frame f;
      ASSERT_TRUE(c.conn.Receive(&f, &c.error)) << c.error.text;
      std::vector<std::uint8_t> want = kivtest::Vec("select " + std::to_string(i));
      want.resize(want.size() + 300 * 1024, '.');
      EXPECT_EQ(f.payload, kivtest::MessageReply(want));
    }
  }
  EXPECT_EQ(t.rig->stats().tls_sessions, 2u);
  // The server's thread never writes a TLS connection's socket itself.
  EXPECT_EQ(t.rig->stats().direct_writes, 0u);
}

TEST(Tls, ClientRefusesAServerItCannotVerify) {
  struct Case {
    const char* name;
    std::string ca;  // filled below
    const char* host;
    const char* reason;
  };
  TlsRig t("required", [](kiv::net::Settings& s) { s.address = "127.0.0.2"; });
  ASSERT_TRUE(t.certs_ok);
  const std::string other = kivtest::Cert(t.certs, "other-ca.pem");
  const Case cases[] = {
      {"signed by a CA the client does not trust", other, "127.0.0.2", "not trusted"},
      {"certificate for other names", t.Ca(), "127.0.0.2", "not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.ca);
    EXPECT_FALSE(client.Connect(t.rig->port(), c.host));
    EXPECT_EQ(client.error.failure, Failure::kConnect);
    EXPECT_NE(client.error.text.find(c.reason), std::string::npos) << client.error.text;
    EXPECT_FALSE(client.conn.connected());
  }
  EXPECT_TRUE(kivtest::WaitFor([&] { return t.rig->stats().tls_failed == 2; }));
  // Why, for the operator: one line a second at most, however many fail.
  const std::string log = kivtest::ReadAll(t.rig->dir.File("netlnk2.log"));
  EXPECT_NE(log.find("TLS handshake failed from 127.0.0.1: "), std::string::npos) << log;
  // --insecure skips the check (tests only): the session then works.
  Client insecure("", "", "", true);
  ASSERT_TRUE(insecure.Connect(t.rig->port(), "127.0.0.2")) << insecure.error.text;
  Frame f;
  ASSERT_TRUE(insecure.Ask('R', std::string(1, '\0'), &f)) << insecure.error.text;
  EXPECT_EQ(f.type, 'R');
}

TEST(Tls, PlaintextClientOfATlsOnlyPortGetsACleanError) {
  TlsRig t("required");
  ASSERT_TRUE(t.certs_ok);
  kivtest::WireClient c(t.rig->port());
  ASSERT_TRUE(c.Send('Q', 42, "select 1"));
  kivtest::WireFrame f;
  ASSERT_TRUE(c.Read(&f));
  EXPECT_EQ(f.id, 42u);
  EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kTlsRequired));
  EXPECT_TRUE(c.ReadsEnd());
  EXPECT_EQ(t.rig->server.calls(), 0u);  // never reached the server
  EXPECT_EQ(t.rig->stats().plaintext_refused, 1u);
  // The client library says what went wrong when it expects TLS of a plaintext port.
  Rig plain(false);
  Client tls(t.Ca());
  EXPECT_FALSE(tls.Connect(plain.port()));
  EXPECT_EQ(tls.error.failure, Failure::kConnect);
  EXPECT_NE(tls.error.text.find("TLS"), std::string::npos) << tls.error.text;
}

TEST(Tls, OptionalModeServesBothOnOnePort) {
  TlsRig t("optional");
  ASSERT_TRUE(t.certs_ok);
  kivtest::WireClient plain(t.rig->port());
  ASSERT_TRUE(plain.Send('Q', 1, "select plain"));
  kivtest::WireFrame pf;
  ASSERT_TRUE(plain.Read(&pf));
  EXPECT_EQ(pf.payload, kivtest::MessageReply(kivtest::Vec("select plain")));
  Client tls(t.Ca());
  ASSERT_TRUE(tls.Connect(t.rig->port())) << tls.error.text;
  Frame f;
  ASSERT_TRUE(tls.Ask('Q', "select tls", &f)) << tls.error.text;
  EXPECT_EQ(f.payload, kivtest::MessageReply(kivtest::Vec("select tls")));
  EXPECT_EQ(t.rig->stats().tls_sessions, 1u);
}

TEST(Tls, AHandshakeCountsAgainstTheFirstFrameDeadline) {
  TlsRig t("required", [](kiv::net::Settings& s) { s.first_frame_timeout_ms = 200; });
  ASSERT_TRUE(t.certs_ok);
  // A TLS record header begins, then nothing more.
  kivtest::WireClient c(t.rig->port());
  ASSERT_TRUE(c.SendBytes({0x16, 0x03, 0x01}));
  EXPECT_TRUE(c.ReadsEnd());
  EXPECT_TRUE(kivtest::WaitFor([&] { return t.rig->stats().slow == 1; }));
  EXPECT_TRUE(kivtest::WaitFor([&] { return t.rig->stats().live == 0; }));
}

// A TLS client that sends many requests and reads nothing is held to MaxUnsentBytes as a
// plaintext one: the server, asking before it executes (as kiv5 does), is told to answer the
// requests beyond the budget with code 10; when the client reads, every reply comes, whole and in
// order.
TEST(Tls, UnreadRepliesAreBoundedAsWithoutTls) {
  constexpr std::size_t kPadding = 200 * 1024;
  constexpr int kRequests = 100;  // 20 MB of replies: far more than the budget and the sockets
  constexpr std::uint32_t kBudget = 1 << 20;
  TlsRig t("required", [](kiv::net::Settings& s) { s.max_unsent_bytes = kBudget; });
  ASSERT_TRUE(t.certs_ok);
  t.rig->server.set_reply_padding(kPadding);
  t.rig->server.set_ask_alive(true);
  Client c(t.Ca());
  ASSERT_TRUE(c.Connect(t.rig->port())) << c.error.text;
  for (int i = 0; i < kRequests; ++i) {
    const std::string text = "select " + std::to_string(i);
    ASSERT_TRUE(c.conn.Send('Q', reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                            nullptr, &c.error))
        << c.error.text;
  }
  int refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    Frame f;
    ASSERT_TRUE(c.conn.Receive(&f, &c.error)) << i << ": " << c.error.text;
    if (f.type == 'X') {
      ASSERT_EQ(kivtest::ErrorCodeOf(f), static_cast<int>(ErrorCode::kUnreadReplies)) << i;
      ++refused;
      continue;
    }
    std::vector<std::uint8_t> want = kivtest::Vec("select " + std::to_string(i));
    want.resize(want.size() + kPadding, '.');
    ASSERT_EQ(f.payload, kivtest::MessageReply(want)) << i;
  }
  EXPECT_GT(refused, 0);
  // The budget and the replies already on their way when it was reached, not 20 MB.
  EXPECT_LT(t.rig->stats().unsent_peak, static_cast<std::int64_t>(kBudget + 8 * kPadding));
}

TEST(Tls, StartRefusesUnusableOrMissingProtection) {
  kivtest::TempDir certs;
  ASSERT_TRUE(kivtest::MakeTestCerts(certs));
  struct Case {
    const char* name;
    std::function<void(kiv::net::Settings&)> tweak;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown mode", [](kiv::net::Settings& s) { s.tls_mode = "sometimes"; }, "TLS Mode"},
      {"no certificate",
       [](kiv::net::Settings& s) {
         s.tls_mode = "required";
         s.tls_certificate.clear();
       },
       "Certificate and Key"},
      {"key of another certificate",
       [&](kiv::net::Settings& s) {
         s.tls_mode = "required";
         s.tls_key = kivtest::Cert(certs, "client.key");
       },
       "cannot use the key"},
      {"unreadable client CA",
       [&](kiv::net::Settings& s) {
         s.tls_mode = "required";
         s.tls_client_ca = certs.File("none.pem");
       },
       "client CA"},
      // Beyond loopback the defaults are TLS and login, which need their files.
      {"beyond loopback by default: TLS needs its files",
       [](kiv::net::Settings& s) {
         s.address = "0.0.0.0";
         s.tls_certificate.clear();
       },
       "Certificate and Key"},
      {"beyond loopback by default: login needs the user list",
       [](kiv::net::Settings& s) { s.address = "0.0.0.0"; }, "Users"},
      {"beyond loopback, TLS off, no login",
       [](kiv::net::Settings& s) {
         s.address = "0.0.0.0";
         s.tls_mode = "off";
         s.login_required_set = true;
       },
       "AllowUnprotected"},
      {"beyond loopback, TLS optional, no login",
       [](kiv::net::Settings& s) {
         s.address = "0.0.0.0";
         s.tls_mode = "optional";
         s.login_required_set = true;
       },
       "AllowUnprotected"},
      {"login required without a user list",
       [](kiv::net::Settings& s) {
         s.login_required_set = true;
         s.login_required = "*";
       },
       "Users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::net::Settings s;
    s.port = 0;
    s.log_file = certs.File("netlnk2.log");
    s.tls_certificate = kivtest::Cert(certs, "server.pem");
    s.tls_key = kivtest::Cert(certs, "server.key");
    c.tweak(s);
    kiv::net::Transport t(s, &kivtest::FakeServer::Callback);
    std::string why;
    EXPECT_FALSE(t.Start(&why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
