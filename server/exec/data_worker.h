// TKivDataWorker: the server's only door to the database. Loads kivdao.so by path and binds its
// five entries, opens and closes the database through it around every request, classifies each
// request, runs it through the matching entry, has the reply built, and writes the request's
// lines to the server log and the user protocol. Every request gets a reply: its own, an error
// reply, or the standing "Out of memory" reply.
//
// Start, Stop, Process and Test exclude each other (one lock held for the whole of each), because
// a self-test on the main thread may coincide with a request on the worker thread. Every call
// into the library is wrapped so that an exception leaving it counts as that call's failure.
#ifndef KIV_SERVER_EXEC_DATA_WORKER_H_
#define KIV_SERVER_EXEC_DATA_WORKER_H_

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
  // Closes the database if open, unloads the library, releases the standing reply. True unless
  // closing failed.
  bool Stop();
  // Executes one client request. 1: *reply is a reply made for it (the caller owns it);
  // -1: *reply is the standing reply (the caller must neither change nor release it);
  // 0: no request bytes, *reply untouched.
  std::int32_t Process(const std::uint8_t* data, std::int32_t length, ReplyDescriptor** reply);
  // Executes one request like Process but writes the reply bytes to `file_name`. True when the
  // database could be opened and the request was classified.
  bool Test(const std::uint8_t* data, std::int32_t length, const std::string& file_name);

  const char EngineKind = '2';
};

#endif  // KIV_SERVER_EXEC_DATA_WORKER_H_
