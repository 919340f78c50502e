// The ways the benchmark compares, each behind the Way interface of driver.h:
//
//  - "sqlite": the same SQLite file in this process through the SQLite C API, one connection
//    kept open, each statement prepared from its text, every value of every row read: what the
//    engine itself costs (the floor).
//  - "sqlite-reopen": the same, but the file is opened and closed around every request, as the
//    server does: the price of that opening.
//  - "kivdao": the engine library kivdao.so loaded into this process with dlopen, called as the
//    server's data worker calls it (_InitDBDAO, one of _ReadDate / _EditDate / _ScrptRun,
//    _FreeDBDAO), without transport, queue, logs or reply building.
//  - "pg": a PostgreSQL server started for the run (pg_server.h), through libpq over TCP on
//    loopback, with pipelining.
//  - "kiv5" (kiv_way.h): the real server started for the run, through the client library.
//
// The in-process ways execute one request at a time on one connection (the server, too, has
// one worker that executes requests one after another); a Way object is used by the load threads
// only through the sessions it hands out.
#ifndef KIV_BENCH_WAYS_H_
#define KIV_BENCH_WAYS_H_

#include <memory>
#include <string>

#include "bench/driver.h"

namespace kivbench {

struct SqliteSettings {
  std::string path;                  // the database file
  std::string synchronous = "FULL";  // PRAGMA synchronous for edits
  bool reopen = false;               // open and close around every request
  std::int64_t rows = 0;
};
std::unique_ptr<Way> MakeSqliteWay(const SqliteSettings& settings);

struct DaoSettings {
  std::string library;  // path of kivdao.so
  std::string db;       // the database file
  std::int64_t rows = 0;
};
// Null (with *error) when the library cannot be loaded or lacks an entry.
std::unique_ptr<Way> MakeDaoWay(const DaoSettings& settings, std::string* error);

}  // namespace kivbench

#endif  // KIV_BENCH_WAYS_H_
