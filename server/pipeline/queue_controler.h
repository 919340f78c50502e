// TKivRequest and TKivQueueControler: the received requests waiting for the worker thread.
//
// The transport's delivering threads Add requests (each one a private copy of the delivered
// bytes); the worker thread takes the head with First, has it executed and removes it with
// DeleteFirst. First in, first out; no priority. SetLimits bounds the requests waiting and their
// bytes; a request beyond either is refused (Offer: kFull), except that an empty queue takes any
// one request, however large. The queue owns every request in it, with its Data and, once set,
// its Reply; releasing the queue releases them all.
//
// Thread safety: every operation takes the queue's one lock for its whole length. The worker
// thread decides to sleep under the same lock (Lock / HasItemsLocked), so that a request added
// while it decides is never left waiting. The record that First hands out stays valid while the
// worker uses it, because only the worker removes records.
#ifndef KIV_SERVER_PIPELINE_QUEUE_CONTROLER_H_
#define KIV_SERVER_PIPELINE_QUEUE_CONTROLER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// One received request and, once executed, its reply.
struct TKivRequest {
  std::uint8_t* Data = nullptr;   // owned KivAlloc copy of the delivered bytes
  std::int32_t Length = 0;        // bytes in Data; always > 0
  std::uint8_t* Reply = nullptr;  // owned KivAlloc reply buffer while set; null otherwise
  std::int32_t ReplyLength = 0;   // bytes in Reply
  std::uint16_t Route1 = 0;       // handed back unchanged with the reply
  std::uint16_t Route2 = 0;
  std::uint8_t Type = 0;      // 'Q' database request, 'R' information request, 'B' backup
  std::int64_t QueuedNs = 0;  // kiv::metrics::NowNs() when it was queued
};

// Releases Data, then Reply when set, then the record. Null is accepted.
void FreeRequest(TKivRequest* request);

enum class TKivOffer {
  kAdded,   // queued
  kFull,    // refused: the queue holds its limit of requests or bytes
  kFailed,  // refused: no list, no bytes, or no memory
};

class TKivQueueControler {
 public:
  // Creates the empty list; when that fails the queue exists without one (IsReady false) and
  // every operation reports failure or emptiness.
  TKivQueueControler();
  // Releases every request still queued, in order, then the list.
  ~TKivQueueControler();
  TKivQueueControler(const TKivQueueControler&) = delete;
  TKivQueueControler& operator=(const TKivQueueControler&) = delete;

  bool IsReady() const { return list_ != nullptr; }

  // Appends a new request holding a copy of the `length` bytes at `data`. False, and nothing
  // changed, when there is no list, data is null, length <= 0, or memory runs out. The caller's
  // buffer is not kept.
  bool Add(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
           std::uint16_t route2, std::uint8_t type);
  // Add, telling a refusal at the limits (kFull) from a failure (kFailed).
  TKivOffer Offer(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                  std::uint16_t route2, std::uint8_t type);
  // At most `max_requests` requests and `max_bytes` bytes of Data may wait (0: no limit on
  // that). Any thread; from the next Offer on.
  void SetLimits(std::size_t max_requests, std::size_t max_bytes);
  // The head request without removing it; null when empty.
  TKivRequest* First();
  // The request `index` places behind the head (0 is the head) without removing it; null when
  // fewer wait. Like First's, the record stays valid while the worker thread uses it.
  TKivRequest* At(std::size_t index);
  // Releases and removes the head request; false when empty.
  bool DeleteFirst();
  // True when at least one request waits.
  bool HasItems();

  // Requests waiting now, and their bytes of Data (for tests and diagnostics).
  std::size_t Count();
  std::size_t Bytes();

  // The queue's lock, and the emptiness test to be made while holding it; the worker thread
  // decides to sleep under this lock.
  std::mutex& Lock() { return mutex_; }
  bool HasItemsLocked() const { return list_ != nullptr && !list_->empty(); }

 private:
  // True when a request of `size` bytes would go beyond a limit.
  bool OverLimitsLocked(std::size_t size) const;

  std::mutex mutex_;
  std::deque<TKivRequest*>* list_ = nullptr;
  std::size_t bytes_ = 0;  // Data bytes of the requests in list_
  std::size_t max_requests_ = 0;
  std::size_t max_bytes_ = 0;
};

#endif  // KIV_SERVER_PIPELINE_QUEUE_CONTROLER_H_
