/*
 * Moves requests and replies between a transport library loaded at run time and the request queue.
 * Start loads the library, sets the queue's limits and starts the network; ReceiveFromClient then
 * passes requests to Put, which queues them and wakes the worker, and the worker comes back
 * through Alive and SendReply. The library's entry points sit in one process-wide Transport, so
 * binding objects share them. A null entry means not bound, and each caller decides what that
 * counts as.
 */
#include "server/pipeline/kiv_wq.h"

#include <atomic>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/log/kiv_error.h"
#include "server/pipeline/queue_controler.h"
#include "server/pipeline/transport_api.h"
#include "server/pipeline/worker_query_thread.h"
#include "shared/kiv_messager.h"
#include "shared/sys.h"

namespace {

// The one transport library of the process. Written by Start and FreeTransport on the main
// thread; the entries are read by the worker thread (SendReply) while the transport runs.
struct Transport {
  kiv::sys::Library library;
  std::atomic<KivInitNetServerFn> init{nullptr};
  std::atomic<KivSendFromServerFn> send{nullptr};
  std::atomic<KivCloseNetServerFn> close{nullptr};
  std::atomic<KivRouteAliveFn> alive{nullptr};  // optional
  std::atomic<KivNetStatsFn> stats{nullptr};    // optional
};

// How long refusals at the queue's limits must last before their end is reported.
constexpr std::int32_t kFullReportMs = 10000;

// Never destroyed: a library still loaded at exit is left to the process's end rather than
// unloaded under threads it may still run.
Transport& TheTransport() {
  static Transport* transport = new Transport;
  return *transport;
}

}  // namespace

// The callback's signature has no context argument, so the binding is looked up through the global
// on each call; a null at any step refuses the request.
extern "C" std::int32_t ReceiveFromClient(const std::uint8_t* data, std::int32_t length,
                                          std::uint16_t route1, std::uint16_t route2,
                                          std::uint8_t type) {
  TKiv* server = Server.load();
  if (server == nullptr) return 0;
  TKivCollection* registry = server->Registry();
  if (registry == nullptr) return 0;
  TKivWQ* wq = registry->WQ();
  if (wq == nullptr) return 0;
  // Called from the transport's C code: nothing may be thrown back into it.
  try {
    return wq->Put(data, length, route1, route2, type);
  } catch (...) {
    return 0;
  }
}

TKivWQ::TKivWQ(TKivCFG* cfg, TKivError* error, TKivMessager* srv_log, TKivWQCollection* collection)
    : cfg_(cfg),
      error_(error),
      srv_log_(srv_log),
      queue_(collection != nullptr ? collection->QueueControler() : nullptr),
      worker_(collection != nullptr ? collection->WorkerQueryThread() : nullptr) {
  // Each comparison adds 0 or 1. Without a collection the sum is at most 3 of the required 5, so
  // Put and SendReply return 0 at once.
  attached_ = (cfg_ != nullptr) + (error_ != nullptr) + (srv_log_ != nullptr) +
              (queue_ != nullptr) + (worker_ != nullptr);
}

bool TKivWQ::Start() {
  // A null configuration becomes an empty path, so the one check below covers both and the later
  // lines may dereference cfg_.
  const std::string path = cfg_ != nullptr ? cfg_->KivWCFG_.TrptPath : std::string();
  if (path.empty()) {
    ReportError(110);
    return false;
  }
  std::int32_t loaded = LoadTransport(path);
  if (loaded == 0) {
    ReportError(110);
    return false;
  }
  if (loaded < 0) {
    ReportError(111);
    return false;
  }
  // Set before InitNet, because requests may arrive from the transport's threads as soon as it is
  // started.
  queue_->SetLimits(static_cast<std::size_t>(cfg_->Limits.MaxQueued),
                    static_cast<std::size_t>(cfg_->Limits.MaxQueuedBytes));
  if (!InitNet()) {
    ReportError(910);
    return false;
  }
  return true;
}

std::int32_t TKivWQ::LoadTransport(const std::string& path) {
  Transport& t = TheTransport();
  // Drops the previous library first, so that a failed Open leaves every entry null instead of
  // pointing into the old one.
  FreeTransport();
  if (!t.library.Open(path)) return 0;
  t.init.store(reinterpret_cast<KivInitNetServerFn>(t.library.Symbol("InitNetServerM")));
  t.send.store(reinterpret_cast<KivSendFromServerFn>(t.library.Symbol("SendFromServer")));
  t.close.store(reinterpret_cast<KivCloseNetServerFn>(t.library.Symbol("CloseNetServerM")));
  t.alive.store(reinterpret_cast<KivRouteAliveFn>(t.library.Symbol("RouteAliveM")));
  t.stats.store(reinterpret_cast<KivNetStatsFn>(t.library.Symbol("NetStatsM")));
  bool all = t.init.load() != nullptr && t.send.load() != nullptr && t.close.load() != nullptr;
  return all ? 1 : -1;
}

bool TKivWQ::InitNet() {
  KivInitNetServerFn init = TheTransport().init.load();
  if (init == nullptr) return false;
  try {
    return init(&ReceiveFromClient) > 0;
  } catch (...) {
    return false;
  }
}

bool TKivWQ::Stop() {
  // Must come first: FreeTransport clears the close entry, after which CloseNet would find nothing
  // to call and return true.
  bool closed = CloseNet();
  FreeTransport();
  return closed;
}

bool TKivWQ::CloseNet() {
  KivCloseNetServerFn close = TheTransport().close.load();
  if (close == nullptr) return true;
  bool ok = false;
  try {
    ok = close() > 0;
  } catch (...) {
    ok = false;
  }
  if (!ok) ReportError(930);
  return ok;
}

// Entries are cleared before the unload, so a later load yields null, not an address in unloaded
// code. A call already under way is not waited for; threads using the entries must have finished.
void TKivWQ::FreeTransport() {
  Transport& t = TheTransport();
  t.init.store(nullptr);
  t.send.store(nullptr);
  t.close.store(nullptr);
  t.alive.store(nullptr);
  t.stats.store(nullptr);
  t.library.Close();
}

std::int32_t TKivWQ::Put(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                         std::uint16_t route2, std::uint8_t type) {
  if (!IsComplete()) return 0;
  switch (queue_->Offer(data, length, route1, route2, type)) {
    case TKivOffer::kAdded:
      break;
    case TKivOffer::kFull:
      NoteQueue(true);
      return kKivReceiveBusy;
    case TKivOffer::kFailed:
      ReportError(940);
      return 0;
  }
  // Wakes the worker only once the request is in the queue, and before NoteQueue, whose lock and
  // log line would otherwise delay it.
  worker_->Wake();
  NoteQueue(false);
  return 1;
}

// One time of refusals yields one pair of log lines, however often the queue fills and drains
// meanwhile. Only an accepted request can end it.
void TKivWQ::NoteQueue(bool full) {
  if (!full && !full_.load()) return;  // the usual case
  std::lock_guard<std::mutex> lock(full_mu_);
  const std::int32_t now = kiv::sys::TickCount();
  if (full) {
    ++refused_;
    if (full_.load()) return;
    full_.store(true);
    full_since_ = now;
    WriteLog(kiv::sys::LogTime() + " Queue full: requests are refused (limits " +
             std::to_string(cfg_->Limits.MaxQueued) + " requests, " +
             std::to_string(cfg_->Limits.MaxQueuedBytes) + " bytes)");
    return;
  }
  // full_ is checked again because another thread may have ended the period before the lock was
  // taken. Time runs from the first refusal, not the last: with full_since_ 5000, a request queued
  // at tick 14999 changes nothing, one at 15000 writes the line.
  if (!full_.load() || now - full_since_ < kFullReportMs) return;
  WriteLog(kiv::sys::LogTime() + " Queue takes requests again: " + std::to_string(refused_) +
           " refused");
  full_.store(false);
  refused_ = 0;
}

bool TKivWQ::Alive(const TKivRequest* request) {
  KivRouteAliveFn alive = TheTransport().alive.load();
  if (alive == nullptr || request == nullptr) return true;
  std::int32_t r = 1;
  try {
    r = alive(request->Route1, request->Route2);
  } catch (...) {
    return true;  // no answer: executed as without the entry
  }
  if (r > 0) {
    // A live client ends a run of skipped requests: after three dropped ones, this writes "Skipped
    // = 3" and the count restarts. RemoveFirst does the same when the queue empties.
    ReportSkipped();
    return true;
  }
  ++skipped_;
  return false;
}

void TKivWQ::ReportSkipped() {
  if (skipped_ == 0) return;
  if (Extended()) {
    WriteLog("Skipped = " + std::to_string(skipped_) +
             " requests whose clients are gone or read nothing");
  }
  skipped_ = 0;
}

bool TKivWQ::NetStats(KivNetStats* stats) {
  KivNetStatsFn fn = TheTransport().stats.load();
  if (fn == nullptr || stats == nullptr) return false;
  stats->size = sizeof *stats;
  try {
    return fn(stats) > 0;
  } catch (...) {
    return false;
  }
}

// Reads the reply without freeing or detaching it; ExecuteQuery and SendHeld deal with the buffer
// after this returns. An incomplete binding or null request returns 0 without error 920.
std::int32_t TKivWQ::SendReply(const TKivRequest* request) {
  if (!IsComplete() || request == nullptr) return 0;
  KivSendFromServerFn send = TheTransport().send.load();
  std::int32_t result = 0;
  bool threw = false;
  if (send == nullptr) {
    threw = true;  // nothing to send through counts as a failed send
  } else {
    try {
      result = send(request->Reply, request->ReplyLength, request->Route1, request->Route2,
                    request->Type);
    } catch (...) {
      threw = true;
    }
  }
  if (!threw && result > 0) {
    if (Extended()) {
      WriteLog("Send = Success : " + std::to_string(request->ReplyLength) + " bytes");
    }
    return result;
  }
  if (Extended()) WriteLog("Send = Fail !");
  ReportError(920);
  // A refusal keeps the transport's own value, so a send returning -3 gives -3, while a throw or
  // an unbound entry gives 0.
  return threw ? 0 : result;
}

void TKivWQ::ReportError(std::int32_t code) {
  if (error_ != nullptr) error_->SetError(code);
}

void TKivWQ::WriteLog(const std::string& text) {
  if (srv_log_ != nullptr) srv_log_->Write(text);
}

// Read anew on each call, so a changed level takes effect at the next line. Only exactly 2 counts,
// not higher values.
bool TKivWQ::Extended() const { return cfg_ != nullptr && cfg_->SaveLog.load() == 2; }
