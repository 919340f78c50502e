// kiv5: the request server's program entry.
//
//   kiv5               opens the operator's window, which lives in the module kiv5window.so
//                      (the program itself never links Qt)
//   kiv5 --headless    runs the controller without a window until SIGINT or SIGTERM; SIGHUP
//                      re-reads the log levels and goes on
//   kiv5 --self-test single|cycle|ext
//                      runs one built-in self-test without a window and exits (docs/selftest.md)
//   kiv5 --check-config
//                      reads kiv5.ini, kivdao.ini and netlnk2.ini, prints the settings in force
//                      and every problem, and exits 1 when one of them is an error, else 0
//   kiv5 --config DIR  (with any of the above) reads kiv5.ini, kivdao.ini and netlnk2.ini from
//                      DIR instead of the program's directory
//   kiv5 --backup FILE [--force]
//                      copies the configured database to FILE while a server may be running on
//                      it, and exits (server/core/backup.h lists the exit statuses)
//   kiv5 --add-user NAME [--read-only]
//                      adds the user NAME to the user list file that netlnk2.ini names (or
//                      gives NAME a new password), asking for the password without echo
//   kiv5 --help | --version
//   kiv5 --headless --sibling K
//                      internal: worker process K of a server that runs several (siblings.h)
//
// Every start (window, headless, self-test) first checks the three files: a value that cannot be
// used ends the program with status 2 and one line per problem on standard error, before
// anything is loaded. An option the program does not know ends it with the usage text and
// status 64, in every mode; only the window mode passes the toolkit's own options on.
//
// The program takes its settings from kiv5.ini, never from the command line; the options only
// choose how it runs and where the configuration lies. Each mode is one Run... function below
// and one option in AddOptions; a new mode adds both and one branch in main. The exit statuses
// are listed with kExit... below and in docs/configuration.md.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/core/backup.h"
#include "server/core/config_check.h"
#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/core/service.h"
#include "server/core/siblings.h"
#include "server/exec/data_worker.h"
#include "server/exec/worker_test.h"
#include "shared/ini_file.h"
#include "shared/password_prompt.h"
#include "shared/sys.h"
#include "transport/user_list.h"

namespace {

// Exit statuses of --headless (the window and the self-tests have their own).
constexpr int kExitStopped = 0;   // stopped by SIGINT or SIGTERM after "Ready"
constexpr int kExitFailure = 1;   // the signals could not be set up
constexpr int kExitUsage = 2;     // a bad configuration directory or an unusable setting
constexpr int kExitNotReady = 3;  // the start ended "Not ready"
constexpr int kExitOnlyTest = 4;  // the start ended "Only test": no client can reach the server
// An option the program does not know, or a bad value of one (every mode).
constexpr int kExitBadOption = 64;
// --check-config: a setting cannot be used.
constexpr int kExitCheckFailed = 1;

struct Options {
  bool headless = false;
  bool check_config = false;
  std::string self_test;
  std::string config_dir;
  std::string backup_file;
  bool force = false;
  std::string add_user;
  bool read_only = false;
  int sibling = 0;  // internal: the number of a further worker process (siblings.h)
};

void AddOptions(CLI::App& app, Options* options) {
  app.add_flag("--headless", options->headless,
               "Run the server without a window until SIGINT or SIGTERM (SIGHUP re-reads the "
               "log levels); exits 3 when the start ends \"Not ready\", 4 when \"Only test\"");
  app.add_option("--self-test", options->self_test,
                 "Run a built-in self-test without a window and exit: 0 when every run opened "
                 "the database and classified its request, 1 otherwise")
      ->check(CLI::IsMember({"single", "cycle", "ext"}));
  app.add_flag("--check-config", options->check_config,
               "Read kiv5.ini, kivdao.ini and netlnk2.ini, print the settings in force and every "
               "problem, and exit: 0 when none stops a start, 1 otherwise");
  app.add_option("--config", options->config_dir,
                 "Read kiv5.ini, kivdao.ini and netlnk2.ini from this directory instead of the "
                 "program's directory");
  app.add_option("--backup", options->backup_file,
                 "Copy the configured database to this new file, also while the server runs on "
                 "it, check the copy and exit (0 written; docs/operations.md lists the others)")
      ->excludes("--headless")
      ->excludes("--self-test");
  app.add_flag("--force", options->force, "With --backup: replace the file when it exists")
      ->needs("--backup");
  app.add_option("--add-user", options->add_user,
                 "Add this user to the user list file of netlnk2.ini ([Login] Users), or give "
                 "the user a new password; the password is asked for without echo (or read "
                 "from standard input's first line when there is no terminal)");
  app.add_flag("--read-only", options->read_only,
               "With --add-user: the user may only read (no edits, no scripts)");
  // Internal, not shown in --help: how the first of several worker processes starts the others.
  app.add_option("--sibling", options->sibling)->check(CLI::Range(2, 64))->group("");
  app.set_version_flag("--version", std::string("kiv5 ") + KIV_VERSION_TEXT);
}

// kiv5 --add-user: writes the user's entry (a SCRAM verifier, never the password) to the user
// list file that netlnk2.ini in the configuration directory names. A running server reads the
// list when its transport starts.
int RunAddUser(const Options& options) {
  kiv::IniFile ini(kiv::sys::ConfigDir() + "netlnk2.ini");
  ini.Load();
  std::string path = ini.ReadString("Login", "Users", "");
  if (path.empty()) {
    std::fprintf(stderr,
                 "kiv5: netlnk2.ini in %s names no user list: set Users in its section Login\n",
                 kiv::sys::ConfigDir().c_str());
    return kExitUsage;
  }
  if (path[0] != '/') path = kiv::sys::ProgramDir() + path;
  std::string password;
  std::string again;
  if (!kiv::ReadPassword("Password for " + options.add_user + ": ", &password)) {
    std::fputs("kiv5: no password given\n", stderr);
    return kExitUsage;
  }
  if (kiv::CanPrompt()) {
    if (!kiv::ReadPassword("Again: ", &again) || again != password) {
      std::fputs("kiv5: the passwords differ; nothing changed\n", stderr);
      return kExitUsage;
    }
  }
  std::string error;
  if (!kiv::net::UserList::AddUser(path, options.add_user, password, options.read_only, 4096,
                                   &error)) {
    std::fprintf(stderr, "kiv5: %s\n", error.c_str());
    return kExitUsage;
  }
  std::printf("User %s written to %s%s\n", options.add_user.c_str(), path.c_str(),
              options.read_only ? " (read-only)" : "");
  return kExitStopped;
}

// Writes `text` and a line end to standard output at once, so whoever watches the program sees
// the line as soon as it is printed.
void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Says on standard output that the start made a new, empty database, with its full path, so that
// a mistyped path is seen at once.
void ReportCreatedDatabase(const TKiv& kiv) {
  TKivCollection* registry = kiv.Registry();
  const TKivDataWorker* worker = registry != nullptr ? registry->DataWorker() : nullptr;
  const TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (worker != nullptr && cfg != nullptr && worker->CreatedDatabase())
    PrintLine("kiv5: created a new, empty database: " + cfg->DBConnect.DB);
}

// Says on standard error why the start did not reach "Ready", for whoever started the program
// (systemd keeps it in the journal).
void ReportFailedStart(const TKiv& kiv) {
  TKivCollection* registry = kiv.Registry();
  const TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  std::string why = kiv.PendingErrorText();
  if (kiv.Status(0) == 0 && cfg != nullptr && !cfg->Net) {
    why = "the network is switched off (Net=0 in the section Sets of " + cfg->KivWCFG_.IniPath +
          "); such a server serves no client, only its self-tests (kiv5 --self-test)";
  } else if (why.empty()) {
    why = "no cause was recorded";
  }
  std::string text =
      std::string("kiv5: the server is \"") + kiv.StateText() + "\", not \"Ready\": " + why;
  if (cfg != nullptr) text += "; error log " + cfg->KivWCFG_.ELogPath;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The headless run, as a service manager sees it:
//  1. SIGINT, SIGTERM and SIGHUP are blocked before any thread exists, so every later thread
//     inherits the mask and the signals are taken here by sigwait: no work happens in a handler;
//  2. the controller starts and its state goes to standard output as one line;
//  3. a start that did not reach "Ready" says why on standard error and goes to step 5 with
//     kExitNotReady or kExitOnlyTest: a server no client can reach must not look like a running
//     service;
//  4. "Ready": the further worker processes are started (siblings.h), the service manager is told
//     READY=1; each SIGHUP re-reads the log levels, here and in every sibling (RELOADING=1, then
//     READY=1 again); SIGINT or SIGTERM end the wait (STOPPING=1);
//  5. the siblings are stopped, then the controller (the stop lines are written) and released.
// A sibling (`sibling` > 0) runs the same way without siblings of its own.
int RunHeadless(int sibling) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    std::fputs("kiv5: cannot block SIGINT, SIGTERM, SIGHUP and SIGCHLD\n", stderr);
    return kExitFailure;
  }
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  const std::int32_t processes = kiv::ProcessesToRun();
  if (sibling == 0) kiv::PrepareProcesses(processes);
  TKiv* kiv = new TKiv;
  kiv->ProcessNumber = sibling > 0 ? sibling : 1;
  kiv->ProcessCount = processes;
  Server.store(kiv);
  kiv->Start();
  PrintLine(kiv->StateText());
  ReportCreatedDatabase(*kiv);

  int status = kExitStopped;
  std::unique_ptr<kiv::TKivSiblings> siblings;
  if (kiv->Status(0) != 1) {
    ReportFailedStart(*kiv);
    status = kiv->Status(0) == 0 ? kExitOnlyTest : kExitNotReady;
  } else {
    if (sibling == 0) siblings = kiv::StartSiblings(kiv, processes);
    kiv::NotifyServiceManager("READY=1\nSTATUS=Ready");
    for (;;) {
      const int signal_number = kiv::WaitForSignal(signals, siblings.get());
      if (signal_number != SIGHUP) break;
      kiv::NotifyServiceManager("RELOADING=1");
      kiv->ReloadLogSettings();
      if (siblings) siblings->Signal(SIGHUP);
      kiv::NotifyServiceManager("READY=1\nSTATUS=Ready");
    }
    kiv::NotifyServiceManager("STOPPING=1");
    kiv::StopSiblings(&signals, siblings.get());
  }

  kiv->Stop();
  Server.store(nullptr);
  delete kiv;
  if (sibling == 0) kiv::EndProcesses();
  return status;
}

// The window toolkit's own command-line options, which the window mode passes on (Qt's
// QGuiApplication and QApplication options); true in *takes_value for one followed by a value.
bool IsToolkitOption(const std::string& arg, bool* takes_value) {
  static const char* const kWithValue[] = {"-platform",
                                           "-platformpluginpath",
                                           "-platformtheme",
                                           "-plugin",
                                           "-qwindowgeometry",
                                           "-qwindowicon",
                                           "-qwindowtitle",
                                           "-session",
                                           "-display",
                                           "-geometry",
                                           "-style",
                                           "-stylesheet",
                                           "-name",
                                           "-title",
                                           "-visual",
                                           "-ncols",
                                           "-cmap",
                                           "-fn",
                                           "-font",
                                           "-bg",
                                           "-background",
                                           "-fg",
                                           "-foreground",
                                           "-btn",
                                           "-button",
                                           "-im",
                                           "-inputstyle"};
  static const char* const kAlone[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
  *takes_value = false;
  for (const char* o : kAlone)
    if (arg == o) return true;
  for (const char* o : kWithValue) {
    if (arg == o) {
      *takes_value = true;
      return true;
    }
    // "-style=fusion"
    if (arg.size() > std::strlen(o) && arg.compare(0, std::strlen(o), o) == 0 &&
        arg[std::strlen(o)] == '=')
      return true;
  }
  return arg.rfind("-qmljsdebugger=", 0) == 0;
}

// What is wrong with the arguments left over after the options: one that is not for the
// toolkit (or, outside the window mode, any one), or a toolkit option without its value; empty
// when nothing is.
std::string UnknownArgument(const std::vector<std::string>& rest, bool window) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    bool takes_value = false;
    if (!window || !IsToolkitOption(rest[i], &takes_value)) {
      return "unknown option or argument " + rest[i];
    }
    if (takes_value && ++i == rest.size()) return "the option " + rest[i - 1] + " needs a value";
  }
  return {};
}

int Usage(const CLI::App& app, const std::string& why) {
  std::fprintf(stderr, "kiv5: %s\n%s", why.c_str(), app.help().c_str());
  return kExitBadOption;
}

// Checks the settings before a start: every value that cannot be read and every warning but an
// absent file go to standard error (a missing file or directory is left to the start, which
// records its own error for it); false when a value cannot be read.
bool SettingsUsable() {
  const kiv::config::Report report =
      kiv::config::Check(kiv::sys::ConfigDir(), kiv::sys::ProgramDir());
  for (const kiv::config::Problem& p : kiv::config::StartProblems(report)) {
    std::fprintf(stderr, "kiv5: %s%s\n", p.error ? "" : "warning: ", p.text.c_str());
  }
  if (report.StopsStart()) {
    std::fprintf(stderr,
                 "kiv5: not started: a setting cannot be used (kiv5 --check-config "
                 "lists them all)\n");
  }
  std::fflush(stderr);
  return !report.StopsStart();
}

// kiv5 --check-config.
int RunCheckConfig() {
  const kiv::config::Report report =
      kiv::config::Check(kiv::sys::ConfigDir(), kiv::sys::ProgramDir());
  std::printf("Files:\n");
  for (const std::string& f : report.files) std::printf("  %s\n", f.c_str());
  std::printf("Settings in force:\n");
  for (const kiv::config::Setting& s : report.settings) {
    std::printf("  %s [%s] %s=%s%s\n", s.file.c_str(), s.section.c_str(), s.key.c_str(),
                s.value.c_str(), s.from_file ? "" : " (default)");
  }
  if (report.problems.empty()) {
    std::printf("No problems.\n");
  } else {
    std::printf("Problems:\n");
    for (const kiv::config::Problem& p : report.problems)
      std::printf("  %s: %s\n", p.error ? "error" : "warning", p.text.c_str());
  }
  std::fflush(stdout);
  return report.HasErrors() ? kExitCheckFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kiv5: request server for one database"};
  Options options;
  AddOptions(app, &options);
  // The window's toolkit takes options of its own (for example -platform): they are left over
  // here and checked below.
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", (std::string("kiv5 ") + KIV_VERSION_TEXT).c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Usage(app, e.what());
  }
  const int modes = options.headless + !options.self_test.empty() + options.check_config +
                    !options.backup_file.empty() + !options.add_user.empty();
  if (modes > 1)
    return Usage(app,
                 "--headless, --self-test, --check-config, --backup and --add-user exclude each "
                 "other");
  const std::string unknown = UnknownArgument(app.remaining(), modes == 0);
  if (!unknown.empty()) return Usage(app, unknown);

  // Before anything is loaded and before any thread exists (setenv is not thread-safe).
  std::string error;
  if (!kiv::SelectConfigDir(options.config_dir, &error)) {
    std::fprintf(stderr, "kiv5: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.check_config) return RunCheckConfig();
  if (!options.add_user.empty()) return RunAddUser(options);
  if (!SettingsUsable()) return kExitUsage;
  if (!options.backup_file.empty()) return kiv::RunBackup(options.backup_file, options.force);
  if (options.sibling > 0 && !options.headless) {
    std::fputs("kiv5: --sibling runs only with --headless\n", stderr);
    return kExitUsage;
  }
  if (!options.self_test.empty()) {
    // Its lines go to standard output: a reader that goes away (kiv5 --self-test cycle | head)
    // must not end the run between a request and its result file.
    signal(SIGPIPE, SIG_IGN);
    return KivRunSelfTest(options.self_test);
  }
  if (options.headless) return RunHeadless(options.sibling);
  return kiv::RunWindowModule(argc, argv);
}
