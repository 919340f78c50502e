// pg_result: the result set (shared/sql_res.h) of a read from the text values of its rows, by
// the column types of pg_types.h: codes decided by the types, widened by the values (never cut
// or wrapped), every block a KivAlloc block the caller releases with FreeSqlResTable. Pure
// functions and a plain container; any thread.
#ifndef KIV_DBLIB_PG_PG_RESULT_H_
#define KIV_DBLIB_PG_PG_RESULT_H_

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SqlResTable;

namespace kivpg {

// The text values of a read's cells in row order, packed into one buffer.
class PackedCells {
 public:
  void Add(std::string_view value) {
    bytes_.append(value.data(), value.size());
    ends_.push_back(bytes_.size());
    null_.push_back(false);
  }
  void AddNull() {
    ends_.push_back(bytes_.size());
    null_.push_back(true);
  }
  bool IsNull(std::size_t k) const { return null_[k]; }
  std::string_view At(std::size_t k) const {
    const std::size_t start = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(bytes_).substr(start, ends_[k] - start);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
  std::vector<bool> null_;
};

struct BuildFailure {
  std::string message;             // why, for the engine's message
  const char* log_line = nullptr;  // the line the SQLite engine's translator writes, or null
};

// Builds the result set of the columns `desc` describes (PQftype, PQfmod, PQfname) and the
// `rows` rows of `cells` (row after row, PQnfields(desc) cells each). True with *table (the
// caller's); false with *failure and nothing allocated left behind.
bool BuildResultSet(const PGresult* desc, const PackedCells& cells, std::int64_t rows,
                    SqlResTable** table, BuildFailure* failure);

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_RESULT_H_
