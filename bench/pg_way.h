// The PostgreSQL way: sessions over libpq to a PgServer started for the run. See ways.h.
#ifndef KIV_BENCH_PG_WAY_H_
#define KIV_BENCH_PG_WAY_H_

#include <memory>

#include "bench/driver.h"
#include "bench/pg_server.h"

namespace kivbench {

// The way keeps a reference to `server`, which must outlive it.
std::unique_ptr<Way> MakePgWay(PgServer& server, std::int64_t rows);

}  // namespace kivbench

#endif  // KIV_BENCH_PG_WAY_H_
