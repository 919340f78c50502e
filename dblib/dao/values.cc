/*
 * Formats reals, GUIDs and raw bytes as text. Both GUID functions build the same braces form in a
 * local string and move it to the caller only on success; the byte version and HexText share one
 * helper that writes a byte as two hex digits.
 */
#include "dblib/dao/values.h"

#include <cstdio>
#include <cstdlib>

namespace dao {

std::string FormatReal(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  // 0.1 + 0.2 prints as 0.3 with 15 digits, which reads back as another double, so 17 digits are
  // used.
  if (std::strtod(buf, nullptr) != d) std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void PutByte(unsigned char b, std::string* out) {
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 15]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool GuidFromBytes(std::string_view bytes, std::string* out) {
  if (bytes.size() != 16) return false;
  // Through a signed char, a byte of 0x80 or more would give a negative index into kHex.
  auto at = [&](int k) { return static_cast<unsigned char>(bytes[k]); };
  // Byte order of the text: Data1 (4, little-endian), Data2 and Data3 (2 each, little-endian),
  // then Data4 as stored.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  s.reserve(kGuidTextSize);
  s.push_back('{');
  for (int k = 0; k < 16; ++k) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (k == 4 || k == 6 || k == 8 || k == 10) s.push_back('-');
    PutByte(at(kOrder[k]), &s);
  }
  s.push_back('}');
  *out = std::move(s);
  return true;
}

bool GuidFromText(std::string_view text, std::string* out) {
  if (text.size() == kGuidTextSize) {
    // At the full length both braces are required.
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() != kGuidTextSize - 2) return false;
  std::string s;
  s.reserve(kGuidTextSize);
  s.push_back('{');
  for (std::size_t k = 0; k < text.size(); ++k) {
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash) {
      if (text[k] != '-') return false;
      s.push_back('-');
      continue;
    }
    int v = HexValue(text[k]);
    if (v < 0) return false;
    // Writing the digit back from its value turns lower case into capitals.
    s.push_back(kHex[v]);
  }
  s.push_back('}');
  *out = std::move(s);
  return true;
}

std::string HexText(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (char c : bytes) PutByte(static_cast<unsigned char>(c), &s);
  return s;
}

}  // namespace dao
