// settings: the engine layer's own settings (kivdao.ini in the configuration directory: beside
// the program, or the directory kiv5 was given with --config, see kiv::sys::ConfigDir) and the
// code page conversion of texts between the library's 8-bit callers and the UTF-8 database.
//
// kivdao.ini, section [Engine], every key optional:
//   CodePage      text encoding of the callers; UTF-8 (default) passes bytes unchanged, any other
//                 iconv name (CP1251, ...) converts both ways
//   Synchronous   SQLite durability: OFF, NORMAL, FULL (default) or EXTRA
//   BusyTimeout   milliseconds a request waits for a lock held by another connection (5000)
//   Dialect       Jet (default): texts go through the Access dialect; None: texts untouched
//   ForeignKeys   1 (the default with Dialect=Jet): relationships (FOREIGN KEY, REFERENCES) are
//                 enforced; 0 (the default with Dialect=None): stored only
//   ConnectionCache  1 (default) keeps a closed connection for the next open of the same file
//   TimeLimit     seconds a request may run before it is interrupted (30; 0: no limit)
//   AttachDir     directory whose database files a request may ATTACH (empty, the default: none;
//                 a relative path is taken from the program's directory)
//   MaxRows       most rows a read may return (1000000); 0: no limit
//   MaxResultBytes  most bytes a read's rows may take in its reply (64 MiB); 0: no limit
//   Regional      the forms of numbers and dates in texts: en-US (default) or de-DE; under any
//                 other value no database is opened (TDAOWorker::Open logs why; a connection
//                 opened otherwise fails with dao::Error)
// kivdao.ini, section [Log]:
//   File          the engine's message log (daomsg.log; a relative path is taken from the
//                 program's directory; empty: no log)
// The file is read again only when it changed (ProgramSettings); an Engine takes the settings
// when it is created, and they stay in force for every object it makes and for the conversions,
// until the next Engine takes them again. Calls may come from any thread; the current settings
// and the kept copy of the file are guarded by a lock.
#ifndef KIV_DBLIB_DAO_SETTINGS_H_
#define KIV_DBLIB_DAO_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dao {

struct Settings {
  std::string code_page = "UTF-8";
  std::string synchronous = "FULL";
  std::int32_t busy_timeout_ms = 5000;
  bool jet_dialect = true;
  bool foreign_keys = true;
  bool connection_cache = true;
  // Writers wait for one another on the lock file beside the database (writer_lock.h); off:
  // on SQLite's lock alone.
  bool writer_lock = true;
  std::int32_t time_limit_s = 30;
  // Absolute, as configured (not resolved); empty: ATTACH is refused.
  std::string attach_dir;
  std::int32_t max_rows = 1000000;
  std::int32_t max_result_bytes = 64 << 20;
  // As written in kivdao.ini; RegionOf tells the region or why there is none.
  std::string regional = "en-US";
  // The message log, resolved; empty: none.
  std::string message_log;

  bool Utf8() const;
  // Every value in one text: equal texts for equal settings.
  std::string Key() const;
};

// The settings of kivdao.ini beside the program, as ProgramSettings keeps them.
struct FileSettings {
  Settings settings;
  std::string program_dir;  // the program's directory with its trailing "/"
  // Changes whenever the settings or the program's directory change; the library's kept objects
  // are made again then.
  std::uint64_t generation = 0;
};

// Reads `path` (a missing or unreadable file gives all defaults; an unknown value of a key gives
// that key's default).
Settings LoadSettings(const std::string& path);

// The file the engine reads: kivdao.ini in the configuration directory.
std::string SettingsPath();

// The settings of kivdao.ini and the program's directory, kept between calls. Each call looks at
// the file with one stat: when it was changed, removed or created since it was read, the
// program's path is resolved again and the file read again. A file changed within the last two
// seconds is also compared by its bytes, because a rewrite of the same size within one tick of
// the file system's clock leaves its size and times as they were. Never null.
std::shared_ptr<const FileSettings> ProgramSettings();

// The message log's path as the current kivdao.ini sets it (Settings::message_log), from
// ProgramSettings. Any thread.
std::string MessageLogPath();

// Makes `s` the settings in force, and returns the settings in force.
void SetCurrentSettings(const Settings& s);
Settings CurrentSettings();

// Converts the callers' 8-bit text to UTF-8 and back, by the current CodePage. Raise dao::Error
// when a text cannot be converted (an invalid byte sequence, a character the code page lacks).
std::string FromAnsi(std::string_view ansi);
std::string ToAnsi(std::string_view utf8);
// As ToAnsi, without a copy when nothing is converted: the result is `utf8` itself, or the
// conversion kept in *scratch.
std::string_view ToAnsiView(std::string_view utf8, std::string* scratch);

// Lower case of a UTF-8 text for name comparisons: ASCII, Latin-1 and Cyrillic letters.
std::string LowerUtf8(std::string_view utf8);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_SETTINGS_H_
