#include "server/pipeline/worker_query_thread.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "server/pipeline/query_executor.h"
#include "server/pipeline/queue_controler.h"
#include "shared/cpu_relax.h"

TKivWorkerQueryThread::TKivWorkerQueryThread(TKivQueryExecutor* executor, bool create_suspended)
    : executor_(executor), queue_(executor != nullptr ? executor->Queue() : nullptr) {
  if (executor_ == nullptr || queue_ == nullptr) return;
  executor_->SetWorker(this);
  std::promise<std::int32_t> id;
  std::future<std::int32_t> id_ready = id.get_future();
  try {
    thread_ = std::thread([this, create_suspended, id = std::move(id)]() mutable {
      id.set_value(static_cast<std::int32_t>(::gettid()));
      Execute(create_suspended);
    });
  } catch (...) {
    return;  // the thread could not be created; IsStarted is false
  }
  tid_ = id_ready.get();
}

TKivWorkerQueryThread::~TKivWorkerQueryThread() {
  Terminate();
  WaitFor();
}

void TKivWorkerQueryThread::SetSpin(std::int32_t microseconds) {
  spin_us_.store(std::clamp(microseconds, 0, kMaxSpinMicroseconds), std::memory_order_relaxed);
}

void TKivWorkerQueryThread::Wake() {
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  // The caller's Add released the queue's lock before this load. A worker that decided to sleep
  // did so under that lock before the Add (it is marked asleep, and notified here), or decides
  // after it (it sees the request and does not sleep); either way no wake-up is lost.
  if (asleep_.load()) wake_.notify_one();
}

void TKivWorkerQueryThread::Terminate() {
  if (queue_ == nullptr) return;
  {
    // Set under the queue's lock, so that the worker cannot test the flag, miss it and then
    // sleep past this wake-up.
    std::lock_guard<std::mutex> lock(queue_->Lock());
    terminated_.store(true);
  }
  wake_.notify_all();
}

void TKivWorkerQueryThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TKivWorkerQueryThread::Sleep() {
  std::unique_lock<std::mutex> lock(queue_->Lock());
  if (terminated_.load() || queue_->HasItemsLocked() || executor_->FlushDone()) return;
  asleep_.store(true);
  sleeps_.fetch_add(1, std::memory_order_relaxed);
  wake_.wait(lock, [this] {
    return terminated_.load() || queue_->HasItemsLocked() || executor_->FlushDone();
  });
  asleep_.store(false);
  // Work came within the spin time of the worker's becoming idle: a full spin would have caught
  // it, so spinning pays again.
  const std::int32_t spin = spin_us_.load(std::memory_order_relaxed);
  if (cooldown_ == 0 &&
      std::chrono::steady_clock::now() - idle_since_ < std::chrono::microseconds(spin)) {
    budget_us_ = spin;
  }
}

bool TKivWorkerQueryThread::SpinForWork() {
  using Clock = std::chrono::steady_clock;
  const std::int32_t spin = spin_us_.load(std::memory_order_relaxed);
  if (cooldown_ > 0 && --cooldown_ == 0) budget_us_ = spin;  // try spinning again
  budget_us_ = std::min(budget_us_, spin);
  if (budget_us_ < kMinSpinMicroseconds) return false;
  if (pressure_.Contended(idle_since_)) return false;
  const std::uint64_t seen = wakes_.load(std::memory_order_acquire);
  // A request queued before `seen` was read has woken before it too: look once, so that only
  // the wake-ups still to come need watching.
  if (queue_->HasItems()) return true;
  auto last = Clock::now();
  const auto until = last + std::chrono::microseconds(budget_us_);
  for (unsigned round = 1;; ++round) {
    for (int i = 0; i < 16; ++i) kiv::CpuRelax();
    if (wakes_.load(std::memory_order_acquire) != seen || terminated_.load()) {
      budget_us_ = spin;
      return true;
    }
    // Now and then the processor is offered to another thread that waits for it: on a busy
    // machine that may be the very transport thread about to deliver the next request.
    if (round % 8 == 0) std::this_thread::yield();
    const auto now = Clock::now();
    if (now - last > std::chrono::microseconds(kPreemptedMicroseconds)) {
      // The processor was taken away meanwhile: other threads need it more than this spin
      // does. No spinning for a while.
      budget_us_ = 0;
      cooldown_ = kCooldownIdles;
      return wakes_.load(std::memory_order_acquire) != seen;
    }
    if (now >= until) {
      budget_us_ /= 2;  // work did not come within the spin: spin less next time
      return false;
    }
    last = now;
  }
}

void TKivWorkerQueryThread::Idle() {
  idle_since_ = std::chrono::steady_clock::now();
  if (SpinForWork()) {
    spin_hits_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Sleep();
}

void TKivWorkerQueryThread::Execute(bool create_suspended) {
  if (create_suspended) Sleep();
  // Whether a request is known to wait at the head: RemoveFirst tells it within a burst, so the
  // queue is looked at only after an idle moment.
  bool more = false;
  while (!terminated_.load()) {
    // Only this thread removes requests, so a request seen here stays at the head until
    // RemoveFirst below; with an empty queue RemoveFirst could take one that has just arrived
    // unexecuted, so the worker idles instead.
    if (!more && !queue_->HasItems()) {
      try {
        if (executor_->TakeFlushed()) continue;  // a group's flush ended: answered
      } catch (...) {
      }
      Idle();
      continue;
    }
    try {
      executor_->ExecuteFirst();
    } catch (...) {
      // Out of memory while logging or building: this request is lost, the loop goes on.
    }
    executed_.fetch_add(1);
    more = executor_->RemoveFirst();
    if (more && !terminated_.load()) continue;
    more = false;
    if (!terminated_.load()) Idle();
  }
  // A group of edits in hand is made durable and answered before the thread ends.
  try {
    executor_->EndGroup();
  } catch (...) {
  }
  ended_.store(true);
}
