// Shell: kivq's interactive shell and its commands, and the requests of -c.
//
// The shell reads lines from the LineEditor, gathers them into requests (StatementBuffer), sends
// each over its own connection and prints the reply in the mode in force; lines beginning with
// "." are its commands (.tables, .schema, .mode, .timer, .read, .output, .info, .help, .quit,
// .exit; docs/kivq.md). A failing request or command prints its reason on the error stream in
// one line and the shell goes on.
//
// The connection is opened when first needed and opened again, without a word, when the server
// has closed it in between (its idle timeout). A request interrupted while it waits (the
// interrupt descriptor, written by the SIGINT handler) loses its reply; the connection is closed
// and the next request opens a new one.
//
// Owns its client and its .output file; one thread.
#ifndef KIV_CLIENT_SHELL_H_
#define KIV_CLIENT_SHELL_H_

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "client/kiv_client.h"
#include "client/line_editor.h"
#include "client/output.h"
#include "client/statements.h"

namespace kiv::kivq {

struct ShellSettings {
  std::string host = kiv::client::kDefaultHost;
  std::uint16_t port = kiv::client::kDefaultPort;
  int timeout_ms = 30000;
  kiv::client::UserField user = kiv::client::UserField::Login();
  // For standard output (style.terminal: it is a terminal, whose width is asked anew for each
  // result); a .output file gets the same mode, as a plain file.
  Style style;
  int interrupt_fd = -1;  // readable after Ctrl+C (see KivClient::set_interrupt_fd); -1 none
  kiv::client::Security security;  // TLS and login
};

// The version printed by --version and the shell's greeting.
const char* Version();

class Shell {
 public:
  // Results go to `out` (standard output), errors to `err`; `ui` receives what only a person
  // reads: the greeting and the timer lines.
  Shell(ShellSettings settings, std::ostream& out, std::ostream& err, std::ostream& ui);

  // Connects and greets (the version, the server and its database). False, with the reason on
  // the error stream, when the server cannot be reached.
  bool Start();

  // Reads lines until .quit, .exit or the end of the input (Ctrl+D). Returns 0.
  int Interactive(LineEditor& editor);

  // One text of -c: a command when it begins with ".", else a request sent as it is. Returns its
  // exit status (0, 1 an error reply, 2 no reply, 64 a bad command); *quit is set by .quit.
  int RunText(const std::string& text, bool* quit);

 private:
  int Request(const std::string& text);
  int Command(const std::string& line, int depth, bool* quit);
  int ReadFile(const std::string& path, int depth, bool* quit);
  int Tables();
  int Schema(const std::string& name);
  int SetOutput(const std::string& path);
  // Sends `text` and decodes the reply; false (reason on the error stream) without a reply.
  bool Ask(const std::string& text, bool info, kiv::client::Result* result, int* status);
  bool EnsureConnected(int* status);
  std::ostream& Out();
  Style OutStyle() const;
  std::string Prompt(bool continuation) const;

  ShellSettings settings_;
  std::ostream& out_;
  std::ostream& err_;
  std::ostream& ui_;
  kiv::client::KivClient client_;
  std::unique_ptr<std::ofstream> file_;  // .output FILE
  std::string file_name_;
  bool timer_ = false;
  bool hinted_ = false;
};

}  // namespace kiv::kivq

#endif  // KIV_CLIENT_SHELL_H_
