#include "server/pipeline/query_executor.h"

#include <algorithm>
#include <cstring>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/exec/query_controler.h"
#include "server/exec/result_builder.h"
#include "server/pipeline/kiv_wq.h"
#include "server/pipeline/queue_controler.h"
#include "server/pipeline/worker_query_thread.h"
#include "server/status/metrics.h"
#include "shared/kiv_alloc.h"

namespace {

TKivCollection* RunningRegistry() {
  TKiv* server = Server.load();
  return server != nullptr ? server->Registry() : nullptr;
}

using kiv::metrics::RequestClass;

}  // namespace

RequestClass TKivQueryExecutor::ClassOf(const TKivRequest* request) const {
  switch (data_worker_->RequestClass(request->Data, request->Length)) {
    case kQuerySelect:
    case kQueryStored:
      return RequestClass::kRead;
    case kQueryEdit:
      return RequestClass::kEdit;
    case kQueryScript:
      return RequestClass::kScript;
    default:
      return RequestClass::kOther;
  }
}

TKivQueryExecutor::~TKivQueryExecutor() {
  {
    std::lock_guard<std::mutex> lock(flush_mu_);
    flush_stop_ = true;
  }
  flush_cv_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
  // The worker thread ends every group before it ends (the data worker's group lock is that
  // thread's); should one be left, its replies are released unsent.
  for (std::vector<Held>* held : {&group_, &flushing_}) {
    for (Held& h : *held) {
      if (!h.standing) KivFree(h.reply);
    }
  }
}

void TKivQueryExecutor::SetReferences(TKivQueueControler* queue, TKivDataWorker* data_worker) {
  queue_ = queue;
  data_worker_ = data_worker;
  attached_ = (queue != nullptr ? 1 : 0) + (data_worker != nullptr ? 1 : 0);
}

bool TKivQueryExecutor::ExecuteFirst() {
  if (!IsComplete()) return false;
  TKivCollection* registry = RunningRegistry();
  TKivWQ* wq = registry != nullptr ? registry->WQ() : nullptr;
  TKivRequest* request = queue_->First();
  if (request == nullptr) return false;
  if (wq != nullptr && !wq->Alive(request)) return false;  // its client has gone
  if (group_open_) Boundary(request);
  current_wq_ = wq;
  current_request_ = request;
  bool outcome = false;
  switch (request->Type) {
    case 'Q':
      if (!group_open_) MaybeBeginGroup(request);
      outcome = ExecuteQuery() > 0;
      break;
    case 'R':
      outcome = ExecuteInfo() > 0;
      break;
    case 'B':
      outcome = ExecuteBackup() > 0;
      break;
    default:
      if (current_wq_ != nullptr) current_wq_->ReportError(941);
      break;
  }
  current_wq_ = nullptr;
  current_request_ = nullptr;
  return outcome;
}

bool TKivQueryExecutor::RemoveFirst() {
  if (!IsComplete()) return false;
  queue_->DeleteFirst();
  if (group_open_) Boundary(queue_->First());
  const bool more = queue_->HasItems();
  if (!more) {
    TKivCollection* registry = RunningRegistry();
    if (TKivWQ* wq = registry != nullptr ? registry->WQ() : nullptr; wq != nullptr) {
      wq->ReportSkipped();
    }
  }
  return more;
}

std::int32_t TKivQueryExecutor::Send() {
  return current_wq_ != nullptr ? current_wq_->SendReply(current_request_) : 0;
}

std::int32_t TKivQueryExecutor::ExecuteQuery() {
  TKivRequest* request = current_request_;
  ReplyDescriptor* reply = nullptr;
  std::int32_t made = data_worker_->Process(request->Data, request->Length, &reply);
  if (reply != nullptr) {
    request->Reply = reply->buffer;
    request->ReplyLength = reply->length;
  }
  if (group_open_) {
    // Held until the group is durable. The vector has room for the whole group (reserved when
    // it began), so this cannot fail.
    Held held;
    held.reply = request->Reply;
    held.length = request->ReplyLength;
    held.route1 = request->Route1;
    held.route2 = request->Route2;
    held.type = request->Type;
    held.standing = made == -1;
    held.edit = MemberOf(request) == Member::kEdit;
    held.edit_ok = held.edit && made == 1 && data_worker_->LastEditOk();
    held.queued_ns = request->QueuedNs;
    if (group_.empty()) group_start_ = std::chrono::steady_clock::now();
    group_.push_back(held);
    group_bytes_ += request->Length;
    request->Reply = nullptr;
    request->ReplyLength = 0;
    if (made != -1 && reply != nullptr) FreeReplyDescriptor(reply);
    return 1;
  }
  std::int32_t sent = Send();
  if (sent > 0) {
    kiv::metrics::NoteAnswer(ClassOf(request),
                             !kiv::metrics::IsErrorReply(request->Reply, request->ReplyLength),
                             request->QueuedNs);
  }
  if (made == -1) {
    // The standing reply stays the data worker's: detach it before the request is released.
    request->Reply = nullptr;
    request->ReplyLength = 0;
  } else if (reply != nullptr) {
    FreeReplyDescriptor(reply);  // the buffer now belongs to the request
  }
  return sent;
}

// ---- group commit ----

void TKivQueryExecutor::SetGroupLimit(std::int32_t requests) {
  group_limit_.store(std::clamp(requests, 0, kMaxGroupLimit), std::memory_order_relaxed);
}

TKivQueryExecutor::Member TKivQueryExecutor::MemberOf(const TKivRequest* request) const {
  if (request == nullptr || request->Type != 'Q') return Member::kNone;
  switch (data_worker_->RequestClass(request->Data, request->Length)) {
    case kQueryEdit:
      return Member::kEdit;
    case kQuerySelect:
      // Only "select", "with" and "explain": the engine opens them as queries and refuses any
      // that would change the database. A stored query may be an action query: no member.
      return Member::kRead;
    default:
      return Member::kNone;
  }
}

std::size_t TKivQueryExecutor::Edits(const std::vector<Held>& held) {
  return static_cast<std::size_t>(
      std::count_if(held.begin(), held.end(), [](const Held& h) { return h.edit; }));
}

void TKivQueryExecutor::MaybeBeginGroup(const TKivRequest* head) {
  const std::int32_t limit = GroupLimit();
  if (limit < 2 || MemberOf(head) != Member::kEdit) return;
  if (MemberOf(queue_->At(1)) == Member::kNone) return;
  try {
    group_.reserve(static_cast<std::size_t>(limit));
    flushing_.reserve(static_cast<std::size_t>(limit));
  } catch (...) {
    return;  // no room to hold the replies: the edits run one by one
  }
  if (!data_worker_->BeginGroup()) return;
  group_open_ = true;
  group_bytes_ = 0;
  group_start_ = std::chrono::steady_clock::now();
}

bool TKivQueryExecutor::JoinsGroup(const TKivRequest* head, Member member) const {
  if (member == Member::kNone) return false;
  // A group begins anew with an edit block; a read waits in it only for a flush under way.
  if (group_.empty()) return member == Member::kEdit || flush_busy_;
  if (group_.size() >= static_cast<std::size_t>(GroupLimit())) return false;
  if (group_bytes_ + head->Length > kGroupBytes) return false;
  if (std::chrono::steady_clock::now() - group_start_ >= kGroupTime) return false;
  return true;
}

void TKivQueryExecutor::EndGroup() {
  if (group_open_) EndAll();
}

void TKivQueryExecutor::EndAll() {
  CollectFlush(true);
  group_open_ = false;
  if (group_.empty()) {
    data_worker_->EndGroupUnsynced();  // everything run in it has been flushed
    return;
  }
  const std::size_t edits = Edits(group_);
  if (edits == 0) {
    // Reads alone: every flush before them has been answered, nothing of theirs needs one.
    data_worker_->EndGroupUnsynced();
    Answer(&group_, true);
    return;
  }
  bool durable = false;
  try {
    durable = data_worker_->EndGroup(edits);
  } catch (...) {
    durable = false;  // not known to be durable: no "All Ok" may go out
  }
  Answer(&group_, durable);
}

void TKivQueryExecutor::Answer(std::vector<Held>* held, bool durable) {
  // Counted before the replies go, so that whoever has all the replies sees the group counted.
  groups_.fetch_add(1);
  grouped_.fetch_add(held->size());
  kiv::metrics::Global().groups.fetch_add(1, std::memory_order_relaxed);
  TKivCollection* registry = RunningRegistry();
  TKivWQ* wq = registry != nullptr ? registry->WQ() : nullptr;
  for (Held& h : *held) SendHeld(wq, &h, durable);
  held->clear();
}

void TKivQueryExecutor::Boundary(const TKivRequest* head) {
  CollectFlush(false);
  const Member member = MemberOf(head);
  if (JoinsGroup(head, member)) return;
  if (head != nullptr && member == Member::kNone) {
    EndAll();
    return;
  }
  if (group_.empty()) {
    // Nothing held: a read that comes now runs outside the group.
    if (!flush_busy_) EndAll();
    return;
  }
  if (flush_busy_) {
    if (head == nullptr) return;  // the flush's end wakes the worker (TakeFlushed)
    CollectFlush(true);
  }
  if (Edits(group_) == 0) {
    Answer(&group_, true);  // reads that waited for the flushes now answered
    group_bytes_ = 0;
    if (member != Member::kEdit) EndAll();
    return;
  }
  SealAndFlush();
}

bool TKivQueryExecutor::TakeFlushed() {
  if (!group_open_ || !flush_busy_ || !flush_done_.load()) return false;
  Boundary(queue_->First());
  return true;
}

void TKivQueryExecutor::SealAndFlush() {
  if (!StartFlushThread() || !data_worker_->SealGroup()) {
    EndAll();
    return;
  }
  flushing_.swap(group_);
  group_.clear();
  group_bytes_ = 0;
  flush_busy_ = true;
  {
    std::lock_guard<std::mutex> lock(flush_mu_);
    flush_job_ = true;
  }
  flush_cv_.notify_all();
}

void TKivQueryExecutor::CollectFlush(bool wait) {
  if (!flush_busy_) return;
  if (!flush_done_.load()) {
    if (!wait) return;
    std::unique_lock<std::mutex> lock(flush_mu_);
    flush_cv_.wait(lock, [this] { return flush_done_.load(); });
  }
  bool durable;
  {
    std::lock_guard<std::mutex> lock(flush_mu_);
    durable = flush_durable_;
    flush_done_.store(false);
  }
  flush_busy_ = false;
  try {
    durable = data_worker_->NoteFlush(durable, Edits(flushing_));
  } catch (...) {
    durable = false;  // not known to be durable: no "All Ok" may go out
  }
  Answer(&flushing_, durable);
}

bool TKivQueryExecutor::StartFlushThread() {
  if (flush_thread_.joinable()) return true;
  try {
    flush_thread_ = std::thread([this] { FlushThread(); });
  } catch (...) {
    return false;  // no thread: groups are flushed on the worker thread
  }
  return true;
}

void TKivQueryExecutor::FlushThread() {
  std::unique_lock<std::mutex> lock(flush_mu_);
  for (;;) {
    flush_cv_.wait(lock, [this] { return flush_job_ || flush_stop_; });
    if (!flush_job_) return;
    flush_job_ = false;
    lock.unlock();
    bool durable = false;
    try {
      durable = data_worker_->FlushSealed();
    } catch (...) {
      durable = false;
    }
    lock.lock();
    flush_durable_ = durable;
    {
      // Under the queue's lock, so that a worker deciding to sleep either sees it or is asleep
      // by now and is woken below. flush_mu_ stays held until the worker is woken: a worker
      // waiting for this flush cannot go on (and end) before that.
      std::lock_guard<std::mutex> queue_lock(queue_->Lock());
      flush_done_.store(true);
    }
    if (worker_ != nullptr) worker_->Wake();
    flush_cv_.notify_all();
  }
}

void TKivQueryExecutor::SendHeld(TKivWQ* wq, Held* held, bool durable) {
  if (!durable && held->edit_ok) {
    if (!held->standing) KivFree(held->reply);
    ReplyDescriptor* reply = nullptr;
    std::int32_t made = -1;
    try {
      made = data_worker_->FlushFailureReply(&reply);
    } catch (...) {
      reply = nullptr;
    }
    held->reply = reply != nullptr ? reply->buffer : nullptr;
    held->length = reply != nullptr ? reply->length : 0;
    held->standing = made == -1;
    if (made == 1) FreeReplyDescriptor(reply);
  }
  TKivRequest record;
  record.Reply = held->reply;
  record.ReplyLength = held->length;
  record.Route1 = held->route1;
  record.Route2 = held->route2;
  record.Type = held->type;
  try {
    if (wq != nullptr && wq->SendReply(&record) > 0) {
      kiv::metrics::NoteAnswer(held->edit ? RequestClass::kEdit : RequestClass::kRead,
                               !kiv::metrics::IsErrorReply(held->reply, held->length),
                               held->queued_ns);
    }
  } catch (...) {
    // Out of memory for a log line: the reply is lost, the others still go.
  }
  if (!held->standing) KivFree(held->reply);
  held->reply = nullptr;
}

std::int32_t TKivQueryExecutor::ExecuteInfo() {
  TKivCollection* registry = RunningRegistry();
  TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  std::string text = "DB=";
  if (cfg != nullptr) text += cfg->KivWCFG_.DBComment;
  std::uint8_t* buffer = nullptr;
  std::int32_t length = 0;
  BuildInfoReply(data_worker_->EngineKind, text, &buffer, &length);
  current_request_->Reply = buffer;
  current_request_->ReplyLength = length;
  const std::int32_t sent = Send();
  if (sent > 0) kiv::metrics::NoteAnswer(RequestClass::kInfo, true, current_request_->QueuedNs);
  return sent;
}

std::int32_t TKivQueryExecutor::ExecuteBackup() {
  std::uint8_t* buffer = nullptr;
  std::int32_t length = 0;
  if (backup_.Begin(*current_request_, &buffer, &length)) return 1;
  current_request_->Reply = buffer;
  current_request_->ReplyLength = length;
  const std::int32_t sent = Send();
  if (sent > 0) kiv::metrics::NoteAnswer(RequestClass::kBackup, false, current_request_->QueuedNs);
  return sent;
}

bool TKivQueryExecutor::BuildInfoReply(char engine_kind, const std::string& text,
                                       std::uint8_t** buffer, std::int32_t* length) {
  *buffer = nullptr;
  *length = 0;
  // The cap keeps n + 2 within the int32 length: the longest text gives exactly INT32_MAX.
  if (text.size() > static_cast<std::size_t>(INT32_MAX - 2)) return false;
  std::size_t n = text.size();
  // For the text "DB=abc", n is 6 and the block 8 bytes: the kind at 0, the text at 1 to 6, the
  // zero at 7.
  auto* block = static_cast<std::uint8_t*>(KivAlloc(n + 2));
  if (block == nullptr) return false;
  block[0] = static_cast<std::uint8_t>(engine_kind);
  std::memcpy(block + 1, text.data(), n);
  block[n + 1] = 0;
  *buffer = block;
  *length = static_cast<std::int32_t>(n + 2);
  return true;
}
