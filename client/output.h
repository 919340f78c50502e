// Output: how kivq prints a decoded reply — an aligned table, one "name = value" line per value,
// CSV, JSON or the exact reply bytes — and the exit status that goes with it.
//
// Values and names pass through client/display.h in the table and line forms, so they stay on
// their line and never act on a terminal; CSV and JSON keep the texts exact, except on a
// terminal, where what could act on it is escaped. Pure functions of their arguments; they write
// only to the streams given. Any thread.
#ifndef KIV_CLIENT_OUTPUT_H_
#define KIV_CLIENT_OUTPUT_H_

#include <ostream>
#include <string>
#include <string_view>

#include "client/kiv_client.h"
#include "client/reply_decoder.h"

namespace kiv::kivq {

// kivq's exit status.
inline constexpr int kExitOk = 0;
inline constexpr int kExitErrorReply = 1;
inline constexpr int kExitFailure = 2;
inline constexpr int kExitUsage = 64;

enum class Mode { kTable, kLine, kCsv, kJson, kRaw };

// "table", "line", "csv", "json", "raw".
const char* ModeName(Mode mode);
// The mode named `name` (one of the names above); false for any other text.
bool ParseMode(std::string_view name, Mode* mode);

struct Style {
  Mode mode = Mode::kTable;
  bool utf8 = false;      // texts are shown as UTF-8 (LocaleIsUtf8)
  bool terminal = false;  // the output is a terminal: CSV, JSON and messages are made safe for it
  int columns = 0;        // the terminal's width, 0 when unknown: a wider table gets a hint
};

// A value as text: numbers in decimal (currency with two decimals at least), dates YYYY-MM-DD,
// yes/no as true/false, texts as sent; `null_text` for a missing value.
std::string ValueText(const kiv::client::Value& value, const std::string& null_text);

// The table as aligned columns (names, a rule, one line per row, numbers to the right) and the
// row count; returns the width of its widest line in screen cells.
std::size_t PrintTable(const kiv::client::Table& table, const Style& style, std::ostream& out);
// Each row as one "name = value" line per column, names aligned, a blank line after each row,
// then the row count.
void PrintLines(const kiv::client::Table& table, const Style& style, std::ostream& out);
// RFC 4180: CR LF line ends, a header line, quoted fields where needed, an empty field for null.
void PrintCsv(const kiv::client::Table& table, const Style& style, std::ostream& out);
// {"columns":[{"name":..,"type":..}],"rows":[[..]]}
void PrintJson(const kiv::client::Table& table, const Style& style, std::ostream& out);

// Prints a result in the style's mode to `out`; an error reply's text and a transport error go to
// `err` as one line each ("kivq: error reply: ...", "kivq: transport error N: ..."). Returns the
// exit status: 0 a table, message or information reply, 1 an error reply, 2 a transport error.
// `*table_width` (when not null) receives the width of a table printed as one, else 0.
int PrintResult(const kiv::client::Result& result, const Style& style, std::ostream& out,
                std::ostream& err, std::size_t* table_width = nullptr);

// The hint for a table wider than the terminal, or "" when it fits (or the width is unknown).
std::string WideTableHint(std::size_t table_width, const Style& style);

// One line of `text` for standard error: OneLine with the style's character set.
std::string ErrorText(std::string_view text, bool utf8);

}  // namespace kiv::kivq

#endif  // KIV_CLIENT_OUTPUT_H_
