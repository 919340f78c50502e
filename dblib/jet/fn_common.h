// What the dialect's functions share: reading their arguments as Access reads values, giving
// results and errors, UTF-8 characters, the parts of dates that Format also uses, and the lists
// of functions each part registers. Internal to kivjet.
//
// The functions are called by SQLite on the thread that steps the statement using them; none of
// these helpers keeps state between calls. A result or error is set on the context, which SQLite
// owns; texts are copied into it (SQLITE_TRANSIENT).
//
// The parts: fn_values.cc (these helpers), fn_operators.cc, fn_convert.cc, fn_text.cc,
// fn_dates.cc, fn_format.cc, fn_numbers.cc, fn_aggregates.cc; functions.cc registers them all.
#ifndef KIV_DBLIB_JET_FN_COMMON_H_
#define KIV_DBLIB_JET_FN_COMMON_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/jet/dates.h"
#include "dblib/jet/region.h"

namespace jet::fn {

// One scalar function as registered: its SQLite name, its number of arguments (-1: any) and
// whether it gives the same result for the same arguments.
struct Scalar {
  const char* name;
  int nargs;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  bool deterministic;
};

// One aggregate function of one argument.
struct Aggregate {
  const char* name;
  void (*step)(sqlite3_context*, int, sqlite3_value**);
  void (*final)(sqlite3_context*);
};

// The functions of each part.
std::span<const Scalar> OperatorFunctions();
std::span<const Scalar> ConversionFunctions();
std::span<const Scalar> TextFunctions();
std::span<const Scalar> DateFunctions();
std::span<const Scalar> FormatFunctions();
std::span<const Scalar> NumberFunctions();
std::span<const Scalar> DomainFunctions();
std::span<const Aggregate> AggregateFunctions();

// ---------------------------------------------------------------------------------------------
// The regional forms of the call being run (functions.cc): those bound to the connection whose
// statement called the function, set on the calling thread for the length of the call. Outside
// a call, US English.
const Region& CurrentRegion();

// ---------------------------------------------------------------------------------------------
// Values (fn_values.cc).

bool IsNullArg(sqlite3_value* v);

// Fails the call with "<what> in function <fn>".
void ErrorIn(sqlite3_context* ctx, const char* what, const char* fn);
void Mismatch(sqlite3_context* ctx, const char* fn);  // "Data type mismatch"
void NullUse(sqlite3_context* ctx, const char* fn);   // "Invalid use of Null"
void BadCall(sqlite3_context* ctx, const char* fn);   // "Invalid procedure call or argument"

// `s` without surrounding white space.
std::string Trimmed(std::string_view s);

// Parses a whole text as a number (surrounding blanks allowed), in the current region's forms:
// its decimal separator, thousands separators between digits, its currency sign.
bool ParseNumber(std::string_view s, double* out);

// A date text in any form ParseDate reads, numbers of a date in the current region's order.
bool ReadDate(std::string_view s, Civil* out);

// The text form of a value (numbers as Access shows them, null as "").
std::string TextOf(sqlite3_value* v);

// The text of a value without copying it (valid until the value changes); `keep` holds the text
// of a number.
std::string_view ViewOf(sqlite3_value* v, std::string* keep);

// A numeric argument: numbers, and texts that read as numbers. A date text counts as its OLE
// date value, as a date is a number in Access. The caller tests for null first.
bool NumOf(sqlite3_value* v, double* out);

// A date argument: an OLE date value or a date text.
bool DateOf(sqlite3_value* v, Civil* c);

// True for a text in the stored date form.
bool IsDateText(sqlite3_value* v);

// A date as Access's general date text in the current region's forms (fn_format.cc). US
// English: "1/15/2024" for a day, "1/15/2024 2:30:00 PM" with a time, "2:30:00 PM" for a time
// alone (on 30 December 1899).
std::string GeneralDate(const Civil& c);

// The text form of a value as & and CStr give it: TextOf, with a date in the stored form
// ("YYYY-MM-DD HH:MM:SS") as its general date text and a fraction with the current region's
// decimal separator.
std::string TextOrDate(sqlite3_value* v);

// Results: a date (fails outside the years 100 to 9999), an OLE date value, a text, a number
// (whole numbers stay integers).
void ResultDate(sqlite3_context* ctx, const Civil& c, const char* fn);
void ResultOle(sqlite3_context* ctx, double ole, const char* fn);
void ResultText(sqlite3_context* ctx, const std::string& s);
void ResultNumber(sqlite3_context* ctx, double v);

// True when a text of `bytes` is within SQLite's longest text for the connection; else the call
// fails as too big (SQLITE_TOOBIG). For results made of their arguments, checked before the
// result is made.
bool Fits(sqlite3_context* ctx, size_t bytes);

// The byte size of an argument's text form (a number's is short).
inline size_t TextBytes(sqlite3_value* v) {
  return sqlite3_value_type(v) == SQLITE_TEXT || sqlite3_value_type(v) == SQLITE_BLOB
             ? static_cast<size_t>(sqlite3_value_bytes(v))
             : 32;
}

// |v| with exactly `places` decimals (0 to 15), halves rounded away from zero by the value's
// shortest decimal digits, as Format rounds: 1.005 to two places is "1.01". No sign.
std::string FixedDecimal(double v, int places);

// Round half to even, as Access rounds (Round, CInt, CLng, Mod and \ operands).
double BankRound(double v);

// Argument k as a number or a date; on failure the error is set and the result is false. Null
// stays for the caller to handle (NumArg refuses it).
bool NumArg(sqlite3_context* ctx, sqlite3_value** argv, int k, double* out, const char* fn);
bool DateArg(sqlite3_context* ctx, sqlite3_value** argv, int k, Civil* c, const char* fn);

// UTF-8 text as code points and back, and the case folding of text comparisons (ASCII,
// Latin-1, Cyrillic).
std::vector<uint32_t> Decode(std::string_view s);
std::string Encode(const std::vector<uint32_t>& cps, size_t from = 0, size_t to = SIZE_MAX);
uint32_t Lower(uint32_t c);
uint32_t Upper(uint32_t c);
std::vector<uint32_t> Folded(std::vector<uint32_t> v);

// Position (from 0) of the first `needle` in `hay` at or after `from`, or -1; of the last one
// lying wholly before `end`, or -1. Both take time in proportion to the two lengths.
long Find(const std::vector<uint32_t>& hay, const std::vector<uint32_t>& needle, size_t from);
long FindLast(const std::vector<uint32_t>& hay, const std::vector<uint32_t>& needle, size_t end);

// Whether the optional compare argument asks for a binary (case-sensitive) comparison; the
// default is a text comparison, as in a query.
bool BinaryCompare(sqlite3_value* v);

// ---------------------------------------------------------------------------------------------
// Parts of dates, also used by Format (fn_dates.cc).

// Day of the week, 1 = Sunday.
int DayOfWeek(const Civil& c);

// Weekday relative to a first day of the week (1 = Sunday ... 7 = Saturday; 0 = the region's).
int WeekdayFrom(const Civil& c, int first);

// The optional firstdayofweek / firstweekofyear argument k (see fn_dates.cc); false with the
// error set when it is out of range.
bool FirstDayArg(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, int* first,
                 const char* fn);
bool FirstWeekArg(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, int* week1,
                  const char* fn);

// Start (in days) of the week holding day `days`, weeks beginning on `first` (1 = Sunday).
int64_t WeekStart(int64_t days, int first);

// Week of the year of day `days` of `year` (see fn_dates.cc).
int64_t WeekOfYear(int64_t days, int year, int first, int week1);

}  // namespace jet::fn

#endif  // KIV_DBLIB_JET_FN_COMMON_H_
