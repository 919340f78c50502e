// pg_jet: the Access dialect's functions for the PostgreSQL engine library. The translator's
// PostgreSQL output (dblib/jet, jet::TranslateFor) calls the dialect's functions by their jet_
// names; this module installs them as SQL functions in a schema of their own, kiv_jet, with the
// collation kiv_jet.nocase for texts compared without regard to case, and puts the schema at the
// end of the session's search path. Installed once per database (again when this library
// brings a newer set), under an advisory lock so that several servers starting at once do not
// collide. Called on the connection's thread.
#ifndef KIV_DBLIB_PG_PG_JET_H_
#define KIV_DBLIB_PG_PG_JET_H_

#include <libpq-fe.h>

#include <string>

namespace kivpg {

// Installs the functions when the database lacks this version of them, and extends the search
// path. False with *reason when that failed (for example no CREATE right on the database).
bool InstallDialect(PGconn* conn, std::string* reason);

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_JET_H_
