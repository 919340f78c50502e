// pg_types: how PostgreSQL's column types and the text form of their values become the type
// codes, sizes and value bytes of a result set (shared/sql_res.h), by the rules the SQLite
// engine follows for declared types:
//
//   bool                      'b' 1        int2                    'i' 2
//   int4                      'i' 4        int8, oid               'i' 4 (see below)
//   numeric(p,s), s <= 4      'c' 8        numeric (other), money  'c' / 'f' 8
//   float4                    'f' 4        float8                  'f' 8
//   date, timestamp[tz], time 'd' 8 (the day number; the time of day is dropped)
//   varchar(n), char(n)       '1'..'Z' for n = 1..35, 's' above, size n
//   text, varchar, name, json, xml, interval, arrays, other types: 'm' 0 (their text form)
//   bytea                     0 0          uuid                    0 16
//
// No value is ever cut or wrapped: an int8 column holding a value outside 32 bits is reported
// as 'f' when every value is an integer a double holds exactly (up to 2^53) and fails the read
// otherwise; a short text longer than its size widens the size to its longest value (bytes of
// the client's encoding), up to 's'. A column without a code can be read while all its values
// are null. Pure functions; any thread.
#ifndef KIV_DBLIB_PG_PG_TYPES_H_
#define KIV_DBLIB_PG_PG_TYPES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kivpg {

// How a column's values are read from their text form.
enum class ValueKind { kBool, kInt32, kInt64, kNumber, kMoney, kDate, kText, kNone };

struct ColumnKind {
  ValueKind kind = ValueKind::kText;
  std::uint8_t code = 'm';
  std::int32_t size = 0;
};

// The kind of a column of type `oid` with type modifier `typmod` (PQftype, PQfmod).
ColumnKind ColumnOf(std::uint32_t oid, int typmod);

// The short text code of a size 1..35; 's' above; 'm' for 0.
std::uint8_t TextCode(std::int64_t size);

// Parsers of PostgreSQL's text output (DateStyle ISO). Each returns false when `text` is not a
// value of its kind (or not one the reply can hold: an infinite date, a day before year 1).
bool ParseBool(std::string_view text, bool* out);
bool ParseInt64(std::string_view text, std::int64_t* out);
bool ParseNumber(std::string_view text, double* out);
// money in any lc_monetary of the C family: "$1,234.56", "-$0.50", "($3.00)".
bool ParseMoney(std::string_view text, double* out);
// "YYYY-MM-DD[ HH:MM:SS[.f][+TZ]][ BC]" or a time of day "HH:MM:SS[.f][+TZ]" (day 0 of OLE dates);
// *day is the day number with 1 January 0001 as day 1.
bool ParseDayNumber(std::string_view text, std::int32_t* day);

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_TYPES_H_
