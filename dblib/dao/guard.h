// guard: what a client's statement may reach through a connection of the engine.
//
// Running the SQL a client sends is the engine's job; letting it reach outside the one database,
// the process or the next request is not. Every connection gets, when it is opened:
//   - SQLite's defensive mode, no two-argument fts3_tokenizer, no extension loading;
//   - fixed limits on lengths, nesting and attached databases (Limits below);
//   - an authorizer that refuses, in client statements, the pragmas outside the allow-list, the
//     functions fts3_tokenizer and load_extension, ATTACH and DETACH (unless AttachDir allows
//     the file) and VACUUM INTO, and that marks as tainted the connection of a request that
//     leaves state behind (temporary objects and virtual tables, pragma writes, attached files);
//   - a progress handler that interrupts a request past its time limit or asked to stop;
//   - total_changes() and changes() that count from the start of the request.
// The engine's own statements (its transactions, the default-value rebuild) run inside an
// OwnStatements scope and pass unchecked; everything a client sends, including what the
// dialect's translator and its functions prepare from it, is checked.
//
// A Database calls BeginRequest when it takes a connection and EndRequest before it hands the
// connection back; between the two the connection is "in use". Interrupt may be called from any
// thread at any time; everything else runs on the thread that uses the connection. Internal to
// the engine layer.
#ifndef KIV_DBLIB_DAO_GUARD_H_
#define KIV_DBLIB_DAO_GUARD_H_

#include <string>

#include "dblib/dao/settings.h"

namespace dao {

struct Conn;

// The limits every connection gets (sqlite3_limit), documented in docs/security.md.
struct Limits {
  static constexpr int kLength = 64 << 20;      // bytes of one text or blob value
  static constexpr int kSqlLength = 128 << 20;  // bytes of one statement after translation
  static constexpr int kExprDepth = 1000;       // nesting of one expression
  static constexpr int kCompoundSelect = 500;   // SELECTs joined by UNION, EXCEPT, INTERSECT
  static constexpr int kVariableNumber = 999;   // highest ?NNN parameter
  static constexpr int kTriggerDepth = 100;     // triggers firing triggers
  static constexpr int kFunctionArg = 127;      // arguments of one function call
  static constexpr int kLikePatternLength = 50000;
  // Attached databases: one, for the temporary copy that VACUUM makes (client ATTACH is refused
  // by the authorizer); ten when AttachDir allows attaching.
  static constexpr int kAttached = 1;
  static constexpr int kAttachedWithDir = 10;
};

// VM instructions between two looks at the clock and the interrupt flag.
constexpr int kProgressSteps = 1000;

// Applies the restrictions above to a newly opened connection. Raises Error when SQLite refuses
// one of them.
void ApplyGuards(Conn* c, const Settings& s);

// The connection is taken by a request: its time limit starts now (from `s`), its counters and
// its interrupt flag start afresh, and Interrupt can reach it. EndRequest: it is no longer in
// use (Interrupt no longer reaches it) and its last inserted row id is forgotten, so that the
// next request sees none. Both accept null.
void BeginRequest(Conn* c, const Settings& s);
void EndRequest(Conn* c);

// Interrupts every request in use now: its running statement and every later one fail with the
// time-limit kind. Does nothing when no request is in use. Safe from any thread.
void InterruptRequests();

// The engine's own statements on `c`: unchecked by the authorizer, never interrupted.
class OwnStatements {
 public:
  explicit OwnStatements(Conn* c);
  ~OwnStatements();
  OwnStatements(const OwnStatements&) = delete;
  OwnStatements& operator=(const OwnStatements&) = delete;

 private:
  Conn* c_;
};

// One client statement text on `c` (null accepted): forgets why the previous one was refused.
// Rethrow, called inside a catch block for the statement's failure, raises it again with its
// kind: kDenied when the authorizer refused something of it, kTimeLimit when it was interrupted,
// otherwise the failure unchanged.
class ClientStatement {
 public:
  explicit ClientStatement(Conn* c);
  // Raises Error(kTimeLimit) when the request is already past its time limit or interrupted.
  void CheckTime() const;
  [[noreturn]] void Rethrow() const;

 private:
  Conn* c_;
};

}  // namespace dao

#endif  // KIV_DBLIB_DAO_GUARD_H_
