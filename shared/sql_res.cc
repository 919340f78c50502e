/*
 * Builds and releases the linked blocks of a result set. New blocks start with null pointers,
 * which the release functions skip, so a partly built set can be released as well. Release follows
 * ownership downwards, from the table to its descriptor row and chain, from a link to its row, and
 * from a row to its values.
 */
#include "shared/sql_res.h"

#include <limits>

#include "shared/kiv_alloc.h"

SqlResRow* NewSqlResRow(std::int32_t count) {
  if (count < 0) return nullptr;
  if (static_cast<std::size_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(void*))
    return nullptr;
  auto* row = static_cast<SqlResRow*>(KivAlloc(sizeof(SqlResRow)));
  if (row == nullptr) return nullptr;
  row->Count = 0;
  row->Values = nullptr;
  // KivAlloc gives a block even for 0 bytes, so null here means a failure and not an empty row.
  auto** values =
      static_cast<SqlResValue**>(KivAlloc(static_cast<std::size_t>(count) * sizeof(SqlResValue*)));
  if (values == nullptr) {
    KivFree(row);
    return nullptr;
  }
  row->Values = values;
  row->Count = count;
  for (std::int32_t i = 0; i < count; ++i) {
    auto* value = static_cast<SqlResValue*>(KivAlloc(sizeof(SqlResValue)));
    if (value == nullptr) {
      // Slots from i on are still uninitialised. If the third of five values fails, i is 2 and
      // only slots 0 and 1 are released.
      row->Count = i;  // release exactly the values made so far
      FreeSqlResRow(row);
      return nullptr;
    }
    value->Data = nullptr;
    value->Size = 0;
    value->Tag = 0;
    values[i] = value;
  }
  return row;
}

SqlResTable* NewSqlResTable() {
  auto* table = static_cast<SqlResTable*>(KivAlloc(sizeof(SqlResTable)));
  if (table == nullptr) return nullptr;
  table->Fields = nullptr;
  table->Head = nullptr;
  table->Tail = nullptr;
  return table;
}

SqlResNode* NewSqlResNode() {
  auto* node = static_cast<SqlResNode*>(KivAlloc(sizeof(SqlResNode)));
  if (node == nullptr) return nullptr;
  node->Row = nullptr;
  node->Next = nullptr;
  return node;
}

void AppendSqlResNode(SqlResTable* table, SqlResNode* node) {
  if (table == nullptr || node == nullptr) return;
  if (table->Head == nullptr) table->Head = node;
  // Tail is still the old last link here, so it must be linked before Tail moves. The node's own
  // Next is left alone and should be null.
  if (table->Tail != nullptr) table->Tail->Next = node;
  table->Tail = node;
}

void FreeSqlResValue(SqlResValue* value) {
  if (value == nullptr) return;
  KivFree(value->Data);
  KivFree(value);
}

void FreeSqlResRow(SqlResRow* row) {
  if (row == nullptr) return;
  if (row->Values != nullptr) {
    for (std::int32_t i = 0; i < row->Count; ++i) FreeSqlResValue(row->Values[i]);
    KivFree(row->Values);
  }
  KivFree(row);
}

void FreeSqlResNodes(SqlResNode* first) {
  SqlResNode* node = first;
  while (node != nullptr) {
    SqlResNode* next = node->Next;  // read before the link goes
    FreeSqlResRow(node->Row);
    KivFree(node);
    node = next;
  }
}

void FreeSqlResTable(SqlResTable* table) {
  if (table == nullptr) return;
  FreeSqlResRow(table->Fields);
  FreeSqlResNodes(table->Head);  // Tail points into this chain and is not followed
  KivFree(table);
}
