// TKivWorkerTest: the built-in self-tests. Sends prepared requests through the data worker's
// Test entry, which executes each exactly like a client request and writes the reply bytes to a
// result file ("tres.d", or "tres<run>.d") in the current directory.
//
// Lives for one run; runs on the calling (main) thread.
#ifndef KIV_SERVER_EXEC_WORKER_TEST_H_
#define KIV_SERVER_EXEC_WORKER_TEST_H_

#include <string>

class TKivDataWorker;

class TKivWorkerTest {
 public:
  explicit TKivWorkerTest(TKivDataWorker* data_worker);
  ~TKivWorkerTest();

  // "select * from param" once, into "tres.d". True when the run opened the database and
  // classified its request.
  bool RunDefault();
  // The cycle over section Test / ETests of the ini file at `ini_path`. True when every run
  // opened the database and classified its request.
  bool RunCycleTests(const std::string& ini_path);
  bool RunExtCycleTests(const std::string& ini_path);
};

#endif  // KIV_SERVER_EXEC_WORKER_TEST_H_
