// The registry's database side: the classifier and the reply builder in the DB collection, the
// data worker, and the sequences StartDB and StopDB.
//
// This build has none of the database side's components yet: each of their Create operations
// fails (the place stays empty), each Free has nothing to release, and StartDB stops at the
// first missing piece, so the server ends "Not ready". The sequences keep their final order so
// that the components slot in here without changing them.
#include "server/core/kiv_collection.h"

// Not built yet: the query classifier.
bool TKivDBCollection::CreateQueryControler() { return false; }
bool TKivDBCollection::FreeQueryControler() { return true; }

// Not built yet: the reply builder.
bool TKivDBCollection::CreateResultBuilder() { return false; }
bool TKivDBCollection::FreeResultBuilder() { return true; }

// Not built yet: the data worker.
bool TKivCollection::CreateDataWorker() { return false; }
bool TKivCollection::FreeDataWorker() { return true; }

bool TKivCollection::StartDB() {
  if (!CreateDBCollection()) return false;
  if (!DBCollection_->CreateQueryControler()) return false;
  if (!DBCollection_->CreateResultBuilder()) return false;
  if (!CreateDataWorker()) return false;
  // Not built yet: the data worker's completeness check and its Start.
  return false;
}

void TKivCollection::StopDB() {
  // Not built yet: stopping the data worker before it is released.
  FreeDataWorker();
  if (DBCollection_ != nullptr) {
    DBCollection_->FreeResultBuilder();
    DBCollection_->FreeQueryControler();
  }
  FreeDBCollection();
}
