// sql_params: the one shape of an SQLite statement that its integer values leave open, so that a
// point read or a row change repeated with other keys ("... WHERE id = 17", "... WHERE id = 42")
// runs through one kept statement with the values bound instead of being prepared anew.
//
// Only a value that cannot tell anything about the result but its value is left open: a whole
// decimal integer literal of at most 18 digits in a WHERE clause of a SELECT, UPDATE or DELETE
// at the outer level (subqueries inside it included; never in a select list, GROUP BY, HAVING,
// ORDER BY, LIMIT or RETURNING), standing right after a comparison (=, ==, <>, !=, <, <=, >, >=)
// or as a bound of BETWEEN, alone or as an argument of min(...) or max(...) of integers only
// (the Access dialect's bounds of a BETWEEN, which may come in either order). Such a literal and a
// bound integer behave alike in SQLite: neither has an affinity, both compare the same, the
// result's column names come from the select list alone, and where a plan may depend on the value
// (a partial index) SQLite prepares the statement again with the bound value when it first runs.
// Anything unusual (parameters already in the text, a literal or comment that does not end, several
// statements, EXPLAIN, WITH, any other statement) leaves the text as it is. Pure functions; any
// thread.
#ifndef KIV_DBLIB_DAO_SQL_PARAMS_H_
#define KIV_DBLIB_DAO_SQL_PARAMS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dao {

// The shape of `sql`: the text with each open value replaced by ?1, ?2, ... in order, and the
// values. False (both outputs cleared) when no value is left open.
bool OpenValues(std::string_view sql, std::string* shape, std::vector<std::int64_t>* values);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_SQL_PARAMS_H_
