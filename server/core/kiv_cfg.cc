#include "server/core/kiv_cfg.h"

#include "shared/ini_file.h"
#include "shared/sys.h"

namespace {

// A database path that does not start at the root is taken from the program's directory, not
// from the working directory: a service started by systemd runs with "/" as its working
// directory, so a relative path would otherwise point somewhere else for every start method.
std::string ResolveDatabasePath(const std::string& app_dir, const std::string& db) {
  if (db.empty() || db.front() == '/') return db;
  return app_dir + db;
}

}  // namespace

bool TKivCFG::Load() {
  // 1. Where the program lies decides where everything else lies.
  KivWCFG_.AppDir = kiv::sys::ProgramDir();
  KivWCFG_.IniPath = KivWCFG_.AppDir + "kiv5.ini";

  // 2. An absent or unreadable file leaves the document empty: every read gives its default.
  kiv::IniFile ini(KivWCFG_.IniPath);
  ini.Load();

  // 3. The database.
  DBConnect.DB = ResolveDatabasePath(KivWCFG_.AppDir, ini.ReadString("login", "DB", ""));

  // 4. Switches and levels; Net must be known before the Files section is read.
  Net = ini.ReadBool("Sets", "Net", true);
  SaveLog.store(ini.ReadInteger("Sets", "SaveLog", 1));
  SaveUserLog.store(ini.ReadInteger("Sets", "SaveUserLog", 0));
  SaveLogError.store(ini.ReadBool("Sets", "SaveLogError", true));
  SuppressMsg.store(ini.ReadBool("Sets", "SuppressMsg", true));

  // 5. The server directory of the non-networked layout.
  KivWCFG_.SrvDir = ini.ReadString("Paths", "Srv", "");
  if (KivWCFG_.SrvDir.empty()) {
    KivWCFG_.SrvDir = KivWCFG_.AppDir;
    if (!KivWCFG_.SrvDir.empty() && KivWCFG_.SrvDir.back() == '/') KivWCFG_.SrvDir.pop_back();
  }

  // 6. Libraries and catalogue. Values are appended unchanged, even when they hold a full path.
  const std::string db_lib = ini.ReadString("Files", "DBLib", "kivdao.so");
  const std::string error = ini.ReadString("Files", "Error", "kiv5err.ini");
  if (Net) {
    KivWCFG_.DBLibPath = KivWCFG_.AppDir + db_lib;
    KivWCFG_.TrptPath = KivWCFG_.AppDir + ini.ReadString("Files", "Trpt", "netlnk2.so");
    KivWCFG_.ErrorPath = KivWCFG_.AppDir + error;
  } else {
    KivWCFG_.DBLibPath = KivWCFG_.SrvDir + "/" + db_lib;
    KivWCFG_.TrptPath.clear();
    KivWCFG_.ErrorPath = KivWCFG_.SrvDir + "/" + error;
  }

  // 7. Logs always lie beside the program.
  KivWCFG_.LogPath = KivWCFG_.AppDir + ini.ReadString("Files", "Log", "kiv5.log");
  KivWCFG_.ULogPath = KivWCFG_.AppDir + ini.ReadString("Files", "ULog", "kiv5user.log");
  KivWCFG_.ELogPath = KivWCFG_.AppDir + ini.ReadString("Files", "ELog", "kiv5err.log");

  // 8. The description falls back to the (resolved) database path.
  KivWCFG_.DBComment = ini.ReadString("comments", "DB", "");
  if (KivWCFG_.DBComment.empty()) KivWCFG_.DBComment = DBConnect.DB;

  // 9. The queue's limits; a negative value gives the default.
  const KivLimitsCFG defaults;
  Limits.MaxQueued = ini.ReadInteger("Limits", "MaxQueued", defaults.MaxQueued);
  if (Limits.MaxQueued < 0) Limits.MaxQueued = defaults.MaxQueued;
  Limits.MaxQueuedBytes = ini.ReadInteger("Limits", "MaxQueuedBytes", defaults.MaxQueuedBytes);
  if (Limits.MaxQueuedBytes < 0) Limits.MaxQueuedBytes = defaults.MaxQueuedBytes;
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
