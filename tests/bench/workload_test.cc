// The request texts must make the engine do the work the other ways do: an edit block of ten
// statements must split into ten statements by the edit block's line rule, a script into three
// by its GO lines, and every key must name an existing row.
#include "bench/workload.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace kivbench {
namespace {

// Splits at CR, LF or CR LF. Empty lines between others are kept, a last line without an end
// counts too, and a final line end adds no empty line: "a\r\nb" and "a\r\nb\r\n" both give two
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Steps over the LF of a pair, which would otherwise count as an empty line of its own.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// Compares just the first six bytes, in any case, so a line with leading blanks is no statement
// start.
bool StartsEditStatement(const std::string& line) {
  std::string head = line.substr(0, 6);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "INSERT" || head == "DELETE" || head == "UPDATE";
}

TEST(WorkloadTest, EditBlockIsTenStatementsOnDistinctRows) {
  const std::int64_t rows = 500;
  // Key 499 of 500 is so near the end that ten consecutive rows from it would leave the table; the
  // keys must still be distinct and within 1 to 500.
  const Op op{Workload::kEdit10, 499};
  const std::vector<std::string> lines = Lines(DaoText(op, rows));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEditBlockStatements));
  std::set<std::int64_t> keys;
  for (int i = 0; i < kEditBlockStatements; ++i) {
    EXPECT_TRUE(StartsEditStatement(lines[i])) << lines[i];
    const std::int64_t k = EditKey(op, i, rows);
    EXPECT_GE(k, 1);
    EXPECT_LE(k, rows);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kEditBlockStatements));
  EXPECT_EQ(ServerRequestText(op, rows), DaoText(op, rows));  // an edit goes in unchanged
}

TEST(WorkloadTest, ScriptIsThreeStatementsSeparatedByGoLines) {
  const Op op{Workload::kScript, 7};
  const std::vector<std::string> lines = Lines(DaoText(op, 1000));
  // Starts with one open statement and each GO opens another, so two GO lines make three; a GO at
  // the very end would add an empty fourth and fail the count.
  std::vector<std::string> statements(1);
  for (const auto& l : lines) {
    if (l == "GO") {
      statements.emplace_back();
    } else {
      statements.back() += l;
    }
  }
  ASSERT_EQ(statements.size(), static_cast<std::size_t>(kScriptStatements));
  for (const auto& s : statements) EXPECT_EQ(s.rfind("update items set", 0), 0u) << s;
  EXPECT_EQ(ServerRequestText(op, 1000), "script " + DaoText(op, 1000));
}

TEST(WorkloadTest, ServerTextsAndTheirSqlEquivalents) {
  // Starts as true so that the first false shows OpStatements really set it. Below, the edit block
  // asks for a transaction and the script does not.
  bool tx = true;
  EXPECT_EQ(ServerRequestText({Workload::kStored, 1}, 100), "stored items_top");
  EXPECT_EQ(DaoText({Workload::kStored, 1}, 100), "items_top");
  EXPECT_EQ(OpStatements({Workload::kStored, 1}, 100, &tx),
            std::vector<std::string>{"select * from items_top"});
  EXPECT_FALSE(tx);
  EXPECT_EQ(ServerRequestText({Workload::kPoint, 42}, 100), "select * from items where id = 42");
  EXPECT_EQ(OpStatements({Workload::kEdit10, 1}, 100, &tx).size(), 10u);
  EXPECT_TRUE(tx);
  EXPECT_EQ(OpStatements({Workload::kScript, 1}, 100, &tx).size(), 3u);
  EXPECT_FALSE(tx);
  EXPECT_EQ(OpStatements({Workload::kInfo, 1}, 100, &tx), std::vector<std::string>{"SELECT 1"});
}

TEST(WorkloadTest, KeysStayInsideTheTableAndFollowTheMix) {
  const std::int64_t rows = 250;
  OpSource ops({{Workload::kRange, 3}, {Workload::kPoint, 1}}, rows, 99);
  int ranges = 0;
  for (int i = 0; i < 4000; ++i) {
    const Op op = ops.Next();
    ASSERT_GE(op.key, 1);
    if (op.workload == Workload::kRange) {
      ++ranges;
      // The range covers kRangeRows rows counting the key itself, hence the - 1 for its last row.
      ASSERT_LE(op.key + kRangeRows - 1, rows) << "a range must be full";
    } else {
      ASSERT_EQ(op.workload, Workload::kPoint);
      ASSERT_LE(op.key, rows);
    }
  }
  // With weights 3 and 1, 3000 of 4000 draws are expected to be ranges; 150 is over five standard
  // deviations (about 27).
  EXPECT_NEAR(ranges, 3000, 150);
}

TEST(WorkloadTest, NamesRoundTrip) {
  // An empty optional never equals w, so a name that does not parse fails here too.
  for (Workload w : kAllWorkloads) EXPECT_EQ(ParseWorkload(WorkloadName(w)), w);
  EXPECT_FALSE(ParseWorkload("bogus").has_value());
}

}  // namespace
}  // namespace kivbench
