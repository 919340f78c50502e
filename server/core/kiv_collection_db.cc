// The registry's database side: the classifier and the reply builder in the DB collection, the
// data worker, and the sequences StartDB and StopDB.
//
// StartDB: DB collection, classifier, reply builder, data worker, then the data worker's Start
// (only when it holds all six of its references). Whatever was created stays for StopDB.
// StopDB: stop the data worker (close the database if open, unload the engine library, release
// the standing reply), release it, then the reply builder, the classifier and the collection.
#include <new>

#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/exec/query_controler.h"
#include "server/exec/result_builder.h"

bool TKivDBCollection::CreateQueryControler() {
  if (QueryControler_ != nullptr) return true;
  QueryControler_ = new (std::nothrow) TKivQueryControler;
  return QueryControler_ != nullptr;
}

bool TKivDBCollection::FreeQueryControler() {
  delete QueryControler_;
  QueryControler_ = nullptr;
  return true;
}

bool TKivDBCollection::CreateResultBuilder() {
  if (ResultBuilder_ != nullptr) return true;
  ResultBuilder_ = new (std::nothrow) TKivResultBuilder;
  return ResultBuilder_ != nullptr;
}

bool TKivDBCollection::FreeResultBuilder() {
  delete ResultBuilder_;
  ResultBuilder_ = nullptr;
  return true;
}

bool TKivCollection::CreateDataWorker() {
  if (DataWorker_ != nullptr) return true;
  if (CFG_ == nullptr || DBCollection_ == nullptr) return false;
  DataWorker_ = new (std::nothrow)
      TKivDataWorker(CFG_, Error_, SrvLog_, UserLog_, DBCollection_->QueryControler(),
                     DBCollection_->ResultBuilder());
  return DataWorker_ != nullptr;
}

bool TKivCollection::FreeDataWorker() {
  delete DataWorker_;
  DataWorker_ = nullptr;
  return true;
}

bool TKivCollection::StartDB() {
  if (!CreateDBCollection()) return false;
  if (!DBCollection_->CreateQueryControler()) return false;
  if (!DBCollection_->CreateResultBuilder()) return false;
  if (!CreateDataWorker()) return false;
  if (!DataWorker_->IsComplete()) return false;
  return DataWorker_->Start();
}

void TKivCollection::StopDB() {
  if (DataWorker_ != nullptr) {
    DataWorker_->Stop();
    FreeDataWorker();
  }
  if (DBCollection_ != nullptr) {
    DBCollection_->FreeResultBuilder();
    DBCollection_->FreeQueryControler();
  }
  FreeDBCollection();
}
