// Display: how kivq shows texts that come from the server (values, column names, messages,
// error texts) so that none of their bytes acts on the terminal, and how many cells of the
// screen a shown text takes.
//
// Server texts are bytes in the server's code page (UTF-8 by default). They are shown as UTF-8
// when the locale's character set is UTF-8, byte by byte otherwise. Control characters are never
// written raw: an escape sequence hidden in a value could otherwise move the cursor, retitle the
// window or worse.
//
// Pure functions apart from LocaleIsUtf8 (the process's locale) and TerminalColumns (asks the
// terminal); any thread.
#ifndef KIV_CLIENT_DISPLAY_H_
#define KIV_CLIENT_DISPLAY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::kivq {

// The width in columns of the terminal on `fd`; 0 when it is no terminal or does not say.
int TerminalColumns(int fd);

// True when the character set of the locale in force (LC_CTYPE) is UTF-8; call setlocale first.
bool LocaleIsUtf8();

// `text` as printable characters on one line, for the table and line output:
// 1. "\" becomes "\\", line feed "\n", carriage return "\r", tab "\t";
// 2. any other control byte (below 0x20, and 0x7F) becomes "\xHH";
// 3. with `utf8`: a byte that is not part of a well-formed UTF-8 character becomes "\xHH"; a
//    character the terminal cannot print (C1 controls, bidirectional overrides, and what
//    wcwidth does not know) becomes "\uHHHH" or "\UHHHHHHHH";
//    without `utf8`: every byte above 127 becomes "\xHH".
// `*cells` (when not null) receives its width on the screen: wcwidth of each character (two for
// most CJK characters and emoji, none for combining marks), one for each byte without `utf8`.
std::string OneLine(std::string_view text, bool utf8, std::size_t* cells);

// `text` unchanged except for what could act on a terminal: line feeds, carriage returns, tabs
// and backslashes stay, every other character that OneLine escapes is escaped the same way.
// For CSV, JSON, messages and schema texts written to a terminal.
std::string TerminalSafe(std::string_view text, bool utf8);

// The length in bytes of the well-formed UTF-8 character at the start of `text` (no overlong
// forms, surrogates or values above U+10FFFF), its value in *cp; 0 when there is none.
std::size_t Utf8Char(std::string_view text, char32_t* cp);

}  // namespace kiv::kivq

#endif  // KIV_CLIENT_DISPLAY_H_
