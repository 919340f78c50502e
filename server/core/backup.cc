/*
 * Runs the backup command from start to finish: loads the configuration, refuses a root run on
 * another user's file, finds the engine's backup function at run time and hands it a cancel
 * callback. The callback reads g_stop, which the signal handler sets, so a signal asks the engine
 * to stop instead of ending the process. Early refusals go through Fail with a status of their
 * own; the engine's result is mapped by BackupExitStatus.
 */
#include "server/core/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "dblib/kivdao.h"
#include "server/core/kiv_cfg.h"
#include "shared/sys.h"

namespace kiv {
namespace {

// The type a signal handler may write. Nothing resets it, so a stop once asked for holds for the
// rest of the process.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

std::int32_t Cancelled(void*) { return g_stop != 0 ? 1 : 0; }

int Fail(const std::string& text, int status) {
  std::fprintf(stderr, "kiv5: %s\n", text.c_str());
  return status;
}

}  // namespace

int BackupExitStatus(int result) {
  switch (result) {
    case 1:
      return kBackupDone;
    case -1:
      return kBackupExists;
    case -2:
      return kBackupNoSource;
    case -4:
      return kBackupWriteFailed;
    case -5:
      return kBackupDamaged;
    case -7:
      return kBackupBadArgument;
    default:  // -3 locked or changing, -6 cancelled
      return kBackupTryAgain;
  }
}

int RunBackup(const std::string& file, bool force) {
  TKivCFG cfg;
  cfg.Load();
  if (cfg.DBConnect.DB.empty()) {
    return Fail("no database to back up: " + cfg.KivWCFG_.IniPath + " names none (login/DB)",
                kBackupNoConfig);
  }
  struct stat st {};
  // When stat fails, as for a missing file, this check refuses nothing and the path goes on to the
  // engine.
  if (::geteuid() == 0 && kiv::sys::Api().stat(cfg.DBConnect.DB.c_str(), &st) == 0 &&
      st.st_uid != 0) {
    return Fail("the database " + cfg.DBConnect.DB + " belongs to user id " +
                    std::to_string(st.st_uid) +
                    "; run the backup as that user (sudo -u kiv5 kiv5 --backup ...), so that "
                    "the files SQLite makes beside the database stay theirs",
                kBackupNotOwner);
  }
  kiv::sys::Library engine;
  if (!engine.Open(cfg.KivWCFG_.DBLibPath)) {
    return Fail("cannot load the engine library " + cfg.KivWCFG_.DBLibPath + ": " + engine.Error(),
                kBackupNoEngine);
  }
  auto backup = reinterpret_cast<KivBackupDBDAOFn>(engine.Symbol("_BackupDBDAO"));
  if (backup == nullptr) {
    return Fail("the engine library " + cfg.KivWCFG_.DBLibPath + " cannot make a backup",
                kBackupNoEngine);
  }

  // Set only once the engine is loaded; until then a signal keeps its earlier action.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  char message[1024] = {};
  // Stays -3 when the call throws, which becomes kBackupTryAgain.
  std::int32_t result = -3;
  try {
    result = backup(cfg.DBConnect.DB.c_str(), file.c_str(), force ? 1 : 0, Cancelled, nullptr,
                    message, sizeof message);
  } catch (...) {
    std::snprintf(message, sizeof message, "the engine library failed during the backup");
  }
  if (result == 1) {
    std::fprintf(stdout, "%s\n", message);
    std::fflush(stdout);
  } else {
    // Called to print only; the exit status comes from `result`.
    Fail(message, 0);
  }
  return BackupExitStatus(result);
}

}  // namespace kiv
