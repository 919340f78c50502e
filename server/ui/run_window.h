// RunWindow: the operator's window. Creates the application ("KIV DAO"), the main form (which
// creates, starts and at close stops the server controller) and runs the event loop. Returns the
// program's exit status; when no display can be opened it says so on standard error, suggests
// --headless, and returns non-zero. Main thread only. Defined only in builds with the window.
#ifndef KIV_SERVER_UI_RUN_WINDOW_H_
#define KIV_SERVER_UI_RUN_WINDOW_H_

int RunWindow(int argc, char** argv);

#endif  // KIV_SERVER_UI_RUN_WINDOW_H_
