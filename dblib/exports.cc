// The exports of kivdao.so and the module-wide current worker.
#include <atomic>
#include <memory>

#include "dblib/dao/guard.h"
#include "dblib/dao_worker.h"
#include "dblib/kivdao.h"

namespace {

// The current worker; none until the first _InitDBDAO.
TDAOWorker* Worker = nullptr;

// The kind of the last call that failed since _InitDBDAO, as a dao::Failure number.
std::atomic<std::int32_t> g_failure{0};

bool Usable() { return Worker != nullptr && Worker->IsReady(); }

// Runs one operation of the current worker and keeps the kind of its failure: the kind its
// guarded step noted when it returns false, the kind of a dao::Error that leaves it.
template <class Op>
bool Tracked(Op op) {
  if (!Usable()) {
    g_failure.store(0);
    return false;
  }
  Worker->LastFailure = dao::Failure::kOrdinary;
  try {
    bool ok = op();
    if (!ok) g_failure.store(static_cast<std::int32_t>(Worker->LastFailure));
    return ok;
  } catch (const dao::Error& e) {
    g_failure.store(static_cast<std::int32_t>(e.kind()));
    throw;
  } catch (...) {
    g_failure.store(0);
    throw;
  }
}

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
  g_failure.store(0);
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
  return Tracked([&] { return Worker->ScrptRun(data, length); });
}

bool _EditDate(const char* data, std::int32_t length) {
  return Tracked([&] { return Worker->EditDate(data, length); });
}

bool _ReadDate(const char* query, std::int32_t length, SqlResTable** table) {
  return Tracked([&] { return table != nullptr && Worker->ReadDate(query, length, table); });
}

bool _SetDefaultValue(const char* data, std::int32_t length) {
  return Tracked([&] { return Worker->SetDefaultValue(data, length); });
}

std::int32_t _FailureDBDAO() { return g_failure.load(); }

void _InterruptDBDAO() {
  try {
    dao::InterruptRequests();
  } catch (...) {
    // The lock could not be taken: nothing was interrupted.
  }
}

}  // extern "C"
