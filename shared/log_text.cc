/*
 * A first pass counts the bytes to escape, so a text without them is copied whole and others are
 * built in one reservation.
 */
#include "shared/log_text.h"

namespace kiv {

std::string EscapeLogText(std::string_view text) {
  std::size_t special = 0;
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\\') ++special;
  if (special == 0) return std::string(text);
  std::string out;
  // Each escape adds one byte: CR between two letters makes 3 bytes into 4.
  out.reserve(text.size() + special);
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kiv
