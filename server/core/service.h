// service: what kiv5 needs to run as a service of the system: the configuration directory it
// hands to the libraries it loads, the notification of the service manager (systemd), and the
// loading of the window module.
//
// The configuration directory travels in the environment variable KIV5_CONFIG_DIR
// (kiv::sys::kConfigDirVariable), which kiv5 sets before it loads kivdao.so and netlnk2.so and
// before any thread exists; the libraries read it through kiv::sys::ConfigDir().
//
// SelectConfigDir and RunWindowModule run on the main thread before the server starts;
// NotifyServiceManager may be called from any thread.
#ifndef KIV_SERVER_CORE_SERVICE_H_
#define KIV_SERVER_CORE_SERVICE_H_

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Makes `dir` the configuration directory of this process and of the libraries it loads: the
// directory is resolved to an absolute path and stored in KIV5_CONFIG_DIR. An empty `dir`
// empties the variable, so that everyone uses the program's directory (a value inherited from
// the environment never counts). Returns false, with the reason in `*error`, when `dir` is not
// an existing directory or the variable cannot be set.
bool SelectConfigDir(const std::string& dir, std::string* error);

// Sends `state` (for example "READY=1") to the service manager's socket named by NOTIFY_SOCKET
// (a path, or an abstract name beginning with "@"). Returns false when the variable is not set
// or the datagram cannot be sent; the server runs the same either way.
bool NotifyServiceManager(std::string_view state);

// Where the window module is looked for, in this order: beside the program (the ready-to-run
// folder) and in ../lib/kiv5/ from the program's directory (the installed layout).
std::vector<std::string> WindowModuleCandidates();

// Loads the window module kiv5window.so (from the first candidate that exists) and runs its
// entry KivWindowMain(argc, argv), returning its status. When no module is installed, or it or
// the Qt libraries it needs cannot be loaded, or it lacks its entry, says so on standard error
// with the advice to run "kiv5 --headless", and returns 2. The module stays loaded until the
// process ends.
int RunWindowModule(int argc, char** argv);

}  // namespace kiv

#endif  // KIV_SERVER_CORE_SERVICE_H_
