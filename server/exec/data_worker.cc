#include "server/exec/data_worker.h"

#include <algorithm>
#include <atomic>

#include "server/core/kiv_cfg.h"
#include "server/exec/query_controler.h"
#include "server/exec/result_builder.h"
#include "server/log/kiv_error.h"
#include "server/status/metrics.h"
#include "shared/kiv_messager.h"
#include "shared/log_text.h"
#include "shared/reason_text.h"
#include "shared/sql_res.h"
#include "shared/sys.h"

namespace {

// The engine library's entries, as kivdao.so exports them.
extern "C" {
typedef std::int32_t (*InitDBDAOFn)(const char* path, std::int32_t create);
typedef void (*FreeDBDAOFn)();
typedef bool (*ReadDateFn)(const std::uint8_t* query, std::int32_t length, SqlResTable** table);
typedef bool (*EditDateFn)(const std::uint8_t* data, std::int32_t length);
typedef bool (*ScrptRunFn)(const std::uint8_t* data, std::int32_t length);
// Optional: an engine library without them works as before.
typedef std::int32_t (*FailureDBDAOFn)();
typedef void (*InterruptDBDAOFn)();
typedef std::int32_t (*GroupDBDAOFn)(std::int32_t action);
typedef std::int32_t (*MessageDBDAOFn)(char* buffer, std::int32_t size);
typedef std::int64_t (*ChangesDBDAOFn)();
}

// The one engine library of the process, bound by the data worker's Start and released by its
// Stop; touched only under the data worker's lock, except `interrupt`, which Interrupt reads
// from any thread.
struct Engine {
  kiv::sys::Library library;
  InitDBDAOFn init = nullptr;
  FreeDBDAOFn free = nullptr;
  EditDateFn edit = nullptr;
  ReadDateFn read = nullptr;
  ScrptRunFn script = nullptr;
  FailureDBDAOFn failure = nullptr;
  std::atomic<InterruptDBDAOFn> interrupt{nullptr};
  GroupDBDAOFn group = nullptr;      // optional: group commit
  MessageDBDAOFn message = nullptr;  // optional: the engine's reason of a failure
  ChangesDBDAOFn changes = nullptr;  // optional: rows changed by an edit or script
};

Engine& TheEngine() {
  static Engine* engine = new Engine;  // never destroyed; see Stop for the unloading
  return *engine;
}

constexpr std::int32_t kUserFieldSize = 10;
// A stored read or script hands on the text from this many bytes after the keyword's first
// letter: the six letters and the one separating byte are dropped.
constexpr std::int32_t kKeywordCut = 7;
// The error recorded when a group's flush failed; its text answers the group's edits.
constexpr std::int32_t kFlushFailed = 610;

}  // namespace

// The six references are borrowed: the destructor deletes none of them, so they must outlive this
// object.
TKivDataWorker::TKivDataWorker(TKivCFG* cfg, TKivError* error, TKivMessager* srv_log,
                               TKivMessager* user_log, TKivQueryControler* query_controler,
                               TKivResultBuilder* result_builder)
    : cfg_(cfg),
      error_(error),
      srv_log_(srv_log),
      user_log_(user_log),
      query_controler_(query_controler),
      result_builder_(result_builder) {
  // The reply builder counts only when it has its pre-builder. The sum is taken once, so a part
  // that becomes usable later does not make an incomplete worker complete.
  present_parts_ = (cfg != nullptr) + (error != nullptr) + (srv_log != nullptr) +
                   (user_log != nullptr) + (query_controler != nullptr) +
                   (result_builder != nullptr && result_builder->HasPreBuilder());
}

TKivDataWorker::~TKivDataWorker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FreeStandingReply();
}

// Takes no lock, which lets Start call it while holding the mutex; the count does not change after
// construction.
bool TKivDataWorker::IsComplete() const { return present_parts_ == kRequiredParts; }

std::int32_t TKivDataWorker::RequestCounter() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<std::int32_t>(counter_);
}

void TKivDataWorker::SetRequestCounter(std::int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  counter_ = static_cast<std::uint32_t>(value);
}

// ---- library binding ----

std::int32_t TKivDataWorker::BindLibrary(const std::string& path) {
  Engine& e = TheEngine();
  UnloadLibrary();
  if (!e.library.Open(path)) return 0;
  e.init = reinterpret_cast<InitDBDAOFn>(e.library.Symbol("_InitDBDAO"));
  e.free = reinterpret_cast<FreeDBDAOFn>(e.library.Symbol("_FreeDBDAO"));
  e.edit = reinterpret_cast<EditDateFn>(e.library.Symbol("_EditDate"));
  e.read = reinterpret_cast<ReadDateFn>(e.library.Symbol("_ReadDate"));
  e.script = reinterpret_cast<ScrptRunFn>(e.library.Symbol("_ScrptRun"));
  e.failure = reinterpret_cast<FailureDBDAOFn>(e.library.Symbol("_FailureDBDAO"));
  e.interrupt.store(reinterpret_cast<InterruptDBDAOFn>(e.library.Symbol("_InterruptDBDAO")));
  // Optional: an engine library without it runs every edit block on its own.
  e.group = reinterpret_cast<GroupDBDAOFn>(e.library.Symbol("_GroupDBDAO"));
  // Optional: without it an error reply carries the catalogue's text alone.
  e.message = reinterpret_cast<MessageDBDAOFn>(e.library.Symbol("_MessageDBDAO"));
  // Optional: without it "All Ok" never carries the rows changed.
  e.changes = reinterpret_cast<ChangesDBDAOFn>(e.library.Symbol("_ChangesDBDAO"));
  // Optional: the engine's kind; a library without it is the file engine, kind '2'.
  using EngineKindFn = std::int32_t (*)();
  auto kind = reinterpret_cast<EngineKindFn>(e.library.Symbol("_EngineKindDBDAO"));
  EngineKind.store(kind != nullptr && kind() == '1' ? '1' : '2');
  bool all = e.init != nullptr && e.free != nullptr && e.edit != nullptr && e.read != nullptr &&
             e.script != nullptr;
  return all ? 1 : -1;
}

void TKivDataWorker::UnloadLibrary() {
  Engine& e = TheEngine();
  e.init = nullptr;
  e.free = nullptr;
  e.edit = nullptr;
  e.read = nullptr;
  e.script = nullptr;
  e.failure = nullptr;
  e.interrupt.store(nullptr);
  e.group = nullptr;
  e.message = nullptr;
  e.changes = nullptr;
  EngineKind.store('2');
  e.library.Close();
}

bool TKivDataWorker::OpenDatabase() {
  InitDBDAOFn init = TheEngine().init;
  bool ok = false;
  if (init != nullptr) {
    std::int32_t r = 2;  // a raised failure: no error number
    const std::string path = cfg_ != nullptr ? cfg_->DBConnect.DB : std::string();
    try {
      r = init(path.c_str(), 1);
    } catch (...) {
      r = 2;
    }
    switch (r) {
      case 1:
        ok = true;
        break;
      case 0:
        SetError(811);
        break;
      case -1:
        SetError(812);
        break;
      case -2:
        SetError(813);
        break;
      case -3:
        SetError(814);
        break;
      default:
        break;
    }
  }
  database_open_ = ok;
  if (init != nullptr) {
    (ok ? kiv::metrics::Global().engine_opens : kiv::metrics::Global().engine_open_failures)
        .fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

// The flag is cleared even when the engine raises, so a failed close is not tried again by Stop or
// by a catch block.
bool TKivDataWorker::CloseDatabase() {
  FreeDBDAOFn free = TheEngine().free;
  bool ok = true;
  if (free != nullptr) {
    try {
      free();
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) SetError(830);
  database_open_ = false;
  return ok;
}

// ---- start and stop ----

bool TKivDataWorker::Start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!IsComplete()) return false;
  LineFlush flush(this);  // the lines of the start go out when it ends
  std::int32_t bound = BindLibrary(cfg_->KivWCFG_.DBLibPath);
  if (bound == 0) {
    SetError(210);
    return false;
  }
  if (bound < 0) {
    SetError(211);
    return false;
  }
  // A database file that is not there is created by the check opening: a mistyped path would
  // otherwise serve an empty database without anybody noticing, so it is said at once.
  const std::string& path = cfg_->DBConnect.DB;
  const bool existed = !path.empty() && kiv::sys::FileExists(path);
  bool opened = OpenDatabase();
  if (database_open_) CloseDatabase();
  if (!opened) return false;
  created_database_ = !existed && kiv::sys::FileExists(path);
  if (created_database_) SrvLine(" DB created a new, empty database: " + kiv::EscapeLogText(path));
  FreeStandingReply();
  return BuildStandingReply();
}

bool TKivDataWorker::Stop() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  bool ok = database_open_ ? CloseDatabase() : true;
  if (TheEngine().library.IsOpen()) UnloadLibrary();
  FreeStandingReply();
  return ok;
}

// Built in advance so that a request that runs out of memory can still be answered without
// allocating a reply.
bool TKivDataWorker::BuildStandingReply() {
  ReplyDescriptor* reply = nullptr;
  if (result_builder_ == nullptr || !result_builder_->BuildErrorReply("Out of memory", &reply)) {
    return false;
  }
  standing_reply_ = reply;
  return true;
}

void TKivDataWorker::FreeStandingReply() {
  FreeReply(standing_reply_);
  standing_reply_ = nullptr;
}

// ---- requests ----

std::int32_t TKivDataWorker::Process(const std::uint8_t* data, std::int32_t length,
                                     ReplyDescriptor** reply) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LineFlush flush(this);
  // An error recorded outside a request (a refused send, a failed queueing, start-up) must not
  // become this request's reply text: the catalogue keeps the first error until it is cleared.
  ClearError();
  last_edit_ok_ = false;
  SrvLine("");
  if (SaveLog() == 2)
    SrvLine("** Start Proc " + std::to_string(static_cast<std::int32_t>(counter_)));
  std::int32_t result = 0;
  if (data == nullptr || length <= 0) {
    SetError(940);
  } else {
    ReplyDescriptor* made = nullptr;
    try {
      RunOnce(data, length, &made);
    } catch (...) {
      // Out of memory on the server's side (a log line, a copy): the database is closed again
      // and the client gets the standing reply.
      if (database_open_) CloseDatabase();
      FreeReply(made);
      made = nullptr;
      last_edit_ok_ = false;
    }
    if (made != nullptr) {
      *reply = made;
      result = 1;
    } else {
      *reply = standing_reply_;
      result = -1;
      if (error_ != nullptr) error_->WriteLine("Out of memory", "General Error");
    }
  }
  ClearError();
  if (SaveLog() == 2) SrvLine("** End Proc " + std::to_string(static_cast<std::int32_t>(counter_)));
  if (counter_ == 0xFFFFFFFFu) {
    counter_ = 0;
    SrvLine("***");
    SrvLine("Counter restarted");
    SrvLine("***");
  } else {
    ++counter_;
  }
  return result;
}

bool TKivDataWorker::Test(const std::uint8_t* data, std::int32_t length,
                          const std::string& file_name, TestOutcome* outcome) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (outcome != nullptr) *outcome = TestOutcome{};
  LineFlush flush(this);
  ClearError();  // as in Process: a test's reply carries only its own error
  std::int32_t result = 0;
  if (data != nullptr && length > 0) {
    SrvLine("");
    SrvLine("**Start test");
    ReplyDescriptor* made = nullptr;
    try {
      result = RunOnce(data, length, &made);
    } catch (...) {
      if (database_open_) CloseDatabase();
      FreeReply(made);
      made = nullptr;
      result = 0;
    }
    if (made != nullptr) {
      const std::string_view bytes(reinterpret_cast<const char*>(made->buffer),
                                   static_cast<std::size_t>(made->length));
      // A file that cannot be created gets nothing; no error is recorded.
      const bool written = kiv::sys::WriteFile(file_name, bytes);
      if (outcome != nullptr) {
        try {
          outcome->reply.assign(bytes);
        } catch (...) {
          outcome->reply.clear();
        }
        outcome->written = written;
      }
      FreeReply(made);
    }
    SrvLine("**End test");
  } else {
    SetError(14);
  }
  ClearError();
  return result != 0;
}

std::int32_t TKivDataWorker::RunOnce(const std::uint8_t* data, std::int32_t length,
                                     ReplyDescriptor** reply) {
  if (OpenDatabase()) {
    std::int32_t result = Dispatch(data, length, reply);
    // A failing close records 830 only after the reply has been built, so the client's text does
    // not change.
    CloseDatabase();
    return result;
  }
  // The opening's own number (811 to 814) is in the error log; the reply carries error 21.
  ClearError();
  MakeErrorReply(reply, 21);
  return 0;
}

void TKivDataWorker::Classify(const std::uint8_t* data, std::int32_t length, std::int32_t* offset,
                              std::int32_t* kind, std::int32_t* position) const {
  *offset = 0;
  *kind = kQueryNone;
  *position = 0;
  if (query_controler_ == nullptr) return;
  if (length - kUserFieldSize > 6) {
    *kind = query_controler_->Classify(data + kUserFieldSize, length - kUserFieldSize, position);
    if (*kind != kQueryNone) *offset = kUserFieldSize;
  }
  if (*kind == kQueryNone) *kind = query_controler_->Classify(data, length, position);
}

std::int32_t TKivDataWorker::Dispatch(const std::uint8_t* data, std::int32_t length,
                                      ReplyDescriptor** reply) {
  std::int32_t offset = 0;
  std::int32_t kind = kQueryNone;
  std::int32_t position = 0;
  Classify(data, length, &offset, &kind, &position);
  const std::uint8_t* text = data + offset;
  const std::int32_t n = length - offset;
  std::string user;
  if (offset == kUserFieldSize) {
    user.assign(reinterpret_cast<const char*>(data), kUserFieldSize);
  }
  // The text after a "stored" or "script" keyword and the byte that follows it.
  const std::int32_t cut = std::min(position + kKeywordCut, n);
  const std::int32_t rest = std::max<std::int32_t>(n - (position + kKeywordCut), 0);
  switch (kind) {
    case kQuerySelect:
      Read(reply, text, n, user);
      return 1;
    case kQueryEdit:
      Change(false, reply, text, n, user);
      return 1;
    case kQueryStored:
      Read(reply, text + cut, rest, user);
      return 1;
    case kQueryScript:
      Change(true, reply, text + cut, rest, user);
      return 1;
    default:
      MakeErrorReply(reply, 22);
      return 0;
  }
}

void TKivDataWorker::Read(ReplyDescriptor** reply, const std::uint8_t* text, std::int32_t n,
                          const std::string& user) {
  TickLine("Start Read = ");
  TimeLine();
  if (!user.empty()) SrvLine("User = " + kiv::EscapeLogText(user));
  TextLine(text, n);
  SqlResTable* table = nullptr;
  bool ok = false;
  FlushLines();
  ReadDateFn read = TheEngine().read;
  if (read != nullptr) {
    try {
      ok = read(text, n, &table);
    } catch (...) {
      // What the library left in the slot before raising is not a result set to trust.
      ok = false;
      table = nullptr;
    }
  }
  if (!ok) {
    SrvLine("Read = Error");
    TickLine("End Read = ");
    MakeErrorReply(reply, FailureCode(500), EngineReason());
    return;
  }
  TickLine("Receive data = ");
  ReplyDescriptor* built = nullptr;
  std::int32_t r = table != nullptr && result_builder_ != nullptr
                       ? result_builder_->BuildTableReply(table, &built)
                       : 0;
  if (r >= 1) {
    *reply = built;
    SrvLine("Read = Success");
    if (SaveUserLog() == 2) UserBlock("read", text, n, user);
  } else {
    SrvLine("Read = Error");
  }
  TickLine("End Read = ");
  FreeSqlResTable(table);
}

void TKivDataWorker::Change(bool script, ReplyDescriptor** reply, const std::uint8_t* text,
                            std::int32_t n, const std::string& user) {
  const char* op = script ? "Script" : "Edit";
  TickLine(script ? "Start Script = " : "Start Edit = ");
  TimeLine();
  if (!user.empty()) SrvLine("User = " + kiv::EscapeLogText(user));
  TextLine(text, n);
  if (durability_lost_) {
    // Nothing it would commit is known to reach the disk (NoteFlush): refused unexecuted.
    SrvLine(std::string(op) + " = Error");
    TickLine(script ? "End Script = " : "End Edit = ");
    MakeErrorReply(reply, kFlushFailed, "");
    return;
  }
  bool ok = false;
  FlushLines();
  Engine& e = TheEngine();
  try {
    if (script) {
      ok = e.script != nullptr && e.script(text, n);
    } else {
      ok = e.edit != nullptr && e.edit(text, n);
    }
  } catch (...) {
    ok = false;
  }
  const char* end = script ? "End Script = " : "End Edit = ";
  if (!ok) {
    SrvLine(std::string(op) + " = Error");
    TickLine(end);
    MakeErrorReply(reply, FailureCode(600), EngineReason());
    return;
  }
  ReplyDescriptor* built = nullptr;
  if (result_builder_ != nullptr && result_builder_->BuildMessageReply(OkText(), &built)) {
    *reply = built;
    last_edit_ok_ = !script;
    SrvLine(std::string(op) + " = Success");
    TickLine(end);
    if (SaveUserLog() != 0) UserBlock(script ? "scpt" : "edit", text, n, user);
  } else {
    SrvLine(std::string(op) + " = Error CreateUpDateRes");
    TickLine(end);
  }
}

void TKivDataWorker::Interrupt() {
  InterruptDBDAOFn interrupt = TheEngine().interrupt.load();
  if (interrupt == nullptr) return;
  try {
    interrupt();
  } catch (...) {
  }
}

std::int32_t TKivDataWorker::FailureCode(std::int32_t ordinary) {
  FailureDBDAOFn failure = TheEngine().failure;
  std::int32_t kind = 0;
  if (failure != nullptr) {
    try {
      kind = failure();
    } catch (...) {
      kind = 0;
    }
  }
  switch (kind) {
    case 1:
      return 510;  // the time limit
    case 2:
      return 511;  // too large
    case 3:
      return 512;  // denied
    case 4:
      return 513;  // beyond the dialect's text limits
    case 5:
      return 514;  // the lock was held elsewhere past the busy timeout
    default:
      return ordinary;
  }
}

std::string TKivDataWorker::OkText() {
  std::string text = "All Ok";
  ChangesDBDAOFn changes = TheEngine().changes;
  if (changes == nullptr || cfg_ == nullptr || !cfg_->RowsChanged) return text;
  std::int64_t n = -1;
  try {
    n = changes();
  } catch (...) {
    n = -1;
  }
  if (n >= 0) text += "\nRows changed: " + std::to_string(n);
  return text;
}

std::string TKivDataWorker::EngineReason() {
  MessageDBDAOFn message = TheEngine().message;
  if (message == nullptr || cfg_ == nullptr || !cfg_->EngineReason) return std::string();
  try {
    // The reason is bounded anyway (kMaxReasonBytes): one buffer of that size, and the engine
    // cuts to it.
    char buffer[kiv::kMaxReasonBytes + 1];
    std::int32_t n = message(buffer, static_cast<std::int32_t>(sizeof buffer));
    if (n <= 0) return std::string();
    buffer[sizeof buffer - 1] = 0;
    // An engine library that does not keep the server's directories out of its messages is
    // held to it here as well.
    return kiv::ClientReason(buffer, {cfg_->DBConnect.DB, cfg_->KivWCFG_.AppDir});
  } catch (...) {
    return std::string();
  }
}

// ---- group commit ----

std::int32_t TKivDataWorker::RequestClass(const std::uint8_t* data, std::int32_t length) const {
  if (data == nullptr || length <= 0) return kQueryNone;
  std::int32_t offset = 0, kind = kQueryNone, position = 0;
  Classify(data, length, &offset, &kind, &position);
  return kind;
}

bool TKivDataWorker::BeginGroup() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (InGroup()) return true;
  GroupDBDAOFn group = TheEngine().group;
  if (group == nullptr || !IsComplete()) return false;
  std::int32_t r = 0;
  try {
    r = group(1);
  } catch (...) {
    r = 0;
  }
  if (r != 1) return false;
  group_lock_ = std::move(lock);
  return true;
}

bool TKivDataWorker::EndGroup(std::size_t members) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!InGroup()) return true;
  LineFlush flush(this);
  // The group's hold on the lock ends with this call, whatever happens in it.
  std::unique_lock<std::recursive_mutex> group_hold = std::move(group_lock_);
  GroupDBDAOFn group = TheEngine().group;
  std::int32_t r = -1;
  try {
    r = group != nullptr ? group(0) : -1;
  } catch (...) {
    r = -1;
  }
  // 1 durable; 0 the engine had no group open, so every commit was made as always.
  return NoteFlush(r == 1 || r == 0, members);
}

bool TKivDataWorker::EndGroupUnsynced() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!InGroup()) return true;
  std::unique_lock<std::recursive_mutex> group_hold = std::move(group_lock_);
  GroupDBDAOFn group = TheEngine().group;
  try {
    if (group != nullptr) group(4);
  } catch (...) {
  }
  return true;
}

bool TKivDataWorker::SealGroup() {
  if (!InGroup()) return false;
  GroupDBDAOFn group = TheEngine().group;
  try {
    return group != nullptr && group(2) == 1;
  } catch (...) {
    return false;
  }
}

bool TKivDataWorker::FlushSealed() {
  GroupDBDAOFn group = TheEngine().group;
  std::int32_t r = -1;
  try {
    r = group != nullptr ? group(3) : -1;
  } catch (...) {
    r = -1;
  }
  return r == 1 || r == 0;
}

bool TKivDataWorker::NoteFlush(bool durable, std::size_t members) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LineFlush flush(this);
  const bool first_failure = !durable && !durability_lost_;
  if (!durable) durability_lost_ = true;
  durable = durable && !durability_lost_;
  try {
    if (first_failure)
      SrvLine(
          " Durability lost : a flush failed; edits and scripts are refused until the server "
          "is restarted");
    const std::string count = std::to_string(members) + (members == 1 ? " edit" : " edits");
    if (durable) {
      if (SaveLog() == 2) SrvLine("Group flush = Success : " + count);
    } else {
      // No request runs now: an error pending from outside (a refused queueing) must not hide
      // this one, whose text answers the group's edits.
      ClearError();
      SetError(kFlushFailed);
      group_failure_text_.clear();
      if (error_ != nullptr) error_->GetMessage(&group_failure_text_);
      ClearError();
      SrvLine("Group flush = Error : " + count);
    }
  } catch (...) {
    // Out of memory for a log line or the text: the outcome stands (the reply for a failed
    // flush then falls back to the standing reply).
  }
  return durable;
}

std::int32_t TKivDataWorker::FlushFailureReply(ReplyDescriptor** reply) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ReplyDescriptor* made = nullptr;
  if (!group_failure_text_.empty() && result_builder_ != nullptr &&
      result_builder_->BuildErrorReply(group_failure_text_, &made)) {
    *reply = made;
    return 1;
  }
  *reply = standing_reply_;
  if (error_ != nullptr) error_->WriteLine("Out of memory", "General Error");
  return -1;
}

bool TKivDataWorker::MakeErrorReply(ReplyDescriptor** reply, std::int32_t code,
                                    const std::string& reason) {
  SetError(code);
  std::string text;
  if (error_ == nullptr || !error_->GetMessage(&text)) return false;
  // The catalogue's texts are single lines, so the first line feed always ends them.
  if (!reason.empty()) text += "\n" + reason;
  return result_builder_ != nullptr && result_builder_->BuildErrorReply(text, reply);
}

// ---- catalogue and log helpers ----

void TKivDataWorker::SetError(std::int32_t code) {
  if (error_ != nullptr) error_->SetError(code);
}

void TKivDataWorker::ClearError() {
  if (error_ != nullptr) error_->Clear();
}

// A request's lines are collected and written together: those before the engine runs in one
// write just before it is called (so that they are in the file should the call never return),
// the rest in one write when the request is done, before its reply goes.
void TKivDataWorker::SrvLine(const std::string& text) {
  if (srv_log_ == nullptr || !srv_log_->Enabled.load(std::memory_order_relaxed)) return;
  pending_lines_.append(text);
  pending_lines_.append("\r\n", 2);
}

void TKivDataWorker::FlushLines() noexcept {
  if (pending_lines_.empty()) return;
  srv_log_->WriteLines(pending_lines_);
  pending_lines_.clear();
}

// The level is read anew for each line, so a change by the operator during a request can leave a
// start line without its end line.
void TKivDataWorker::TickLine(const char* prefix) {
  if (SaveLog() == 2) SrvLine(prefix + std::to_string(kiv::sys::TickCount()));
}

void TKivDataWorker::TimeLine() { SrvLine(kiv::sys::LogTime()); }

namespace {
// The text as logged: without its terminating zero. A text sent without one keeps its last
// byte, as the engine keeps it.
std::string TextOf(const std::uint8_t* text, std::int32_t n) {
  if (n <= 0) return std::string();
  if (text[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}
}  // namespace

// Client texts are escaped (shared/log_text.h) so that a line end inside them cannot start a
// line of its own.
void TKivDataWorker::TextLine(const std::uint8_t* text, std::int32_t n) {
  SrvLine(kiv::EscapeLogText(TextOf(text, n)));
}

void TKivDataWorker::UserBlock(const char* word, const std::uint8_t* text, std::int32_t n,
                               const std::string& user) {
  if (user_log_ == nullptr || !user_log_->Enabled.load(std::memory_order_relaxed)) return;
  // The block's lines in one write.
  std::string block = "#<\r\n";
  block += std::to_string(static_cast<std::int32_t>(counter_)) + " " + word + "\r\n";
  block += kiv::sys::LogTime() + "\r\n";
  if (!user.empty()) block += "User=" + kiv::EscapeLogText(user) + "\r\n";
  block += kiv::EscapeLogText(TextOf(text, n)) + "\r\n";
  block += "#>\r\n";
  user_log_->WriteLines(block);
}

std::int32_t TKivDataWorker::SaveLog() const { return cfg_ != nullptr ? cfg_->SaveLog.load() : 0; }

std::int32_t TKivDataWorker::SaveUserLog() const {
  return cfg_ != nullptr ? cfg_->SaveUserLog.load() : 0;
}
