// The PostgreSQL engine's pure parts: the text forms of values it parses, the statements it
// refuses in a request's transaction, bare names, the path the server hands over, and the
// connection string as it may be shown.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include "dblib/pg/pg_link.h"
#include "dblib/pg/pg_result.h"
#include "dblib/pg/pg_settings.h"
#include "dblib/pg/pg_text.h"
#include "dblib/pg/pg_types.h"
#include "shared/kiv_alloc.h"
#include "shared/sql_res.h"

namespace {

using namespace kivpg;

// Day 1 is 0001-01-01 and the time of day and zone are dropped, so 2024-02-29 12:00:00.25+03 gives
// the plain day 738945. A bare time gives 693594, the same number as 1899-12-30. BC dates,
// infinity and month 13 must be refused.
TEST(PgValues, DayNumbers) {
  const struct {
    const char* text;
    bool ok;
    std::int32_t day;
  } cases[] = {
      {"0001-01-01", true, 1},
      {"1899-12-30", true, 693594},
      {"1899-12-29 23:59:59", true, 693593},
      {"2024-02-29 12:00:00.25+03", true, 738945},
      {"12345-01-01", true, 4508554},
      {"12:30:00", true, 693594},
      {"0001-12-31 BC", false, 0},
      {"infinity", false, 0},
      {"2024-13-01", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    std::int32_t day = 0;
    EXPECT_EQ(ParseDayNumber(c.text, &day), c.ok) << c.text;
    // The day counts only on success; the 0 in the refused rows is a filler and says nothing about
    // what a failed parse leaves behind.
    if (c.ok) {
      EXPECT_EQ(day, c.day) << c.text;
    }
  }
}

TEST(PgValues, NumbersAndMoney) {
  double d = 0;
  EXPECT_TRUE(ParseMoney("$1,234.56", &d));
  EXPECT_DOUBLE_EQ(d, 1234.56);
  // A minus sign before the currency symbol and parentheses around the amount both mean a negative
  // value.
  EXPECT_TRUE(ParseMoney("-$0.50", &d));
  EXPECT_DOUBLE_EQ(d, -0.5);
  EXPECT_TRUE(ParseMoney("($3.00)", &d));
  EXPECT_DOUBLE_EQ(d, -3.0);
  EXPECT_FALSE(ParseMoney("EUR", &d));
  EXPECT_TRUE(ParseNumber("NaN", &d));
  EXPECT_FALSE(ParseNumber("1e999", &d));  // beyond a double: never turned into infinity
  std::int64_t n = 0;
  // The lowest 64-bit value must parse even though its digits without the sign exceed the highest
  // positive one, so negating a parsed positive would not do.
  EXPECT_TRUE(ParseInt64("-9223372036854775808", &n));
  EXPECT_FALSE(ParseInt64("12x", &n));
}

TEST(PgTypes, NumericByScaleAndTextBySize) {
  // Builds a numeric type modifier the way PostgreSQL stores it: precision in the high 16 bits,
  // scale in the low ones, plus 4. For (10, 2) that is 655360 + 2 + 4 = 655366.
  auto numeric = [](int p, int s) { return ((p << 16) | s) + 4; };
  EXPECT_EQ(ColumnOf(1700, numeric(10, 2)).code, 'c');
  EXPECT_EQ(ColumnOf(1700, numeric(10, 4)).code, 'c');
  // Scale 4 is the last that maps to 'c'; from 5 on, and with no declared scale (-1), the column
  // becomes 'f'.
  EXPECT_EQ(ColumnOf(1700, numeric(10, 5)).code, 'f');
  EXPECT_EQ(ColumnOf(1700, -1).code, 'f');
  // A varchar modifier is the declared length plus 4. Length 35 still gives 'Z' and 36 gives 's',
  // while -1 means no limit and gives 'm'.
  EXPECT_EQ(ColumnOf(1043, 4 + 1).code, '1');
  EXPECT_EQ(ColumnOf(1043, 4 + 35).code, 'Z');
  EXPECT_EQ(ColumnOf(1043, 4 + 36).code, 's');
  EXPECT_EQ(ColumnOf(1043, -1).code, 'm');
}

// The first words decide, after blanks and comments, which may nest. ROLLBACK TO and a plain
// PREPARE leave the transaction open, unlike ROLLBACK and PREPARE TRANSACTION, and a later
// "commit" used as a table name must not count.
TEST(PgText, TransactionEndingStatements) {
  const struct {
    const char* sql;
    bool ends;
  } cases[] = {
      {"COMMIT", true},
      {"  -- note\n commit work", true},
      {"/* a /* b */ */END", true},
      {"rollback", true},
      {"ROLLBACK TO SAVEPOINT a", false},
      {"ABORT", true},
      {"PREPARE TRANSACTION 'x'", true},
      {"PREPARE q AS SELECT 1", false},
      {"SAVEPOINT a", false},
      {"INSERT INTO commit VALUES (1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsTransaction(c.sql), c.ends) << c.sql;
}

TEST(PgText, BareNames) {
  const struct {
    const char* text;
    bool bare;
    const char* first;
    const char* second;
  } cases[] = {
      {"orders", true, "orders", ""},
      {" [Order Lines] ;", true, "Order Lines", ""},
      {"\"a\"\"b\"", true, "a\"b", ""},
      {"sales.orders", true, "sales", "orders"},
      {"SELECT", false, "", ""},
      {"select * from t", false, "", ""},
      {"orders; drop table x", false, "", ""},
      {"[unclosed", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string first, second;
    // The two flags are passed because the call needs them, but no case compares them.
    bool q1 = false, q2 = false;
    EXPECT_EQ(BareName(c.text, &first, &q1, &second, &q2), c.bare) << c.text;
    if (c.bare) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(second, c.second) << c.text;
    }
  }
}

TEST(PgSettings, PathsAndCodePages) {
  EXPECT_EQ(ConnInfoOfPath("/srv/kiv/host=db dbname=shop", "/srv/kiv/"), "host=db dbname=shop");
  EXPECT_EQ(ConnInfoOfPath("/srv/kiv/postgresql://db/shop", "/srv/kiv/"), "postgresql://db/shop");
  EXPECT_EQ(ConnInfoOfPath("service=shop", "/srv/kiv/"), "service=shop");
  // The server's directory is cut off only when a connection string follows it; an ordinary file
  // path comes back whole.
  EXPECT_EQ(ConnInfoOfPath("/srv/kiv/shop.db", "/srv/kiv/"), "/srv/kiv/shop.db");
  EXPECT_EQ(ClientEncodingOf("CP1251"), "WIN1251");
  EXPECT_EQ(ClientEncodingOf("utf-8"), "UTF8");
  EXPECT_EQ(ClientEncodingOf("KOI8-R"), "KOI8R");
  EXPECT_EQ(ClientEncodingOf("EBCDIC"), "");
}

TEST(PgSettings, ShownConnectionStringHidesThePassword) {
  EXPECT_TRUE(HasPassword("host=db password=secret1 dbname=x"));
  EXPECT_TRUE(HasPassword("postgresql://u:secret2@db/x"));
  EXPECT_FALSE(HasPassword("host=db dbname=x"));
  // Both passwords contain "secret", so one search covers both forms. The URI has no "host=db" in
  // it, so finding that text shows it was rewritten as keywords.
  for (const char* c : {"host=db password=secret1 dbname=x", "postgresql://u:secret2@db/x"}) {
    const std::string shown = ShownConnInfo(c);
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("host=db"), std::string::npos) << shown;
  }
}

// A column description as libpq gives it, made without a server.
struct Desc {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  explicit Desc(std::initializer_list<std::pair<std::uint32_t, int>> columns) {
    std::vector<PGresAttDesc> attrs;
    std::vector<std::string> names;
    // All names are stored before any pointer to them is taken, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::size_t i = 0; i < columns.size(); ++i) names.push_back("c" + std::to_string(i));
    std::size_t k = 0;
    for (const auto& c : columns) {
      PGresAttDesc a{};
      a.name = const_cast<char*>(names[k++].c_str());
      a.typid = c.first;
      a.typlen = -1;
      a.atttypmod = c.second;
      attrs.push_back(a);
    }
    // libpq copies the descriptions and names into the result, so the local vectors may go away
    // afterwards.
    PQsetResultAttrs(r, static_cast<int>(attrs.size()), attrs.data());
  }
  ~Desc() { PQclear(r); }
};

// Every allocation of a result set may fail: the build fails with its reason and leaves no
// block behind; without failures the set is complete and released whole.
TEST(PgResult, AllocationFailuresLeaveNothingBehind) {
  Desc desc({{23, -1}, {1043, 4 + 10}, {25, -1}, {16, -1}});
  PackedCells cells;
  for (int row = 0; row < 3; ++row) {
    cells.Add(std::to_string(row));
    cells.Add("name");
    if (row == 1)
      cells.AddNull();
    else
      cells.Add("memo text");
    cells.Add(row % 2 ? "t" : "f");
  }
  // Taken after the description and cells exist, so only blocks from the build can change the
  // count.
  const std::int64_t live = kiv::alloc_testing::LiveBlocks();
  int failures = 0;
  // Fails the first allocation, then the second, and so on, until a run ends without reaching the
  // failing one. With 12 allocations, runs 1 to 12 fail and run 13 succeeds.
  for (std::int64_t n = 1;; ++n) {
    kiv::alloc_testing::FailAt(n);
    SqlResTable* table = nullptr;
    BuildFailure failure;
    const bool ok = BuildResultSet(desc.r, cells, 3, &table, &failure);
    const bool fired = kiv::alloc_testing::Fired();
    kiv::alloc_testing::Reset();
    if (!fired) {
      ASSERT_TRUE(ok) << failure.message;
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->Fields->Count, 4);
      FreeSqlResTable(table);
      EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live);
      break;
    }
    ++failures;
    EXPECT_FALSE(ok) << "allocation " << n;
    EXPECT_EQ(table, nullptr);
    EXPECT_FALSE(failure.message.empty());
    EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), live) << "allocation " << n;
  }
  // Without this the test would pass with nothing tested if the injected failure never fired,
  // since the first run would then end the loop.
  EXPECT_GT(failures, 10);
}

}  // namespace
