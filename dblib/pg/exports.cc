// The exports of kivpg.so and the library's one worker.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dblib/pg/kivpg.h"
#include "dblib/pg/pg_worker.h"
#include "shared/sys.h"

namespace {

// The directory of this library, with its trailing "/": the message log lies beside it, where
// the server's window looks for it.
std::string LibraryDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryDir), &info) == 0 || info.dli_fname == nullptr)
    return kiv::sys::ProgramDir();
  std::string dir = kiv::sys::DirName(info.dli_fname);
  return dir.empty() ? kiv::sys::ProgramDir() : dir;
}

// Made at the first _InitDBDAO, kept (with its connection) until the library is unloaded.
std::unique_ptr<kivpg::TPgWorker> g_worker;
// The same worker for _InterruptDBDAO, which may come from any thread.
std::atomic<kivpg::TPgWorker*> g_live{nullptr};
// Whether a request is current (between an _InitDBDAO that opened and its _FreeDBDAO).
bool g_open = false;
std::int32_t g_failure = 0;
thread_local std::string t_message;
thread_local bool t_failed = false;

// Runs one operation and keeps the kind and message of its failure.
template <class Op>
bool Tracked(Op op) {
  t_failed = false;
  t_message.clear();
  if (g_worker == nullptr || !g_open) {
    g_failure = 0;
    t_failed = true;
    t_message = "no database is open";
    return false;
  }
  bool ok = false;
  try {
    ok = op();
  } catch (...) {
    ok = false;  // out of memory
  }
  if (!ok) {
    g_failure = static_cast<std::int32_t>(g_worker->failure());
    t_failed = true;
    t_message = g_worker->MessageUtf8();
    if (t_message.empty()) t_message = "the request failed";
  }
  return ok;
}

}  // namespace

extern "C" {

std::int32_t _InitDBDAO(const char* path, std::int32_t create) {
  g_failure = 0;
  t_failed = false;
  t_message.clear();
  try {
    if (g_worker == nullptr) {
      g_worker =
          std::make_unique<kivpg::TPgWorker>(LibraryDir(), kiv::sys::ConfigDir() + "kivpg.ini");
      g_live.store(g_worker.get());
    }
    if (g_open) g_worker->Close();
    g_open = false;
    const std::int32_t r = g_worker->Open(path != nullptr ? path : "", create != 0);
    g_open = r == 1;
    if (!g_open) {
      t_failed = true;
      t_message = g_worker->MessageUtf8();
    }
    return r;
  } catch (...) {
    t_failed = true;
    t_message = "out of memory";
    return 0;
  }
}

void _FreeDBDAO() {
  if (g_worker == nullptr || !g_open) return;
  g_open = false;
  g_worker->Close();
  // After a large read the server has released its result set by now.
  if (g_worker->TakeLargeResult()) kiv::sys::ReleaseFreeMemory();
}

bool _ScrptRun(const char* data, std::int32_t length) {
  return Tracked([&] { return g_worker->ScrptRun(data, length); });
}

bool _EditDate(const char* data, std::int32_t length) {
  return Tracked([&] { return g_worker->EditDate(data, length); });
}

bool _ReadDate(const char* query, std::int32_t length, SqlResTable** table) {
  return Tracked([&] { return g_worker->ReadDate(query, length, table); });
}

bool _SetDefaultValue(const char* data, std::int32_t length) {
  return Tracked([&] { return g_worker->SetDefaultValue(data, length); });
}

std::int32_t _FailureDBDAO() { return g_failure; }

void _InterruptDBDAO() {
  try {
    // The worker is made by the request thread before any request runs and lives until the
    // library goes; a call before the first request finds none.
    kivpg::TPgWorker* w = g_live.load();
    if (w != nullptr) w->Interrupt();
  } catch (...) {
  }
}

std::int32_t _MessageDBDAO(char* buffer, std::int32_t size) {
  if (!t_failed) return 0;
  const std::string& m = t_message;
  if (buffer != nullptr && size > 0) {
    const std::size_t n = std::min<std::size_t>(m.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, m.data(), n);
    buffer[n] = 0;
  }
  return static_cast<std::int32_t>(
      std::min<std::size_t>(m.size(), static_cast<std::size_t>(INT32_MAX)));
}

std::int32_t _EngineKindDBDAO() { return '1'; }

}  // extern "C"
