#include "dblib/dao/conn_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "dblib/dao/variant.h"

namespace dao {

namespace {

// Small on purpose: a connection serves one database, whose repeated texts are few (the stored
// reads, the self-test's texts); every kept statement holds its compiled program.
constexpr std::size_t kMaxStatements = 16;
constexpr std::size_t kMaxTranslations = 64;
constexpr std::size_t kSeenRing = 64;
// The longest text kept, as a statement's SQL or a translation's key and template: a client that
// sends texts near the dialect's limits again and again cannot make the connections hold
// gigabytes (a translation may grow to 16 MiB); such texts are rare enough to be worked anew.
constexpr std::size_t kMaxKeptBytes = 64 << 10;

}  // namespace

ConnCache::~ConnCache() { Clear(); }

bool ConnCache::SeenBefore(std::vector<std::size_t>* ring, std::size_t* next,
                           std::string_view text) {
  std::size_t h = std::hash<std::string_view>()(text);
  if (std::find(ring->begin(), ring->end(), h) != ring->end()) return true;
  if (ring->size() < kSeenRing) {
    ring->push_back(h);
  } else {
    (*ring)[*next] = h;
    *next = (*next + 1) % kSeenRing;
  }
  return false;
}

void ConnCache::DropEntries() {
  for (StmtEntry& e : stmts_) sqlite3_finalize(e.st);
  stmts_.clear();
  translations_.clear();
}

void ConnCache::Clear() {
  ReleaseSchema();
  DropEntries();
  sqlite3_finalize(schema_stmt_);
  sqlite3_finalize(reload_stmt_);
  schema_stmt_ = nullptr;
  reload_stmt_ = nullptr;
  schema_version_ = -1;
}

// 1. The schema version is read (a read transaction of its own, so the connection also sees what
//    others committed since).
// 2. When it moved, every entry goes, and a statement that checks the schema runs once: SQLite
//    then reads the new schema into the connection, so that what is prepared next (the
//    dialect's look at a query's columns) sees it rather than the schema it had in memory.
void ConnCache::CheckSchema(sqlite3* db) {
  CheckSchemaAndHold(db);
  ReleaseSchema();
}

void ConnCache::ReleaseSchema() {
  if (!schema_held_) return;
  schema_held_ = false;
  sqlite3_reset(schema_stmt_);
}

// 3. Held (CheckSchemaAndHold): the version statement is not reset, so SQLite keeps the read
//    transaction it began open for the statements that follow on the connection, until
//    ReleaseSchema resets it.
void ConnCache::CheckSchemaAndHold(sqlite3* db) {
  ReleaseSchema();
  auto prepare = [db](const char* sql, sqlite3_stmt** st) {
    if (*st != nullptr) return;
    if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(*st);
      *st = nullptr;
      throw Error(sqlite3_errmsg(db));
    }
  };
  prepare("PRAGMA schema_version", &schema_stmt_);
  prepare("SELECT 1 FROM sqlite_schema LIMIT 0", &reload_stmt_);
  int rc = sqlite3_step(schema_stmt_);
  std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(schema_stmt_, 0) : -1;
  if (rc == SQLITE_ROW) {
    schema_held_ = true;
  } else {
    sqlite3_reset(schema_stmt_);
  }
  if (rc != SQLITE_ROW) {
    DropEntries();
    schema_version_ = -1;
    throw Error(sqlite3_errmsg(db));
  }
  if (version == schema_version_) return;
  DropEntries();
  bool seen_before = schema_version_ != -1;
  schema_version_ = version;
  if (seen_before) {
    sqlite3_step(reload_stmt_);
    sqlite3_reset(reload_stmt_);
  }
}

sqlite3_stmt* ConnCache::Take(std::string_view sql) {
  for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
    if (it->sql == sql) {
      sqlite3_stmt* st = it->st;
      stmts_.erase(it);
      return st;
    }
  }
  return nullptr;
}

void ConnCache::Give(std::string_view sql, sqlite3_stmt* st, bool always) {
  if (st == nullptr) return;
  bool keep = !disabled_ && sql.size() <= kMaxKeptBytes &&
              (always || SeenBefore(&seen_stmts_, &next_seen_stmt_, sql));
  if (keep) keep = sqlite3_reset(st) == SQLITE_OK && sqlite3_clear_bindings(st) == SQLITE_OK;
  if (keep) {
    for (const StmtEntry& e : stmts_) keep = keep && e.sql != sql;
  }
  if (!keep) {
    sqlite3_finalize(st);
    return;
  }
  if (stmts_.size() >= kMaxStatements) {
    auto oldest =
        std::min_element(stmts_.begin(), stmts_.end(),
                         [](const StmtEntry& a, const StmtEntry& b) { return a.used < b.used; });
    sqlite3_finalize(oldest->st);
    stmts_.erase(oldest);
  }
  stmts_.push_back(StmtEntry{std::string(sql), st, ++clock_});
}

const jet::Template* ConnCache::FindTranslation(std::string_view key) {
  for (TranslationEntry& e : translations_) {
    if (e.key == key) {
      e.used = ++clock_;
      return &e.value;
    }
  }
  return nullptr;
}

bool ConnCache::WantsTranslation(std::string_view key) {
  if (disabled_ || !SeenBefore(&seen_translations_, &next_seen_translation_, key)) return false;
  for (const TranslationEntry& e : translations_)
    if (e.key == key) return false;
  return true;
}

void ConnCache::KeepTranslation(std::string_view key, jet::Template t) {
  if (disabled_) return;
  std::size_t bytes = key.size();
  for (const std::string& p : t.pieces) bytes += p.size();
  if (bytes > kMaxKeptBytes) return;
  for (const TranslationEntry& e : translations_)
    if (e.key == key) return;
  if (translations_.size() >= kMaxTranslations) {
    auto oldest = std::min_element(
        translations_.begin(), translations_.end(),
        [](const TranslationEntry& a, const TranslationEntry& b) { return a.used < b.used; });
    translations_.erase(oldest);
  }
  translations_.push_back(TranslationEntry{std::string(key), std::move(t), ++clock_});
}

void ConnCache::Disable() {
  DropEntries();
  disabled_ = true;
}

bool ConnCache::Holds(sqlite3_stmt* st) const {
  if (st == schema_stmt_ || st == reload_stmt_) return true;
  for (const StmtEntry& e : stmts_)
    if (e.st == st) return true;
  return false;
}

StmtLease::~StmtLease() {
  if (st_ == nullptr) return;
  if (keep_ && cache_ != nullptr)
    cache_->Give(sql_, st_, always_);
  else
    sqlite3_finalize(st_);
}

}  // namespace dao
