#include "server/pipeline/queue_controler.h"

#include <cstring>
#include <new>

#include "shared/kiv_alloc.h"

void FreeRequest(TKivRequest* request) {
  if (request == nullptr) return;
  KivFree(request->Data);
  if (request->Reply != nullptr) KivFree(request->Reply);
  delete request;
}

TKivQueueControler::TKivQueueControler() : list_(new (std::nothrow) std::deque<TKivRequest*>) {}

TKivQueueControler::~TKivQueueControler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_ == nullptr) return;
  for (TKivRequest* request : *list_) FreeRequest(request);
  delete list_;
  list_ = nullptr;
}

bool TKivQueueControler::Add(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                             std::uint16_t route2, std::uint8_t type) {
  if (data == nullptr || length <= 0) return false;
  // The copy is made before the lock is taken, so the delivering thread holds the lock only for
  // the append.
  TKivRequest* request = new (std::nothrow) TKivRequest;
  if (request == nullptr) return false;
  request->Data = static_cast<std::uint8_t*>(KivAlloc(static_cast<std::size_t>(length)));
  if (request->Data == nullptr) {
    delete request;
    return false;
  }
  std::memcpy(request->Data, data, static_cast<std::size_t>(length));
  request->Length = length;
  request->Route1 = route1;
  request->Route2 = route2;
  request->Type = type;
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_ == nullptr) {
    FreeRequest(request);
    return false;
  }
  try {
    list_->push_back(request);
  } catch (...) {
    FreeRequest(request);
    return false;
  }
  return true;
}

TKivRequest* TKivQueueControler::First() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_ == nullptr || list_->empty()) return nullptr;
  return list_->front();
}

TKivRequest* TKivQueueControler::At(std::size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_ == nullptr || index >= list_->size()) return nullptr;
  return (*list_)[index];
}

bool TKivQueueControler::DeleteFirst() {
  TKivRequest* head = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_ == nullptr || list_->empty()) return false;
    head = list_->front();
    list_->pop_front();
  }
  FreeRequest(head);
  return true;
}

bool TKivQueueControler::HasItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return HasItemsLocked();
}

std::size_t TKivQueueControler::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_ == nullptr ? 0 : list_->size();
}
