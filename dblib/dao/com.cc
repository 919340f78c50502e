/*
 * Keeps a per-thread count of initialisations, which CreateObject requires to be above zero before
 * it makes an Engine, while the registration flag is shared by all threads and therefore atomic.
 */
#include "dblib/dao/com.h"

#include <atomic>

#include "dblib/dao/engine.h"

namespace dao {
namespace {

struct ThreadState {
  int count = 0;
  ThreadModel model = ThreadModel::kApartment;
};

thread_local ThreadState t_state;
std::atomic<bool> g_engine_registered{true};

}  // namespace

std::int32_t InitThread(ThreadModel model) {
  // The model is fixed only while the count is above zero: after two InitThread calls and two
  // UninitThread calls, either model is accepted again with kOk.
  if (t_state.count == 0) {
    t_state.model = model;
    t_state.count = 1;
    return kOk;
  }
  if (t_state.model != model) return kChangedMode;
  ++t_state.count;
  return kFalse;
}

void UninitThread() {
  if (t_state.count > 0) --t_state.count;
}

int ThreadInitCount() { return t_state.count; }

bool EngineRegistered() { return g_engine_registered.load(); }

Variant CreateObject(std::string_view prog_id) {
  if (t_state.count == 0) throw Error("CoInitialize has not been called.");
  if (prog_id == kEngineProgId && g_engine_registered.load())
    return Variant::Dispatch(Engine::Create());
  throw Error("Invalid class string");
}

namespace testing {
void SetEngineRegistered(bool registered) { g_engine_registered.store(registered); }
}  // namespace testing

}  // namespace dao
