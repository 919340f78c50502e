// TKivQueryExecutor: executes the request at the head of the queue and answers it.
//
// By the request's type byte: 'Q' goes to the data worker's Process; 'R' is answered at once
// with the information reply [engine kind '2']["DB=" + description][0]; 'B' (an online backup)
// goes to the backup runner (backup_runner.h), which either refuses it at once or answers it
// from its own thread when the copy is done; any other byte is reported as error 941 and gets
// no reply. The reply is handed to the transport binding (WQ of
// the running server's registry, looked up anew for every request), which sends it.
//
// Group commit. When the head request is an edit block and the request behind it is one too, or
// a read, the executor opens a group (the data worker's BeginGroup; only with an engine library
// that groups): the edit blocks at the head then run one after another as before, each its own
// transaction with its own log lines, but their replies are held back. A read ("select",
// "with", "explain") that comes while edits of a group are not yet durable runs at once, inside the
// group, and its reply is held with theirs: it may show their changes, so it is answered only once
// they are on disk (a read whose group's flush fails is answered as it ran, its rows being what
// the database held then). So reads mixed among edits do not make each edit wait for a flush of
// its own. The group ends before any other request (a script, an information request, a backup),
// when the queue is empty, at the limits below, and when the worker thread ends; its end
// (EndGroup):
//  1. the data worker's EndGroup makes all the group's edits durable with one flush;
//  2. when that failed, every held "All Ok" is replaced by the error reply of error 610 (an
//     error reply stays as it was);
//  3. the held replies are sent in the order of their requests.
// So no reply leaves before the changes of the edits before it are durable, and nothing else
// runs between an edit and its reply but the edit blocks of its group. Limits of a group: the
// group limit (SetGroupLimit, default kDefaultGroupLimit requests; 0 or 1 switches grouping
// off), kGroupBytes of request bytes, and kGroupTime from its first request on.
//
// Flushing beside the next group (with an engine library that seals, see TKivDataWorker): a
// group that ends because nothing waits, or at its limits with an edit block next, is sealed and
// flushed on the executor's flush thread, while the engine's group stays open and the edit
// blocks that come meanwhile run as the next group. Rules (the worker thread's, at each request
// and idle moment; one flush at a time):
//  a. a flush that has ended is answered first: its line, then its replies in order ("All Ok"
//     turned into error 610 when it failed);
//  b. an edit block that fits joins the running group, and so does a read that fits while the
//     running group holds a reply or a flush is under way;
//  c. anything else that waits ends everything: the flush under way is waited for and answered,
//     the running group is ended as above (EndGroup), and only then does the request run (a
//     read ends only an empty group, and runs outside it);
//  d. nothing waits, or an edit block or read beyond the group's limits: with no flush under
//     way the group is sealed and its flush started (a group of reads alone, once every flush
//     before it is answered, needs none: its replies go at once); with one under way the worker
//     waits for it (a request beyond the limits) or goes idle until it ends (nothing waits; its
//     end wakes the worker, rule a, then d again). A group left empty once every flush is
//     answered ends the engine's group without a flush.
// So a reply still leaves only once its own edits and every edit before them are durable (a
// flush covers every commit made before its seal), and a request that is not an edit block
// never runs before the edits ahead of it are durable.
//
// Reply ownership: a reply the data worker made for the request (Process result 1) is moved into
// the request, which owns it from then on, and the descriptor record alone is released. The data
// worker's standing reply (result -1) stays the data worker's: it is sent and then detached
// from the request (Reply null, ReplyLength 0) before the request is released. The 'R' reply is
// allocated here and owned by the request. A held reply is moved out of its request into the
// group and released once sent (never the standing reply).
//
// Before executing, the executor asks the binding whether the request's client still waits for
// the reply (TKivWQ::Alive); a request nobody waits for is not executed and gets no reply.
//
// Only the worker thread calls ExecuteFirst, RemoveFirst and EndGroup; SetGroupLimit is for the
// owner before the worker runs.
#ifndef KIV_SERVER_PIPELINE_QUERY_EXECUTOR_H_
#define KIV_SERVER_PIPELINE_QUERY_EXECUTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/pipeline/backup_runner.h"
#include "server/status/metrics.h"

class TKivDataWorker;
class TKivQueueControler;
class TKivWorkerQueryThread;
class TKivWQ;
struct TKivRequest;

class TKivQueryExecutor {
 public:
  static constexpr std::int32_t kDefaultGroupLimit = 64;
  static constexpr std::int32_t kMaxGroupLimit = 1024;
  static constexpr std::int64_t kGroupBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kGroupTime{50};

  TKivQueryExecutor() = default;
  // Ends the flush thread; releases the replies of a group still in hand, unsent (the worker
  // thread ends its groups before it ends, so there is none).
  ~TKivQueryExecutor();
  TKivQueryExecutor(const TKivQueryExecutor&) = delete;
  TKivQueryExecutor& operator=(const TKivQueryExecutor&) = delete;

  // Stores both references; each non-null one counts as attached.
  void SetReferences(TKivQueueControler* queue, TKivDataWorker* data_worker);
  bool IsComplete() const { return attached_ == kRequired; }

  // Executes the head request without removing it. True when it was executed and its reply was
  // accepted by the transport or held for its group; false otherwise, also when the queue is
  // empty, the executor is incomplete or nobody waits for the request's reply (then it is not
  // executed).
  bool ExecuteFirst();
  // Releases the head request (whatever the outcome of its execution), ends the group in hand
  // unless the new head joins it, and tells whether another request waits. False when
  // incomplete.
  bool RemoveFirst();
  // Ends the group in hand, if any, and waits for and answers a flush under way (see above).
  // Raises nothing.
  void EndGroup();
  // The worker thread's idle moment: when a flush has ended, answers it and goes on by the rules
  // above; true when it did. FlushDone tells (any thread) whether one has ended unanswered.
  bool TakeFlushed();
  bool FlushDone() const { return flush_done_.load(); }
  // The worker thread, woken when a flush ends. Set before it runs.
  void SetWorker(TKivWorkerQueryThread* worker) { worker_ = worker; }

  // Most requests in one group; 0 and 1 switch grouping off. Limited to 0..kMaxGroupLimit.
  void SetGroupLimit(std::int32_t requests);
  std::int32_t GroupLimit() const { return group_limit_.load(std::memory_order_relaxed); }
  // Groups ended and requests answered in them since start (for tests and diagnostics).
  std::uint64_t Groups() const { return groups_.load(); }
  std::uint64_t GroupedRequests() const { return grouped_.load(); }

  TKivQueueControler* Queue() const { return queue_; }
  // Cancels a backup in progress and waits for its thread (the owner, after the worker thread
  // has ended and before the transport library is unloaded).
  void StopBackup() { backup_.Stop(); }

  // Builds the information reply for `text`: n + 2 bytes, [engine_kind][text][0], in a KivAlloc
  // block the caller owns. False (and *buffer null, *length 0) when the block cannot be had.
  static bool BuildInfoReply(char engine_kind, const std::string& text, std::uint8_t** buffer,
                             std::int32_t* length);

 private:
  static constexpr std::int32_t kRequired = 2;

  // A reply held back until its group is durable, with what sending it needs.
  struct Held {
    std::uint8_t* reply = nullptr;
    std::int32_t length = 0;
    std::uint16_t route1 = 0;
    std::uint16_t route2 = 0;
    std::uint8_t type = 0;
    bool standing = false;       // the data worker's standing reply: sent, never released
    bool edit = false;           // an edit block (else a read)
    bool edit_ok = false;        // "All Ok" for an edit block
    std::int64_t queued_ns = 0;  // when its request was queued
  };
  // The edit blocks among `held`.
  static std::size_t Edits(const std::vector<Held>& held);

  // 'Q': the data worker's reply, sent (or held in a group); returns the transport's result
  // (> 0 sent; 1 when held).
  std::int32_t ExecuteQuery();
  // 'R': "DB=" and the database description, sent; returns the transport's result.
  std::int32_t ExecuteInfo();
  // 'B': 1 when the backup runner took the request (it answers it later); otherwise its refusal
  // is sent and the transport's result returned.
  std::int32_t ExecuteBackup();
  std::int32_t Send();
  // The status page's class of a database request.
  kiv::metrics::RequestClass ClassOf(const TKivRequest* request) const;
  // Opens a group when `head` is an edit block and the request behind it may join it.
  void MaybeBeginGroup(const TKivRequest* head);
  // What a request may be in a group: an edit block, a read (a query: "select", "with",
  // "explain"; not a stored query, which may be an action query) that may wait in a group for
  // the edits before it, or neither (also null).
  enum class Member { kEdit, kRead, kNone };
  Member MemberOf(const TKivRequest* request) const;
  // Whether `head`, the new head request (of kind `member`), may join the open group.
  bool JoinsGroup(const TKivRequest* head, Member member) const;
  void SendHeld(TKivWQ* wq, Held* held, bool durable);
  // The rules above, with `head` the request at the head now (null: none waits).
  void Boundary(const TKivRequest* head);
  // Rule c, and the end at shut-down.
  void EndAll();
  // Rule d's seal and flush; without a sealing engine (or flush thread), EndGroup's way.
  void SealAndFlush();
  // Rule a for a flush that has ended; with `wait`, waits for the one under way first.
  void CollectFlush(bool wait);
  // Sends the held replies of a group in order and counts it.
  void Answer(std::vector<Held>* held, bool durable);
  bool StartFlushThread();
  void FlushThread();

  std::int32_t attached_ = 0;
  TKivQueueControler* queue_ = nullptr;
  TKivDataWorker* data_worker_ = nullptr;
  TKivWQ* current_wq_ = nullptr;
  TKivRequest* current_request_ = nullptr;

  std::atomic<std::int32_t> group_limit_{kDefaultGroupLimit};
  bool group_open_ = false;
  std::vector<Held> group_;
  std::int64_t group_bytes_ = 0;
  std::chrono::steady_clock::time_point group_start_{};
  std::atomic<std::uint64_t> groups_{0};
  std::atomic<std::uint64_t> grouped_{0};
  TKivBackupRunner backup_;

  // The sealed group being flushed, and the flush thread. flush_mu_ guards flush_job_,
  // flush_stop_ and flush_durable_; flush_done_ is set under it and the queue's lock (so that
  // a worker deciding to sleep sees it) and cleared by the worker thread.
  TKivWorkerQueryThread* worker_ = nullptr;
  std::vector<Held> flushing_;
  bool flush_busy_ = false;  // worker thread: a flush is under way or unanswered
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flush_job_ = false;
  bool flush_stop_ = false;
  bool flush_durable_ = false;
  std::atomic<bool> flush_done_{false};
  std::thread flush_thread_;
};

#endif  // KIV_SERVER_PIPELINE_QUERY_EXECUTOR_H_
