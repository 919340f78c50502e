/*
 * Turns plain values describing the server into the texts, icon numbers and flags that the window
 * displays, without touching a widget. ComposeFormView does this for the main pages, passing paths
 * through ShortenPath and log levels through LevelIndex; ComposeApply goes the other way, from the
 * operator's choices back to levels. ComposeProcessTable builds the worker list and its summary,
 * while GateTests picks the outcome that GateMessage words. The free functions keep nothing
 * between calls; only TrayModel consults stored state, its minimized flag.
 */
#include "server/ui/form_model.h"

#include <algorithm>

namespace kiv::ui {

namespace {

constexpr std::size_t kShortLimit = 40;  // paths of fewer characters are shown whole
constexpr std::size_t kBudget = 39;      // longest shortened path, file name included
const std::string_view kEllipsis = "../";

// Number of UTF-8 code points: every byte that does not continue a sequence.
std::size_t CountChars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A to Z, so they
// pass through intact and the character count stays the same.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string CutChars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the first byte of the character that would exceed the limit, so
      // a multi-byte character is never split.
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace

// Drops leading folders until "../", the remaining folders and the file name fit kBudget. For
// "/srv/data/kiv/databases/main/archive/store.db" (45 characters) the file name takes 8, leaving
// 31; dropping "/", "srv/" and "data/" brings the folder from 37 to 27, and 27 + 3 fits, giving
// "../kiv/databases/main/archive/store.db". The file name itself is never cut, so a long one can
// exceed the budget.
std::string ShortenPath(std::string_view path) {
  if (path.empty()) return std::string();
  if (CountChars(path) < kShortLimit) return Lower(std::string(path));

  std::size_t slash = path.rfind('/');
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view file = path.substr(folder.size());
  std::size_t file_chars = CountChars(file);
  // A file name of 37 characters or more leaves no room for any folder; the budget is then
  // negative and every folder goes.
  long budget = static_cast<long>(kBudget) - static_cast<long>(file_chars);
  // Each pass drops one leading folder component (up to and including its first "/"), so the
  // loop ends after at most as many passes as the folder has separators; the folder's length is
  // kept up to date rather than counted again.
  long folder_chars = static_cast<long>(CountChars(folder));
  while (!folder.empty() && folder_chars + static_cast<long>(kEllipsis.size()) > budget) {
    std::size_t first = folder.find('/');
    std::size_t cut = first == std::string_view::npos ? folder.size() : first + 1;
    folder_chars -= static_cast<long>(CountChars(folder.substr(0, cut)));
    folder.remove_prefix(cut);
  }
  std::string shortened(kEllipsis);
  shortened.append(folder);
  shortened.append(file);
  return Lower(std::move(shortened));
}

std::string StatePanelText(const ServerSnapshot& s) {
  if (!s.has_controller || s.state < 0) return "Error loading";
  return s.state_text;
}

std::string TrayTip(std::string_view title, std::string_view state_panel_text) {
  std::string tip(title);
  tip += ' ';
  tip.append(state_panel_text);
  return CutChars(tip, kTrayTipMax);
}

int StateIcon(const ServerSnapshot& s) {
  if (s.has_controller && s.state == 1) return kIconStateGood;
  if (s.has_controller && s.state == 0) return kIconStateTestOnly;
  return kIconStateFailed;
}

// The tag selects the line and the panel selects the part: panel 0 is the line's fixed picture,
// panel 1 its condition. Without a controller the flag counts as 0, so panel 1 shows the failed
// icon.
int StatusLineIcon(int tag, int panel, const ServerSnapshot& s) {
  std::int32_t flag;
  int picture;
  if (tag == kTagDatabaseLine) {
    flag = s.has_controller ? s.db_flag : 0;
    picture = kIconDatabase;
  } else if (tag == kTagTransportLine) {
    flag = s.has_controller ? s.net_flag : 0;
    picture = kIconTransport;
  } else {
    return kIconStateFailed;
  }
  if (panel == 0) return picture;
  if (panel == 1) return flag == 1 ? kIconStateGood : kIconStateFailed;
  return kIconStateFailed;
}

// Kind '1' ignores the configured path; kind '2' prefers it. Otherwise the log name is put beside
// the library: "/opt/db/lib.so" gives "/opt/db/SQLmsg.log" for kind '1', and a library path
// without a slash gives the bare name. Other kinds yield an empty string, which ShortenPath keeps
// empty.
std::string DataLogPath(char engine_kind, std::string_view dblib_path,
                        std::string_view configured) {
  const char* name;
  if (engine_kind == '1') {
    name = "SQLmsg.log";
  } else if (engine_kind == '2') {
    if (!configured.empty()) return std::string(configured);
    name = "daomsg.log";
  } else {
    return std::string();
  }
  std::size_t slash = dblib_path.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view()
                                                     : dblib_path.substr(0, slash + 1));
  return folder + name;
}

// A level outside the list becomes -1, meaning no selection: with 3 items, 0 to 2 are kept and 3
// gives -1. ComposeApply relies on this.
int LevelIndex(std::int32_t level, int item_count) {
  return level >= 0 && level < item_count ? static_cast<int>(level) : -1;
}

FormView ComposeFormView(const ServerSnapshot& s) {
  FormView v;
  if (!s.has_controller) {
    // Nothing to show: every label empty, the settings disabled, the error announced.
    v.show_error_loading = true;
    return v;
  }
  v.db_line = s.db_flag_text;
  v.net_line = s.net_flag_text;
  // Configuration and state are tested separately, so a server that failed to start but has its
  // configuration still shows its paths and editable settings along with the error.
  if (s.has_cfg) {
    v.label_net = ShortenPath(s.trpt_path);
    v.label_dbe = ShortenPath(s.dblib_path);
    v.label_srv_log = ShortenPath(s.log_path);
    v.label_user_log = ShortenPath(s.ulog_path);
    v.label_err_log = ShortenPath(s.elog_path);
    v.label_data_err = ShortenPath(DataLogPath(s.engine_kind, s.dblib_path, s.engine_log_path));
    v.server_log_index = LevelIndex(s.save_log, 3);
    v.user_log_index = LevelIndex(s.save_user_log, 3);
    v.err_log_checked = s.save_log_error;
    v.settings_enabled = true;
    v.data_log_checked = true;
    v.data_log_visible = true;
    v.apply_enabled = true;
  }
  if (s.state >= 0) {
    v.label_db = ShortenPath(s.db_path);
  } else {
    v.show_error_loading = true;
  }
  return v;
}

// A negative index keeps the current level. A stored level of 7, shown as no selection, therefore
// survives Apply unless the operator picks an entry.
AppliedLevels ComposeApply(int server_log_index, int user_log_index, bool err_log_checked,
                           std::int32_t current_save_log, std::int32_t current_save_user_log) {
  AppliedLevels a;
  a.save_log = server_log_index >= 0 ? server_log_index : current_save_log;
  a.save_user_log = user_log_index >= 0 ? user_log_index : current_save_user_log;
  a.save_log_error = err_log_checked;
  return a;
}

std::string SettingsMessage(const std::vector<SettingsNote>& notes) {
  if (notes.empty()) return std::string();
  std::string text = "The settings have problems (kiv5 --check-config lists them all):";
  const std::size_t shown = std::min(notes.size(), kSettingsNotesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    text += notes[i].error ? "\nerror: " : "\nwarning: ";
    text += notes[i].text;
  }
  // Only the notes beyond the limit are counted here, so the reader knows the list was cut.
  if (notes.size() > shown) text += "\n... and " + std::to_string(notes.size() - shown) + " more";
  return text;
}

// The first missing piece decides the result, so the order of the checks determines which message
// the operator sees.
TestGate GateTests(const ServerSnapshot& s) {
  if (!s.has_controller) return TestGate::kNothing;
  if (!s.has_cfg) return TestGate::kNoCfg;
  if (!s.has_data_worker) return TestGate::kNoDataWorker;
  return TestGate::kRun;
}

// Returns null both when the tests may run and when there is no controller; callers must check for
// null before using the text.
const char* GateMessage(TestGate gate) {
  switch (gate) {
    case TestGate::kNoCfg:
      return kMsgNoCfg;
    case TestGate::kNoDataWorker:
      return kMsgNoDataWorker;
    case TestGate::kNothing:
    case TestGate::kRun:
      break;
  }
  return nullptr;
}

TrayAction TrayModel::OnIconEvent(TrayEvent event) const {
  if (!minimized_to_tray_) return TrayAction::kNone;
  switch (event) {
    case TrayEvent::kLeftDoubleClick:
      return TrayAction::kRestoreAndRaise;
    case TrayEvent::kRightButton:
      return TrayAction::kShowMenu;
    case TrayEvent::kOther:
      break;
  }
  return TrayAction::kNone;
}

namespace {

// Shows the two largest units and drops the rest without rounding: 3725 seconds gives "1 h 2 min",
// 90061 gives "1 d 1 h". Negative values count as 0.
std::string UptimeText(double seconds) {
  const long s = seconds > 0 ? static_cast<long>(seconds) : 0;
  if (s >= 86400)
    return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
  if (s >= 3600) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  if (s >= 60) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s) + " s";
}

}  // namespace

ProcessTableView ComposeProcessTable(const std::vector<ProcessLine>& lines) {
  ProcessTableView v;
  v.visible = lines.size() > 1;
  if (!v.visible) return v;
  int ready = 0, down = 0, other = 0;
  // Each process adds to exactly one counter, so the three sum to the number of lines. Being
  // unreachable takes precedence over whatever state the line holds.
  for (const ProcessLine& p : lines) {
    (!p.reachable ? down : p.state == 1 ? ready : other) += 1;
    ProcessTableView::Row row;
    const std::string dash = "-";
    row.cells = {std::to_string(p.number),
                 p.reachable ? p.state_text : std::string("down"),
                 p.reachable ? std::to_string(p.requests) : dash,
                 p.reachable ? std::to_string(p.errors) : dash,
                 p.reachable ? std::to_string(p.queued) : dash,
                 p.reachable && p.has_connections ? std::to_string(p.connections) : dash};
    row.icon = !p.reachable   ? kIconStateFailed
               : p.state == 1 ? kIconStateGood
               : p.state == 0 ? kIconStateTestOnly
                              : kIconStateFailed;
    // The restart count is added for processes that are down as well.
    row.tip = "Process " + std::to_string(p.number) + ": " +
              (p.reachable ? "up " + UptimeText(p.uptime_s) : std::string("down"));
    if (p.restarts > 0) row.tip += ", started again " + std::to_string(p.restarts) + " time(s)";
    v.rows.push_back(std::move(row));
  }
  // Four processes, two in state 1, one in state 0 and one unreachable, give "Processes: 2 of 4
  // Ready, 1 not Ready, 1 down"; zero counts are left out after the first part.
  v.summary =
      "Processes: " + std::to_string(ready) + " of " + std::to_string(lines.size()) + " Ready";
  if (other > 0) v.summary += ", " + std::to_string(other) + " not Ready";
  if (down > 0) v.summary += ", " + std::to_string(down) + " down";
  return v;
}

}  // namespace kiv::ui
