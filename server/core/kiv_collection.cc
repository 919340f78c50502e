// The registry's base places (configuration, error catalogue, the two log writers) and the two
// sub-collection containers. The database side's components live in kiv_collection_db.cc, the
// pipeline's in kiv_collection_wq.cc.
#include "server/core/kiv_collection.h"

#include <new>

#include "server/core/kiv_cfg.h"
#include "server/log/kiv_error.h"
#include "server/status/status_server.h"
#include "shared/kiv_messager.h"

// Each Create fills its place once: a filled place is kept, a failed precondition or a failed
// construction leaves it empty and returns false. Each Free empties its place and returns true.

bool TKivCollection::CreateCFG() {
  if (CFG_ != nullptr) return true;
  CFG_ = new (std::nothrow) TKivCFG;
  return CFG_ != nullptr;
}

bool TKivCollection::CreateError() {
  if (Error_ != nullptr) return true;
  if (CFG_ == nullptr) return false;
  try {
    Error_ = new TKivError(CFG_->KivWCFG_.ErrorPath, CFG_->KivWCFG_.ELogPath,
                           CFG_->SaveLogError.load(), CFG_->SuppressMsg.load(), CFG_->ErrorLogTime);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool TKivCollection::CreateSrvLog() {
  if (SrvLog_ != nullptr) return true;
  if (CFG_ == nullptr) return false;
  try {
    SrvLog_ = new TKivMessager(CFG_->KivWCFG_.LogPath, CFG_->SaveLog.load() != 0);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool TKivCollection::CreateUserLog() {
  if (UserLog_ != nullptr) return true;
  if (CFG_ == nullptr) return false;
  try {
    UserLog_ = new TKivMessager(CFG_->KivWCFG_.ULogPath, CFG_->SaveUserLog.load() != 0);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool TKivCollection::CreateDBCollection() {
  if (DBCollection_ != nullptr) return true;
  DBCollection_ = new (std::nothrow) TKivDBCollection;
  return DBCollection_ != nullptr;
}

bool TKivCollection::CreateWQCollection() {
  if (WQCollection_ != nullptr) return true;
  WQCollection_ = new (std::nothrow) TKivWQCollection;
  return WQCollection_ != nullptr;
}

bool TKivCollection::FreeCFG() {
  delete CFG_;
  CFG_ = nullptr;
  return true;
}

bool TKivCollection::FreeError() {
  delete Error_;
  Error_ = nullptr;
  return true;
}

bool TKivCollection::FreeSrvLog() {
  delete SrvLog_;
  SrvLog_ = nullptr;
  return true;
}

bool TKivCollection::FreeUserLog() {
  delete UserLog_;
  UserLog_ = nullptr;
  return true;
}

// The container only: its places have been emptied by StopDB before.
bool TKivCollection::FreeDBCollection() {
  delete DBCollection_;
  DBCollection_ = nullptr;
  return true;
}

// The container only: its places have been emptied by StopWQ before.
bool TKivCollection::FreeWQCollection() {
  delete WQCollection_;
  WQCollection_ = nullptr;
  return true;
}

bool TKivCollection::CreateStatusServer() {
  if (StatusServer_ != nullptr) return true;
  if (CFG_ == nullptr) return false;
  StatusServer_ = new (std::nothrow) TKivStatusServer;
  return StatusServer_ != nullptr;
}

bool TKivCollection::FreeStatusServer() {
  delete StatusServer_;  // stops it
  StatusServer_ = nullptr;
  return true;
}
