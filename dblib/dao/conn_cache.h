// conn_cache: what one SQLite connection keeps between the requests that use it: prepared
// statements for texts it has seen before, the translations of client texts it has seen before
// (kept by the text's shape, so that one stands for every text that differs only in its numbers;
// dblib/jet/shape.h), and the schema version that both were made for.
//
// A ConnCache belongs to its Conn (connection.h) and is used only by the thread that holds the
// Conn. Nothing in it outlives the schema it was made for: CheckSchema reads the database's
// schema version and drops every entry when it moved, so a table altered, dropped or created by
// this connection or any other, in this process or another, is never seen through a kept
// statement or translation. Settings changes close the connection (its settings are part of the
// connection cache's key), and with it this cache. Statements are prepared under the
// connection's authorizer; only statements whose preparation the authorizer found plain (reads
// and row changes, see guard.cc) are kept, so reusing one changes nothing of what a request is
// allowed to do. The engine's own statements are kept under keys that begin with a byte no
// statement text holds, apart from any client's.
//
// Statements are lent out: Take removes a statement from the cache and Give returns it reset,
// with its bindings cleared; a statement lent out and not given back is finalized by its lender
// (StmtLease does either).
#ifndef KIV_DBLIB_DAO_CONN_CACHE_H_
#define KIV_DBLIB_DAO_CONN_CACHE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/jet/shape.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dao {

class ConnCache {
 public:
  ConnCache() = default;
  ~ConnCache();
  ConnCache(const ConnCache&) = delete;
  ConnCache& operator=(const ConnCache&) = delete;

  // Reads the schema version of the main database (one step of a kept statement, which also
  // lets the connection see what other connections committed since its last transaction) and
  // drops every statement and translation when it differs from the one they were made for. The
  // first call prepares the kept statements; OpenConn makes it before the authorizer watches.
  // Raises Error with SQLite's message when the version cannot be read.
  void CheckSchema(sqlite3* db);
  // CheckSchema, leaving its read transaction open until ReleaseSchema, so that a read that
  // follows at once runs in the same transaction (one shared lock taken and released instead of
  // two, and the version read is the one of the read's own snapshot). The caller must call
  // ReleaseSchema (SchemaHold does) before the connection is handed on.
  void CheckSchemaAndHold(sqlite3* db);
  // Ends the transaction CheckSchemaAndHold left open; nothing when none is held.
  void ReleaseSchema();

  // The schema version the last CheckSchema read; -1 before the first.
  int schema_version() const { return static_cast<int>(schema_version_); }

  // The kept statement for exactly `sql`, lent out (reset, bindings cleared); null when none is
  // kept.
  sqlite3_stmt* Take(std::string_view sql);
  // Gives back a statement lent out by Take or prepared by the caller from `sql`. It is kept
  // when `always` is set (the engine's own texts) or the text has been seen before, and the text
  // is at most 64 KiB; otherwise, or when it cannot be reset cleanly, it is finalized. The cache
  // owns it either way.
  void Give(std::string_view sql, sqlite3_stmt* st, bool always = false);

  // The kept translation of `key` (a shape's key or a whole text), or null. A template without
  // pieces says that the shape's texts are kept each by its whole text only (their translation
  // depends on their numbers). The pointer holds until the next KeepTranslation, CheckSchema or
  // Clear.
  const jet::Template* FindTranslation(std::string_view key);
  // True when a translation of `key` is worth keeping now: the key has been seen before (this
  // call counts as a sighting), nothing is kept for it yet and keeping is not disabled. A caller
  // asks before it spends work on the template.
  bool WantsTranslation(std::string_view key);
  // Keeps `t` as the translation of `key` (the oldest one goes when the cache is full); nothing
  // when keeping is disabled, the key is kept already or key and template exceed 64 KiB.
  void KeepTranslation(std::string_view key, jet::Template t);

  // Drops every statement and translation and keeps none from now on: the connection was
  // changed for good (a pragma written, a temporary object) and is closed at the end of the
  // request, and a statement prepared before the change would not behave as one prepared now.
  void Disable();

  // True when `st` is one of the kept statements.
  bool Holds(sqlite3_stmt* st) const;
  // Finalizes every kept statement and forgets every translation.
  void Clear();

  // Number of kept statements and translations, for tests.
  int Statements() const { return static_cast<int>(stmts_.size()); }
  int Translations() const { return static_cast<int>(translations_.size()); }

 private:
  struct StmtEntry {
    std::string sql;
    sqlite3_stmt* st;
    std::uint64_t used;
  };
  struct TranslationEntry {
    std::string key;
    jet::Template value;
    std::uint64_t used;
  };
  // True when `text` was seen before; remembers it otherwise (a short ring of hashes, so that a
  // text sent once, a point read with its own key, does not push out the texts that repeat).
  static bool SeenBefore(std::vector<std::size_t>* ring, std::size_t* next, std::string_view text);
  void DropEntries();

  sqlite3_stmt* schema_stmt_ = nullptr;
  sqlite3_stmt* reload_stmt_ = nullptr;
  bool schema_held_ = false;  // schema_stmt_ stepped and not yet reset
  bool disabled_ = false;
  std::int64_t schema_version_ = -1;
  std::uint64_t clock_ = 0;
  std::vector<StmtEntry> stmts_;
  std::vector<TranslationEntry> translations_;
  std::vector<std::size_t> seen_stmts_;
  std::size_t next_seen_stmt_ = 0;
  std::vector<std::size_t> seen_translations_;
  std::size_t next_seen_translation_ = 0;
};

// A statement lent by a ConnCache, or prepared by the caller, for one use: given back to the
// cache at the end of the scope when Keep was called, finalized otherwise (a failed use never
// goes back).
class StmtLease {
 public:
  StmtLease(ConnCache* cache, sqlite3_stmt* st, std::string_view sql)
      : cache_(cache), st_(st), sql_(sql) {}
  ~StmtLease();
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;

  sqlite3_stmt* get() const { return st_; }
  // The statement goes back to the cache at the end of the scope; `always` as in Give.
  void Keep(bool always = false) {
    keep_ = true;
    always_ = always;
  }

 private:
  ConnCache* cache_;
  sqlite3_stmt* st_;
  std::string_view sql_;
  bool keep_ = false;
  bool always_ = false;
};

}  // namespace dao

#endif  // KIV_DBLIB_DAO_CONN_CACHE_H_
