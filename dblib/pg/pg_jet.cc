#include "dblib/pg/pg_jet.h"

#include <string>

#include "dblib/pg/pg_jet_sql.h"

namespace kivpg {
namespace {

// Changed whenever the functions (pg_jet_sql.h) change: a database holding another version gets
// them again.
constexpr const char* kVersion = "2";

std::string Message(PGresult* r, PGconn* c) {
  const char* m = r != nullptr ? PQresultErrorMessage(r) : nullptr;
  std::string s = m != nullptr && *m != 0 ? m : PQerrorMessage(c);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Exec(PGconn* c, const std::string& sql, std::string* reason, std::string* value = nullptr) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) *reason = Message(r, c);
  if (ok && value != nullptr)
    *value = st == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)
                 ? PQgetvalue(r, 0, 0)
                 : "";
  PQclear(r);
  return ok;
}

}  // namespace

bool InstallDialect(PGconn* c, std::string* reason) {
  std::string have;
  // Read from the catalogue: a call of the function would fail to plan while it is missing.
  const std::string probe =
      "SELECT coalesce(obj_description(to_regprocedure('kiv_jet.jet_version()'), 'pg_proc'), "
      "'')";
  if (!Exec(c, probe, reason, &have)) return false;
  if (have != kVersion) {
    std::string functions = std::string(kJetCommonSql) + kJetDatesSql + kJetFormatSql;
    for (std::size_t at; (at = functions.find("@VERSION@")) != std::string::npos;)
      functions.replace(at, 9, kVersion);
    // One installer at a time; the others find the functions there after the lock.
    const std::string install =
        "BEGIN READ WRITE; SELECT pg_advisory_xact_lock(5829741); " + functions + " COMMIT;";
    if (!Exec(c, install, reason)) {
      std::string ignored;
      Exec(c, "ROLLBACK", &ignored);
      *reason = "the dialect's functions could not be installed in schema kiv_jet: " + *reason;
      return false;
    }
  }
  return Exec(c,
              "SELECT set_config('search_path', current_setting('search_path') || ', kiv_jet', "
              "false)",
              reason);
}

}  // namespace kivpg
