// The benchmark's workloads and the request text each way sends for them.
//
// A workload is one kind of client request. Every way (the server, SQLite in-process, the
// engine library in-process, PostgreSQL) runs the same workloads on the same generated data;
// this module holds the one place where the equivalent statements are written down, so that a
// reader can check side by side that the ways do the same work. Ops are plain values; the
// functions here are pure and may be called from any thread.
#ifndef KIV_BENCH_WORKLOAD_H_
#define KIV_BENCH_WORKLOAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivbench {

enum class Workload {
  kPoint,   // one row by its key
  kRange,   // about 100 consecutive rows by key
  kStored,  // every row of the stored view
  kEdit1,   // one UPDATE in a transaction
  kEdit10,  // ten UPDATEs in one transaction
  kScript,  // three UPDATEs, each on its own, without a transaction
  kInfo,    // the server's information request; elsewhere a trivial round trip (SELECT 1)
};

inline constexpr Workload kAllWorkloads[] = {Workload::kPoint, Workload::kRange,  Workload::kStored,
                                             Workload::kEdit1, Workload::kEdit10, Workload::kScript,
                                             Workload::kInfo};

// The workload's short name as used on the command line and in the CSV ("point", "range",
// "stored", "edit1", "edit10", "script", "info").
std::string_view WorkloadName(Workload w);
std::optional<Workload> ParseWorkload(std::string_view name);

// Rows of the range read and of the view; statements of the edit block and of the script.
inline constexpr int kRangeRows = 100;
inline constexpr int kViewRows = 100;
inline constexpr int kEditBlockStatements = 10;
inline constexpr int kScriptStatements = 3;

// One request to make: the workload and the key it starts at (1..rows, chosen so that every
// row it touches exists).
struct Op {
  Workload workload;
  std::int64_t key;
};

// Picks ops by weight with a per-thread generator; deterministic for a given seed.
class OpSource {
 public:
  OpSource(std::vector<std::pair<Workload, int>> mix, std::int64_t rows, std::uint64_t seed);
  Op Next();

 private:
  std::uint64_t Random();
  std::vector<std::pair<Workload, int>> mix_;
  int total_weight_ = 0;
  std::int64_t rows_;
  std::uint64_t state_;
};

// The keys an edit block or a script touches, starting at op.key: spread over the table so
// that consecutive statements hit different pages.
std::int64_t EditKey(const Op& op, int statement, std::int64_t rows);

// SQL of one statement, in the dialect both SQLite and PostgreSQL accept.
std::string PointSql(std::int64_t key);
std::string RangeSql(std::int64_t key);
std::string ViewSql();  // SELECT * FROM the view
std::string UpdateSql(std::int64_t key);

// The statements of an op as separate SQL texts, for the in-process SQLite and PostgreSQL ways.
// `in_transaction` is true when the statements form one transaction (the edit blocks): the way
// wraps them in BEGIN / COMMIT itself. The info op gives "SELECT 1".
std::vector<std::string> OpStatements(const Op& op, std::int64_t rows, bool* in_transaction);

// The request text the server receives for an op (without the terminating zero, which the
// client adds): "select ...", "stored <view>", the edit block's lines, "script ..." with "GO"
// lines. Not used for the info op, which is a request of its own type.
std::string ServerRequestText(const Op& op, std::int64_t rows);

// The text the engine library's entry gets for an op, as the server's data worker hands it on
// (the keyword of "stored" and "script" cut off), and which entry takes it.
enum class DaoEntry { kRead, kEdit, kScript, kNone };
DaoEntry DaoEntryFor(Workload w);
std::string DaoText(const Op& op, std::int64_t rows);

// Name of the generated table and of its view.
inline constexpr const char* kTable = "items";
inline constexpr const char* kView = "items_top";

}  // namespace kivbench

#endif  // KIV_BENCH_WORKLOAD_H_
