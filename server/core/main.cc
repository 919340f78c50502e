// kiv5: the request server's program entry.
//
//   kiv5               opens the operator's window, which lives in the module kiv5window.so
//                      (the program itself never links Qt)
//   kiv5 --headless    runs the controller without a window until SIGINT or SIGTERM; SIGHUP
//                      re-reads the log levels and goes on
//   kiv5 --self-test single|cycle|ext
//                      runs one built-in self-test without a window and exits (docs/selftest.md)
//   kiv5 --config DIR  (with any of the above) reads kiv5.ini, kivdao.ini and netlnk2.ini from
//                      DIR instead of the program's directory
//   kiv5 --backup FILE [--force]
//                      copies the configured database to FILE while a server may be running on
//                      it, and exits (server/core/backup.h lists the exit statuses)
//   kiv5 --add-user NAME [--read-only]
//                      adds the user NAME to the user list file that netlnk2.ini names (or
//                      gives NAME a new password), asking for the password without echo
//   kiv5 --help | --version
//
// The program takes its settings from kiv5.ini, never from the command line; the options only
// choose how it runs and where the configuration lies. Each mode is one Run... function below
// and one option in AddOptions; a new mode adds both and one branch in main. The exit statuses
// are listed with kExit... below and in docs/configuration.md.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "server/core/backup.h"
#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/core/service.h"
#include "server/exec/worker_test.h"
#include "shared/ini_file.h"
#include "shared/password_prompt.h"
#include "shared/sys.h"
#include "transport/user_list.h"

namespace {

// Exit statuses of --headless (the window and the self-tests have their own).
constexpr int kExitStopped = 0;   // stopped by SIGINT or SIGTERM after "Ready"
constexpr int kExitFailure = 1;   // the signals could not be set up
constexpr int kExitUsage = 2;     // a bad option or configuration directory
constexpr int kExitNotReady = 3;  // the start ended "Not ready"
constexpr int kExitOnlyTest = 4;  // the start ended "Only test": no client can reach the server

struct Options {
  bool headless = false;
  std::string self_test;
  std::string config_dir;
  std::string backup_file;
  bool force = false;
  std::string add_user;
  bool read_only = false;
};

void AddOptions(CLI::App& app, Options* options) {
  app.add_flag("--headless", options->headless,
               "Run the server without a window until SIGINT or SIGTERM (SIGHUP re-reads the "
               "log levels); exits 3 when the start ends \"Not ready\", 4 when \"Only test\"");
  app.add_option("--self-test", options->self_test,
                 "Run a built-in self-test without a window and exit: 0 when every run opened "
                 "the database and classified its request, 1 otherwise")
      ->check(CLI::IsMember({"single", "cycle", "ext"}));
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
//  4. "Ready": the service manager is told READY=1; each SIGHUP re-reads the log levels
//     (RELOADING=1, then READY=1 again); SIGINT or SIGTERM end the wait (STOPPING=1);
//  5. the controller is stopped (the stop lines are written) and released.
int RunHeadless() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    std::fputs("kiv5: cannot block SIGINT, SIGTERM and SIGHUP\n", stderr);
    return kExitFailure;
  }
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  TKiv* kiv = new TKiv;
  Server.store(kiv);
  kiv->Start();
  PrintLine(kiv->StateText());

  int status = kExitStopped;
  if (kiv->Status(0) != 1) {
    ReportFailedStart(*kiv);
    status = kiv->Status(0) == 0 ? kExitOnlyTest : kExitNotReady;
  } else {
    kiv::NotifyServiceManager("READY=1\nSTATUS=Ready");
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) != 0) continue;
      if (signal_number != SIGHUP) break;
      kiv::NotifyServiceManager("RELOADING=1");
      kiv->ReloadLogSettings();
      kiv::NotifyServiceManager("READY=1\nSTATUS=Ready");
    }
    kiv::NotifyServiceManager("STOPPING=1");
  }

  kiv->Stop();
  Server.store(nullptr);
  delete kiv;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kiv5: request server for one database"};
  Options options;
  AddOptions(app, &options);
  // The window's toolkit takes options of its own (for example -platform); they pass through.
  app.allow_extras();
  CLI11_PARSE(app, argc, argv);

  // Before anything is loaded and before any thread exists (setenv is not thread-safe).
  std::string error;
  if (!kiv::SelectConfigDir(options.config_dir, &error)) {
    std::fprintf(stderr, "kiv5: %s\n", error.c_str());
    return kExitUsage;
  }

  if (!options.add_user.empty()) return RunAddUser(options);
  if (!options.self_test.empty() || options.headless || !options.backup_file.empty()) {
    if (!app.remaining().empty()) {
      std::fprintf(stderr, "kiv5: unknown option %s\n", app.remaining().front().c_str());
      return kExitUsage;
    }
  }
  if (!options.backup_file.empty()) return kiv::RunBackup(options.backup_file, options.force);
  if (!options.self_test.empty()) {
    // A client that goes away mid-reply must not end the run when the transport is configured.
    signal(SIGPIPE, SIG_IGN);
    return KivRunSelfTest(options.self_test);
  }
  if (options.headless) return RunHeadless();
  return kiv::RunWindowModule(argc, argv);
}
