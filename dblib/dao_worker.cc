#include "dblib/dao_worker.h"

#include <sqlite3.h>

#include <stdexcept>

#include "dblib/dao/com.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/file_state.h"
#include "dblib/dao/settings.h"
#include "dblib/dao_buffer.h"
#include "dblib/dao_tran.h"
#include "dblib/dao_worker_ex.h"
#include "dblib/jet/region.h"
#include "shared/kiv_messager.h"
#include "shared/log_text.h"
#include "shared/sql_res.h"
#include "shared/sys.h"

namespace {

// The locale text given to CreateDatabase: Cyrillic, code page 1251.
constexpr char kLocale[] = ";LANGID=0x0419;CP=1251;COUNTRY=0";

// A read whose result is at least this large (values, or bytes in its reply) leaves enough free
// memory behind to be worth handing back to the system once the result has been released.
constexpr std::int64_t kLargeValues = 1 << 16;
constexpr std::int64_t kLargeBytes = 4 << 20;

// The database object in the slot, or null when the slot holds none.
dao::Database* DatabaseIn(const DAOObjects* objects) {
  if (objects == nullptr || !objects->Database.IsObject()) return nullptr;
  return dynamic_cast<dao::Database*>(objects->Database.obj.get());
}

// Rows inserted, updated or deleted on the database's connection so far; -1 without one.
std::int64_t TotalChanges(const DAOObjects* objects) {
  dao::Database* db = DatabaseIn(objects);
  if (db == nullptr || db->Handle() == nullptr) return -1;
  return sqlite3_total_changes64(db->Handle());
}

// The text of the failure being handled; called inside a catch block.
std::string CurrentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

UseCom::UseCom()
    : InitResult(dao::InitThread(dao::ThreadModel::kApartment)),
      Thread(std::this_thread::get_id()) {
  // A constructor that throws leaves no object, so the destructor does not run and a refused
  // initialisation is never undone.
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
  std::string log_path = settings->settings.message_log;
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

// Tran and Ex were built on the address held by Objects, so both go before it. The slots are then
// emptied by hand, with Workspace and Engine last.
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
  if (Messager == nullptr) return;
  Messager->Write(text);
  try {
    LastLine.assign(text);
  } catch (...) {
    LastLine.clear();
  }
}

void TDAOWorker::WriteReason(std::string_view reason) {
  // Only an entry gets the line: a failure without one (a default value refused) stays out of
  // the log as before.
  if (reason.empty() || !EntryWritten) return;
  std::string line = kiv::EscapeLogText(reason);
  // A line of the entry that already ends with the message (" Interrupted : ...", " Disk : ...",
  // the message of a failed commit) is not repeated.
  if (LastLine.size() >= line.size() &&
      std::string_view(LastLine).substr(LastLine.size() - line.size()) == line)
    return;
  WriteLog(" Reason : " + line);
}

void TDAOWorker::WriteDialectReason() {
  try {
    throw;
  } catch (const dao::DialectError& e) {
    WriteLog(" Not translated : " + kiv::EscapeLogText(e.what()));
  } catch (const dao::RelationError& e) {
    WriteLog(" Relationship : " + kiv::EscapeLogText(e.what()));
  } catch (...) {
  }
}

void TDAOWorker::WriteFileReason(bool disk) {
  dao::Database* db = DatabaseIn(Objects.get());
  std::string failure = CurrentFailure();
  if (db != nullptr && dao::IsReadOnlyFault(failure)) {
    std::string reason = db->ReadOnlyReason();
    db->Taint();  // the next request opens afresh and may write again
    WriteLog(" Read only : " + (reason.empty() ? std::string("the database cannot be written")
                                               : kiv::EscapeLogText(reason)));
  } else if (disk && dao::IsFileFault(failure)) {
    WriteLog(" Disk : " + failure);
  }
}

void TDAOWorker::NoteFailure() {
  LastFailure = dao::Failure::kOrdinary;
  LastReason.clear();
  try {
    throw;
  } catch (const dao::Error& e) {
    LastFailure = e.kind();
    LastReason = e.what();
    if (LastFailure == dao::Failure::kOrdinary && dao::IsLockFault(e.what()))
      LastFailure = dao::Failure::kLocked;
    // The reason may hold a name the client chose (a file, a pragma): escaped like client text.
    if (e.kind() == dao::Failure::kDenied) WriteLog(" Refused : " + kiv::EscapeLogText(e.what()));
    if (e.kind() == dao::Failure::kTimeLimit)
      WriteLog(" Interrupted : " + kiv::EscapeLogText(e.what()));
    if (e.kind() == dao::Failure::kTooLarge) {
      LargeResult = true;  // the rows up to the limit were read into memory and released
      WriteLog(" Too large : " + kiv::EscapeLogText(e.what()));
    }
  } catch (const std::exception& e) {
    LastReason = e.what();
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
                              std::string_view statement, std::string_view tail) {
  WriteLog(kiv::sys::LogTime());
  EntryWritten = true;
  for (std::string_view line : lines) WriteLog(line);
  WriteLog(kiv::EscapeLogText(statement) + std::string(tail));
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
  // Under a region the dialect does not know, texts of numbers and dates would be read
  // otherwise than meant: no database is opened, and the log says why.
  const std::string regional = dao::As<dao::Engine>(Objects->Engine).settings().regional;
  if (jet::FindRegion(regional) == nullptr) {
    std::string known;
    for (const jet::Region& r : jet::Regions())
      known += (known.empty() ? "" : ", ") + std::string(r.name);
    WriteFailure({" Bad setting : "}, "kivdao.ini [Engine] Regional=" + regional);
    WriteLog(" Not opened : not one of " + known);
    return 0;
  }
  return OpenBase(path, create);
}

std::int32_t TDAOWorker::OpenBase(const std::string& path, bool create) {
  std::string file = dao::FromAnsi(path);
  // One look at the path serves the existence check and the connection cache's check.
  dao::FileState seen = dao::WatchedStatPath(file);
  DatabasePath = file;
  if (seen.regular) {
    Objects->Database = dao::As<dao::Workspace>(Objects->Workspace).OpenDatabase(file, &seen);
    if (!Objects->Database.IsObject()) return -2;
    dao::NoteDatabaseFile(file);
    return 1;
  }
  dao::DatabaseFileGone(file);
  if (!create) return -1;
  // A database this process has had open and that is gone now was deleted under it: a new,
  // empty file in its place would take the next edits as if nothing had happened.
  if (dao::KnownDatabaseFile(file)) {
    WriteFailure({" Database missing : "}, path);
    WriteLog(" Not created : the file was opened before and has gone since");
    return -1;
  }
  Objects->Database =
      dao::As<dao::Engine>(Objects->Engine).CreateDatabase(file, dao::FromAnsi(kLocale));
  if (!Objects->Database.IsObject()) return -3;
  dao::NoteDatabaseFile(file);
  return 1;
}

void TDAOWorker::CloseBase() {
  // An empty slot means that no database was opened, so this can follow an Open that failed.
  if (Objects->Database.vt != dao::kEmpty) dao::As<dao::Database>(Objects->Database).Close();
}

bool TDAOWorker::ScrptRun(const char* data, std::int32_t length) {
  bool ok = true;
  const std::int64_t before = TotalChanges(Objects.get());
  TDSCRBuf buf(data, length);
  // The statement after which a transaction was open that the script had not opened before.
  std::string opener;
  bool was_open = false;
  while (buf.NextStatement() != 0) {
    std::string statement = buf.Statement != nullptr ? buf.Statement : "";
    try {
      dao::Database& db = dao::As<dao::Database>(Objects->Database);
      db.Execute(dao::FromAnsi(statement));
      bool open = db.InTransaction();
      if (open && !was_open) opener = statement;
      was_open = open;
    } catch (...) {
      WriteFailure({" Bad script : "}, statement);
      WriteDialectReason();
      NoteFailure();
      WriteFileReason();
      ok = false;
      break;
    }
  }
  // A script runs without a transaction of the server's: one it opened itself and left open
  // would be rolled back at the close after an "All Ok". It is rolled back here and the script
  // counts as failed, with the statement that opened it in the entry.
  dao::Database* db = DatabaseIn(Objects.get());
  if (db != nullptr && db->InTransaction()) {
    if (ok) WriteFailure({" Bad script : "}, opener);
    WriteLog(" Not committed : the script left a transaction open; it was rolled back");
    if (ok) LastReason = "the script left a transaction open; it was rolled back";
    try {
      db->Exec("ROLLBACK");
    } catch (...) {
      db->Taint();  // closed at the close of the database, which rolls back
    }
    ok = false;
  }
  const std::int64_t after = TotalChanges(Objects.get());
  if (ok && before >= 0 && after >= before) LastChanges = after - before;
  return ok;
}

bool TDAOWorker::EditDate(const char* data, std::int32_t length) {
  bool ok = true;
  TDEDTBuf buf(data, length);
  const std::int64_t before = TotalChanges(Objects.get());
  // Beginning and committing stay unguarded (their failure leaves the export), but each is
  // recorded with its reason first: a lock held elsewhere, a read-only file, a full disk.
  try {
    dao::As<dao::Workspace>(Objects->Workspace).BeginTrans();
  } catch (...) {
    WriteFailure({" Bad begin : "}, CurrentFailure());
    WriteFileReason(false);
    throw;
  }
  while (buf.NextStatement() != 0) {
    std::string statement = buf.Statement != nullptr ? buf.Statement : "";
    try {
      dao::As<dao::Database>(Objects->Database)
          .Execute(dao::FromAnsi(statement), dao::kFailOnError);
    } catch (...) {
      // The buffer ends every line of the statement with CR LF; the last one stays a line end.
      std::string_view text = statement;
      std::string_view tail;
      if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
        tail = text.substr(text.size() - 2);
        text.remove_suffix(2);
      }
      WriteFailure({" Bad update script : "}, text, tail);
      WriteDialectReason();
      NoteFailure();
      WriteFileReason();
      dao::As<dao::Workspace>(Objects->Workspace).Rollback();
      ok = false;
      break;
    }
  }
  if (!ok) return false;
  try {
    dao::As<dao::Workspace>(Objects->Workspace).CommitTrans();
  } catch (...) {
    WriteFailure({" Bad commit : "}, CurrentFailure());
    WriteFileReason(false);
    // Nothing of the block may outlive the failed commit.
    dao::Database* db = DatabaseIn(Objects.get());
    if (db != nullptr && db->InTransaction()) {
      try {
        db->Exec("ROLLBACK");
      } catch (...) {
        db->Taint();
      }
    }
    throw;
  }
  const std::int64_t after = TotalChanges(Objects.get());
  if (before >= 0 && after >= before) LastChanges = after - before;
  return true;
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
    // The helper is dropped before the failure goes on, so Ex is empty again whichever way the
    // call ends.
    Ex.reset();
    throw;
  }
  Ex.reset();
  return r;
}
