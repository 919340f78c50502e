/*
 * Decides the class of a request from the first word in its bytes. Classify skips to the first
 * ASCII letter with FirstLetter, then MatchKeyword compares the six bytes there with a fixed
 * table, ignoring case. Both helpers check the given length before reading, so the bytes need no
 * terminator.
 */
#include "server/exec/query_controler.h"

namespace {

// A letter of the "C" classification: ASCII only, bytes 128..255 are not letters.
bool IsLetter(std::uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

std::uint8_t FoldCase(std::uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte - 'A' + 'a') : byte;
}

constexpr std::int32_t kKeywordLength = 6;

// Keywords in the order they are tried; the first match wins.
struct Keyword {
  const char* word;  // lower case, kKeywordLength letters
  std::int32_t cls;
};
constexpr Keyword kKeywords[] = {
    {"select", kQuerySelect}, {"stored", kQueryStored}, {"script", kQueryScript},
    {"update", kQueryEdit},   {"delete", kQueryEdit},   {"insert", kQueryEdit},
};

}  // namespace

std::int32_t TKivQueryControler::Classify(const std::uint8_t* bytes, std::int32_t length,
                                          std::int32_t* position) const {
  std::int32_t p = FirstLetter(bytes, length);
  if (p < 0) return kQueryNone;
  // Set as soon as a letter is found, so the class has to be checked before the position is used:
  // "  Select 1" gives 2 and kQuerySelect, while "x select" gives 0 and kQueryNone.
  if (position != nullptr) *position = p;
  return MatchKeyword(bytes + p, length - p);
}

std::int32_t TKivQueryControler::FirstLetter(const std::uint8_t* bytes, std::int32_t length) {
  if (bytes == nullptr) return -1;
  for (std::int32_t i = 0; i < length; ++i) {
    if (IsLetter(bytes[i])) return i;
  }
  return -1;
}

std::int32_t TKivQueryControler::MatchKeyword(const std::uint8_t* bytes, std::int32_t remaining) {
  if (bytes == nullptr || remaining < kKeywordLength) return kQueryNone;
  for (const Keyword& keyword : kKeywords) {
    std::int32_t i = 0;
    while (i < kKeywordLength && FoldCase(bytes[i]) == static_cast<std::uint8_t>(keyword.word[i])) {
      ++i;
    }
    // What follows the six letters is not looked at, so "selection" counts as select too.
    if (i == kKeywordLength) return keyword.cls;
  }
  return kQueryNone;
}
