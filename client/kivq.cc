// kivq: the command-line client of the kiv5 server.
//
// Sends one request (an information request, or a database request from an argument, a file or
// standard input, optionally with a user name in the 10-byte user field), waits for its reply
// and prints it as an aligned table, CSV, JSON or the exact reply bytes. Exit status: 0 for a
// table, message or information reply, 1 for an error reply, 2 for a connection or protocol
// failure (a transport error frame included), 64 for a usage error. docs/kivq.md is the manual.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "client/kiv_client.h"
#include "client/reply_decoder.h"

namespace {

using kiv::client::Column;
using kiv::client::Result;
using kiv::client::Table;
using kiv::client::Value;

constexpr int kExitOk = 0;
constexpr int kExitErrorReply = 1;
constexpr int kExitFailure = 2;
constexpr int kExitUsage = 64;

enum class Format { kTable, kCsv, kJson, kRaw };

std::string TwoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string FormatNumber(double v, int max_decimals) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  if (max_decimals >= 0) {
    // With 4 decimals 1.5 becomes "1.5000" and is cut to "1.50", while 2.125 becomes "2.1250" and
    // is cut to "2.125". The trimming stops at dot + 3 characters, that is, the point's position
    // plus the point and two digits.
    std::snprintf(buf, sizeof buf, "%.*f", max_decimals, v);
    std::string s = buf;
    // Currency: keep two decimals at least, drop further trailing zeros.
    std::size_t dot = s.find('.');
    while (s.size() > dot + 3 && s.back() == '0') s.pop_back();
    return s;
  }
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A value as text; `null_text` for null.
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
      // The year is filled up with zeros to four digits, so year 987 with month 3 and day 5 gives
      // "0987-03-05".
      std::string y = std::to_string(d.year);
      while (y.size() < 4) y.insert(y.begin(), '0');
      return y + "-" + TwoDigits(d.month) + "-" + TwoDigits(d.day);
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{null_text}, v);
}

// Display width: UTF-8 continuation bytes take no column.
std::size_t Width(const std::string& s) {
  std::size_t w = 0;
  // Continuation bytes have the bit pattern 10xxxxxx. "é" is C3 A9 in UTF-8: C3 counts, A9 does
  // not, so the width is 1. The count is of code points, so a double-width character still counts
  // as one.
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  return w;
}

// Looks at the value and not at the column's type, so a null in a number column is not numeric and
// PrintTable aligns it to the left.
bool IsNumeric(const Value& v) {
  return std::holds_alternative<std::int32_t>(v) || std::holds_alternative<double>(v) ||
         std::holds_alternative<kiv::client::Currency>(v);
}

// Works in two passes: the first turns every value into text and finds the widest entry of each
// column, the second prints. The whole table is therefore held as text before the first line goes
// out. Each row must have at least as many values as there are columns.
void PrintTable(const Table& t, std::ostream& out) {
  const std::size_t n = t.columns.size();
  std::vector<std::size_t> width(n);
  std::vector<std::vector<std::string>> cells;
  for (std::size_t c = 0; c < n; ++c) width[c] = Width(t.columns[c].name);
  for (const auto& row : t.rows) {
    std::vector<std::string> line;
    for (std::size_t c = 0; c < n; ++c) {
      line.push_back(ValueText(row[c], "NULL"));
      width[c] = std::max(width[c], Width(line.back()));
    }
    cells.push_back(std::move(line));
  }
  auto pad = [](const std::string& s, std::size_t w, bool right) {
    // `w` must not be smaller than the text's width, or the unsigned subtraction would wrap to a
    // huge count. The first pass ensures this by taking the maximum over the header and all cells.
    std::string fill(w - Width(s), ' ');
    return right ? fill + s : s + fill;
  };
  for (std::size_t c = 0; c < n; ++c) {
    // The last header is left unpadded so that the line does not end in blanks.
    out << (c ? " | " : "")
        << (c + 1 == n ? t.columns[c].name : pad(t.columns[c].name, width[c], false));
  }
  out << "\n";
  for (std::size_t c = 0; c < n; ++c) out << (c ? "-+-" : "") << std::string(width[c], '-');
  out << "\n";
  for (std::size_t r = 0; r < cells.size(); ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      bool right = IsNumeric(t.rows[r][c]);
      std::string cell = pad(cells[r][c], width[c], right);
      if (c + 1 == n && !right) cell = cells[r][c];  // no trailing blanks
      out << (c ? " | " : "") << cell;
    }
    out << "\n";
  }
  out << "(" << t.rows.size() << (t.rows.size() == 1 ? " row" : " rows") << ")\n";
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b". Without the quoting such characters would be read as field or record
// ends.
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

void PrintCsv(const Table& t, std::ostream& out) {
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    out << (c ? "," : "") << CsvField(t.columns[c].name);
  }
  out << "\r\n";
  for (const auto& row : t.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // A null prints as an empty field, so in CSV it cannot be told from an empty string; the
      // JSON output keeps the two apart.
      out << (c ? "," : "") << CsvField(ValueText(row[c], ""));
    }
    out << "\r\n";
  }
}

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass
  // for control characters. They are copied unchanged, so the output is valid UTF-8 only if the
  // input is.
  for (unsigned char c : s) {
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
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

// Booleans and numbers go out bare, in the same text form as in the table; dates and strings are
// quoted and escaped.
std::string JsonValue(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (std::holds_alternative<bool>(v) || std::holds_alternative<std::int32_t>(v)) {
    return ValueText(v, "");
  }
  if (std::holds_alternative<double>(v) || std::holds_alternative<kiv::client::Currency>(v)) {
    double d = std::holds_alternative<double>(v) ? std::get<double>(v)
                                                 : std::get<kiv::client::Currency>(v).amount;
    // JSON has no literal for NaN or infinity, so they become null; the bare words from
    // FormatNumber would make the document invalid.
    if (!std::isfinite(d)) return "null";
    return ValueText(v, "");
  }
  return JsonString(ValueText(v, ""));
}

// Only code 's' carries its size, so a size of 20 gives "s20". A zero code gives an empty string
// rather than a NUL character in the output.
std::string TypeName(const Column& c) {
  if (c.code == 0) return "";
  if (c.code == 's') return "s" + std::to_string(c.size);
  return std::string(1, static_cast<char>(c.code));
}

// Rows are written as arrays whose values follow the order of "columns", not as objects keyed by
// name, so columns with equal names do not overwrite each other.
void PrintJson(const Table& t, std::ostream& out) {
  out << "{\"columns\":[";
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    out << (c ? "," : "") << "{\"name\":" << JsonString(t.columns[c].name)
        << ",\"type\":" << JsonString(TypeName(t.columns[c])) << "}";
  }
  out << "],\"rows\":[";
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    out << (r ? "," : "") << "[";
    for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
      out << (c ? "," : "") << JsonValue(t.rows[r][c]);
    }
    out << "]";
  }
  out << "]}\n";
}

// Prints the decoded result; returns the exit status.
int Print(const Result& result, Format format) {
  std::ostream& out = std::cout;
  // Tested before the raw format, so a transport error goes to standard error in every format and
  // standard output stays empty.
  if (result.kind == Result::Kind::kTransportError) {
    std::cerr << "kivq: transport error " << result.code << ": " << result.transport_text << "\n";
    return kExitFailure;
  }
  if (format == Format::kRaw) {
    out.write(reinterpret_cast<const char*>(result.frame.payload.data()),
              static_cast<std::streamsize>(result.frame.payload.size()));
    out.flush();
    // Raw output skips the formatting but not the decoding: the decoded reply still decides the
    // exit status, so scripts see the same status as with the other formats.
    bool error = result.kind == Result::Kind::kReply &&
                 std::holds_alternative<kiv::client::ErrorReply>(result.reply);
    return error ? kExitErrorReply : kExitOk;
  }
  if (result.kind == Result::Kind::kInfo) {
    const std::string engine(1, static_cast<char>(result.info.engine));
    if (format == Format::kJson) {
      out << "{\"engine\":" << JsonString(engine)
          << ",\"database\":" << JsonString(result.info.description) << "}\n";
    } else if (format == Format::kCsv) {
      out << "engine,database\r\n"
          << CsvField(engine) << "," << CsvField(result.info.description) << "\r\n";
    } else {
      // Reached for the table format only, since raw has returned above. The engine letter appears
      // only in JSON and CSV.
      out << "DB=" << result.info.description << "\n";
    }
    return kExitOk;
  }
  if (const auto* m = std::get_if<kiv::client::Message>(&result.reply)) {
    if (format == Format::kJson) {
      out << "{\"message\":" << JsonString(m->text) << "}\n";
    } else {
      out << m->text << "\n";
    }
    return kExitOk;
  }
  if (const auto* e = std::get_if<kiv::client::ErrorReply>(&result.reply)) {
    // With --json the error goes to both streams, so a reader of standard output still gets one
    // JSON object. In the table and CSV formats standard output stays empty.
    if (format == Format::kJson) out << "{\"error\":" << JsonString(e->text) << "}\n";
    std::cerr << "kivq: error reply: " << e->text << "\n";
    return kExitErrorReply;
  }
  // Message and error reply have returned above, which leaves the table; std::get would throw on
  // any other alternative.
  const Table& t = std::get<Table>(result.reply);
  switch (format) {
    case Format::kCsv:
      PrintCsv(t, out);
      break;
    case Format::kJson:
      PrintJson(t, out);
      break;
    default:
      PrintTable(t, out);
  }
  return kExitOk;
}

bool ReadText(std::istream& in, std::string* text) {
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the input is the normal way out, so only bad(), a real read error, counts
  // as failure. Every trailing line break is then removed: "select 1\r\n" becomes "select 1", and
  // a file of nothing but line breaks becomes empty, which main rejects.
  if (in.bad()) return false;
  // A file or a here-document ends with a line break that is not part of the statement.
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kivq - send one request to a kiv5 server and print its reply.\n\n"
      "The request is the REQUEST argument, the contents of -f FILE, or standard input when\n"
      "neither is given; --info asks which database the server serves instead. A database\n"
      "request begins with select, stored, update, delete, insert or script, e.g.\n"
      "  kivq \"select * from param\"\n"
      "  kivq --user ann \"update item set price = 2 where id = 1\"\n"
      "  kivq -f build.sql            (a file holding \"script\" and statements between GO lines)\n"
      "  echo \"stored item_list\" | kivq --csv\n\n"
      "Exit status: 0 table, message or information reply; 1 error reply; 2 connection or\n"
      "protocol failure (also a transport error such as a refused request); 64 usage error.",
      "kivq"};
  std::string request;
  std::string file;
  bool info = false;
  std::string host = kiv::client::kDefaultHost;
  int port = kiv::client::kDefaultPort;
  std::optional<std::string> user;
  std::string user_text;
  bool csv = false, json = false, raw = false;
  double timeout_s = 30;

  auto* req_opt = app.add_option("REQUEST", request, "the request text");
  auto* file_opt =
      app.add_option("-f,--file", file, "read the request text from FILE (\"-\": standard input)");
  auto* info_opt = app.add_flag("--info", info, "information request: which database is served");
  // CLI11 refuses these combinations while parsing, so the code below meets at most one of
  // REQUEST, -f and --info.
  req_opt->excludes(file_opt)->excludes(info_opt);
  file_opt->excludes(info_opt);
  app.add_option("--host", host, "server host name or address")->capture_default_str();
  app.add_option("-p,--port", port, "server TCP port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  auto* user_opt = app.add_option("-u,--user", user_text,
                                  "user name sent in the 10-byte user field (1 to 10 bytes); it "
                                  "is written to the server's user protocol");
  // An information request has a fixed payload without a user field, so a name would have nowhere
  // to go.
  user_opt->excludes(info_opt);
  auto* csv_opt = app.add_flag("--csv", csv, "print a table as CSV (RFC 4180, header line first)");
  auto* json_opt = app.add_flag("--json", json, "print the reply as one JSON object");
  auto* raw_opt =
      app.add_flag("--raw", raw, "write the exact reply bytes to standard output, undecoded");
  csv_opt->excludes(json_opt)->excludes(raw_opt);
  json_opt->excludes(raw_opt);
  app.add_option("-t,--timeout", timeout_s, "seconds to wait for connecting and for the reply")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.footer(
      "Output defaults to an aligned table; a message reply prints its text (\"All Ok\").\n"
      "See docs/kivq.md.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own return value is dropped in favour of the
    // documented status 64.
    app.exit(e);
    return kExitUsage;
  }
  // Asks whether the option was given, not whether the text is empty, so --user "" is an error
  // instead of silently meaning no user. When it is absent, `user` stays unset and the payload
  // carries no user field at all.
  if (user_opt->count() > 0) {
    if (user_text.empty() || user_text.size() > kiv::client::kUserFieldSize) {
      std::cerr << "kivq: --user takes 1 to 10 bytes\n";
      return kExitUsage;
    }
    user = user_text;
  }
  Format format = csv ? Format::kCsv : json ? Format::kJson : raw ? Format::kRaw : Format::kTable;

  // An empty REQUEST argument still counts as given: standard input is not read, and the emptiness
  // check further down reports it.
  if (!info && req_opt->count() == 0) {
    bool ok = false;
    if (file_opt->count() > 0 && file != "-") {
      // Binary mode passes the file's bytes on without line-end translation.
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cerr << "kivq: cannot read " << file << "\n";
        return kExitUsage;
      }
      ok = ReadText(in, &request);
    } else {
      ok = ReadText(std::cin, &request);
    }
    if (!ok) {
      std::cerr << "kivq: cannot read the request text\n";
      return kExitUsage;
    }
  }
  // Covers all three sources at once and runs before any connection is opened.
  if (!info && request.empty()) {
    std::cerr << "kivq: no request text (give REQUEST, -f FILE or standard input; see --help)\n";
    return kExitUsage;
  }

  // Rounded up so that a fraction of a millisecond is not lost: 0.0015 s becomes 2 ms. The
  // option's upper limit of 86400 s gives 86400000 ms, which fits an int.
  kiv::client::KivClient client(static_cast<int>(std::ceil(timeout_s * 1000)));
  kiv::client::CallError error;
  Result result;
  // The && stops at the first failure, so `error` describes the step that failed. The port was
  // checked to lie in 1 to 65535, so the cast keeps its value.
  bool ok = client.Connect(host, static_cast<std::uint16_t>(port), &error) &&
            (info ? client.Info(&result, &error) : client.Query(request, user, &result, &error));
  if (!ok) {
    std::cerr << "kivq: " << error.text << "\n";
    // Even here a usage failure is possible, because Query builds the payload and may refuse its
    // arguments; it keeps status 64, while connection, timeout and protocol failures give 2.
    return error.failure == kiv::client::Failure::kUsage ? kExitUsage : kExitFailure;
  }
  return Print(result, format);
}
