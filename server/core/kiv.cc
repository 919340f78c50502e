#include "server/core/kiv.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/log/kiv_error.h"
#include "server/status/metrics.h"
#include "server/status/processes.h"
#include "server/status/status_server.h"
#include "shared/kiv_messager.h"
#include "shared/sys.h"

std::atomic<TKiv*> Server{nullptr};

bool TKiv::Start(bool serve_clients) {
  // Start runs once per instance; a second call reports what the first one reached.
  if (Registry_.load() != nullptr) return State.load() >= 0;

  kiv::metrics::StartNs();  // the status page's uptime counts from here

  // 1. An empty registry.
  TKivCollection* registry = new (std::nothrow) TKivCollection;
  if (registry == nullptr) return false;
  Registry_.store(registry);

  // 2. The configuration; loading never fails.
  if (!registry->CreateCFG()) return false;
  registry->CFG()->Load();

  // 3. Error catalogue, server log, user log, in this order.
  if (!registry->CreateError() || !registry->CreateSrvLog() || !registry->CreateUserLog())
    return false;

  // 4-5. The start banner.
  WriteLog("*** KIV start " + kiv::sys::LogTime());
  WriteLog(" Main Thread = " + std::to_string(static_cast<long>(::gettid())));
  if (ProcessCount > 1)
    WriteLog(" Process " + std::to_string(ProcessNumber) + " of " + std::to_string(ProcessCount));

  // 6-7. The database side; its failing component has recorded the cause.
  if (!registry->StartDB()) return false;
  DBFlag.store(1);
  WriteLog(" DB authorized access");

  // 8. The pipeline; without it only the self-tests reach the database.
  if (!serve_clients) {
    State.store(0);
    return true;
  }
  if (!registry->StartWQ()) {
    State.store(0);
    StartStatusPage();
    return true;
  }

  // 9-11.
  WriteLog(" WQ Thread = " + std::to_string(WQThreadId()));
  // Before the state is Ready: until then its /health says "Not ready", which is so.
  StartStatusPage();
  WriteLog("");
  NetFlag.store(1);
  State.store(1);
  return true;
}

void TKiv::StartStatusPage() {
  TKivCollection* registry = Registry_.load();
  TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (cfg == nullptr) return;
  // A further worker process serves its own figures to the first process only, on the channel
  // the first one made, whatever kiv5.ini says of the public page (processes.h).
  const std::string channel = ProcessNumber > 1 ? kiv::status::ChannelDir() : std::string();
  if (ProcessNumber > 1 ? channel.empty() : !cfg->Status.Listen) return;
  std::string error = "no memory for it";
  if (registry->CreateStatusServer()) {
    TKivStatusServer* page = registry->StatusServer();
    if (ProcessNumber > 1) {
      if (page->StartPrivate(kiv::status::ChannelSocket(channel, ProcessNumber), &error)) return;
    } else if (page->Start(cfg->Status.Address, cfg->Status.Port, cfg->Status.PortFile, &error)) {
      WriteLog(" Status page = http://" + cfg->Status.Address + ":" + std::to_string(page->port()) +
               "/");
      return;
    }
  }
  registry->FreeStatusServer();
  WriteLog(" Status page off : " + error);
  std::fprintf(stderr, "kiv5: the status page is off: %s\n", error.c_str());
}

void TKiv::Stop() {
  TKivCollection* registry = Registry_.load();
  if (registry != nullptr) {
    WriteLog("");
    // The status page reads the pipeline's counters: it goes before them.
    registry->FreeStatusServer();
    // The pipeline goes first: the transport is closed and the worker has ended before anything
    // they use is released.
    registry->StopWQ();
    WriteLog(" WQ down");
    registry->StopDB();
    WriteLog(" DB close");
    WriteLog("*** KIV down " + kiv::sys::LogTime());
    WriteLog("");
    registry->FreeUserLog();
    registry->FreeSrvLog();
    registry->FreeError();
    registry->FreeCFG();
    Registry_.store(nullptr);
    delete registry;
  }
  DBFlag.store(0);
  NetFlag.store(0);
  State.store(-1);
}

bool TKiv::RenewFlags() {
  TKivCollection* registry = Registry_.load();
  if (registry == nullptr) return true;
  TKivCFG* cfg = registry->CFG();
  TKivError* error = registry->Error();
  TKivMessager* srv_log = registry->SrvLog();
  TKivMessager* user_log = registry->UserLog();

  // The renewal is always recorded, also when the new level switches the server log off.
  if (srv_log != nullptr) {
    srv_log->Enabled.store(true);
    srv_log->Write("***");
    srv_log->Write("Flags get renewed");
    srv_log->Write("***");
    if (cfg != nullptr) srv_log->Enabled.store(cfg->SaveLog.load() != 0);
  }
  if (user_log != nullptr && cfg != nullptr) user_log->Enabled.store(cfg->SaveUserLog.load() != 0);
  if (error != nullptr && cfg != nullptr) {
    error->SaveLogError.store(cfg->SaveLogError.load());
    error->SuppressMsg.store(cfg->SuppressMsg.load());
  }
  return cfg == nullptr || cfg->Save();
}

bool TKiv::ReloadLogSettings() {
  TKivCollection* registry = Registry_.load();
  if (registry == nullptr) return true;
  TKivCFG* cfg = registry->CFG();
  TKivError* error = registry->Error();
  TKivMessager* srv_log = registry->SrvLog();
  TKivMessager* user_log = registry->UserLog();
  if (cfg == nullptr) return true;

  // 1. The levels from the file; a file that cannot be read keeps the ones in force.
  const bool read = cfg->ReloadLogSets();
  // 2. The line, written whatever the new level, so the operator sees that the signal arrived.
  std::string line = "*** KIV reload " + kiv::sys::LogTime();
  if (read) {
    line += " SaveLog=" + std::to_string(cfg->SaveLog.load()) +
            " SaveUserLog=" + std::to_string(cfg->SaveUserLog.load()) +
            " SaveLogError=" + std::to_string(cfg->SaveLogError.load() ? 1 : 0) +
            " SuppressMsg=" + std::to_string(cfg->SuppressMsg.load() ? 1 : 0);
  } else {
    line += " " + cfg->KivWCFG_.IniPath + " cannot be read; log settings kept";
  }
  if (srv_log != nullptr) {
    srv_log->Enabled.store(true);
    srv_log->Write(line);
    srv_log->Enabled.store(cfg->SaveLog.load() != 0);
  }
  // 3. The other writers and the catalogue, as RenewFlags does.
  if (user_log != nullptr) user_log->Enabled.store(cfg->SaveUserLog.load() != 0);
  if (error != nullptr) {
    error->SaveLogError.store(cfg->SaveLogError.load());
    error->SuppressMsg.store(cfg->SuppressMsg.load());
  }
  return read;
}

std::string TKiv::PendingErrorText() const {
  TKivCollection* registry = Registry_.load();
  TKivError* error = registry != nullptr ? registry->Error() : nullptr;
  if (error == nullptr) return std::string();
  const std::int32_t code = error->PendingCode();
  if (code == 0) return std::string();
  std::string message;
  if (!error->GetMessage(&message)) return "error " + std::to_string(code);
  return "error " + std::to_string(code) + ": " + message;
}

void TKiv::WriteLog(const std::string& text) {
  TKivCollection* registry = Registry_.load();
  if (registry == nullptr) return;
  if (TKivMessager* log = registry->SrvLog(); log != nullptr) log->Write(text);
}

std::int32_t TKiv::Status(std::int32_t index) const {
  switch (index) {
    case 0:
      return State.load();
    case 1:
      return DBFlag.load();
    case 2:
      return NetFlag.load();
    default:
      return 0;
  }
}

const char* TKiv::StateText() const {
  switch (State.load()) {
    case 1:
      return "Ready";
    case 0:
      return "Only test";
    default:
      return "Not ready";
  }
}

const char* TKiv::FlagText(std::int32_t index) const {
  switch (index) {
    case 1:
      return DBFlag.load() == 1 ? "DB authorized access" : "DB access denied";
    case 2:
      return NetFlag.load() == 1 ? "Net activated" : "Net error";
    default:
      return "???";
  }
}

std::int32_t TKiv::WQThreadId() const {
  TKivCollection* registry = Registry_.load();
  return registry == nullptr ? 0 : registry->WQThreadId();
}

char TKiv::EngineKind() const {
  TKivCollection* registry = Registry_.load();
  if (registry == nullptr) return 0;
  TKivDataWorker* worker = registry->DataWorker();
  return worker == nullptr ? 0 : worker->EngineKind.load();
}
