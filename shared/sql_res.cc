/*
 * Builds and releases the result set as separate KivAlloc blocks: a table, its chain of nodes,
 * their rows and values. New records start with null pointers, which the release functions skip,
 * so one FreeSqlResTable call also gives up a half-built set. A row or node not yet attached to
 * the table is still its holder's to release.
 */
#include "shared/sql_res.h"

#include <cstring>
#include <limits>

#include "shared/kiv_alloc.h"

SqlResRow* NewSqlResRow(std::int32_t count) {
  if (count < 0) return nullptr;
  // Keeps the array size from wrapping: with 4-byte pointers and a 32-bit size_t, a count of
  // 1073741824 would ask for 0 bytes.
  if (static_cast<std::size_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(void*))
    return nullptr;
  auto* row = static_cast<SqlResRow*>(KivAlloc(sizeof(SqlResRow)));
  if (row == nullptr) return nullptr;
  row->Count = 0;
  row->Values = nullptr;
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
      // The pointers from i on are not set yet: a failure at i = 2 of 5 leaves Count 2, so only
      // values 0 and 1 are released.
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
  // The node's own Next is left alone, so it must be null on entry or the chain would run past
  // Tail.
  if (table->Tail != nullptr) table->Tail->Next = node;
  table->Tail = node;
}

bool StoreSqlResValue(SqlResValue* value, std::uint8_t tag, const void* prefix,
                      std::size_t prefix_size, const void* bytes, std::size_t size) {
  const std::size_t total = prefix_size + size;
  if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  auto* data = static_cast<std::uint8_t*>(KivAlloc(total));
  if (data == nullptr) return false;
  if (prefix_size > 0) std::memcpy(data, prefix, prefix_size);
  if (size > 0) std::memcpy(data + prefix_size, bytes, size);
  // The fields change only after the allocation has succeeded. An earlier Data block is
  // overwritten, not released, so the value should still be empty; a 4-byte prefix and 10 bytes
  // give Size 14.
  value->Size = static_cast<std::int32_t>(total);
  value->Data = data;
  value->Tag = tag;
  return true;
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

// A loop instead of recursion keeps stack use constant however many rows were read.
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
