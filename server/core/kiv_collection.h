// TKivCollection: the registry that owns every long-lived component of a running server, with
// its two sub-collections TKivDBCollection (the database side's classifier and reply builder)
// and TKivWQCollection (the request pipeline).
//
// For each place P there are CreateP (true when filled or just filled; false when its
// precondition fails), the getter P() and FreeP (destroys and empties; always true). Places hold
// owning raw pointers, filled only by Create and emptied only by Free; destroying a collection
// does not release its members (the controller frees them first). The four sub-sequences
// StartDB/StopDB and StartWQ/StopWQ fix the order of the database side and the pipeline.
//
// Filled and emptied on the main thread only. Getters are read from the worker thread and the
// transport's threads while the server runs; the stop sequences make that safe (the transport is
// closed and the worker has ended before anything is released).
#ifndef KIV_SERVER_CORE_KIV_COLLECTION_H_
#define KIV_SERVER_CORE_KIV_COLLECTION_H_

#include <atomic>

class TKivCFG;
class TKivError;
class TKivMessager;
class TKivDataWorker;
class TKivWQ;
class TKivQueryControler;
class TKivResultBuilder;
class TKivQueueControler;
class TKivQueryExecutor;
class TKivWorkerQueryThread;
class TKivStatusServer;

class TKivDBCollection {
 public:
  bool CreateQueryControler();
  bool CreateResultBuilder();
  bool FreeQueryControler();
  bool FreeResultBuilder();
  TKivQueryControler* QueryControler() const { return QueryControler_; }
  TKivResultBuilder* ResultBuilder() const { return ResultBuilder_; }

 private:
  TKivQueryControler* QueryControler_ = nullptr;
  TKivResultBuilder* ResultBuilder_ = nullptr;
};

class TKivWQCollection {
 public:
  bool CreateQueueControler();
  bool CreateQueryExecutor();
  // Needs the executor; the thread is created asleep.
  bool CreateWorkerQueryThread();
  bool FreeQueueControler();
  bool FreeQueryExecutor();
  // Asks the worker to terminate, wakes it and waits until it has left its loop.
  bool FreeWorkerQueryThread();
  TKivQueueControler* QueueControler() const { return QueueControler_; }
  TKivQueryExecutor* QueryExecutor() const { return QueryExecutor_; }
  TKivWorkerQueryThread* WorkerQueryThread() const { return WorkerQueryThread_.load(); }

 private:
  TKivQueueControler* QueueControler_ = nullptr;
  TKivQueryExecutor* QueryExecutor_ = nullptr;
  std::atomic<TKivWorkerQueryThread*> WorkerQueryThread_{nullptr};
};

class TKivCollection {
 public:
  bool CreateCFG();
  bool CreateError();    // needs CFG
  bool CreateSrvLog();   // needs CFG
  bool CreateUserLog();  // needs CFG
  bool CreateDBCollection();
  bool CreateDataWorker();  // needs CFG and DBCollection
  bool CreateWQCollection();
  bool CreateWQ();
  bool CreateStatusServer();  // needs CFG; the caller starts it

  bool FreeCFG();
  bool FreeError();
  bool FreeSrvLog();
  bool FreeUserLog();
  bool FreeDBCollection();
  bool FreeDataWorker();
  bool FreeWQCollection();
  bool FreeWQ();
  // Stops the status page (its threads end) and destroys it.
  bool FreeStatusServer();

  TKivCFG* CFG() const { return CFG_; }
  TKivError* Error() const { return Error_; }
  TKivMessager* SrvLog() const { return SrvLog_; }
  TKivMessager* UserLog() const { return UserLog_; }
  TKivDBCollection* DBCollection() const { return DBCollection_; }
  TKivDataWorker* DataWorker() const { return DataWorker_; }
  TKivWQCollection* WQCollection() const { return WQCollection_; }
  TKivWQ* WQ() const { return WQ_.load(); }
  TKivStatusServer* StatusServer() const { return StatusServer_; }

  // The database side: DB collection, classifier, reply builder, data worker and its Start.
  bool StartDB();
  void StopDB();
  // The pipeline: WQ collection, queue, executor, worker thread, transport binding and its Start.
  bool StartWQ();
  void StopWQ();
  // Operating-system id of the worker thread held by the WQ collection; 0 when there is none.
  int WQThreadId() const;

 private:
  TKivCFG* CFG_ = nullptr;
  TKivError* Error_ = nullptr;
  TKivMessager* SrvLog_ = nullptr;
  TKivMessager* UserLog_ = nullptr;
  TKivDBCollection* DBCollection_ = nullptr;
  TKivDataWorker* DataWorker_ = nullptr;
  TKivWQCollection* WQCollection_ = nullptr;
  std::atomic<TKivWQ*> WQ_{nullptr};
  TKivStatusServer* StatusServer_ = nullptr;
};

#endif  // KIV_SERVER_CORE_KIV_COLLECTION_H_
