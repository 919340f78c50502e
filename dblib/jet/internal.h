// Shared between the translator and the registered functions: the table of the dialect's
// functions and the text forms of values. Internal to kivjet.
#ifndef KIV_DBLIB_JET_INTERNAL_H_
#define KIV_DBLIB_JET_INTERNAL_H_

#include <string>
#include <string_view>

struct sqlite3;

namespace jet {

// One function of the dialect as the translator rewrites its calls.
struct FunctionInfo {
  const char* name;    // the dialect's name, matched without regard to case
  const char* target;  // the SQLite function called instead ("" when rewritten inline)
  int min_args;
  int max_args;
  // Type of the result as a declared type ("DATETIME", "LONG", ...), "" for the values' own
  // type, or "=N": the type of argument N (counted from 1).
  const char* type;
  // True when SQLite has a function of the same name: a call whose argument count does not fit
  // the dialect's function is then left to SQLite's own.
  bool sqlite_has_name;
};

// The function of that name, or null.
const FunctionInfo* FindFunction(std::string_view name);

// Access's text form of a double: up to 15 significant digits, "1E+20" style exponents.
std::string NumberText(double v);

// The translator keeps what it read of a connection's schema between translations only for
// connections it is told of: RegisterFunctions watches a connection, and its closing forgets it
// (ForgetConnection, jet.h). Any thread; the cache has its own lock.
void WatchConnection(sqlite3* db);

// Quotes `value` as an SQLite string literal.
std::string QuoteString(std::string_view value);
// Quotes `name` as an SQLite identifier.
std::string QuoteName(std::string_view name);

}  // namespace jet

#endif  // KIV_DBLIB_JET_INTERNAL_H_
