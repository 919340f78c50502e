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
//   kiv5 --help | --version
//   kiv5 --headless --sibling K
//                      internal: worker process K of a server that runs several (siblings.h)
//
// The program takes its settings from kiv5.ini, never from the command line; the options only
// choose how it runs and where the configuration lies. Each mode is one Run... function below
// and one option in AddOptions; a new mode adds both and one branch in main. The exit statuses
// are listed with kExit... below and in docs/configuration.md.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/core/service.h"
#include "server/core/siblings.h"
#include "server/exec/worker_test.h"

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
  app.add_option("--config", options->config_dir,
                 "Read kiv5.ini, kivdao.ini and netlnk2.ini from this directory instead of the "
                 "program's directory");
  // Internal, not shown in --help: how the first of several worker processes starts the others.
  app.add_option("--sibling", options->sibling)->check(CLI::Range(2, 64))->group("");
  app.set_version_flag("--version", std::string("kiv5 ") + KIV_VERSION_TEXT);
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
  TKiv* kiv = new TKiv;
  kiv->ProcessNumber = sibling > 0 ? sibling : 1;
  kiv->ProcessCount = processes;
  Server.store(kiv);
  kiv->Start();
  PrintLine(kiv->StateText());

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

  if (options.sibling > 0 && !options.headless) {
    std::fputs("kiv5: --sibling runs only with --headless\n", stderr);
    return kExitUsage;
  }
  if (!options.self_test.empty() || options.headless) {
    if (!app.remaining().empty()) {
      std::fprintf(stderr, "kiv5: unknown option %s\n", app.remaining().front().c_str());
      return kExitUsage;
    }
  }
  if (!options.self_test.empty()) {
    // A client that goes away mid-reply must not end the run when the transport is configured.
    signal(SIGPIPE, SIG_IGN);
    return KivRunSelfTest(options.self_test);
  }
  if (options.headless) return RunHeadless(options.sibling);
  return kiv::RunWindowModule(argc, argv);
}
