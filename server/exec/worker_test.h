// TKivWorkerTest: the built-in self-tests. Sends prepared requests through the data worker's
// Test entry, which executes each exactly like a client request and writes the reply bytes to a
// result file ("tres.d", or "tres<run>.d") in the current directory.
//
// Runs: the single test ("select * from param" once); the cycle tests over the section Test of
// kiv5.ini ("select * from <q1..qN>", empty names meaning the default request); the external
// cycle tests over the section ETests (the bytes of "<program dir><qk>.sql" and a zero). Both
// cycles make Count runs, run i taking item i mod Param, into "tres<i>.d"; a list that cannot be
// made (Param below 0 or above kMaxTestItems) gives five runs of the default request.
//
// Lives for one run; runs on the calling (main) thread. The data worker keeps the runs from
// overlapping with client requests.
#ifndef KIV_SERVER_EXEC_WORKER_TEST_H_
#define KIV_SERVER_EXEC_WORKER_TEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TKivDataWorker;

class TKivWorkerTest {
 public:
  explicit TKivWorkerTest(TKivDataWorker* data_worker);
  ~TKivWorkerTest();
  TKivWorkerTest(const TKivWorkerTest&) = delete;
  TKivWorkerTest& operator=(const TKivWorkerTest&) = delete;

  // "select * from param" once, into "tres.d". True when the run opened the database and
  // classified its request.
  bool RunDefault();
  // The cycle over section Test / ETests of the ini file at `ini_path`. True when every run
  // opened the database and classified its request (also when there was nothing to run).
  bool RunCycleTests(const std::string& ini_path);
  bool RunExtCycleTests(const std::string& ini_path);

  // Largest Param taken; a larger one counts as a list that cannot be made.
  static constexpr std::int32_t kMaxTestItems = 1 << 20;

  // What one run did, for a reporter.
  struct RunReport {
    std::string request;      // the request's bytes without the terminating zero; empty: none
    std::string file;         // the result file's name
    bool classified = false;  // the database was opened and the request classified
    std::string reply;        // the reply bytes; empty when none was made
    bool written = false;     // the reply reached the result file
  };
  // Called after every run, on the running thread; none by default.
  void SetReporter(std::function<void(const RunReport&)> reporter) {
    reporter_ = std::move(reporter);
  }

 private:
  struct TestItem {
    bool owned = false;
    std::string text;  // the request bytes, terminating zero included; empty: no text
  };
  struct TestList {
    std::int32_t runs = 0;
    std::vector<std::unique_ptr<TestItem>> owned;  // the list's own items
    std::vector<const TestItem*> items;            // entries; may point to the default item
  };

  bool RunTest(const TestItem& item, const std::string& file_name);
  bool RunCycle(const std::string& ini_path, bool external);
  // Fills `list` from section Test (external false) or ETests. False when the list cannot be
  // made.
  bool LoadTests(const std::string& ini_path, bool external, TestList* list);
  static void MakeQuery(const std::string& name, TestItem* item);
  // False when the name is empty or the text cannot be had (the entry takes the default item).
  static bool MakeExtQuery(const std::string& name, TestItem* item);

  TestItem default_item_;
  TKivDataWorker* data_worker_;
  std::function<void(const RunReport&)> reporter_;
};

// The headless self-test (kiv5 --self-test single|cycle|ext): starts a controller as configured
// in kiv5.ini but without the request pipeline and the transport (so it never takes the port of
// a server that is running), runs the named test through its data worker, and stops it. Prints
// one line per run to standard output: the result file, the request and its outcome. Returns
// the process exit status: 0 when the database side started and every run got a table or
// message reply that reached its result file; 1 otherwise (a run whose request failed in the
// database, could not open it, had no request, or whose file could not be written; also for an
// unknown mode). Must run on the thread that owns the process's one controller.
int KivRunSelfTest(const std::string& mode);

#endif  // KIV_SERVER_EXEC_WORKER_TEST_H_
