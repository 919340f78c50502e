#include "server/ui/run_window.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "server/core/kiv.h"
#include "server/core/siblings.h"

#include "server/ui/form_main.h"
#include "server/ui/form_model.h"

namespace {

constexpr const char* kNoDisplay =
    "kiv5: no display can be opened%s; start \"kiv5 --headless\" to run the server without its "
    "window\n";

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != 0;
}

QtMessageHandler previous_handler = nullptr;

// Installed only while the application object is made. Qt would abort when its display cannot be
// reached; nothing has been started yet, so say what to do instead and end as without a display.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (previous_handler != nullptr) {
      previous_handler(type, context, text);
    } else {
      std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    return;
  }
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  std::fprintf(stderr, kNoDisplay, " (the platform plugin could not be started)");
  std::fflush(stderr);
  std::_Exit(2);
}

// SIGINT and SIGTERM close the window as its close box would, so the server is shut down
// properly; SIGHUP has the server read its log levels again, as in --headless. The handler only
// writes the signal's number as one byte to a socket pair; the main thread reads it.
int g_signal_fds[2] = {-1, -1};

void OnSignal(int signal_number) {
  int saved = errno;
  char byte = static_cast<char>(signal_number);
  (void)::write(g_signal_fds[0], &byte, 1);
  errno = saved;
}

bool InstallStopSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_fds) != 0) {
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 &&
         ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGHUP, &action, nullptr) == 0;
}

}  // namespace

int RunWindow(int argc, char** argv) {
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, kNoDisplay, " (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    return 2;
  }
  // Before the application object makes any thread: the number of worker processes, which may
  // set the transport's port sharing in the environment.
  const std::int32_t processes = kiv::ProcessesToRun();
  kiv::PrepareProcesses(processes);
  previous_handler = qInstallMessageHandler(MessageHandler);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous_handler);
  QApplication::setApplicationName(kiv::ui::kApplicationTitle);
  // The window may be hidden in the tray; the program ends when the window is closed, not when
  // the last visible window goes.
  QApplication::setQuitOnLastWindowClosed(false);

  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  bool signals_installed = InstallStopSignals();

  int status = 0;
  {
    kiv::ui::TFormMain form([processes]() -> TKiv* {
      auto* kiv = new (std::nothrow) TKiv;
      if (kiv != nullptr) kiv->ProcessCount = processes;
      return kiv;
    });
    QObject::connect(&form, &kiv::ui::TFormMain_Template::Closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Several worker processes: the others are started once this one is "Ready" and looked
    // after from the event loop (siblings.h).
    std::unique_ptr<kiv::TKivSiblings> siblings;
    QTimer tend;
    if (form.Controller() != nullptr && form.Controller()->Status(0) == 1)
      siblings = kiv::StartSiblings(form.Controller(), processes);
    if (siblings) {
      QObject::connect(&tend, &QTimer::timeout,
                       [&siblings]() { kiv::TendSiblings(siblings.get()); });
      tend.start(250);
      // Closing the window stops the others first, while this process's server log is still
      // open for the lines that say how they ended; then its own server.
      form.BeforeStop = [&tend, &siblings]() {
        tend.stop();
        kiv::StopSiblings(nullptr, siblings.get());
      };
    }
    std::unique_ptr<QSocketNotifier> stop_notifier;
    if (signals_installed) {
      stop_notifier = std::make_unique<QSocketNotifier>(g_signal_fds[1], QSocketNotifier::Read);
      QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, &form,
                       [&form, &siblings]() {
                         char bytes[16];
                         bool stop = false;
                         bool reload = false;
                         ssize_t n;
                         while ((n = ::read(g_signal_fds[1], bytes, sizeof bytes)) > 0) {
                           for (ssize_t k = 0; k < n; ++k)
                             (bytes[k] == SIGHUP ? reload : stop) = true;
                         }
                         if (stop) {
                           form.close();
                         } else if (reload) {
                           form.ReloadLogSettings();
                           if (siblings) siblings->Signal(SIGHUP);
                         }
                       });
    }
    form.show();
    status = app.exec();
    // The window has stopped the others and then this process's server; this is for an end of
    // the event loop without the window's closing.
    tend.stop();
    kiv::StopSiblings(nullptr, siblings.get());
  }
  kiv::EndProcesses();
  return status;
}
