// The transport on loopback with real sockets and a test callback in place of the server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "rig.h"
#include "shared/sys.h"
#include "support/temp_dir.h"
#include "transport/global.h"
#include "transport/transport.h"
#include "wire_client.h"

namespace kiv::net {
namespace {

using kivtest::Delivered;
using kivtest::FakeServer;
using kivtest::MessageReply;
using kivtest::PipelineAndCheck;
using kivtest::Rig;
using kivtest::Vec;
using kivtest::WaitFor;
using kivtest::WireClient;
using kivtest::WireFrame;

TEST(Transport, RepliesCarryTheServersBytesAndTheRequestId) {
  Rig rig(false);
  WireClient c(rig.port());
  ASSERT_TRUE(c.connected());
  // The length, 20, counts the 19 characters and the zero byte after them. Without it the string
  // would end before the zero, and the test could not tell whether the transport carries one.
  std::string query("select * from param\0", 20);
  ASSERT_TRUE(c.Send('Q', 77, query));
  // The largest 32-bit id and a payload of a single zero byte: neither may be taken for a missing
  // value.
  ASSERT_TRUE(c.Send('R', 0xFFFFFFFF, std::string(1, '\0')));
  WireFrame a, b;
  ASSERT_TRUE(c.Read(&a));
  ASSERT_TRUE(c.Read(&b));
  EXPECT_EQ(a.type, 'Q');
  EXPECT_EQ(a.id, 77u);
  EXPECT_EQ(a.payload, MessageReply(Vec(query)));
  EXPECT_EQ(b.type, 'R');
  EXPECT_EQ(b.id, 0xFFFFFFFFu);
  // The braces make a vector of one zero byte, so the expected reply is 6 bytes long: 6, 0, 0, 0,
  // 'S', 0.
  EXPECT_EQ(b.payload, MessageReply({0}));
}

// The server answers a pipeline backwards and refuses some requests; some types never reach
// it. Every frame still gets exactly one reply, in request order.
TEST(Transport, OneReplyPerRequestInOrderWithRefusedAndUnknownTypes) {
  Rig rig(true);
  WireClient c(rig.port());
  ASSERT_TRUE(c.connected());
  enum Kind { kServed, kRefused, kUnknown };
  std::vector<Kind> kinds;
  std::vector<std::uint8_t> all;
  std::size_t to_server = 0;
  for (int i = 0; i < 40; ++i) {
    // Refused is tested first, so 31, which fits both rules, counts as refused. Of the 40 requests
    // 8 are refused, 5 have an unknown type and 27 are served.
    Kind k = i % 5 == 1 ? kRefused : (i % 7 == 3 ? kUnknown : kServed);
    kinds.push_back(k);
    // The unknown types include a lower-case 'q', so type matching must respect case.
    std::uint8_t type = k == kUnknown ? (i % 2 ? 'q' : 'Z') : (i % 3 ? 'Q' : 'R');
    std::string payload = (k == kRefused ? "refuse " : "select ") + std::to_string(i);
    std::vector<std::uint8_t> f = kivtest::Frame(type, 500 + i, payload);
    all.insert(all.end(), f.begin(), f.end());
    if (k == kServed) ++to_server;
  }
  ASSERT_TRUE(c.SendBytes(all));
  // Only served requests are queued: the callback returns 0 for the refused ones before it queues
  // them. Nothing is answered until all 27 are held, so a max_in_flight below that would make this
  // wait time out.
  ASSERT_TRUE(rig.server.WaitHeld(to_server));
  std::vector<Delivered> held = rig.server.TakeHeld();
  ASSERT_EQ(held.size(), to_server);
  // The last request is answered first. Send must accept its reply with 1 although it cannot go
  // out yet, and the transport has to keep it until those ahead of it are done.
  for (auto it = held.rbegin(); it != held.rend(); ++it) EXPECT_EQ(rig.server.Answer(*it), 1);
  for (int i = 0; i < 40; ++i) {
    WireFrame f;
    ASSERT_TRUE(c.Read(&f)) << i;
    EXPECT_EQ(f.id, 500u + i);
    switch (kinds[i]) {
      case kServed:
        EXPECT_EQ(f.type, i % 3 ? 'Q' : 'R');
        EXPECT_EQ(f.payload, MessageReply(Vec("select " + std::to_string(i))));
        break;
      case kRefused:
        EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kRefused)) << i;
        break;
      case kUnknown:
        EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kUnknownType)) << i;
        break;
    }
  }
  EXPECT_EQ(rig.stats().outstanding, 0u);
}

// With one slot, the second connection reuses the first one's slot number; the late reply for
// the first connection's request must be dropped and never reach the second.
TEST(Transport, ReplyForAGoneConnectionNeverReachesTheSlotsNextConnection) {
  Rig rig(true, [](Settings& s) { s.max_connections = 1; });
  {
    WireClient a(rig.port());
    ASSERT_TRUE(a.Send('Q', 1, "select 'for a'"));
    // The request must have reached the server before the client aborts, otherwise there would be
    // no late reply to drop.
    ASSERT_TRUE(rig.server.WaitHeld(1));
    a.Abort();
  }
  // The slot is freed some time after the abort. With a limit of one, connecting `b` too early
  // would get it turned away.
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 0; }));
  WireClient b(rig.port(), nullptr, 300);
  ASSERT_TRUE(b.Send('Q', 2, "select 'for b'"));
  // The queue still holds a's request, so two held means that b's has arrived as well.
  ASSERT_TRUE(rig.server.WaitHeld(2));
  std::vector<Delivered> held = rig.server.TakeHeld();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].route1, held[1].route1);  // the same slot
  EXPECT_NE(held[0].route2, held[1].route2);
  EXPECT_EQ(rig.server.Answer(held[0]), 0);  // a's reply: dropped
  EXPECT_EQ(rig.server.Answer(held[1]), 1);
  EXPECT_EQ(rig.server.Answer(held[1]), 0);  // a reply is taken once only
  WireFrame f;
  ASSERT_TRUE(b.Read(&f));
  EXPECT_EQ(f.id, 2u);
  EXPECT_EQ(f.payload, MessageReply(Vec("select 'for b'")));
  EXPECT_FALSE(b.Read(&f));  // nothing else comes
  // Only a's reply counts as dropped. The second answer to held[1] matches no open request, and it
  // is refused without being counted.
  EXPECT_EQ(rig.stats().dropped, 1u);
}

TEST(Transport, HostilePeersAreAnsweredOrCutOffWhileOthersAreServed) {
  Rig rig(false, [](Settings& s) {
    s.max_frame = 1024;
    s.idle_timeout_s = 1;
  });
  bool good_ok = false;
  // A well-behaved client runs beside the hostile ones. Its flag is read only after the join, so
  // the two threads do not touch it at once.
  std::thread good([&] { PipelineAndCheck(rig.port(), 300, 1, &good_ok); });

  {  // garbage: a bad-frame error with id 0, then the end
    WireClient c(rig.port());
    ASSERT_TRUE(c.SendBytes(Vec("GET / HTTP/1.0\r\n\r\n")));
    WireFrame f;
    ASSERT_TRUE(c.Read(&f));
    EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kBadFrame));
    // The first byte, 'G', already breaks the frame, so no id has been read and the error carries
    // 0.
    EXPECT_EQ(f.id, 0u);
    EXPECT_TRUE(c.ReadsEnd());
  }
  {  // a frame above the limit, after a good one: the good one's reply, then the error, then end
    WireClient c(rig.port());
    ASSERT_TRUE(c.Send('Q', 4, "select 4"));
    // 5000 bytes exceed the limit of 1024. The header is enough to see that, and it has given the
    // id, so the error can name request 5.
    std::vector<std::uint8_t> big = kivtest::Frame('Q', 5, std::string(5000, 'x'));
    ASSERT_TRUE(c.SendBytes(big));
    WireFrame f;
    // The error has to queue behind the reply to request 4, even if the server is still working on
    // it when the bad header arrives.
    ASSERT_TRUE(c.Read(&f));
    EXPECT_EQ(f.id, 4u);
    EXPECT_EQ(f.type, 'Q');
    ASSERT_TRUE(c.Read(&f));
    EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kFrameTooLarge));
    EXPECT_EQ(f.id, 5u);
    EXPECT_NE(f.Text().find("1024"), std::string::npos);
    EXPECT_TRUE(c.ReadsEnd());
  }
  {  // a truncated frame, then silence: cut off by the idle timeout
    WireClient c(rig.port());
    std::vector<std::uint8_t> part = kivtest::Frame('Q', 6, std::string(100, 'y'));
    // Ten of the 100 payload bytes follow the header, so the frame is valid so far but never
    // completes. Only the idle timeout of one second ends this connection.
    part.resize(kHeaderSize + 10);
    ASSERT_TRUE(c.SendBytes(part));
    EXPECT_TRUE(c.ReadsEnd());
  }
  good.join();
  EXPECT_TRUE(good_ok);
  // The garbage and the oversized frame count as broken; the connection cut off for silence does
  // not.
  EXPECT_EQ(rig.stats().broken, 2u);
  EXPECT_TRUE(WaitFor([&] { return rig.stats().live == 0; }));
}

TEST(Transport, ConnectionFloodBeyondTheLimit) {
  Rig rig(false, [](Settings& s) { s.max_connections = 4; });
  std::vector<std::unique_ptr<WireClient>> keep;
  for (int i = 0; i < 4; ++i) {
    keep.push_back(std::make_unique<WireClient>(rig.port()));
    // The round trip proves that the transport has accepted this client and given it a slot. A
    // successful connect alone does not, because the kernel completes it before the program
    // accepts.
    ASSERT_TRUE(keep.back()->Send('Q', i, "select 1"));
    WireFrame f;
    ASSERT_TRUE(keep.back()->Read(&f));
  }
  for (int i = 0; i < 50; ++i) {
    WireClient extra(rig.port());
    WireFrame f;
    // The extra client sends nothing: the error comes unasked, and then the connection ends.
    ASSERT_TRUE(extra.Read(&f)) << i;
    EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kTooManyConnections));
    EXPECT_TRUE(extra.ReadsEnd());
  }
  EXPECT_EQ(rig.stats().over_limit, 50u);
  for (auto& k : keep) {  // the four are still served
    ASSERT_TRUE(k->Send('Q', 9, "select 2"));
    WireFrame f;
    ASSERT_TRUE(k->Read(&f));
    EXPECT_EQ(f.payload, MessageReply(Vec("select 2")));
  }
  keep.pop_back();
  // The slot comes free only when the transport notices the close, so the next client must wait
  // for the count to fall to 3.
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 3; }));
  bool ok = false;
  PipelineAndCheck(rig.port(), 10, 2, &ok);
  EXPECT_TRUE(ok);
}

TEST(Transport, ClientThatLeavesWithRequestsInFlight) {
  Rig rig(true);
  {
    WireClient c(rig.port());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.Send('Q', i, "select " + std::to_string(i)));
    ASSERT_TRUE(rig.server.WaitHeld(10));
    c.Abort();
  }
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 0; }));
  // Send returns 0 because the connection is gone, but each answer still closes its request. That
  // is why dropped reaches 10 and outstanding falls to 0.
  for (const Delivered& d : rig.server.TakeHeld()) EXPECT_EQ(rig.server.Answer(d), 0);
  EXPECT_EQ(rig.stats().dropped, 10u);
  EXPECT_EQ(rig.stats().outstanding, 0u);

  // A client that only shuts its sending side still gets its answers, then the end.
  WireClient h(rig.port());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Send('Q', 20 + i, "select x"));
  h.ShutdownWrite();
  // TakeHeld emptied the queue above, so these three are all from `h`. The end of its input must
  // not discard requests that the server already has.
  ASSERT_TRUE(rig.server.WaitHeld(3));
  for (const Delivered& d : rig.server.TakeHeld()) EXPECT_EQ(rig.server.Answer(d), 1);
  for (int i = 0; i < 3; ++i) {
    WireFrame f;
    ASSERT_TRUE(h.Read(&f));
    EXPECT_EQ(f.id, 20u + i);
  }
  EXPECT_TRUE(h.ReadsEnd());
}

TEST(Transport, AddressNotOnTheAllowListIsClosedWithoutAWord) {
  Rig rig(false, [](Settings& s) { s.allow = "127.0.0.1"; });
  WireClient stranger(rig.port(), "127.0.0.2");
  // The connect itself succeeds, since the address can be checked only once the connection is
  // accepted. The refusal shows as an immediate end, with no error frame.
  ASSERT_TRUE(stranger.connected());
  // The result is ignored because the transport may have closed the connection already.
  stranger.Send('Q', 1, "select 1");
  EXPECT_TRUE(stranger.ReadsEnd());
  EXPECT_EQ(rig.stats().denied, 1u);
  EXPECT_EQ(rig.server.calls(), 0u);
  bool ok = false;
  PipelineAndCheck(rig.port(), 5, 3, &ok);
  EXPECT_TRUE(ok);
}

// A client that sends without reading replies: the transport stops reading from it, so what it
// holds for that client stays bounded by MaxInFlight.
TEST(Transport, MemoryStaysBoundedForAClientThatNeverReads) {
  Rig rig(false, [](Settings& s) { s.max_in_flight = 8; });
  // Each reply grows to a little over 256 KiB, so a few unread ones fill the socket buffers and
  // the transport can no longer pass replies on.
  rig.server.set_reply_padding(256 * 1024);
  WireClient c(rig.port(), nullptr, 500);
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::uint8_t> f = kivtest::Frame('Q', i, "select 1");
    all.insert(all.end(), f.begin(), f.end());
  }
  // The result is not checked: the send may fail to get through once the transport stops reading.
  c.SendBytes(all);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first pause lets the flow come to rest. The count must then stay the same over the second
  // pause, which shows that reading has stopped and is not merely slow.
  std::uint64_t seen = rig.server.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.server.calls(), seen);  // it has stopped taking requests
  // More than eight requests may get through, because replies already handed to the socket free
  // their places. 200 replies would be about 50 MiB, far more than the buffers are expected to
  // take.
  EXPECT_LT(seen, 200u);                // of 5000 sent
  EXPECT_LE(rig.stats().outstanding, 8u);
  // PipelineAndCheck compares against replies without padding, so the padding has to go before it
  // runs.
  rig.server.set_reply_padding(0);
  bool ok = false;
  PipelineAndCheck(rig.port(), 20, 4, &ok);  // others are still served
  EXPECT_TRUE(ok);
  c.Abort();
  EXPECT_TRUE(WaitFor([&] { return rig.stats().live == 0; }));
}

TEST(Transport, StopWithConnectionsOpenAndRequestsInFlight) {
  Rig rig(true);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<WireClient>(rig.port()));
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(clients.back()->Send('Q', j, "select 1"));
  }
  clients.push_back(std::make_unique<WireClient>(rig.port()));
  std::vector<std::uint8_t> part = kivtest::Frame('Q', 1, "select 12345");
  // Fifteen bytes are the 12-byte header and 3 of the 12 payload bytes, so Stop also meets a
  // connection in the middle of a frame.
  part.resize(15);
  ASSERT_TRUE(clients.back()->SendBytes(part));
  // Five clients with three requests each make 15. The partial frame adds none, and the sender
  // below has not started yet.
  ASSERT_TRUE(rig.server.WaitHeld(15));

  // A client that keeps sending while the transport stops.
  std::atomic<bool> stop_sending{false};
  std::thread sender([&] {
    WireClient s(rig.port(), nullptr, 500);
    for (int i = 0; !stop_sending && i < 100000; ++i) {
      if (!s.Send('Q', i, "select 2")) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  rig.transport->Stop();
  // This must follow Stop directly. Callbacks are still allowed while Stop runs; set earlier, the
  // mark would count those as late.
  rig.server.MarkClosed();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(3));  // no hang
  // The sender keeps going for another 100 ms, which gives a stray callback time to show up in
  // late_calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_sending = true;
  sender.join();
  EXPECT_EQ(rig.server.late_calls(), 0u);
  // The transport object still exists but is stopped, so Send must refuse these replies with 0.
  // The list holds the 15 requests and whatever the sender got in.
  for (const Delivered& d : rig.server.TakeHeld()) EXPECT_EQ(rig.server.Answer(d), 0);
  for (auto& c : clients) EXPECT_TRUE(c->ReadsEnd());
  rig.transport->Stop();  // again: nothing happens
}

TEST(Transport, StartWritesThePortFileOrRefusesBadSettings) {
  kivtest::TempDir dir;
  Settings s;
  s.port = 0;
  s.log_file = dir.File("netlnk2.log");
  s.port_file = dir.File("port");
  Transport t(s, &FakeServer::Callback);
  std::string error;
  ASSERT_TRUE(t.Start(&error)) << error;
  // With port 0 the system picks the port, so the file is how another process learns it: the
  // decimal number and a newline.
  EXPECT_EQ(kivtest::ReadAll(dir.File("port")), std::to_string(t.port()) + "\n");
  EXPECT_NE(kivtest::ReadAll(dir.File("netlnk2.log")).find("Listening on 127.0.0.1:"),
            std::string::npos);

  struct Case {
    const char* name;
    std::function<void(Settings&)> tweak;
    const char* reason;
  };
  // `t` keeps running through the cases below, so its port stays in use. The out-of-range case
  // needs a port setting wider than 16 bits: cut to 16, 70000 would become 4464 and pass.
  const std::uint16_t taken = t.port();
  const Case cases[] = {
      {"port in use", [&](Settings& x) { x.port = taken; }, "cannot listen"},
      {"port out of range", [](Settings& x) { x.port = 70000; }, "not a port number"},
      {"address not IP", [](Settings& x) { x.address = "localhost"; }, "not an IP address"},
      {"bad allow entry", [](Settings& x) { x.allow = "10.0.0.0/40"; }, "Allow"},
      {"port file in a missing folder", [&](Settings& x) { x.port_file = dir.File("no/port"); },
       "port file"},
  };
  for (const Case& c : cases) {
    Settings bad = s;
    // The copied settings still name t's port file, so the path is cleared. This comes before the
    // tweak, because the last case sets a path of its own that must survive.
    bad.port_file.clear();
    c.tweak(bad);
    Transport other(bad, &FakeServer::Callback);
    std::string why;
    EXPECT_FALSE(other.Start(&why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
}

// ReusePort lets a second transport listen on a port that one already holds (both with it), and
// both take connections; without it on either side the second cannot listen.
TEST(Transport, ReusePortSharesTheListeningPort) {
  kivtest::TempDir dir;
  Settings s;
  s.port = 0;
  s.log_file = dir.File("netlnk2.log");
  s.reuse_port = true;
  FakeServer server(true);
  Transport first(s, &FakeServer::Callback);
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  Settings same = s;
  same.port = first.port();
  Transport second(same, &FakeServer::Callback);
  ASSERT_TRUE(second.Start(&error)) << error;
  // Whichever of the two accepts a connection, its request is delivered.
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<WireClient>(first.port()));
    ASSERT_TRUE(clients.back()->Send('Q', 1, "select 1"));
  }
  EXPECT_TRUE(server.WaitHeld(8));
  Settings plain = same;
  plain.reuse_port = false;
  Transport third(plain, &FakeServer::Callback);
  EXPECT_FALSE(third.Start(&error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

// The environment kiv5 gives its worker processes: port sharing on, and the first process's
// port instead of the file's, without writing the port file again.
TEST(TransportSettings, EnvironmentOverTheFile) {
  struct Case {
    const char* reuse;  // nullptr: not set
    const char* port;
    bool reuse_port;
    std::int32_t expected_port;
    bool keeps_port_file;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, 7405, true}, {"1", nullptr, true, 7405, true},
      {"1", "40001", true, 40001, false},    {"0", "40001", false, 40001, false},
      {"yes", "", false, 7405, true},        {nullptr, "70000", false, 7405, true},
      {nullptr, "12ab", false, 7405, true},
  };
  for (const Case& c : cases) {
    kiv::sys::ScopedSysOverride restore;
    static const Case* current = nullptr;
    current = &c;
    kiv::sys::Api().getenv = [](const char* name) -> const char* {
      if (std::strcmp(name, kiv::sys::kReusePortVariable) == 0) return current->reuse;
      if (std::strcmp(name, kiv::sys::kPortVariable) == 0) return current->port;
      return nullptr;
    };
    Settings s;
    s.port_file = "/run/kiv5/port";
    s.ApplyEnvironment();
    EXPECT_EQ(s.reuse_port, c.reuse_port) << (c.reuse ? c.reuse : "-");
    EXPECT_EQ(s.port, c.expected_port) << (c.port ? c.port : "-");
    EXPECT_EQ(s.port_file.empty(), !c.keeps_port_file) << (c.port ? c.port : "-");
  }
}

// What the three exports do, through the process-wide transport they share.
TEST(TransportExports, StartTwiceSendAfterCloseCloseTwice) {
  kivtest::TempDir dir;
  // Nothing is attached to this server, so replies must go through SendGlobal and not through
  // Answer. Hold mode keeps its worker from trying to send.
  FakeServer server(true);
  Settings s;
  s.port = 0;
  s.log_file = dir.File("netlnk2.log");
  s.port_file = dir.File("port");
  EXPECT_EQ(StartGlobal(nullptr, s), 0);
  ASSERT_EQ(StartGlobal(&FakeServer::Callback, s), 1);
  EXPECT_EQ(StartGlobal(&FakeServer::Callback, s), 0);  // already running; it keeps running
  // The port is read back from the port file, where stoi stops at the newline.
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(kivtest::ReadAll(dir.File("port"))));
  WireClient c(port);
  ASSERT_TRUE(c.Send('Q', 3, "select 3"));
  ASSERT_TRUE(server.WaitHeld(1));
  Delivered d = server.TakeHeld()[0];
  std::vector<std::uint8_t> r = MessageReply(d.data);
  // The server gets 0, yet the request is closed with an error frame, so the client does not wait
  // for a reply that will not come.
  EXPECT_EQ(SendGlobal(nullptr, 5, d.route1, d.route2, d.type), 0);  // no bytes: client told
  WireFrame f;
  ASSERT_TRUE(c.Read(&f));
  EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kNoReply));
  // An empty reply is no reply either: not an empty frame that no client can decode, and not a
  // success for the server.
  ASSERT_TRUE(c.Send('Q', 4, "select 4"));
  ASSERT_TRUE(server.WaitHeld(1));
  Delivered e = server.TakeHeld()[0];
  // The pointer is valid here and only the length is 0, which must end the same way as the null
  // pointer above.
  EXPECT_EQ(SendGlobal(r.data(), 0, e.route1, e.route2, e.type), 0);
  ASSERT_TRUE(c.Read(&f));
  EXPECT_EQ(f.id, 4u);
  EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kNoReply));
  EXPECT_EQ(CloseGlobal(), 1);
  EXPECT_EQ(SendGlobal(r.data(), static_cast<std::int32_t>(r.size()), d.route1, d.route2, d.type),
            0);
  // Closing when nothing is running also reports 1.
  EXPECT_EQ(CloseGlobal(), 1);
  EXPECT_TRUE(c.ReadsEnd());
}

TEST(TransportExports, LibraryExportsExactlyTheThreeEntries) {
  // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not at its
  // first call.
  void* lib = ::dlopen(KIV_BIN_DIR "/netlnk2.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto init = reinterpret_cast<std::int32_t (*)(ReceiveCallback)>(::dlsym(lib, "InitNetServerM"));
  auto send = reinterpret_cast<std::int32_t (*)(const std::uint8_t*, std::int32_t, std::uint16_t,
                                                std::uint16_t, std::uint8_t)>(
      ::dlsym(lib, "SendFromServer"));
  auto close = reinterpret_cast<std::int32_t (*)()>(::dlsym(lib, "CloseNetServerM"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(close, nullptr);
  // This is the mangled name of StartGlobal with its parameter types; a C++ function inside the
  // library must not be visible from outside. Keep the string in step with the signature, or the
  // lookup finds nothing whatever is exported.
  EXPECT_EQ(::dlsym(lib, "_ZN3kiv3net11StartGlobalEPFiPKhittthERKNS0_8SettingsE"), nullptr);
  EXPECT_EQ(init(nullptr), 0);
  // The shortest message reply: a total length of 5, the 'S' and no text. It is well formed, so
  // the 0 comes from the transport not running.
  const std::uint8_t reply[5] = {5, 0, 0, 0, 'S'};
  EXPECT_EQ(send(reply, 5, 0, 0, 'Q'), 0);  // not running
  EXPECT_EQ(close(), 1);
  ::dlclose(lib);
}

// The optional fourth entry: the server binds it when present. Without a running transport
// nobody waits for anything.
TEST(TransportExports, RouteAliveIsExportedBesideTheThree) {
  void* lib = ::dlopen(KIV_BIN_DIR "/netlnk2.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto alive =
      reinterpret_cast<std::int32_t (*)(std::uint16_t, std::uint16_t)>(::dlsym(lib, "RouteAliveM"));
  ASSERT_NE(alive, nullptr);
  EXPECT_EQ(alive(0, 0), 0);
  ::dlclose(lib);
}

// The optional entry through which kiv5 learns the port to hand to its further processes.
TEST(TransportExports, ListenPortTellsTheBoundPort) {
  void* lib = ::dlopen(KIV_BIN_DIR "/netlnk2.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto port = reinterpret_cast<std::int32_t (*)()>(::dlsym(lib, "ListenPortM"));
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port(), 0);  // not running
  ::dlclose(lib);
  kivtest::TempDir dir;
  FakeServer server(true);
  Settings s;
  s.port = 0;
  s.log_file = dir.File("netlnk2.log");
  s.port_file = dir.File("port");
  ASSERT_EQ(StartGlobal(&FakeServer::Callback, s), 1);
  EXPECT_EQ(std::to_string(PortGlobal()) + "\n", kivtest::ReadAll(dir.File("port")));
  EXPECT_EQ(CloseGlobal(), 1);
  EXPECT_EQ(PortGlobal(), 0);
}

}  // namespace
}  // namespace kiv::net
