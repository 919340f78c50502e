// ConfigCheck: reads the three settings files of a configuration directory (kiv5.ini,
// kivdao.ini, netlnk2.ini) the way the server, the engine library and the transport read them,
// and tells what each key would be and what is wrong with it.
//
// Each file is read by its own component, which falls back to a default for a value it cannot
// use, silently: "Port=74o7" would listen on 7405. This module knows every key of the three
// files, their kinds and ranges, and turns each such fallback into a problem that names the
// file, its line, the key and the value:
//  - an error: a value that cannot be used at all (not a number, not one of the words, an
//    address or allow-list that does not parse, a code page iconv does not know, a directory
//    that does not exist). The server refuses to start with one;
//  - a warning: a value that is used but not as written (outside its range, so taken as the
//    nearest bound), a key or section none of the components reads (a misspelt name), a key
//    given twice (the first counts), a file that is absent (the defaults are used).
// Pure apart from reading the files and looking at the file system; any thread.
#ifndef KIV_SERVER_CORE_CONFIG_CHECK_H_
#define KIV_SERVER_CORE_CONFIG_CHECK_H_

#include <string>
#include <vector>

namespace kiv::config {

struct Problem {
  bool error = false;  // false: a warning
  // A value that cannot be read at all: the server refuses to start with it. A file or directory
  // that is missing is an error too but does not stop the start here: the start then fails on it
  // with its own numbered error, in the error log.
  bool stops_start = false;
  std::string text;  // "/etc/kiv5/netlnk2.ini:3: [Listen] Port=74o7: not a whole number; ..."
  bool absent_file = false;  // the warning that a file is absent (its defaults are used)
};

// One key as the component would use it.
struct Setting {
  std::string file;  // the file's name ("kiv5.ini")
  std::string section;
  std::string key;
  std::string value;       // the value in force (paths resolved)
  bool from_file = false;  // false: the default
};

struct Report {
  std::vector<std::string> files;  // "<path>: read" or "<path>: absent, the defaults are used"
  std::vector<Setting> settings;
  std::vector<Problem> problems;
  bool HasErrors() const;
  bool StopsStart() const;
};

// The problems a start tells the operator about, in the report's order: every value that stops
// the start and every warning but an absent file. A missing file or directory is left out: the
// start fails on it with its own numbered error, in the error log.
std::vector<Problem> StartProblems(const Report& report);

// Checks the files in `config_dir` (ending in "/"); relative paths in them are taken from
// `program_dir` (ending in "/"), as the components take them.
Report Check(const std::string& config_dir, const std::string& program_dir);

}  // namespace kiv::config

#endif  // KIV_SERVER_CORE_CONFIG_CHECK_H_
