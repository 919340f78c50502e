// The registry's pipeline side: the queue, the executor and the worker thread in the WQ
// collection, the transport binding, and the sequences StartWQ and StopWQ.
//
// StartWQ: WQ collection; queue (go on only when it has its list); executor bound to the queue
// and the data worker (go on only when complete); worker thread, created asleep; transport
// binding, started only when it holds all five references. Whatever was created stays for
// StopWQ; the server then runs "Only test".
//
// StopWQ, in the order that keeps every thread off released memory:
//  1. close the transport: after CloseNetServerM returns no receive callback runs, so nothing
//     reaches the registry's pipeline from the transport's threads any more;
//  2. terminate, wake and join the worker thread: it finishes the request in hand (its reply
//     still goes through the loaded library, which the closed transport may refuse: 920); a
//     request still running after a second is interrupted through the data worker, so that a
//     runaway query cannot hold the shut-down (again every few milliseconds until the thread
//     has ended: a request that had not reached the engine at one call is caught by the next);
//  3. unload the transport library, now that no thread can call into it;
//  4. release the binding, the executor and the queue with every request still in it, and the
//     collection.
#include <chrono>
#include <new>
#include <thread>

#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/pipeline/kiv_wq.h"
#include "server/pipeline/query_executor.h"
#include "server/pipeline/queue_controler.h"
#include "server/pipeline/worker_query_thread.h"

namespace {

// How long the request in hand may go on at shut-down before it is interrupted.
constexpr std::chrono::milliseconds kShutdownGrace{1000};
constexpr std::chrono::milliseconds kShutdownPoll{5};

// Step 2 up to the join: asks the worker thread to end and waits until its loop has ended,
// interrupting the request in hand once the grace time is over.
void EndWorkerLoop(TKivWorkerQueryThread* thread, TKivDataWorker* data_worker) {
  if (thread == nullptr || !thread->IsStarted()) return;
  thread->Terminate();
  auto interrupt_from = std::chrono::steady_clock::now() + kShutdownGrace;
  while (!thread->Ended()) {
    if (data_worker != nullptr && std::chrono::steady_clock::now() >= interrupt_from)
      data_worker->Interrupt();
    std::this_thread::sleep_for(kShutdownPoll);
  }
}

}  // namespace

bool TKivWQCollection::CreateQueueControler() {
  if (QueueControler_ != nullptr) return true;
  QueueControler_ = new (std::nothrow) TKivQueueControler;
  return QueueControler_ != nullptr;
}

bool TKivWQCollection::FreeQueueControler() {
  delete QueueControler_;
  QueueControler_ = nullptr;
  return true;
}

bool TKivWQCollection::CreateQueryExecutor() {
  if (QueryExecutor_ != nullptr) return true;
  QueryExecutor_ = new (std::nothrow) TKivQueryExecutor;
  return QueryExecutor_ != nullptr;
}

bool TKivWQCollection::FreeQueryExecutor() {
  delete QueryExecutor_;
  QueryExecutor_ = nullptr;
  return true;
}

bool TKivWQCollection::CreateWorkerQueryThread() {
  if (WorkerQueryThread_.load() != nullptr) return true;
  if (QueryExecutor_ == nullptr || !QueryExecutor_->IsComplete()) return false;
  auto* thread = new (std::nothrow) TKivWorkerQueryThread(QueryExecutor_, true);
  if (thread == nullptr) return false;
  if (!thread->IsStarted()) {
    delete thread;
    return false;
  }
  WorkerQueryThread_.store(thread);
  return true;
}

bool TKivWQCollection::FreeWorkerQueryThread() {
  TKivWorkerQueryThread* thread = WorkerQueryThread_.load();
  if (thread == nullptr) return true;
  thread->Terminate();
  thread->WaitFor();
  WorkerQueryThread_.store(nullptr);
  delete thread;
  return true;
}

bool TKivCollection::CreateWQ() {
  if (WQ_.load() != nullptr) return true;
  auto* wq = new (std::nothrow) TKivWQ(CFG_, Error_, SrvLog_, WQCollection_);
  if (wq == nullptr) return false;
  WQ_.store(wq);
  return true;
}

bool TKivCollection::FreeWQ() {
  TKivWQ* wq = WQ_.load();
  WQ_.store(nullptr);
  delete wq;
  return true;
}

bool TKivCollection::StartWQ() {
  if (!CreateWQCollection()) return false;
  if (!WQCollection_->CreateQueueControler()) return false;
  if (!WQCollection_->QueueControler()->IsReady()) return false;
  if (!WQCollection_->CreateQueryExecutor()) return false;
  WQCollection_->QueryExecutor()->SetReferences(WQCollection_->QueueControler(), DataWorker_);
  if (!WQCollection_->QueryExecutor()->IsComplete()) return false;
  if (CFG_ != nullptr) WQCollection_->QueryExecutor()->SetGroupLimit(CFG_->GroupCommit);
  if (!WQCollection_->CreateWorkerQueryThread()) return false;
  if (CFG_ != nullptr) WQCollection_->WorkerQueryThread()->SetSpin(CFG_->WorkerSpin);
  if (!CreateWQ()) return false;
  TKivWQ* wq = WQ_.load();
  if (!wq->IsComplete()) return false;
  return wq->Start();
}

void TKivCollection::StopWQ() {
  TKivWQ* wq = WQ_.load();
  if (wq != nullptr) wq->CloseNet();
  if (WQCollection_ != nullptr) {
    EndWorkerLoop(WQCollection_->WorkerQueryThread(), DataWorker_);
    WQCollection_->FreeWorkerQueryThread();
    // A backup still running is cancelled; its thread sends through the library, so it ends
    // before the library is unloaded.
    if (WQCollection_->QueryExecutor() != nullptr) WQCollection_->QueryExecutor()->StopBackup();
  }
  if (wq != nullptr) wq->FreeTransport();
  FreeWQ();
  if (WQCollection_ != nullptr) {
    WQCollection_->FreeQueryExecutor();
    WQCollection_->FreeQueueControler();
  }
  FreeWQCollection();
}

int TKivCollection::WQThreadId() const {
  TKivWQCollection* collection = WQCollection_;
  TKivWorkerQueryThread* thread = collection != nullptr ? collection->WorkerQueryThread() : nullptr;
  return thread != nullptr ? thread->ThreadId() : 0;
}
