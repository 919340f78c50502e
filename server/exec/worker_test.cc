/*
 * Runs test queries through the server's data worker and prints one line for each run.
 * KivRunSelfTest starts a TKiv, wraps its worker in a TKivWorkerTest and chooses a single run or a
 * cycle configured in an ini file. All runs pass through RunTest, which hands a RunReport to the
 * reporter; there Outcome judges the reply and the run and failure counters are kept. The test
 * object borrows the worker, so it must be gone before the server is stopped.
 */
#include "server/exec/worker_test.h"

#include <cstdio>
#include <new>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "shared/ini_file.h"
#include "shared/sys.h"

namespace {

constexpr char kDefaultQuery[] = "select * from param";
constexpr int kFallbackRuns = 5;

// Run 0 writes "tres0.d"; the single default run uses "tres.d" without a number, so the two kinds
// do not overwrite each other's file.
std::string RunFileName(std::int32_t run) { return "tres" + std::to_string(run) + ".d"; }

}  // namespace

TKivWorkerTest::TKivWorkerTest(TKivDataWorker* data_worker) : data_worker_(data_worker) {
  default_item_.owned = false;
  default_item_.text.assign(kDefaultQuery, sizeof kDefaultQuery);  // 20 bytes with the zero
}

TKivWorkerTest::~TKivWorkerTest() { data_worker_ = nullptr; }

// The return value tells only whether the worker classified the request. An error reply or a
// result file that was not written shows up in the report alone, which is why KivRunSelfTest also
// counts failures.
bool TKivWorkerTest::RunTest(const TestItem& item, const std::string& file_name) {
  if (data_worker_ == nullptr) return false;
  const auto* data =
      item.text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(item.text.data());
  TKivDataWorker::TestOutcome outcome;
  const bool classified =
      data_worker_->Test(data, static_cast<std::int32_t>(item.text.size()), file_name, &outcome);
  if (reporter_) {
    RunReport report;
    report.request = item.text;
    // Takes off the one zero byte that the items carry at their end, so the report shows the query
    // text. An item without text stays empty, which Outcome reports as a missing request.
    if (!report.request.empty() && report.request.back() == '\0') report.request.pop_back();
    report.file = file_name;
    report.classified = classified;
    report.reply = std::move(outcome.reply);
    report.written = outcome.written;
    reporter_(report);
  }
  return classified;
}

bool TKivWorkerTest::RunDefault() { return RunTest(default_item_, "tres.d"); }

bool TKivWorkerTest::RunCycleTests(const std::string& ini_path) {
  return RunCycle(ini_path, false);
}

bool TKivWorkerTest::RunExtCycleTests(const std::string& ini_path) {
  return RunCycle(ini_path, true);
}

// Run i takes item i % size, so 3 items and 7 runs use items 0, 1, 2, 0, 1, 2, 0. A failed run
// makes the result false but does not stop the cycle. The default query is repeated only when
// LoadTests fails.
bool TKivWorkerTest::RunCycle(const std::string& ini_path, bool external) {
  bool all = true;
  TestList list;
  if (LoadTests(ini_path, external, &list)) {
    // Leaving here also keeps the modulo below from dividing by zero; an empty list counts as
    // success without a run.
    if (list.items.empty()) return true;
    const std::int32_t size = static_cast<std::int32_t>(list.items.size());
    for (std::int32_t i = 0; i < list.runs; ++i) {
      if (!RunTest(*list.items[static_cast<std::size_t>(i % size)], RunFileName(i))) all = false;
    }
    return all;
  }
  for (int i = 0; i < kFallbackRuns; ++i) {
    if (!RunTest(default_item_, RunFileName(i))) all = false;
  }
  return all;
}

// Fills `items` from the keys q1 to qn, so q1 is item 0. `items` holds plain pointers in run
// order, while `owned` keeps the loaded ones alive. False means that Param is out of range or
// memory ran out.
bool TKivWorkerTest::LoadTests(const std::string& ini_path, bool external, TestList* list) {
  const char* section = external ? "ETests" : "Test";
  kiv::IniFile ini(ini_path);
  ini.Load();  // a missing file gives the defaults: Param 0, an empty list
  const std::int32_t n = ini.ReadInteger(section, "Param", 0);
  if (n < 0 || n > kMaxTestItems) return false;
  try {
    list->owned.reserve(static_cast<std::size_t>(n));
    list->items.reserve(static_cast<std::size_t>(n));
    for (std::int32_t k = 1; k <= n; ++k) {
      auto item = std::make_unique<TestItem>();
      item->owned = true;
      const std::string name = ini.ReadString(section, "q" + std::to_string(k), "");
      if (external) {
        if (!MakeExtQuery(name, item.get())) {
          // An entry without a name falls back to the shared default item, which is a member and
          // therefore must not enter `owned`.
          list->items.push_back(&default_item_);
          continue;
        }
      } else {
        MakeQuery(name, item.get());
      }
      // The pointer stays valid after the move below, because moving a unique_ptr does not move
      // the object it holds.
      list->items.push_back(item.get());
      list->owned.push_back(std::move(item));
    }
  } catch (const std::bad_alloc&) {
    // The plain pointers are dropped before the objects they point to.
    list->items.clear();
    list->owned.clear();
    return false;
  }
  // Without a Count the loaded items are not run at all.
  list->runs = ini.ReadInteger(section, "Count", 0);
  return true;
}

void TKivWorkerTest::MakeQuery(const std::string& name, TestItem* item) {
  std::string text = name.empty() ? std::string(kDefaultQuery) : "select * from " + name;
  item->text = text;
  item->text.push_back('\0');
}

// False stands only for an empty name and makes LoadTests use the default item; an unreadable or
// empty file still returns true, with an item that has no text.
bool TKivWorkerTest::MakeExtQuery(const std::string& name, TestItem* item) {
  if (name.empty()) return false;
  const std::string path = kiv::sys::ConfigDir() + name + ".sql";
  std::string bytes;
  // A file that cannot be read counts as empty: the item has no text, and its runs record
  // error 14 without a result file.
  if (!kiv::sys::ReadFile(path, &bytes) || bytes.empty()) return true;
  item->text = std::move(bytes);
  item->text.push_back('\0');
  return true;
}

namespace {

// Goes from the highest byte down: 2C 01 00 00 gives 300. The caller must make sure that 4 bytes
// exist at `at`. The unsigned cast stops bytes from 0x80 up from being sign-extended over the
// others.
std::int32_t Int32At(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return static_cast<std::int32_t>(v);
}

// One line of text: line ends and other control bytes shown as blanks, cut at `limit` bytes.
std::string Shown(const std::string& text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // Tested before a byte is added, so a text of exactly `limit` bytes is shown whole, without
    // dots.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  return out;
}

// The outcome of a run as one line, and whether it failed.
std::string Outcome(const TKivWorkerTest::RunReport& r, bool* failed) {
  *failed = true;
  if (r.request.empty()) return "failed: no request (a missing or empty .sql file)";
  // Length and tag take 5 bytes; a shorter reply has no tag to read at index 4.
  if (r.reply.size() < 5) {
    return r.classified ? "failed: no reply" : "failed: the request was not run";
  }
  const char tag = r.reply[4];
  const std::string text = r.reply.substr(5);
  std::string outcome;
  if (tag == 'E') {
    std::string shown = text;
    std::size_t lf = shown.find('\n');
    // The first line end becomes ": " and Shown blanks the later ones: "a\nb\nc" reads "a: b c".
    if (lf != std::string::npos) shown.replace(lf, 1, ": ");
    outcome = "failed: error reply: " + Shown(shown, 300);
  } else {
    // A table reply by the rule clients use (docs/replies.md), else a message.
    std::int32_t rows = -1, columns = -1, header = 0;
    if (r.reply.size() >= 17) {
      rows = Int32At(r.reply, 5);
      columns = Int32At(r.reply, 9);
      header = Int32At(r.reply, 13);
    }
    // Messages carry the tag 'S' too, so the shape decides. With a header length of 10 the reply
    // needs at least 27 bytes and 0x14 at index 26. The tests run from left to right so that a
    // negative length is not converted and the index stays inside the reply.
    const bool table = rows >= 0 && columns >= 0 && header >= 1 &&
                       17 + static_cast<std::size_t>(header) <= r.reply.size() &&
                       r.reply[16 + static_cast<std::size_t>(header)] == '\x14';
    if (table) {
      outcome = "table of " + std::to_string(rows) + (rows == 1 ? " row, " : " rows, ") +
                std::to_string(columns) + (columns == 1 ? " column" : " columns");
    } else {
      outcome = "message: " + Shown(text, 300);
    }
    *failed = !r.classified;
  }
  // Overrides a good reply: a run without its result file counts as failed.
  if (!r.written) {
    *failed = true;
    outcome += "; the result file could not be written";
  }
  return outcome;
}

}  // namespace

int KivRunSelfTest(const std::string& mode) {
  if (mode != "single" && mode != "cycle" && mode != "ext") return 1;
  TKiv kiv;
  // Publishes a local object through the global pointer, so the pointer is cleared again after
  // Stop and before `kiv` goes out of scope.
  Server.store(&kiv);
  // The database side alone: the runs need neither the queue nor the transport, and a server
  // already running on this configuration keeps its port.
  bool ok = kiv.Start(false) && kiv.Status(0) >= 0;
  TKivCollection* registry = kiv.Registry();
  TKivDataWorker* worker = registry != nullptr ? registry->DataWorker() : nullptr;
  TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (ok && worker != nullptr && cfg != nullptr && worker->CreatedDatabase()) {
    std::printf("kiv5: created a new, empty database: %s\n", cfg->DBConnect.DB.c_str());
  }
  // Declared outside the block because the reporter captures them by reference and the final
  // result reads them.
  int runs = 0, failures = 0;
  if (ok && worker != nullptr && cfg != nullptr) {
    TKivWorkerTest test(worker);
    test.SetReporter([&](const TKivWorkerTest::RunReport& r) {
      bool failed = false;
      const std::string outcome = Outcome(r, &failed);
      ++runs;
      if (failed) ++failures;
      std::printf("%s: %s: %s\n", r.file.c_str(),
                  r.request.empty() ? "(no request)" : Shown(r.request, 120).c_str(),
                  outcome.c_str());
      // Flushed per run, so finished lines are already out if a later run hangs or ends the
      // process.
      std::fflush(stdout);
    });
    if (mode == "single") {
      ok = test.RunDefault();
    } else if (mode == "cycle") {
      ok = test.RunCycleTests(cfg->KivWCFG_.IniPath);
    } else {
      ok = test.RunExtCycleTests(cfg->KivWCFG_.IniPath);
    }
    std::printf("%d %s, %d failed\n", runs, runs == 1 ? "run" : "runs", failures);
    std::fflush(stdout);
  } else {
    std::fprintf(
        stderr, "kiv5: the self-test did not run: the server is \"%s\" (%s)\n", kiv.StateText(),
        kiv.PendingErrorText().empty() ? "no cause was recorded" : kiv.PendingErrorText().c_str());
    // Needed when Start succeeded but the registry, worker or configuration is null; `ok` would
    // otherwise still be true.
    ok = false;
  }
  kiv.Stop();
  Server.store(nullptr);
  return ok && failures == 0 ? 0 : 1;
}
