/*
 * Computes benchmark rows from their ids and delivers them as a SQLite file or as COPY text for
 * PostgreSQL. MakeRow hashes the id and derives the columns from that hash, with no state kept
 * between calls, so both outputs agree and rows can be made in any order. CreateSqliteDb writes
 * the schema and rows in one transaction, then gathers statistics. For PostgreSQL, PgDdl gives the
 * schema and PgCopyChunk the rows, one id range at a time.
 */
#include "bench/dataset.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

namespace kivbench {

namespace {

// Scatters neighbouring ids over the whole 64-bit range. Each step can be reversed, so different
// inputs give different results, but 0 maps to 0.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Text of exactly `n` characters, made of words, seeded by `seed`.
std::string Words(std::uint64_t seed, std::size_t n) {
  static const char* const kWords[] = {"alder",  "birch", "cedar",   "delta",   "ember",   "fjord",
                                       "grove",  "heath", "inlet",   "juniper", "kestrel", "larch",
                                       "meadow", "north", "orchard", "pine"};
  std::string out;
  // The loop's last pass starts below n and adds at most a space and seven letters, so the text
  // never outgrows this.
  out.reserve(n + 8);
  while (out.size() < n) {
    // The added 1 keeps a seed of 0 from staying 0 and repeating the first word.
    seed = Mix(seed + 1);
    if (!out.empty()) out += ' ';
    out += kWords[seed % 16];
  }
  // Cuts the last word where needed: for n = 12, "cedar orchard" becomes "cedar orchar".
  out.resize(n);
  return out;
}

// Days since 1 Jan 1970 to a civil date (Howard Hinnant's algorithm).
void CivilFromDays(std::int64_t z, int* y, int* m, int* d) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year.
  z += 719468;
  // An era is 400 years, or 146097 days; the correction for negative z makes the division round
  // down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year.
  // Day 18262 gives era 5, yoe 19, doy 306 and mp 10, which is 1 January 2020.
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// Whole-number arithmetic keeps the amount exact: 1205 gives "12.05". The amount must not be
// negative; MakeRow yields 0 to 9999999.
std::string Cents(std::int64_t cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

}  // namespace

DataRow MakeRow(std::int64_t id, const DataSpec& spec) {
  const std::uint64_t h = Mix(static_cast<std::uint64_t>(id));
  DataRow r;
  r.id = id;
  char code[16];
  // One letter and eleven padded digits fill the 12 characters: id 42 gives K00000000042. An id of
  // more than eleven digits would be longer.
  std::snprintf(code, sizeof code, "K%011lld", static_cast<long long>(id));
  r.code = code;
  r.name = Words(h, 12 + h % 29);
  const std::size_t half = static_cast<std::size_t>(spec.note_size) / 2;
  // With note_size 200, half is 100 and the remainder runs from 0 to 100, giving 100 to 200
  // characters. The + 1 includes the full size and keeps the divisor above zero.
  r.note = Words(h >> 7, half + (h >> 13) % (static_cast<std::size_t>(spec.note_size) - half + 1));
  r.cents = static_cast<std::int64_t>(h % 10000000);
  r.qty = static_cast<std::int64_t>((h >> 20) % 1000);
  int y, m, d;
  // Offsets 0 to 2499 span 1 January 2020 to 4 November 2026.
  CivilFromDays(18262 + static_cast<std::int64_t>((h >> 24) % 2500), &y, &m, &d);  // from 2020
  const int secs = static_cast<int>((h >> 40) % 86400);
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, secs / 3600,
                secs / 60 % 60, secs % 60);
  r.created = when;
  return r;
}

std::string SqliteDdl(const DataSpec& spec) {
  return "CREATE TABLE items (id INTEGER PRIMARY KEY, code TEXT(12), name TEXT(40), note TEXT(" +
         std::to_string(spec.note_size) +
         "), price CURRENCY, qty INTEGER, created DATETIME);\n"
         "CREATE VIEW items_top AS SELECT * FROM items WHERE id <= 100;\n";
}

std::string PgDdl(const DataSpec& spec) {
  return "CREATE TABLE items (id integer PRIMARY KEY, code varchar(12), name varchar(40), "
         "note varchar(" +
         std::to_string(spec.note_size) +
         "), price numeric(19,4), qty integer, created timestamp);\n"
         "CREATE VIEW items_top AS SELECT * FROM items WHERE id <= 100;\n";
}

bool CreateSqliteDb(const std::string& path, const DataSpec& spec, const std::string& journal,
                    std::string* error) {
  std::error_code ec;
  // An old file would make CREATE TABLE fail. The error code is ignored, since a missing file is
  // normal.
  std::filesystem::remove(path, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *error = "cannot create " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite can return a handle even when opening fails, so it is closed here, after its message
    // was read; closing null does nothing.
    sqlite3_close(db);
    return false;
  }
  auto exec = [&](const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      *error = "sqlite: " + std::string(msg ? msg : "?") + " in: " + sql.substr(0, 80);
      sqlite3_free(msg);
      return false;
    }
    return true;
  };
  bool ok = exec("PRAGMA journal_mode=" + journal) && exec("PRAGMA synchronous=OFF") &&
            exec("BEGIN") && exec(SqliteDdl(spec));
  sqlite3_stmt* ins = nullptr;
  if (ok && sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?,?,?,?,?,?,?)", -1, &ins, nullptr) !=
                SQLITE_OK) {
    *error = std::string("sqlite: ") + sqlite3_errmsg(db);
    ok = false;
  }
  for (std::int64_t id = 1; ok && id <= spec.rows; ++id) {
    const DataRow r = MakeRow(id, spec);
    sqlite3_bind_int64(ins, 1, r.id);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the lifetime
    // of r.
    sqlite3_bind_text(ins, 2, r.code.data(), static_cast<int>(r.code.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, r.name.data(), static_cast<int>(r.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, r.note.data(), static_cast<int>(r.note.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 5, static_cast<double>(r.cents) / 100.0);
    sqlite3_bind_int64(ins, 6, r.qty);
    sqlite3_bind_text(ins, 7, r.created.data(), static_cast<int>(r.created.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      *error = std::string("sqlite insert: ") + sqlite3_errmsg(db);
      ok = false;
    }
    // Needed before the next row's values can be bound to the same statement.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // After an earlier failure COMMIT is skipped, and closing the connection rolls the open
  // transaction back.
  ok = ok && exec("COMMIT") && exec("ANALYZE");
  sqlite3_close(db);
  return ok;
}

// Columns follow the order in PgDdl. Nothing is escaped, because the generated values contain no
// tab, newline or backslash. A count of 0 gives an empty text.
std::string PgCopyChunk(std::int64_t first, std::int64_t count, const DataSpec& spec) {
  std::string out;
  for (std::int64_t id = first; id < first + count; ++id) {
    const DataRow r = MakeRow(id, spec);
    out += std::to_string(r.id);
    out += '\t';
    out += r.code;
    out += '\t';
    out += r.name;
    out += '\t';
    out += r.note;
    out += '\t';
    out += Cents(r.cents);
    out += '\t';
    out += std::to_string(r.qty);
    out += '\t';
    out += r.created;
    out += '\n';
  }
  return out;
}

}  // namespace kivbench
