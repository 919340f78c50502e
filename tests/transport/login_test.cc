// Logins over real sockets: the SCRAM exchange with right and wrong passwords (and no password
// on the wire), requests before a login, the user field of a logged-in connection, read-only
// users, client certificates, the parser of the exchange, and failed logins slowed down while
// other clients are served.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/core/user_field.h"
#include "rig.h"
#include "secure_rig.h"
#include "transport/login_delay.h"
#include "transport/scram.h"

namespace {

using kiv::client::core::Failure;
using kiv::client::core::Frame;
using kiv::net::ErrorCode;
using kivtest::Client;
using kivtest::Rig;

// The log test searches for "correct horse", a prefix that this password shares with the wrong
// guess "correct horse 8", so one search covers both.
constexpr const char* kAlicePassword = "correct horse 7";
constexpr const char* kReaderPassword = "reader-secret";

// A transport whose clients must all log in, with the users alice (rw) and reader (ro).
struct LoginRig {
  // The users file is written before the rig is built, because the settings handed to the rig
  // already name that file. The fourth argument of AddUser marks a read-only user: false for
  // alice, true for reader.
  explicit LoginRig(const std::function<void(kiv::net::Settings&)>& more = {}) {
    std::string error;
    users_ok = kiv::net::UserList::AddUser(dir.File("users"), "alice", kAlicePassword, false, 4096,
                                           &error) &&
               kiv::net::UserList::AddUser(dir.File("users"), "reader", kReaderPassword, true, 4096,
                                           &error);
    // A constructor cannot use the ASSERT macros, which return from the function they stand in.
    // The result is therefore kept in users_ok, and the tests assert it before they go on.
    EXPECT_TRUE(users_ok) << error;
    rig = std::make_unique<Rig>(false, [&](kiv::net::Settings& s) {
      s.users_file = dir.File("users");
      s.login_required_set = true;
      s.login_required = "*";
      s.login_fail_delay_ms = 100;
      // The test's own settings come last, so they can replace the ones above, for example
      // narrowing login_required from "*" to one network.
      if (more) more(s);
    });
  }
  // The log lies in the rig's own directory, not in dir, which holds the users file. It is read
  // afresh on each call, so a test sees the lines written up to then.
  std::string Log() const { return kivtest::ReadAll(rig->dir.File("netlnk2.log")); }
  // Members are destroyed in reverse order: the rig goes first, while the directory with its users
  // file still exists. Keep dir declared above rig.
  kivtest::TempDir dir;
  bool users_ok = false;
  std::unique_ptr<Rig> rig;
};

// Builds the payload of a query that names a user. The result can hold zero bytes, so it is made
// from the iterator range and not from a C string.
std::string WithUser(const std::string& name, const std::string& text) {
  std::vector<std::uint8_t> p;
  std::string why;
  kiv::client::core::MakeQueryPayload(text, kiv::client::core::UserMode::kNamed, name, &p, &why);
  return std::string(p.begin(), p.end());
}

TEST(Login, RightPasswordLogsInAndNoPasswordCrossesTheWire) {
  LoginRig t;
  ASSERT_TRUE(t.users_ok);
  // The client connects to the relay's port instead of the rig's, so that the bytes of the login
  // pass through the relay and can be searched afterwards.
  kivtest::Relay relay(t.rig->port());
  Client c("", "alice", kAlicePassword);
  ASSERT_TRUE(c.Connect(relay.port())) << c.error.text;
  Frame f;
  ASSERT_TRUE(c.Ask('Q', WithUser("alice", "select 1"), &f)) << c.error.text;
  EXPECT_EQ(f.type, 'Q');
  c.conn.Close();
  const std::string wire = relay.seen();
  EXPECT_NE(wire.find("SCRAM-SHA-256"), std::string::npos);  // the exchange went this way
  // The two searches for the password would also pass on an empty record. The mechanism name found
  // just before shows that the relay did see the login.
  EXPECT_EQ(wire.find(kAlicePassword), std::string::npos);
  EXPECT_EQ(wire.find(kiv::net::scram::Base64(kAlicePassword)), std::string::npos);
  EXPECT_EQ(t.rig->stats().logins, 1u);
  EXPECT_NE(t.Log().find("Login of alice from 127.0.0.1"), std::string::npos);
}

TEST(Login, WrongPasswordOrUnknownUserIsRefusedAfterADelay) {
  LoginRig t;
  ASSERT_TRUE(t.users_ok);
  struct Case {
    const char* user;
    const char* password;
    const char* logged;
  };
  // One password differs in its last character only, and mallory brings alice's right password, so
  // the name alone is at fault there. The third field is the cause expected in the log; the
  // client's text is checked only for "Login failed".
  const Case cases[] = {
      {"alice", "correct horse 8", "wrong password for user alice"},
      {"alice", "", "wrong password for user alice"},
      {"mallory", kAlicePassword, "no such user mallory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    Client client("", c.user, c.password);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect(t.rig->port()));
    // 100 ms is the base delay set by LoginRig. The cases fail one after another from the same
    // address, and repeated failures may wait longer, so only a lower bound holds for each of
    // them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(client.error.failure, Failure::kLogin);
    EXPECT_NE(client.error.text.find("Login failed"), std::string::npos) << client.error.text;
    EXPECT_NE(t.Log().find("Login failed from 127.0.0.1: " + std::string(c.logged)),
              std::string::npos)
        << t.Log();
  }
  EXPECT_EQ(t.rig->server.calls(), 0u);
  EXPECT_EQ(t.Log().find("correct horse"), std::string::npos);  // never a password in the log
}

TEST(Login, NothingIsServedBeforeTheLogin) {
  LoginRig t;
  ASSERT_TRUE(t.users_ok);
  Client c("");
  ASSERT_TRUE(c.Connect(t.rig->port()));
  // Both requests go over one connection, so the refusal of the first has to be an error frame
  // that leaves the connection usable for the second.
  for (std::uint8_t type : {std::uint8_t{'Q'}, std::uint8_t{'R'}}) {
    Frame f;
    ASSERT_TRUE(c.Ask(type, WithUser("alice", "select 1"), &f)) << c.error.text;
    EXPECT_EQ(kivtest::ErrorCodeOf(f), static_cast<int>(ErrorCode::kLoginRequired));
  }
  EXPECT_EQ(t.rig->server.calls(), 0u);
  // Clients outside the networks that must log in are served without.
  LoginRig open([](kiv::net::Settings& s) { s.login_required = "10.0.0.0/8"; });
  Client free("");
  ASSERT_TRUE(free.Connect(open.rig->port()));
  Frame f;
  ASSERT_TRUE(free.Ask('Q', WithUser("bob", "select 1"), &f));
  EXPECT_EQ(f.type, 'Q');
}

TEST(Login, TheUserFieldIsTheLoggedInName) {
  LoginRig t;
  ASSERT_TRUE(t.users_ok);
  Client c("", "alice", kAlicePassword);
  ASSERT_TRUE(c.Connect(t.rig->port())) << c.error.text;
  struct Case {
    const char* name;
    std::string sent;
    std::string seen;  // what the server receives
  };
  // A claimed name is replaced and an absent one is filled in, in both cases with alice. A payload
  // without the zero byte after its text is passed on unchanged. The zero byte is appended as a
  // char because a string literal would end at it.
  const Case cases[] = {
      {"another user claimed", WithUser("mallory", "update t set a = 1"),
       WithUser("alice", "update t set a = 1")},
      {"no user field", std::string("select 1;") + '\0', WithUser("alice", "select 1;")},
      {"no request at all: left for the server to refuse", "hello", "hello"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Frame f;
    ASSERT_TRUE(c.Ask('Q', k.sent, &f)) << c.error.text;
    // The expected reply is built from the request the server should have received, so comparing
    // replies shows what was passed on and not only that an answer came.
    EXPECT_EQ(f.payload, kivtest::MessageReply(kivtest::Vec(k.seen)));
  }
}

TEST(Login, ReadOnlyUserMayReadButNotEdit) {
  LoginRig t;
  ASSERT_TRUE(t.users_ok);
  Client c("", "reader", kReaderPassword);
  ASSERT_TRUE(c.Connect(t.rig->port())) << c.error.text;
  struct Case {
    std::string text;
    bool served;
  };
  // The cases share one connection, so a refused edit must be answered with an error frame and
  // must not end the session. A script counts as an edit here, while a stored query counts as
  // reading.
  const Case cases[] = {
      {"select * from t", true},
      {"with x as (select 1) select * from x", true},
      {"stored q1", true},
      {"update t set a = 1", false},
      {"insert into t values (1)", false},
      {"delete from t", false},
      {"script create table u (a)", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Frame f;
    ASSERT_TRUE(c.Ask('Q', WithUser("reader", k.text), &f)) << c.error.text;
    if (k.served) {
      EXPECT_EQ(f.type, 'Q');
    } else {
      EXPECT_EQ(kivtest::ErrorCodeOf(f), static_cast<int>(ErrorCode::kReadOnly));
    }
  }
}

TEST(Login, ClientCertificateLogsInWithoutPassword) {
  kivtest::TempDir certs;
  ASSERT_TRUE(kivtest::MakeTestCerts(certs, "alice"));
  // The settings lambda runs inside the constructor of LoginRig, so capturing certs by reference
  // is fine; certs is also declared first and outlives the rig.
  LoginRig t([&](kiv::net::Settings& s) {
    kivtest::UseTls(certs, "required", s);
    s.tls_client_ca = kivtest::Cert(certs, "ca.pem");
  });
  ASSERT_TRUE(t.users_ok);
  // The connection is driven directly here because the certificate and key files have to be set in
  // its TLS options, and that must happen before Connect.
  kiv::client::core::Connection conn(10000, 1u << 20);
  kiv::client::core::TlsOptions tls;
  tls.enabled = true;
  tls.ca_file = kivtest::Cert(certs, "ca.pem");
  tls.cert_file = kivtest::Cert(certs, "client.pem");
  tls.key_file = kivtest::Cert(certs, "client.key");
  conn.set_tls(tls);
  kiv::client::core::CallError error;
  ASSERT_TRUE(conn.Connect("127.0.0.1", t.rig->port(), &error)) << error.text;
  // The request claims to come from bob while the certificate was made for alice. The reply below
  // must show alice, so a certificate login overrides the user field just as a password login
  // does.
  const std::string p = WithUser("bob", "select 1");
  ASSERT_TRUE(
      conn.Send('Q', reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), nullptr, &error));
  Frame f;
  ASSERT_TRUE(conn.Receive(&f, &error)) << error.text;
  EXPECT_EQ(f.payload, kivtest::MessageReply(kivtest::Vec(WithUser("alice", "select 1"))));
  EXPECT_NE(t.Log().find("Login of alice from 127.0.0.1 by certificate"), std::string::npos);
  // Only the networks of CertificateFrom log in by certificate, only those of PasswordFrom by
  // password.
  LoginRig narrow([&](kiv::net::Settings& s) {
    kivtest::UseTls(certs, "required", s);
    s.tls_client_ca = kivtest::Cert(certs, "ca.pem");
    s.certificate_from = "10.0.0.0/8";
    s.password_from = "10.0.0.0/8";
  });
  // The same connection object is used again and still carries the certificate options set above.
  // Connecting succeeds since the TLS handshake is in order; it is the request that is refused for
  // want of a login.
  ASSERT_TRUE(conn.Connect("127.0.0.1", narrow.rig->port(), &error)) << error.text;
  ASSERT_TRUE(
      conn.Send('Q', reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), nullptr, &error));
  ASSERT_TRUE(conn.Receive(&f, &error)) << error.text;
  EXPECT_EQ(kivtest::ErrorCodeOf(f), static_cast<int>(ErrorCode::kLoginRequired));
  Client by_password(kivtest::Cert(certs, "ca.pem"), "alice", kAlicePassword);
  EXPECT_FALSE(by_password.Connect(narrow.rig->port()));
  EXPECT_EQ(by_password.error.failure, Failure::kLogin);
  EXPECT_NE(narrow.Log().find("no password logins from this address"), std::string::npos);
  // Without a certificate the password is still asked for.
  Client none(kivtest::Cert(certs, "ca.pem"));
  // The first rig asks for TLS and knows a CA for clients, yet a client without a certificate
  // still completes the handshake. It is merely not logged in, which the next request shows.
  ASSERT_TRUE(none.Connect(t.rig->port())) << none.error.text;
  ASSERT_TRUE(none.Ask('Q', p, &f));
  EXPECT_EQ(kivtest::ErrorCodeOf(f), static_cast<int>(ErrorCode::kLoginRequired));
}

TEST(Login, BrokenExchangesFailLikeWrongPasswords) {
  LoginRig t;
  ASSERT_TRUE(t.users_ok);
  // The first frame holds the mechanism name, a zero byte and the client's first message. The
  // prefix "n,," says that no channel binding is used, and its Base64 form is the "biws" that the
  // final messages below repeat.
  const std::string first = std::string("SCRAM-SHA-256") + '\0' + "n,,n=alice,r=abcdefghijkl";
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // the last one fails
  };
  // The forged nonce starts with the client's own part, abcdefghijkl, but goes on with XYZ instead
  // of what the server added. Its proof decodes to 32 bytes, the length of a SHA-256 result, so
  // the message is not refused merely for a proof of the wrong size.
  const Case cases[] = {
      {"another mechanism", {std::string("PLAIN") + '\0' + "alice"}},
      {"channel binding asked for", {std::string("SCRAM-SHA-256") + '\0' + "p=x,,n=a,r=abcdefgh"}},
      {"final message of garbage", {first, "c=biws,r=zz"}},
      {"nonce not the server's",
       {first, "c=biws,r=abcdefghijklXYZ,p=" + kiv::net::scram::Base64(std::string(32, 'x'))}},
      {"final message before the first", {"c=biws,r=abcdefghijkl,p=AAAA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This client is given no user, so it sends no login of its own and the test can play the
    // exchange step by step with 'L' frames.
    Client client("");
    ASSERT_TRUE(client.Connect(t.rig->port()));
    Frame f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      ASSERT_TRUE(client.Ask('L', c.steps[i], &f)) << client.error.text;
      // A step that is not the last must be accepted and answered with an 'L' frame. After the
      // loop f holds the answer to the last step, which must be the error.
      if (i + 1 < c.steps.size()) {
        EXPECT_EQ(f.type, 'L');
      }
    }
    EXPECT_EQ(kivtest::ErrorCodeOf(f), static_cast<int>(ErrorCode::kLoginFailed));
  }
}

TEST(Login, FailedLoginsAreSlowedWhileOthersAreServed) {
  // The delays are long against the few milliseconds a login takes, so the order below holds on
  // a loaded machine as well.
  constexpr int kDelayMs = 3000;
  // The limit is twice the base delay, so it is reached at the second failure: the first waits
  // 3000 ms and each later one 6000 ms.
  constexpr int kMostMs = 6000;
  LoginRig t([](kiv::net::Settings& s) {
    s.login_fail_delay_ms = kDelayMs;
    s.login_fail_delay_max_ms = kMostMs;
  });
  ASSERT_TRUE(t.users_ok);
  constexpr int kGuessers = 16;
  std::atomic<int> refused{0};
  std::atomic<int> answered{0};
  std::atomic<int> doubled{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      Client c("", "alice", "guess " + std::to_string(i));
      const auto start = std::chrono::steady_clock::now();
      const bool ok = c.Connect(t.rig->port());
      const auto waited = std::chrono::steady_clock::now() - start;
      // A guess counts as refused only if it failed as a login and waited at least the base delay.
      // A connection that broke for another reason would leave the count short of 16.
      if (!ok && c.error.failure == Failure::kLogin &&
          waited >= std::chrono::milliseconds(kDelayMs)) {
        refused.fetch_add(1);
      }
      if (waited >= std::chrono::milliseconds(kMostMs)) doubled.fetch_add(1);
      answered.fetch_add(1);
    });
  }
  // Every guess has been judged wrong and waits out its delay ...
  ASSERT_TRUE(kivtest::WaitFor([&] { return t.rig->stats().failed_logins == kGuessers; }, 20000));
  // ... while a rightful client logs in and is served.
  Client good("", "alice", kAlicePassword);
  ASSERT_TRUE(good.Connect(t.rig->port())) << good.error.text;
  Frame f;
  ASSERT_TRUE(good.Ask('Q', WithUser("alice", "select 1"), &f));
  EXPECT_EQ(f.type, 'Q');
  // No guesser has its answer yet, so the good client was served while 16 delays were still
  // running. This must be checked before the threads are joined.
  EXPECT_EQ(answered.load(), 0);
  for (std::thread& g : guessers) g.join();
  EXPECT_EQ(refused.load(), kGuessers);
  // Only the first failure of the address waited the base delay; the later ones longer.
  EXPECT_GE(doubled.load(), kGuessers - 1);
}

TEST(LoginDelay, DoublesForAnAddressThatFailsAgainAndForgetsInTime) {
  using kiv::net::LoginDelay;
  // A base of 1000 ms and a limit of 5000 ms. The time is passed to Fail as an argument, so the
  // test can move ahead without sleeping.
  LoginDelay d(1000, 5000);
  const auto a = kiv::net::AddressLimit::KeyOf(asio::ip::make_address("10.0.0.1"));
  const auto b = kiv::net::AddressLimit::KeyOf(asio::ip::make_address("10.0.0.2"));
  const auto t0 = LoginDelay::Clock::now();
  // The wait doubles from 1000 to 2000 to 4000; the next doubling would give 8000 and is held at
  // the limit of 5000, where it stays.
  const std::uint32_t want[] = {1000, 2000, 4000, 5000, 5000};
  for (std::uint32_t w : want) EXPECT_EQ(d.Fail(a, t0), w);
  EXPECT_EQ(d.Fail(b, t0), 1000u);  // another address starts afresh
  // One second past kMemory after its last failure the address is forgotten, so it starts at the
  // base delay again instead of at the limit.
  EXPECT_EQ(d.Fail(a, t0 + LoginDelay::kMemory + std::chrono::seconds(1)), 1000u);
}

// The example exchange of RFC 7677 (user "user", password "pencil"), both sides.
TEST(Scram, ComputesTheStandardsExample) {
  namespace scram = kiv::net::scram;
  const std::string bare = "n=user,r=rOprNGfwEbeRWgbNEkqO";
  const std::string server_first =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  const std::string client_final =
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
      "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
  const std::string server_final = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
  scram::ServerFirstParts parts;
  ASSERT_TRUE(scram::ParseServerFirst(server_first, &parts));
  std::string expected;
  // The client side: from the password and the server's first message come both the final message
  // with its proof and, in expected, the answer that a server knowing the verifier must give.
  EXPECT_EQ(scram::ClientFinalMessage("pencil", bare, server_first, parts, &expected),
            client_final);
  EXPECT_EQ(expected, server_final);

  // The server side works from the verifier alone, derived with the same salt and iteration count
  // that the server's first message announced.
  const scram::Verifier v = scram::DeriveVerifier("pencil", parts.salt, 4096);
  scram::ClientFinal final_message;
  ASSERT_TRUE(scram::ParseClientFinal(client_final, &final_message));
  // Both sides must compute over the same text: the client's bare first message, the server's
  // first message and the final message without its proof. One differing byte would make the proof
  // fail.
  const std::string auth = scram::AuthMessage(bare, server_first, final_message.without_proof);
  EXPECT_TRUE(scram::CheckProof(v, auth, final_message.proof));
  EXPECT_EQ(scram::ServerFinal(v, auth), server_final);
  // Salt, iterations and message stay the same, so only the password can be the cause of this
  // refusal.
  EXPECT_FALSE(scram::CheckProof(scram::DeriveVerifier("pencil2", parts.salt, 4096), auth,
                                 final_message.proof));
}

// Each message has one spelling: what a parser takes is what its writer makes.
TEST(Scram, ParsersRefuseOtherSpellings) {
  namespace scram = kiv::net::scram;
  std::string bytes;
  EXPECT_TRUE(scram::Unbase64("W22ZaJ0SNY7soEsUEjb6gQ==", &bytes));
  // In the first text the last letter is R instead of Q. Before "==" the low four bits of that
  // letter are unused; they are 0000 in Q and 0001 in R, so both would decode to the same bytes.
  // The others have too much padding, padding in the middle, a length that is no multiple of four,
  // and a space.
  for (const char* text : {"W22ZaJ0SNY7soEsUEjb6gR==", "W22ZaJ0SNY7soEsUEjb6g===", "W22Z=J0S",
                           "W22ZaJ0SNY7soEsUEjb6gQ=", "W2 ZaJ0S"}) {
    EXPECT_FALSE(scram::Unbase64(text, &bytes)) << text;
  }
  scram::ServerFirstParts parts;
  // In turn: a trailing comma, a leading zero, one iteration below the minimum of 4096, a count
  // too large for 32 bits, and a nonce of only three characters.
  for (const char* text : {"r=abcdefghij,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,",
                           "r=abcdefghij,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=04096",
                           "r=abcdefghij,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095",
                           "r=abcdefghij,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999",
                           "r=abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"}) {
    EXPECT_FALSE(scram::ParseServerFirst(text, &parts)) << text;
  }
}

// kiv5 --add-user, as a script runs it (the password on standard input, no terminal).
TEST(AddUser, WritesAVerifierNeverThePassword) {
  kivtest::TempDir dir;
  kivtest::WriteAll(dir.File("netlnk2.ini"), "[Login]\nUsers=" + dir.File("users") + "\n");
  // Runs the program once and returns the status, 0 for success. args is put into the command
  // unquoted, so "ann --read-only" becomes two words, while a name with a space has to bring its
  // own quotes.
  auto add = [&](const std::string& args, const std::string& input) {
    kivtest::WriteAll(dir.File("in"), input);
    // setsid starts the program in a new session without a controlling terminal, so it cannot ask
    // there for the password. With -w it waits and passes on the program's exit status, which the
    // checks below need.
    const std::string cmd = "setsid -w " + std::string(KIV_BIN_DIR) + "/kiv5 --config '" +
                            dir.path() + "' --add-user " + args + " < '" + dir.File("in") +
                            "' > /dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(add("bob", "first pass\n"), 0);
  ASSERT_EQ(add("ann --read-only", "ann's pass\n"), 0);
  ASSERT_EQ(add("bob", "second pass\n"), 0);  // a new password replaces the old entry
  EXPECT_NE(add("'bad name'", "x\n"), 0);
  EXPECT_NE(add("carl", ""), 0);  // no password at all

  const std::string text = kivtest::ReadAll(dir.File("users"));
  // The passwords accepted so far all contain "pass", so one search covers the three of them.
  EXPECT_EQ(text.find("pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A list made readable to the server's group stays so, but never to others.
  ::chmod(dir.File("users").c_str(), 0644);
  // Adding a user rewrites the rights as well: from 0644 the group's read bit is kept and the one
  // for others is dropped, which gives 0640.
  ASSERT_EQ(add("dan", "dan pass\n"), 0);
  ASSERT_EQ(::stat(dir.File("users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  kiv::net::UserList users;
  std::string error;
  ASSERT_TRUE(users.Load(dir.File("users"), &error)) << error;
  // The three are bob, ann and dan. The second call for bob replaced his entry, and the two failed
  // calls added nothing.
  EXPECT_EQ(users.size(), 3u);
  const kiv::net::UserEntry* bob = users.Find("bob");
  const kiv::net::UserEntry* ann = users.Find("ann");
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(ann, nullptr);
  EXPECT_FALSE(bob->read_only);
  EXPECT_TRUE(ann->read_only);
  EXPECT_GE(bob->verifier.iterations, 4096u);
  // The file holds no password to compare with, so the keys are derived again from "second pass"
  // with the stored salt and iterations. Equal keys show that the later password is the one in
  // force.
  const kiv::net::scram::Verifier v =
      kiv::net::scram::DeriveVerifier("second pass", bob->verifier.salt, bob->verifier.iterations);
  EXPECT_EQ(v.stored_key, bob->verifier.stored_key);
  EXPECT_EQ(v.server_key, bob->verifier.server_key);
}

TEST(UserList, RefusesLinesItCannotTrust) {
  const std::string good =
      kiv::net::UserList::FormatLine({"bob", kiv::net::scram::MakeVerifier("pw", 4096), false});
  // This line is well formed and made by the same writer; only its 1000 iterations are below the
  // minimum, so nothing else can be the reason for refusing it.
  const std::string weak = kiv::net::UserList::FormatLine(
      {"bob", kiv::net::scram::DeriveVerifier("pw", "salt", 1000), false});
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The broken lines are cut from the good one: dropping its last two characters removes the
  // access "rw", and substr(3) removes the name "bob". A comma cannot stand in a name because it
  // separates the fields of a SCRAM message.
  const Case cases[] = {
      {"an entry, a comment and a blank line", "# users\n\n" + good + "\n", true},
      {"fewer than 4096 iterations", weak + "\n", false},
      {"a clear password", "bob secret rw\n", false},
      {"unknown access", good.substr(0, good.size() - 2) + "admin\n", false},
      {"the same user twice", good + "\n" + good + "\n", false},
      {"a name the exchange cannot carry", "b,ob" + good.substr(3) + "\n", false},
  };
  for (const Case& c : cases) {
    kiv::net::UserList list;
    std::string error;
    EXPECT_EQ(list.Parse(c.text, &error), c.ok) << c.name << ": " << error;
  }
}

}  // namespace
