/*
 * Checks the three configuration files against a table of known keys and gathers the outcome in a
 * Report. Check takes the files in table order; for each, CheckFile reads the file, looks through
 * its entries for unknown and repeated keys, then passes the value of each known key, written or
 * default, to Judge. Judge gives back the value in force and, where there is one, a reason or a
 * warning, which CheckFile turns into problems with their place in the file. The Report methods
 * and StartProblems then sort those problems by two marks: whether one is an error, and whether it
 * stops the start.
 */
#include "server/core/config_check.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <string_view>

#include "shared/ini_file.h"
#include "shared/sys.h"
#include "transport/allow_list.h"

namespace kiv::config {

namespace {

// Selects the branch of Judge that tests the value. A kind also decides what a bad value leads to:
// the default, the nearest bound, or no usable value at all.
enum class Kind {
  kText,      // any text
  kFile,      // a path to a file that must exist (a library, the catalogue)
  kLog,       // a path to a file whose directory must exist (written by name for every line)
  kDatabase,  // the database file: its directory must exist (the file is created when missing)
  kDir,       // a directory that must exist; empty allowed
  kInteger,   // a decimal integer; outside lo..hi it is taken as the nearest bound
  kCount,     // a decimal integer of at least lo; below it the default is used
  kBool,      // an integer, on when not 0
  kWords,     // one of `words`, in any case
  kRegion,    // one of `words`, in any case; another value fails every open of a database
  kCodePage,  // a name iconv knows
  kAddress,   // an IPv4 or IPv6 address
  kAllow,     // the transport's allow-list
  kPort,      // 0 .. 65535
};

// One known key. `def` is judged just as a written value is, so it has to pass its own kind's
// test. `lo` and `hi` count for kInteger, `lo` alone for kCount, and `words` for kWords and
// kRegion; the other kinds ignore them.
struct Key {
  const char* section;
  const char* key;
  Kind kind;
  const char* def;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::vector<std::string_view> words = {};
};

// One file with the keys it may hold. A section can have both listed and free keys: Param and
// Count of [Test] are judged, while its other keys are accepted unread.
struct FileSpec {
  const char* name;
  std::vector<Key> keys;
  // Sections whose keys are free (the self-test lists: Param, Count and q1, q2, ...).
  std::vector<const char*> free_sections = {};
};

// Built at the first call and shared afterwards. The order here is the order of the report's
// settings. INT32_MIN and INT32_MAX as bounds let through whatever a 32-bit integer holds. Keys
// such as PortFile, Certificate and Users are kLog too: they may be empty, and otherwise only
// their directory has to exist.
const std::vector<FileSpec>& Specs() {
  static const std::vector<FileSpec> specs = {
      {"kiv5.ini",
       {
           {"login", "DB", Kind::kDatabase, ""},
           {"Sets", "Net", Kind::kBool, "1"},
           // Any level but 0 and 2 works as 1: not bounded.
           {"Sets", "SaveLog", Kind::kInteger, "1", INT32_MIN, INT32_MAX},
           {"Sets", "SaveUserLog", Kind::kInteger, "0", INT32_MIN, INT32_MAX},
           {"Sets", "SaveLogError", Kind::kBool, "1"},
           {"Sets", "SuppressMsg", Kind::kBool, "1"},
           {"Sets", "ErrorLogTime", Kind::kBool, "0"},
           {"Paths", "Srv", Kind::kDir, ""},
           {"Files", "DBLib", Kind::kFile, "kivdao.so"},
           {"Files", "Trpt", Kind::kFile, "netlnk2.so"},
           {"Files", "Error", Kind::kFile, "kiv5err.ini"},
           {"Files", "Log", Kind::kLog, "kiv5.log"},
           {"Files", "ULog", Kind::kLog, "kiv5user.log"},
           {"Files", "ELog", Kind::kLog, "kiv5err.log"},
           {"Pipeline", "WorkerSpin", Kind::kInteger, "100", 0, 10000},
           {"Pipeline", "GroupCommit", Kind::kInteger, "64", 0, 1024},
           // 0 (or less): one worker process per processor.
           {"Pipeline", "Processes", Kind::kInteger, "1", INT32_MIN, 64},
           {"Replies", "EngineReason", Kind::kBool, "1"},
           {"Replies", "RowsChanged", Kind::kBool, "0"},
           {"comments", "DB", Kind::kText, ""},
           {"Limits", "MaxQueued", Kind::kCount, "65536", 0},
           {"Limits", "MaxQueuedBytes", Kind::kCount, "67108864", 0},
           {"Backup", "Remote", Kind::kBool, "0"},
           {"Backup", "Dir", Kind::kDir, ""},
           {"Backup", "Keep", Kind::kCount, "7", 0},
           {"Status", "Listen", Kind::kBool, "0"},
           {"Status", "Address", Kind::kAddress, "127.0.0.1"},
           {"Status", "Port", Kind::kPort, "7406"},
           {"Status", "PortFile", Kind::kLog, ""},
           // The self-test lists (their items q1, q2, ... are free names).
           {"Test", "Param", Kind::kInteger, "0", INT32_MIN, INT32_MAX},
           {"Test", "Count", Kind::kInteger, "0", INT32_MIN, INT32_MAX},
           {"ETests", "Param", Kind::kInteger, "0", INT32_MIN, INT32_MAX},
           {"ETests", "Count", Kind::kInteger, "0", INT32_MIN, INT32_MAX},
       },
       {"Test", "ETests"}},
      {"kivdao.ini",
       {
           {"Engine", "CodePage", Kind::kCodePage, "UTF-8"},
           {"Engine",
            "Synchronous",
            Kind::kWords,
            "FULL",
            0,
            0,
            {"OFF", "NORMAL", "FULL", "EXTRA"}},
           {"Engine", "BusyTimeout", Kind::kCount, "5000", 0},
           {"Engine", "Dialect", Kind::kWords, "Jet", 0, 0, {"Jet", "None"}},
           {"Engine", "ConnectionCache", Kind::kBool, "1"},
           {"Engine", "WriterLock", Kind::kBool, "1"},
           // Default: on with Dialect=Jet, off with Dialect=None.
           {"Engine", "ForeignKeys", Kind::kBool, "1"},
           {"Engine", "TimeLimit", Kind::kCount, "30", 0},
           {"Engine", "AttachDir", Kind::kDir, ""},
           {"Engine", "MaxRows", Kind::kCount, "1000000", 0},
           {"Engine", "MaxResultBytes", Kind::kCount, "67108864", 0},
           {"Engine", "Regional", Kind::kRegion, "en-US", 0, 0, {"en-US", "de-DE"}},
           {"Log", "File", Kind::kLog, "daomsg.log"},
       }},
      {"netlnk2.ini",
       {
           {"Listen", "Address", Kind::kAddress, "127.0.0.1"},
           {"Listen", "Port", Kind::kPort, "7405"},
           {"Listen", "PortFile", Kind::kLog, ""},
           {"Listen", "Allow", Kind::kAllow, "127.0.0.0/8, ::1"},
           {"Listen", "AllowUnprotected", Kind::kBool, "0"},
           {"Listen", "ReusePort", Kind::kBool, "0"},
           // The defaults of Mode and Required depend on Address: off and nobody on loopback,
           // required and everybody beyond it.
           {"TLS", "Mode", Kind::kWords, "", 0, 0, {"off", "optional", "required"}},
           {"TLS", "Certificate", Kind::kLog, ""},
           {"TLS", "Key", Kind::kLog, ""},
           {"TLS", "ClientCA", Kind::kLog, ""},
           {"Login", "Users", Kind::kLog, ""},
           {"Login", "Required", Kind::kText, ""},
           {"Login", "PasswordFrom", Kind::kText, "*"},
           {"Login", "CertificateFrom", Kind::kText, "*"},
           {"Login", "FailDelay", Kind::kInteger, "1", 1, 60},
           {"Login", "FailDelayMax", Kind::kInteger, "30", 1, 600},
           {"Limits", "MaxFrame", Kind::kInteger, "1048576", 16, 64 << 20},
           {"Limits", "MaxConnections", Kind::kInteger, "4096", 1, 65535},
           {"Limits", "MaxPerAddress", Kind::kInteger, "64", 0, 65535},
           {"Limits", "MaxInFlight", Kind::kInteger, "64", 1, 4096},
           {"Limits", "MaxUnsentBytes", Kind::kInteger, "8388608", 64 << 10, 1 << 30},
           {"Limits", "IdleTimeout", Kind::kInteger, "300", 0, 86400},
           {"Limits", "FirstFrameTimeout", Kind::kInteger, "10", 0, 3600},
           {"Limits", "FrameTimeout", Kind::kInteger, "10", 0, 3600},
           {"Limits", "WriteTimeout", Kind::kInteger, "30", 0, 86400},
           {"Limits", "Threads", Kind::kInteger, "2", 1, 16},
           {"Log", "File", Kind::kLog, "netlnk2.log"},
       }},
  };
  return specs;
}

// Folds ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 text, have
// to match exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The comparison used for sections, keys and word values alike, so "[LOGIN] db" finds login/DB.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as absent.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Regular files only, reached directly or through a link; a directory or a device of that name
// does not count.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/var/log/a.log" gives "/var/log", "/a.log" gives "/" (cutting at the slash would leave
// nothing), and a bare "a.log" gives ".".
std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why `value` cannot be used as `key` (empty when it can); *used receives the value in force.
// *warning is set for a value that is used, but not as written; *missing when the reason is a
// file or directory that is not there.
std::string Judge(const Key& key, const std::string& value, const std::string& base,
                  std::string* used, std::string* warning, bool* missing) {
  *used = value;
  *missing = false;
  // *used starts as the value as written; a case changes it only where something else is in force,
  // such as a resolved path, the default or a bound.
  switch (key.kind) {
    case Kind::kText:
      return {};
    case Kind::kFile:
    case Kind::kLog:
    case Kind::kDatabase:
    case Kind::kDir: {
      // Tested before the path is resolved, since joining an empty value to the base would no
      // longer look empty. Only kFile needs a name; for the others empty is a valid setting.
      if (value.empty()) {
        if (key.kind == Kind::kFile) return "empty; a file name is needed";
        return {};
      }
      if (key.kind == Kind::kDatabase &&
          (value.find("://") != std::string::npos || value.find('=') != std::string::npos)) {
        *used = value;  // a server engine's connection string (kivpg.so), no file of ours
        return {};
      }
      *used = kiv::sys::ResolvePath(value, base);
      *missing = true;
      // *missing is already true here, so the returns below mark their reason as an absent path;
      // it is cleared only when the path passes. CheckFile reports such a reason as an error that
      // does not stop the start.
      if (key.kind == Kind::kFile && !IsFile(*used)) return "the file " + *used + " does not exist";
      if (key.kind == Kind::kDir && !IsDirectory(*used))
        return "the directory " + *used + " does not exist";
      // The file itself may be absent; only its directory is tested. For "logs/kiv5.log" that is
      // "logs" under the base.
      if ((key.kind == Kind::kLog || key.kind == Kind::kDatabase) &&
          !IsDirectory(DirectoryOf(*used)))
        return "the directory " + DirectoryOf(*used) + " does not exist";
      *missing = false;
      return {};
    }
    case Kind::kInteger:
    case Kind::kCount:
    case Kind::kBool:
    case Kind::kPort: {
      std::int32_t n = 0;
      // Text that is no integer puts the default in force for the four number kinds, and is an
      // error for each of them.
      if (!kiv::IniFile::ParseInteger(value, &n)) {
        *used = key.def;
        // The wording is narrower than the test: for kBool any integer passes, so 2 is accepted
        // and counts as on.
        std::string why = key.kind == Kind::kBool ? "not 0 or 1" : "not a whole number";
        return why + "; the default " + key.def + " would be used";
      }
      *used = std::to_string(n);
      // No default steps in for a port out of range: with 70000, *used stays 70000 and the reason
      // is returned.
      if (key.kind == Kind::kPort && (n < 0 || n > 65535))
        return "not a port number (0 to 65535); the transport would not start";
      // Replaced by the default, not raised to the bound: Keep=-1 gives 7, not 0. There is no
      // upper bound for this kind, so `hi` is not looked at.
      if (key.kind == Kind::kCount && n < key.lo) {
        *used = key.def;
        return "below " + std::to_string(key.lo) + "; the default " + key.def + " would be used";
      }
      // A warning and not a reason, because the value still works once clamped: FailDelay=90 is
      // taken as 60 and FailDelay=0 as 1. The template argument is spelled out because `n` is 32
      // bits wide and the bounds are 64.
      if (key.kind == Kind::kInteger && (n < key.lo || n > key.hi)) {
        *used = std::to_string(std::clamp<std::int64_t>(n, key.lo, key.hi));
        *warning = "outside " + std::to_string(key.lo) + " to " + std::to_string(key.hi) +
                   "; taken as " + *used;
      }
      return {};
    }
    case Kind::kWords:
      // Applies to TLS/Mode, whose default is empty. For a key with a word as its default, an
      // empty value goes on to the list and is refused.
      if (value.empty() && key.def[0] == '\0') return {};  // a default that another key decides
      // On a match *used takes the table's spelling, so "full" is reported as "FULL".
      for (std::string_view w : key.words)
        if (SameName(w, value)) {
          *used = std::string(w);
          return {};
        }
      {
        *used = key.def;
        std::string list;
        // Joins the words for the message, with the separator before each word but the first:
        // "Jet, None".
        for (std::string_view w : key.words) list += (list.empty() ? "" : ", ") + std::string(w);
        return "not one of " + list + "; " + key.def + " would be used";
      }
    case Kind::kRegion: {
      // Unlike kWords, an empty value quietly means the default here.
      if (value.empty()) {
        *used = key.def;
        return {};
      }
      std::string list;
      for (std::string_view w : key.words) {
        // The list for the message grows in the same loop, and is complete only when no word has
        // matched.
        if (SameName(w, value)) {
          *used = std::string(w);
          return {};
        }
        list += (list.empty() ? "" : ", ") + std::string(w);
      }
      // *used keeps the unknown text, since no default takes its place.
      return "not one of " + list + "; no database can be opened";
    }
    case Kind::kCodePage: {
      if (value.empty()) {
        *used = key.def;
        return {};
      }
      // Opening a conversion to UTF-8 is the test itself: iconv_open returns (iconv_t)-1 for a
      // name it does not support. A descriptor that did open has to be closed again, or each check
      // would leak one.
      iconv_t cd = iconv_open("UTF-8", value.c_str());
      if (cd == reinterpret_cast<iconv_t>(-1)) {
        *used = key.def;
        return "not a code page this system knows; " + std::string(key.def) + " would be used";
      }
      iconv_close(cd);
      return {};
    }
    case Kind::kAddress: {
      unsigned char buf[16];
      // inet_pton takes numeric addresses only, so a host name such as "localhost" is refused. The
      // 16 bytes of `buf` are the size of an IPv6 address; the parsed bytes are not used.
      if (::inet_pton(AF_INET, value.c_str(), buf) == 1 ||
          ::inet_pton(AF_INET6, value.c_str(), buf) == 1)
        return {};
      return "not an IPv4 or IPv6 address; the transport would not start";
    }
    case Kind::kAllow: {
      // Parsed into a list that is then dropped; only the success and the parser's reason are
      // wanted.
      kiv::net::AllowList list;
      std::string why;
      if (!list.Parse(value, &why)) return why + "; the transport would not start";
      return {};
    }
  }
  // No listed kind gets here, as every case returns. A kind added without a case would be accepted
  // as written.
  return {};
}

// True for [Test] and [ETests] of kiv5.ini; the other two files have no free sections.
bool FreeKey(const FileSpec& spec, const std::string& section) {
  for (const char* s : spec.free_sections)
    if (SameName(s, section)) return true;
  return false;
}

// Adds one file's state, settings and problems to the report. `config_dir` has to end with "/",
// because the file name is appended as it is. A file that is absent or cannot be read does not end
// the check: its keys are still judged.
void CheckFile(const FileSpec& spec, const std::string& config_dir, const std::string& program_dir,
               Report* report) {
  const std::string path = config_dir + spec.name;
  kiv::IniFile ini(path);
  const bool read = ini.Load();
  if (read) {
    report->files.push_back(path + ": read");
  } else if (kiv::sys::FileExists(path)) {
    // Telling this apart from an absent file matters: here settings someone wrote would be
    // ignored, so it is an error that stops the start.
    report->files.push_back(path + ": cannot be read");
    report->problems.push_back({true, true, path + ": the file exists but cannot be read"});
  } else {
    report->files.push_back(path + ": absent, the defaults are used");
    // The last mark says that the file is absent, which lets StartProblems leave this note out.
    report->problems.push_back(
        {false, false, path + ": absent; every key of it has its default", true});
  }

  // Where a relative path lies: the program's directory; without the network, the server
  // directory for the engine library and the catalogue.
  const bool net = [&] {
    // Only a Net in kiv5.ini that parses as 0 turns the network off. A missing or unreadable
    // number leaves it on, and for the other two files the result is always true.
    std::int32_t n = 1;
    return !(SameName(spec.name, "kiv5.ini") &&
             kiv::IniFile::ParseInteger(ini.ReadString("Sets", "Net", "1"), &n) && n == 0);
  }();
  // Used below for DBLib and Error only, and only without the network; an empty Srv falls back to
  // the program directory.
  std::string srv = ini.ReadString("Paths", "Srv", "");
  if (srv.empty()) srv = program_dir;
  if (srv.back() != '/') srv += '/';

  const std::vector<kiv::IniFile::Entry> entries = ini.Entries();
  auto where = [&](const kiv::IniFile::Entry& e) {
    return path + ":" + std::to_string(e.line) + ": [" + e.section + "] " + e.key + "=" + e.value;
  };
  // Unknown sections and keys, and keys given twice.
  std::set<std::string> seen;
  // The id is section and key folded to lower case, so "DB" and "db" in one section are the same
  // key. The line break between them keeps section "ab" with key "c" apart from section "a" with
  // key "bc".
  for (const auto& e : entries) {
    std::string id;
    for (char c : e.section + "\n" + e.key) id += Fold(c);
    // Comes before the test for free sections, so a second q1 in [Test] is reported too. The
    // `continue` spares a repeated unknown key a second message.
    if (!seen.insert(id).second) {
      report->problems.push_back({false, false,
                                  where(e) + ": given before in its section; this one is "
                                             "not read"});
      continue;
    }
    if (FreeKey(spec, e.section)) continue;
    bool section_known = false, key_known = false;
    // Goes through all keys, as two facts are wanted: whether the section exists and whether the
    // key does. They choose between the two messages below.
    for (const Key& k : spec.keys) {
      if (!SameName(k.section, e.section)) continue;
      section_known = true;
      if (SameName(k.key, e.key)) key_known = true;
    }
    if (!key_known) {
      report->problems.push_back(
          {false, false,
           where(e) + (section_known ? ": no such key in this section; it is not read"
                                     : ": no such section in this file; it is not read")});
    }
  }

  // Goes by the table, not by the file, so keys nobody wrote are covered as well: a default
  // library that is missing from its directory is reported like a written one.
  for (const Key& k : spec.keys) {
    // Without the network the transport is neither judged nor listed among the settings.
    if (!net && SameName(k.key, "Trpt")) continue;
    const bool from_file = ini.ValueExists(k.section, k.key);
    const std::string value = from_file ? ini.ReadString(k.section, k.key, k.def) : k.def;
    const bool in_srv = !net && (SameName(k.key, "DBLib") || SameName(k.key, "Error"));
    std::string used, warning;
    bool missing = false;
    std::string why = Judge(k, value, in_srv ? srv : program_dir, &used, &warning, &missing);
    // Recorded before the problems are looked at, so a refused value is listed as well, with what
    // Judge put in force.
    report->settings.push_back({spec.name, k.section, k.key, used, from_file});
    if (why.empty() && warning.empty()) continue;
    std::string at = path;
    // Stops at the first match, the entry that counts when a key is given twice, so the message
    // names the right line.
    for (const auto& e : entries)
      if (SameName(e.section, k.section) && SameName(e.key, k.key)) {
        at = where(e);
        break;
      }
    // No line of the file can be named for a default, so the path is followed by section, key and
    // default value instead.
    if (!from_file)
      at += ": [" + std::string(k.section) + "] " + k.key + " (default " + k.def + ")";
    // Each reason is an error, but an absent path does not stop the start. BusyTimeout=-1 does
    // stop it, although a default exists; a clamped number is only a warning.
    if (!why.empty()) report->problems.push_back({true, !missing, at + ": " + why});
    if (!warning.empty()) report->problems.push_back({false, false, at + ": " + warning});
  }
}

}  // namespace

// Counts absent paths too, so it can be true while StopsStart is false.
bool Report::HasErrors() const {
  for (const Problem& p : problems)
    if (p.error) return true;
  return false;
}

// True for a file that cannot be read and for a refused value, except where the reason is an
// absent file or directory.
bool Report::StopsStart() const {
  for (const Problem& p : problems)
    if (p.stops_start) return true;
  return false;
}

// Picks the problems worth showing at a start, in the report's order: errors that stop it, and
// warnings other than the note on an absent file. Errors over absent paths are left out here and
// remain in the full report.
std::vector<Problem> StartProblems(const Report& report) {
  std::vector<Problem> shown;
  for (const Problem& p : report.problems) {
    if (p.error ? p.stops_start : !p.absent_file) shown.push_back(p);
  }
  return shown;
}

// Both directories are passed on unchanged. The files are checked independently, so a bad one does
// not keep the later ones from being checked.
Report Check(const std::string& config_dir, const std::string& program_dir) {
  Report report;
  for (const FileSpec& spec : Specs()) CheckFile(spec, config_dir, program_dir, &report);
  return report;
}

}  // namespace kiv::config
