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

// Words that begin a query of the engine's SQL (a common table expression, a query plan); they
// count only as whole words, so that a name such as "without" or "explained" is no request.
struct Word {
  const char* word;  // lower case
  std::int32_t length;
  std::int32_t cls;
};
constexpr Word kWords[] = {{"with", 4, kQuerySelect}, {"explain", 7, kQuerySelect}};

// True for a byte that may continue a name in SQL.
bool ContinuesName(std::uint8_t byte) {
  return IsLetter(byte) || (byte >= '0' && byte <= '9') || byte == '_' || byte == '$' ||
         byte >= 0x80;
}

bool SameLetters(const std::uint8_t* bytes, const char* word, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (FoldCase(bytes[i]) != static_cast<std::uint8_t>(word[i])) return false;
  }
  return true;
}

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
  if (bytes == nullptr) return kQueryNone;
  if (remaining >= kKeywordLength) {
    for (const Keyword& keyword : kKeywords) {
      if (SameLetters(bytes, keyword.word, kKeywordLength)) return keyword.cls;
    }
  }
  for (const Word& word : kWords) {
    if (remaining >= word.length && SameLetters(bytes, word.word, word.length) &&
        (remaining == word.length || !ContinuesName(bytes[word.length]))) {
      return word.cls;
    }
  }
  return kQueryNone;
}
