/*
 * Turns one server result into text for a chosen output mode and answers the exit code that goes
 * with it. PrintResult is the entry: it sorts out transport errors, raw output, info, messages and
 * error replies in that order, and hands what remains, a table, to the printer for the mode. The
 * table printers share ValueText for the text of a value, then differ in how they protect it:
 * OneLine for the table and line layouts, Exact plus quoting for CSV, escapes for JSON. Nothing is
 * kept between calls; Style carries the mode and what the terminal can show.
 */
#include "client/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>
#include <vector>

#include "client/display.h"

namespace kiv::kivq {

namespace {

using kiv::client::Column;
using kiv::client::Result;
using kiv::client::Table;
using kiv::client::Value;

std::string TwoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// A negative max_decimals selects the general format instead of fixed decimals. Values that are
// not finite are answered first, so the fixed-decimal trimming below never sees a text such as
// "inf" that has no point.
std::string FormatNumber(double v, int max_decimals) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  // With four decimals 12.5 prints as "12.5000"; the point is at index 2, so zeros are dropped
  // until the length is 5, giving "12.50". 12.3456 ends in no zero and keeps all four.
  if (max_decimals >= 0) {
    std::snprintf(buf, sizeof buf, "%.*f", max_decimals, v);
    std::string s = buf;
    // Currency: keep two decimals at least, drop further trailing zeros.
    std::size_t dot = s.find('.');
    while (s.size() > dot + 3 && s.back() == '0') s.pop_back();
    return s;
  }
  // Fifteen significant digits hide the binary rounding noise of a double: 0.1 + 0.2 shows as 0.3,
  // not 0.30000000000000004. Large values take an exponent, as in 1e+20.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Decides alignment in PrintTable. Booleans, dates, texts and NULL count as not numeric and go to
// the left.
bool IsNumeric(const Value& v) {
  return std::holds_alternative<std::int32_t>(v) || std::holds_alternative<double>(v) ||
         std::holds_alternative<kiv::client::Currency>(v);
}

// A text shown on one line and its width in cells.
struct Cell {
  std::string text;
  // Padding must use this and not text.size(): in UTF-8 an é is two bytes but takes one cell.
  std::size_t cells = 0;
};

Cell Shown(const std::string& text, const Style& style) {
  Cell c;
  c.text = OneLine(text, style.utf8, &c.cells);
  return c;
}

std::string Pad(const Cell& c, std::size_t width, bool right) {
  // The subtraction is unsigned, so a text wider than the column would wrap to a huge fill without
  // this test.
  std::string fill(width > c.cells ? width - c.cells : 0, ' ');
  return right ? fill + c.text : c.text + fill;
}

std::string RowCount(std::size_t n) {
  return "(" + std::to_string(n) + (n == 1 ? " row)" : " rows)");
}

// A text for CSV, JSON or a message: exact, or made safe for a terminal.
std::string Exact(const std::string& text, const Style& style) {
  return style.terminal ? TerminalSafe(text, style.utf8) : text;
}

// Quotes a field if it holds a comma, a quote or a line end, and doubles the quotes inside: a"b
// becomes "a""b". Callers apply Exact first, so the decision is made on the text that is really
// written.
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// A JSON string. Controls, DEL and the C1 controls (U+0080..U+009F) are always \u escapes: the
// same value, and nothing that acts on a terminal. On a terminal a byte that is not part of a
// UTF-8 character (with a UTF-8 locale; any byte above 127 without one) is written as \u00XX too.
std::string JsonString(const std::string& s, const Style& style) {
  std::string o = "\"";
  auto escape = [&](unsigned v) {
    // Backslash, u, four hex digits and the terminating zero take 7 bytes. The values passed are
    // at most 0xFF, so four digits are enough.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    o += buf;
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = Utf8Char(std::string_view(s).substr(i), &cp);
      if (n > 0 && cp <= 0x9F) {
        escape(cp);  // a C1 control
        i += n;
      } else if (n > 0 && (style.utf8 || !style.terminal)) {
        o.append(s, i, n);
        i += n;
      } else {
        if (style.terminal) {
          escape(c);
        } else {
          o += static_cast<char>(c);
        }
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

// Numbers and booleans are written bare; dates and texts become strings. The empty null text given
// to ValueText is never used, since NULL has returned before.
std::string JsonValue(const Value& v, const Style& style) {
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (std::holds_alternative<bool>(v) || std::holds_alternative<std::int32_t>(v)) {
    return ValueText(v, "");
  }
  if (std::holds_alternative<double>(v) || std::holds_alternative<kiv::client::Currency>(v)) {
    double d = std::holds_alternative<double>(v) ? std::get<double>(v)
                                                 : std::get<kiv::client::Currency>(v).amount;
    // JSON has no spelling for NaN or infinity, and the words ValueText gives for them would make
    // the document invalid.
    if (!std::isfinite(d)) return "null";
    return ValueText(v, "");
  }
  return JsonString(ValueText(v, ""), style);
}

// The size is shown for code 's' alone: size 20 gives "s20". Code 0 gives an empty name, other
// codes their own character.
std::string TypeName(const Column& c) {
  if (c.code == 0) return "";
  if (c.code == 's') return "s" + std::to_string(c.size);
  return std::string(1, static_cast<char>(c.code));
}

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kTable:
      return "table";
    case Mode::kLine:
      return "line";
    case Mode::kCsv:
      return "csv";
    case Mode::kJson:
      return "json";
    case Mode::kRaw:
      return "raw";
  }
  // Reached only if mode holds a value outside the enumerators. With no default in the switch, a
  // compiler can warn when a new mode is left out.
  return "table";
}

// Compares with ModeName, so parsing and printing cannot disagree on a spelling. A new mode must
// also join this list. The match is case-sensitive, and *mode stays untouched when it fails.
bool ParseMode(std::string_view name, Mode* mode) {
  for (Mode m : {Mode::kTable, Mode::kLine, Mode::kCsv, Mode::kJson, Mode::kRaw}) {
    if (name == ModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

// The visitor needs an overload for each alternative of Value, or std::visit does not compile.
// Callers choose how NULL reads: "NULL" in the table and line layouts, empty in CSV, where it
// looks the same as an empty text.
std::string ValueText(const Value& v, const std::string& null_text) {
  struct Visitor {
    const std::string& null_text;
    std::string operator()(std::monostate) const { return null_text; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatNumber(d, -1); }
    std::string operator()(const kiv::client::Currency& c) const {
      return FormatNumber(c.amount, 4);
    }
    std::string operator()(const kiv::client::Date& d) const {
      std::string y = std::to_string(d.year);
      while (y.size() < 4) y.insert(y.begin(), '0');
      return y + "-" + TwoDigits(d.month) + "-" + TwoDigits(d.day);
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{null_text}, v);
}

// Works in two passes, because a column's width is known only after its last row; the formatted
// table is therefore held in memory. Each row must have at least as many values as there are
// columns, as row[c] is not checked. Returns the full line width for WideTableHint.
std::size_t PrintTable(const Table& t, const Style& style, std::ostream& out) {
  const std::size_t n = t.columns.size();
  std::vector<Cell> names;
  std::vector<std::size_t> width(n);
  for (std::size_t c = 0; c < n; ++c) {
    names.push_back(Shown(t.columns[c].name, style));
    width[c] = names.back().cells;
  }
  std::vector<std::vector<Cell>> cells;
  cells.reserve(t.rows.size());
  for (const auto& row : t.rows) {
    std::vector<Cell> line;
    for (std::size_t c = 0; c < n; ++c) {
      line.push_back(Shown(ValueText(row[c], "NULL"), style));
      width[c] = std::max(width[c], line.back().cells);
    }
    cells.push_back(std::move(line));
  }
  // Each column after the first adds 3 for its separator: widths 5 and 8 make 5 + 3 + 8 = 16.
  std::size_t total = 0;
  for (std::size_t c = 0; c < n; ++c) total += width[c] + (c ? 3 : 0);
  for (std::size_t c = 0; c < n; ++c) {
    out << (c ? " | " : "") << (c + 1 == n ? names[c].text : Pad(names[c], width[c], false));
  }
  out << "\n";
  for (std::size_t c = 0; c < n; ++c) out << (c ? "-+-" : "") << std::string(width[c], '-');
  out << "\n";
  for (std::size_t r = 0; r < cells.size(); ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      // Decided per value, not per column, so a NULL among right-aligned numbers stands at the
      // left.
      const bool right = IsNumeric(t.rows[r][c]);
      // The last column gets no trailing blanks.
      out << (c ? " | " : "")
          << (c + 1 == n && !right ? cells[r][c].text : Pad(cells[r][c], width[c], right));
    }
    out << "\n";
  }
  out << RowCount(t.rows.size()) << "\n";
  return total;
}

// Names are padded on the left so that the equals signs line up, and a blank line closes each row.
void PrintLines(const Table& t, const Style& style, std::ostream& out) {
  std::vector<Cell> names;
  std::size_t width = 0;
  for (const Column& c : t.columns) {
    names.push_back(Shown(c.name, style));
    width = std::max(width, names.back().cells);
  }
  for (const auto& row : t.rows) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      out << Pad(names[c], width, true) << " = " << Shown(ValueText(row[c], "NULL"), style).text
          << "\n";
    }
    out << "\n";
  }
  out << RowCount(t.rows.size()) << "\n";
}

// Ends lines with CR LF and prints no row count, so the output holds nothing but the header and
// the data.
void PrintCsv(const Table& t, const Style& style, std::ostream& out) {
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    out << (c ? "," : "") << CsvField(Exact(t.columns[c].name, style));
  }
  out << "\r\n";
  for (const auto& row : t.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out << (c ? "," : "") << CsvField(Exact(ValueText(row[c], ""), style));
    }
    out << "\r\n";
  }
}

// Rows are arrays in column order rather than objects, so two columns with the same name both keep
// their values.
void PrintJson(const Table& t, const Style& style, std::ostream& out) {
  out << "{\"columns\":[";
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    out << (c ? "," : "") << "{\"name\":" << JsonString(t.columns[c].name, style)
        << ",\"type\":" << JsonString(TypeName(t.columns[c]), style) << "}";
  }
  out << "],\"rows\":[";
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    out << (r ? "," : "") << "[";
    for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
      out << (c ? "," : "") << JsonValue(t.rows[r][c], style);
    }
    out << "]";
  }
  out << "]}\n";
}

std::string WideTableHint(std::size_t table_width, const Style& style) {
  // A column count of zero or less gives no hint; without that test, zero would make any table
  // with a width look too wide.
  if (style.columns <= 0 || table_width <= static_cast<std::size_t>(style.columns)) return "";
  return "kivq: the table is " + std::to_string(table_width) + " columns wide, the terminal " +
         std::to_string(style.columns) + "; .mode line or --line shows one value per line";
}

std::string ErrorText(std::string_view text, bool utf8) { return OneLine(text, utf8, nullptr); }

int PrintResult(const Result& result, const Style& style, std::ostream& out, std::ostream& err,
                std::size_t* table_width) {
  // Cleared before the early returns, so a caller sees a nonzero width only after a table in the
  // aligned layout.
  if (table_width != nullptr) *table_width = 0;
  if (result.kind == Result::Kind::kTransportError) {
    err << "kivq: transport error " << result.code << ": "
        << ErrorText(result.transport_text, style.utf8) << "\n";
    return kExitFailure;
  }
  // Comes before the reply is looked at for printing: the payload goes out byte for byte, with no
  // line end or row count added. An error reply still shows in the exit code.
  if (style.mode == Mode::kRaw) {
    out.write(reinterpret_cast<const char*>(result.frame.payload.data()),
              static_cast<std::streamsize>(result.frame.payload.size()));
    out.flush();
    bool error = result.kind == Result::Kind::kReply &&
                 std::holds_alternative<kiv::client::ErrorReply>(result.reply);
    return error ? kExitErrorReply : kExitOk;
  }
  const bool exact = style.mode == Mode::kCsv || style.mode == Mode::kJson;
  if (result.kind == Result::Kind::kInfo) {
    const std::string engine(1, static_cast<char>(result.info.engine));
    if (style.mode == Mode::kJson) {
      out << "{\"engine\":" << JsonString(engine, style)
          << ",\"database\":" << JsonString(result.info.description, style) << "}\n";
    } else if (style.mode == Mode::kCsv) {
      out << "engine,database\r\n"
          << CsvField(Exact(engine, style)) << ","
          << CsvField(Exact(result.info.description, style)) << "\r\n";
    } else {
      out << "DB=" << OneLine(result.info.description, style.utf8, nullptr) << "\n";
    }
    return kExitOk;
  }
  if (const auto* m = std::get_if<kiv::client::Message>(&result.reply)) {
    const kiv::client::MessageParts parts = kiv::client::SplitMessageText(m->text);
    const std::string text(parts.text);
    if (style.mode == Mode::kJson) {
      out << "{\"message\":" << JsonString(text, style);
      // A negative count means the message carried none; zero is a real count and is printed.
      if (parts.rows_changed >= 0) out << ",\"rows_changed\":" << parts.rows_changed;
      out << "}\n";
    } else {
      out << (exact ? Exact(text, style) : OneLine(text, style.utf8, nullptr));
      if (parts.rows_changed >= 0) {
        out << " (" << parts.rows_changed << (parts.rows_changed == 1 ? " row" : " rows")
            << " changed)";
      }
      out << "\n";
    }
    return kExitOk;
  }
  if (const auto* e = std::get_if<kiv::client::ErrorReply>(&result.reply)) {
    const kiv::client::ErrorParts parts = kiv::client::SplitErrorText(e->text);
    // In JSON mode the error goes to out as an object as well as to err, so a program reading out
    // still gets a document. In CSV, line and table mode out stays empty.
    if (style.mode == Mode::kJson) {
      out << "{\"error\":" << JsonString(std::string(parts.message), style);
      if (!parts.reason.empty())
        out << ",\"reason\":" << JsonString(std::string(parts.reason), style);
      out << "}\n";
    }
    // One line: the server's text, then the engine's reason after a colon.
    err << "kivq: error reply: " << ErrorText(parts.message, style.utf8);
    if (!parts.reason.empty()) err << ": " << ErrorText(parts.reason, style.utf8);
    err << "\n";
    return kExitErrorReply;
  }
  // std::get throws if the reply holds anything but a table, so a new kind of reply needs its own
  // branch above.
  const Table& t = std::get<Table>(result.reply);
  switch (style.mode) {
    case Mode::kCsv:
      PrintCsv(t, style, out);
      break;
    case Mode::kJson:
      PrintJson(t, style, out);
      break;
    case Mode::kLine:
      PrintLines(t, style, out);
      break;
    // Stands for the aligned table; raw mode has already returned.
    default: {
      const std::size_t width = PrintTable(t, style, out);
      if (table_width != nullptr) *table_width = width;
    }
  }
  return kExitOk;
}

}  // namespace kiv::kivq
