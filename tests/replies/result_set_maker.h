// Test fixture: builds real result sets (with the shared construction operations and KivAlloc)
// from a compact description of columns and cells, the way the engine library fills them.
#ifndef KIV_TESTS_REPLIES_RESULT_SET_MAKER_H_
#define KIV_TESTS_REPLIES_RESULT_SET_MAKER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "shared/kiv_alloc.h"
#include "shared/sql_res.h"

namespace kiv::testing {

struct ColumnSpec {
  std::string name;
  std::uint8_t code;  // type code of the descriptor row
  std::int32_t size;  // declared size
};

// A cell as the engine sees it: null, yes/no, integer or day number, floating or currency
// amount, or text. The column's code decides how it is encoded.
using Cell = std::variant<std::monostate, bool, std::int32_t, double, std::string>;
using CellRow = std::vector<Cell>;

inline void PutBytes(SqlResValue* value, std::uint8_t tag, const void* bytes, std::size_t size) {
  value->Data = static_cast<std::uint8_t*>(KivAlloc(size));
  std::memcpy(value->Data, bytes, size);
  value->Size = static_cast<std::int32_t>(size);
  value->Tag = tag;
}

// Fills a data-row value for a column of type `code`; a null or empty text stays Tag 0.
inline void FillValue(SqlResValue* value, std::uint8_t code, const Cell& cell) {
  if (std::holds_alternative<std::monostate>(cell)) return;
  if (const auto* b = std::get_if<bool>(&cell)) {
    std::uint8_t byte = *b ? 1 : 0;
    PutBytes(value, 1, &byte, 1);
  } else if (const auto* i = std::get_if<std::int32_t>(&cell)) {
    PutBytes(value, 4, i, 4);  // little-endian host
  } else if (const auto* d = std::get_if<double>(&cell)) {
    PutBytes(value, 8, d, 8);
  } else {
    const std::string& text = std::get<std::string>(cell);
    if (text.empty()) return;
    if (code == 's' || code == 'm') {
      std::vector<std::uint8_t> bytes(4 + text.size());
      auto n = static_cast<std::int32_t>(text.size());
      std::memcpy(bytes.data(), &n, 4);
      std::memcpy(bytes.data() + 4, text.data(), text.size());
      PutBytes(value, 4, bytes.data(), bytes.size());
    } else {
      PutBytes(value, static_cast<std::uint8_t>(text.size()), text.data(), text.size());
    }
  }
}

inline SqlResRow* MakeDescriptors(const std::vector<ColumnSpec>& columns) {
  SqlResRow* fields = NewSqlResRow(static_cast<std::int32_t>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    SqlResValue* value = fields->Values[i];
    value->Data = static_cast<std::uint8_t*>(KivAlloc(columns[i].name.size() + 1));
    std::memcpy(value->Data, columns[i].name.c_str(), columns[i].name.size() + 1);
    value->Size = columns[i].size;
    value->Tag = columns[i].code;
  }
  return fields;
}

// A complete result set; the caller releases it with FreeSqlResTable.
inline SqlResTable* MakeResultSet(const std::vector<ColumnSpec>& columns,
                                  const std::vector<CellRow>& rows) {
  SqlResTable* table = NewSqlResTable();
  for (const CellRow& cells : rows) {
    SqlResNode* node = NewSqlResNode();
    node->Row = NewSqlResRow(static_cast<std::int32_t>(cells.size()));
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::uint8_t code = c < columns.size() ? columns[c].code : 0;
      FillValue(node->Row->Values[c], code, cells[c]);
    }
    AppendSqlResNode(table, node);
  }
  table->Fields = MakeDescriptors(columns);
  return table;
}

}  // namespace kiv::testing

#endif  // KIV_TESTS_REPLIES_RESULT_SET_MAKER_H_
