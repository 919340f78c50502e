// The exports of kivdao.so, the module-wide current worker and the workers kept between
// requests.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dblib/dao/backup.h"
#include "dblib/dao/com.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/group.h"
#include "dblib/dao/guard.h"
#include "dblib/dao/settings.h"
#include "dblib/dao_worker.h"
#include "dblib/kivdao.h"
#include "shared/kiv_messager.h"
#include "shared/reason_text.h"
#include "shared/sys.h"

namespace {

// The current worker; none until the first _InitDBDAO.
TDAOWorker* Worker = nullptr;

// The kind of the last call that failed since _InitDBDAO, as a dao::Failure number.
std::atomic<std::int32_t> g_failure{0};

bool Usable() { return Worker != nullptr && Worker->IsReady(); }

// The engine's message of the last failed call on this thread, fit for a client (ClientReason);
// empty when that call did not fail or had no message.
thread_local std::string t_reason;
// Rows changed by the last call on this thread when it was a successful edit or script; else -1.
thread_local std::int64_t t_changes = -1;

// Keeps the message of a failed call: the last line of its "daomsg.log" entry, " Reason : " and
// the message as it came (WriteReason), and for _MessageDBDAO the message without the server's
// directories. Raises nothing: without memory the message is only lost.
void NoteReason(const char* raw) {
  try {
    if (raw == nullptr || *raw == 0) return;
    Worker->WriteReason(raw);
    // The database file by its name; the directory a request may attach from, the program's
    // directory and the database's own (ClientReason) not at all.
    std::string attach = dao::CurrentSettings().attach_dir;
    if (!attach.empty() && attach.back() != '/') attach += '/';
    t_reason = kiv::ClientReason(raw, {Worker->DatabasePath, attach, kiv::sys::ProgramDir()});
  } catch (...) {
    t_reason.clear();
  }
}

// Runs one operation of the current worker and keeps the kind of its failure: the kind its
// guarded step noted when it returns false, the kind of a dao::Error that leaves it.
template <class Op>
bool Tracked(Op op) {
  t_reason.clear();
  t_changes = -1;
  if (!Usable()) {
    g_failure.store(0);
    return false;
  }
  Worker->LastFailure = dao::Failure::kOrdinary;
  Worker->LastReason.clear();
  Worker->LastChanges = -1;
  Worker->EntryWritten = false;
  try {
    bool ok = op();
    if (ok) t_changes = Worker->LastChanges;
    if (!ok) {
      g_failure.store(static_cast<std::int32_t>(Worker->LastFailure));
      NoteReason(Worker->LastReason.c_str());
    }
    return ok;
  } catch (const dao::Error& e) {
    // A begin or commit that waited in vain for the write lock leaves the export unguarded.
    const dao::Failure kind = e.kind() == dao::Failure::kOrdinary && dao::IsLockFault(e.what())
                                  ? dao::Failure::kLocked
                                  : e.kind();
    g_failure.store(static_cast<std::int32_t>(kind));
    NoteReason(e.what());
    throw;
  } catch (const std::exception& e) {
    g_failure.store(0);
    NoteReason(e.what());
    throw;
  } catch (...) {
    g_failure.store(0);
    throw;
  }
}

// A number of the calling thread, never given to another thread (thread ids may be reused).
std::atomic<std::uint64_t> g_thread_numbers{0};
thread_local std::uint64_t t_thread_number = 0;
std::uint64_t ThreadNumber() {
  if (t_thread_number == 0) t_thread_number = ++g_thread_numbers;
  return t_thread_number;
}

// Workers released by _FreeDBDAO, kept for the next request of their thread:
//  1. _FreeDBDAO closes the database, empties the worker's request slots and keeps it, replacing
//     one kept earlier for the same thread; at most kKeptWorkers are kept (a client request on
//     the server's worker thread and a self-test on its main thread take turns), the oldest goes.
//  2. _InitDBDAO takes the one of its thread when it is still Reusable (kivdao.ini unchanged, so
//     the same settings, program directory and log path), else makes a new worker.
//  3. A worker kept for a thread that initialised the engine layer and was destroyed elsewhere
//     leaves that thread's count as it was (UseCom); its objects are released all the same.
// Calls never overlap (kivdao.h), so the list needs no lock.
constexpr std::size_t kKeptWorkers = 2;

struct Workers {
  std::vector<std::unique_ptr<TDAOWorker>> kept;
  // A worker left current when the library is unloaded (an opening that failed or raised, after
  // which the caller does not free) is released with the library instead of being leaked.
  ~Workers() {
    delete Worker;
    Worker = nullptr;
    kept.clear();
  }
} g_workers;

// The kept worker of this thread when it can serve a request now; null otherwise (a kept one
// that cannot is released).
TDAOWorker* TakeKept() {
  const std::uint64_t thread = ThreadNumber();
  for (auto it = g_workers.kept.begin(); it != g_workers.kept.end(); ++it) {
    if ((*it)->Owner != thread) continue;
    std::unique_ptr<TDAOWorker> w = std::move(*it);
    g_workers.kept.erase(it);
    if (dao::ThreadInitCount() > 0 && w->Reusable(dao::ProgramSettings()->generation)) {
      w->EndRequest();
      return w.release();
    }
    return nullptr;
  }
  return nullptr;
}

// Keeps a worker whose database is closed for the next request of the thread that made it.
void Keep(std::unique_ptr<TDAOWorker> w) {
  if (w == nullptr || !w->IsReady()) return;
  w->EndRequest();
  for (auto it = g_workers.kept.begin(); it != g_workers.kept.end(); ++it) {
    if ((*it)->Owner == w->Owner) {
      g_workers.kept.erase(it);
      break;
    }
  }
  if (g_workers.kept.size() >= kKeptWorkers) g_workers.kept.erase(g_workers.kept.begin());
  g_workers.kept.push_back(std::move(w));
}

// Closes the database of a worker that is done with (raising nothing) and keeps it.
void Retire(std::unique_ptr<TDAOWorker> w) {
  try {
    if (w->Objects != nullptr) w->CloseBase();
  } catch (...) {
    return;  // released: a worker whose close failed is not handed on
  }
  Keep(std::move(w));
}

}  // namespace

extern "C" {

std::int32_t _InitDBDAO(const char* path, std::int32_t create) {
  g_failure.store(0);
  t_reason.clear();
  t_changes = -1;
  // The worker that was current (its opening failed, or it was not freed) is closed rather than
  // left behind, and may serve this request.
  if (Worker != nullptr) {
    std::unique_ptr<TDAOWorker> old(Worker);
    Worker = nullptr;
    Retire(std::move(old));
  }
  TDAOWorker* made = TakeKept();
  if (made == nullptr) {
    try {
      made = new TDAOWorker();
    } catch (...) {
      return 0;
    }
    made->Owner = ThreadNumber();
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
  // After a large read the server has released its result set by now: the memory it took goes
  // back to the system rather than staying with the process.
  bool large = w->TakeLargeResult();
  Keep(std::move(w));
  if (large) kiv::sys::ReleaseFreeMemory();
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

std::int32_t _MessageDBDAO(char* buffer, std::int32_t size) {
  const std::int32_t length = static_cast<std::int32_t>(t_reason.size());
  if (buffer == nullptr || size <= 0) return length;
  std::string cut = kiv::CutUtf8(t_reason, static_cast<std::size_t>(size) - 1);
  cut.copy(buffer, cut.size());
  buffer[cut.size()] = 0;
  return length;
}

std::int64_t _ChangesDBDAO() { return t_changes; }

void _InterruptDBDAO() {
  try {
    dao::InterruptRequests();
  } catch (...) {
    // The lock could not be taken: nothing was interrupted.
  }
}

std::int32_t _GroupDBDAO(std::int32_t action) {
  try {
    // The settings of the last opening: kivdao.ini is read at every opening, and the enlisting
    // of each connection looks at the setting it was opened with.
    if (action == 1) return dao::group::Begin(dao::CurrentSettings());
    if (action == 2) return dao::group::Seal();
    if (action == 4) return dao::group::EndUnsynced();
    if (action != 0 && action != 3) return 0;
    std::string path, reason;
    std::int32_t r =
        action == 0 ? dao::group::End(&path, &reason) : dao::group::Flush(&path, &reason);
    if (r < 0) {
      // Between requests (or beside one, for a flush) there is no log writer of a request to
      // use. The entry's lines go in one write, so that they never mix with a request's.
      TKivMessager log(kiv::sys::ProgramDir() + "daomsg.log", true);
      log.WriteLines(kiv::sys::LogTime() + "\r\n Cann't flush group commit : \r\n" + path + " : " +
                     reason + "\r\n");
    }
    return r;
  } catch (...) {
    return action == 0 || action == 3 ? -1 : 0;  // out of memory
  }
}

std::int32_t _BackupDBDAO(const char* source, const char* destination, std::int32_t flags,
                          std::int32_t (*cancelled)(void*), void* context, char* message,
                          std::int32_t message_size) {
  dao::BackupOutcome outcome;
  try {
    dao::BackupOptions options;
    options.replace = (flags & 1) != 0;
    options.busy_ms =
        std::max<std::int32_t>(dao::ProgramSettings()->settings.busy_timeout_ms, 1000);
    if (cancelled != nullptr) options.cancelled = [=] { return cancelled(context) != 0; };
    outcome = dao::BackupDatabase(source != nullptr ? source : "",
                                  destination != nullptr ? destination : "", options);
  } catch (...) {
    outcome.result = dao::BackupResult::kCopyFailed;
    outcome.message = "the backup ran out of memory";
  }
  if (message != nullptr && message_size > 0) {
    const std::size_t n =
        std::min(outcome.message.size(), static_cast<std::size_t>(message_size - 1));
    std::memcpy(message, outcome.message.data(), n);
    message[n] = 0;
  }
  return static_cast<std::int32_t>(outcome.result);
}

}  // extern "C"
