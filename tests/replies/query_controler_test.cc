/*
 * Checks how the start of a query text decides its class: select, edit, stored, script or none. A
 * table of texts runs through Classify on a fresh controler for each case, comparing the class
 * and, when there is one, the offset of the first letter. Two further tests pin the length
 * argument and the two static steps, FirstLetter and MatchKeyword, on their own.
 */
#include "server/exec/query_controler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ClassCase {
  // Held as a std::string so that a case can contain zero bytes; its size, not a terminator, gives
  // the length passed to Classify.
  std::string text;
  std::int32_t cls;
  std::int32_t position;  // checked when cls is not kQueryNone
};

class ClassifyTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyTest, ClassAndPosition) {
  const ClassCase& c = GetParam();
  TKivQueryControler controler;
  // No case expects -7, so a Classify that reports a class without setting the position fails the
  // check below.
  std::int32_t position = -7;
  std::int32_t cls = controler.Classify(reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                        static_cast<std::int32_t>(c.text.size()), &position);
  EXPECT_EQ(cls, c.cls);
  if (c.cls != kQueryNone) {
    EXPECT_EQ(position, c.position);
  }
}

// Leading bytes that are not ASCII letters are skipped: in "123update t set a=1" the keyword
// starts at 3. The other keywords match as prefixes ("selected" is a select), while "with" and
// "explain" need a word end after them. In "s\xC5lect" the byte 0xC5 differs from 'E' (0x45) only
// in its top bit, so a comparison that dropped that bit would wrongly match.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClassifyTest,
    ::testing::Values(
        ClassCase{"select * from t", kQuerySelect, 0}, ClassCase{"SeLeCt 1", kQuerySelect, 0},
        ClassCase{"  (select a from t)", kQuerySelect, 3},
        ClassCase{"\t\r\nselect 1", kQuerySelect, 3},
        ClassCase{"123update t set a=1", kQueryEdit, 3},
        ClassCase{"stored Orders", kQueryStored, 0}, ClassCase{"script x", kQueryScript, 0},
        ClassCase{"delete from t", kQueryEdit, 0},
        ClassCase{"insert into t values (1)", kQueryEdit, 0},
        ClassCase{"UPDATE t SET a = 1", kQueryEdit, 0}, ClassCase{"scripted", kQueryScript, 0},
        ClassCase{"selected", kQuerySelect, 0}, ClassCase{"Insertion", kQueryEdit, 0},
        ClassCase{"select", kQuerySelect, 0}, ClassCase{"selec", kQueryNone, 0},
        ClassCase{"   selec", kQueryNone, 0}, ClassCase{"xselect", kQueryNone, 0},
        ClassCase{"drop table t", kQueryNone, 0}, ClassCase{"1234 ;,.()[] \t", kQueryNone, 0},
        ClassCase{"", kQueryNone, 0}, ClassCase{"\xE9select 1", kQuerySelect, 1},
        ClassCase{"\xC0\xFF\x80stored q", kQueryStored, 3},
        ClassCase{"s\xC5lect", kQueryNone, 0},  // a folded byte above 127 is no letter
        ClassCase{std::string("\0select", 7), kQuerySelect, 1},
        ClassCase{std::string("sel\0ect", 7), kQueryNone, 0},
        // "with" and "explain" begin a read as whole words, at the first letter like the others.
        ClassCase{"WITH q AS (SELECT 1) SELECT * FROM q", kQuerySelect, 0},
        ClassCase{"  with\tq as (select 1) select * from q", kQuerySelect, 2},
        ClassCase{"with(", kQuerySelect, 0}, ClassCase{std::string("with\0", 5), kQuerySelect, 0},
        ClassCase{"with", kQuerySelect, 0}, ClassCase{"explain select 1", kQuerySelect, 0},
        ClassCase{"EXPLAIN QUERY PLAN SELECT 1", kQuerySelect, 0},
        ClassCase{"\nExplain\ndelete from t", kQuerySelect, 1},
        ClassCase{"without x", kQueryNone, 0}, ClassCase{"with_x", kQueryNone, 0},
        ClassCase{"with1", kQueryNone, 0}, ClassCase{"with$", kQueryNone, 0},
        ClassCase{"with\xC3\xA9", kQueryNone, 0}, ClassCase{"wit", kQueryNone, 0},
        ClassCase{"explained", kQueryNone, 0}, ClassCase{"explai", kQueryNone, 0},
        ClassCase{"xwith y", kQueryNone, 0}, ClassCase{"values (1)", kQueryNone, 0}),
    [](const ::testing::TestParamInfo<ClassCase>& info) {
      // Test names may hold only letters, digits and underscores, so the index stands in for the
      // text. It counts from 0: Case4 is "123update t set a=1". A case inserted in the middle
      // renumbers those after it.
      return "Case" + std::to_string(info.index);
    });

// The bytes need not end with a zero: only `length` bytes are looked at.
TEST(ClassifyLength, OnlyTheGivenBytesCount) {
  TKivQueryControler controler;
  const auto* text = reinterpret_cast<const std::uint8_t*>("select * from t");
  std::int32_t position = -1;
  // Six bytes are exactly "select"; five leave "selec", which matches nothing although the next
  // byte in memory would complete it.
  EXPECT_EQ(controler.Classify(text, 6, &position), kQuerySelect);
  EXPECT_EQ(controler.Classify(text, 5, &position), kQueryNone);
  EXPECT_EQ(controler.Classify(text, 0, &position), kQueryNone);
  // A negative length and a null pointer with a positive length both have to give kQueryNone.
  EXPECT_EQ(controler.Classify(text, -3, &position), kQueryNone);
  EXPECT_EQ(controler.Classify(nullptr, 10, &position), kQueryNone);
}

TEST(ClassifyParts, FirstLetterAndMatchKeyword) {
  const auto* text = reinterpret_cast<const std::uint8_t*>("9 [Zed");
  // '9', ' ' and '[' are passed over and 'Z' is found at 3. '[' directly follows 'Z' in ASCII, so
  // this also catches a letter range that is one too wide. With only three bytes there is no
  // letter, hence -1.
  EXPECT_EQ(TKivQueryControler::FirstLetter(text, 6), 3);
  EXPECT_EQ(TKivQueryControler::FirstLetter(text, 3), -1);
  EXPECT_EQ(TKivQueryControler::FirstLetter(text, 0), -1);
  const auto* word = reinterpret_cast<const std::uint8_t*>("DeLeTe");
  // The pointer is already at the word here, and case is ignored; five bytes leave "DeLeT", too
  // short for the keyword.
  EXPECT_EQ(TKivQueryControler::MatchKeyword(word, 6), kQueryEdit);
  EXPECT_EQ(TKivQueryControler::MatchKeyword(word, 5), kQueryNone);
  // Only `remaining` bytes count: "with" at the end of them is a whole word, "withx" cut to 4 too.
  const auto* with = reinterpret_cast<const std::uint8_t*>("withx");
  EXPECT_EQ(TKivQueryControler::MatchKeyword(with, 4), kQuerySelect);
  EXPECT_EQ(TKivQueryControler::MatchKeyword(with, 5), kQueryNone);
  EXPECT_EQ(TKivQueryControler::MatchKeyword(with, 3), kQueryNone);
}

}  // namespace
