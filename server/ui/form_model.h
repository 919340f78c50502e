// form_model: everything the operator's window decides, kept apart from the widgets.
//
// The window (form_main.h) reads the running controller into a ServerSnapshot, asks this module
// what to show (FormView), which icon each owner-drawn panel gets, what the Apply button stores,
// whether a test may run, and what the tray icon's events do; then it only copies the answers into
// its widgets. Nothing here knows Qt or the server's classes, so all of it is tested without a
// display and without a running server.
//
// Plain values and pure functions, plus one small state machine (TrayModel); main thread only,
// like the window itself.
#ifndef KIV_SERVER_UI_FORM_MODEL_H_
#define KIV_SERVER_UI_FORM_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ui {

// The application's title: the tray tip starts with it and message boxes carry it as caption.
inline constexpr const char* kApplicationTitle = "KIV DAO";
// The main window's caption.
inline constexpr const char* kFormCaption = "Kivane Server";
// The type label of the engine this server ships with: an SQLite file queried in the Access
// dialect (the engine library translates it).
inline constexpr const char* kEngineTypeText = "SQLite (Access dialect)";
// The fixed client size of the main window.
inline constexpr int kFormWidth = 340;
inline constexpr int kFormHeight = 210;
// Tags of the two status lines on the status page.
inline constexpr int kTagDatabaseLine = 22;
inline constexpr int kTagTransportLine = 23;
// Longest tray tip in characters; longer tips are cut.
inline constexpr std::size_t kTrayTipMax = 63;

// Indices into the window's image list of ten 16 by 16 icons.
enum IconIndex : int {
  kIconStateGood = 0,
  kIconStateTestOnly = 1,
  kIconStateFailed = 2,
  kIconTabDatabase = 3,
  kIconTabStatus = 4,
  kIconTabLibraries = 5,
  kIconTabSettings = 6,
  kIconApplication = 7,  // the window's and the tray's own icon
  kIconDatabase = 8,
  kIconTransport = 9,
  kIconCount = 10,
};

// The texts of the two level boxes, in index order.
inline constexpr const char* kServerLogLevels[] = {"none", "typical", "extended"};
inline constexpr const char* kUserLogLevels[] = {"none", "data change", "all query"};

// Message box texts.
inline constexpr const char* kMsgErrorLoading = "Error loading !";
inline constexpr const char* kMsgNoCfg = "TKivCFG not exists !";
inline constexpr const char* kMsgNoDataWorker = "TKivDataWorker not exists !";
inline constexpr const char* kMsgNoWorkerTest = "Cann't create TKivWorkerTest !";
// Shown after Apply when the levels took effect but kiv5.ini could not be written.
inline constexpr const char* kMsgSaveFailed = "Cann't save settings to kiv5.ini !";

// Shortens a path for a label: empty stays empty; fewer than 40 characters is shown whole;
// otherwise leading folders are dropped, one at a time, until "../" + the rest of the folder + the
// file name fits 39 characters or no folder is left. Always lower case (ASCII letters only; other
// bytes pass unchanged). Characters are counted as UTF-8 code points, and folders are only ever cut
// at a "/", so a multi-byte character is never split.
std::string ShortenPath(std::string_view path);

// What the window reads of the controller and its registry. has_* tell which parts exist; the
// other fields are meaningful only when their part exists.
struct ServerSnapshot {
  bool has_controller = false;
  std::int32_t state = -1;
  std::int32_t db_flag = 0;
  std::int32_t net_flag = 0;
  std::string state_text;     // StateText()
  std::string db_flag_text;   // FlagText(1)
  std::string net_flag_text;  // FlagText(2)
  char engine_kind = 0;       // EngineKind()

  bool has_cfg = false;
  bool has_data_worker = false;
  std::string trpt_path;
  std::string dblib_path;
  std::string log_path;
  std::string ulog_path;
  std::string elog_path;
  std::string db_path;  // login/DB
  std::string ini_path;
  // The engine's message log as kivdao.ini names it ([Log] File); empty when not known.
  std::string engine_log_path;
  std::int32_t save_log = 0;
  std::int32_t save_user_log = 0;
  bool save_log_error = false;
};

// Text of the state panel: "Error loading" without a controller or below "Only test", else the
// controller's state text.
std::string StatePanelText(const ServerSnapshot& s);

// The tray tip: title, one blank, the state panel's text; cut to kTrayTipMax characters.
std::string TrayTip(std::string_view title, std::string_view state_panel_text);

// Icon of the state panel: good for "Ready", test-only for "Only test", failed otherwise.
int StateIcon(const ServerSnapshot& s);

// Icon of `panel` (0 or 1) of the status line with `tag`: panel 0 the line's own picture
// (database or transport), panel 1 good or failed by the line's flag. An unknown tag or panel
// gives the failed icon.
int StatusLineIcon(int tag, int panel, const ServerSnapshot& s);

// The database library's message log for the engine kind: "1" "SQLmsg.log", "2" "daomsg.log",
// both in the library's folder, except that for "2" a non-empty `configured` path (kivdao.ini's
// [Log] File) is shown as it is; empty for any other kind.
std::string DataLogPath(char engine_kind, std::string_view dblib_path,
                        std::string_view configured = {});

// Index a level box selects for a stored level; -1 (no selection) when the level has no item.
int LevelIndex(std::int32_t level, int item_count);

// Everything FormShow puts into the widgets.
struct FormView {
  std::string db_line;   // StatusBar3 panel 2
  std::string net_line;  // StatusBar4 panel 2
  std::string label_db;
  std::string label_net;
  std::string label_dbe;
  std::string label_srv_log;
  std::string label_user_log;
  std::string label_err_log;
  std::string label_data_err;
  int server_log_index = -1;  // -1: leave the box as it is
  int user_log_index = -1;
  bool err_log_checked = false;
  bool settings_enabled = false;  // both level boxes and the error log box
  bool data_log_checked = false;
  bool data_log_visible = false;
  bool apply_enabled = false;
  bool show_error_loading = false;  // "Error loading !" once the window is up
};

FormView ComposeFormView(const ServerSnapshot& s);

// What Apply stores in the configuration. A box without a selection (index -1, which happens when
// the stored level had no item, for example 7) keeps the level the configuration already holds,
// so pressing Apply never changes a level the operator did not touch.
struct AppliedLevels {
  std::int32_t save_log = 0;
  std::int32_t save_user_log = 0;
  bool save_log_error = false;
};
AppliedLevels ComposeApply(int server_log_index, int user_log_index, bool err_log_checked,
                           std::int32_t current_save_log, std::int32_t current_save_user_log);

// A settings problem found when the server started (the check that kiv5 --check-config runs):
// `error` for a value that cannot be used, else a warning; `text` names the file, line, key and
// value.
struct SettingsNote {
  bool error = false;
  std::string text;
};
// The most problems the settings box lists; the rest are counted in its last line.
inline constexpr std::size_t kSettingsNotesShown = 20;

// The message box that tells the operator of the settings problems found at start: a heading
// line, then one line per problem ("warning: " or "error: " and its text), at most
// kSettingsNotesShown of them and then "... and N more". Empty when there is none.
std::string SettingsMessage(const std::vector<SettingsNote>& notes);

// One worker process of a server that runs several, as the window's process list shows it.
struct ProcessLine {
  std::int32_t number = 0;  // 1: the window's own process
  bool reachable = false;   // false: down (ended, being started again, or not answering)
  std::int32_t state = -1;  // as ServerSnapshot::state
  std::string state_text;
  std::uint64_t requests = 0;  // answered, error replies included
  std::uint64_t errors = 0;    // answered with an error reply
  std::int64_t queued = 0;
  bool has_connections = false;  // the transport tells its connections
  std::uint64_t connections = 0;
  double uptime_s = 0;
  std::uint32_t restarts = 0;
};

// What the process list on the status page shows: a summary line and one row per process, the
// figures of a process that is down as "-".
struct ProcessTableView {
  bool visible = false;  // only for a server of more than one process
  std::string summary;   // "Processes: 2 of 3 Ready, 1 down"
  struct Row {
    std::vector<std::string> cells;  // one per heading
    int icon = kIconStateFailed;     // good, test-only or failed, as StateIcon
    std::string tip;                 // "Process 2: up 5 min 3 s, started again 1 time(s)"
  };
  std::vector<Row> rows;
};
// The process list's column headings.
// The process list's column headings; the restarts and the uptime are in each row's tip.
inline constexpr const char* kProcessHeadings[] = {"#",      "State", "Requests",
                                                   "Errors", "Queue", "Conn."};

ProcessTableView ComposeProcessTable(const std::vector<ProcessLine>& lines);

// The three entries of the test menu.
enum class TestMode { kSingle = 0, kCycle = 1, kExtCycle = 2 };

// Whether a chosen test may run, and which message the window shows otherwise.
enum class TestGate { kNothing, kNoCfg, kNoDataWorker, kRun };
TestGate GateTests(const ServerSnapshot& s);
// The message of a gate, or nullptr for kNothing and kRun.
const char* GateMessage(TestGate gate);

// The tray icon and the minimise-to-tray behaviour.
//   1. At creation MinimizedToTray is false: the icon's events are ignored.
//   2. The first minimise sets it for good (it is never reset). The window hides its taskbar entry
//      only when a system tray can show the icon; otherwise it stays minimised in the taskbar so
//      that it can still be reached.
//   3. While set: a left double-click restores the window and brings it to the front; the right
//      button shows the tray menu; other events do nothing.
enum class TrayEvent { kLeftDoubleClick, kRightButton, kOther };
enum class TrayAction { kNone, kRestoreAndRaise, kShowMenu };

class TrayModel {
 public:
  // Records the minimise; true when the window should hide its taskbar entry.
  bool OnMinimize(bool tray_available) {
    minimized_to_tray_ = true;
    return tray_available;
  }
  TrayAction OnIconEvent(TrayEvent event) const;
  bool MinimizedToTray() const { return minimized_to_tray_; }

 private:
  bool minimized_to_tray_ = false;
};

}  // namespace kiv::ui

#endif  // KIV_SERVER_UI_FORM_MODEL_H_
