// TDAOWorker: the one worker behind kivdao.so's exports, with UseCom (the engine layer's
// per-thread initialisation) and DAOObjects (the six engine object slots).
//
// The exports make a worker current for each request (_InitDBDAO) and release it after
// (_FreeDBDAO); a released worker is kept for the next request on its thread while kivdao.ini is
// unchanged (exports.cc), with its log writer, translator, Engine and Workspace, and EndRequest
// leaves nothing of one request for the next. The worker owns its log writer for "daomsg.log"
// beside the host program, its recordset translator, its object slots, and, only while
// SetDefaultValue runs, its table-definition helper. Guarded steps catch every failure, write
// their "daomsg.log" entry and return false; unguarded steps let the engine's dao::Error leave
// the operation; a guarded step that failed leaves the kind of its failure in LastFailure. A
// worker is used on the thread that made it.
#ifndef KIV_DBLIB_DAO_WORKER_H_
#define KIV_DBLIB_DAO_WORKER_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dblib/dao/variant.h"

class TDAOTran;
class TDAOWorkerEx;
class TKivMessager;
struct SqlResTable;

// The engine layer's initialisation for the constructing thread. Raises std::runtime_error
// "Couldn't initialize COM" when the thread is initialised in the other model.
struct UseCom {
  UseCom();
  ~UseCom();
  UseCom(const UseCom&) = delete;
  UseCom& operator=(const UseCom&) = delete;

  std::int32_t InitResult;
  // The thread that initialised; the initialisation is undone only on that thread.
  std::thread::id Thread;
};

// The six object slots, each empty or holding an object reference.
struct DAOObjects {
  dao::Variant Engine;
  dao::Variant Workspace;
  dao::Variant TableDef;
  dao::Variant Database;
  dao::Variant Recordset;
  dao::Variant Field;
};

class TDAOWorker {
 public:
  // Raises std::runtime_error when the thread cannot be initialised.
  TDAOWorker();
  ~TDAOWorker();
  TDAOWorker(const TDAOWorker&) = delete;
  TDAOWorker& operator=(const TDAOWorker&) = delete;

  bool IsReady() const { return Ready; }
  // One line to "daomsg.log" when the log writer exists.
  void WriteLog(std::string_view text);
  // Ends a failure entry with " Reason : " and the engine's message (escaped), unless the
  // entry's last line already ends with it. Nothing for an empty message, nor when no entry was
  // written since EntryWritten was cleared.
  void WriteReason(std::string_view reason);
  // A failure entry: the time stamp, each fixed line, then `statement` as its own line, with
  // CR, LF and backslash escaped (kiv::EscapeLogText) so that a client's text cannot end the
  // line early; `tail`, the line end an edit statement carries, follows it as it is.
  void WriteFailure(std::initializer_list<std::string_view> lines, std::string_view statement,
                    std::string_view tail = {});
  // Called inside a catch block: when the failure is the Access dialect's refusal of the text,
  // writes " Not translated : " and its reason as one more line of the entry; when it is a
  // write a relationship refused, " Relationship : " and Access's message.
  void WriteDialectReason();
  // Called inside a catch block of a guarded step: keeps the failure's kind in LastFailure and
  // its message in LastReason, and,
  // for a refusal, an interruption or a read past MaxRows or MaxResultBytes, writes
  // " Refused : ", " Interrupted : " or " Too large : " and the reason as one more line of the
  // entry.
  void NoteFailure();
  // Called inside a catch block of a write: when the write was refused as read-only, writes
  // " Read only : " and which file cannot be written as one more line of the entry (and keeps
  // the connection from being handed on); else, with `disk`, when the failure is the disk's
  // (full, I/O), writes " Disk : " and SQLite's message.
  void WriteFileReason(bool disk = true);

  // True when this worker may serve the next request on this thread: ready, its engine made
  // with the settings of kivdao.ini as they are (settings.h generation), still registered.
  bool Reusable(std::uint64_t generation) const;
  // Empties the request's slots (recordset, field, table definition, database) and the
  // workspace's transactions; the Engine and Workspace stay. Called before a kept worker opens
  // again and after a request.
  void EndRequest();
  // True once after a read whose result was large: the allocator's free memory is worth handing
  // back to the system when the result has been released.
  bool TakeLargeResult();

  // 1 open, 0 engine not created, -1 missing and !create, -2 / -3 no database object.
  std::int32_t Open(const std::string& path, bool create);
  std::int32_t OpenBase(const std::string& path, bool create);
  void CloseBase();

  bool ScrptRun(const char* data, std::int32_t length);
  bool EditDate(const char* data, std::int32_t length);
  // On success *table receives the result set (the caller releases it).
  bool ReadDate(const char* query, std::int32_t length, SqlResTable** table);
  bool SetDefaultValue(const char* data, std::int32_t length);

  bool Ready;
  UseCom Com;
  std::unique_ptr<TDAOTran> Tran;
  std::unique_ptr<TDAOWorkerEx> Ex;
  std::unique_ptr<TKivMessager> Messager;
  std::unique_ptr<DAOObjects> Objects;
  // The kind of the last failure of a guarded step (kOrdinary for any other failure).
  dao::Failure LastFailure = dao::Failure::kOrdinary;
  // The engine's own message of the last failure of a guarded step, as it came (empty when the
  // step failed without one); the exports hand it on to _MessageDBDAO.
  std::string LastReason;
  // The last line written to "daomsg.log".
  std::string LastLine;
  // Set by WriteFailure; the exports clear it before each operation.
  bool EntryWritten = false;
  // Rows the last successful edit block or script inserted, updated or deleted (its triggers'
  // included); -1 when not known.
  std::int64_t LastChanges = -1;
  // The database file of the last opening, so that its directory can be kept out of messages.
  std::string DatabasePath;
  // The settings generation the worker's log path was taken from.
  std::uint64_t Generation = 0;
  // The thread that made the worker, as the exports number threads (0: not numbered).
  std::uint64_t Owner = 0;
  bool LargeResult = false;
};

#endif  // KIV_DBLIB_DAO_WORKER_H_
