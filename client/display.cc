/*
 * Renders text with control and unprintable characters as visible escapes and measures the cells
 * it takes. Show does the work for both OneLine and TerminalSafe: it walks the bytes once, asks
 * Utf8Char whether a byte above 0x7F starts a character, and appends that character or an escape.
 * Widths come from wcwidth, whose answers depend on the locale in force.
 */
#include "client/display.h"

#include <langinfo.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace kiv::kivq {

namespace {

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
  out->append(buf);
}

}  // namespace

std::size_t Utf8Char(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t v = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, and lead bytes from F5 up would exceed U+10FFFF, so
  // they start no character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. *cp is written only
  // after this check.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

namespace {

// Characters that reorder or hide text on the screen although they print nothing themselves.
bool IsBidiControl(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

// Shared walk of OneLine and TerminalSafe: `keep_layout` keeps line ends, tabs and backslashes.
std::string Show(std::string_view text, bool utf8, bool keep_layout, std::size_t* cells) {
  std::string out;
  out.reserve(text.size());
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (keep_layout && (c == '\n' || c == '\r' || c == '\t' || c == '\\')) {
        out += static_cast<char>(c);
        continue;
      }
      // Backslashes are doubled so that an escape can be told from the same characters in the
      // text.
      const char* esc = c == '\\'   ? "\\\\"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
      if (esc != nullptr) {
        out += esc;
        width += 2;
      } else if (c < 0x20 || c == 0x7F) {
        AppendHex(&out, "\\x", c, 2);
        width += 4;
      } else {
        out += static_cast<char>(c);
        width += 1;
      }
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8 ? Utf8Char(text.substr(i), &cp) : 0;
    if (n == 0) {
      AppendHex(&out, "\\x", c, 2);
      width += 4;
      // Steps over one byte only, so the next may start a character: E2 28 shows as \xE2 followed
      // by an open parenthesis.
      ++i;
      continue;
    }
    // The range tests come first so that these controls are escaped whatever width wcwidth would
    // give them.
    const int w =
        (cp >= 0x80 && cp <= 0x9F) || IsBidiControl(cp) ? -1 : ::wcwidth(static_cast<wchar_t>(cp));
    if (w < 0) {
      const bool wide = cp > 0xFFFF;
      AppendHex(&out, wide ? "\\U" : "\\u", cp, wide ? 8 : 4);
      // An escape is two characters plus 8 or 4 digits.
      width += wide ? 10 : 6;
    } else {
      out.append(text.substr(i, n));
      width += static_cast<std::size_t>(w);
    }
    i += n;
  }
  if (cells != nullptr) *cells = width;
  return out;
}

}  // namespace

int TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

bool LocaleIsUtf8() {
  const char* set = ::nl_langinfo(CODESET);
  // Names are compared with their case, so only these two spellings count.
  return set != nullptr && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

std::string OneLine(std::string_view text, bool utf8, std::size_t* cells) {
  return Show(text, utf8, false, cells);
}

std::string TerminalSafe(std::string_view text, bool utf8) {
  return Show(text, utf8, true, nullptr);
}

}  // namespace kiv::kivq
