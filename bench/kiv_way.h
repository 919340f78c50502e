// The ways that go through the client library over TCP on loopback:
//
//  - "kiv5-mp": the same server with one worker process per processor (Processes=0).
//  - "kiv5-pg": the same server with kivpg.so as its engine library, on the PostgreSQL database
//    of the "pg" way (a server of its own started the same way, with the same rows).
//  - "kiv5": a real `kiv5 --headless` started for the run from a temporary copy of the
//    ready-to-run directory, with its own kiv5.ini (the database file, the log levels) and
//    netlnk2.ini (a free loopback port), with N connections and a pipeline depth each. Stopped
//    with SIGTERM (the server's clean shut-down) and its directory removed when the way goes.
//  - "kiv5-tls": the same with TLS required on the transport (a self-signed certificate made for
//    the run with the openssl command), the client checking it: the cost of TLS per request.
//  - "loopback": the same client against the echo peer (echo_peer.h), which answers every
//    request frame at once: one point read's request and reply over TCP on loopback, the floor
//    under a point read through any server.
//
// Main thread only, but for the sessions they hand out.
#ifndef KIV_BENCH_KIV_WAY_H_
#define KIV_BENCH_KIV_WAY_H_

#include <memory>
#include <string>
#include <vector>

#include "bench/driver.h"

namespace kivbench {

struct KivServerSettings {
  std::string bin_dir;  // the ready-to-run directory with kiv5, kivdao.so, netlnk2.so
  std::string temp_base = "/tmp";
  std::string db_source;  // the generated database, copied into the server's directory
  // The engine library: "kivdao.so" on the copy of db_source, or "kivpg.so" on the PostgreSQL
  // database that the connection string pg_conninfo names.
  std::string engine = "kivdao.so";
  std::string pg_conninfo;
  int save_log = 1;           // kiv5.ini [Sets] SaveLog
  int save_user_log = 0;      // kiv5.ini [Sets] SaveUserLog
  std::string durability;     // passed to kivdao.ini when not empty
  std::string name = "kiv5";  // the way's name in the report
  std::int64_t rows = 0;
  bool keep = false;  // leave the directory (logs) behind
  bool tls = false;   // TLS required on the transport; the clients verify its certificate
  // A command the server is started under (for example valgrind and its options); empty: none.
  // The server then gets longer to start and to stop.
  std::vector<std::string> launcher;
  // kiv5.ini [Pipeline] Processes: worker processes of the server (0: one per processor).
  int processes = 1;
  // kivdao.ini [Engine] WriterLock: writers of several processes wait on the lock file beside
  // the database; false: on SQLite's lock alone (polling).
  bool writer_lock = true;
};

// True when the directory holds what the server needs.
bool KivServerAvailable(const std::string& bin_dir);

// Starts the server and waits until it accepts connections; null (with *error) on failure.
std::unique_ptr<Way> MakeKivWay(const KivServerSettings& settings, std::string* error);

// Payload bytes of a point read's reply on the generated table at the default note size (the
// average over its rows: the reply's length word, tag, column descriptions and one row).
inline constexpr std::size_t kPointReplyBytes = 324;

struct LoopbackSettings {
  std::string program;  // kivbench itself, started again as the echo peer
  std::string temp_base = "/tmp";
  std::size_t reply_bytes = kPointReplyBytes;
  std::int64_t rows = 0;
};

// Starts the echo peer and waits for its port; null (with *error) on failure.
std::unique_ptr<Way> MakeLoopbackWay(const LoopbackSettings& settings, std::string* error);

}  // namespace kivbench

#endif  // KIV_BENCH_KIV_WAY_H_
