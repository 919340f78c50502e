// TPgWorker: the PostgreSQL engine library's one worker behind its exports (exports.cc).
//
// The worker keeps its connection (TPgLink) across requests: _InitDBDAO makes a request current
// (re-reading kivpg.ini when it changed, connecting when there is no usable connection) and
// _FreeDBDAO ends it, leaving the connection open. Every request runs its statements in a
// transaction of its own: an edit block and a script are each one READ WRITE transaction,
// committed at their end and rolled back at their first failure, their statements sent in
// pipeline mode; a read runs alone, read only, its rows coming one at a time; default values are
// set in one transaction. Failures never raise: each operation returns false, writes its entry to
// the message log ("SQLmsg.log" beside the library unless kivpg.ini names another: a time stamp,
// the same lines as the SQLite engine's "daomsg.log" for the same situation, the client's text
// escaped, and " PostgreSQL : " with the server's message), keeps the kind of the failure
// (failure()) and the engine's message (message()).
//
// All calls but Interrupt come from one thread at a time (the exports' callers never overlap
// them); Interrupt may come from any thread at any time.
#ifndef KIV_DBLIB_PG_PG_WORKER_H_
#define KIV_DBLIB_PG_PG_WORKER_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dblib/jet/shape.h"
#include "dblib/pg/pg_link.h"
#include "dblib/pg/pg_settings.h"

class TKivMessager;
struct SqlResTable;

namespace kivpg {

// The kinds of failure _FailureDBDAO reports (the numbers of the SQLite engine's).
enum class Failure : std::int32_t {
  kOrdinary = 0,
  kTimeLimit = 1,
  kTooLarge = 2,
  kDenied = 3,
  kTextLimit = 4,
};

class TPgWorker {
 public:
  // `library_dir`: where a relative message log lies (with its trailing "/");
  // `settings_path`: kivpg.ini.
  TPgWorker(std::string library_dir, std::string settings_path);
  ~TPgWorker();
  TPgWorker(const TPgWorker&) = delete;
  TPgWorker& operator=(const TPgWorker&) = delete;

  // Begins a request on the database `path` (the server's path: a connection string, perhaps
  // behind the program directory). 1 open; -1 the database does not exist (never created on a
  // server, whatever `create` says); -2 the connection could not be made or the path is refused.
  std::int32_t Open(const std::string& path, bool create);
  // Ends the request; the connection stays for the next one.
  void Close();
  // True once after a read whose result was large: the allocator's free memory is worth handing
  // back to the system once the caller has released the result.
  bool TakeLargeResult() {
    const bool large = large_result_;
    large_result_ = false;
    return large;
  }

  bool ScrptRun(const char* data, std::int32_t length);
  bool EditDate(const char* data, std::int32_t length);
  // On success *table receives the result set (the caller releases it with FreeSqlResTable).
  bool ReadDate(const char* query, std::int32_t length, SqlResTable** table);
  bool SetDefaultValue(const char* data, std::int32_t length);

  // Cancels the statement in progress and fails every later one of the request. Nothing when no
  // request is in progress. Any thread.
  void Interrupt();

  // The kind and the message of the last failed call since Open (kOrdinary / "" when none).
  Failure failure() const { return failure_; }
  const std::string& message() const { return message_; }
  // The message in UTF-8: PostgreSQL writes its messages in the callers' code page (CodePage),
  // which is converted; a byte that does not convert becomes "?".
  std::string MessageUtf8() const;
  // Forgets the last failure (at the start of each call).
  void ClearFailure();

 private:
  bool Usable();
  // Runs one statement of a request. False with the failure noted (kind, message) when it
  // failed or the request was interrupted; *out holds the result on success.
  bool Run(const std::string& sql, Result* out, int count = 0, const char* const* values = nullptr);
  // The statement as it runs: with the Access dialect on, a query or edit (SELECT, INSERT,
  // UPDATE, DELETE, TRANSFORM) translated to PostgreSQL's SQL; any other text as it is. False
  // with the failure noted when the text cannot be translated.
  bool Prepare(const std::string& text, std::string* sql);
  // Runs `items` (each one statement) one after another in pipeline mode: sent `chunk` at a
  // time, with a sync point after each chunk, without waiting for each reply (outside a
  // transaction block each chunk is a transaction of its own). True when all succeeded; else
  // false with the failure noted and *failed the index of the item that failed (the later ones
  // did not run).
  bool RunAll(const std::vector<std::string>& items, std::size_t* failed, std::size_t chunk);
  bool Begin();
  void Rollback();
  bool Commit();
  // Notes a failure: kind and message; logs " Connection lost : " when the connection broke.
  void Fail(Failure kind, std::string message);
  void WriteLog(std::string_view text);
  void WriteEntry(std::initializer_list<std::string_view> lines, std::string_view statement,
                  std::string_view tail = {});
  // The lines after an entry: the kind's own line and " PostgreSQL : " with the message.
  void WriteReason();
  void WriteKindReason();
  bool EditOnce(const char* data, std::int32_t length, bool* retry);
  bool Fetch(const std::string& sql, SqlResTable** table);
  void ReloadSettings();

  std::string library_dir_;
  std::string settings_path_;
  std::unique_ptr<TKivMessager> log_;
  std::string log_path_;  // resolved; the log writer's file
  PgSettings settings_;
  std::string settings_seen_;  // the file's bytes the settings were read from
  TPgLink link_;
  std::string path_seen_;  // the server's database path of the last request
  std::string conninfo_;   // the connection string it holds
  bool has_password_ = false;
  std::string shown_;  // the connection string as it may be logged

  // Interrupt's view of the request: guarded by mu_.
  std::mutex mu_;
  bool in_request_ = false;
  std::atomic<bool> interrupted_{false};

  Failure failure_ = Failure::kOrdinary;
  std::string message_;
  bool not_translated_ = false;  // the failure is the dialect's refusal of the text
  std::string state_;            // the SQLSTATE of the failure, when PostgreSQL gave one
  bool lost_ = false;            // the connection broke under the failed statement
  bool large_result_ = false;

  // The dialect's translations by the text's shape (dblib/jet/shape.h); an entry without pieces
  // marks a shape whose texts are translated each time. Emptied when it holds kMaxTemplates.
  // Texts whose text and translation exceed kMaxTemplateBytes are not kept.
  static constexpr std::size_t kMaxTemplates = 256;
  static constexpr std::size_t kMaxTemplateBytes = 64 << 10;
  std::unordered_map<std::string, jet::Template> templates_;
};

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_WORKER_H_
