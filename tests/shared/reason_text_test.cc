/*
 * Checks how a failure reason is made fit to show: ClientReason strips the directories of the
 * paths it is given, turns control bytes into spaces and caps the length, and CutUtf8 shortens
 * text without splitting a character.
 */
#include "shared/reason_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReasonTextTest, KeepsServerDirectoriesOutAndStaysOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "no such table: nope", "no such table: nope"},
      {"client names stay", "UNIQUE constraint failed: item.id",
       "UNIQUE constraint failed: item.id"},
      {"database file by name", "Could not open file '/srv/kiv/data/shop.db'.",
       "Could not open file 'shop.db'."},
      {"its journal by name", "cannot write /srv/kiv/data/shop.db-wal", "cannot write shop.db-wal"},
      {"its directory", "no room in /srv/kiv/data/ now", "no room in  now"},
      {"program directory", "cannot load /opt/kiv5/bin/x.so", "cannot load x.so"},
      {"line ends", "near \"x\r\ny\": syntax error", "near \"x  y\": syntax error"},
      {"control bytes", std::string("a\x1b[2J\tb\x7f", 8), "a [2J b "},
      {"UTF-8 kept", "no such table: \xC3\xA9t\xC3\xA9", "no such table: \xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // Every case runs with both paths: the first gives up /srv/kiv/data/ but keeps its file name,
    // the second ends in a slash and so is all directory.
    EXPECT_EQ(kiv::ClientReason(c.in, {"/srv/kiv/data/shop.db", "/opt/kiv5/bin/"}), c.out)
        << c.name;
  }
  // No paths given, or a bare name: nothing to hide.
  EXPECT_EQ(kiv::ClientReason("a /b/c", {}), "a /b/c");
  EXPECT_EQ(kiv::ClientReason("shop.db is locked", {"shop.db", ""}), "shop.db is locked");
}

TEST(ReasonTextTest, LongMessagesAreCutBetweenCharacters) {
  // 1023 ASCII bytes then a two-byte character: the character does not fit and goes whole.
  std::string long_text(kiv::kMaxReasonBytes - 1, 'x');
  long_text += "\xC3\xA9 and more";
  EXPECT_EQ(kiv::ClientReason(long_text, {}), std::string(kiv::kMaxReasonBytes - 1, 'x'));
  // Each character takes three bytes, so a limit of 4 falls inside the second one and the cut
  // backs up to byte 3.
  EXPECT_EQ(kiv::CutUtf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
  // A limit equal to the length cuts nothing.
  EXPECT_EQ(kiv::CutUtf8("abc", 3), "abc");
  EXPECT_EQ(kiv::CutUtf8("abc", 0), "");
}

}  // namespace
