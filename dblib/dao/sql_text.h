// sql_text: small pieces of SQL text handling that the engine needs: quoting names and texts,
// turning a DefaultValue text into a DEFAULT clause, and rewriting one column's DEFAULT clause
// in a table's CREATE TABLE statement. Works on tokens, so nothing inside a string literal,
// a quoted name or a comment is ever taken for SQL. Pure functions; any thread.
#ifndef KIV_DBLIB_DAO_SQL_TEXT_H_
#define KIV_DBLIB_DAO_SQL_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dao {

// "name" with embedded double quotes doubled.
std::string QuoteIdent(std::string_view name);
// 'text' with embedded single quotes doubled.
std::string QuoteText(std::string_view text);

// The SQL expression for a DefaultValue text given to a column of field type `type` (types.h):
// "" removes the default; Null, Now(), Date(), Time(), True/False/Yes/No, numbers, quoted
// texts and (for text columns) any other text become a constant. A leading "=" is dropped.
// Nothing when the value does not suit a numeric column. The value never becomes SQL as it
// stands: texts are always quoted.
std::optional<std::string> DefaultClause(std::string_view value, std::int32_t type);

// `create_sql` (a CREATE TABLE statement) with the DEFAULT clause of `column` (compared
// without regard to ASCII case) replaced by `clause`, or removed when `clause` is empty.
// Nothing when the statement cannot be taken apart or has no such column.
std::optional<std::string> ReplaceColumnDefault(std::string_view create_sql,
                                                std::string_view column, std::string_view clause);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_SQL_TEXT_H_
