/*
 * Chooses the operations of a run and words each one for the different ways: as SQL statements, as
 * text for the engine library and as a server request. OpSource draws a workload by weight and
 * then a random key; the text builders depend only on that operation and the row count. The same
 * seed, mix and row count therefore repeat the same work.
 */
#include "bench/workload.h"

#include <algorithm>

namespace kivbench {

// ParseWorkload and the report match on these names, so they must stay distinct.
std::string_view WorkloadName(Workload w) {
  switch (w) {
    case Workload::kPoint:
      return "point";
    case Workload::kRange:
      return "range";
    case Workload::kStored:
      return "stored";
    case Workload::kEdit1:
      return "edit1";
    case Workload::kEdit10:
      return "edit10";
    case Workload::kScript:
      return "script";
    case Workload::kInfo:
      return "info";
  }
  return "?";
}

std::optional<Workload> ParseWorkload(std::string_view name) {
  for (Workload w : kAllWorkloads) {
    if (WorkloadName(w) == name) return w;
  }
  return std::nullopt;
}

// At least one row is assumed, so Next never takes a remainder by zero. Setting the lowest seed
// bit makes seeds 4 and 5 give the same sequence. Negative weights count as zero.
OpSource::OpSource(std::vector<std::pair<Workload, int>> mix, std::int64_t rows, std::uint64_t seed)
    : mix_(std::move(mix)), rows_(std::max<std::int64_t>(rows, 1)), state_(seed | 1) {
  for (const auto& [w, weight] : mix_) total_weight_ += std::max(weight, 0);
}

std::uint64_t OpSource::Random() {
  // splitmix64: fast, and good enough to spread keys.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Op OpSource::Next() {
  // The fallback when no weight is positive: the first entry of the mix, or point reads for an
  // empty one.
  Workload w = mix_.empty() ? Workload::kPoint : mix_.front().first;
  if (total_weight_ > 0) {
    int pick = static_cast<int>(Random() % static_cast<std::uint64_t>(total_weight_));
    for (const auto& [candidate, weight] : mix_) {
      // With point at 3 and range at 1, picks 0 to 2 choose point; a pick of 3 drops to 0 after
      // point and chooses range. An entry without a positive weight is never chosen.
      if (pick < weight) {
        w = candidate;
        break;
      }
      pick -= std::max(weight, 0);
    }
  }
  // Ranges start where a full range still fits.
  const std::int64_t span =
      w == Workload::kRange ? std::max<std::int64_t>(rows_ - kRangeRows + 1, 1) : rows_;
  // Keys start at 1. For ranges of 100 rows in a table of 1000, the last start is 901, so the
  // range ends exactly at 1000.
  const std::int64_t key =
      1 + static_cast<std::int64_t>(Random() % static_cast<std::uint64_t>(span));
  return Op{w, key};
}

// Spreads the statements of one operation evenly over the table, wrapping at its end. With blocks
// of 10 and 1100 rows the stride is 100, so key 1050 is followed by 50. A table with fewer rows
// than statements repeats ids.
std::int64_t EditKey(const Op& op, int statement, std::int64_t rows) {
  rows = std::max<std::int64_t>(rows, 1);
  const std::int64_t stride = std::max<std::int64_t>(rows / (kEditBlockStatements + 1), 1);
  return (op.key - 1 + statement * stride) % rows + 1;
}

std::string PointSql(std::int64_t key) {
  return "select * from items where id = " + std::to_string(key);
}

// BETWEEN includes both ends, hence the minus one.
std::string RangeSql(std::int64_t key) {
  return "select * from items where id between " + std::to_string(key) + " and " +
         std::to_string(key + kRangeRows - 1);
}

std::string ViewSql() { return std::string("select * from ") + kView; }

std::string UpdateSql(std::int64_t key) {
  return "update items set qty = qty + 1 where id = " + std::to_string(key);
}

// Both edit workloads ask the caller for a transaction around the list. A script does not, so its
// statements commit one by one there.
std::vector<std::string> OpStatements(const Op& op, std::int64_t rows, bool* in_transaction) {
  *in_transaction = false;
  switch (op.workload) {
    case Workload::kPoint:
      return {PointSql(op.key)};
    case Workload::kRange:
      return {RangeSql(op.key)};
    case Workload::kStored:
      return {ViewSql()};
    case Workload::kEdit1:
      *in_transaction = true;
      return {UpdateSql(op.key)};
    case Workload::kEdit10: {
      *in_transaction = true;
      std::vector<std::string> out;
      for (int i = 0; i < kEditBlockStatements; ++i) out.push_back(UpdateSql(EditKey(op, i, rows)));
      return out;
    }
    case Workload::kScript: {
      std::vector<std::string> out;
      for (int i = 0; i < kScriptStatements; ++i) out.push_back(UpdateSql(EditKey(op, i, rows)));
      return out;
    }
    case Workload::kInfo:
      return {"SELECT 1"};
  }
  return {};
}

DaoEntry DaoEntryFor(Workload w) {
  switch (w) {
    case Workload::kPoint:
    case Workload::kRange:
    case Workload::kStored:
      return DaoEntry::kRead;
    case Workload::kEdit1:
    case Workload::kEdit10:
      return DaoEntry::kEdit;
    case Workload::kScript:
      return DaoEntry::kScript;
    case Workload::kInfo:
      return DaoEntry::kNone;
  }
  return DaoEntry::kNone;
}

// The stored workload passes the bare view name here, not the select that OpStatements builds.
std::string DaoText(const Op& op, std::int64_t rows) {
  switch (op.workload) {
    case Workload::kPoint:
      return PointSql(op.key);
    case Workload::kRange:
      return RangeSql(op.key);
    case Workload::kStored:
      return kView;
    case Workload::kEdit1:
      return UpdateSql(op.key);
    case Workload::kEdit10: {
      // An edit block starts a new statement at every line that begins with UPDATE.
      std::string text;
      for (int i = 0; i < kEditBlockStatements; ++i) {
        text += UpdateSql(EditKey(op, i, rows));
        text += "\r\n";
      }
      return text;
    }
    case Workload::kScript: {
      // A script separates its statements by lines reading GO.
      std::string text;
      for (int i = 0; i < kScriptStatements; ++i) {
        // GO goes between statements only, so the text neither starts nor ends with a separator.
        if (i > 0) text += "GO\r\n";
        text += UpdateSql(EditKey(op, i, rows));
        text += "\r\n";
      }
      return text;
    }
    case Workload::kInfo:
      return {};
  }
  return {};
}

// Only stored and script requests gain a leading word; the rest go out exactly as DaoText builds
// them, which for info is an empty text.
std::string ServerRequestText(const Op& op, std::int64_t rows) {
  switch (op.workload) {
    case Workload::kStored:
      return std::string("stored ") + kView;
    case Workload::kScript:
      return "script " + DaoText(op, rows);
    default:
      return DaoText(op, rows);
  }
}

}  // namespace kivbench
