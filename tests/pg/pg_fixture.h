// PgTestServer: a PostgreSQL of its own for a test process (initdb in a temporary directory,
// started on a free loopback port, as kivbench starts it), with a fresh database per test and an
// administrator's connection for looking at what the engine did. Skipped with a clear message
// when the PostgreSQL binaries are missing. Used from the test's thread.
#ifndef KIV_TESTS_PG_PG_FIXTURE_H_
#define KIV_TESTS_PG_PG_FIXTURE_H_

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/pg_server.h"

namespace kivtest::pg {

inline bool HavePostgres() { return !kivbench::FindPgBinDir().empty(); }

class PgTestServer {
 public:
  // The one server of this process, started at the first call; null (with *error) when it
  // could not be started.
  static PgTestServer* Get(std::string* error) {
    static std::unique_ptr<PgTestServer> server;
    static std::string failed;
    if (server == nullptr && failed.empty()) {
      auto s = std::make_unique<PgTestServer>();
      kivbench::DataSpec data;
      data.rows = 20;
      if (s->server_.Start(data, &failed)) {
        server = std::move(s);
      } else if (failed.empty()) {
        failed = "the PostgreSQL server did not start";
      }
    }
    *error = failed;
    return server.get();
  }

  PgTestServer() : server_(kivbench::PgServerSettings{}) {}

  // A connection string for `dbname` on this server.
  std::string ConnInfo(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(server_.port()) +
           " user=kivbench dbname=" + dbname;
  }
  int port() const { return server_.port(); }

  // Makes a fresh empty database and returns its name.
  std::string NewDatabase() {
    static std::atomic<int> n{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    EXPECT_EQ(Exec("postgres", "CREATE DATABASE " + name), "");
    return name;
  }

  // Runs `sql` in `dbname` as the administrator: "" on success, else the message.
  std::string Exec(const std::string& dbname, const std::string& sql) {
    PGconn* c = PQconnectdb(ConnInfo(dbname).c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      const ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

  // The first value of the first row of `sql` in `dbname`; "<null>" / "<error: ...>" else.
  std::string Value(const std::string& dbname, const std::string& sql) {
    PGconn* c = PQconnectdb(ConnInfo(dbname).c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = std::string("<error: ") + PQerrorMessage(c) + ">";
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_TUPLES_OK)
        out = std::string("<error: ") + PQresultErrorMessage(r) + ">";
      else if (PQntuples(r) < 1 || PQgetisnull(r, 0, 0))
        out = "<null>";
      else
        out = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

  // Restarts the server: every connection to it is dropped.
  bool Restart(std::string* error) { return server_.Restart(error); }

 private:
  kivbench::PgServer server_;
};

// Skips the test when PostgreSQL is missing; fails it when it is there but does not start.
#define KIV_NEED_POSTGRES(server_var)                                                \
  if (!kivtest::pg::HavePostgres())                                                  \
    GTEST_SKIP() << "PostgreSQL binaries not found under /usr/lib/postgresql/*/bin " \
                    "(Debian package postgresql, listed in scripts/packages.txt)";   \
  std::string pg_start_error;                                                        \
  server_var = kivtest::pg::PgTestServer::Get(&pg_start_error);                      \
  ASSERT_NE(server_var, nullptr) << pg_start_error

}  // namespace kivtest::pg

#endif  // KIV_TESTS_PG_PG_FIXTURE_H_
