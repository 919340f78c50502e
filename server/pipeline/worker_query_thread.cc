#include "server/pipeline/worker_query_thread.h"

#include <unistd.h>

#include <future>

#include "server/pipeline/query_executor.h"
#include "server/pipeline/queue_controler.h"

TKivWorkerQueryThread::TKivWorkerQueryThread(TKivQueryExecutor* executor, bool create_suspended)
    : executor_(executor), queue_(executor != nullptr ? executor->Queue() : nullptr) {
  if (executor_ == nullptr || queue_ == nullptr) return;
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

void TKivWorkerQueryThread::Wake() { wake_.notify_one(); }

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
  wake_.wait(lock, [this] { return terminated_.load() || queue_->HasItemsLocked(); });
}

void TKivWorkerQueryThread::Execute(bool create_suspended) {
  if (create_suspended) Sleep();
  // Whether a request is known to wait at the head: RemoveFirst tells it within a burst, so the
  // queue is looked at only after a wake-up.
  bool more = false;
  while (!terminated_.load()) {
    // Only this thread removes requests, so a request seen here stays at the head until
    // RemoveFirst below; with an empty queue RemoveFirst could take one that has just arrived
    // unexecuted, so the worker sleeps instead.
    if (!more && !queue_->HasItems()) {
      Sleep();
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
    Sleep();
  }
  ended_.store(true);
}
