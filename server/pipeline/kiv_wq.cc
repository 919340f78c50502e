/*
 * Bridges the loaded transport library and the request pipeline in both directions. Inbound, the
 * library calls ReceiveFromClient, which finds the binding through the global Server and lets Put
 * queue a copy of the bytes and wake the worker. Outbound, SendReply passes a finished reply to
 * the bound send entry. The library handle and its entry pointers sit in one process-wide record,
 * so a Start on any TKivWQ first drops whatever library was loaded before.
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
  // A null entry means not bound, and callers test for it. The atomics protect the pointers alone,
  // not the code behind them: the library must stay loaded until a call already under way has
  // returned.
  std::atomic<KivInitNetServerFn> init{nullptr};
  std::atomic<KivSendFromServerFn> send{nullptr};
  std::atomic<KivCloseNetServerFn> close{nullptr};
};

// Never destroyed: a library still loaded at exit is left to the process's end rather than
// unloaded under threads it may still run.
Transport& TheTransport() {
  static Transport* transport = new Transport;
  return *transport;
}

}  // namespace

extern "C" std::int32_t ReceiveFromClient(const std::uint8_t* data, std::int32_t length,
                                          std::uint16_t route1, std::uint16_t route2,
                                          std::uint8_t type) {
  // The callback carries no context argument, so the binding is looked up anew for each delivery;
  // a null at any step refuses the request with 0.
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
  // Each comparison adds 0 or 1. Without a collection the sum is at most 3, below kRequired, so
  // Put and SendReply refuse all work.
  attached_ = (cfg_ != nullptr) + (error_ != nullptr) + (srv_log_ != nullptr) +
              (queue_ != nullptr) + (worker_ != nullptr);
}

bool TKivWQ::Start() {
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
  if (!InitNet()) {
    ReportError(910);
    return false;
  }
  return true;
}

std::int32_t TKivWQ::LoadTransport(const std::string& path) {
  Transport& t = TheTransport();
  // Dropping the earlier library first means a failed Open leaves null entries, not stale ones.
  FreeTransport();
  if (!t.library.Open(path)) return 0;
  t.init.store(reinterpret_cast<KivInitNetServerFn>(t.library.Symbol("InitNetServerM")));
  t.send.store(reinterpret_cast<KivSendFromServerFn>(t.library.Symbol("SendFromServer")));
  t.close.store(reinterpret_cast<KivCloseNetServerFn>(t.library.Symbol("CloseNetServerM")));
  bool all = t.init.load() != nullptr && t.send.load() != nullptr && t.close.load() != nullptr;
  return all ? 1 : -1;
}

bool TKivWQ::InitNet() {
  KivInitNetServerFn init = TheTransport().init.load();
  if (init == nullptr) return false;
  try {
    // The library may deliver requests from this call on, even before Start returns; those that
    // arrive before the registry can hand out this binding are refused.
    return init(&ReceiveFromClient) > 0;
  } catch (...) {
    return false;
  }
}

bool TKivWQ::Stop() {
  // The transport is closed before its code is unloaded, and the unload follows even when closing
  // failed.
  bool closed = CloseNet();
  FreeTransport();
  return closed;
}

bool TKivWQ::CloseNet() {
  KivCloseNetServerFn close = TheTransport().close.load();
  // With no close entry bound there is nothing to shut down, so this succeeds without reporting
  // 930.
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

void TKivWQ::FreeTransport() {
  Transport& t = TheTransport();
  // The entries are cleared before the library closes, so a later caller reads null instead of a
  // pointer into unloaded code.
  t.init.store(nullptr);
  t.send.store(nullptr);
  t.close.store(nullptr);
  t.library.Close();
}

std::int32_t TKivWQ::Put(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                         std::uint16_t route2, std::uint8_t type) {
  if (!IsComplete()) return 0;
  if (!queue_->Add(data, length, route1, route2, type)) {
    ReportError(940);
    return 0;
  }
  // Waking follows a successful Add, so the worker finds the request already queued.
  worker_->Wake();
  return 1;
}

std::int32_t TKivWQ::SendReply(const TKivRequest* request) {
  if (!IsComplete() || request == nullptr) return 0;
  // One load into a local keeps the null test and the call on the same pointer.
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
  // A refusal passes the library's own value through, so -3 stays -3; callers must test for > 0,
  // not for nonzero.
  return threw ? 0 : result;
}

void TKivWQ::ReportError(std::int32_t code) {
  if (error_ != nullptr) error_->SetError(code);
}

void TKivWQ::WriteLog(const std::string& text) {
  if (srv_log_ != nullptr) srv_log_->Write(text);
}

bool TKivWQ::Extended() const { return cfg_ != nullptr && cfg_->SaveLog.load() == 2; }
