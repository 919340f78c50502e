// The transport's direct write and its fallback, and the limits that keep one client from
// starving the others: unsent reply bytes, the write deadline, the frame deadlines, the limit per
// address, the server's "busy" answer, Alive, and the limit on open files. Real sockets on
// loopback, the FakeServer in place of the server.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rig.h"
#include "shared/sys.h"
#include "support/temp_dir.h"

namespace kiv::net {
namespace {

using kivtest::Delivered;
using kivtest::MessageReply;
using kivtest::PipelineAndCheck;
using kivtest::Rig;
using kivtest::Vec;
using kivtest::WaitFor;
using kivtest::WireClient;
using kivtest::WireFrame;

// The echo reply to `text` when the FakeServer pads it with `padding` dots.
std::vector<std::uint8_t> Echo(const std::string& text, std::size_t padding) {
  std::vector<std::uint8_t> t = Vec(text);
  t.resize(t.size() + padding, '.');
  return MessageReply(t);
}

std::vector<std::uint8_t> Requests(int n, int first_id, const std::string& prefix) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> f = kivtest::Frame('Q', first_id + i, prefix + std::to_string(i));
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

// ---- the direct write and its fallback ----

TEST(DirectWrite, AtDepthOneEveryReplyIsWrittenByTheServersThread) {
  Rig rig(false);
  WireClient c(rig.port());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.Send('Q', i, "select " + std::to_string(i)));
    WireFrame f;
    ASSERT_TRUE(c.Read(&f));
    ASSERT_EQ(f.id, static_cast<std::uint32_t>(i));
    ASSERT_EQ(f.payload, MessageReply(Vec("select " + std::to_string(i))));
  }
  // (A socket under the system's memory pressure may refuse even a small write at once; then
  // the reply goes the other way, so a few may.)
  // (The client may have its last reply before the count has been taken.)
  EXPECT_TRUE(
      WaitFor([&] { return rig.stats().direct_writes + rig.stats().queued_writes == 200u; }));
  EXPECT_GT(rig.stats().direct_writes, 150u);
}

// With more than one network thread, a reply is handed to them while other requests await the
// server, whose thread goes back to its work; the last one, with nothing else waiting, the
// server's thread writes itself. With one network thread the server's thread always does.
TEST(DirectWrite, WithSeveralNetworkThreadsOnlyAnIdleServerWritesItself) {
  struct Case {
    std::uint32_t threads;
    std::uint64_t direct;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 1}}) {
    Rig rig(true, [&](Settings& s) { s.threads = c.threads; });
    WireClient client(rig.port());
    ASSERT_TRUE(client.SendBytes(Requests(3, 0, "select ")));
    ASSERT_TRUE(rig.server.WaitHeld(3));
    std::vector<Delivered> held = rig.server.TakeHeld();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(rig.server.Answer(held[i]), 1);
      WireFrame f;
      ASSERT_TRUE(client.Read(&f));
      EXPECT_EQ(f.payload, MessageReply(Vec("select " + std::to_string(i))));
      // the next one goes straight out only when this one is written (the connection learns it
      // a moment after the client)
      ASSERT_TRUE(WaitFor([&] { return rig.stats().unsent_bytes == 0; }));
    }
    EXPECT_EQ(rig.stats().direct_writes, c.direct) << c.threads;
    EXPECT_EQ(rig.stats().queued_writes, 3 - c.direct) << c.threads;
  }
}

// What the socket takes of a direct write, set per case: below 0 an error (errno -g_take), else
// at most that many bytes.
std::atomic<int> g_take{0};

ssize_t LimitedSendmsg(int fd, const struct msghdr* msg, int flags) {
  const int take = g_take.load();
  if (take < 0) {
    errno = -take;
    return -1;
  }
  iovec iov[8];
  msghdr cut = *msg;
  cut.msg_iov = iov;
  cut.msg_iovlen = 0;
  std::size_t left = static_cast<std::size_t>(take);
  for (std::size_t i = 0; i < msg->msg_iovlen && left > 0 && i < 8; ++i) {
    iov[i] = msg->msg_iov[i];
    iov[i].iov_len = std::min(iov[i].iov_len, left);
    left -= iov[i].iov_len;
    ++cut.msg_iovlen;
  }
  if (cut.msg_iovlen == 0) return 0;
  return kiv::sys::RealApi().sendmsg(fd, &cut, flags);
}

// The server's thread writes what the socket takes; the connection's own write sends the rest,
// and the replies after it wait for that, so the client sees every byte in order.
TEST(DirectWrite, WhatTheSocketDoesNotTakeFollowsInOrder) {
  struct Case {
    const char* name;
    int take;
  };
  const Case cases[] = {
      {"would block", -EAGAIN},
      {"fails", -EPIPE},
      {"nothing taken", 0},
      {"half the header", 5},
      {"the header and three bytes", 15},
  };
  for (const Case& c : cases) {
    kiv::sys::ScopedSysOverride sys;
    kiv::sys::Api().sendmsg = &LimitedSendmsg;
    g_take = c.take;
    Rig rig(false);
    rig.server.set_reply_padding(3000);
    WireClient client(rig.port());
    ASSERT_TRUE(client.SendBytes(Requests(30, 0, "select ")));
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(client.Send('R', 100 + i, "info " + std::to_string(i))) << c.name;
      WireFrame f;
      if (i == 0) {  // the pipelined ones first
        for (int j = 0; j < 30; ++j) {
          ASSERT_TRUE(client.Read(&f)) << c.name << " " << j;
          ASSERT_EQ(f.id, static_cast<std::uint32_t>(j)) << c.name;
          ASSERT_EQ(f.payload, Echo("select " + std::to_string(j), 3000)) << c.name;
        }
      }
      ASSERT_TRUE(client.Read(&f)) << c.name << " info " << i;
      ASSERT_EQ(f.id, static_cast<std::uint32_t>(100 + i)) << c.name;
      ASSERT_EQ(f.type, 'R') << c.name;
      ASSERT_EQ(f.payload, Echo("info " + std::to_string(i), 3000)) << c.name;
    }
    EXPECT_EQ(rig.stats().queued_writes, 60u) << c.name;
    // (the connection's write may learn a moment after the client that it is done)
    EXPECT_TRUE(WaitFor([&] { return rig.stats().unsent_bytes == 0; })) << c.name;
  }
}

// A client with a small receive buffer that reads a little at a time: most replies do not fit
// into the socket at once and are finished by the connection's own write. Every byte arrives, in
// order.
TEST(DirectWrite, ASlowReaderGetsEveryReplyInOrderByteForByte) {
  constexpr int kCount = 150;
  constexpr std::size_t kPadding = 40000;
  Rig rig(false);
  rig.server.set_reply_padding(kPadding);
  WireClient c(rig.port(), nullptr, 5000, 4096);
  ASSERT_TRUE(c.SendBytes(Requests(kCount, 0, "select ")));
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < kCount; ++i) {
    std::vector<std::uint8_t> payload = Echo("select " + std::to_string(i), kPadding);
    kiv::net::AppendFrame('Q', static_cast<std::uint32_t>(i), payload.data(), payload.size(),
                          &expected);
  }
  std::vector<std::uint8_t> got;
  std::uint8_t buf[1500];
  while (got.size() < expected.size()) {
    std::size_t n = c.ReadSome(buf, sizeof buf);
    ASSERT_GT(n, 0u) << "after " << got.size() << " bytes";
    got.insert(got.end(), buf, buf + n);
    if (got.size() % 200000 < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(got == expected);
  EXPECT_GT(rig.stats().queued_writes, 0u);
  EXPECT_EQ(rig.stats().direct_writes + rig.stats().queued_writes,
            static_cast<std::uint64_t>(kCount));
}

// ---- unsent reply bytes ----

// Twenty clients ask for seventy large replies each and read none. Asked before each request,
// the transport refuses the requests of a client whose unsent replies reach the budget, so what
// it holds stays within (budget + one reply) per client instead of seventy replies each. The
// others are served meanwhile; when a client reads at last, it finds one frame per request, in
// order: its reply, or error 10 for a request that was not executed.
TEST(UnsentBudget, NonReadingClientsHoldNoMoreThanTheirBudget) {
  constexpr int kClients = 20, kEach = 70;
  constexpr std::size_t kPadding = 256 * 1024;
  constexpr std::uint32_t kBudget = 1 << 20;
  Rig rig(false, [](Settings& s) { s.max_unsent_bytes = kBudget; });
  rig.server.set_ask_alive(true);
  rig.server.set_reply_padding(kPadding);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WireClient>(rig.port(), nullptr, 5000, 4096));
    ASSERT_TRUE(clients.back()->SendBytes(Requests(kEach, 0, "select " + std::to_string(i) + "/")));
  }
  // Until the transport reads no more and the server has dealt with what it was given.
  auto settled = [&] {
    return rig.server.calls() > 0 &&
           rig.server.answered() + rig.server.skipped() == rig.server.calls();
  };
  for (int quiet = 0; quiet < 3;) {
    ASSERT_TRUE(WaitFor(settled, 20000));
    const std::uint64_t calls = rig.server.calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quiet = rig.server.calls() == calls && settled() ? quiet + 1 : 0;
  }
  const Transport::Stats s = rig.stats();
  EXPECT_GT(s.unread, 0u);
  EXPECT_LE(s.unsent_peak, static_cast<std::int64_t>(kClients * (kBudget + kPadding + 4096)));
  RecordProperty("unsent_peak", static_cast<int>(s.unsent_peak));
  rig.server.set_reply_padding(0);
  bool ok = false;
  PipelineAndCheck(rig.port(), 20, 9, &ok);  // another client is served meanwhile
  EXPECT_TRUE(ok);
  rig.server.set_reply_padding(kPadding);
  for (int i = 0; i < kClients; ++i) {
    int replies = 0, refused = 0;
    for (int j = 0; j < kEach; ++j) {
      WireFrame f;
      ASSERT_TRUE(clients[i]->Read(&f)) << i << "/" << j;
      ASSERT_EQ(f.id, static_cast<std::uint32_t>(j));
      if (f.type == kTypeError) {
        ASSERT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kUnreadReplies));
        ++refused;
      } else {
        ASSERT_EQ(f.payload,
                  Echo("select " + std::to_string(i) + "/" + std::to_string(j), kPadding));
        ++replies;
      }
    }
    EXPECT_GT(replies, 0);
    EXPECT_GT(refused, 0);
  }
  EXPECT_EQ(rig.stats().outstanding, 0u);
}

// Without Alive (a server that does not ask) the budget still stops reading: a client that sends
// request after request and reads nothing is read no further once its unsent replies reach the
// budget, and is read again as it takes them.
TEST(UnsentBudget, ReadingStopsAtTheBudgetAndResumes) {
  constexpr std::size_t kPadding = 200 * 1024;
  Rig rig(false, [](Settings& s) { s.max_unsent_bytes = 1 << 20; });
  rig.server.set_reply_padding(kPadding);
  WireClient c(rig.port(), nullptr, 5000, 4096);
  int sent = 0;
  while (sent < 60) {
    ASSERT_TRUE(c.Send('Q', sent, "select " + std::to_string(sent)));
    ++sent;
    if (!WaitFor([&] { return rig.server.calls() == static_cast<std::uint64_t>(sent); }, 300)) {
      break;
    }
  }
  ASSERT_LT(sent, 60);
  for (int k = 0; k < 5; ++k, ++sent)
    ASSERT_TRUE(c.Send('Q', sent, "select " + std::to_string(sent)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(rig.server.calls(), static_cast<std::uint64_t>(sent) - 5);  // it stays stopped
  EXPECT_GE(rig.stats().unsent_bytes, 1 << 20);
  for (int i = 0; i < sent; ++i) {
    WireFrame f;
    ASSERT_TRUE(c.Read(&f)) << i;
    ASSERT_EQ(f.id, static_cast<std::uint32_t>(i));
    ASSERT_EQ(f.payload, Echo("select " + std::to_string(i), kPadding));
  }
  EXPECT_EQ(rig.server.calls(), static_cast<std::uint64_t>(sent));
}

// ---- the write deadline ----

// A client that reads nothing loses its connection at the deadline, once the socket's buffers
// are full and the transport holds its replies. One that reads a little every 10 ms keeps it and
// gets everything, although the transport holds some of its replies too. (The kernel tells a
// writer of room only once a good part of the socket's buffer, up to 4 MB on loopback, is free
// again, so the deadline must be longer than a slow reader takes to read half of that.)
TEST(WriteDeadline, AClientTakingNoRepliesIsCutOffOneTakingThemSlowlyIsNot) {
  constexpr std::size_t kPadding = 128 * 1024;
  Rig rig(false, [](Settings& s) { s.write_timeout_ms = 1000; });
  rig.server.set_reply_padding(kPadding);
  WireClient slow(rig.port());
  WireClient never(rig.port(), nullptr, 5000, 4096);
  ASSERT_TRUE(never.SendBytes(Requests(60, 0, "select ")));
  ASSERT_TRUE(slow.SendBytes(Requests(40, 0, "select ")));
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> p = Echo("select " + std::to_string(i), kPadding);
    kiv::net::AppendFrame('Q', static_cast<std::uint32_t>(i), p.data(), p.size(), &want);
  }
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::int64_t held = 0;  // the most the transport held meanwhile
  while (got.size() < want.size()) {
    std::size_t n = slow.ReadSome(buf.data(), buf.size());
    ASSERT_GT(n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    held = std::max(held, rig.stats().unsent_bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(got == want);
  EXPECT_GT(held, 0);
  ASSERT_TRUE(WaitFor([&] { return rig.stats().stalled == 1; }));
  EXPECT_EQ(rig.stats().live, 1u);
}

// ---- connection slots ----

// Sends `bytes` one at a time, `gap` apart, until done or the connection fails.
void Trickle(WireClient* c, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds gap,
             std::atomic<bool>* stop) {
  for (std::uint8_t b : bytes) {
    if (stop->load() || !c->SendBytes({b})) return;
    std::this_thread::sleep_for(gap);
  }
}

// All slots taken by clients that connect and say nothing, trickle a frame a byte at a time, or
// stop in the middle of a frame: they lose their slots at the frame deadlines, and a real client
// gets in and is served. A client whose frames each arrive in time keeps its slot, and so does
// one that sent a whole frame and is now idle (the idle time is much longer).
TEST(FrameDeadlines, SlowIdleAndTricklingConnectionsFreeTheirSlots) {
  Rig rig(false, [](Settings& s) {
    s.max_connections = 7;
    s.first_frame_timeout_ms = 400;
    s.frame_timeout_ms = 400;
  });
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<WireClient>> c;
  for (int i = 0; i < 7; ++i) c.push_back(std::make_unique<WireClient>(rig.port()));
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 7; }));
  // 0, 1: silent. 2, 3: a 40-byte frame a byte every 50 ms (2 s). 4: half a frame, then silence.
  std::vector<std::uint8_t> part = kivtest::Frame('Q', 4, "select 12345678");
  part.resize(15);
  ASSERT_TRUE(c[4]->SendBytes(part));
  // 5: three frames of 20 bytes, a byte every 5 ms: each whole in 100 ms.
  // 6: one frame at once, then idle.
  ASSERT_TRUE(c[6]->Send('Q', 6, "select 6"));
  std::vector<std::thread> tricklers;
  for (int i : {2, 3}) {
    tricklers.emplace_back(Trickle, c[i].get(), kivtest::Frame('Q', i, std::string(28, 'x')),
                           std::chrono::milliseconds(50), &stop);
  }
  std::vector<std::uint8_t> three;
  for (int k = 0; k < 3; ++k) {
    std::vector<std::uint8_t> f = kivtest::Frame('Q', 50 + k, "select " + std::to_string(k));
    three.insert(three.end(), f.begin(), f.end());
  }
  tricklers.emplace_back(Trickle, c[5].get(), three, std::chrono::milliseconds(5), &stop);
  {
    WireClient late(rig.port());
    WireFrame f;
    ASSERT_TRUE(late.Read(&f));
    EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kTooManyConnections));
  }
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 2; }, 3000)) << rig.stats().live;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(rig.stats().slow, 5u);
  bool ok = false;
  PipelineAndCheck(rig.port(), 10, 7, &ok);
  EXPECT_TRUE(ok);
  stop = true;
  for (std::thread& t : tricklers) t.join();
  for (int k = 0; k < 3; ++k) {  // the punctual trickler was served
    WireFrame f;
    ASSERT_TRUE(c[5]->Read(&f));
    EXPECT_EQ(f.id, 50u + k);
  }
  WireFrame f;
  ASSERT_TRUE(c[6]->Read(&f));
  EXPECT_EQ(f.id, 6u);
  ASSERT_TRUE(c[6]->Send('Q', 7, "select 7"));  // the idle one still has its slot
  ASSERT_TRUE(c[6]->Read(&f));
  EXPECT_EQ(f.id, 7u);
  for (int i : {0, 1, 2, 3, 4}) EXPECT_TRUE(c[i]->ReadsEnd()) << i;
}

TEST(AddressLimit, ExtraConnectionsFromOneAddressAreTurnedAway) {
  Rig rig(false, [](Settings& s) { s.max_per_address = 3; });
  std::vector<std::unique_ptr<WireClient>> from2;
  for (int i = 0; i < 3; ++i) {
    from2.push_back(std::make_unique<WireClient>(rig.port(), "127.0.0.2"));
    ASSERT_TRUE(from2.back()->Send('Q', i, "select 1"));
    WireFrame f;
    ASSERT_TRUE(from2.back()->Read(&f));
  }
  {
    WireClient extra(rig.port(), "127.0.0.2");
    WireFrame f;
    ASSERT_TRUE(extra.Read(&f));
    EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kAddressLimit));
    EXPECT_EQ(f.id, 0u);
    EXPECT_TRUE(extra.ReadsEnd());
  }
  EXPECT_EQ(rig.stats().address_limit, 1u);
  std::vector<std::unique_ptr<WireClient>> from3;  // another address is not affected
  for (int i = 0; i < 3; ++i) {
    from3.push_back(std::make_unique<WireClient>(rig.port(), "127.0.0.3"));
    ASSERT_TRUE(from3.back()->Send('Q', i, "select 3"));
    WireFrame f;
    ASSERT_TRUE(from3.back()->Read(&f));
    EXPECT_EQ(f.type, 'Q');
  }
  from2.pop_back();  // a slot of the address is free again
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 5; }));
  WireClient again(rig.port(), "127.0.0.2");
  ASSERT_TRUE(again.Send('Q', 9, "select 9"));
  WireFrame f;
  ASSERT_TRUE(again.Read(&f));
  EXPECT_EQ(f.payload, MessageReply(Vec("select 9")));
  EXPECT_EQ(rig.stats().address_limit, 1u);
}

// ---- the server's answers ----

TEST(ServerBusy, AFullQueueIsAnsweredWithItsCodeInOrder) {
  Rig rig(false);
  WireClient c(rig.port());
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 10; ++i) {
    std::vector<std::uint8_t> f =
        kivtest::Frame('Q', i, (i % 3 == 1 ? "busy " : "select ") + std::to_string(i));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.SendBytes(all));
  for (int i = 0; i < 10; ++i) {
    WireFrame f;
    ASSERT_TRUE(c.Read(&f));
    EXPECT_EQ(f.id, static_cast<std::uint32_t>(i));
    if (i % 3 == 1) {
      EXPECT_EQ(f.ErrorCode(), static_cast<int>(ErrorCode::kServerBusy));
      EXPECT_EQ(f.Text().substr(2), "Server busy: too many requests waiting");
    } else {
      EXPECT_EQ(f.payload, MessageReply(Vec("select " + std::to_string(i))));
    }
  }
  EXPECT_EQ(rig.stats().busy, 3u);
  EXPECT_EQ(rig.stats().outstanding, 0u);
}

TEST(Alive, TellsWhetherAnybodyStillWaitsForARequest) {
  Rig rig(true);
  WireClient c(rig.port());
  ASSERT_TRUE(c.Send('Q', 1, "select 1"));
  ASSERT_TRUE(c.Send('Q', 2, "select 2"));
  ASSERT_TRUE(rig.server.WaitHeld(2));
  std::vector<Delivered> held = rig.server.TakeHeld();
  EXPECT_EQ(rig.transport->Alive(held[0].route1, held[0].route2), 1);
  EXPECT_EQ(rig.transport->Alive(held[0].route1, held[0].route2), 1);  // asking changes nothing
  EXPECT_EQ(rig.server.Answer(held[0]), 1);
  EXPECT_EQ(rig.transport->Alive(held[0].route1, held[0].route2), 0);  // answered: unknown
  WireFrame f;
  ASSERT_TRUE(c.Read(&f));
  c.Abort();
  ASSERT_TRUE(WaitFor([&] { return rig.stats().live == 0; }));
  EXPECT_EQ(rig.transport->Alive(held[1].route1, held[1].route2), 0);  // its client has gone
  EXPECT_EQ(rig.stats().skipped, 1u);
  EXPECT_EQ(rig.stats().outstanding, 0u);  // and it is forgotten
  EXPECT_EQ(rig.server.Answer(held[1]), 0);
  EXPECT_EQ(rig.stats().dropped, 0u);
  rig.transport->Stop();
  EXPECT_EQ(rig.transport->Alive(0, 0), 0);
}

// A connection the transport has stopped reading (MaxInFlight requests in hand) learns of its
// client's reset only when the server asks: none of its requests is then awaited, and its slot
// is freed.
TEST(Alive, SeesTheResetOfAConnectionThatIsNotBeingRead) {
  Rig rig(true, [](Settings& s) { s.max_in_flight = 3; });
  WireClient c(rig.port());
  ASSERT_TRUE(c.SendBytes(Requests(3, 0, "select ")));
  ASSERT_TRUE(rig.server.WaitHeld(3));
  c.Abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.stats().live, 1u);  // nothing has read the reset yet
  std::vector<Delivered> held = rig.server.TakeHeld();
  for (const Delivered& d : held) EXPECT_EQ(rig.transport->Alive(d.route1, d.route2), 0);
  EXPECT_EQ(rig.stats().skipped, 3u);
  EXPECT_EQ(rig.stats().outstanding, 0u);
  EXPECT_TRUE(WaitFor([&] { return rig.stats().live == 0; }));
}

// ---- the limit on open files ----

struct FakeLimit {
  rlimit value;
  bool get_fails;
  bool set_fails;
};
FakeLimit g_limit;

int FakeGetrlimit(int, struct rlimit* r) {
  if (g_limit.get_fails) return -1;
  *r = g_limit.value;
  return 0;
}
int FakeSetrlimit(int, const struct rlimit* r) {
  if (g_limit.set_fails || r->rlim_cur > g_limit.value.rlim_max) return -1;
  g_limit.value = *r;
  return 0;
}

TEST(OpenFileLimit, RaisedForTheConnectionsOrTheConnectionsLowered) {
  struct Case {
    const char* name;
    FakeLimit limit;
    std::uint32_t connections;  // in effect
    rlim_t soft_after;
    const char* log;  // in netlnk2.log, or empty
  };
  const Case cases[] = {
      {"raised", {{1024, 1 << 20}, false, false}, 4096, 4096 + 64, ""},
      {"high enough", {{1 << 20, 1 << 20}, false, false}, 4096, 1 << 20, ""},
      {"hard limit lower",
       {{1024, 2048}, false, false},
       2048 - 64,
       2048,
       "MaxConnections 4096 lowered to 1984: the limit on open files is 2048"},
      {"cannot raise",
       {{1024, 1 << 20}, false, true},
       1024 - 64,
       1024,
       "MaxConnections 4096 lowered to 960: the limit on open files is 1024"},
      {"unknown", {{0, 0}, true, false}, 4096, 0, "The limit on open files is unknown"},
  };
  for (const Case& c : cases) {
    kiv::sys::ScopedSysOverride sys;
    kiv::sys::Api().getrlimit = &FakeGetrlimit;
    kiv::sys::Api().setrlimit = &FakeSetrlimit;
    g_limit = c.limit;
    Rig rig(false);
    EXPECT_EQ(rig.stats().max_connections, c.connections) << c.name;
    if (!c.limit.get_fails) {
      EXPECT_EQ(g_limit.value.rlim_cur, c.soft_after) << c.name;
    }
    std::string log = kivtest::ReadAll(rig.dir.File("netlnk2.log"));
    if (*c.log != 0) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    }
    bool ok = false;
    PipelineAndCheck(rig.port(), 3, 1, &ok);
    EXPECT_TRUE(ok) << c.name;
  }
}

}  // namespace
}  // namespace kiv::net

namespace kiv::net {
namespace {

// Every client turned away is in netlnk2.log at once, with its address and why.
TEST(Refusals, TurnedAwayClientsAreLoggedWithTheirAddress) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> tweak;
    int admitted;  // connections from 127.0.0.2 that get in first
    std::string line;
  };
  const Case cases[] = {
      {"allow list", [](Settings& s) { s.allow = "10.0.0.0/8"; }, 0,
       "Refused 127.0.0.2:PORT: not on the allow list (Allow)"},
      {"per address", [](Settings& s) { s.max_per_address = 1; }, 1,
       "Refused 127.0.0.2:PORT: too many connections from this address (MaxPerAddress 1)"},
      {"connections", [](Settings& s) { s.max_connections = 1; }, 1,
       "Refused 127.0.0.2:PORT: too many connections (MaxConnections 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false, c.tweak);
    std::vector<std::unique_ptr<WireClient>> in;
    for (int i = 0; i < c.admitted; ++i) {
      in.push_back(std::make_unique<WireClient>(rig.port(), "127.0.0.2"));
      ASSERT_TRUE(in.back()->Send('Q', 1, "select 1"));
      WireFrame f;
      ASSERT_TRUE(in.back()->Read(&f));
    }
    WireClient refused(rig.port(), "127.0.0.2");
    ASSERT_TRUE(refused.connected());
    const std::string line = c.line.substr(0, c.line.find("PORT")) +
                             std::to_string(refused.local_port()) +
                             c.line.substr(c.line.find("PORT") + 4);
    // At once: while the transport still runs.
    EXPECT_TRUE(WaitFor([&] {
      return kivtest::ReadAll(rig.dir.File("netlnk2.log")).find(line) != std::string::npos;
    })) << kivtest::ReadAll(rig.dir.File("netlnk2.log"));
  }
}

// A flood of refused connections: what is not written line by line is counted in summary lines
// (the rate itself: RefusalLog in parts_test.cc), so that every refusal is accounted for.
TEST(Refusals, AFloodIsSummedUpNotWrittenLineByLine) {
  constexpr int kFlood = 100;
  auto rig = std::make_unique<Rig>(false, [](Settings& s) { s.allow = "10.0.0.0/8"; });
  for (int i = 0; i < kFlood; ++i) {
    WireClient c(rig->port());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.ReadsEnd());  // closed at once, without a frame
  }
  ASSERT_TRUE(WaitFor([&] { return rig->stats().denied == static_cast<std::uint64_t>(kFlood); }));
  const std::string path = rig->dir.File("netlnk2.log");
  rig->transport->Stop();
  const std::string log = kivtest::ReadAll(path);
  int lines = 0;
  std::uint64_t summed = 0;
  std::size_t at = 0;
  while ((at = log.find(" Refused ", at)) != std::string::npos) {
    at += 9;
    if (log.compare(at, 10, "127.0.0.1:") == 0) {
      ++lines;
    } else {
      summed += std::stoull(log.substr(at));
    }
  }
  EXPECT_EQ(lines + summed, static_cast<std::uint64_t>(kFlood)) << log;
  EXPECT_GE(lines, 1);
}

}  // namespace
}  // namespace kiv::net
