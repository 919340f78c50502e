/*
 * Runs benchmark operations on a SQLite file inside this process. Send only queues an operation;
 * Receive takes the oldest one, turns it into SQL and executes it, so the database work happens
 * there. With `reopen` set, each Receive also opens and closes the connection; otherwise Connect
 * opens it once and the session's destructor closes it. The memory and CPU figures are those of
 * the whole process, load generator included.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <deque>

#include "bench/ways.h"

namespace kivbench {

namespace {

// Owns one connection. db_ is null whenever none is open, which makes Close harmless to repeat.
class SqliteSession : public Session {
 public:
  explicit SqliteSession(const SqliteSettings& s) : s_(s) {}
  ~SqliteSession() override { Close(); }

  bool Open(std::string* error) {
    // Without the create flag a wrong path fails instead of producing an empty database. SQLite
    // usually hands back a handle even on failure: the message is read from it, and it must still
    // be closed.
    if (sqlite3_open_v2(s_.path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      *error = "cannot open " + s_.path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
      Close();
      return false;
    }
    // Waits up to 5 s for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // This setting belongs to the connection, not the file, so it has to be repeated at every
    // open.
    const std::string pragma = "PRAGMA synchronous=" + s_.synchronous;
    sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr);
    return true;
  }

  bool Send(const Op& op, std::string*) override {
    pending_.push_back(op);
    return true;
  }

  // False means there is no reply: nothing was queued or the reopening failed. A failed SQL
  // statement still returns true, with the failure recorded in the reply.
  bool Receive(Reply* reply, std::string* error) override {
    if (pending_.empty()) {
      *error = "nothing was sent";
      return false;
    }
    const Op op = pending_.front();
    pending_.pop_front();
    if (s_.reopen && !Open(error)) return false;
    Execute(op, reply);
    if (s_.reopen) Close();
    return true;
  }

 private:
  void Close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  // Runs one statement to its end, reading every value; false with the message on failure.
  bool Run(const std::string& sql, Reply* reply) {
    sqlite3_stmt* st = nullptr;
    // Only the first statement in the text is compiled, so callers pass one at a time. A failed
    // prepare leaves `st` null, with nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      reply->ok = false;
      reply->error = sqlite3_errmsg(db_);
      return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        // Text and blobs are fetched before their size is asked for, so the value is really read.
        // Numbers count as 8 bytes and NULL as none.
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_TEXT:
            sqlite3_column_text(st, i);
            reply->bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i));
            break;
          case SQLITE_BLOB:
            sqlite3_column_blob(st, i);
            reply->bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i));
            break;
          case SQLITE_INTEGER:
            sink_ += static_cast<std::uint64_t>(sqlite3_column_int64(st, i));
            reply->bytes += 8;
            break;
          case SQLITE_FLOAT:
            sink_ += static_cast<std::uint64_t>(sqlite3_column_double(st, i));
            reply->bytes += 8;
            break;
          default:
            break;
        }
      }
    }
    const bool ok = rc == SQLITE_DONE;
    if (!ok) {
      reply->ok = false;
      reply->error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return ok;
  }

  // Stops at the first failing statement. A script has no surrounding transaction, so its earlier
  // statements stay committed.
  void Execute(const Op& op, Reply* reply) {
    bool tx = false;
    const std::vector<std::string> statements = OpStatements(op, s_.rows, &tx);
    if (tx && !Run("BEGIN", reply)) return;
    bool ok = true;
    for (const auto& sql : statements) {
      if (!Run(sql, reply)) {
        ok = false;
        break;
      }
    }
    if (tx) {
      Reply ignored;
      // A failed COMMIT must show in the reply, whereas the outcome of ROLLBACK goes to a
      // throwaway so that it cannot overwrite the original error.
      Run(ok ? "COMMIT" : "ROLLBACK", ok ? reply : &ignored);
    }
  }

  SqliteSettings s_;
  sqlite3* db_ = nullptr;
  std::deque<Op> pending_;
  std::uint64_t sink_ = 0;  // keeps the reads from being optimised away
};

class SqliteWay : public Way {
 public:
  explicit SqliteWay(const SqliteSettings& s) : s_(s) {}
  std::string Name() const override { return s_.reopen ? "sqlite-reopen" : "sqlite"; }
  bool Supports(Workload) const override { return true; }
  int MaxConnections() const override { return 1; }
  int MaxDepth() const override { return 1; }
  long ResidentKb() const override { return VmRssKb(::getpid()); }
  double CpuSeconds() const override { return ProcessCpuSeconds(::getpid()); }
  std::unique_ptr<Session> Connect(std::string* error) override {
    auto s = std::make_unique<SqliteSession>(s_);
    if (!s_.reopen) {
      if (!s->Open(error)) return nullptr;
    } else {
      // Prove once that the file opens, so a wrong path fails the phase, not every request.
      SqliteSession probe(s_);
      if (!probe.Open(error)) return nullptr;
    }
    return s;
  }

 private:
  SqliteSettings s_;
};

}  // namespace

std::unique_ptr<Way> MakeSqliteWay(const SqliteSettings& settings) {
  return std::make_unique<SqliteWay>(settings);
}

}  // namespace kivbench
