/*
 * Runs kiv::EscapeLogText over a table of inputs and exact outputs: CR, LF and backslash become
 * two-character escapes, while the other bytes tried, a zero and 0xFF among them, pass unchanged.
 */
#include "shared/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogTextTest, EscapesLineEndsAndBackslashOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"select * from t", "select * from t"},
      {"a\r\nUser = admin", "a\\r\\nUser = admin"},
      {"x\ny", "x\\ny"},
      {"c:\\path", "c:\\\\path"},
      {"\\n", "\\\\n"},  // a literal backslash-n stays tellable from an escaped line feed
      {std::string("z\0\xff", 3), std::string("z\0\xff", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv::EscapeLogText(c.in), c.out) << c.in;
}

}  // namespace
