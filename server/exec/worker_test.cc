#include "server/exec/worker_test.h"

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

std::string RunFileName(std::int32_t run) { return "tres" + std::to_string(run) + ".d"; }

}  // namespace

TKivWorkerTest::TKivWorkerTest(TKivDataWorker* data_worker) : data_worker_(data_worker) {
  default_item_.owned = false;
  default_item_.text.assign(kDefaultQuery, sizeof kDefaultQuery);  // 20 bytes with the zero
}

TKivWorkerTest::~TKivWorkerTest() { data_worker_ = nullptr; }

bool TKivWorkerTest::RunTest(const TestItem& item, const std::string& file_name) {
  if (data_worker_ == nullptr) return false;
  const auto* data =
      item.text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(item.text.data());
  return data_worker_->Test(data, static_cast<std::int32_t>(item.text.size()), file_name);
}

bool TKivWorkerTest::RunDefault() { return RunTest(default_item_, "tres.d"); }

bool TKivWorkerTest::RunCycleTests(const std::string& ini_path) {
  return RunCycle(ini_path, false);
}

bool TKivWorkerTest::RunExtCycleTests(const std::string& ini_path) {
  return RunCycle(ini_path, true);
}

bool TKivWorkerTest::RunCycle(const std::string& ini_path, bool external) {
  bool all = true;
  TestList list;
  if (LoadTests(ini_path, external, &list)) {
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
          list->items.push_back(&default_item_);
          continue;
        }
      } else {
        MakeQuery(name, item.get());
      }
      list->items.push_back(item.get());
      list->owned.push_back(std::move(item));
    }
  } catch (const std::bad_alloc&) {
    list->items.clear();
    list->owned.clear();
    return false;
  }
  list->runs = ini.ReadInteger(section, "Count", 0);
  return true;
}

void TKivWorkerTest::MakeQuery(const std::string& name, TestItem* item) {
  std::string text = name.empty() ? std::string(kDefaultQuery) : "select * from " + name;
  item->text = text;
  item->text.push_back('\0');
}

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

int KivRunSelfTest(const std::string& mode) {
  if (mode != "single" && mode != "cycle" && mode != "ext") return 1;
  TKiv kiv;
  Server.store(&kiv);
  bool ok = kiv.Start() && kiv.Status(0) >= 0;
  TKivCollection* registry = kiv.Registry();
  TKivDataWorker* worker = registry != nullptr ? registry->DataWorker() : nullptr;
  TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (ok && worker != nullptr && cfg != nullptr) {
    TKivWorkerTest test(worker);
    if (mode == "single") {
      ok = test.RunDefault();
    } else if (mode == "cycle") {
      ok = test.RunCycleTests(cfg->KivWCFG_.IniPath);
    } else {
      ok = test.RunExtCycleTests(cfg->KivWCFG_.IniPath);
    }
  } else {
    ok = false;
  }
  kiv.Stop();
  Server.store(nullptr);
  return ok ? 0 : 1;
}
