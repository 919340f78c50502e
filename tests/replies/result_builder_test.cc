/*
 * Pins the exact bytes of server replies, and what the builder does with sets it cannot encode and
 * with failed allocations. Layout tests pass columns and cells to TableBytes, which makes a result
 * set, builds the reply, releases the set and returns a copy of the bytes. Other tests call the
 * builder directly to reach broken sets or single allocations. BuildTableReply answers 1 for a
 * built reply, 0 for a refused set or a failed part, and -1 when the reply's own blocks fail.
 * Allocation tests arm FailAt just before the call and Reset right after, because the fixtures use
 * the same allocator.
 */
#include "server/exec/result_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/kiv_alloc.h"
#include "tests/replies/reply_bytes.h"
#include "tests/replies/result_set_maker.h"

namespace {

namespace at = kiv::alloc_testing;
using kiv::testing::Bytes;
using kiv::testing::Cell;
using kiv::testing::ColumnSpec;
using kiv::testing::MakeResultSet;

using kiv::testing::B;
using kiv::testing::operator+;
// Takes the length from the descriptor, not from the four length bytes in the buffer, and copies,
// so the result outlives FreeReply.
Bytes ReplyBytes(const ReplyDescriptor* reply) {
  return Bytes(reply->buffer, reply->buffer + reply->length);
}

// Every test checks that the blocks it made are all released again.
class ReplyTest : public ::testing::Test {
 protected:
  // builder_ is constructed before SetUp and destroyed after TearDown, so blocks it holds for its
  // whole life are in both counts and do not look like a leak.
  void SetUp() override { live_ = at::LiveBlocks(); }
  void TearDown() override {
    // Disarms a failure still pending when an ASSERT ended the test early, so that it cannot hit
    // the next test.
    at::Reset();
    EXPECT_EQ(at::LiveBlocks(), live_) << "blocks leaked";
  }

  // Builds the table reply of a result set and returns its bytes (empty when refused).
  Bytes TableBytes(const std::vector<ColumnSpec>& columns,
                   const std::vector<kiv::testing::CellRow>& rows, std::int32_t* result) {
    SqlResTable* table = MakeResultSet(columns, rows);
    ReplyDescriptor* reply = nullptr;
    *result = builder_.BuildTableReply(table, &reply);
    // The reply has to hold its own copy of the data, because the set is released before the
    // reply's bytes are read.
    FreeSqlResTable(table);
    Bytes bytes;
    if (*result == 1) {
      bytes = ReplyBytes(reply);
      EXPECT_EQ(reply->fields, static_cast<std::int32_t>(columns.size()));
      EXPECT_EQ(reply->rows, static_cast<std::int32_t>(rows.size()));
      FreeReply(reply);
    } else {
      // Both 0 and -1 end here, and neither may hand out a reply.
      EXPECT_EQ(reply, nullptr);
    }
    return bytes;
  }

  std::int64_t live_ = 0;
  TKivResultBuilder builder_;
};

// The first four bytes are the little-endian length of the whole reply, themselves included: 4 + 1
// kind byte + 6 characters of "All Ok" give 11, or 0x0B. Text ends at its first zero byte, so the
// five-character case travels as "ab" with length 7.
TEST_F(ReplyTest, TextRepliesAreByteExact) {
  struct Case {
    bool error;
    std::string text;
    Bytes expected;
  };
  const Case cases[] = {
      {false, "All Ok", B({0x0B, 0, 0, 0, 'S'}) + B("All Ok")},
      {true, "Out of memory", B({0x12, 0, 0, 0, 'E'}) + B("Out of memory")},
      {true, "", B({0x05, 0, 0, 0, 'E'})},
      {false, std::string("ab\0cd", 5), B({0x07, 0, 0, 0, 'S', 'a', 'b'})},
  };
  for (const Case& c : cases) {
    ReplyDescriptor* reply = nullptr;
    bool ok = c.error ? builder_.BuildErrorReply(c.text, &reply)
                      : builder_.BuildMessageReply(c.text, &reply);
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(ReplyBytes(reply), c.expected) << c.text;
    EXPECT_EQ(reply->length, static_cast<std::int32_t>(c.expected.size()));
    // A text reply reports no fields and one row, even when its text is empty.
    EXPECT_EQ(reply->fields, 0);
    EXPECT_EQ(reply->rows, 1);
    FreeReply(reply);
  }
}

TEST_F(ReplyTest, TwoColumnReplyIsByteExact) {
  std::int32_t result = 0;
  Bytes bytes =
      TableBytes({{"ID", 'i', 4}, {"Name", 'K', 20}},
                 {{std::int32_t{1}, std::string("Ann")}, {std::int32_t{2}, Cell{}}}, &result);
  ASSERT_EQ(result, 1);
  // Byte 0x12 ends each column and a single 0x14 closes the header: 8 + 1 + 10 + 1 + 1 = 21 bytes.
  // The declared sizes 4 and 20 are not written.
  Bytes header = B("xxx.ID i") + B({0x12}) + B("xxx.Name K") + B({0x12, 0x14});
  ASSERT_EQ(header.size(), 21u);
  // Each row puts the lead bytes of all its columns first and the data after them. Row one is 4
  // and 3, then the four bytes of 1, then Ann. In row two the lead byte 0 marks the missing name,
  // which adds no data.
  Bytes rows = B({0x04, 0x03, 0x01, 0, 0, 0, 'A', 'n', 'n', 0x04, 0x00, 0x02, 0, 0, 0});
  // Seventeen fixed bytes come first: total length, S, row count, column count, header length. 17
  // + 21 + 15 = 53, which is 0x35.
  Bytes expected = B({0x35, 0, 0, 0, 'S', 2, 0, 0, 0, 2, 0, 0, 0, 0x15, 0, 0, 0}) + header + rows;
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(bytes, expected);
}

TEST_F(ReplyTest, LongTextColumnCarriesItsSize) {
  std::int32_t result = 0;
  Bytes bytes = TableBytes({{"Comment", 's', 100}}, {{std::string("hi")}}, &result);
  ASSERT_EQ(result, 1);
  // Under code s the declared size follows the code. The text's own length, 2, sits in the data as
  // a 4-byte count, so the lead byte is 4 however long the text is.
  Bytes header = B("xxx.Comment s100") + B({0x12, 0x14});
  Bytes rows = B({0x04, 0x02, 0, 0, 0, 'h', 'i'});
  Bytes expected = B({0, 0, 0, 0, 'S', 1, 0, 0, 0, 1, 0, 0, 0}) + B({18, 0, 0, 0}) + header + rows;
  // The total is filled in afterwards; 17 + 18 + 7 = 42 fits one byte, so the other three stay
  // zero.
  expected[0] = static_cast<std::uint8_t>(expected.size());
  EXPECT_EQ(bytes, expected);
}

TEST_F(ReplyTest, NoRowsAndNoColumns) {
  std::int32_t result = 0;
  Bytes no_rows = TableBytes({{"ID", 'i', 4}}, {}, &result);
  ASSERT_EQ(result, 1);
  Bytes header = B("xxx.ID i") + B({0x12, 0x14});
  // Zero rows beside one column shows that the row count comes first, which the two-by-two reply
  // cannot show.
  EXPECT_EQ(no_rows, B({27, 0, 0, 0, 'S', 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0}) + header);

  // Without columns the header is still there as the lone 0x14, so its length is 1 and the total
  // is 18.
  Bytes no_columns = TableBytes({}, {}, &result);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(no_columns, B({18, 0, 0, 0, 'S', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x14}));
}

// One column, one row: the header's type text and the row bytes of each kind of value.
TEST_F(ReplyTest, ValueEncodingOfEveryTypeCode) {
  struct Case {
    ColumnSpec column;
    Cell cell;
    std::string type_text;
    Bytes row;
  };
  const std::string t300(300, 'q');
  const std::string t35(35, 'z');
  // The integer declared with size 2 still travels as 4 bytes, because the value and not the
  // declared size sets the width. Day numbers go out unconverted: 730120 is 0x0B2408, sent as 08
  // 24 0B 00. Empty texts look just like null ones, a lone lead byte 0. Code 0 is written into the
  // header as a zero byte, so its type text is a string of length one, not an empty one.
  const Case cases[] = {
      {{"B", 'b', 1}, true, "b", B({1, 1})},
      {{"B", 'b', 1}, false, "b", B({1, 0})},
      {{"I", 'i', 4}, std::int32_t{-2}, "i", B({4, 0xFE, 0xFF, 0xFF, 0xFF})},
      {{"I", 'i', 2}, std::int32_t{0x01020304}, "i", B({4, 4, 3, 2, 1})},
      {{"F", 'f', 8}, 1.5, "f", B({8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {{"C", 'c', 8}, -2.0, "c", B({8, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
      {{"D", 'd', 8}, std::int32_t{730120}, "d", B({4, 0x08, 0x24, 0x0B, 0x00})},
      {{"D", 'd', 8}, std::int32_t{693594}, "d", B({4, 0x5A, 0x95, 0x0A, 0x00})},
      {{"S", 's', 36}, std::string("abc"), "s36", B({4, 3, 0, 0, 0, 'a', 'b', 'c'})},
      {{"S", 's', 255}, std::string("x"), "s255", B({4, 1, 0, 0, 0, 'x'})},
      {{"M", 'm', 0}, t300, "m", B({4, 0x2C, 0x01, 0, 0}) + B(t300)},
      {{"K", 'K', 20}, std::string("abc"), "K", B({3, 'a', 'b', 'c'})},
      {{"A", 'A', 10}, std::string("0123456789"), "A", B({10}) + B("0123456789")},
      {{"One", '1', 1}, std::string("x"), "1", B({1, 'x'})},
      {{"Z", 'Z', 35}, t35, "Z", B({35}) + B(t35)},
      {{"I", 'i', 4}, Cell{}, "i", B({0})},
      {{"S", 's', 50}, std::string(), "s50", B({0})},
      {{"K", 'K', 20}, std::string(), "K", B({0})},
      {{"M", 'm', 0}, Cell{}, "m", B({0})},
      {{"G", 0, 16}, Cell{}, std::string(1, '\0'), B({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.name + " " + c.type_text);
    std::int32_t result = 0;
    Bytes bytes = TableBytes({c.column}, {{c.cell}}, &result);
    ASSERT_EQ(result, 1);
    Bytes header = B("xxx." + c.column.name + " " + c.type_text) + B({0x12, 0x14});
    auto h = static_cast<std::uint8_t>(header.size());
    Bytes expected = B({0, 0, 0, 0, 'S', 1, 0, 0, 0, 1, 0, 0, 0, h, 0, 0, 0}) + header + c.row;
    // The M case needs the second length byte: 17 + 9 + 305 = 331 is 0x014B, written as 4B 01.
    expected[0] = static_cast<std::uint8_t>(expected.size() & 0xFF);
    expected[1] = static_cast<std::uint8_t>(expected.size() >> 8);
    EXPECT_EQ(bytes, expected);
  }
}

// A set that no reader could follow is refused rather than sent.
TEST_F(ReplyTest, UnreadableResultSetsAreRefused) {
  // Starts as 1 so that the 0 checked below has to come from the builder.
  std::int32_t result = 1;
  TableBytes({{std::string("a\x12") + "b", 'i', 4}}, {}, &result);
  EXPECT_EQ(result, 0) << "separator byte in a column name";

  // The inner braces are one row without cells, which would raise the row count but put no bytes
  // in the reply.
  TableBytes({}, {{}}, &result);
  EXPECT_EQ(result, 0) << "rows without columns";

  // A row with fewer values than columns.
  SqlResTable* table = MakeResultSet({{"A", 'i', 4}, {"B", 'i', 4}}, {{std::int32_t{1}}});
  ReplyDescriptor* reply = nullptr;
  EXPECT_EQ(builder_.BuildTableReply(table, &reply), 0);
  FreeSqlResTable(table);

  struct Bad {
    const char* what;
    std::uint8_t code;
    std::uint8_t tag;
    Bytes data;
  };
  // Each entry sets lead byte and data against the column's code or against each other. The text
  // with count 9 has one byte after the count, and the K value says 2 but holds three.
  const Bad bad[] = {
      {"integer of 2 bytes", 'i', 2, B({1, 0})},
      {"lead byte 4 on a double", 'f', 4, B({0, 0, 0, 0})},
      {"yes/no of 2 bytes", 'b', 2, B({1, 1})},
      {"yes/no byte other than 0 and 1", 'b', 1, B({0xFF})},
      {"text count beyond its bytes", 's', 4, B({9, 0, 0, 0, 'a'})},
      {"short text lead byte differs from its length", 'K', 2, B({'a', 'b', 'c'})},
      {"lead byte 0 with data", 'i', 0, B({1, 0, 0, 0})},
  };
  for (const Bad& b : bad) {
    // FillValue leaves a null cell alone, so PutBytes can store the broken bytes without
    // overwriting the pointer to an earlier block.
    SqlResTable* t = MakeResultSet({{"X", b.code, 20}}, {{Cell{}}});
    SqlResValue* value = t->Head->Row->Values[0];
    kiv::testing::PutBytes(value, b.tag, b.data.data(), b.data.size());
    reply = nullptr;
    EXPECT_EQ(builder_.BuildTableReply(t, &reply), 0) << b.what;
    EXPECT_EQ(reply, nullptr);
    FreeSqlResTable(t);
  }

  // A null table and one whose Fields is null get the same 0 as a broken set, whereas a descriptor
  // row that exists but has no values is accepted, as NoRowsAndNoColumns shows.
  EXPECT_EQ(builder_.BuildTableReply(nullptr, &reply), 0);
  SqlResTable* no_fields = NewSqlResTable();
  EXPECT_EQ(builder_.BuildTableReply(no_fields, &reply), 0) << "null descriptor row";
  FreeSqlResTable(no_fields);
}

// Sizes are added in 64 bits: rows claiming more than a 32-bit length can say are refused
// before anything is copied. The records are stack fixtures whose data is never read beyond
// the 4-byte count, since 2 GB of real values cannot be made here.
TEST_F(ReplyTest, RepliesBeyond32BitsAreRefused) {
  const std::int32_t big = 0x60000000;  // two of them exceed INT32_MAX
  // The count agrees with Size, 4 bytes of count plus the text, so each value is consistent and
  // only the sum is too large: 2 * 0x60000000 = 3221225472 against 2147483647.
  std::int32_t count = big - 4;
  std::uint8_t data[4];
  std::memcpy(data, &count, 4);
  SqlResValue value{4, big, data};
  SqlResValue* values[] = {&value};
  SqlResRow row{1, values};
  // Both links share one row and everything lives on the stack, so this table must not go to
  // FreeSqlResTable.
  SqlResNode second{&row, nullptr};
  SqlResNode first{&row, &second};
  std::uint8_t name[] = "T";
  SqlResValue column{'s', 255, name};
  SqlResValue* columns[] = {&column};
  SqlResRow fields{1, columns};
  SqlResTable table{&fields, &first, &second};

  ReplyDescriptor* reply = nullptr;
  EXPECT_EQ(builder_.BuildTableReply(&table, &reply), 0);
  EXPECT_EQ(reply, nullptr);
  ReplyPart* part = nullptr;
  TKivpreResultBuilder pre;
  // Asking for the rows part directly shows that the refusal already happens there, before any
  // reply is put together.
  EXPECT_FALSE(pre.BuildRows(&first, &part));
  EXPECT_EQ(part, nullptr);
}

TEST_F(ReplyTest, TypeTextOfSignedSizes) {
  // TypeText returns the length it wrote and the string is built from that, so no closing zero is
  // relied on. The lowest size gives the longest text, 12 characters.
  char out[TKivpreResultBuilder::kTypeTextMax];
  SqlResValue s{'s', -2147483647 - 1, nullptr};
  EXPECT_EQ(std::string(out, TKivpreResultBuilder::TypeText(s, out)), "s-2147483648");
  s.Size = 2147483647;
  EXPECT_EQ(std::string(out, TKivpreResultBuilder::TypeText(s, out)), "s2147483647");
  s.Size = 0;
  EXPECT_EQ(std::string(out, TKivpreResultBuilder::TypeText(s, out)), "s0");
}

TEST_F(ReplyTest, LinksWithoutRowsAreSkipped) {
  SqlResTable* table = MakeResultSet({{"ID", 'i', 4}}, {{std::int32_t{7}}});
  SqlResNode* empty = NewSqlResNode();
  // The link has no Row, so the reply counts 1 row although the list has two links.
  AppendSqlResNode(table, empty);
  ReplyDescriptor* reply = nullptr;
  ASSERT_EQ(builder_.BuildTableReply(table, &reply), 1);
  EXPECT_EQ(reply->rows, 1);
  FreeReply(reply);
  FreeSqlResTable(table);
}

// ---- allocation failure ----------------------------------------------------------------------

TEST_F(ReplyTest, NewSqlResRowFailingAtEveryAllocationLeavesNothing) {
  // Count 0 still allocates the row and its array; larger counts can fail with some values already
  // made, which must then be released.
  for (std::int32_t count : {0, 1, 3, 40}) {
    for (int n = 1;; ++n) {
      // Each pass fails a later allocation until n is past the last one. Three values take 1 + 1 +
      // 3 = 5 allocations, so the first success is at n = 6.
      at::FailAt(n);
      SqlResRow* row = NewSqlResRow(count);
      bool fired = at::Fired();
      at::Reset();
      if (row != nullptr) {
        EXPECT_FALSE(fired);
        EXPECT_EQ(row->Count, count);
        FreeSqlResRow(row);
        EXPECT_EQ(n, count + 3) << "row, array and one block per value";
        break;
      }
      EXPECT_EQ(at::LiveBlocks(), live_) << "count " << count << ", failing allocation " << n;
    }
  }
}

TEST_F(ReplyTest, TextReplyFailingAtEveryAllocationLeavesNothing) {
  // Fails the first allocation, then the second, and so on; the loop ends with the first pass that
  // gets through.
  for (int n = 1;; ++n) {
    at::FailAt(n);
    ReplyDescriptor* reply = nullptr;
    bool ok = builder_.BuildErrorReply("Out of memory", &reply);
    at::Reset();
    if (ok) {
      FreeReply(reply);
      break;
    }
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(at::LiveBlocks(), live_) << "failing allocation " << n;
  }
}

TEST_F(ReplyTest, BuilderWithoutPreBuilderBuildsNoTable) {
  // The first allocation inside the constructor fails, which leaves the builder usable but without
  // its pre-result builder; HasPreBuilder tells the caller so.
  at::FailAt(1);
  TKivResultBuilder crippled;
  at::Reset();
  EXPECT_FALSE(crippled.HasPreBuilder());
  EXPECT_TRUE(builder_.HasPreBuilder());
  SqlResTable* table = MakeResultSet({{"ID", 'i', 4}}, {{std::int32_t{1}}});
  ReplyDescriptor* reply = nullptr;
  EXPECT_EQ(crippled.BuildTableReply(table, &reply), 0);
  EXPECT_EQ(reply, nullptr);
  // Text replies need no pre-result builder.
  ASSERT_TRUE(crippled.BuildMessageReply("All Ok", &reply));
  FreeReply(reply);
  FreeSqlResTable(table);
}

// Failing each allocation of a table reply in turn: the parts give 0, the reply itself -1
// (the last allocations), and nothing is ever left behind; the set is never changed.
TEST_F(ReplyTest, TableReplyFailingAtEveryAllocationLeavesNothing) {
  SqlResTable* table = MakeResultSet({{"ID", 'i', 4}, {"Name", 'K', 20}, {"Memo", 'm', 0}},
                                     {{std::int32_t{1}, std::string("Ann"), std::string("long")},
                                      {std::int32_t{2}, Cell{}, Cell{}}});
  // The baseline includes the set, so a failed build that released part of it would show up just
  // like a leak.
  const std::int64_t with_table = at::LiveBlocks();
  ReplyDescriptor* good = nullptr;
  ASSERT_EQ(builder_.BuildTableReply(table, &good), 1);
  const Bytes expected = ReplyBytes(good);
  FreeReply(good);

  std::vector<std::int32_t> results;
  for (int n = 1;; ++n) {
    at::FailAt(n);
    ReplyDescriptor* reply = nullptr;
    std::int32_t result = builder_.BuildTableReply(table, &reply);
    at::Reset();
    if (result == 1) {
      EXPECT_EQ(ReplyBytes(reply), expected);
      FreeReply(reply);
      break;
    }
    results.push_back(result);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(at::LiveBlocks(), with_table) << "failing allocation " << n;
    // Ends the test if no pass ever succeeds.
    ASSERT_LT(n, 100);
  }
  ASSERT_GE(results.size(), 3u);
  // 0 for every part allocation, then -1 for the reply's descriptor and buffer.
  std::size_t first_minus = 0;
  while (first_minus < results.size() && results[first_minus] == 0) ++first_minus;
  EXPECT_GT(first_minus, 0u);
  EXPECT_EQ(results.size() - first_minus, 2u);
  for (std::size_t i = first_minus; i < results.size(); ++i) EXPECT_EQ(results[i], -1);
  FreeSqlResTable(table);
}

}  // namespace
