/*
 * Checks how result rows, nodes and tables are built, chained and released, with the allocator's
 * live block count as the measure. The fixture notes that count before each test and compares it
 * afterwards, so a release function that misses a block fails the test even without an assertion
 * of its own. Allocation failures are forced by number to reach the cleanup paths.
 */
#include "shared/sql_res.h"

#include <gtest/gtest.h>

#include "shared/kiv_alloc.h"

namespace {

namespace at = kiv::alloc_testing;

class SqlResTest : public ::testing::Test {
 protected:
  // The baseline makes the check relative, so blocks already alive before the test don't count as
  // leaks.
  void SetUp() override { live_ = at::LiveBlocks(); }
  void TearDown() override {
    at::Reset();
    EXPECT_EQ(at::LiveBlocks(), live_) << "blocks leaked";
  }
  std::int64_t live_ = 0;
};

TEST_F(SqlResTest, NewRowHasEmptyValues) {
  SqlResRow* row = NewSqlResRow(3);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->Count, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(row->Values[i], nullptr);
    EXPECT_EQ(row->Values[i]->Tag, 0);
    EXPECT_EQ(row->Values[i]->Size, 0);
    EXPECT_EQ(row->Values[i]->Data, nullptr);
  }
  FreeSqlResRow(row);
}

TEST_F(SqlResTest, ZeroAndNegativeCounts) {
  SqlResRow* row = NewSqlResRow(0);
  // A row of zero columns is still a real row that must be freed, unlike the null result for a
  // negative count.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Count, 0);
  FreeSqlResRow(row);
  EXPECT_EQ(NewSqlResRow(-1), nullptr);
}

// Every allocation of NewSqlResRow(4) (row, array, four values) can fail; none leaks.
TEST_F(SqlResTest, RowAllocationFailureAtEveryStepLeavesNothing) {
  for (int n = 1; n <= 6; ++n) {
    at::FailAt(n);
    EXPECT_EQ(NewSqlResRow(4), nullptr) << "failing allocation " << n;
    // Shows that the null result came from the forced failure and not from some other cause.
    EXPECT_TRUE(at::Fired());
    EXPECT_EQ(at::LiveBlocks(), live_) << "failing allocation " << n;
  }
  // A row of four makes 1 + 1 + 4 = 6 allocations, so a failure set for the seventh is not
  // reached. This confirms that the loop above covers them all.
  at::FailAt(7);
  SqlResRow* row = NewSqlResRow(4);
  EXPECT_NE(row, nullptr);
  FreeSqlResRow(row);
}

TEST_F(SqlResTest, TableChainAppendsAndReleases) {
  SqlResTable* table = NewSqlResTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Fields, nullptr);
  EXPECT_EQ(table->Head, nullptr);
  EXPECT_EQ(table->Tail, nullptr);
  table->Fields = NewSqlResRow(1);
  SqlResNode* nodes[3];
  for (auto& node : nodes) {
    node = NewSqlResNode();
    node->Row = NewSqlResRow(1);
    // The value takes over this buffer. Only the table is freed below, so the block count balances
    // only if the release goes through nodes, rows and values down to the data.
    node->Row->Values[0]->Data = static_cast<std::uint8_t*>(KivAlloc(3));
    node->Row->Values[0]->Size = 3;
    AppendSqlResNode(table, node);
  }
  EXPECT_EQ(table->Head, nodes[0]);
  EXPECT_EQ(table->Tail, nodes[2]);
  EXPECT_EQ(nodes[0]->Next, nodes[1]);
  EXPECT_EQ(nodes[1]->Next, nodes[2]);
  EXPECT_EQ(nodes[2]->Next, nullptr);
  FreeSqlResTable(table);
}

TEST_F(SqlResTest, ReleaseAcceptsNullAtEveryLevel) {
  FreeSqlResValue(nullptr);
  FreeSqlResRow(nullptr);
  FreeSqlResNodes(nullptr);
  FreeSqlResTable(nullptr);
  // A set abandoned while it was built: no descriptor row, a link without a row.
  SqlResTable* table = NewSqlResTable();
  AppendSqlResNode(table, NewSqlResNode());
  FreeSqlResTable(table);
  // A row whose array was never allocated.
  auto* row = static_cast<SqlResRow*>(KivAlloc(sizeof(SqlResRow)));
  // Count claims five values while the array is null, so the release must test the pointer before
  // it trusts Count.
  row->Count = 5;
  row->Values = nullptr;
  FreeSqlResRow(row);
}

}  // namespace
