// kiv5: the request server's program entry.
//
//   kiv5               opens the operator's window (builds with the window only)
//   kiv5 --headless    runs the controller without a window until SIGINT or SIGTERM
//   kiv5 --self-test single|cycle|ext
//                      runs one built-in self-test without a window and exits (docs/selftest.md)
//   kiv5 --help | --version
//
// The program takes its settings from kiv5.ini beside itself, never from the command line; the
// options only choose how it runs. Each mode is one Run... function below and one option in
// AddOptions; a new mode adds both and one branch in main.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "server/core/kiv.h"
#include "server/exec/worker_test.h"

#ifdef KIV_WITH_UI
#include "server/ui/run_window.h"
#endif

namespace {

struct Options {
  bool headless = false;
  std::string self_test;
};

void AddOptions(CLI::App& app, Options* options) {
  app.add_flag("--headless", options->headless,
               "Run the server without a window until SIGINT or SIGTERM");
  app.add_option("--self-test", options->self_test,
                 "Run a built-in self-test without a window and exit: 0 when every run opened "
                 "the database and classified its request, 1 otherwise")
      ->check(CLI::IsMember({"single", "cycle", "ext"}));
  app.set_version_flag("--version", std::string("kiv5 ") + KIV_VERSION_TEXT);
}

// Writes `text` and a line end to standard output at once, so whoever watches the program sees
// the line as soon as it is printed.
void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Starts the controller, reports the state it reached, waits for SIGINT or SIGTERM and stops it.
// The two signals are blocked before any thread exists, so every later thread inherits the mask
// and the signal is taken here by sigwait: no work happens in a signal handler.
int RunHeadless() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::fputs("kiv5: cannot block SIGINT and SIGTERM\n", stderr);
    return 1;
  }
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  TKiv* kiv = new TKiv;
  Server.store(kiv);
  kiv->Start();
  PrintLine(kiv->StateText());

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }

  kiv->Stop();
  Server.store(nullptr);
  delete kiv;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kiv5: request server for one database"};
  Options options;
  AddOptions(app, &options);
#ifdef KIV_WITH_UI
  // The window's toolkit takes options of its own (for example -platform); they pass through.
  app.allow_extras();
#endif
  CLI11_PARSE(app, argc, argv);

  if (!options.self_test.empty()) {
    // A client that goes away mid-reply must not end the run when the transport is configured.
    signal(SIGPIPE, SIG_IGN);
    return KivRunSelfTest(options.self_test);
  }
  if (options.headless) {
    if (!app.remaining().empty()) {
      std::fprintf(stderr, "kiv5: unknown option %s\n", app.remaining().front().c_str());
      return 2;
    }
    return RunHeadless();
  }
#ifdef KIV_WITH_UI
  return RunWindow(argc, argv);
#else
  std::fputs(
      "kiv5: this build has no window; run \"kiv5 --headless\" to start the server without "
      "one\n",
      stderr);
  return 2;
#endif
}
