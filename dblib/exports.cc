// The exports of kivdao.so and the module-wide current worker.
#include <memory>
#include <string>

#include "dblib/dao/group.h"
#include "dblib/dao/settings.h"
#include "dblib/dao_worker.h"
#include "dblib/kivdao.h"
#include "shared/kiv_messager.h"
#include "shared/sys.h"

namespace {

// The current worker; none until the first _InitDBDAO.
TDAOWorker* Worker = nullptr;

bool Usable() { return Worker != nullptr && Worker->IsReady(); }

// A worker left current when the library is unloaded (an opening that failed or raised, after
// which the caller does not free) is released with the library instead of being leaked.
struct ReleaseWorkerAtUnload {
  ~ReleaseWorkerAtUnload() {
    delete Worker;
    Worker = nullptr;
  }
} g_release_worker_at_unload;

}  // namespace

extern "C" {

std::int32_t _InitDBDAO(const char* path, std::int32_t create) {
  TDAOWorker* made;
  try {
    made = new TDAOWorker();
  } catch (...) {
    return 0;
  }
  // The worker that was current is released (its database closed) rather than left behind:
  // nothing else could ever reach it again.
  if (Worker != nullptr) {
    std::unique_ptr<TDAOWorker> old(Worker);
    Worker = nullptr;
    try {
      if (old->Objects != nullptr) old->CloseBase();
    } catch (...) {
    }
  }
  Worker = made;
  if (!Worker->IsReady()) return 0;
  return Worker->Open(path != nullptr ? path : "", create != 0);
}

void _FreeDBDAO() {
  if (Worker == nullptr) return;
  // The worker goes even when closing raises; the failure still reaches the caller.
  std::unique_ptr<TDAOWorker> w(Worker);
  Worker = nullptr;
  if (w->Objects != nullptr) w->CloseBase();
}

bool _ScrptRun(const char* data, std::int32_t length) {
  if (!Usable()) return false;
  return Worker->ScrptRun(data, length);
}

bool _EditDate(const char* data, std::int32_t length) {
  if (!Usable()) return false;
  return Worker->EditDate(data, length);
}

bool _ReadDate(const char* query, std::int32_t length, SqlResTable** table) {
  if (!Usable() || table == nullptr) return false;
  return Worker->ReadDate(query, length, table);
}

bool _SetDefaultValue(const char* data, std::int32_t length) {
  if (!Usable()) return false;
  return Worker->SetDefaultValue(data, length);
}

std::int32_t _GroupDBDAO(std::int32_t action) {
  try {
    // The settings of the last opening: kivdao.ini is read at every opening, and the enlisting
    // of each connection looks at the setting it was opened with.
    if (action == 1) return dao::group::Begin(dao::CurrentSettings());
    if (action != 0) return 0;
    std::string path, reason;
    std::int32_t r = dao::group::End(&path, &reason);
    if (r < 0) {
      // Between requests there is no worker (and so no log writer) of a request to use.
      TKivMessager log(kiv::sys::ProgramDir() + "daomsg.log", true);
      log.Write(kiv::sys::LogTime());
      log.Write(" Cann't flush group commit : ");
      log.Write(path + " : " + reason);
    }
    return r;
  } catch (...) {
    return action == 0 ? -1 : 0;  // out of memory
  }
}

}  // extern "C"
