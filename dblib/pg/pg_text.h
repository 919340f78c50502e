// pg_text: what the PostgreSQL engine reads from a request's statement text before it runs it:
// its first words, whether it would end the request's own transaction, and whether a read is
// the bare name of a table or view. Pure functions; any thread.
#ifndef KIV_DBLIB_PG_PG_TEXT_H_
#define KIV_DBLIB_PG_PG_TEXT_H_

#include <string>
#include <string_view>

namespace kivpg {

// The first `count` words of the statement (letters, digits and "_"), upper case, each after
// blanks and "--" / "/* */" comments; fewer when the text has fewer.
std::string FirstWords(std::string_view sql, int count);

// True when the statement would end, commit or roll back the transaction the request runs in
// (COMMIT, END, ROLLBACK other than ROLLBACK TO, ABORT, PREPARE TRANSACTION): it is refused.
bool EndsTransaction(std::string_view sql);

// Why a request may not run the statement, or null when it may: one that would end the request's
// transaction (EndsTransaction) when the request runs in one of its own (`own_transaction`: a
// read or an edit block; a script runs without one), a prepared transaction, a COPY from or to
// the client (it would wait for the client), or one that changes the session every client shares
// (SET other than SET LOCAL, SET CONSTRAINTS and SET TRANSACTION; RESET; DISCARD).
const char* RefusedStatement(std::string_view sql, bool own_transaction = true);

// For a read that is nothing but the name of a table or view (a plain name, "schema.name", a
// [bracketed] or "double-quoted" name, blanks and one ";" around it): the parts of the name,
// with *quoted set for each part that is to be used as written; false for any other text.
// A plain part is left to PostgreSQL's folding to lower case, as in any statement.
bool BareName(std::string_view text, std::string* first, bool* first_quoted, std::string* second,
              bool* second_quoted);

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_TEXT_H_
