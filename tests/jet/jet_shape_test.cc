// Shapes of statement texts and the templates the engine keeps for them (dblib/jet/shape.h).
// Every text jet_test's runner translates is checked against its template as well
// (JetDb::CheckShape); here: what counts as a number, and the texts no template may stand for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jet/jet_fixture.h"

namespace jettest {
namespace {

TEST(JetShape, OnlyNumberTokensAreTakenOut) {
  struct Case {
    const char* text;
    const char* key;  // 0x01 written as '~'
    std::vector<std::string> numbers;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = 17", "SELECT * FROM t WHERE id = ~L", {"17"}},
      {"x=1.5 AND y=.5 OR z=1e3 OR w=2E-2",
       "x=~D AND y=~D OR z=~D OR w=~D",
       {"1.5", ".5", "1e3", "2E-2"}},
      // The translator types whole numbers above 2147483647 as Double: another shape.
      {"a = 2147483647", "a = ~L", {"2147483647"}},
      {"a = 2147483648", "a = ~D", {"2147483648"}},
      // Digits within words, names, strings, dates and comments are not numbers.
      {"SELECT f2, [t 3], `u4`, 'a5', \"b6\", #1/2/2003#, :p7, @x8 FROM t9",
       "SELECT f2, [t 3], `u4`, 'a5', \"b6\", #1/2/2003#, :p7, @x8 FROM t9",
       {}},
      {"SELECT 'it''s 5', 6 -- 7\n, 8 /* 9 */",
       "SELECT 'it''s 5', ~L -- 7\n, ~L /* 9 */",
       {"6", "8"}},
      // A point after a name starts a number, as the tokenizer reads it.
      {"t.5", "t~D", {".5"}},
      {"$5 - -3", "$~L - -~L", {"5", "3"}},
  };
  for (const Case& c : cases) {
    jet::Shape s;
    ASSERT_TRUE(jet::ShapeOf(c.text, &s)) << c.text;
    std::string key = s.key;
    for (char& ch : key)
      if (ch == '\x01') ch = '~';
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(std::vector<std::string>(s.numbers.begin(), s.numbers.end()), c.numbers) << c.text;
  }
}

TEST(JetShape, TextsTheTokenizerRefusesHaveNoShape) {
  for (const char* text : {"SELECT 'open", "SELECT [open", "SELECT #1/2/2003", "SELECT /* open",
                           "SELECT 12abc", "SELECT \x01L", "SELECT 'a\x01'", "SELECT 1 -- \x01"}) {
    jet::Shape s;
    EXPECT_FALSE(jet::ShapeOf(text, &s)) << text;
  }
}

class JetTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Sql(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT(20), born DATETIME, ok YESNO, "
        "amount CURRENCY)");
  }
  // Whether a template was made for `text` (JetDb::CheckShape checks what it gives).
  bool Templated(const std::string& text) {
    const jet::Translation t = jet::Translate(db_.db(), text);
    EXPECT_TRUE(t.ok) << text << ": " << t.error;
    return db_.CheckShape(text, t);
  }
  JetDb db_;
};

TEST_F(JetTemplate, NumbersCopiedAsWrittenMakeATemplate) {
  for (const char* text : {
           "SELECT * FROM t WHERE id = 17",
           "UPDATE t SET amount = amount + 1 WHERE id = 5",
           "UPDATE t SET born = 40000, ok = 1 WHERE id = 5",  // values converted on write
           "INSERT INTO t (id, name, amount) VALUES (3, 'x', 2.5)",
           "SELECT Left(name, 2), Mid(name, 2, 3), DateAdd('d', 7, born) FROM t WHERE id "
           "BETWEEN 1 AND 9",
           "SELECT IIf(amount > 100, 'big', 'small') FROM t WHERE id IN (1, 2, 3)",
           "SELECT -5, - 5, 1 + 2, 3 * 4.5 FROM t",
           // A string holding the same digits as a number, or the digits a stand-in would use.
           "SELECT '17', 17, '2000000001' FROM t WHERE name = '5' OR id = 5",
       }) {
    EXPECT_TRUE(Templated(text)) << text;
  }
}

TEST_F(JetTemplate, TranslationsThatReadANumbersValueMakeNone) {
  for (const char* text : {
           "SELECT TOP 5 * FROM t ORDER BY id",
           "SELECT TOP 50 PERCENT * FROM t ORDER BY id",
           "SELECT name, amount FROM t ORDER BY 2",
           "SELECT CAST(amount AS DECIMAL(10, 2)) FROM t",
           "TRANSFORM Sum(amount) SELECT ok FROM t GROUP BY ok PIVOT id IN (1, 2)",
       }) {
    EXPECT_FALSE(Templated(text)) << text;
  }
}

// PostgreSQL's translations have templates of their own, made and checked the same way.
TEST(JetShapePostgres, TemplatesGiveWhatTranslationGives) {
  struct Case {
    const char* text;
    bool templated;
    const char* other;  // the same shape with other numbers
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = 17 AND amount > 2.5", true,
       "SELECT * FROM t WHERE id = 0 AND amount > 1e3"},
      {"UPDATE t SET amount = amount + 1, born = #1/2/2003# + 7 WHERE id IN (1, 2)", true,
       "UPDATE t SET amount = amount + 2147483647, born = #1/2/2003# + 0 WHERE id IN (5, 6)"},
      {"SELECT Mid(name, 2, 3) & 'x5' FROM t", true, "SELECT Mid(name, 0, 99) & 'x5' FROM t"},
      {"SELECT TOP 3 * FROM t ORDER BY id", false, nullptr},
  };
  for (const Case& c : cases) {
    const jet::Translation t = jet::TranslateFor(jet::Target::kPostgres, c.text);
    ASSERT_TRUE(t.ok) << c.text << ": " << t.error;
    jet::Shape shape;
    ASSERT_TRUE(jet::ShapeOf(c.text, &shape)) << c.text;
    jet::Template made;
    ASSERT_EQ(jet::MakeTemplate(nullptr, c.text, shape, t, -1, &made, jet::Target::kPostgres),
              c.templated)
        << c.text;
    if (!c.templated) continue;
    EXPECT_EQ(made.Fill(shape.numbers), t.sql) << c.text;
    jet::Shape other;
    ASSERT_TRUE(jet::ShapeOf(c.other, &other));
    ASSERT_EQ(other.key, shape.key) << c.other;
    EXPECT_EQ(made.Fill(other.numbers), jet::TranslateFor(jet::Target::kPostgres, c.other).sql)
        << c.other;
  }
}

}  // namespace
}  // namespace jettest
