// TKivQueryExecutor: executes the request at the head of the queue and answers it.
//
// By the request's type byte: 'Q' goes to the data worker's Process; 'R' is answered at once
// with the information reply [engine kind '2']["DB=" + description][0]; any other byte is
// reported as error 941 and gets no reply. The reply is handed to the transport binding (WQ of
// the running server's registry, looked up anew for every request), which sends it.
//
// Reply ownership: a reply the data worker made for the request (Process result 1) is moved into
// the request, which owns it from then on, and the descriptor record alone is released. The data
// worker's standing reply (result -1) stays the data worker's: it is sent and then detached
// from the request (Reply null, ReplyLength 0) before the request is released. The 'R' reply is
// allocated here and owned by the request.
//
// Before executing, the executor asks the binding whether the request's client still waits for
// the reply (TKivWQ::Alive); a request nobody waits for is not executed and gets no reply.
//
// Only the worker thread calls ExecuteFirst and RemoveFirst.
#ifndef KIV_SERVER_PIPELINE_QUERY_EXECUTOR_H_
#define KIV_SERVER_PIPELINE_QUERY_EXECUTOR_H_

#include <cstdint>
#include <string>

class TKivDataWorker;
class TKivQueueControler;
class TKivWQ;
struct TKivRequest;

class TKivQueryExecutor {
 public:
  TKivQueryExecutor() = default;
  TKivQueryExecutor(const TKivQueryExecutor&) = delete;
  TKivQueryExecutor& operator=(const TKivQueryExecutor&) = delete;

  // Stores both references; each non-null one counts as attached.
  void SetReferences(TKivQueueControler* queue, TKivDataWorker* data_worker);
  bool IsComplete() const { return attached_ == kRequired; }

  // Executes the head request without removing it. True when it was executed and its reply was
  // accepted by the transport; false otherwise, also when the queue is empty, the executor is
  // incomplete or nobody waits for the request's reply (then it is not executed).
  bool ExecuteFirst();
  // Releases the head request (whatever the outcome of its execution) and tells whether another
  // request waits. False when incomplete.
  bool RemoveFirst();

  TKivQueueControler* Queue() const { return queue_; }

  // Builds the information reply for `text`: n + 2 bytes, [engine_kind][text][0], in a KivAlloc
  // block the caller owns. False (and *buffer null, *length 0) when the block cannot be had.
  static bool BuildInfoReply(char engine_kind, const std::string& text, std::uint8_t** buffer,
                             std::int32_t* length);

 private:
  static constexpr std::int32_t kRequired = 2;

  // 'Q': the data worker's reply, sent; returns the transport's result (> 0 sent).
  std::int32_t ExecuteQuery();
  // 'R': "DB=" and the database description, sent; returns the transport's result.
  std::int32_t ExecuteInfo();
  std::int32_t Send();

  std::int32_t attached_ = 0;
  TKivQueueControler* queue_ = nullptr;
  TKivDataWorker* data_worker_ = nullptr;
  TKivWQ* current_wq_ = nullptr;
  TKivRequest* current_request_ = nullptr;
};

#endif  // KIV_SERVER_PIPELINE_QUERY_EXECUTOR_H_
