#include "server/pipeline/query_executor.h"

#include <cstring>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/exec/result_builder.h"
#include "server/pipeline/kiv_wq.h"
#include "server/pipeline/queue_controler.h"
#include "shared/kiv_alloc.h"

namespace {

TKivCollection* RunningRegistry() {
  TKiv* server = Server.load();
  return server != nullptr ? server->Registry() : nullptr;
}

}  // namespace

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
  current_wq_ = wq;
  current_request_ = request;
  bool outcome = false;
  switch (request->Type) {
    case 'Q':
      outcome = ExecuteQuery() > 0;
      break;
    case 'R':
      outcome = ExecuteInfo() > 0;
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
  std::int32_t sent = Send();
  if (made == -1) {
    // The standing reply stays the data worker's: detach it before the request is released.
    request->Reply = nullptr;
    request->ReplyLength = 0;
  } else if (reply != nullptr) {
    FreeReplyDescriptor(reply);  // the buffer now belongs to the request
  }
  return sent;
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
  return Send();
}

bool TKivQueryExecutor::BuildInfoReply(char engine_kind, const std::string& text,
                                       std::uint8_t** buffer, std::int32_t* length) {
  *buffer = nullptr;
  *length = 0;
  if (text.size() > static_cast<std::size_t>(INT32_MAX - 2)) return false;
  std::size_t n = text.size();
  auto* block = static_cast<std::uint8_t*>(KivAlloc(n + 2));
  if (block == nullptr) return false;
  block[0] = static_cast<std::uint8_t>(engine_kind);
  std::memcpy(block + 1, text.data(), n);
  block[n + 1] = 0;
  *buffer = block;
  *length = static_cast<std::int32_t>(n + 2);
  return true;
}
