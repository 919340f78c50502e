// The transport's parts without sockets: frame parser, routing table, allow-list, settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/ini_file.h"
#include "support/temp_dir.h"
#include "transport/address_limit.h"
#include "transport/allow_list.h"
#include "transport/frame.h"
#include "transport/refusal_log.h"
#include "transport/route_table.h"
#include "transport/settings.h"

namespace kiv::net {
namespace {

// Checks the transport's building blocks in memory, one group of tests per part, with no socket
// opened. The parser tests feed hand-made or encoded byte sequences to a parser and compare the
// status, the header and the number of bytes taken. The route table is instantiated with plain
// ints as connections, so a delivered owner can be compared by pointer. The refusal log is handed
// its times as arguments, which lets seconds pass without sleeping, and the settings are read from
// files in a temporary directory. Each test builds its own objects, so no test depends on another
// having run.
std::vector<std::uint8_t> Bytes(std::uint8_t type, std::uint32_t id, const std::string& p) {
  std::vector<std::uint8_t> out;
  AppendFrame(type, id, reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), &out);
  return out;
}

TEST(FrameParser, HeaderLayoutIsLittleEndian) {
  std::vector<std::uint8_t> f = Bytes('Q', 0x04030201, "ab");
  // Two fixed bytes, the version, the type, four bytes of id and four of payload length, then the
  // payload. The id 0x04030201 is chosen so that each of its bytes differs: lowest first gives 1,
  // 2, 3, 4, and a swapped order would show.
  std::vector<std::uint8_t> want = {0x4B, 0x56, 1, 'Q', 1, 2, 3, 4, 2, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(f, want);
}

// Two frames cut at every possible place come out the same as fed whole.
TEST(FrameParser, FramesSplitAtEveryByte) {
  std::vector<std::uint8_t> stream = Bytes('Q', 7, "select * from param");
  // An empty payload makes this frame complete with the last byte of its header; no payload byte
  // follows that could trigger it.
  std::vector<std::uint8_t> second = Bytes('R', 8, "");
  stream.insert(stream.end(), second.begin(), second.end());
  // Both ends are included: at 0 and at the full size one part is empty, its inner loop does not
  // run, and the stream goes in as a single piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameParser p(1024);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, stream.size()}}) {
      std::size_t pos = from;
      while (pos < to) {
        std::size_t used = 0;
        // Consume may take fewer bytes than offered, because it stops at the end of a frame;
        // `used` says where to go on. A frame cut between the two parts has to be remembered
        // inside the parser, since the second part starts at the cut and repeats nothing.
        auto st = p.Consume(stream.data() + pos, to - pos, &used);
        pos += used;
        ASSERT_NE(st, FrameParser::Status::kError);
        if (st == FrameParser::Status::kFrame) {
          got.emplace_back(p.header().id, std::string(p.payload().begin(), p.payload().end()));
        }
      }
    }
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(got[0], std::make_pair(7u, std::string("select * from param")));
    EXPECT_EQ(got[1], std::make_pair(8u, std::string()));
  }
}

TEST(FrameParser, BrokenStreams) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorCode error;
    std::uint32_t id;
    std::size_t used;  // bytes taken up to the error
  };
  std::vector<std::uint8_t> big = Bytes('Q', 99, std::string(101, 'x'));
  // The id is 0 where the header breaks before its id bytes are reached. The oversized frame has a
  // whole header, so its id 99 is known, and it fails after exactly kHeaderSize bytes, before any
  // payload is taken.
  std::vector<Case> cases = {
      {"wrong first byte at once", {'G', 'E', 'T', ' '}, ErrorCode::kBadFrame, 0, 1},
      {"wrong second byte", {0x4B, 'X'}, ErrorCode::kBadFrame, 0, 2},
      {"wrong version", {0x4B, 0x56, 2, 'Q'}, ErrorCode::kBadFrame, 0, 3},
      {"payload above the limit", big, ErrorCode::kFrameTooLarge, 99, kHeaderSize},
  };
  for (const Case& c : cases) {
    FrameParser p(100);
    std::size_t used = 0;
    EXPECT_EQ(p.Consume(c.bytes.data(), c.bytes.size(), &used), FrameParser::Status::kError)
        << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name;
    EXPECT_EQ(p.header().id, c.id) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
    // A broken stream stays broken.
    EXPECT_EQ(p.Consume(c.bytes.data(), c.bytes.size(), &used), FrameParser::Status::kError);
    // `used` still held the non-zero count of the first call, so 0 shows that Consume sets it on a
    // failing call too.
    EXPECT_EQ(used, 0u);
  }
  // Exactly at the limit is fine.
  FrameParser p(101);
  std::size_t used = 0;
  EXPECT_EQ(p.Consume(big.data(), big.size(), &used), FrameParser::Status::kFrame);
}

TEST(FrameParser, ErrorFrameCarriesCodeAndText) {
  std::vector<std::uint8_t> f = MakeErrorFrame(5, ErrorCode::kRefused, "no");
  FrameParser p(100);
  std::size_t used = 0;
  ASSERT_EQ(p.Consume(f.data(), f.size(), &used), FrameParser::Status::kFrame);
  EXPECT_EQ(p.header().type, kTypeError);
  EXPECT_EQ(p.header().id, 5u);
  std::uint16_t code = 0;
  std::string text;
  ASSERT_TRUE(DecodeErrorPayload(p.payload().data(), p.payload().size(), &code, &text));
  // The literal 4, not the enumerator, pins the value on the wire: renumbering kRefused would fail
  // here.
  EXPECT_EQ(code, 4);
  EXPECT_EQ(text, "no");
}

using Table = RouteTable<int>;

TEST(RouteTable, ReplyForGoneConnectionIsDroppedNotDeliveredToSlotsNextUser) {
  // A single slot forces the second connection to reuse the number of the first, the case in which
  // a late reply could go astray.
  Table t(1);
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  ASSERT_EQ(t.Attach(a), 0);
  std::uint16_t seq_a = 0;
  ASSERT_TRUE(t.Begin(0, 'Q', &seq_a));
  EXPECT_EQ(t.Attach(b), -1);  // the only slot is taken
  // Detach frees the slot but keeps the unanswered request on record. That is why the next Begin
  // on this slot must choose another number, and why the late reply below is recognised as kGone.
  t.Detach(0);
  ASSERT_EQ(t.Attach(b), 0);  // same slot, next connection
  std::uint16_t seq_b = 0;
  ASSERT_TRUE(t.Begin(0, 'Q', &seq_b));
  EXPECT_NE(seq_a, seq_b);
  std::shared_ptr<int> owner;
  EXPECT_EQ(t.Finish(0, seq_a, 'Q', &owner), Table::Match::kGone);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(t.Finish(0, seq_a, 'Q', &owner), Table::Match::kUnknown);  // answered once only
  // A reply of the wrong type must not use up the request: the next line still delivers the same
  // number.
  EXPECT_EQ(t.Finish(0, seq_b, 'R', &owner), Table::Match::kUnknown);  // wrong type
  EXPECT_EQ(t.Finish(0, seq_b, 'Q', &owner), Table::Match::kDeliver);
  EXPECT_EQ(owner, b);
  EXPECT_EQ(t.outstanding(), 0u);
}

// Over more than 65536 requests the counter comes round, but never to a number still awaiting
// the server, from this connection or one that has gone.
TEST(RouteTable, SequenceWrapSkipsNumbersStillAwaitingTheServer) {
  Table t(1);
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  ASSERT_EQ(t.Attach(a), 0);
  std::uint16_t old_seq = 0;
  ASSERT_TRUE(t.Begin(0, 'Q', &old_seq));
  t.Detach(0);
  ASSERT_EQ(t.Attach(b), 0);
  std::uint16_t held = 0;
  ASSERT_TRUE(t.Begin(0, 'Q', &held));
  // Three full rounds of a 16-bit counter. Each request is finished at once, so only `old_seq` and
  // `held` stay taken, and every round comes past both of them.
  for (int i = 0; i < 3 * 65536; ++i) {
    std::uint16_t s = 0;
    ASSERT_TRUE(t.Begin(0, 'Q', &s));
    ASSERT_NE(s, old_seq);
    ASSERT_NE(s, held);
    std::shared_ptr<int> o;
    ASSERT_EQ(t.Finish(0, s, 'Q', &o), Table::Match::kDeliver);
  }
  std::shared_ptr<int> o;
  EXPECT_EQ(t.Finish(0, old_seq, 'Q', &o), Table::Match::kGone);
  EXPECT_EQ(t.Finish(0, held, 'Q', &o), Table::Match::kDeliver);
}

TEST(RouteTable, LimitsAndClose) {
  Table t(2);
  auto a = std::make_shared<int>(1);
  ASSERT_EQ(t.Attach(a), 0);
  std::uint16_t s = 0;
  // Fills the slot up to its limit; `s` ends as the number of the last request begun. The Cancel
  // below uses it, and so relies on the refused Begin in between leaving `s` alone.
  for (std::size_t i = 0; i < Table::kMaxOutstanding; ++i) ASSERT_TRUE(t.Begin(0, 'Q', &s));
  EXPECT_FALSE(t.Begin(0, 'Q', &s));
  t.Cancel(0, s);
  EXPECT_TRUE(t.Begin(0, 'Q', &s));
  EXPECT_FALSE(t.Begin(1, 'Q', &s));  // no connection on slot 1
  std::shared_ptr<int> o;
  EXPECT_EQ(t.Finish(7, 0, 'Q', &o), Table::Match::kUnknown);  // no such slot
  // Two slots but one connection, hence one entry. After Close even the slot that was never used
  // takes nobody, and the request still open is no longer known.
  EXPECT_EQ(t.Close().size(), 1u);
  EXPECT_EQ(t.Attach(a), -1);
  EXPECT_EQ(t.Finish(0, s, 'Q', &o), Table::Match::kUnknown);
}

// Check tells the server whether a request is still awaited; a request of a gone connection is
// forgotten by it, so that its slot's count of requests with the server goes down.
TEST(RouteTable, CheckKeepsAwaitedRequestsAndForgetsThoseOfGoneConnections) {
  Table t(1);
  auto a = std::make_shared<int>(1);
  ASSERT_EQ(t.Attach(a), 0);
  std::uint16_t s1 = 0, s2 = 0;
  ASSERT_TRUE(t.Begin(0, 'Q', &s1));
  ASSERT_TRUE(t.Begin(0, 'R', &s2));
  std::shared_ptr<int> o;
  EXPECT_EQ(t.Check(0, s1, &o), Table::Match::kDeliver);
  EXPECT_EQ(o, a);
  EXPECT_EQ(t.Check(0, s1, &o), Table::Match::kDeliver);  // still awaited
  EXPECT_EQ(t.outstanding(), 2u);
  // Relies on 999 not being one of the two numbers just handed out.
  EXPECT_EQ(t.Check(0, 999, &o), Table::Match::kUnknown);
  EXPECT_EQ(t.Check(3, s1, &o), Table::Match::kUnknown);
  t.Detach(0);
  // Here Check does remove the request, so the count falls from 2 to 1. `s1` is not checked after
  // the Detach, which leaves it for Finish to report as kGone further down.
  EXPECT_EQ(t.Check(0, s2, &o), Table::Match::kGone);
  EXPECT_EQ(t.outstanding(), 1u);
  EXPECT_EQ(t.Finish(0, s2, 'R', &o), Table::Match::kUnknown);  // forgotten
  EXPECT_EQ(t.Finish(0, s1, 'Q', &o), Table::Match::kGone);
  EXPECT_EQ(t.outstanding(), 0u);
}

// IPv4 clients count per address, also when they reach an IPv6 socket; IPv6 clients per /64.
TEST(AddressLimit, CountsPerAddressAndIpv6Network) {
  AddressLimit limit(2);
  auto key = [](const char* a) { return AddressLimit::KeyOf(asio::ip::make_address(a)); };
  EXPECT_EQ(key("10.1.2.3"), key("::ffff:10.1.2.3"));
  EXPECT_NE(key("10.1.2.3"), key("10.1.2.4"));
  // The first 64 bits, 2001:db8:1:2, are equal; the rest must not matter.
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  // Both addresses are all zero bits, so the key has to tell the two families apart.
  EXPECT_NE(key("0.0.0.0"), key("::"));
  EXPECT_TRUE(limit.Take(key("10.1.2.3")));
  EXPECT_TRUE(limit.Take(key("::ffff:10.1.2.3")));
  EXPECT_FALSE(limit.Take(key("10.1.2.3")));
  EXPECT_TRUE(limit.Take(key("10.1.2.4")));
  limit.Release(key("10.1.2.3"));
  // Two were taken and one released. A refused Take must not count, or this would be 2.
  EXPECT_EQ(limit.Count(key("10.1.2.3")), 1u);
  EXPECT_TRUE(limit.Take(key("10.1.2.3")));
  AddressLimit none(0);  // 0: no limit
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(none.Take(key("10.1.2.3")));
}

TEST(AllowList, Matching) {
  struct Case {
    const char* list;
    const char* address;
    bool allowed;
  };
  // The /9 pair tests a prefix that ends inside a byte: 127 is 01111111 and 128 is 10000000, so
  // they differ in the ninth bit of the address, the last one compared. An empty list parses
  // without error and admits nobody.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8, ::1", "127.9.8.7", true},
      {"127.0.0.0/8, ::1", "::1", true},
      {"127.0.0.0/8, ::1", "10.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.5", true},  // IPv4 client on an IPv6 socket
      {"192.168.1.0/24", "192.168.1.200", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"*", "203.0.113.9", true},
      {"*", "2001:db8::1", true},
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    AllowList list;
    std::string error;
    ASSERT_TRUE(list.Parse(c.list, &error)) << c.list << ": " << error;
    EXPECT_EQ(list.Allows(asio::ip::make_address(c.address)), c.allowed)
        << c.list << " / " << c.address;
  }
}

TEST(AllowList, BadEntriesAreRefused) {
  for (const char* bad :
       {"localhost", "127.0.0.1/33", "::1/129", "10.0.0.0/", "1.2.3.4/x", "300.1.1.1"}) {
    AllowList list;
    std::string error;
    // The bad entry follows a good one, so one mistake must fail the whole list, and the message
    // has to quote the entry at fault.
    EXPECT_FALSE(list.Parse(std::string("127.0.0.1, ") + bad, &error)) << bad;
    EXPECT_NE(error.find(bad), std::string::npos) << error;
  }
}

// At most N lines a second; those beyond are counted and told in one line before the next line
// or at the flush, never lost.
TEST(RefusalLog, BoundsTheLinesAndSumsUpTheRest) {
  using std::chrono::milliseconds;
  const RefusalLog::Clock::time_point t0{};
  RefusalLog log(2);
  struct Step {
    int at_ms;
    const char* line;
    std::vector<std::string> written;
  } steps[] = {
      {0, "a", {"a"}},
      {100, "b", {"b"}},
      {200, "x", {}},  // the third within the second: counted
      {900, "x", {}},
      {1000,
       "c",
       {"Refused 2 more connections without a line each (at most 2 such lines a second)", "c"}},
      {1100, "d", {"d"}},
      {1200, "x", {}},
      {5000,
       "e",
       {"Refused 1 more connection without a line each (at most 2 such lines a second)", "e"}},
      {5001, "f", {"f"}},
      {5002, "x", {}},
  };
  // The steps share one log, so their order matters. "a" and "b" use up the first second; at 1000
  // ms a new one begins and the two held back are told before "c". The summary does not count
  // towards the limit, as "d" is still written at 1100. The "x" at 5002 is the third since 5000
  // and is left for Flush.
  for (const Step& s : steps) {
    EXPECT_EQ(log.Note(s.line, t0 + milliseconds(s.at_ms)), s.written) << "at " << s.at_ms << " ms";
  }
  // What is left at the close is told once.
  EXPECT_EQ(log.Flush(),
            "Refused 1 more connection without a line each (at most 2 such lines a second)");
  // The first Flush cleared the count, so there is nothing more to tell.
  EXPECT_EQ(log.Flush(), "");
}

TEST(Settings, DefaultsValuesAndBounds) {
  kivtest::TempDir dir;
  // No file of this name is written, so every value read from it is a default.
  kiv::IniFile empty(dir.File("none.ini"));
  Settings d = Settings::Read(empty, dir.path() + "/");
  EXPECT_EQ(d.address, "127.0.0.1");
  EXPECT_EQ(d.port, 7405);
  EXPECT_EQ(d.port_file, "");
  EXPECT_EQ(d.allow, "127.0.0.0/8, ::1");
  EXPECT_EQ(d.max_frame, 1u << 20);
  EXPECT_EQ(d.max_connections, 4096u);
  EXPECT_EQ(d.max_per_address, 64u);
  EXPECT_EQ(d.max_in_flight, 64u);
  EXPECT_EQ(d.max_unsent_bytes, 8u << 20);
  EXPECT_EQ(d.idle_timeout_s, 300u);
  EXPECT_EQ(d.first_frame_timeout_ms, 10000u);
  EXPECT_EQ(d.frame_timeout_ms, 10000u);
  EXPECT_EQ(d.write_timeout_ms, 30000u);
  EXPECT_EQ(d.threads, 2u);
  EXPECT_EQ(d.log_file, dir.path() + "/netlnk2.log");

  kivtest::WriteAll(dir.File("netlnk2.ini"),
                    "[listen]\nport=0\nPortFile=port.txt\nAllow=*\naddress=0.0.0.0\n"
                    "[Limits]\nMaxFrame=5\nMaxConnections=100000\nMaxInFlight=0\n"
                    "IdleTimeout=-3\nThreads=x\nMaxPerAddress=0\nMaxUnsentBytes=1\n"
                    "FirstFrameTimeout=2\nFrameTimeout=99999\nWriteTimeout=-1\n"
                    "[Log]\nFile=/var/tmp/n.log\n");
  kiv::IniFile ini(dir.File("netlnk2.ini"));
  ASSERT_TRUE(ini.Load());
  Settings s = Settings::Read(ini, dir.path() + "/");
  EXPECT_EQ(s.address, "0.0.0.0");
  EXPECT_EQ(s.port, 0);
  // A relative path is joined to the directory given to Read, whereas the absolute log path below
  // is kept as it stands.
  EXPECT_EQ(s.port_file, dir.path() + "/port.txt");
  EXPECT_EQ(s.allow, "*");
  // Numbers out of range are moved to the nearest bound, not replaced by the default: 5 becomes
  // 16, 100000 becomes 65535 and, for MaxInFlight, 0 becomes 1.
  EXPECT_EQ(s.max_frame, 16u);
  EXPECT_EQ(s.max_connections, 65535u);
  EXPECT_EQ(s.max_in_flight, 1u);
  EXPECT_EQ(s.idle_timeout_s, 0u);
  // "x" is not a number, so here the default of 2 applies.
  EXPECT_EQ(s.threads, 2u);
  // 0 is kept rather than raised to 1, since AddressLimit takes it to mean no limit.
  EXPECT_EQ(s.max_per_address, 0u);
  EXPECT_EQ(s.max_unsent_bytes, 64u << 10);
  EXPECT_EQ(s.first_frame_timeout_ms, 2000u);
  // The file gives seconds and the field holds milliseconds: 2 became 2000 above, while 99999 is
  // capped at 3600 seconds, which is 3600000.
  EXPECT_EQ(s.frame_timeout_ms, 3600000u);
  EXPECT_EQ(s.write_timeout_ms, 0u);
  EXPECT_EQ(s.log_file, "/var/tmp/n.log");
}

}  // namespace
}  // namespace kiv::net
