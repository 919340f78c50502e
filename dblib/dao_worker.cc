#include "dblib/dao_worker.h"

#include <stdexcept>

#include "dblib/dao/com.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/settings.h"
#include "dblib/dao_buffer.h"
#include "dblib/dao_tran.h"
#include "dblib/dao_worker_ex.h"
#include "shared/kiv_messager.h"
#include "shared/log_text.h"
#include "shared/sql_res.h"
#include "shared/sys.h"

namespace {

// The locale text given to CreateDatabase: Cyrillic, code page 1251.
constexpr char kLocale[] = ";LANGID=0x0419;CP=1251;COUNTRY=0";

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
  std::string log_path = kiv::sys::ProgramDir() + "daomsg.log";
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

void TDAOWorker::NoteFailure() {
  LastFailure = dao::Failure::kOrdinary;
  try {
    throw;
  } catch (const dao::Error& e) {
    LastFailure = e.kind();
    // The reason may hold a name the client chose (a file, a pragma): escaped like client text.
    if (e.kind() == dao::Failure::kDenied) WriteLog(" Refused : " + kiv::EscapeLogText(e.what()));
    if (e.kind() == dao::Failure::kTimeLimit)
      WriteLog(" Interrupted : " + kiv::EscapeLogText(e.what()));
  } catch (...) {
  }
}

void TDAOWorker::WriteFailure(std::initializer_list<std::string_view> lines,
                              std::string_view statement) {
  WriteLog(kiv::sys::LogTime());
  for (std::string_view line : lines) WriteLog(line);
  WriteLog(statement);
}

std::int32_t TDAOWorker::Open(const std::string& path, bool create) {
  try {
    Objects->Engine = dao::CreateObject(dao::kEngineProgId);
  } catch (...) {
    return 0;
  }
  Objects->Workspace = dao::As<dao::Engine>(Objects->Engine).Workspaces(0);
  return OpenBase(path, create);
}

std::int32_t TDAOWorker::OpenBase(const std::string& path, bool create) {
  std::string file = dao::FromAnsi(path);
  if (kiv::sys::FileExists(file)) {
    Objects->Database = dao::As<dao::Workspace>(Objects->Workspace).OpenDatabase(file);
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
      NoteFailure();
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
      NoteFailure();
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
    NoteFailure();
    return false;
  }
  if (!Objects->Recordset.IsObject()) {
    WriteFailure({" Variant contains the value Unassigned ", " or ",
                  " Reference to an not OLE automation object ", " Query : "},
                 text);
    return false;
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
