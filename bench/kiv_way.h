// The server's way: a real `kiv5 --headless` started for the run from a temporary copy of the
// ready-to-run directory, with its own kiv5.ini (the database file, the log levels) and
// netlnk2.ini (a free loopback port), driven through the client library over TCP, with N
// connections and a pipeline depth each. Stopped with SIGTERM (the server's clean shut-down) and
// its directory removed when the way goes. Main thread only, but for the sessions it hands out.
#ifndef KIV_BENCH_KIV_WAY_H_
#define KIV_BENCH_KIV_WAY_H_

#include <memory>
#include <string>

#include "bench/driver.h"

namespace kivbench {

struct KivServerSettings {
  std::string bin_dir;  // the ready-to-run directory with kiv5, kivdao.so, netlnk2.so
  std::string temp_base = "/tmp";
  std::string db_source;      // the generated database, copied into the server's directory
  int save_log = 1;           // kiv5.ini [Sets] SaveLog
  int save_user_log = 0;      // kiv5.ini [Sets] SaveUserLog
  std::string durability;     // passed to kivdao.ini when not empty
  std::string name = "kiv5";  // the way's name in the report
  std::int64_t rows = 0;
  bool keep = false;  // leave the directory (logs) behind
};

// True when the directory holds what the server needs.
bool KivServerAvailable(const std::string& bin_dir);

// Starts the server and waits until it accepts connections; null (with *error) on failure.
std::unique_ptr<Way> MakeKivWay(const KivServerSettings& settings, std::string* error);

}  // namespace kivbench

#endif  // KIV_BENCH_KIV_WAY_H_
