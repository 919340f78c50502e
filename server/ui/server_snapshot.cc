/*
 * Translates the server's objects into the plain value types of the form model. Each function
 * builds its result afresh and keeps nothing between calls. A part that is absent leaves its
 * fields at their defaults, and the has_* and reachable flags let the reader tell such defaults
 * from real values.
 */
#include "server/ui/server_snapshot.h"

#include "server/core/config_check.h"
#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/status/processes.h"
#include "shared/ini_file.h"
#include "shared/sys.h"

namespace kiv::ui {

std::string EngineLogPath() {
  kiv::IniFile ini(kiv::sys::ConfigDir() + "kivdao.ini");
  if (!ini.Load()) return std::string();
  const std::string file = ini.ReadString("Log", "File", "");
  if (file.empty()) return std::string();
  return kiv::sys::ResolvePath(file, kiv::sys::ProgramDir());
}

std::vector<SettingsNote> ReadSettingsNotes() {
  std::vector<SettingsNote> notes;
  const kiv::config::Report report =
      kiv::config::Check(kiv::sys::ConfigDir(), kiv::sys::ProgramDir());
  for (const kiv::config::Problem& p : kiv::config::StartProblems(report))
    notes.push_back({p.error, p.text});
  return notes;
}

ServerSnapshot ReadServer(const TKiv* server) {
  ServerSnapshot s;
  if (server == nullptr) return s;
  s.has_controller = true;
  s.state = server->Status(0);
  s.db_flag = server->Status(1);
  s.net_flag = server->Status(2);
  s.state_text = server->StateText();
  s.db_flag_text = server->FlagText(1);
  s.net_flag_text = server->FlagText(2);
  s.engine_kind = server->EngineKind();
  TKivCollection* registry = server->Registry();
  // The controller's state and flag texts are already filled in here, so a missing registry still
  // gives a usable status; only the has_* flags of the registry's parts stay false.
  if (registry == nullptr) return s;
  s.has_data_worker = registry->DataWorker() != nullptr;
  const TKivCFG* cfg = registry->CFG();
  if (cfg == nullptr) return s;
  s.has_cfg = true;
  s.trpt_path = cfg->KivWCFG_.TrptPath;
  s.dblib_path = cfg->KivWCFG_.DBLibPath;
  s.log_path = cfg->KivWCFG_.LogPath;
  s.ulog_path = cfg->KivWCFG_.ULogPath;
  s.elog_path = cfg->KivWCFG_.ELogPath;
  s.db_path = cfg->DBConnect.DB;
  s.ini_path = cfg->KivWCFG_.IniPath;
  // The three levels are loaded one by one, so they are not a single joint reading.
  s.save_log = cfg->SaveLog.load();
  s.save_user_log = cfg->SaveUserLog.load();
  s.save_log_error = cfg->SaveLogError.load();
  return s;
}

std::vector<ProcessLine> ReadProcesses(const std::vector<kiv::status::ProcessFigures>& figures) {
  std::vector<ProcessLine> lines;
  for (const kiv::status::ProcessFigures& f : figures) {
    ProcessLine l;
    l.number = f.number;
    l.reachable = f.reachable;
    l.restarts = f.restarts;
    // A process that is down keeps state -1 and zero figures; its number and restart count are
    // still copied, so its row can be identified.
    if (f.reachable) {
      const kiv::status::Snapshot& s = f.snapshot;
      l.state = s.state;
      l.state_text = s.state_text;
      for (const auto& c : s.answered) {
        // An error reply counts as a request too: a pair of 7 and 2 adds 9 requests and 2 errors.
        l.requests += c[0] + c[1];
        l.errors += c[1];
      }
      l.queued = s.queued;
      l.has_connections = s.transport;
      l.connections = s.net.live;
      l.uptime_s = s.uptime_s;
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace kiv::ui
