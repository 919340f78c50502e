// settings: the engine layer's own settings (kivdao.ini beside the program) and the code page
// conversion of texts between the library's 8-bit callers and the UTF-8 database.
//
// kivdao.ini, section [Engine], every key optional:
//   CodePage      text encoding of the callers; UTF-8 (default) passes bytes unchanged, any other
//                 iconv name (CP1251, ...) converts both ways
//   Synchronous   SQLite durability: OFF, NORMAL, FULL (default) or EXTRA
//   BusyTimeout   milliseconds a request waits for a lock held by another connection (5000)
//   Dialect       Jet (default): texts go through the Access dialect; None: texts untouched
//   ConnectionCache  1 (default) keeps a closed connection for the next open of the same file
//   TimeLimit     seconds a request may run before it is interrupted (30; 0: no limit)
//   AttachDir     directory whose database files a request may ATTACH (empty, the default: none;
//                 a relative path is taken from the program's directory)
// The settings are read when an Engine is created and stay in force for every object it makes
// and for the conversions, until the next Engine reads them again. Calls may come from any
// thread; the current settings are guarded by a lock.
#ifndef KIV_DBLIB_DAO_SETTINGS_H_
#define KIV_DBLIB_DAO_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace dao {

struct Settings {
  std::string code_page = "UTF-8";
  std::string synchronous = "FULL";
  std::int32_t busy_timeout_ms = 5000;
  bool jet_dialect = true;
  bool connection_cache = true;
  std::int32_t time_limit_s = 30;
  // Absolute, as configured (not resolved); empty: ATTACH is refused.
  std::string attach_dir;

  bool Utf8() const;
};

// Reads `path` (a missing or unreadable file gives all defaults; an unknown value of a key gives
// that key's default).
Settings LoadSettings(const std::string& path);

// The file the engine reads: kivdao.ini in the running program's directory.
std::string SettingsPath();

// Makes `s` the settings in force, and returns the settings in force.
void SetCurrentSettings(const Settings& s);
Settings CurrentSettings();

// Converts the callers' 8-bit text to UTF-8 and back, by the current CodePage. Raise dao::Error
// when a text cannot be converted (an invalid byte sequence, a character the code page lacks).
std::string FromAnsi(std::string_view ansi);
std::string ToAnsi(std::string_view utf8);

// Lower case of a UTF-8 text for name comparisons: ASCII, Latin-1 and Cyrillic letters.
std::string LowerUtf8(std::string_view utf8);

}  // namespace dao

#endif  // KIV_DBLIB_DAO_SETTINGS_H_
