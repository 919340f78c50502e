// pg_jet_sql: the SQL that installs the dialect's functions in the schema kiv_jet, in three
// parts run in this order in one transaction by InstallDialect (pg_jet.h): the common functions
// (operators, Like, texts, the version marker), the dates, rounding, conversions and aggregates,
// and Format. Each text is a script of statements, "@VERSION@" standing for the set's version.
// Constant; any thread.
#ifndef KIV_DBLIB_PG_PG_JET_SQL_H_
#define KIV_DBLIB_PG_PG_JET_SQL_H_

namespace kivpg {

extern const char* const kJetCommonSql;
extern const char* const kJetDatesSql;
extern const char* const kJetFormatSql;

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_JET_SQL_H_
