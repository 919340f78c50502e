// log_bench: one server log line (a typical 40-byte text and its CR LF), written the way
// TKivMessager writes it, next to the way every line used to be written (open with O_APPEND,
// one write, close). The file lies in $TMPDIR (or /tmp) and is removed at the end.
//
//   build/bench/log_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared/kiv_messager.h"
#include "shared/sys.h"

namespace {

std::string TempLog(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "." +
         std::to_string(::getpid());
}

const std::string kLine = "update items set qty = qty + 1 where id = 4711\r\n";

void BM_OpenAppendClose(benchmark::State& state) {
  const std::string path = TempLog("log_bench_reopen");
  for (auto _ : state) benchmark::DoNotOptimize(kiv::sys::AppendToFile(path, kLine));
  ::unlink(path.c_str());
}
BENCHMARK(BM_OpenAppendClose);

void BM_MessagerWrite(benchmark::State& state) {
  const std::string path = TempLog("log_bench_kept");
  {
    TKivMessager log(path, true);
    std::string_view text(kLine.data(), kLine.size() - 2);
    for (auto _ : state) benchmark::DoNotOptimize(log.Write(text));
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_MessagerWrite);

}  // namespace

BENCHMARK_MAIN();
