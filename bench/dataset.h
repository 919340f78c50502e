// The generated benchmark database: one table of `rows` rows with an integer key, three texts of
// declared sizes, a currency amount, a count and a date, and a view over its first rows for the
// stored read. The same rows, computed from the row number alone, go into the SQLite file that
// the server and the in-process ways use and into the PostgreSQL table, so every way reads
// the same data.
#ifndef KIV_BENCH_DATASET_H_
#define KIV_BENCH_DATASET_H_

#include <cstdint>
#include <string>

namespace kivbench {

struct DataSpec {
  std::int64_t rows = 10000;
  int note_size = 200;  // declared size of the longest text column
};

// One row, computed from its key.
struct DataRow {
  std::int64_t id;
  std::string code;    // declared size 12, always full
  std::string name;    // declared size 40, 12..40 characters
  std::string note;    // declared size note_size, half to all of it
  std::int64_t cents;  // price in hundredths
  std::int64_t qty;
  std::string created;  // "YYYY-MM-DD HH:MM:SS"
};
DataRow MakeRow(std::int64_t id, const DataSpec& spec);

// Statements that create the table and the view, for each engine.
std::string SqliteDdl(const DataSpec& spec);
std::string PgDdl(const DataSpec& spec);

// Creates the SQLite file at `path` (replacing one that exists) with the table, its rows and the
// view. `journal` is the journal mode the file is left in ("delete" or "wal"). False (with
// *error) on failure.
bool CreateSqliteDb(const std::string& path, const DataSpec& spec, const std::string& journal,
                    std::string* error);

// The rows in PostgreSQL's COPY text format, rows [first, first + count).
std::string PgCopyChunk(std::int64_t first, std::int64_t count, const DataSpec& spec);

}  // namespace kivbench

#endif  // KIV_BENCH_DATASET_H_
