/*
 * Turns the benchmark's operations into pipelined libpq traffic and adds up the size of what comes
 * back. Connect opens a connection, switches it to pipeline mode and hands it to a session, which
 * closes it. Send queues a request's statements with a sync point and remembers how many there
 * were; Receive takes the oldest number and reads the results of that many statements, then the
 * sync. Each successful Send therefore needs one Receive, in the same order.
 */
#include <libpq-fe.h>

#include <deque>

#include "bench/pg_way.h"

namespace kivbench {

namespace {

// One libpq connection in pipeline mode: every request is its statements (in BEGIN / COMMIT for
// the edit blocks) followed by a sync point, so several requests can be in flight and each
// one's results come back in order, ended by its sync result.
class PgSession : public Session {
 public:
  PgSession(PGconn* c, std::int64_t rows) : c_(c), rows_(rows) {}
  ~PgSession() override {
    if (c_ != nullptr) PQfinish(c_);
  }

  bool Send(const Op& op, std::string* error) override {
    bool tx = false;
    std::vector<std::string> statements = OpStatements(op, rows_, &tx);
    if (tx) {
      statements.insert(statements.begin(), "BEGIN");
      statements.push_back("COMMIT");
    }
    for (const auto& sql : statements) {
      // Pipeline mode does not allow PQsendQuery, hence the parameter form with no parameters; it
      // takes one statement per call. The last 0 asks for text results, so the bytes counted are
      // text lengths.
      if (PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
        *error = PQerrorMessage(c_);
        return false;
      }
    }
    if (PQpipelineSync(c_) != 1) {
      *error = PQerrorMessage(c_);
      return false;
    }
    // Counts BEGIN and COMMIT too, as each brings its own result: a block of 10 statements is
    // stored as 12.
    pending_.push_back(static_cast<int>(statements.size()));
    return true;
  }

  bool Receive(Reply* reply, std::string* error) override {
    if (pending_.empty()) {
      *error = "nothing was sent";
      return false;
    }
    const int statements = pending_.front();
    pending_.pop_front();
    for (int i = 0; i < statements; ++i) {
      // Each statement's results, then a null.
      while (PGresult* r = PQgetResult(c_)) {
        switch (PQresultStatus(r)) {
          case PGRES_TUPLES_OK: {
            const int rows = PQntuples(r);
            const int cols = PQnfields(r);
            for (int row = 0; row < rows; ++row) {
              for (int col = 0; col < cols; ++col) {
                reply->bytes += static_cast<std::uint64_t>(PQgetlength(r, row, col));
              }
            }
            break;
          }
          case PGRES_COMMAND_OK:
            break;
          // After a failed statement the server skips the rest of the request up to the sync
          // point. Because the text is set only when empty, the first cause is kept and not
          // replaced by this one.
          case PGRES_PIPELINE_ABORTED:
            reply->ok = false;
            if (reply->error.empty()) reply->error = "pipeline aborted";
            break;
          default:
            reply->ok = false;
            if (reply->error.empty()) reply->error = PQresultErrorMessage(r);
            break;
        }
        PQclear(r);
      }
      // A failed statement is the reply's matter and the call still returns true; a lost
      // connection makes the call itself fail.
      if (PQstatus(c_) != CONNECTION_OK) {
        *error = PQerrorMessage(c_);
        return false;
      }
    }
    // A sync result is not followed by a null, so one read is enough; a further one would take
    // from the next request.
    PGresult* sync = PQgetResult(c_);
    const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced) {
      *error = std::string("pipeline out of step: ") + PQerrorMessage(c_);
      return false;
    }
    return true;
  }

 private:
  PGconn* c_;
  std::int64_t rows_;
  std::deque<int> pending_;
};

class PgWay : public Way {
 public:
  PgWay(PgServer& server, std::int64_t rows) : server_(server), rows_(rows) {}
  std::string Name() const override { return "pg"; }
  bool Supports(Workload) const override { return true; }
  long ResidentKb() const override { return server_.ResidentKb(); }
  double CpuSeconds() const override { return server_.CpuSeconds(); }
  std::unique_ptr<Session> Connect(std::string* error) override {
    PGconn* c = PQconnectdb(server_.ConnInfo().c_str());
    // PQconnectdb normally returns an object even when the connection fails; it holds the message
    // and has to be freed with PQfinish.
    if (PQstatus(c) != CONNECTION_OK || PQenterPipelineMode(c) != 1) {
      *error = PQerrorMessage(c);
      PQfinish(c);
      return nullptr;
    }
    return std::make_unique<PgSession>(c, rows_);
  }

 private:
  PgServer& server_;
  std::int64_t rows_;
};

}  // namespace

std::unique_ptr<Way> MakePgWay(PgServer& server, std::int64_t rows) {
  return std::make_unique<PgWay>(server, rows);
}

}  // namespace kivbench
