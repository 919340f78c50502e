// Test fixture standing in for the engine library kivdao.so, for faults the real library cannot
// be made to show: an entry that is missing, an opening that returns 0, -1, -2 or -3, a read,
// edit, script or close that raises an exception, and an observer that notices when two
// openings overlap (the server must never let Process and Test meet in the engine).
//
// Built four times: kivdao_stub.so with the five server entries the server always binds,
// kivdao_stub_noscript.so without _ScrptRun, kivdao_stub_kinds.so with the optional
// _FailureDBDAO (the kind of failure it is told to report, which the real library can give only
// for some kinds) and _InterruptDBDAO (counted), and kivdao_stub_group.so with the optional
// _GroupDBDAO (group commit: its begin and end results, a flush that fails or raises, at the
// end or of a sealed group, and what ran while a group was open; "calls_group_end" counts the
// flushes). The test drives it through StubEngineSet/StubEngineGet after
// loading the same file.
//
// Gates, for tests that need requests to pile up at a known point: the edit call whose number
// (from 1) "gate" holds waits as long as "gate" still holds it, and while "end_gate" is set the
// end of a group waits; each for at most 10 s.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "shared/sql_res.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Behaviour: the opening's result; whether each call throws; the results of read, edit and
// script (0 false, 1 true, 2 throw); how long an edit holds the database.
std::atomic<int> g_init_result{1};
std::atomic<int> g_init_throw{0};
std::atomic<int> g_read{0};
std::atomic<int> g_edit{1};
std::atomic<int> g_script{1};
std::atomic<int> g_free_throw{0};
std::atomic<int> g_hold_ms{0};
std::atomic<int> g_failure_kind{0};
std::atomic<int> g_edit_fail_at{0};  // the edit call with this number (from 1) fails
std::atomic<int> g_gate{0};
std::atomic<int> g_group_begin{1};  // _GroupDBDAO(1)'s result
std::atomic<int> g_group_end{1};    // _GroupDBDAO(0)'s result; 2: it raises
std::atomic<int> g_end_gate{0};

// Observations.
std::atomic<int> g_calls_init{0};
std::atomic<int> g_calls_free{0};
std::atomic<int> g_calls_read{0};
std::atomic<int> g_calls_edit{0};
std::atomic<int> g_calls_script{0};
std::atomic<bool> g_open{false};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_calls_interrupt{0};
std::atomic<int> g_calls_group_begin{0};
std::atomic<int> g_calls_group_end{0};
std::atomic<int> g_group_open{0};
std::atomic<int> g_group_edits{0};  // edits made while a group was open
std::atomic<int> g_group_other{0};  // anything else called while a group was open

std::atomic<int>* Setting(const char* key) {
  struct Entry {
    const char* name;
    std::atomic<int>* value;
  };
  static const Entry kEntries[] = {
      {"init", &g_init_result},
      {"init_throw", &g_init_throw},
      {"read", &g_read},
      {"edit", &g_edit},
      {"script", &g_script},
      {"free_throw", &g_free_throw},
      {"hold_ms", &g_hold_ms},
      {"edit_fail_at", &g_edit_fail_at},
      {"gate", &g_gate},
      {"group_begin", &g_group_begin},
      {"group_end", &g_group_end},
      {"end_gate", &g_end_gate},
      {"calls_group_begin", &g_calls_group_begin},
      {"calls_group_end", &g_calls_group_end},
      {"group_open", &g_group_open},
      {"group_edits", &g_group_edits},
      {"group_other", &g_group_other},
      {"calls_init", &g_calls_init},
      {"calls_free", &g_calls_free},
      {"calls_read", &g_calls_read},
      {"calls_edit", &g_calls_edit},
      {"calls_script", &g_calls_script},
      {"overlaps", &g_overlaps},
      {"failure_kind", &g_failure_kind},
      {"calls_interrupt", &g_calls_interrupt},
  };
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, key) == 0) return e.value;
  }
  return nullptr;
}

// Waits while `gate` holds `value`, for at most 10 s.
void WaitGate(const std::atomic<int>& gate, int value) {
  for (int i = 0; i < 10000 && gate.load() == value; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void NoteOther() {
  if (g_group_open.load() != 0) g_group_other.fetch_add(1);
}

bool Outcome(int mode, const char* what) {
  if (mode == 2) throw std::runtime_error(std::string("stub engine: ") + what + " raised");
  return mode == 1;
}

}  // namespace

STUB_EXPORT void StubEngineSet(const char* key, int value) {
  if (std::atomic<int>* v = Setting(key)) v->store(value);
}

STUB_EXPORT int StubEngineGet(const char* key) {
  std::atomic<int>* v = Setting(key);
  return v != nullptr ? v->load() : -999;
}

STUB_EXPORT std::int32_t _InitDBDAO(const char* /*path*/, std::int32_t /*create*/) {
  g_calls_init.fetch_add(1);
  if (g_init_throw.load() != 0) throw std::runtime_error("stub engine: opening raised");
  int r = g_init_result.load();
  if (r == 1 && g_open.exchange(true)) g_overlaps.fetch_add(1);
  return r;
}

STUB_EXPORT void _FreeDBDAO() {
  g_calls_free.fetch_add(1);
  g_open.store(false);
  if (g_free_throw.load() != 0) throw std::runtime_error("stub engine: closing raised");
}

STUB_EXPORT bool _ReadDate(const std::uint8_t* /*q*/, std::int32_t /*len*/,
                           SqlResTable** /*table*/) {
  g_calls_read.fetch_add(1);
  NoteOther();
  return Outcome(g_read.load() == 1 ? 0 : g_read.load(), "read");  // never hands out a set
}

STUB_EXPORT bool _EditDate(const std::uint8_t* /*d*/, std::int32_t /*len*/) {
  int call = g_calls_edit.fetch_add(1) + 1;
  if (g_group_open.load() != 0) g_group_edits.fetch_add(1);
  WaitGate(g_gate, call);
  if (int ms = g_hold_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (call == g_edit_fail_at.load()) return false;
  return Outcome(g_edit.load(), "edit");
}

#ifndef KIV_STUB_NO_SCRIPT
STUB_EXPORT bool _ScrptRun(const std::uint8_t* /*d*/, std::int32_t /*len*/) {
  g_calls_script.fetch_add(1);
  NoteOther();
  return Outcome(g_script.load(), "script");
}
#endif

#ifdef KIV_STUB_FAILURE_KINDS
STUB_EXPORT std::int32_t _FailureDBDAO() { return g_failure_kind.load(); }

STUB_EXPORT void _InterruptDBDAO() { g_calls_interrupt.fetch_add(1); }
#endif

#ifdef KIV_STUB_GROUP
STUB_EXPORT std::int32_t _GroupDBDAO(std::int32_t action) {
  if (action == 1) {
    g_calls_group_begin.fetch_add(1);
    int r = g_group_begin.load();
    if (r == 1) g_group_open.store(1);
    return r;
  }
  if (action == 2) return g_group_open.load();  // seal: nothing to note here
  if (action == 4) {                            // the end of a group flushed already
    g_group_open.store(0);
    return 1;
  }
  // 0 the end with its flush, 3 the flush of a sealed group (which stays open): each a flush.
  g_calls_group_end.fetch_add(1);
  WaitGate(g_end_gate, 1);
  if (action == 0) g_group_open.store(0);
  int r = g_group_end.load();
  if (r == 2) throw std::runtime_error("stub engine: group end raised");
  return r;
}
#endif
