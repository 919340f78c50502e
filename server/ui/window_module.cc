// The entry of kiv5window.so: kiv5 loads the module and calls KivWindowMain in place of running
// headless (server/core/service.h). The module holds everything the window needs, the server
// controller included, so nothing crosses the boundary but the program's arguments; the
// configuration directory reaches the module's copy of the server through KIV5_CONFIG_DIR,
// which kiv5 has set before. Main thread only.
#include "server/ui/run_window.h"

extern "C" __attribute__((visibility("default"))) int KivWindowMain(int argc, char** argv) {
  return RunWindow(argc, argv);
}
