// pg_settings: the settings of the PostgreSQL engine library (kivpg.ini in the configuration
// directory) and the reading of the database path of kiv5.ini as a libpq connection string.
//
// kivpg.ini, section [Engine], every key optional:
//   CodePage        text encoding of the callers: UTF-8 (default) or an 8-bit code page such as
//                   CP1251; PostgreSQL converts between it and the database (client_encoding)
//   TimeLimit       seconds one statement may run (statement_timeout; 30, 0: no limit)
//   MaxRows         most rows a read may return (1000000; 0: no limit)
//   MaxResultBytes  most bytes a read's rows may take in its reply (64 MiB; 0: no limit)
//   ConnectTimeout  seconds a connection attempt may take, unless the path sets connect_timeout
//                   (10)
//   Dialect         None (default): texts are PostgreSQL's SQL; Jet: queries and edits in the
//                   Access dialect are translated (docs/postgresql.md)
// kivpg.ini, section [Log]:
//   File            the engine's message log (SQLmsg.log; a relative path is taken from the
//                   library's directory; empty: no log)
// Pure functions apart from LoadPgSettings, which reads the file; any thread.
#ifndef KIV_DBLIB_PG_PG_SETTINGS_H_
#define KIV_DBLIB_PG_PG_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kivpg {

struct PgSettings {
  std::string code_page = "UTF-8";
  // The client_encoding name PostgreSQL knows for code_page; empty when it knows none.
  std::string client_encoding = "UTF8";
  std::int32_t time_limit_s = 30;
  std::int32_t max_rows = 1000000;
  std::int32_t max_result_bytes = 64 << 20;
  std::int32_t connect_timeout_s = 10;
  bool jet_dialect = false;
  // The message log as configured ([Log] File), not resolved.
  std::string message_log = "SQLmsg.log";

  // Every value in one text: equal texts for equal settings.
  std::string Key() const;
};

// Reads `path` (a missing file gives all defaults; a value out of range that key's default).
PgSettings LoadPgSettings(const std::string& path);

// The PostgreSQL client_encoding name of a code page name (UTF-8, CP1251, WIN1251, KOI8-R,
// ISO-8859-5, ...; any case); empty when PostgreSQL has no such encoding.
std::string ClientEncodingOf(std::string_view code_page);

// The connection string that the server's database path holds. The server takes a path not
// beginning with "/" as relative to its program directory and puts `program_dir` before it;
// a path that is such a prefix followed by a URI (postgres:// or postgresql://) or by a
// key=value string gets the prefix removed. Anything else comes back unchanged.
std::string ConnInfoOfPath(std::string_view path, std::string_view program_dir);

}  // namespace kivpg

#endif  // KIV_DBLIB_PG_PG_SETTINGS_H_
