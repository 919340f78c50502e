#include "server/core/kiv_cfg.h"

#include <sched.h>

#include <algorithm>

#include "shared/ini_file.h"
#include "shared/sys.h"

namespace {

// A database path that does not start at the root is taken from the program's directory, not
// from the working directory: a service started by systemd runs with "/" as its working
// directory, so a relative path would otherwise point somewhere else for every start method.
std::string ResolveDatabasePath(const std::string& app_dir, const std::string& db) {
  if (db.empty()) return db;
  return kiv::sys::ResolvePath(db, app_dir);
}

// A file of the non-networked layout: an absolute name as written, else in the server directory.
std::string InSrvDir(const std::string& srv_dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return srv_dir + "/" + name;
}

// The four log switches of the section Sets.
void ReadLogSets(const kiv::IniFile& ini, TKivCFG* cfg) {
  cfg->SaveLog.store(ini.ReadInteger("Sets", "SaveLog", 1));
  cfg->SaveUserLog.store(ini.ReadInteger("Sets", "SaveUserLog", 0));
  cfg->SaveLogError.store(ini.ReadBool("Sets", "SaveLogError", true));
  cfg->SuppressMsg.store(ini.ReadBool("Sets", "SuppressMsg", true));
}

}  // namespace

bool TKivCFG::Load() {
  // 1. Where the program lies decides where relative names lie; the file itself is in the
  //    configuration directory (the program's directory unless kiv5 was given --config).
  KivWCFG_.AppDir = kiv::sys::ProgramDir();
  KivWCFG_.IniPath = kiv::sys::ConfigDir() + "kiv5.ini";

  // 2. An absent or unreadable file leaves the document empty: every read gives its default.
  kiv::IniFile ini(KivWCFG_.IniPath);
  ini.Load();

  // 3. The database.
  DBConnect.DB = ResolveDatabasePath(KivWCFG_.AppDir, ini.ReadString("login", "DB", ""));

  // 4. Switches and levels; Net must be known before the Files section is read.
  Net = ini.ReadBool("Sets", "Net", true);
  ReadLogSets(ini, this);
  ErrorLogTime = ini.ReadBool("Sets", "ErrorLogTime", ErrorLogTime);
  WorkerSpin = ini.ReadInteger("Pipeline", "WorkerSpin", WorkerSpin);
  GroupCommit = ini.ReadInteger("Pipeline", "GroupCommit", GroupCommit);
  EngineReason = ini.ReadBool("Replies", "EngineReason", EngineReason);
  RowsChanged = ini.ReadBool("Replies", "RowsChanged", RowsChanged);
  Processes = ReadProcesses(ini);

  // 5. The server directory of the non-networked layout.
  KivWCFG_.SrvDir = ini.ReadString("Paths", "Srv", "");
  if (KivWCFG_.SrvDir.empty()) {
    KivWCFG_.SrvDir = KivWCFG_.AppDir;
    if (!KivWCFG_.SrvDir.empty() && KivWCFG_.SrvDir.back() == '/') KivWCFG_.SrvDir.pop_back();
  }

  // 6. Libraries and catalogue: an absolute path as written, a name from its directory.
  const std::string db_lib = ini.ReadString("Files", "DBLib", "kivdao.so");
  const std::string error = ini.ReadString("Files", "Error", "kiv5err.ini");
  if (Net) {
    KivWCFG_.DBLibPath = kiv::sys::ResolvePath(db_lib, KivWCFG_.AppDir);
    KivWCFG_.TrptPath =
        kiv::sys::ResolvePath(ini.ReadString("Files", "Trpt", "netlnk2.so"), KivWCFG_.AppDir);
    KivWCFG_.ErrorPath = kiv::sys::ResolvePath(error, KivWCFG_.AppDir);
  } else {
    KivWCFG_.DBLibPath = InSrvDir(KivWCFG_.SrvDir, db_lib);
    KivWCFG_.TrptPath.clear();
    KivWCFG_.ErrorPath = InSrvDir(KivWCFG_.SrvDir, error);
  }

  // 7. Logs: an absolute path as written, a name from the program's directory.
  KivWCFG_.LogPath =
      kiv::sys::ResolvePath(ini.ReadString("Files", "Log", "kiv5.log"), KivWCFG_.AppDir);
  KivWCFG_.ULogPath =
      kiv::sys::ResolvePath(ini.ReadString("Files", "ULog", "kiv5user.log"), KivWCFG_.AppDir);
  KivWCFG_.ELogPath =
      kiv::sys::ResolvePath(ini.ReadString("Files", "ELog", "kiv5err.log"), KivWCFG_.AppDir);

  // 8. The description falls back to the (resolved) database path.
  KivWCFG_.DBComment = ini.ReadString("comments", "DB", "");
  if (KivWCFG_.DBComment.empty()) KivWCFG_.DBComment = DBConnect.DB;

  // 9. The queue's limits; a negative value gives the default.
  const KivLimitsCFG defaults;
  Limits.MaxQueued = ini.ReadInteger("Limits", "MaxQueued", defaults.MaxQueued);
  if (Limits.MaxQueued < 0) Limits.MaxQueued = defaults.MaxQueued;
  Limits.MaxQueuedBytes = ini.ReadInteger("Limits", "MaxQueuedBytes", defaults.MaxQueuedBytes);
  if (Limits.MaxQueuedBytes < 0) Limits.MaxQueuedBytes = defaults.MaxQueuedBytes;

  // 10. Backups asked for by clients; a negative Keep gives the default.
  Backup.Remote = ini.ReadBool("Backup", "Remote", false);
  const std::string backup_dir = ini.ReadString("Backup", "Dir", "");
  Backup.Dir = backup_dir.empty() ? "" : kiv::sys::ResolvePath(backup_dir, KivWCFG_.AppDir);
  while (Backup.Dir.size() > 1 && Backup.Dir.back() == '/') Backup.Dir.pop_back();
  Backup.Keep = ini.ReadInteger("Backup", "Keep", KivBackupCFG{}.Keep);
  if (Backup.Keep < 0) Backup.Keep = KivBackupCFG{}.Keep;

  // 11. The status page; a port outside 0..65535 gives the default.
  const KivStatusCFG status;
  Status.Listen = ini.ReadBool("Status", "Listen", false);
  Status.Address = ini.ReadString("Status", "Address", status.Address);
  if (Status.Address.empty()) Status.Address = status.Address;
  Status.Port = ini.ReadInteger("Status", "Port", status.Port);
  if (Status.Port < 0 || Status.Port > 65535) Status.Port = status.Port;
  const std::string port_file = ini.ReadString("Status", "PortFile", "");
  Status.PortFile = port_file.empty() ? "" : kiv::sys::ResolvePath(port_file, KivWCFG_.AppDir);
  return true;
}

std::int32_t TKivCFG::ReadProcesses(const kiv::IniFile& ini) {
  std::int32_t n = ini.ReadInteger("Pipeline", "Processes", 1);
  if (n <= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  }
  return std::clamp<std::int32_t>(n, 1, kMaxProcesses);
}

bool TKivCFG::ReloadLogSets() {
  kiv::IniFile ini(KivWCFG_.IniPath);
  // A file that is there but cannot be read keeps the levels in force; an absent file gives the
  // defaults, as at start.
  if (!ini.Load() && kiv::sys::FileExists(KivWCFG_.IniPath)) return false;
  ReadLogSets(ini, this);
  return true;
}

bool TKivCFG::Save() {
  kiv::IniFile ini(KivWCFG_.IniPath);
  // A file that exists but cannot be read is left alone: writing our five keys into an empty
  // document would replace everything else the operator keeps in it.
  if (!ini.Load() && kiv::sys::FileExists(KivWCFG_.IniPath)) return false;
  ini.WriteInteger("Sets", "Net", Net ? 1 : 0);
  ini.WriteInteger("Sets", "SaveLog", SaveLog.load());
  ini.WriteInteger("Sets", "SaveUserLog", SaveUserLog.load());
  ini.WriteBool("Sets", "SaveLogError", SaveLogError.load());
  ini.WriteBool("Sets", "SuppressMsg", SuppressMsg.load());
  return ini.Save();
}
