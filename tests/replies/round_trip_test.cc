// Result sets built into replies by the server's builder and read back by the client's
// decoder must come back equal: columns (name, code, size) and every value.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "client/reply_decoder.h"
#include "server/exec/result_builder.h"
#include "shared/kiv_alloc.h"
#include "tests/replies/result_set_maker.h"

namespace {

namespace kc = kiv::client;
using kiv::testing::Cell;
using kiv::testing::CellRow;
using kiv::testing::ColumnSpec;

// What the decoder should give for a column: the header carries the size only for "s" and,
// as the code itself, for the short text codes.
kc::Column ExpectedColumn(const ColumnSpec& spec) {
  // Codes b, i, f, c, d, m and 0 keep this 0: the Id column declared with size 4 comes back with
  // size 0.
  std::int32_t size = 0;
  if (spec.code == 's') size = spec.size;
  if (spec.code >= '1' && spec.code <= '9') size = spec.code - '0';
  // Digits and capitals form one scale, 1 to 9 and then 10 to 35: code 3 gives 3, K gives 10 + 10
  // = 20 and Z gives 35.
  if (spec.code >= 'A' && spec.code <= 'Z') size = spec.code - 'A' + 10;
  return kc::Column{spec.name, spec.code, size};
}

// The code is needed because the cell's type alone is ambiguous: 730120 is a plain integer in an i
// column but a day in a d column, and a double is a currency amount only under c.
kc::Value ExpectedValue(std::uint8_t code, const Cell& cell) {
  if (const auto* b = std::get_if<bool>(&cell)) return *b;
  if (const auto* i = std::get_if<std::int32_t>(&cell)) {
    // The expected date comes from the client's own conversion, so equality shows that the day
    // number arrived intact, not that the calendar date is right.
    if (code == 'd') return kc::DateFromDayNumber(*i);
    return *i;
  }
  if (const auto* d = std::get_if<double>(&cell)) {
    if (code == 'c') return kc::Currency{*d};
    return *d;
  }
  if (const auto* s = std::get_if<std::string>(&cell)) {
    if (s->empty()) return std::monostate{};  // an empty text travels as a missing value
    return *s;
  }
  return std::monostate{};
}

struct RoundTripCase {
  std::string label;
  std::vector<ColumnSpec> columns;
  // Each row needs exactly one cell per column: the builder refuses a shorter row, and the
  // expected row looks up the column of each cell by index.
  std::vector<CellRow> rows;
};

// The rows of the every_code case follow this order and its count of 12, so they must change
// together. Blob, with code 0, is given only null cells.
std::vector<ColumnSpec> EveryCode() {
  return {{"Flag", 'b', 1}, {"Id", 'i', 4},      {"Ratio", 'f', 8}, {"Price", 'c', 8},
          {"Day", 'd', 8},  {"Title", 's', 120}, {"Notes", 'm', 0}, {"Code", '3', 3},
          {"Tag", 'K', 20}, {"Wide", 'Z', 35},   {"Blob", 0, 16},   {"Plain", 's', 255}};
}

std::vector<RoundTripCase> Cases() {
  std::vector<RoundTripCase> cases;
  // 70000 characters need the third byte of the text count (0x011170). The 300 characters in the
  // column declared as 255 must also come back whole, since the declared size does not cut a long
  // text.
  cases.push_back(
      {"every_code",
       EveryCode(),
       {{true, std::int32_t{42}, 3.25, 19.99, std::int32_t{730120}, std::string("Tale"),
         std::string(70000, 'n'), std::string("abc"), std::string("twenty chars max"),
         std::string(35, 'w'), Cell{}, std::string("p")},
        {false, std::int32_t{-1}, -0.5, 0.0, std::int32_t{693594}, std::string(), std::string(),
         std::string("x"), std::string(), std::string("w"), Cell{}, std::string(300, 'L')},
        CellRow(12, Cell{})}});
  // The header alone has to bring back all twelve columns.
  cases.push_back({"zero_rows", EveryCode(), {}});
  cases.push_back({"no_columns", {}, {}});
  cases.push_back(
      {"extremes",
       {{"I", 'i', 4}, {"F", 'f', 8}, {"D", 'd', 8}, {"C", 'c', 8}},
       {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<double>::infinity(),
         std::int32_t{1}, std::numeric_limits<double>::lowest()},
        {std::numeric_limits<std::int32_t>::max(), -1e-300, std::int32_t{3652059},
         std::numeric_limits<double>::max()},
        {std::int32_t{0}, 0.0, std::int32_t{-1000}, 1e15}}});
  // Bytes that mean something elsewhere in a reply are only data inside values and names.
  cases.push_back(
      {"binary_texts",
       {{"with blank", 's', 40}, {"a.b.c", 'K', 20}, {"\x14\xE9", 'm', 0}},
       {{std::string("\x12\x14\0\xFF", 4), std::string("\0\0", 2), std::string("\x12 \x14")}}});
  // The header text is s-5, so the decoder has to read a signed size.
  cases.push_back({"negative_declared_size", {{"Odd", 's', -5}}, {{std::string("v")}}});
  RoundTripCase many{"many_rows", {{"Id", 'i', 4}, {"Name", 'A', 10}, {"Day", 'd', 8}}, {}};
  // 5000 rows take the row count past one byte (0x1388). Every seventh name, from row 0 on, is
  // missing, so row lengths vary: row 0 takes 3 + 4 + 4 = 11 bytes, row 1 with "n1" takes 13.
  for (std::int32_t r = 0; r < 5000; ++r) {
    many.rows.push_back({std::int32_t{r},
                         r % 7 == 0 ? Cell{} : Cell{std::string("n") + std::to_string(r % 1000)},
                         std::int32_t{693594 + r * 13}});
  }
  cases.push_back(std::move(many));
  return cases;
}

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, DecodesToWhatWasBuilt) {
  const RoundTripCase& c = GetParam();
  TKivResultBuilder builder;
  // Taken after the builder is made, so blocks it keeps are part of the baseline.
  const std::int64_t live = kiv::alloc_testing::LiveBlocks();
  SqlResTable* table = kiv::testing::MakeResultSet(c.columns, c.rows);
  ReplyDescriptor* reply = nullptr;
  ASSERT_EQ(builder.BuildTableReply(table, &reply), 1);
  FreeSqlResTable(table);

  kc::Table expected;
  for (const ColumnSpec& spec : c.columns) expected.columns.push_back(ExpectedColumn(spec));
  for (const CellRow& cells : c.rows) {
    std::vector<kc::Value> row;
    for (std::size_t i = 0; i < cells.size(); ++i)
      row.push_back(ExpectedValue(c.columns[i].code, cells[i]));
    expected.rows.push_back(std::move(row));
  }

  kc::Reply decoded;
  kc::DecodeError error;
  ASSERT_TRUE(
      kc::DecodeReply({reply->buffer, static_cast<std::size_t>(reply->length)}, &decoded, &error))
      << error.Message();
  // Released before the comparison, so the decoded table has to own its names and texts.
  FreeReply(reply);
  ASSERT_TRUE(std::holds_alternative<kc::Table>(decoded));
  const kc::Table& got = std::get<kc::Table>(decoded);
  EXPECT_EQ(got.columns, expected.columns);
  // Must stop the test on a mismatch, because the loop below indexes both vectors by r.
  ASSERT_EQ(got.rows.size(), expected.rows.size());
  for (std::size_t r = 0; r < got.rows.size(); ++r) EXPECT_EQ(got.rows[r], expected.rows[r]) << r;
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Sets, RoundTripTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           // GoogleTest needs each label to be unique and made only of letters,
                           // digits and underscores.
                           return info.param.label;
                         });

TEST(RoundTripText, MessageAndErrorReplies) {
  TKivResultBuilder builder;
  for (const std::string& text :
       {std::string("All Ok"), std::string(), std::string("Syntax error in FROM clause."),
        std::string(5000, 'e')}) {
    // The same text goes out both ways, so only the kind byte can tell the two replies apart.
    for (bool is_error : {false, true}) {
      ReplyDescriptor* reply = nullptr;
      ASSERT_TRUE(is_error ? builder.BuildErrorReply(text, &reply)
                           : builder.BuildMessageReply(text, &reply));
      kc::Reply decoded;
      kc::DecodeError error;
      ASSERT_TRUE(kc::DecodeReply({reply->buffer, static_cast<std::size_t>(reply->length)},
                                  &decoded, &error))
          << error.Message();
      FreeReply(reply);
      if (is_error) {
        // Comparing whole replies checks the kind and the text at once.
        EXPECT_EQ(decoded, kc::Reply(kc::ErrorReply{text}));
      } else {
        EXPECT_EQ(decoded, kc::Reply(kc::Message{text}));
      }
    }
  }
}

}  // namespace
