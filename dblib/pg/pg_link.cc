#include "dblib/pg/pg_link.h"

#include <cstring>
#include <vector>

#include "dblib/pg/pg_jet.h"

namespace kivpg {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

Options Parse(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* o = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  return Options(o);
}

// The settings the server reports to libpq whenever they change, which the library's reading
// of values and its requests rely on.
std::string ReportedSession(const PGconn* c) {
  std::string out;
  for (const char* name :
       {"DateStyle", "IntervalStyle", "client_encoding", "TimeZone",
        "default_transaction_read_only", "standard_conforming_strings", "session_authorization"}) {
    const char* v = PQparameterStatus(c, name);
    out += name;
    out += '=';
    out += v != nullptr ? v : "";
    out += '\n';
  }
  return out;
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string ShownConnInfo(const std::string& conninfo) {
  Options o = Parse(conninfo);
  if (o == nullptr) return std::string();
  std::string out;
  for (PQconninfoOption* p = o.get(); p->keyword != nullptr; ++p) {
    if (p->val == nullptr || *p->val == 0) continue;
    if (!out.empty()) out.push_back(' ');
    out += p->keyword;
    out += '=';
    out += std::strcmp(p->keyword, "password") == 0 ? "********" : p->val;
  }
  return out;
}

bool HasPassword(const std::string& conninfo) {
  Options o = Parse(conninfo);
  if (o == nullptr) return false;
  for (PQconninfoOption* p = o.get(); p->keyword != nullptr; ++p) {
    if (std::strcmp(p->keyword, "password") == 0 && p->val != nullptr && *p->val != 0) return true;
  }
  return false;
}

std::string MessageOf(const PGresult* result, const PGconn* conn) {
  const char* m = result != nullptr ? PQresultErrorMessage(result) : nullptr;
  if ((m == nullptr || *m == 0) && conn != nullptr) m = PQerrorMessage(conn);
  return TrimEnd(m != nullptr ? m : "");
}

std::string StateOf(const PGresult* result) {
  const char* s = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return s != nullptr ? s : "";
}

TPgLink::~TPgLink() { Close(); }

void TPgLink::Close() {
  {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    cancel_ = nullptr;
  }
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  key_.clear();
}

TPgLink::Opened TPgLink::Open(const std::string& conninfo, const PgSettings& settings,
                              std::string* reason) {
  const std::string key = conninfo + "\n" + settings.Key();
  if (conn_ != nullptr && key == key_ && PQstatus(conn_) == CONNECTION_OK &&
      PQtransactionStatus(conn_) == PQTRANS_IDLE)
    return Opened::kOpen;
  Close();
  // The path's own values win over the defaults before it (expand_dbname).
  const std::string timeout = std::to_string(settings.connect_timeout_s);
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "kiv5", conninfo.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr) {
    *reason = "out of memory";
    return Opened::kFailed;
  }
  if (PQstatus(c) != CONNECTION_OK) {
    *reason = TrimEnd(PQerrorMessage(c));
    PQfinish(c);
    // The server's own words for a database that is not there (SQLSTATE 3D000 is not passed on
    // by libpq at connection time).
    if (reason->find("database \"") != std::string::npos &&
        reason->find("\" does not exist") != std::string::npos)
      return Opened::kMissing;
    return Opened::kFailed;
  }
  // The session as the library reads and writes it: ISO dates, the callers' encoding, the time
  // limit per statement, and reads that cannot change the database (requests that write open
  // their transaction READ WRITE).
  std::string setup =
      "SET DateStyle = 'ISO, YMD'; SET IntervalStyle = 'postgres'; "
      "SET extra_float_digits = 3; SET default_transaction_read_only = on; "
      "SET statement_timeout = " +
      std::to_string(static_cast<long long>(settings.time_limit_s) * 1000) + ";";
  if (PQsetClientEncoding(c, settings.client_encoding.c_str()) != 0) {
    *reason =
        "the code page " + settings.code_page + " cannot be used: " + TrimEnd(PQerrorMessage(c));
    PQfinish(c);
    return Opened::kFailed;
  }
  PGresult* r = PQexec(c, setup.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    *reason = MessageOf(r, c);
    PQclear(r);
    PQfinish(c);
    return Opened::kFailed;
  }
  PQclear(r);
  if (settings.jet_dialect && !InstallDialect(c, reason)) {
    PQfinish(c);
    return Opened::kFailed;
  }
  conn_ = c;
  key_ = key;
  session_ = ReportedSession(c);
  std::lock_guard<std::mutex> lock(cancel_mu_);
  cancel_ = PQgetCancel(conn_);
  return Opened::kOpen;
}

Result TPgLink::Exec(const std::string& sql, int count, const char* const* values) {
  // The extended protocol runs exactly one statement: a text holding more is refused by the
  // server, so nothing after the first statement runs unseen.
  return Result(PQexecParams(conn_, sql.c_str(), count, nullptr, values, nullptr, nullptr, 0));
}

bool TPgLink::Command(const char* sql, std::string* reason) {
  Result r(PQexec(conn_, sql));
  if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
  *reason = MessageOf(r.get(), conn_);
  return false;
}

bool TPgLink::SessionChanged() const {
  return conn_ != nullptr && ReportedSession(conn_) != session_;
}

PGresult* TPgLink::NextResult() {
  for (;;) {
    PGresult* r = PQgetResult(conn_);
    switch (PQresultStatus(r)) {
      case PGRES_COPY_IN:
        PQclear(r);
        copy_refused_ = true;
        if (PQputCopyEnd(conn_, "COPY FROM STDIN cannot be used through a request") != 1)
          return nullptr;
        continue;
      case PGRES_COPY_OUT: {
        PQclear(r);
        copy_refused_ = true;
        char* data = nullptr;
        int n;
        while ((n = PQgetCopyData(conn_, &data, 0)) > 0) PQfreemem(data);
        if (n == -2) return nullptr;  // the connection failed
        continue;
      }
      case PGRES_COPY_BOTH:
        // Only a replication connection gets here; nothing of this session can go on.
        PQclear(r);
        copy_refused_ = true;
        Close();
        return nullptr;
      default:
        return r;
    }
  }
}

void TPgLink::Cancel() {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  if (cancel_ == nullptr) return;
  char err[256];
  PQcancel(cancel_, err, sizeof err);
}

}  // namespace kivpg
