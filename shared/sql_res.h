// The result set: the in-memory table that kivdao.so hands to kiv5 for every successful read.
//
// Four plain records linked by pointers. The engine library builds a set with the construction
// operations, _ReadDate hands it to the server, the reply builder walks it read-only, and the
// server releases it with FreeSqlResTable. Every block (head, links, rows, pointer arrays, value
// records, value data) is a separate KivAlloc block, so the server may release what the library
// allocated.
//
// Invariants of a set handed to the server:
//  1. Fields is set; Fields->Count is the number of columns and every value in it is set.
//  2. Every data row has exactly Fields->Count values, every value pointer set; a cell without a
//     value is a value record with Tag 0, Size 0 and Data null.
//  3. Every link carries a row; links follow the order in which the rows were read.
//  4. With no rows, Head and Tail are both null.
//
// Type codes in the descriptor row (Fields), and what a data-row value holds:
//   'b' yes/no: 1 byte (1/0), lead byte 1      'i' integer: int32 LE, lead byte 4
//   'f' floating: double LE, lead byte 8       'c' currency/decimal: double LE, lead byte 8
//   'd' date: int32 day number (1 Jan 0001 is day 1), lead byte 4
//   's' text over 35 (or 0, stored as 255), 'm' memo: int32 length n then n bytes, lead byte 4
//   '1'..'9','A'..'Z' text of declared size 1..35: the n bytes alone, lead byte n
//   0 a column kind without a code.
// A set is used on one thread at a time and needs no lock.
#ifndef KIV_SHARED_SQL_RES_H_
#define KIV_SHARED_SQL_RES_H_

#include <cstddef>
#include <cstdint>

extern "C" {

struct SqlResValue {
  std::uint8_t Tag;    // descriptor row: type code; data row: lead byte; 0: no value
  std::int32_t Size;   // descriptor row: declared size; data row: bytes at Data
  std::uint8_t* Data;  // descriptor row: zero-terminated column name; data row: value bytes
};

struct SqlResRow {
  std::int32_t Count;    // number of values
  SqlResValue** Values;  // Count pointers, in column order; may be null
};

struct SqlResNode {
  SqlResRow* Row;
  SqlResNode* Next;  // null at the end of the chain
};

// The head record's first two fields have the types and order of a link's, so the head can be
// treated as one more link whose row is the descriptor row and whose successor is Head.
struct SqlResTable {
  SqlResRow* Fields;
  SqlResNode* Head;
  SqlResNode* Tail;  // last link; used only while rows are appended
};

}  // extern "C"

static_assert(offsetof(SqlResTable, Fields) == offsetof(SqlResNode, Row));
static_assert(offsetof(SqlResTable, Head) == offsetof(SqlResNode, Next));

// Day number of 30 December 1899 (OLE date value 0) in the 1-January-0001-is-day-1 count.
constexpr std::int32_t kSqlResDayOfOleZero = 693594;

// Construction (engine library only). Each returns null when an allocation fails, leaving
// nothing allocated.

// A row of `count` values, each Tag 0, Size 0, Data null. count < 0 gives null.
SqlResRow* NewSqlResRow(std::int32_t count);
// A head record with all three fields null.
SqlResTable* NewSqlResTable();
// A link with Row and Next null.
SqlResNode* NewSqlResNode();
// Appends `node` to the table's chain (Head set when empty, Tail moved).
void AppendSqlResNode(SqlResTable* table, SqlResNode* node);
// Gives `value` the lead byte `tag` and a new block of `prefix` (prefix_size bytes, for example a
// 4-byte length) followed by `bytes`. False, with `value` unchanged, when the block would pass
// 2^31 - 1 bytes or cannot be allocated; the value's block is then the row's to release.
bool StoreSqlResValue(SqlResValue* value, std::uint8_t tag, const void* prefix,
                      std::size_t prefix_size, const void* bytes, std::size_t size);

// Release (both deliverables). Each accepts null at every level and skips it.
void FreeSqlResValue(SqlResValue* value);
void FreeSqlResRow(SqlResRow* row);
void FreeSqlResNodes(SqlResNode* first);
void FreeSqlResTable(SqlResTable* table);

#endif  // KIV_SHARED_SQL_RES_H_
