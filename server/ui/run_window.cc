#include "server/ui/run_window.h"

#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Qt ends the program when its display cannot be reached; say first what to do instead.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, kNoDisplay, " (the platform plugin could not be started)");
  }
  if (previous_handler != nullptr) {
    previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
}

}  // namespace

int RunWindow(int argc, char** argv) {
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, kNoDisplay, " (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    return 2;
  }
  previous_handler = qInstallMessageHandler(MessageHandler);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous_handler);
  QApplication::setApplicationName(kiv::ui::kApplicationTitle);
  // The window may be hidden in the tray; the program ends when the window is closed, not when
  // the last visible window goes.
  QApplication::setQuitOnLastWindowClosed(false);

  int status = 0;
  {
    kiv::ui::TFormMain form;
    QObject::connect(&form, &kiv::ui::TFormMain_Template::Closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    form.show();
    status = app.exec();
  }
  return status;
}
