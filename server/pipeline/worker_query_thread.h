// TKivWorkerQueryThread: the one worker thread that executes the queued requests, strictly one
// after another, through the query executor.
//
// Loop (Execute):
//  1. the executor executes the head request (ExecuteFirst) and removes it (RemoveFirst), which
//     tells whether another request waits;
//  2. another waits and no termination is requested: back to 1 at once;
//  3. otherwise sleep, on a condition variable guarded by the queue's lock, until a request waits
//     or termination is requested; the emptiness test, the termination test and the decision to
//     sleep are one step under that lock, so no wake-up is lost;
//  4. termination requested: leave the loop (the request in hand is always finished; the others
//     stay queued and are released with the queue).
// The thread is created asleep: it runs the loop only once a request has been queued.
//
// Wake may be called from any thread (the transport's delivering threads after each Add);
// Terminate, WaitFor and the destructor from the owner (the registry, on the main thread). The
// executor and its queue must outlive the thread's loop: the owner calls Terminate and WaitFor
// before it releases them.
#ifndef KIV_SERVER_PIPELINE_WORKER_QUERY_THREAD_H_
#define KIV_SERVER_PIPELINE_WORKER_QUERY_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TKivQueryExecutor;
class TKivQueueControler;

class TKivWorkerQueryThread {
 public:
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

  // Wakes the thread when it sleeps; harmless otherwise.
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

 private:
  void Execute(bool create_suspended);
  // Sleeps until a request waits or termination is requested (see the loop above).
  void Sleep();

  TKivQueryExecutor* const executor_;
  TKivQueueControler* const queue_;
  std::condition_variable wake_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> executed_{0};
  std::int32_t tid_ = 0;
  std::thread thread_;
};

#endif  // KIV_SERVER_PIPELINE_WORKER_QUERY_THREAD_H_
