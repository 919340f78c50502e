// ReadServer: reads the running controller and its registry into the window's ServerSnapshot.
//
// Qt-free; it only reads (EngineLogPath reads kivdao.ini, ReadSettingsNotes the settings files).
// Main thread only: the controller's state, flags and registry change only during start-up and
// shut-down, which also run on the main thread.
#ifndef KIV_SERVER_UI_SERVER_SNAPSHOT_H_
#define KIV_SERVER_UI_SERVER_SNAPSHOT_H_

#include <string>
#include <vector>

#include "server/ui/form_model.h"

class TKiv;

namespace kiv::status {
struct ProcessFigures;
}

namespace kiv::ui {

// A snapshot of `server`; with a null `server`, has_controller is false and nothing else is set.
// engine_log_path is left empty (it needs a file read; see EngineLogPath).
ServerSnapshot ReadServer(const TKiv* server);

// Where kivdao.so writes its message log: [Log] File of kivdao.ini in the configuration
// directory, a relative name taken from the program's directory; empty when the file or the key
// is missing (the window then shows the log beside the library).
std::string EngineLogPath();

// The settings problems a start tells the operator about (kiv::config::StartProblems of the
// configuration directory), as the window shows them.
std::vector<SettingsNote> ReadSettingsNotes();

// The process list's lines from the figures the status page gathers (server/status/processes.h).
std::vector<ProcessLine> ReadProcesses(const std::vector<kiv::status::ProcessFigures>& figures);

}  // namespace kiv::ui

#endif  // KIV_SERVER_UI_SERVER_SNAPSHOT_H_
