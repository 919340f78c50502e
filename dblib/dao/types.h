// types: how SQLite's declared column types and stored values become the engine's field types,
// sizes and variant values.
//
// Field type numbers are the engine's own (1 Boolean, 2 Byte, 3 Integer, 4 Long, 5 Currency,
// 6 Single, 7 Double, 8 Date, 9 Binary, 10 Text, 11 LongBinary, 12 Memo, 15 GUID, 20 Decimal).
// Dates are stored as ISO-8601 text and read as OLE date values (days since 30 December 1899,
// the time of day as the fraction; before that day the fraction counts backwards from the day,
// as OLE dates do). Pure functions; any thread.
#ifndef KIV_DBLIB_DAO_TYPES_H_
#define KIV_DBLIB_DAO_TYPES_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace dao {

enum FieldType : std::int32_t {
  kFtBoolean = 1,
  kFtByte = 2,
  kFtInteger = 3,
  kFtLong = 4,
  kFtCurrency = 5,
  kFtSingle = 6,
  kFtDouble = 7,
  kFtDate = 8,
  kFtBinary = 9,
  kFtText = 10,
  kFtLongBinary = 11,
  kFtMemo = 12,
  kFtGuid = 15,
  kFtDecimal = 20,
};

struct ColumnType {
  std::int32_t type = 0;  // 0: not known from the declaration
  std::int32_t size = 0;
};

// The field type of a declared column type ("TEXT(20)", "INTEGER", "DATETIME", ...). An empty or
// unknown declaration gives type 0: the column takes its type from its values.
ColumnType MapDeclaredType(std::string_view declared);

// The size the engine reports for a field type without a declared size.
std::int32_t FixedSize(std::int32_t type);

// True for the numeric field types (Boolean, Byte, Integer, Long, Currency, Single, Double,
// Decimal).
bool IsNumericType(std::int32_t type);

// Parses ISO-8601 date and time text ("YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]", a "T" in
// place of the blank, or "HH:MM[:SS]" alone) into an OLE date value; nothing when it is none.
std::optional<double> ParseIsoDate(std::string_view text);

// Days from 1 January 1970 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_TYPES_H_
