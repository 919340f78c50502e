// TKivDataWorker: the server's only door to the database. Loads kivdao.so by path and binds its
// five entries (and the optional _FailureDBDAO, _InterruptDBDAO, _GroupDBDAO and _MessageDBDAO
// when the library has them), opens and closes the database through it around every request,
// classifies each request, runs it through the matching entry, has the reply built, and writes the
// request's lines to the server log and the user protocol. Every request gets a reply: its own, an
// error reply, or the standing "Out of memory" reply. A failed read, edit or script is error 500 or
// 600, or, when the library tells the kind of the failure, 510 (time limit), 511 (too large), 512
// (denied) or 513 (text limit); with _MessageDBDAO its reply also carries the engine's reason
// after the catalogue's text, on a line of its own. With _ChangesDBDAO and the setting
// Replies/RowsChanged, "All Ok" carries the number of rows changed on a second line.
//
// Group commit (optional: only with an engine library that exports _GroupDBDAO): the worker
// thread may run several edit blocks in a row as one group, BeginGroup, Process for each, then
// EndGroup, which makes all of them durable with one flush. Each block is still its own
// transaction, with its own log lines and reply; the caller holds the replies until EndGroup has
// told whether the flush succeeded, and answers every "All Ok" of a failed group with
// FlushFailureReply instead (error 610). With an engine library that seals, the flush of the
// edits run so far may instead go on another thread (SealGroup, then FlushSealed there) while
// the next edit blocks of the open group run.
//
// Start, Stop, Process and Test exclude each other (one lock held for the whole of each), because
// a self-test on the main thread may coincide with a request on the worker thread; an open group
// holds the lock from BeginGroup to EndGroup, so a self-test waits until the group is durable.
// The lock is recursive so that Process may take it again inside a group. Interrupt takes no
// lock and may be called from any thread. Every call into the library is wrapped so that an
// exception leaving it counts as that call's failure.
#ifndef KIV_SERVER_EXEC_DATA_WORKER_H_
#define KIV_SERVER_EXEC_DATA_WORKER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class TKivCFG;
class TKivError;
class TKivMessager;
class TKivQueryControler;
class TKivResultBuilder;
struct ReplyDescriptor;

class TKivDataWorker {
 public:
  TKivDataWorker(TKivCFG* cfg, TKivError* error, TKivMessager* srv_log, TKivMessager* user_log,
                 TKivQueryControler* query_controler, TKivResultBuilder* result_builder);
  ~TKivDataWorker();
  TKivDataWorker(const TKivDataWorker&) = delete;
  TKivDataWorker& operator=(const TKivDataWorker&) = delete;

  bool IsComplete() const;
  // Binds the library, opens the database once as a check and closes it, builds the standing
  // reply. False on any failure (recorded in the catalogue).
  bool Start();
  // True when the last Start found no database file and the engine created a new, empty one
  // (the server log has the line " DB created a new, empty database: PATH").
  bool CreatedDatabase() const { return created_database_; }
  // Closes the database if open, unloads the library, releases the standing reply. True unless
  // closing failed.
  bool Stop();
  // Executes one client request. 1: *reply is a reply made for it (the caller owns it);
  // -1: *reply is the standing reply (the caller must neither change nor release it);
  // 0: no request bytes, *reply untouched.
  std::int32_t Process(const std::uint8_t* data, std::int32_t length, ReplyDescriptor** reply);
  // What a self-test run gave: the reply bytes (empty when none was made) and whether they
  // reached the result file.
  struct TestOutcome {
    std::string reply;
    bool written = false;
  };
  // Executes one request like Process but writes the reply bytes to `file_name`. True when the
  // database could be opened and the request was classified. *outcome, when given, receives
  // the reply and whether it was written.
  bool Test(const std::uint8_t* data, std::int32_t length, const std::string& file_name,
            TestOutcome* outcome = nullptr);
  // Interrupts the request the library is running, if any (_InterruptDBDAO); nothing when the
  // library lacks the entry or none is loaded. Any thread, while the library stays loaded (the
  // controller calls it at shut-down between closing the transport and joining the worker).
  void Interrupt();

  // ---- group commit (worker thread only) ----

  // The class of the request bytes as Process would classify them (a kQuery... value of
  // query_controler.h; kQueryNone for no request). Needs no lock.
  std::int32_t RequestClass(const std::uint8_t* data, std::int32_t length) const;
  // Opens a group of edit blocks: true when the engine library groups them (it exports
  // _GroupDBDAO and its durability setting syncs commits); then the data worker's lock stays
  // held until EndGroup. False: no group, every edit is committed as always.
  bool BeginGroup();
  // Ends the open group: the engine makes every edit of it durable with one flush. True when
  // they are durable (also when no group is open). False when the flush failed: error 610 is
  // recorded, its text kept for FlushFailureReply, and the server log gets a line. `members` is
  // the number of requests run in the group, for the log line.
  bool EndGroup(std::size_t members);
  // Ends the open group without a flush, when every commit of it is durable already (the last
  // FlushSealed covered them all). True also when no group is open.
  bool EndGroupUnsynced();
  // Notes the files of the group's commits so far for FlushSealed; the group stays open and its
  // lock held. False when the engine library cannot (one that only ends groups): then EndGroup.
  bool SealGroup();
  // Makes every commit made before the last SealGroup durable with one flush. Any thread, also
  // while the worker thread runs requests: it takes no lock (the group holds it) and calls only
  // the engine's flush. True when durable.
  bool FlushSealed();
  // After FlushSealed: writes the outcome's line (and records error 610 when it failed), as
  // EndGroup does; the outcome the group's replies must follow. Once a flush has failed, no
  // later commit is known to reach the disk (the log's earlier part may be lost with it): every
  // later flush counts as failed too, and edit blocks and scripts are refused with error 610
  // unexecuted until the server is restarted (durability_lost_). Worker thread.
  bool NoteFlush(bool durable, std::size_t members);
  bool InGroup() const { return group_lock_.owns_lock(); }
  // After a failed EndGroup: the error reply for a member of the group that had been answered
  // "All Ok". 1: *reply is made for it (the caller owns it); -1: *reply is the standing reply.
  std::int32_t FlushFailureReply(ReplyDescriptor** reply);
  // True when the last Process answered an edit block with "All Ok".
  bool LastEditOk() const { return last_edit_ok_; }

  // The engine kind byte of the information reply and the window: what the library's optional
  // _EngineKindDBDAO tells ('1' for an SQL server engine), else '2'. Set when the library is
  // bound; read from any thread.
  std::atomic<char> EngineKind{'2'};

  // The request counter (number of requests since start or since its last restart), printed as
  // a signed number. The setter exists for tests of its wrap and restart.
  std::int32_t RequestCounter();
  void SetRequestCounter(std::int32_t value);

 private:
  static constexpr std::int32_t kRequiredParts = 6;

  // 1 bound; 0 not loaded; -1 loaded but an entry is missing.
  std::int32_t BindLibrary(const std::string& path);
  void UnloadLibrary();
  bool OpenDatabase();
  bool CloseDatabase();
  // Open, Dispatch, close. Returns Dispatch's result, 0 when the database could not be opened
  // (then *reply is the error reply for error 21, when one could be built).
  std::int32_t RunOnce(const std::uint8_t* data, std::int32_t length, ReplyDescriptor** reply);
  // The user field rule and the class: *offset 0 or 10, *kind a kQuery... class, *position the
  // keyword's first letter within the text after the user field.
  void Classify(const std::uint8_t* data, std::int32_t length, std::int32_t* offset,
                std::int32_t* kind, std::int32_t* position) const;
  // Separates the user field, classifies and runs the request. 1 classified; 0 not.
  std::int32_t Dispatch(const std::uint8_t* data, std::int32_t length, ReplyDescriptor** reply);
  void Read(ReplyDescriptor** reply, const std::uint8_t* text, std::int32_t n,
            const std::string& user);
  // Edit (script == false) or Script (script == true).
  void Change(bool script, ReplyDescriptor** reply, const std::uint8_t* text, std::int32_t n,
              const std::string& user);
  // Records `code` and builds the error reply from the pending error's text, followed by a line
  // feed and `reason` when that is not empty. False when no reply could be built.
  bool MakeErrorReply(ReplyDescriptor** reply, std::int32_t code,
                      const std::string& reason = std::string());
  // The engine's own message of the failure just met (_MessageDBDAO), one line without the
  // server's directories; empty when the library lacks the entry, has no message, or the
  // setting Replies/EngineReason is off. Raises nothing.
  std::string EngineReason();
  // The text that answers an edit or script that succeeded: "All Ok", followed by a line feed
  // and "Rows changed: N" when Replies/RowsChanged is on and the engine tells the number
  // (_ChangesDBDAO).
  std::string OkText();
  // The error number for a failed read (ordinary 500) or edit or script (600): the number of
  // the kind the library reports through _FailureDBDAO, else `ordinary`.
  std::int32_t FailureCode(std::int32_t ordinary);
  bool BuildStandingReply();
  void FreeStandingReply();

  void SetError(std::int32_t code);
  void ClearError();
  // Adds a line to the request's lines not yet written (nothing while the server log is off).
  void SrvLine(const std::string& text);
  // Writes the collected lines in one write and forgets them.
  void FlushLines() noexcept;
  // Writes the collected lines when the public call that made them returns, however it returns.
  struct LineFlush {
    explicit LineFlush(TKivDataWorker* worker) : worker_(worker) {}
    ~LineFlush() { worker_->FlushLines(); }
    LineFlush(const LineFlush&) = delete;
    LineFlush& operator=(const LineFlush&) = delete;
    TKivDataWorker* const worker_;
  };
  void TickLine(const char* prefix);
  void TimeLine();
  void TextLine(const std::uint8_t* text, std::int32_t n);
  void UserBlock(const char* word, const std::uint8_t* text, std::int32_t n,
                 const std::string& user);
  std::int32_t SaveLog() const;
  std::int32_t SaveUserLog() const;

  // Held for the whole of Start, Stop, Process and Test, and from BeginGroup to EndGroup.
  std::recursive_mutex mutex_;
  std::unique_lock<std::recursive_mutex> group_lock_;  // owns the lock while a group is open
  std::string group_failure_text_;  // error 610's message, after a failed EndGroup
  bool durability_lost_ = false;    // a flush failed: see NoteFlush
  std::string pending_lines_;       // server log lines not yet written, each ending in CR LF
  bool last_edit_ok_ = false;
  bool created_database_ = false;
  std::int32_t present_parts_ = 0;
  bool database_open_ = false;
  std::uint32_t counter_ = 0;
  TKivCFG* const cfg_;
  TKivError* const error_;
  TKivMessager* const srv_log_;
  TKivMessager* const user_log_;
  TKivQueryControler* const query_controler_;
  TKivResultBuilder* const result_builder_;
  ReplyDescriptor* standing_reply_ = nullptr;
};

#endif  // KIV_SERVER_EXEC_DATA_WORKER_H_
