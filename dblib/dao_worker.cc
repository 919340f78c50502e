#include "dblib/dao_worker.h"

#include <stdexcept>

#include "dblib/dao/com.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/settings.h"
#include "dblib/dao_buffer.h"
#include "dblib/dao_tran.h"
#include "dblib/dao_worker_ex.h"
#include "shared/kiv_messager.h"
#include "shared/sql_res.h"
#include "shared/sys.h"

namespace {

// The locale text given to CreateDatabase: Cyrillic, code page 1251.
constexpr char kLocale[] = ";LANGID=0x0419;CP=1251;COUNTRY=0";

// A read whose result is at least this large (values, or bytes in its reply) leaves enough free
// memory behind to be worth handing back to the system once the result has been released.
constexpr std::int64_t kLargeValues = 1 << 16;
constexpr std::int64_t kLargeBytes = 4 << 20;

}  // namespace

UseCom::UseCom()
    : InitResult(dao::InitThread(dao::ThreadModel::kApartment)),
      Thread(std::this_thread::get_id()) {
  if (InitResult < 0) throw std::runtime_error("Couldn't initialize COM");
}

UseCom::~UseCom() {
  // A worker destroyed on another thread cannot undo that thread's initialisation; the count of
  // the creating thread then stays one higher, which only keeps it initialised.
  if (InitResult >= 0 && Thread == std::this_thread::get_id()) dao::UninitThread();
}

TDAOWorker::TDAOWorker() : Ready(false), Com() {
  std::shared_ptr<const dao::FileSettings> settings = dao::ProgramSettings();
  Generation = settings->generation;
  std::string log_path = settings->program_dir + "daomsg.log";
  Ready = false;
  Ex = nullptr;
  try {
    Messager = std::make_unique<TKivMessager>(log_path, true);
  } catch (...) {
    Messager = nullptr;
  }
  try {
    Objects = std::make_unique<DAOObjects>();
  } catch (...) {
    Objects = nullptr;
    Tran = nullptr;
    return;
  }
  try {
    Tran = std::make_unique<TDAOTran>(Objects.get(), Messager.get());
  } catch (...) {
    Tran = nullptr;
    return;
  }
  Ready = true;
}

TDAOWorker::~TDAOWorker() {
  Messager.reset();
  Tran.reset();
  Ex.reset();
  if (Objects != nullptr) {
    Objects->Field.Clear();
    Objects->Recordset.Clear();
    Objects->Database.Clear();
    Objects->TableDef.Clear();
    Objects->Workspace.Clear();
    Objects->Engine.Clear();
    Objects.reset();
  }
  // Com is destroyed after this body: the engine's objects are all released before the thread's
  // initialisation is undone.
}

void TDAOWorker::WriteLog(std::string_view text) {
  if (Messager != nullptr) Messager->Write(text);
}

void TDAOWorker::WriteDialectReason() {
  try {
    throw;
  } catch (const dao::DialectError& e) {
    WriteLog(std::string(" Not translated : ") + e.what());
  } catch (...) {
  }
}

void TDAOWorker::WriteLimitReason() {
  try {
    throw;
  } catch (const dao::Error& e) {
    if (e.kind() == dao::Failure::kTooLarge) {
      LargeResult = true;  // the rows up to the limit were read into memory and released
      WriteLog(std::string(" Too large : ") + e.what());
    }
  } catch (...) {
  }
}

bool TDAOWorker::Reusable(std::uint64_t generation) const {
  if (!Ready || Objects == nullptr || !Objects->Engine.IsObject()) return false;
  if (!dao::EngineRegistered()) return false;
  auto* engine = dynamic_cast<dao::Engine*>(Objects->Engine.obj.get());
  return engine != nullptr && Generation == generation && engine->generation() == generation;
}

void TDAOWorker::EndRequest() {
  Ex.reset();
  if (Objects == nullptr) return;
  Objects->Field.Clear();
  Objects->Recordset.Clear();
  Objects->Database.Clear();
  Objects->TableDef.Clear();
  if (Objects->Workspace.IsObject()) dao::As<dao::Workspace>(Objects->Workspace).Reset();
}

bool TDAOWorker::TakeLargeResult() {
  bool large = LargeResult;
  LargeResult = false;
  return large;
}

void TDAOWorker::WriteFailure(std::initializer_list<std::string_view> lines,
                              std::string_view statement) {
  WriteLog(kiv::sys::LogTime());
  for (std::string_view line : lines) WriteLog(line);
  WriteLog(statement);
}

std::int32_t TDAOWorker::Open(const std::string& path, bool create) {
  // A kept worker has its engine and workspace from an earlier request (Reusable).
  if (!Objects->Engine.IsObject()) {
    try {
      Objects->Engine = dao::CreateObject(dao::kEngineProgId);
    } catch (...) {
      return 0;
    }
    Objects->Workspace = dao::As<dao::Engine>(Objects->Engine).Workspaces(0);
  } else {
    dao::SetCurrentSettings(dao::As<dao::Engine>(Objects->Engine).settings());
  }
  return OpenBase(path, create);
}

std::int32_t TDAOWorker::OpenBase(const std::string& path, bool create) {
  std::string file = dao::FromAnsi(path);
  // One look at the path serves the existence check and the connection cache's check.
  dao::FileState seen = dao::StatPath(file);
  if (seen.regular) {
    Objects->Database = dao::As<dao::Workspace>(Objects->Workspace).OpenDatabase(file, &seen);
    return Objects->Database.IsObject() ? 1 : -2;
  }
  if (!create) return -1;
  Objects->Database =
      dao::As<dao::Engine>(Objects->Engine).CreateDatabase(file, dao::FromAnsi(kLocale));
  return Objects->Database.IsObject() ? 1 : -3;
}

void TDAOWorker::CloseBase() {
  if (Objects->Database.vt != dao::kEmpty) dao::As<dao::Database>(Objects->Database).Close();
}

bool TDAOWorker::ScrptRun(const char* data, std::int32_t length) {
  bool ok = true;
  TDSCRBuf buf(data, length);
  while (buf.NextStatement() != 0) {
    std::string statement = buf.Statement != nullptr ? buf.Statement : "";
    try {
      dao::As<dao::Database>(Objects->Database).Execute(dao::FromAnsi(statement));
    } catch (...) {
      WriteFailure({" Bad script : "}, statement);
      WriteDialectReason();
      ok = false;
      break;
    }
  }
  return ok;
}

bool TDAOWorker::EditDate(const char* data, std::int32_t length) {
  bool ok = true;
  TDEDTBuf buf(data, length);
  dao::As<dao::Workspace>(Objects->Workspace).BeginTrans();
  while (buf.NextStatement() != 0) {
    std::string statement = buf.Statement != nullptr ? buf.Statement : "";
    try {
      dao::As<dao::Database>(Objects->Database)
          .Execute(dao::FromAnsi(statement), dao::kFailOnError);
    } catch (...) {
      WriteFailure({" Bad update script : "}, statement);
      WriteDialectReason();
      dao::As<dao::Workspace>(Objects->Workspace).Rollback();
      ok = false;
      break;
    }
  }
  if (ok) dao::As<dao::Workspace>(Objects->Workspace).CommitTrans();
  return ok;
}

bool TDAOWorker::ReadDate(const char* query, std::int32_t length, SqlResTable** table) {
  std::string text = query != nullptr && length > 0 ? std::string(query, length) : std::string();
  try {
    Objects->Recordset =
        dao::As<dao::Database>(Objects->Database).OpenRecordset(dao::FromAnsi(text));
  } catch (...) {
    WriteFailure({" Cann't open recordset !", " Query : "}, text);
    WriteDialectReason();
    WriteLimitReason();
    return false;
  }
  if (!Objects->Recordset.IsObject()) {
    WriteFailure({" Variant contains the value Unassigned ", " or ",
                  " Reference to an not OLE automation object ", " Query : "},
                 text);
    return false;
  }
  if (auto* rs = dynamic_cast<dao::Recordset*>(Objects->Recordset.obj.get())) {
    if (rs->ValueCount() >= kLargeValues || rs->ReplyBytes() >= kLargeBytes) LargeResult = true;
  }
  SqlResTable* result = nullptr;
  bool ok;
  try {
    ok = Tran->Translate(&result);
    // The recordset is closed before the result is handed out, so that a failing close cannot
    // leave a result set behind that nobody owns.
    if (Objects->Recordset.IsObject()) dao::As<dao::Recordset>(Objects->Recordset).Close();
  } catch (...) {
    FreeSqlResTable(result);
    throw;
  }
  if (ok) *table = result;
  if (!ok) WriteFailure({" Bad select : "}, text);
  return ok;
}

bool TDAOWorker::SetDefaultValue(const char* data, std::int32_t length) {
  if (Objects == nullptr) return false;
  try {
    Ex = std::make_unique<TDAOWorkerEx>(Objects.get());
  } catch (...) {
    Ex = nullptr;
    return false;
  }
  bool r;
  try {
    r = Ex->SetDefaultValue(data, length);
  } catch (...) {
    Ex.reset();
    throw;
  }
  Ex.reset();
  return r;
}
