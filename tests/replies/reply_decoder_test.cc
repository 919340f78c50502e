/*
 * Checks the client's decoding of server replies, first on hand-written bytes and then on damaged
 * ones. Le32, TableReply and TextReply assemble replies with a matching length field, and Decode
 * hands them over in a buffer of their own. The early tests compare decoded values, columns, dates
 * and messages, and the malformed cases compare the reported offset and wording. The robustness
 * tests cut or alter the output of ValidReplies, which includes a table made by the server's own
 * builder, or feed in noise.
 */
#include "client/reply_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "server/exec/result_builder.h"
#include "tests/replies/reply_bytes.h"
#include "tests/replies/result_set_maker.h"

namespace {

namespace kc = kiv::client;
using kiv::testing::Bytes;

using kiv::testing::B;
using kiv::testing::operator+;
// Writes the low 32 bits, least byte first. The cast wraps negative values, so -1 becomes FF FF FF
// FF, while 18 becomes 12 00 00 00.
Bytes Le32(std::int64_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return B({static_cast<int>(u & 0xFF), static_cast<int>((u >> 8) & 0xFF),
            static_cast<int>((u >> 16) & 0xFF), static_cast<int>(u >> 24)});
}
// A table reply from its parts, with a correct length field.
Bytes TableReply(std::int64_t rows, std::int64_t columns, const Bytes& header, const Bytes& data) {
  // The fixed part is 17 bytes: length at 0, tag at 4, row count at 5, column count at 9 and
  // header length at 13. The header therefore starts at 17, and the offsets expected in the
  // malformed cases build on that.
  Bytes body = B({'S'}) + Le32(rows) + Le32(columns) +
               Le32(static_cast<std::int64_t>(header.size())) + header + data;
  return Le32(static_cast<std::int64_t>(body.size() + 4)) + body;
}

Bytes TextReply(char tag, const std::string& text) {
  return Le32(static_cast<std::int64_t>(text.size() + 5)) + B({tag}) + B(text);
}

// Decodes from an exactly sized heap copy, so that a read past the end is caught by ASan.
bool Decode(const Bytes& bytes, kc::Reply* reply, kc::DecodeError* error) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return kc::DecodeReply({copy.get(), bytes.size()}, reply, error);
}

// Two rows of two columns in 0x35 = 53 bytes: 17 fixed, 21 (0x15) of header and 15 of rows. Each
// column description ends with 0x12 and the header with 0x14. A row gives one lead byte per column
// before its values: 4 and 3 announce a four-byte integer and a three-letter text, and the 0 in
// the second row marks a null.
const Bytes kTwoColumnReply =
    B({0x35, 0, 0, 0, 'S', 2, 0, 0, 0, 2, 0, 0, 0, 0x15, 0, 0, 0}) + B("xxx.ID i") + B({0x12}) +
    B("xxx.Name K") + B({0x12, 0x14}) +
    B({0x04, 0x03, 0x01, 0, 0, 0, 'A', 'n', 'n', 0x04, 0x00, 0x02, 0, 0, 0});

TEST(ReplyDecoder, ByteExactExamples) {
  kc::Reply reply;
  kc::DecodeError error;
  ASSERT_TRUE(Decode(B({0x0B, 0, 0, 0, 'S'}) + B("All Ok"), &reply, &error)) << error.Message();
  EXPECT_EQ(reply, kc::Reply(kc::Message{"All Ok"}));
  ASSERT_TRUE(Decode(B({0x12, 0, 0, 0, 'E'}) + B("Out of memory"), &reply, &error));
  EXPECT_EQ(reply, kc::Reply(kc::ErrorReply{"Out of memory"}));
  ASSERT_TRUE(Decode(B({0x05, 0, 0, 0, 'E'}), &reply, &error));
  EXPECT_EQ(reply, kc::Reply(kc::ErrorReply{""}));

  ASSERT_TRUE(Decode(kTwoColumnReply, &reply, &error)) << error.Message();
  kc::Table two{{{"ID", 'i', 0}, {"Name", 'K', 20}},
                {{std::int32_t{1}, std::string("Ann")}, {std::int32_t{2}, std::monostate{}}}};
  EXPECT_EQ(reply, kc::Reply(two));

  Bytes comment =
      TableReply(1, 1, B("xxx.Comment s100") + B({0x12, 0x14}), B({0x04, 0x02, 0, 0, 0, 'h', 'i'}));
  ASSERT_TRUE(Decode(comment, &reply, &error)) << error.Message();
  EXPECT_EQ(reply, kc::Reply(kc::Table{{{"Comment", 's', 100}}, {{std::string("hi")}}}));

  Bytes no_rows = TableReply(0, 1, B("xxx.ID i") + B({0x12, 0x14}), {});
  ASSERT_EQ(no_rows.size(), 10u + 17u);
  ASSERT_TRUE(Decode(no_rows, &reply, &error)) << error.Message();
  EXPECT_EQ(reply, kc::Reply(kc::Table{{{"ID", 'i', 0}}, {}}));

  // The smallest table: no rows, no columns and a header of the end mark alone, 18 bytes in all.
  ASSERT_TRUE(Decode(TableReply(0, 0, B({0x14}), {}), &reply, &error)) << error.Message();
  EXPECT_EQ(reply, kc::Reply(kc::Table{}));
}

// Each value encoding, read back from the row bytes of a one-column table.
TEST(ReplyDecoder, ValueEncodings) {
  struct Case {
    std::string type_text;
    Bytes row;
    kc::Value value;
  };
  // The lead byte is the value's size for b, i, f, c and d, and the text's own length for K, A and
  // Z. For s and m it is 4, the size of the count that precedes the text, so a count of 0 gives an
  // empty string while lead byte 0 gives null. A date travels as a day number: 08 24 0B 00 is
  // 0x0B2408 = 730120.
  const Case cases[] = {
      {"b", B({1, 1}), true},
      {"b", B({1, 0}), false},
      {"i", B({4, 0xFE, 0xFF, 0xFF, 0xFF}), std::int32_t{-2}},
      {"f", B({8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), 1.5},
      {"c", B({8, 0, 0, 0, 0, 0, 0, 0, 0xC0}), kc::Currency{-2.0}},
      {"d", B({4, 0x08, 0x24, 0x0B, 0x00}), kc::Date{2000, 1, 1}},
      {"d", B({4, 0x5A, 0x95, 0x0A, 0x00}), kc::Date{1899, 12, 30}},
      {"s36", B({4, 3, 0, 0, 0, 'a', 'b', 'c'}), std::string("abc")},
      {"s36", B({4, 0, 0, 0, 0}), std::string()},
      {"m", B({4, 0x2C, 0x01, 0, 0}) + B(std::string(300, 'q')), std::string(300, 'q')},
      {"K", B({3, 'a', 'b', 'c'}), std::string("abc")},
      {"A", B({10}) + B("0123456789"), std::string("0123456789")},
      {"Z", B({35}) + B(std::string(35, 'z')), std::string(35, 'z')},
      {"i", B({0}), std::monostate{}},
      {"s255", B({0}), std::monostate{}},
      {"K", B({0}), std::monostate{}},
      {std::string(1, '\0'), B({0}), std::monostate{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_text);
    Bytes reply_bytes = TableReply(1, 1, B("xxx.V " + c.type_text) + B({0x12, 0x14}), c.row);
    kc::Reply reply;
    kc::DecodeError error;
    ASSERT_TRUE(Decode(reply_bytes, &reply, &error)) << error.Message();
    const kc::Table& table = std::get<kc::Table>(reply);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.rows[0][0], c.value);
  }
}

TEST(ReplyDecoder, ColumnSizesFromTheHeader) {
  struct Case {
    std::string type_text;
    std::uint8_t code;
    std::int32_t size;
  };
  // The digits 1 to 9 stand for their own size and A to Z for 10 to 35, with the character kept as
  // the column's code. After s the size is a signed decimal number. Codes m and d carry no size
  // and report 0.
  const Case cases[] = {{"s255", 's', 255}, {"s-7", 's', -7}, {"s2147483647", 's', 2147483647},
                        {"1", '1', 1},      {"9", '9', 9},    {"A", 'A', 10},
                        {"Z", 'Z', 35},     {"m", 'm', 0},    {"d", 'd', 0}};
  for (const Case& c : cases) {
    kc::Reply reply;
    kc::DecodeError error;
    ASSERT_TRUE(
        Decode(TableReply(0, 1, B("xxx.V " + c.type_text) + B({0x12, 0x14}), {}), &reply, &error))
        << c.type_text << ": " << error.Message();
    EXPECT_EQ(std::get<kc::Table>(reply).columns[0], (kc::Column{"V", c.code, c.size}));
  }
}

TEST(ReplyDecoder, DayNumbers) {
  EXPECT_EQ(kc::DateFromDayNumber(730120), (kc::Date{2000, 1, 1}));
  EXPECT_EQ(kc::DateFromDayNumber(693594), (kc::Date{1899, 12, 30}));
  EXPECT_EQ(kc::DateFromDayNumber(1), (kc::Date{1, 1, 1}));
  EXPECT_EQ(kc::DateFromDayNumber(0), (kc::Date{0, 12, 31}));
  EXPECT_EQ(kc::DateFromDayNumber(3652059), (kc::Date{9999, 12, 31}));
  // Against the standard library's calendar, across leap-year rules (1600, 1700, 1900, 2000).
  using namespace std::chrono;
  const std::int32_t epoch = 719163;  // 1 January 1970
  for (std::int32_t day = 583000; day < 740000; day += 7) {
    // sys_days counts from 1 January 1970, so the epoch is taken off first: 730120 - 719163 =
    // 10957 days, which is 1 January 2000.
    year_month_day ymd{sys_days{days{day - epoch}}};
    kc::Date want{static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                  static_cast<int>(unsigned(ymd.day()))};
    ASSERT_EQ(kc::DateFromDayNumber(day), want) << day;
    ASSERT_EQ(kc::DayNumberFromDate(want), day);
  }
  // The whole 32-bit range converts without overflow and back.
  for (std::int32_t day : {std::numeric_limits<std::int32_t>::min(), -1, 2,
                           std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(kc::DayNumberFromDate(kc::DateFromDayNumber(day)), day);
  }
}

// An "S" reply is a table only when the table layout fits; everything else is a message.
TEST(ReplyDecoder, MessageOrTable) {
  // A text long enough to cover the fixed part is told apart by its bytes read as numbers. In
  // "sixteen bytes ok" the header length falls on "byte", 0x65747962, far more than the reply
  // holds. The last three are 18 bytes long, the size of the smallest table, and each breaks one
  // condition.
  const Bytes messages[] = {
      B({0x0B, 0, 0, 0, 'S'}) + B("All Ok"),
      B({0x05, 0, 0, 0, 'S'}),
      TextReply('S', "sixteen bytes ok"),
      TextReply('S', "a printable text well over seventeen bytes"),
      TextReply('S', std::string(1000, '~')),
      // Negative counts or a header length beyond the reply.
      B({0x12, 0, 0, 0, 'S', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0x14}),
      B({0x12, 0, 0, 0, 'S', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x14}),
      // Header length fits but the header does not end with 0x14.
      B({0x12, 0, 0, 0, 'S', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x13}),
  };
  for (const Bytes& bytes : messages) {
    kc::Reply reply;
    kc::DecodeError error;
    ASSERT_TRUE(Decode(bytes, &reply, &error)) << error.Message();
    ASSERT_TRUE(std::holds_alternative<kc::Message>(reply));
    EXPECT_EQ(std::get<kc::Message>(reply).text, std::string(bytes.begin() + 5, bytes.end()));
  }
}

TEST(ReplyDecoder, InformationReply) {
  kc::InfoReply info;
  kc::DecodeError error;
  Bytes shop = B("2DB=C:\\data\\shop.mdb") + B({0});
  ASSERT_EQ(shop.size(), 21u);
  ASSERT_TRUE(kc::DecodeInfoReply(shop, &info, &error)) << error.Message();
  EXPECT_EQ(info, (kc::InfoReply{'2', "C:\\data\\shop.mdb"}));
  ASSERT_TRUE(kc::DecodeInfoReply(B("2DB=") + B({0}), &info, &error));
  EXPECT_EQ(info, (kc::InfoReply{'2', ""}));

  struct Bad {
    Bytes bytes;
    std::size_t offset;
  };
  // The shortest form is five bytes, so "2DB=" fails at 0. The later offsets point at the byte in
  // question: 4 where the closing zero belongs, 1 where "DB=" goes wrong, 5 at a zero that comes
  // before the last byte.
  const Bad bad[] = {{{}, 0},
                     {B("2DB="), 0},
                     {B("2DB=x"), 4},
                     {B("2XB=x") + B({0}), 1},
                     {B("2DB=a") + B({0}) + B("b") + B({0}), 5}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(kc::DecodeInfoReply(b.bytes, &info, &error));
    EXPECT_EQ(error.offset, b.offset) << error.Message();
    EXPECT_FALSE(error.what.empty());
  }
}

// Malformed replies: each names what is wrong and where.
TEST(ReplyDecoder, MalformedRepliesNameTheFaultAndItsOffset) {
  // This header is 10 bytes long, so the row bytes after it begin at 17 + 10 = 27; other headers
  // move that start by their own length.
  const Bytes id_header = B("xxx.ID i") + B({0x12, 0x14});
  struct Case {
    const char* label;
    Bytes bytes;
    std::size_t offset;
    std::string words;  // part of the message
  };
  // The offsets follow from the layout. "unknown code" is 24: the header start, 17, plus the 7
  // bytes of "xxx.ID ". In "text count beyond the bytes" the 11-byte header puts the lead byte at
  // 28, the count at 29 to 32 and the text at 33, where 9 bytes are needed and one is left. In
  // "truncated" 11 bytes are promised and 6 present, and the offset is the end, 6.
  const Case cases[] = {
      {"empty", {}, 0, "length field"},
      {"three bytes", B({5, 0, 0}), 0, "length field"},
      {"length below 5", B({4, 0, 0, 0}), 0, "minimum"},
      {"negative length", B({0xFF, 0xFF, 0xFF, 0xFF, 'S'}), 0, "minimum"},
      {"truncated", B({0x0B, 0, 0, 0, 'S', 'A'}), 6, "truncated"},
      {"trailing bytes", B({0x06, 0, 0, 0, 'S', 'A', 'B'}), 6, "after the end"},
      {"unknown tag", B({0x05, 0, 0, 0, 'Q'}), 4, "tag"},
      {"huge row count", TableReply(0x7FFFFFFF, 1, id_header, B({4, 1, 0, 0, 0})), 5, "row count"},
      {"huge column count", TableReply(0, 0x7FFFFFFF, id_header, {}), 9, "column count"},
      {"rows without columns", TableReply(3, 0, B({0x14}), B({0, 0, 0})), 5, "without columns"},
      {"missing column", TableReply(0, 2, id_header, {}), 26, "0x12"},
      {"extra column", TableReply(0, 0, id_header, {}), 17, "after the last column"},
      {"no dot", TableReply(0, 1, B("xxxID i") + B({0x12, 0x14}), {}), 17, "'.'"},
      {"no blank", TableReply(0, 1, B("xxx.IDi") + B({0x12, 0x14}), {}), 21, "blank"},
      {"unknown code", TableReply(0, 1, B("xxx.ID q") + B({0x12, 0x14}), {}), 24, "unknown type"},
      {"two-byte code", TableReply(0, 1, B("xxx.ID ii") + B({0x12, 0x14}), {}), 24, "not one"},
      {"s without size", TableReply(0, 1, B("xxx.ID s") + B({0x12, 0x14}), {}), 24, "without"},
      {"s size not a number", TableReply(0, 1, B("xxx.ID s1x") + B({0x12, 0x14}), {}), 26,
       "non-digit"},
      {"s size beyond 32 bits", TableReply(0, 1, B("xxx.ID s2147483648") + B({0x12, 0x14}), {}), 24,
       "32 bits"},
      {"wrong lead byte", TableReply(1, 1, id_header, B({3, 1, 0, 0})), 27, "lead byte 3"},
      {"value cut short", TableReply(1, 1, id_header, B({4, 1, 0})), 28, "needs 4"},
      {"lead bytes cut short", TableReply(2, 1, id_header, B({4, 1, 0, 0, 0})), 32, "lead bytes"},
      {"bytes after the rows", TableReply(1, 1, id_header, B({0, 9})), 28, "after the last row"},
      {"yes/no byte 2", TableReply(1, 1, B("xxx.B b") + B({0x12, 0x14}), B({1, 2})), 27, "neither"},
      {"negative text count",
       TableReply(1, 1, B("xxx.T m") + B({0x12, 0x14}), B({4, 0xFF, 0xFF, 0xFF, 0xFF})), 27,
       "negative"},
      {"text count beyond the bytes",
       TableReply(1, 1, B("xxx.T s40") + B({0x12, 0x14}), B({4, 9, 0, 0, 0, 'a'})), 33, "needs 9"},
      {"short text beyond the bytes", TableReply(1, 1, B("xxx.T K") + B({0x12, 0x14}), B({5, 'a'})),
       27, "needs 5"},
  };
  for (const Case& c : cases) {
    // A marker value, compared again after the failure, shows that a refused reply leaves the
    // caller's object unchanged.
    kc::Reply reply = kc::Message{"untouched"};
    kc::DecodeError error;
    EXPECT_FALSE(Decode(c.bytes, &reply, &error)) << c.label;
    EXPECT_EQ(error.offset, c.offset) << c.label << ": " << error.Message();
    EXPECT_NE(error.what.find(c.words), std::string::npos) << c.label << ": " << error.Message();
    EXPECT_EQ(reply, kc::Reply(kc::Message{"untouched"})) << c.label;
  }
}

// ---- robustness: truncated, corrupted and random replies --------------------------------------

std::vector<Bytes> ValidReplies() {
  std::vector<Bytes> replies = {
      B({0x0B, 0, 0, 0, 'S'}) + B("All Ok"),
      B({0x12, 0, 0, 0, 'E'}) + B("Out of memory"),
      kTwoColumnReply,
  };
  using kiv::testing::Cell;
  // The columns cover the value encodings, so that cuts and corruptions reach each of them. The
  // second row mixes in nulls, and the Blob column, of code 0, is null in both rows.
  SqlResTable* table = kiv::testing::MakeResultSet(
      {{"Flag", 'b', 1},
       {"Id", 'i', 4},
       {"Ratio", 'f', 8},
       {"Price", 'c', 8},
       {"Day", 'd', 8},
       {"Title", 's', 120},
       {"Notes", 'm', 0},
       {"Tag", 'K', 20},
       {"Blob", 0, 4}},
      {{true, std::int32_t{7}, 2.5, 9.75, std::int32_t{730120}, std::string("Tale"),
        std::string("memo text"), std::string("short"), Cell{}},
       {Cell{}, std::int32_t{-7}, Cell{}, 0.5, Cell{}, Cell{}, std::string("x"), Cell{}, Cell{}}});
  TKivResultBuilder builder;
  ReplyDescriptor* reply = nullptr;
  EXPECT_EQ(builder.BuildTableReply(table, &reply), 1);
  // The bytes are copied while the reply is still alive; nothing of it may be used after
  // FreeReply.
  replies.emplace_back(reply->buffer, reply->buffer + reply->length);
  FreeReply(reply);
  FreeSqlResTable(table);
  return replies;
}

// Makes the length field agree with the actual size, so that damage elsewhere gets past the length
// check to the deeper ones. Under four bytes there is no whole field to write, and the bytes stay
// as they are.
void SetLength(Bytes* bytes) {
  if (bytes->size() < 4) return;
  Bytes len = Le32(static_cast<std::int64_t>(bytes->size()));
  std::copy(len.begin(), len.end(), bytes->begin());
}

// A decode either succeeds or reports an error within the bytes; it never crashes.
void ExpectSoundOutcome(const Bytes& bytes, bool* ok) {
  kc::Reply reply;
  kc::DecodeError error;
  *ok = Decode(bytes, &reply, &error);
  if (!*ok) {
    EXPECT_FALSE(error.what.empty());
    // The offset may equal the size, because an error can lie at the end, where the next byte was
    // expected.
    EXPECT_LE(error.offset, bytes.size());
  }
}

TEST(ReplyDecoderRobustness, EveryPrefixIsRefused) {
  for (const Bytes& valid : ValidReplies()) {
    for (std::size_t n = 0; n < valid.size(); ++n) {
      Bytes prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
      kc::Reply reply;
      kc::DecodeError error;
      EXPECT_FALSE(Decode(prefix, &reply, &error)) << "prefix " << n;
      // With the length field made to match, a cut table is an error or (cut inside its
      // fixed part or header) no longer looks like a table at all.
      SetLength(&prefix);
      // A cut text reply may decode again: the first 8 bytes of the "All Ok" reply, with the
      // length set to 8, are the message "All".
      if (Decode(prefix, &reply, &error)) {
        EXPECT_FALSE(std::holds_alternative<kc::Table>(reply)) << "prefix " << n;
      }
    }
  }
}

TEST(ReplyDecoderRobustness, EverySingleByteCorruptionIsHandled) {
  int refused = 0;
  for (const Bytes& valid : ValidReplies()) {
    for (std::size_t i = 0; i < valid.size(); ++i) {
      // The masks flip a single bit, or the whole byte with 0xFF. None is zero, so each altered
      // copy really differs from the valid reply.
      for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        Bytes bad = valid;
        bad[i] ^= mask;
        bool ok = true;
        ExpectSoundOutcome(bad, &ok);
        refused += ok ? 0 : 1;
      }
    }
  }
  // A changed letter in a message still decodes, so not every change can be refused. A changed
  // length field must be, which keeps the count above zero.
  EXPECT_GT(refused, 0);
}

TEST(ReplyDecoderRobustness, RandomRepliesAreHandled) {
  std::mt19937 rng(20261218);
  const std::vector<Bytes> valid = ValidReplies();
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes;
    switch (round % 3) {
      case 0: {  // noise of any length, with a matching length field half of the time
        bytes.resize(rng() % 64);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        if (rng() % 2) SetLength(&bytes);
        break;
      }
      case 1: {  // a table frame around noise
        Bytes header(1 + rng() % 24);
        // Draws from characters that matter in a header, so some come out nearly well-formed. The
        // literal has 10 of them and index 10 is its closing zero, so 11 is the largest divisor
        // allowed.
        for (auto& b : header) b = static_cast<std::uint8_t>("xi. s1Ab\x12\x14"[rng() % 11]);
        // Without the end mark the reply would count as a message, and its header would not be
        // parsed. The header has at least one byte, so back() is valid.
        header.back() = 0x14;
        Bytes data(rng() % 24);
        // Values 0 to 5 often hit real lead bytes: 0 for null, 1 for yes/no, 4 for integers, dates
        // and text counts.
        for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 6);
        bytes = TableReply(rng() % 4, rng() % 4, header, data);
        break;
      }
      default: {  // a valid reply with a few bytes changed
        bytes = valid[rng() % valid.size()];
        // At most three bytes change, as a position may be drawn twice. The length field is not
        // mended afterwards and may itself be hit.
        for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        break;
      }
    }
    bool ok = true;
    ExpectSoundOutcome(bytes, &ok);
  }
}

}  // namespace
