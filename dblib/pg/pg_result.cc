/*
 * Turns the packed text cells of a read into an SqlResTable in two passes over the cells. The
 * first starts from each column's type and notes what its values need, so codes and sizes are
 * final before the table is allocated. The second makes one node per row and parses each text into
 * the binary form its column's kind asks for. A failure in either pass fills the BuildFailure and
 * returns false. A TablePtr owns the table until the last step, so a half-built one is released on
 * the way out and *table is set on success alone.
 */
#include "dblib/pg/pg_result.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "dblib/pg/pg_types.h"
#include "shared/kiv_alloc.h"
#include "shared/sql_res.h"

namespace kivpg {
namespace {

struct TableFree {
  void operator()(SqlResTable* t) const { FreeSqlResTable(t); }
};
using TablePtr = std::unique_ptr<SqlResTable, TableFree>;

// The largest integer a double holds exactly, with every integer below it.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

// One column of a read while its rows come in.
struct ColumnPlan {
  // Starts as the type's answer and may be changed between the passes; the second pass goes by
  // this, not by the type.
  ColumnKind kind;
  std::string name;
  bool beyond_32 = false;    // an int8 value outside 32 bits was seen
  std::int64_t longest = 0;  // the longest text value, in bytes
};

// The result is false whatever is passed, so a caller can fill the failure and leave in one
// statement. log_line is kept as a bare pointer and must outlive the failure; the calls here pass
// literals.
bool Failed(BuildFailure* failure, std::string message, const char* log_line = nullptr) {
  failure->message = std::move(message);
  failure->log_line = log_line;
  return false;
}

}  // namespace

bool BuildResultSet(const PGresult* desc, const PackedCells& cells, std::int64_t row_count,
                    SqlResTable** table, BuildFailure* failure) {
  // 1. The columns as their types give them; 2. widened by the values seen, never cut.
  const int columns = PQnfields(desc);
  std::vector<ColumnPlan> plan(columns);
  for (int k = 0; k < columns; ++k) {
    plan[k].kind = ColumnOf(PQftype(desc, k), PQfmod(desc, k));
    plan[k].name = PQfname(desc, k);
  }
  for (std::int64_t row = 0; row < row_count; ++row) {
    for (int k = 0; k < columns; ++k) {
      // Cells lie row after row: with 3 columns, row 2 and k 1 give cell 7.
      const std::size_t at = static_cast<std::size_t>(row) * columns + k;
      if (cells.IsNull(at)) continue;
      ColumnPlan& p = plan[k];
      const std::string_view value = cells.At(at);
      if (p.kind.kind == ValueKind::kInt64) {
        std::int64_t n;
        if (!ParseInt64(value, &n)) {
          return Failed(failure, "column " + p.name + ": not an integer: " + std::string(value),
                        "Translate error !");
        }
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max()) {
          // Beyond 2^53 neighbouring integers share a double: 9007199254740993 would arrive as
          // 9007199254740992, so the read fails rather than change a value.
          if (n > kExactInDouble || n < -kExactInDouble) {
            return Failed(failure,
                          "column " + p.name + ": the integer " + std::string(value) +
                              " fits neither 32 bits nor a double exactly",
                          "Translate error !");
          }
          p.beyond_32 = true;
        }
      } else if (p.kind.kind == ValueKind::kText) {
        p.longest = std::max<std::int64_t>(p.longest, static_cast<std::int64_t>(value.size()));
      } else if (p.kind.kind == ValueKind::kNone) {
        // Only a value that is not null fails here; such a column passes when it holds nothing but
        // nulls.
        return Failed(failure, "column " + p.name + ": values of this type have no type in replies",
                      "Unknown type field !");
      }
    }
  }
  for (ColumnPlan& p : plan) {
    // One large value moves the whole column to doubles, since a column has a single code: 5 and
    // 3000000000 together are both sent as 8-byte numbers.
    if (p.beyond_32) p.kind = {ValueKind::kNumber, 'f', 8};
    // Texts coded 'm' or 's' carry a four-byte length with each value, so their column size needs
    // no widening.
    const bool short_text =
        p.kind.kind == ValueKind::kText && p.kind.code != 'm' && p.kind.code != 's';
    // A column of size 10 whose longest value has 25 bytes gets size 25 and the code TextCode
    // gives for 25. A column that is wide enough keeps its type's size and code.
    if (short_text && p.longest > p.kind.size) {
      if (p.longest > std::numeric_limits<std::int32_t>::max() - 4) {
        return Failed(failure, "column " + p.name + ": a text too long for a reply");
      }
      p.kind.size = static_cast<std::int32_t>(p.longest);
      p.kind.code = TextCode(p.longest);
    }
  }

  // 3. The result set.
  TablePtr result(NewSqlResTable());
  SqlResRow* fields = result != nullptr ? NewSqlResRow(columns) : nullptr;
  if (fields == nullptr) {
    return Failed(failure, "out of memory", "Cann't allocate memory for descriptors !");
  }
  // From here the table owns the field row, so the returns below release it too.
  result->Fields = fields;
  for (int k = 0; k < columns; ++k) {
    SqlResValue* v = fields->Values[k];
    const std::string& name = plan[k].name;
    v->Data = static_cast<std::uint8_t*>(KivAlloc(name.size() + 1));
    if (v->Data == nullptr) {
      return Failed(failure, "out of memory", "Cann't allocate memory for name of fields !");
    }
    // Copies the terminating zero as well, hence the extra byte allocated.
    std::memcpy(v->Data, name.c_str(), name.size() + 1);
    v->Tag = plan[k].kind.code;
    v->Size = plan[k].kind.size;
  }
  for (std::int64_t row = 0; row < row_count; ++row) {
    SqlResNode* node = NewSqlResNode();
    SqlResRow* out = node != nullptr ? NewSqlResRow(columns) : nullptr;
    if (out == nullptr) {
      FreeSqlResNodes(node);
      return Failed(failure, "out of memory", "Cann't allocate memory for record !");
    }
    node->Row = out;
    // Linked in before its cells are filled, so that a cell failing below is released with the
    // table.
    AppendSqlResNode(result.get(), node);
    for (int k = 0; k < columns; ++k) {
      const std::size_t at = static_cast<std::size_t>(row) * columns + k;
      // A null leaves the cell as NewSqlResRow made it.
      if (cells.IsNull(at)) continue;
      const ColumnPlan& p = plan[k];
      const std::string_view value = cells.At(at);
      SqlResValue* cell = out->Values[k];
      bool ok = false;
      switch (p.kind.kind) {
        case ValueKind::kBool: {
          bool b;
          std::uint8_t byte = 0;
          if (ParseBool(value, &b)) {
            byte = b ? 1 : 0;
            ok = StoreSqlResValue(cell, 1, nullptr, 0, &byte, 1);
          }
          break;
        }
        case ValueKind::kInt32:
        case ValueKind::kInt64: {
          std::int64_t n;
          if (ParseInt64(value, &n)) {
            std::int32_t i = static_cast<std::int32_t>(n);  // in range: checked above
            ok = StoreSqlResValue(cell, 4, nullptr, 0, &i, 4);
          }
          break;
        }
        // Also takes the integer columns widened above, whose texts are parsed afresh as doubles.
        case ValueKind::kNumber: {
          double d;
          if (ParseNumber(value, &d)) ok = StoreSqlResValue(cell, 8, nullptr, 0, &d, 8);
          break;
        }
        case ValueKind::kMoney: {
          double d;
          if (ParseMoney(value, &d)) ok = StoreSqlResValue(cell, 8, nullptr, 0, &d, 8);
          break;
        }
        case ValueKind::kDate: {
          std::int32_t day;
          if (ParseDayNumber(value, &day)) ok = StoreSqlResValue(cell, 4, nullptr, 0, &day, 4);
          break;
        }
        case ValueKind::kText: {
          if (value.empty()) {
            ok = true;  // an empty text is sent as no value, as the SQLite engine does
          } else if (p.kind.code == 'm' || p.kind.code == 's') {
            const std::int32_t n = static_cast<std::int32_t>(value.size());
            ok = StoreSqlResValue(cell, 4, &n, 4, value.data(), value.size());
          } else {
            // The length has one byte here, so this branch relies on the column's code being 'm'
            // or 's' for values over 255 bytes.
            ok = StoreSqlResValue(cell, static_cast<std::uint8_t>(value.size()), nullptr, 0,
                                  value.data(), value.size());
          }
          break;
        }
        case ValueKind::kNone:
          break;
      }
      // Reached by a text that does not parse and by a store that fails alike; the message quotes
      // at most 64 bytes of the value.
      if (!ok) {
        return Failed(failure,
                      "column " + p.name + ": the value " + std::string(value.substr(0, 64)) +
                          " cannot be carried in a reply",
                      "Translate error !");
      }
    }
  }
  *table = result.release();
  return true;
}

}  // namespace kivpg
