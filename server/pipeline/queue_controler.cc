/*
 * Keeps copies of delivered requests in a mutex-guarded deque, from a producer's Offer until the
 * consumer's DeleteFirst. Offer copies the bytes outside the lock and appends under it; First and
 * At lend out pointers to queued records, and DeleteFirst unlinks the head and frees it. The byte
 * total moves with the list under the same lock, while the process-wide queued metric, an atomic,
 * is adjusted by the same steps.
 */
#include "server/pipeline/queue_controler.h"

#include <cstring>
#include <new>

#include "server/status/metrics.h"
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
  kiv::metrics::Global().queued.fetch_sub(static_cast<std::int64_t>(list_->size()),
                                          std::memory_order_relaxed);
  for (TKivRequest* request : *list_) FreeRequest(request);
  delete list_;
  list_ = nullptr;
}

bool TKivQueueControler::Add(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                             std::uint16_t route2, std::uint8_t type) {
  return Offer(data, length, route1, route2, type) == TKivOffer::kAdded;
}

// Lowering a limit drops nothing already queued; it only makes later offers fail until enough
// requests have been removed.
void TKivQueueControler::SetLimits(std::size_t max_requests, std::size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_requests_ = max_requests;
  max_bytes_ = max_bytes;
}

TKivOffer TKivQueueControler::Offer(const std::uint8_t* data, std::int32_t length,
                                    std::uint16_t route1, std::uint16_t route2, std::uint8_t type) {
  if (data == nullptr || length <= 0) return TKivOffer::kFailed;
  const auto size = static_cast<std::size_t>(length);
  {
    // A look at the limits before copying, so that a flood of requests refused at the limit
    // costs no allocation; the append below looks again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (OverLimitsLocked(size)) return TKivOffer::kFull;
  }
  // The copy is made before the lock is taken, so the delivering thread holds the lock only for
  // the append.
  TKivRequest* request = new (std::nothrow) TKivRequest;
  if (request == nullptr) return TKivOffer::kFailed;
  request->Data = static_cast<std::uint8_t*>(KivAlloc(size));
  if (request->Data == nullptr) {
    delete request;
    return TKivOffer::kFailed;
  }
  std::memcpy(request->Data, data, static_cast<std::size_t>(length));
  request->Length = length;
  request->Route1 = route1;
  request->Route2 = route2;
  request->Type = type;
  // Stamped before the lock is taken, so with two producers the order of stamps can differ from
  // the order in the list.
  request->QueuedNs = kiv::metrics::NowNs();
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_ == nullptr) {
    FreeRequest(request);
    return TKivOffer::kFailed;
  }
  // Other threads may have appended while the copy was made, so the earlier answer no longer
  // counts; this test and the append share one lock.
  if (OverLimitsLocked(size)) {
    FreeRequest(request);
    return TKivOffer::kFull;
  }
  try {
    list_->push_back(request);
  } catch (...) {
    // A failed push_back leaves the list unchanged, so the record still belongs to this call and
    // bytes_ has not yet grown.
    FreeRequest(request);
    return TKivOffer::kFailed;
  }
  bytes_ += size;
  kiv::metrics::Global().queued.fetch_add(1, std::memory_order_relaxed);
  return TKivOffer::kAdded;
}

// The caller must hold mutex_. With max_bytes_ 100 and 60 bytes waiting, a request of 40 fits
// exactly and one of 41 is refused.
bool TKivQueueControler::OverLimitsLocked(std::size_t size) const {
  if (list_ == nullptr || list_->empty()) return false;
  if (max_requests_ != 0 && list_->size() >= max_requests_) return true;
  return max_bytes_ != 0 && bytes_ + size > max_bytes_;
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
    // Must subtract exactly what Offer added, so Length may not change while the request is
    // queued.
    bytes_ -= static_cast<std::size_t>(head->Length);
  }
  kiv::metrics::Global().queued.fetch_sub(1, std::memory_order_relaxed);
  // Freed after the lock is released, so producers do not wait for the deallocation.
  FreeRequest(head);
  return true;
}

// Takes the mutex itself, which is not recursive: a thread already holding Lock() must call
// HasItemsLocked instead.
bool TKivQueueControler::HasItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return HasItemsLocked();
}

std::size_t TKivQueueControler::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_ == nullptr ? 0 : list_->size();
}

std::size_t TKivQueueControler::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}
