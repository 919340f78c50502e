// TPgLink: the one libpq connection of the PostgreSQL engine library, kept open across requests.
//
// The link belongs to the library's worker: every call but Cancel comes from the thread of the
// current request (calls never overlap). Cancel may come from any thread at any time: the cancel
// object is made at each connection and guarded by the link's lock, so it is never used while it
// is being replaced or freed.
//
// Connection states:
//  1. closed: no connection (before the first opening, after a failed one, after Close).
//  2. open: PQstatus is CONNECTION_OK; the session settings (encoding, date style, statement time
//     limit, read-only default for reads) are in force.
//  3. broken: a statement found the connection lost (server restart, network). The statement
//     failed; the next Open makes a new connection.
// Open on an open link with the same connection string and settings does nothing more than a
// check of the state; any other change connects afresh.
#ifndef KIV_DBLIB_PG_PG_LINK_H_
#define KIV_DBLIB_PG_PG_LINK_H_

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>

#include "dblib/pg/pg_settings.h"

namespace kivpg {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// The connection string as it may be shown: its keywords and values as libpq reads them, the
// password (should one be there) replaced by "********"; "" when libpq cannot read it.
std::string ShownConnInfo(const std::string& conninfo);
// True when the connection string carries a password (key word password or a URI's user:pass@).
bool HasPassword(const std::string& conninfo);

class TPgLink {
 public:
  enum class Opened { kOpen, kMissing, kFailed };

  TPgLink() = default;
  ~TPgLink();
  TPgLink(const TPgLink&) = delete;
  TPgLink& operator=(const TPgLink&) = delete;

  // Makes the link open for `conninfo` with `settings`. kMissing when the server says the
  // database does not exist; kFailed for any other failure; *reason is libpq's or the server's
  // message then (never holding a password).
  Opened Open(const std::string& conninfo, const PgSettings& settings, std::string* reason);
  void Close();

  // The open connection; null when closed.
  PGconn* conn() const { return conn_; }
  // True when a setting the server reports (DateStyle, IntervalStyle, client_encoding, TimeZone,
  // default_transaction_read_only, standard_conforming_strings, session_authorization) is no
  // longer what it was when the connection was set up.
  bool SessionChanged() const;
  // True when the last statement found the connection lost.
  bool Broken() const { return conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK; }

  // Runs one statement with text parameters; never null (an out-of-memory result is an error
  // result of libpq's own).
  Result Exec(const std::string& sql, int count = 0, const char* const* values = nullptr);
  // Runs a statement of the library's own (BEGIN, COMMIT, ...): true when it succeeded, else
  // false with *reason.
  bool Command(const char* sql, std::string* reason);

  // The next result of the statement in progress (PQgetResult), null after the last. A COPY
  // that would read from or write to the client is never left waiting: COPY FROM STDIN is ended
  // with an error, the rows of COPY TO STDOUT are read and dropped; either sets CopyRefused().
  PGresult* NextResult();
  // True when the statement since the last ClearCopy was such a COPY.
  bool CopyRefused() const { return copy_refused_; }
  void ClearCopy() { copy_refused_ = false; }

  // Asks the server to cancel the statement in progress. Safe from any thread; does nothing
  // when closed.
  void Cancel();

 private:
  PGconn* conn_ = nullptr;
  std::string key_;  // connection string and settings the connection was made with
  bool copy_refused_ = false;
  std::string session_;  // the reported settings right after the set-up
  std::mutex cancel_mu_;
  PGcancel* cancel_ = nullptr;  // guarded by cancel_mu_
};

// The message of a failed result (or of the connection), one line per line of PostgreSQL's
// message, without the trailing line end.
std::string MessageOf(const PGresult* result, const PGconn* conn);
// The five-character SQLSTATE of a failed result; "" when there is none.
std::string StateOf(const PGresult* result);

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_LINK_H_
