// jet: the Access (Jet) SQL dialect on SQLite.
//
// The engine layer hands every statement text a client sends to Translate before SQLite sees it
// (unless the dialect is switched off in kivdao.ini) and calls RegisterFunctions once on every
// connection it opens. Translation works on tokens, never on raw text: nothing inside a string
// literal or a bracketed name is rewritten.
//
// Translate may read the connection (for example the columns of a table, or the values of a
// crosstab's pivot column) but never changes the database; what it reads of the schema is kept
// per connection while the schema version stays. Both functions are called on the thread that
// owns the connection.
#ifndef KIV_DBLIB_JET_JET_H_
#define KIV_DBLIB_JET_JET_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/jet/region.h"

struct sqlite3;

namespace jet {

// The dialect's limits (docs/dialect.md). A text beyond the first three is refused with
// Translation::limit set; a domain aggregate beyond the last fails its statement.
//
// The longest statement text translated, in bytes: the transport's default largest request.
constexpr size_t kMaxTextBytes = 1 << 20;
// The deepest nesting of expressions and queries within each other (parentheses, operators such
// as Not and negation, function calls, subqueries, the queries of domain aggregates).
constexpr int kMaxNesting = 200;
// The longest SQLite text a translation gives, in bytes (a few forms write a part twice).
constexpr size_t kMaxSqlBytes = 16 << 20;
// How many domain aggregates (DCount, DLookup, ...) may run within each other on one thread,
// through their criteria, expressions or the views they read.
constexpr int kMaxDomainNesting = 16;

struct Translation {
  bool ok = false;
  // SQLite text to run: one or more statements, separated by ";".
  std::string sql;
  // Why the text could not be translated (when !ok); goes to daomsg.log and the reply.
  std::string error;
  // Set with !ok when the text was refused for its length or its depth of nesting, not for its
  // syntax: the client is told that the text is beyond the dialect's limits.
  bool limit = false;
  // For a query: one entry per result column, the declared type Access would give it
  // ("DATETIME", "LONG", "TEXT(255)", ...), or "" to let the engine use SQLite's declared type
  // or the values' own type. The list may be shorter than the result's columns (empty for a
  // statement that is no query, or after a "*" that nothing typed follows): a missing entry
  // counts as "".
  std::vector<std::string> column_types;
  // Set when the translation read rows of the database (a crosstab's pivot values, the check of
  // an index WITH DISALLOW NULL), not only its schema: the same text may translate differently
  // once those rows change, so the translation is not kept for reuse.
  bool data_dependent = false;
  // Set when the translation depended on the value of a number literal of the text, not only on
  // its kind (TOP n, an ordinal in ORDER BY, a size in a type name): the text's shape
  // (shape.h) may not stand for other texts with other numbers.
  bool reads_numbers = false;
};

// Translates one statement text of the dialect. Plain SQL that SQLite understands comes back
// unchanged in meaning. `db` may be null: then nothing is looked up (no crosstab without its
// IN list, no column types of fields, no conversion of values written to Date or Yes/No fields).
// A text holds one statement; anything after it is refused. A text beyond the limits above is
// refused with Translation::limit set. Time and memory grow in proportion to the text's length;
// the stack it needs is bounded (under 0.5 MiB at the limits). The dialect is described in
// docs/dialect.md. `schema_version`, when not negative, is the database's schema version as the
// caller has just read it in a transaction of the connection (what the translator keeps of the
// schema is then checked against it without reading it again); -1 has it read when needed.
Translation Translate(sqlite3* db, std::string_view text, int schema_version = -1);

// The SQL a translation is written in: SQLite's (above), or PostgreSQL's for the PostgreSQL
// engine library. For PostgreSQL nothing is looked up (as with a null `db`); the dialect's
// functions are called as the same jet_ names, which that library installs as SQL functions
// (dblib/pg/pg_jet.h), texts compare without regard to case through its collation
// kiv_jet.nocase, #date# literals are timestamps and True / False booleans.
enum class Target { kSqlite, kPostgres };
Translation TranslateFor(Target target, std::string_view text);

// Forgets what was kept of the schema of `db`; called before the connection is closed, so that
// a connection opened later at the same address starts afresh. A connection given to
// RegisterFunctions is forgotten when SQLite closes it, too. Any thread.
void ForgetConnection(sqlite3* db);

// Registers the dialect's functions on `db`, each under its name with the prefix "jet_"
// (jet_left, jet_dateadd, ...), plus the helpers the translation calls (jet_concat, jet_like,
// jet_todate, ...). They read and write number and date texts in the forms of `region` (one of
// Regions(); region.h). Returns SQLITE_OK, or an SQLite error code (SQLITE_MISUSE for a region
// that is not one of Regions()).
int RegisterFunctions(sqlite3* db, const Region& region = UsEnglish());

}  // namespace jet

#endif  // KIV_DBLIB_JET_JET_H_
