// The registry's pipeline side: the queue, the executor and the worker thread in the WQ
// collection, the transport binding, and the sequences StartWQ and StopWQ.
//
// This build has none of the pipeline's components yet: each of their Create operations fails
// (the place stays empty), each Free has nothing to release, StartWQ stops at the first missing
// piece (the server then runs "Only test" once the database side is up) and there is no worker
// thread id. The sequences keep their final order so that the components slot in here without
// changing them.
#include "server/core/kiv_collection.h"

// Not built yet: the request queue.
bool TKivWQCollection::CreateQueueControler() { return false; }
bool TKivWQCollection::FreeQueueControler() { return true; }

// Not built yet: the query executor.
bool TKivWQCollection::CreateQueryExecutor() { return false; }
bool TKivWQCollection::FreeQueryExecutor() { return true; }

// Not built yet: the worker thread.
bool TKivWQCollection::CreateWorkerQueryThread() { return false; }
bool TKivWQCollection::FreeWorkerQueryThread() { return true; }

// Not built yet: the transport binding.
bool TKivCollection::CreateWQ() { return false; }
bool TKivCollection::FreeWQ() { return true; }

bool TKivCollection::StartWQ() {
  if (!CreateWQCollection()) return false;
  if (!WQCollection_->CreateQueueControler()) return false;
  if (!WQCollection_->CreateQueryExecutor()) return false;
  if (!WQCollection_->CreateWorkerQueryThread()) return false;
  if (!CreateWQ()) return false;
  // Not built yet: the transport binding's completeness check and its Start.
  return false;
}

void TKivCollection::StopWQ() {
  // Not built yet: closing the transport before the worker is stopped, unloading it after.
  if (WQCollection_ != nullptr) WQCollection_->FreeWorkerQueryThread();
  FreeWQ();
  if (WQCollection_ != nullptr) {
    WQCollection_->FreeQueryExecutor();
    WQCollection_->FreeQueueControler();
  }
  FreeWQCollection();
}

// Not built yet: there is never a worker thread.
int TKivCollection::WQThreadId() const { return 0; }
