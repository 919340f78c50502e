// kivq: the command-line client of the kiv5 server.
//
// Sends one request (an information request, or a database request from an argument, a file or
// standard input), waits for its reply and prints it as an aligned table, "name = value" lines,
// CSV, JSON or the exact reply bytes; -c runs one or more requests or shell commands in turn;
// without any request on a terminal it is an interactive shell (client/shell.h). Every database
// request carries a user field (client/user_field.h), the login name unless --user names another
// or --no-user sends the bare text. Exit status: 0 for a table, message or information reply, 1
// for an error reply, 2 for a connection or protocol failure (a transport error frame
// included), 64 for a usage error. docs/kivq.md is the manual.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>
#include <CLI/CLI.hpp>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "client/display.h"
#include "client/kiv_client.h"
#include "client/line_editor.h"
#include "client/output.h"
#include "client/shell.h"
#include "client/status_view.h"
#include "shared/password_prompt.h"

namespace {

using kiv::kivq::kExitFailure;
using kiv::kivq::kExitOk;
using kiv::kivq::kExitUsage;

int g_interrupt_write = -1;

void OnSigint(int) {
  const int saved = errno;  // the interrupted call looks at errno afterwards
  if (g_interrupt_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_interrupt_write, &byte, 1);
  }
  errno = saved;
}

// The read end of a pipe that SIGINT writes to; -1 when it cannot be made (Ctrl+C then ends
// kivq, as it does outside the shell).
int CatchInterrupts() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_interrupt_write = p[1];
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait is woken, then sees the pipe
  ::sigaction(SIGINT, &sa, nullptr);
  return p[0];
}

// $KIVQ_HISTORY when set (empty: no history file), else ~/.kivq_history; "" without a home.
std::string HistoryPath() {
  if (const char* path = std::getenv("KIVQ_HISTORY")) return path;
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      dir = pw->pw_dir;
    }
  }
  return dir.empty() ? "" : dir + "/.kivq_history";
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

// What OneRequest sends.
enum class Ask { kQuery, kInfo, kBackup };

// A backup request (its payload is one zero byte: the server chooses where the copy goes) and
// its reply, decoded.
bool Backup(kiv::client::KivClient* client, kiv::client::Result* result,
            kiv::client::CallError* error) {
  kiv::client::ReplyFrame frame;
  return client->Send(kiv::net::kTypeBackup, {0}, nullptr, error) &&
         client->Receive(&frame, error) &&
         kiv::client::KivClient::Decode(std::move(frame), result, error);
}

// One request and its reply, printed; the exit status.
int OneRequest(const kiv::kivq::ShellSettings& s, Ask ask, const std::string& text) {
  kiv::client::KivClient client(s.timeout_ms, 1u << 30, s.security);
  client.set_user(s.user);
  kiv::client::CallError error;
  kiv::client::Result result;
  bool ok = client.Connect(s.host, s.port, &error);
  if (ok) {
    ok = ask == Ask::kInfo     ? client.Info(&result, &error)
         : ask == Ask::kBackup ? Backup(&client, &result, &error)
                               : client.Query(text, &result, &error);
  }
  if (!ok) {
    std::cerr << "kivq: " << kiv::kivq::ErrorText(error.text, s.style.utf8) << "\n";
    return error.failure == kiv::client::Failure::kUsage ? kExitUsage : kExitFailure;
  }
  std::size_t width = 0;
  const int status = kiv::kivq::PrintResult(result, s.style, std::cout, std::cerr, &width);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "kivq: cannot write the reply to standard output\n";
    return kExitFailure;
  }
  if (const std::string hint = kiv::kivq::WideTableHint(width, s.style); !hint.empty()) {
    std::cerr << hint << "\n";
  }
  return status;
}

// kivq --status: the server's status page read and shown for a person. 0 when the server is
// Ready, 1 when the page says it is not, 2 when the page cannot be read.
int ShowStatus(const std::string& host, int port, int timeout_ms) {
  const std::string where = host + ":" + std::to_string(port);
  httplib::Client client(host, port);
  client.set_connection_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  client.set_read_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  client.set_write_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  auto res = client.Get("/metrics");
  if (!res) {
    std::cerr << "kivq: cannot read the status page at " << where << ": "
              << httplib::to_string(res.error()) << " error"
              << " (is [Status] Listen=1 in the server's kiv5.ini? see docs/operations.md)\n";
    return kExitFailure;
  }
  if (res->status != 200) {
    std::cerr << "kivq: the status page at " << where << " answered HTTP " << res->status << "\n";
    return kExitFailure;
  }
  const auto samples = kiv::kivq::ParseMetrics(res->body);
  if (samples.count("kiv5_ready") == 0) {
    std::cerr << "kivq: " << where << " is not a kiv5 status page\n";
    return kExitFailure;
  }
  std::cout << kiv::kivq::FormatStatus(samples, where);
  std::cout.flush();
  return samples.at("kiv5_ready") == 1 ? kExitOk : kiv::kivq::kExitErrorReply;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the character classification follows the user's locale: numbers keep their "." .
  std::setlocale(LC_CTYPE, "");
  CLI::App app{
      "kivq - the client of a kiv5 server: one request and its reply, or a shell.\n\n"
      "The request is the REQUEST argument, each -c TEXT in turn, the contents of -f FILE, or\n"
      "standard input; --info asks which database the server serves instead, --backup for an\n"
      "online backup into the server's backup directory, --status for its status page. Without\n"
      "any of them on a terminal, kivq is an interactive shell (.help lists its commands). A\n"
      "database request begins with select, with, explain, stored, update, delete, insert or "
      "script:\n"
      "  kivq \"select * from param\"\n"
      "  kivq --user ann \"update item set price = 2 where id = 1\"\n"
      "  kivq -c \".mode csv\" -c \"stored item_list\"\n"
      "  kivq -f build.sql            (a file holding \"script\" and statements between GO lines)\n"
      "  echo \"stored item_list\" | kivq --csv\n\n"
      "Exit status: 0 table, message or information reply; 1 error reply; 2 connection or\n"
      "protocol failure (also a transport error such as a refused request); 64 usage error.",
      "kivq"};
  std::string request;
  std::string file;
  std::vector<std::string> commands;
  bool info = false;
  bool backup = false;
  bool status = false;
  int status_port = 7406;
  std::string host = kiv::client::kDefaultHost;
  int port = kiv::client::kDefaultPort;
  std::string user_text;
  bool no_user = false;
  bool csv = false, json = false, raw = false, line = false;
  double timeout_s = 30;
  bool tls = false;
  bool insecure = false;
  std::string ca_file, cert_file, key_file, login;

  app.set_version_flag("--version", std::string("kivq ") + kiv::kivq::Version(),
                       "print the version and exit");
  auto* req_opt = app.add_option("REQUEST", request, "the request text");
  auto* cmd_opt = app.add_option("-c,--command", commands,
                                 "a request, or a shell command beginning with \".\"; may be "
                                 "given again: each runs in turn, up to the first that fails")
                      ->allow_extra_args(false);
  auto* file_opt =
      app.add_option("-f,--file", file, "read the request text from FILE (\"-\": standard input)");
  auto* info_opt = app.add_flag("--info", info, "information request: which database is served");
  auto* backup_opt = app.add_flag(
      "--backup", backup,
      "ask the server for an online backup of its database, written into its own backup "
      "directory under a name it chooses and prints (only when its kiv5.ini allows it)");
  auto* status_opt = app.add_flag("--status", status,
                                  "show the server's status page (its [Status] listener, "
                                  "--status-port) for a person: requests, queue, connections");
  app.add_option("--status-port", status_port, "the status page's TCP port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  for (CLI::Option* o : {req_opt, file_opt, info_opt, cmd_opt, backup_opt}) {
    status_opt->excludes(o);
  }
  req_opt->excludes(file_opt)->excludes(info_opt)->excludes(cmd_opt)->excludes(backup_opt);
  file_opt->excludes(info_opt)->excludes(cmd_opt)->excludes(backup_opt);
  info_opt->excludes(cmd_opt)->excludes(backup_opt);
  cmd_opt->excludes(backup_opt);
  app.add_option("--host", host, "server host name or address")->capture_default_str();
  app.add_option("-p,--port", port, "server TCP port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  auto* user_opt = app.add_option("-u,--user", user_text,
                                  "user name sent in the 10-byte user field (1 to 10 bytes; "
                                  "default: the login name); the server's user protocol shows it");
  auto* no_user_opt = app.add_flag("--no-user", no_user,
                                   "send the bare text without a user field, as old clients do "
                                   "(the server misreads some texts then; for testing)");
  user_opt->excludes(info_opt)->excludes(no_user_opt);
  no_user_opt->excludes(info_opt);
  auto* csv_opt = app.add_flag("--csv", csv, "print a table as CSV (RFC 4180, header line first)");
  auto* json_opt = app.add_flag("--json", json, "print the reply as one JSON object");
  auto* line_opt = app.add_flag("--line", line, "print each value as a \"name = value\" line");
  auto* raw_opt =
      app.add_flag("--raw", raw, "write the exact reply bytes to standard output, undecoded");
  csv_opt->excludes(json_opt)->excludes(raw_opt)->excludes(line_opt);
  json_opt->excludes(raw_opt)->excludes(line_opt);
  line_opt->excludes(raw_opt);
  app.add_flag("--tls", tls,
               "connect with TLS, checking the server's certificate against the system's "
               "trusted CAs (or --ca) and the host name");
  app.add_option("--ca", ca_file,
                 "trust the CAs of this PEM file for the server's certificate "
                 "(implies --tls)");
  app.add_flag("--insecure", insecure,
               "TLS without any check of the server's certificate (implies --tls); anybody on "
               "the way can read and change the traffic: for tests only");
  app.add_option("--cert", cert_file, "present this client certificate (PEM; implies --tls)");
  app.add_option("--key", key_file, "the key of --cert (PEM; default: in the --cert file)");
  app.add_option("--login", login,
                 "log in as this user; the password comes from $KIVQ_PASSWORD, else it is "
                 "asked for on the terminal without echo, else read from standard input's "
                 "first line");
  auto* timeout_opt = app.add_option("-t,--timeout", timeout_s,
                                     "seconds to wait for connecting and for the reply (--backup: "
                                     "600 unless given)")
                          ->check(CLI::Range(0.001, 86400.0))
                          ->capture_default_str();
  app.footer(
      "Output defaults to an aligned table; a message reply prints its text (\"All Ok\").\n"
      "See docs/kivq.md.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  kiv::kivq::ShellSettings s;
  s.host = host;
  s.port = static_cast<std::uint16_t>(port);
  if (backup && timeout_opt->count() == 0) timeout_s = 600;
  s.timeout_ms = static_cast<int>(std::ceil(timeout_s * 1000));
  if (user_opt->count() > 0) {
    if (user_text.empty() || user_text.size() > kiv::client::kUserFieldSize) {
      std::cerr << "kivq: --user takes 1 to 10 bytes\n";
      return kExitUsage;
    }
    s.user = kiv::client::UserField::Named(user_text);
  } else if (no_user) {
    s.user = kiv::client::UserField::None();
  }
  s.security.tls = tls || insecure || !ca_file.empty() || !cert_file.empty();
  s.security.insecure = insecure;
  s.security.ca_file = ca_file;
  s.security.cert_file = cert_file;
  s.security.key_file = key_file;
  if (!login.empty()) {
    s.security.login_user = login;
    if (const char* pw = std::getenv("KIVQ_PASSWORD"); pw != nullptr) {
      s.security.password = pw;
    } else if (!kiv::ReadPassword("Password for " + login + ": ", &s.security.password)) {
      std::cerr << "kivq: no password for --login\n";
      return kExitUsage;
    }
  }
  using kiv::kivq::Mode;
  s.style.mode = csv    ? Mode::kCsv
                 : json ? Mode::kJson
                 : raw  ? Mode::kRaw
                 : line ? Mode::kLine
                        : Mode::kTable;
  s.style.utf8 = kiv::kivq::LocaleIsUtf8();
  s.style.terminal = ::isatty(STDOUT_FILENO) == 1;
  s.style.columns = s.style.terminal ? kiv::kivq::TerminalColumns(STDOUT_FILENO) : 0;

  if (!commands.empty()) {
    kiv::kivq::Shell shell(s, std::cout, std::cerr, std::cerr);
    bool quit = false;
    for (const std::string& text : commands) {
      const int status = shell.RunText(text, &quit);
      if (status != kExitOk || quit) return status;
    }
    return kExitOk;
  }

  if (status) return ShowStatus(host, status_port, s.timeout_ms);
  if (backup) return OneRequest(s, Ask::kBackup, "");
  const bool from_stdin = !info && req_opt->count() == 0 && (file_opt->count() == 0 || file == "-");
  if (from_stdin && file_opt->count() == 0 && ::isatty(STDIN_FILENO) == 1) {
    if (raw) {
      std::cerr << "kivq: --raw writes reply bytes and needs a request (REQUEST, -c, -f or "
                   "standard input), not the shell\n";
      return kExitUsage;
    }
    s.interrupt_fd = CatchInterrupts();
    // Prompts and greetings go where a person sees them, also when results go to a file.
    const bool out_is_tty = s.style.terminal;
    FILE* ui_file = out_is_tty ? stdout : stderr;
    kiv::kivq::Shell shell(s, std::cout, std::cerr, out_is_tty ? std::cout : std::cerr);
    if (!shell.Start()) return kExitFailure;
    kiv::kivq::LineEditor editor(stdin, ui_file, stderr, HistoryPath());
    return shell.Interactive(editor);
  }

  if (!info && req_opt->count() == 0) {
    bool ok = false;
    if (!from_stdin) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cerr << "kivq: cannot read " << kiv::kivq::ErrorText(file, s.style.utf8) << "\n";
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
  if (!info && request.empty()) {
    std::cerr << "kivq: no request text (give REQUEST, -c TEXT, -f FILE or standard input; see "
                 "--help)\n";
    return kExitUsage;
  }
  return OneRequest(s, info ? Ask::kInfo : Ask::kQuery, request);
}
