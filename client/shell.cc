/*
 * Runs requests and dot commands against one server connection and prints their results. Typed
 * lines and file lines are gathered by a StatementBuffer, which hands finished texts to Request or
 * Command; a -c text goes to one of them directly. Whatever needs the server passes through Ask,
 * which connects when necessary, reports a failure and sets the exit status. Results then go to
 * Out() in OutStyle(), which both follow the .output file in force, so the two have to be used
 * together. Commands change that shared state (mode, timer, file) for the requests after them.
 */
#include "client/shell.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/display.h"

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

namespace kiv::kivq {

namespace {

using kiv::client::Result;
using kiv::client::Table;

// How deep .read may nest: a file that reads itself stops here instead of running forever.
constexpr int kMaxReadDepth = 16;

// Command matches these names separately, so a command added or renamed there needs its line here
// too.
constexpr const char* kHelp =
    ".help             this list\n"
    ".tables           the tables and views of the database\n"
    ".schema [NAME]    the statements that made the database, or those of the table or view NAME\n"
    ".mode [MODE]      show results as table, line, csv or json; without MODE: the mode in force\n"
    ".timer on|off     show how long each request took\n"
    ".read FILE        run the requests and commands in FILE\n"
    ".output [FILE]    write results to FILE (created or replaced); without FILE: to the screen\n"
    ".info             which database the server serves (the information request)\n"
    ".quit, .exit      leave the shell; so does Ctrl+D on an empty line\n"
    "A request ends with \";\" at the end of a line, or with a line GO (a script ends only with\n"
    "\";\": its GO lines separate its statements). Ctrl+C abandons the line being typed.\n";

// Strips blanks and tabs only, not line ends. The test for npos has to come first, as substr would
// throw on it. For "  a b " the first kept index is 2 and the last 4, giving 4 - 2 + 1 = 3
// characters, "a b".
std::string Trimmed(std::string s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A text as an SQL string literal.
std::string Literal(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // A quote inside is doubled so that it cannot end the literal: it's becomes 'it''s'.
    if (c == '\'') q += '\'';
    q += c;
  }
  return q + "'";
}

bool IsInternal(const std::string& name) { return name.rfind("sqlite_", 0) == 0; }

// Null when the column is absent or the cell holds no text. The row is not checked, so callers
// keep it below rows.size(); the pointer refers into the table and is good only while that row
// stays in place.
const std::string* TextAt(const Table& t, std::size_t row, std::size_t col) {
  if (col >= t.columns.size()) return nullptr;
  return std::get_if<std::string>(&t.rows[row][col]);
}

}  // namespace

const char* Version() { return KIV_VERSION; }

// client_ is built from settings_, not from the moved-from parameter; this works because settings_
// is declared before client_ and members are initialized in declaration order.
Shell::Shell(ShellSettings settings, std::ostream& out, std::ostream& err, std::ostream& ui)
    : settings_(std::move(settings)),
      out_(out),
      err_(err),
      ui_(ui),
      client_(settings_.timeout_ms, 1u << 30, settings_.security) {
  client_.set_user(settings_.user);
  client_.set_interrupt_fd(settings_.interrupt_fd);
}

std::ostream& Shell::Out() { return file_ ? static_cast<std::ostream&>(*file_) : out_; }

Style Shell::OutStyle() const {
  Style s = settings_.style;
  if (file_) {
    s.terminal = false;
    // Width 0 means unknown, so a table written to a file brings no hint.
    s.columns = 0;
  } else if (s.terminal) {
    s.columns = TerminalColumns(STDOUT_FILENO);  // the window may have been resized
  }
  return s;
}

std::string Shell::Prompt(bool continuation) const {
  // An IPv6 address is bracketed, since its own colons would run into the one before the port.
  const bool v6 = settings_.host.find(':') != std::string::npos;
  std::string p = "kivq " + (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" +
                  std::to_string(settings_.port) + "> ";
  std::size_t cells = 0;
  p = OneLine(p, settings_.style.utf8, &cells);
  if (!continuation) return p;
  // "...> " takes 5 cells, so the padding makes both prompts equally wide: "kivq localhost:5000> "
  // has 21 cells and its continuation gets 16 blanks.
  return std::string(cells > 5 ? cells - 5 : 0, ' ') + "...> ";
}

bool Shell::EnsureConnected(int* status) {
  if (client_.Usable()) return true;
  kiv::client::CallError error;
  if (client_.Connect(settings_.host, settings_.port, &error)) return true;
  err_ << "kivq: " << ErrorText(error.text, settings_.style.utf8) << "\n";
  *status = kExitFailure;
  return false;
}

bool Shell::Ask(const std::string& text, bool info, Result* result, int* status) {
  if (settings_.interrupt_fd >= 0) {  // forget a Ctrl+C that came while nothing waited
    char drain[64];
    // The loop ends when read returns 0 or fails, so the descriptor must be non-blocking; a
    // blocking one would hang here once empty. Draining comes before connecting, so an interrupt
    // that arrives during Connect is not thrown away.
    while (::read(settings_.interrupt_fd, drain, sizeof drain) > 0) {
    }
  }
  if (!EnsureConnected(status)) return false;
  kiv::client::CallError error;
  const bool ok = info ? client_.Info(result, &error) : client_.Query(text, result, &error);
  if (ok) return true;
  using kiv::client::Failure;
  if (error.failure == Failure::kInterrupted) {
    err_ << "kivq: interrupted: the reply is not awaited (the server may still carry out the "
            "request)\n";
  } else {
    err_ << "kivq: " << ErrorText(error.text, settings_.style.utf8) << "\n";
  }
  // A usage failure keeps the connection. After the others it is closed, as a late reply could be
  // taken for the answer to the next request; the next Ask then connects anew.
  if (error.failure != Failure::kUsage) client_.Close();
  *status = error.failure == Failure::kUsage ? kExitUsage : kExitFailure;
  return false;
}

bool Shell::Start() {
  Result result;
  int status = 0;
  if (!EnsureConnected(&status)) return false;
  // Reuses the prompt for the address: substr(5) drops "kivq " and the resize below drops the
  // closing "> ".
  std::string greeting = std::string("kivq ") + Version() + ", server " + Prompt(false).substr(5);
  greeting.resize(greeting.size() - 2);  // the prompt's "> "
  if (Ask("", true, &result, &status) && result.kind == Result::Kind::kInfo) {
    greeting += ": " + OneLine(result.info.description, settings_.style.utf8, nullptr);
  } else if (!client_.connected()) {
    return false;
  }
  ui_ << greeting << "\nEnter .help for the commands, .quit or Ctrl+D to leave.\n";
  ui_.flush();
  return true;
}

int Shell::Request(const std::string& text) {
  Result result;
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  if (!Ask(text, false, &result, &status)) return status;
  // Taken before printing, so the time covers the exchange, including a reconnect if one was
  // needed, but not the output.
  const auto took = std::chrono::steady_clock::now() - start;
  const Style style = OutStyle();
  std::size_t width = 0;
  std::ostream& out = Out();
  status = PrintResult(result, style, out, err_, &width);
  out.flush();
  // Tested after the flush, because a write error may show only when buffered data goes out.
  // Without the clear() below, the stream would drop all later results as well.
  if (!out) {
    err_ << "kivq: cannot write the output" << (file_ ? " to " + file_name_ : std::string())
         << "\n";
    out.clear();
  }
  const std::string hint = WideTableHint(width, style);
  // The hint appears once per shell, not once per wide table.
  if (!hint.empty() && !hinted_) {
    hinted_ = true;
    err_ << hint << "\n";
  }
  if (timer_) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Time: %.3f ms\n",
                  std::chrono::duration<double, std::milli>(took).count());
    ui_ << buf;
    ui_.flush();
  }
  return status;
}

int Shell::Tables() {
  Result result;
  int status = 0;
  if (!Ask("select name, type from sqlite_master where type in ('table', 'view') order by name",
           false, &result, &status)) {
    return status;
  }
  if (auto* t = std::get_if<Table>(&result.reply)) {
    std::vector<std::vector<kiv::client::Value>> rows;
    for (std::size_t r = 0; r < t->rows.size(); ++r) {
      const std::string* name = TextAt(*t, r, 0);
      // A row whose name is not text is kept. Error and message replies skip this filter and are
      // printed as they came.
      if (name == nullptr || !IsInternal(*name)) rows.push_back(std::move(t->rows[r]));
    }
    t->rows = std::move(rows);
  }
  Style style = OutStyle();
  // Raw mode prints the exact reply bytes, which would bring the filtered rows back.
  if (style.mode == Mode::kRaw) style.mode = Mode::kTable;
  status = PrintResult(result, style, Out(), err_);
  Out().flush();
  return status;
}

int Shell::Schema(const std::string& name) {
  std::string text = "select sql from sqlite_master where sql is not null";
  if (!name.empty()) {
    // Matching tbl_name as well brings in the indexes and triggers that belong to a table.
    text += " and (name = " + Literal(name) + " or tbl_name = " + Literal(name) + ")";
  }
  Result result;
  int status = 0;
  if (!Ask(text, false, &result, &status)) return status;
  const auto* t = std::get_if<Table>(&result.reply);
  if (t == nullptr) return PrintResult(result, OutStyle(), Out(), err_);
  const Style style = OutStyle();
  std::ostream& out = Out();
  std::size_t shown = 0;
  for (std::size_t r = 0; r < t->rows.size(); ++r) {
    const std::string* sql = TextAt(*t, r, 0);
    if (sql == nullptr || sql->rfind("CREATE TABLE sqlite_", 0) == 0) continue;
    out << (style.terminal ? TerminalSafe(*sql, style.utf8) : *sql) << ";\n";
    ++shown;
  }
  out.flush();
  // Finding nothing is an error only for a given name; .schema on an empty database prints nothing
  // and succeeds.
  if (shown == 0 && !name.empty()) {
    err_ << "kivq: .schema: nothing named " << ErrorText(name, settings_.style.utf8)
         << " in the database\n";
    return kExitErrorReply;
  }
  return kExitOk;
}

int Shell::SetOutput(const std::string& path) {
  if (path.empty()) {
    file_.reset();
    file_name_.clear();
    return kExitOk;
  }
  // The new file is opened before the old one is let go, so a path that cannot be written leaves
  // the current output in force.
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) {
    err_ << "kivq: .output: cannot write " << ErrorText(path, settings_.style.utf8) << ": "
         << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  file_ = std::move(file);
  file_name_ = path;
  return kExitOk;
}

int Shell::ReadFile(const std::string& path, int depth, bool* quit) {
  // Depth starts at 0 and grows by one per nested .read, so depths 0 to 15 open their file and the
  // seventeenth level is refused.
  if (depth >= kMaxReadDepth) {
    err_ << "kivq: .read: files read each other more than " << kMaxReadDepth << " deep\n";
    return kExitUsage;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err_ << "kivq: .read: cannot read " << ErrorText(path, settings_.style.utf8) << ": "
         << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  StatementBuffer buffer;
  int first_failure = kExitOk;
  auto note = [&](int status) {
    // Keeps the first failure while the file runs on: statuses 0, 1, 2 return 1.
    if (first_failure == kExitOk) first_failure = status;
  };
  std::string line;
  while (!*quit && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text;
    switch (buffer.Add(line, &text)) {
      case StatementBuffer::Outcome::kRequest:
        note(Request(text));
        break;
      case StatementBuffer::Outcome::kCommand:
        note(Command(text, depth + 1, quit));
        break;
      case StatementBuffer::Outcome::kMore:
        break;
    }
  }
  if (in.bad()) {
    err_ << "kivq: .read: cannot read " << ErrorText(path, settings_.style.utf8) << "\n";
    note(kExitUsage);
  }
  // A file's last request needs no ";": the end of the file ends it.
  const std::string rest = buffer.Take();
  // After .quit, the unfinished rest is not sent.
  if (!*quit && !rest.empty()) note(Request(rest));
  return first_failure;
}

int Shell::Command(const std::string& line, int depth, bool* quit) {
  const std::size_t space = line.find_first_of(" \t");
  const std::string word = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : Trimmed(line.substr(space));
  const bool utf8 = settings_.style.utf8;
  if (word == ".quit" || word == ".exit") {
    *quit = true;
    return kExitOk;
  }
  if (word == ".help") {
    Out() << kHelp;
    Out().flush();
    return kExitOk;
  }
  // With an argument, .tables and .info fall through to the unknown command message.
  if (word == ".tables" && arg.empty()) return Tables();
  if (word == ".schema") return Schema(arg);
  if (word == ".info" && arg.empty()) {
    Result result;
    int status = 0;
    if (!Ask("", true, &result, &status)) return status;
    status = PrintResult(result, OutStyle(), Out(), err_);
    Out().flush();
    return status;
  }
  if (word == ".mode") {
    Mode mode;
    if (arg.empty()) {
      Out() << ModeName(settings_.style.mode) << "\n";
      return kExitOk;
    }
    if (!ParseMode(arg, &mode) || mode == Mode::kRaw) {
      err_ << "kivq: .mode takes table, line, csv or json, not " << ErrorText(arg, utf8) << "\n";
      return kExitUsage;
    }
    settings_.style.mode = mode;
    return kExitOk;
  }
  if (word == ".timer") {
    if (arg != "on" && arg != "off") {
      err_ << "kivq: .timer takes on or off\n";
      return kExitUsage;
    }
    timer_ = arg == "on";
    return kExitOk;
  }
  if (word == ".read") {
    if (arg.empty()) {
      err_ << "kivq: .read takes a file name\n";
      return kExitUsage;
    }
    return ReadFile(arg, depth, quit);
  }
  if (word == ".output") return SetOutput(arg);
  err_ << "kivq: unknown command " << ErrorText(line, utf8) << " (.help lists the commands)\n";
  return kExitUsage;
}

int Shell::RunText(const std::string& text, bool* quit) {
  const std::string trimmed = Trimmed(text);
  if (!trimmed.empty() && trimmed.front() == '.') return Command(trimmed, 0, quit);
  // Trimming only decides whether this is a command; a request is sent with its blanks intact.
  return Request(text);
}

int Shell::Interactive(LineEditor& editor) {
  StatementBuffer buffer;
  bool quit = false;
  while (!quit) {
    std::string line;
    const LineEditor::Got got = editor.Read(Prompt(buffer.pending()), &line);
    if (got == LineEditor::Got::kEnd) {
      ui_ << "\n";
      // A request still unfinished at the end of input is dropped here, whereas ReadFile sends it.
      break;
    }
    if (got == LineEditor::Got::kInterrupted) {
      buffer.Clear();
      continue;
    }
    editor.Remember(line);
    std::string text;
    switch (buffer.Add(line, &text)) {
      case StatementBuffer::Outcome::kRequest:
        Request(text);
        break;
      case StatementBuffer::Outcome::kCommand:
        Command(text, 0, &quit);
        break;
      case StatementBuffer::Outcome::kMore:
        break;
    }
  }
  ui_.flush();
  return kExitOk;
}

}  // namespace kiv::kivq
