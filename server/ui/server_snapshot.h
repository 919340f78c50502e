// ReadServer: reads the running controller and its registry into the window's ServerSnapshot.
//
// Qt-free; it only reads. Main thread only: the controller's state, flags and registry change
// only during start-up and shut-down, which also run on the main thread.
#ifndef KIV_SERVER_UI_SERVER_SNAPSHOT_H_
#define KIV_SERVER_UI_SERVER_SNAPSHOT_H_

#include "server/ui/form_model.h"

class TKiv;

namespace kiv::ui {

// A snapshot of `server`; with a null `server`, has_controller is false and nothing else is set.
ServerSnapshot ReadServer(const TKiv* server);

}  // namespace kiv::ui

#endif  // KIV_SERVER_UI_SERVER_SNAPSHOT_H_
