// TKivWorkerQueryThread: the one worker thread that executes the queued requests, strictly one
// after another, through the query executor.
//
// Loop (Execute):
//  1. the executor executes the head request (ExecuteFirst) and removes it (RemoveFirst), which
//     tells whether another request waits;
//  2. another waits and no termination is requested: back to 1 at once;
//  3. otherwise, when a group's flush has ended meanwhile, the executor answers it (TakeFlushed)
//     and the loop goes back to 1; else idle: first spin, for at most the spin budget, watching
//     the count of wake-ups (Wake) with a CPU pause and, now and then, a yield of the processor;
//     a wake-up seen there goes back to the queue at once, without sleeping. The budget adapts:
//     the full spin time (SetSpin) after a spin that found work, or a sleep that ended within
//     the spin time of going idle; halved after a spin that ran out; below kMinSpinMicroseconds
//     the thread sleeps at once. When the spinning thread loses its processor (a gap of
//     kPreemptedMicroseconds between two looks: other threads need it), it does not spin for
//     the next kCooldownIdles idle moments; nor does it spin while the machine's processors are
//     contended (shared/cpu_pressure.h: tasks waiting for a processor), where a spin only costs
//     the thread its turn when the work arrives;
//  4. no wake-up came: sleep, on a condition variable guarded by the queue's lock, until a
//     request waits, a group's flush has ended (the flush thread marks it under the same lock
//     and wakes the worker) or termination is requested. The emptiness test, the termination
//     test, the mark "asleep" and the decision to sleep are one step under that lock, so no
//     wake-up is lost; only a thread marked asleep is notified (Wake), so delivering to a busy
//     or spinning worker costs no system call;
//  5. termination requested: leave the loop (the request in hand is always finished, and a
//     group of edits in hand is ended: flushed and answered; the others stay queued and are
//     released with the queue).
// The thread is created asleep: it runs the loop only once a request has been queued. The spin
// follows only work or a wake-up and never repeats by itself, so an idle server uses no CPU.
//
// Wake may be called from any thread (the transport's delivering threads after each Add);
// SetSpin, Terminate, WaitFor and the destructor from the owner (the registry, on the main
// thread). The executor and its queue must outlive the thread's loop: the owner calls Terminate
// and WaitFor before it releases them.
#ifndef KIV_SERVER_PIPELINE_WORKER_QUERY_THREAD_H_
#define KIV_SERVER_PIPELINE_WORKER_QUERY_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "shared/cpu_pressure.h"

class TKivQueryExecutor;
class TKivQueueControler;

class TKivWorkerQueryThread {
 public:
  // The spin time when nothing else is set, in microseconds.
  static constexpr std::int32_t kDefaultSpinMicroseconds = 100;
  static constexpr std::int32_t kMaxSpinMicroseconds = 10000;
  static constexpr std::int32_t kMinSpinMicroseconds = 5;
  // A gap this long between two looks of the spin means that other threads used the processor
  // meanwhile; the thread then does not spin for the next kCooldownIdles idle moments.
  static constexpr std::int32_t kPreemptedMicroseconds = 50;
  static constexpr std::int32_t kCooldownIdles = 256;

  // Starts the operating-system thread. With `create_suspended` its first act is to sleep until
  // a request is queued; otherwise it first tries the head of the queue. IsStarted tells whether
  // the thread could be created. The executor must be complete.
  TKivWorkerQueryThread(TKivQueryExecutor* executor, bool create_suspended);
  // Terminates, wakes and joins the thread when that has not been done yet.
  ~TKivWorkerQueryThread();
  TKivWorkerQueryThread(const TKivWorkerQueryThread&) = delete;
  TKivWorkerQueryThread& operator=(const TKivWorkerQueryThread&) = delete;

  bool IsStarted() const { return thread_.joinable() || ended_.load(); }
  // Operating-system id of the thread (gettid); 0 when it could not be created.
  std::int32_t ThreadId() const { return tid_; }

  // How long the thread spins before it sleeps, in microseconds: 0 sleeps at once; values are
  // limited to 0..kMaxSpinMicroseconds. Takes effect at the next idle moment.
  void SetSpin(std::int32_t microseconds);
  std::int32_t Spin() const { return spin_us_.load(std::memory_order_relaxed); }

  // Tells the thread that a request was queued: counted for a spinning thread, notified when it
  // sleeps, nothing more when it is busy.
  void Wake();
  // Asks the thread to leave its loop after the request in hand, and wakes it.
  void Terminate();
  // Waits until the loop has ended. Returns at once when it has already been waited for.
  void WaitFor();

  bool Terminated() const { return terminated_.load(); }
  // True once the loop has ended.
  bool Ended() const { return ended_.load(); }
  // Number of times the loop has called the executor (for tests and diagnostics).
  std::uint64_t Executed() const { return executed_.load(); }
  // Number of times the thread went to sleep, and of idle moments a spin ended by a wake-up
  // (for tests and diagnostics).
  std::uint64_t Sleeps() const { return sleeps_.load(); }
  std::uint64_t SpinHits() const { return spin_hits_.load(); }

 private:
  void Execute(bool create_suspended);
  // Step 3 and 4 of the loop: spins, then sleeps unless a wake-up came.
  void Idle();
  // Spins up to the spin time; true when a wake-up or a termination request came meanwhile.
  bool SpinForWork();
  // Sleeps until a request waits or termination is requested (see the loop above).
  void Sleep();

  TKivQueryExecutor* const executor_;
  TKivQueueControler* const queue_;
  std::condition_variable wake_;
  // Set and cleared by the worker under the queue's lock; read by Wake after the delivering
  // thread's Add has released that lock.
  std::atomic<bool> asleep_{false};
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<std::int32_t> spin_us_{kDefaultSpinMicroseconds};
  // The worker thread's own: the spin budget, and when the thread last became idle.
  std::int32_t budget_us_ = kDefaultSpinMicroseconds;
  std::int32_t cooldown_ = 0;
  std::chrono::steady_clock::time_point idle_since_{};
  kiv::CpuPressure pressure_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> executed_{0};
  std::atomic<std::uint64_t> sleeps_{0};
  std::atomic<std::uint64_t> spin_hits_{0};
  std::int32_t tid_ = 0;
  std::thread thread_;
};

#endif  // KIV_SERVER_PIPELINE_WORKER_QUERY_THREAD_H_
