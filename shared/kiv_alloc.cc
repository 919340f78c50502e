/*
 * Wraps malloc and free with counters and a switch that makes a chosen allocation fail. Each
 * allocation draws its number from g_calls, asks InjectedFailure whether that number is due, and
 * only then reaches malloc. g_live counts the blocks that succeeded until KivFree takes them back.
 */
#include "shared/kiv_alloc.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<std::int64_t> g_calls{0};
std::atomic<std::int64_t> g_live{0};
// The call number (in g_calls terms) that fails next; 0 when injection is off.
std::atomic<std::int64_t> g_fail_at{0};
std::atomic<bool> g_sticky{false};
std::atomic<bool> g_fired{false};

bool InjectedFailure(std::int64_t call) {
  std::int64_t at = g_fail_at.load(std::memory_order_relaxed);
  if (at == 0) return false;
  if (call == at || (g_sticky.load(std::memory_order_relaxed) && call > at)) {
    g_fired.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

}  // namespace

void* KivAlloc(std::size_t size) {
  std::int64_t call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (InjectedFailure(call)) return nullptr;
  // malloc(0) may return null, which callers would read as a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void KivFree(void* block) {
  if (block == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

namespace kiv::alloc_testing {

void FailAt(std::int64_t n, bool sticky) {
  g_fired.store(false);
  g_sticky.store(sticky);
  // Turns the relative count into an absolute one: after 10 calls, n = 1 gives 11, the number the
  // next KivAlloc draws.
  g_fail_at.store(n <= 0 ? 0 : g_calls.load() + n);
}

void Reset() {
  g_fail_at.store(0);
  g_sticky.store(false);
}

std::int64_t Calls() { return g_calls.load(); }
std::int64_t LiveBlocks() { return g_live.load(); }
bool Fired() { return g_fired.load(); }

}  // namespace kiv::alloc_testing
