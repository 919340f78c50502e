// TKivWQ: the server's side of the transport library (netlnk2.so, loaded by path at run time).
//
// Start loads the library named by the configuration's TrptPath, binds InitNetServerM,
// SendFromServer and CloseNetServerM by name (and RouteAliveM and NetStatsM when the library has
// them), gives
// the queue the limits of the configuration's section Limits and starts the transport with
// ReceiveFromClient as its receive callback. Each delivered request is copied into the queue and
// the worker thread is woken (Put); a request beyond the queue's limits is refused as busy. Before
// a request is executed the worker asks whether its client still waits (Alive); each reply is
// handed back with its request's routing words and type byte (SendReply). Stop is CloseNet (no
// callback arrives after it) followed by FreeTransport (unload); the pipeline stops the worker
// thread between the two halves, so a reply in hand still finds the library loaded.
//
// Errors reported to the catalogue: 110 (no path, or cannot load), 111 (an entry missing),
// 910 (InitNetServerM <= 0 or throws), 920 (SendFromServer <= 0 or throws), 930
// (CloseNetServerM <= 0 or throws), 940 (a delivered request cannot be queued). A call into the
// library that throws counts as that call's failure.
//
// Requests refused at the queue's limits are not errors of the catalogue (a flood would fill the
// error log): the server log gets "Queue full: ..." when refusing begins and, 10 s or more later,
// "Queue takes requests again: ..." with their number. Requests dropped because nobody waits
// for them are counted and, at log level 2, reported as one "Skipped = ..." line per run.
//
// The loaded library and its entries are held once per process. Start and Stop run on the main
// thread; Put (through ReceiveFromClient) on any of the transport's threads; Alive, SendReply and
// ReportSkipped on the worker thread. The binding owns none of its five references.
#ifndef KIV_SERVER_PIPELINE_KIV_WQ_H_
#define KIV_SERVER_PIPELINE_KIV_WQ_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "transport/net_stats.h"

class TKivCFG;
class TKivError;
class TKivMessager;
class TKivQueueControler;
class TKivWorkerQueryThread;
class TKivWQCollection;
struct TKivRequest;

// The receive callback handed to InitNetServerM: finds the binding through Server and the
// registry and queues the request. 1 queued; 0 refused (no server, no pipeline, or Put failed);
// kKivReceiveBusy refused because the queue is full.
extern "C" std::int32_t ReceiveFromClient(const std::uint8_t* data, std::int32_t length,
                                          std::uint16_t route1, std::uint16_t route2,
                                          std::uint8_t type);

class TKivWQ {
 public:
  // The queue controller and the worker thread are taken from `collection` (both null without
  // one). Each non-null reference counts as attached.
  TKivWQ(TKivCFG* cfg, TKivError* error, TKivMessager* srv_log, TKivWQCollection* collection);
  TKivWQ(const TKivWQ&) = delete;
  TKivWQ& operator=(const TKivWQ&) = delete;

  bool IsComplete() const { return attached_ == kRequired; }

  // Loads and binds the library and starts the transport. False on failure (error recorded);
  // the library may stay loaded until Stop.
  bool Start();
  // CloseNet, then FreeTransport. Returns CloseNet's outcome.
  bool Stop();
  // Closes the transport when CloseNetServerM is bound (true when not bound); error 930 when it
  // returns <= 0 or throws.
  bool CloseNet();
  // Unloads the library when one is loaded and forgets its entries.
  void FreeTransport();

  // Queues a delivered request and wakes the worker. 1 queued; 0 refused (error 940 when the
  // queue would not take it); kKivReceiveBusy refused at the queue's limits (no error).
  std::int32_t Put(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                   std::uint16_t route2, std::uint8_t type);
  // Whether the request's client still waits for its reply: RouteAliveM's answer, or true when
  // the library has no such entry (or it raises). False counts the request as skipped.
  bool Alive(const TKivRequest* request);
  // Writes "Skipped = N requests whose clients are gone or read nothing" at log level 2 when
  // requests were skipped since the last call, and starts counting anew.
  void ReportSkipped();
  // The transport's counters (its optional NetStatsM); false when the library lacks the entry
  // or no transport runs. Any thread, while the library stays loaded (the status page, which is
  // stopped before the pipeline).
  bool NetStats(KivNetStats* stats);
  // Sends the request's Reply/ReplyLength with its routing words and type byte. Returns the
  // transport's result (> 0 accepted), 0 when nothing was sent.
  std::int32_t SendReply(const TKivRequest* request);

  void ReportError(std::int32_t code);
  void WriteLog(const std::string& text);

 private:
  static constexpr std::int32_t kRequired = 5;

  // 1 loaded and bound; 0 not loaded; -1 loaded but an entry is missing.
  std::int32_t LoadTransport(const std::string& path);
  bool InitNet();
  bool Extended() const;
  // Counts a request refused at the queue's limits and writes the line that begins or ends a
  // time of refusals (see above); `full` tells which of the two happened.
  void NoteQueue(bool full);

  std::int32_t attached_ = 0;
  TKivCFG* const cfg_;
  TKivError* const error_;
  TKivMessager* const srv_log_;
  TKivQueueControler* const queue_;
  TKivWorkerQueryThread* const worker_;

  std::int32_t skipped_ = 0;  // worker thread only

  // A time of refusals at the queue's limits, guarded by full_mu_ (full_ is also looked at
  // without it, so that a queued request costs no lock while no refusals happen).
  std::mutex full_mu_;
  std::atomic<bool> full_{false};
  std::int32_t full_since_ = 0;  // tick count of its first refusal
  std::int64_t refused_ = 0;     // requests refused in it
};

#endif  // KIV_SERVER_PIPELINE_KIV_WQ_H_
