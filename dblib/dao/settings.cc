#include "dblib/dao/settings.h"

#include <iconv.h>
#include <sys/stat.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "dblib/dao/variant.h"
#include "shared/ini_file.h"
#include "shared/sys.h"

namespace dao {
namespace {

std::mutex g_mu;
Settings g_current;
// Whether the current code page is UTF-8: read for every text without taking the lock.
std::atomic<bool> g_utf8{true};

std::string CurrentCodePage() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_current.code_page;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// One iconv descriptor per direction, kept per thread for the code page it was made for.
struct Converter {
  std::string code_page;
  bool to_utf8 = false;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

// Reopens the descriptor only when none is open or the code page has changed. The direction is not
// compared, so one Converter must serve one direction only.
std::string Convert(Converter& conv, const std::string& code_page, bool to_utf8,
                    std::string_view in) {
  if (conv.cd == reinterpret_cast<iconv_t>(-1) || conv.code_page != code_page) {
    if (conv.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(conv.cd);
    conv.code_page = code_page;
    conv.cd =
        to_utf8 ? iconv_open("UTF-8", code_page.c_str()) : iconv_open(code_page.c_str(), "UTF-8");
    if (conv.cd == reinterpret_cast<iconv_t>(-1)) throw Error("Unknown code page " + code_page);
  }
  // Resets the conversion state, which an earlier call that threw may have left in the middle of a
  // text.
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  while (src_left > 0) {
    std::size_t r = iconv(conv.cd, &src, &src_left, &dst, &dst_left);
    if (r == static_cast<std::size_t>(-1)) {
      // The output is full. resize may move the buffer, so dst is rebuilt from the count of bytes
      // written; src already stands at the first unconverted byte.
      if (errno == E2BIG) {
        std::size_t used = out.size() - dst_left;
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      throw Error("Text cannot be converted between " + code_page + " and UTF-8");
    }
    // A positive result counts characters converted irreversibly, so the text is refused rather
    // than returned altered.
    if (r != 0) throw Error("Text cannot be converted between " + code_page + " and UTF-8");
  }
  out.resize(out.size() - dst_left);
  return out;
}

thread_local Converter t_from;
thread_local Converter t_to;

}  // namespace

bool Settings::Utf8() const {
  return EqualNoCase(code_page, "UTF-8") || EqualNoCase(code_page, "UTF8");
}

Settings LoadSettings(const std::string& path) {
  Settings s;
  const std::string base = kiv::sys::ProgramDir();
  s.message_log = base + "daomsg.log";
  kiv::IniFile ini(path);
  if (!ini.Load()) return s;
  std::string log = ini.ReadString("Log", "File", "daomsg.log");
  s.message_log = log.empty() ? std::string() : kiv::sys::ResolvePath(log, base);
  std::string cp = ini.ReadString("Engine", "CodePage", s.code_page);
  if (!cp.empty()) {
    iconv_t cd = iconv_open("UTF-8", cp.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(cd);
      s.code_page = cp;
    }
  }
  std::string sync = ini.ReadString("Engine", "Synchronous", s.synchronous);
  for (const char* v : {"OFF", "NORMAL", "FULL", "EXTRA"})
    if (EqualNoCase(sync, v)) s.synchronous = v;
  std::int32_t busy = ini.ReadInteger("Engine", "BusyTimeout", s.busy_timeout_ms);
  if (busy >= 0) s.busy_timeout_ms = busy;
  std::string dialect = ini.ReadString("Engine", "Dialect", "Jet");
  if (EqualNoCase(dialect, "None")) s.jet_dialect = false;
  s.foreign_keys = ini.ReadBool("Engine", "ForeignKeys", s.jet_dialect);
  s.connection_cache = ini.ReadBool("Engine", "ConnectionCache", true);
  s.writer_lock = ini.ReadBool("Engine", "WriterLock", true);
  std::int32_t limit = ini.ReadInteger("Engine", "TimeLimit", s.time_limit_s);
  if (limit >= 0) s.time_limit_s = limit;
  std::string dir = ini.ReadString("Engine", "AttachDir", "");
  if (!dir.empty() && dir.front() != '/') dir = kiv::sys::ProgramDir() + dir;
  s.attach_dir = dir;
  std::int32_t rows = ini.ReadInteger("Engine", "MaxRows", s.max_rows);
  if (rows >= 0) s.max_rows = rows;
  std::int32_t bytes = ini.ReadInteger("Engine", "MaxResultBytes", s.max_result_bytes);
  if (bytes >= 0) s.max_result_bytes = bytes;
  // Kept as written: an unknown region is refused where a database is opened, never replaced
  // by the default, under which texts of numbers and dates would be read otherwise than meant.
  std::string regional = ini.ReadString("Engine", "Regional", s.regional);
  if (!regional.empty()) s.regional = regional;
  return s;
}

std::string Settings::Key() const {
  return code_page + "|" + synchronous + "|" + std::to_string(busy_timeout_ms) + "|" +
         (jet_dialect ? "J" : "N") + (connection_cache ? "C" : "-") + (foreign_keys ? "F" : "-") +
         (writer_lock ? "W" : "-") + "|" + std::to_string(time_limit_s) + "|" +
         std::to_string(max_rows) + "|" + std::to_string(max_result_bytes) + "|" + attach_dir +
         "|" + message_log + "|" + regional;
}

std::string SettingsPath() { return kiv::sys::ConfigDir() + "kivdao.ini"; }

std::string MessageLogPath() { return ProgramSettings()->settings.message_log; }

namespace {

// What ProgramSettings last saw of kivdao.ini.
struct KeptFile {
  std::mutex mu;
  std::shared_ptr<const FileSettings> current;
  std::string path;
  bool exists = false;
  struct stat st {};
  std::string bytes;           // the file's content when it was read
  struct timespec checked {};  // when the content was last read or compared
  // Watches the path since just before the file was last read: while it has no notice, nothing
  // happened to the file and the kept settings hold without a look at it.
  kiv::sys::PathWatch watch;
};

KeptFile& Kept() {
  static KeptFile kept;
  return kept;
}

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct timespec Now() {
  struct timespec ts {};
  kiv::sys::Api().clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// True when a later write of the file would show in its times: the content was looked at more
// than a second after the last change the times record (file system clocks may run up to a tick
// behind, and some keep whole seconds only).
bool TimesTell(const KeptFile& k) {
  time_t last = std::max(k.st.st_mtim.tv_sec, k.st.st_ctim.tv_sec);
  return k.checked.tv_sec > last + 1;
}

}  // namespace

// 1. No notice of the watch on the kept path since the file was read: the kept settings hold.
// 2. Otherwise (a notice, or no watch) stat the file at the kept path: the same answer as last
//    time (missing again, or the same size and times), and the times tell a later write: the
//    kept settings hold.
// 3. The same answer but a recent change: the bytes are read and compared; equal bytes hold.
// 4. Otherwise the program's path is resolved again, the watch set on the path and the file
//    read again; the generation moves on when the settings or the directory differ from the
//    kept ones.
std::shared_ptr<const FileSettings> ProgramSettings() {
  KeptFile& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  if (k.current != nullptr) {
    if (k.watch.Watching()) {
      if (!k.watch.Changed()) return k.current;
      // Armed again before the look, so that a change after it is noticed whatever the notice
      // was about (a directory on the way may now be another).
      k.watch.Set(k.path);
    }
    struct stat st {};
    bool exists = ::stat(k.path.c_str(), &st) == 0;
    if (!exists && !k.exists) return k.current;
    if (exists && k.exists && SameStat(st, k.st)) {
      if (TimesTell(k)) return k.current;
      std::string bytes;
      if (kiv::sys::ReadFile(k.path, &bytes) && bytes == k.bytes) {
        k.checked = Now();
        return k.current;
      }
    }
  }
  auto made = std::make_shared<FileSettings>();
  made->program_dir = kiv::sys::ProgramDir();
  std::string path = SettingsPath();
  k.watch.Set(path);
  k.checked = Now();
  k.exists = ::stat(path.c_str(), &k.st) == 0;
  if (!k.exists || !kiv::sys::ReadFile(path, &k.bytes)) k.bytes.clear();
  made->settings = LoadSettings(path);
  k.path = path;
  if (k.current != nullptr && k.current->program_dir == made->program_dir &&
      k.current->settings.Key() == made->settings.Key())
    return k.current;
  made->generation = k.current != nullptr ? k.current->generation + 1 : 1;
  k.current = std::move(made);
  return k.current;
}

void SetCurrentSettings(const Settings& s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_current = s;
  // Written under the same lock, so that two setters cannot leave the flag disagreeing with
  // g_current.
  g_utf8.store(s.Utf8());
}

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_current;
}

std::string FromAnsi(std::string_view ansi) {
  if (g_utf8.load(std::memory_order_relaxed)) return std::string(ansi);
  return Convert(t_from, CurrentCodePage(), true, ansi);
}

std::string ToAnsi(std::string_view utf8) {
  if (g_utf8.load(std::memory_order_relaxed)) return std::string(utf8);
  return Convert(t_to, CurrentCodePage(), false, utf8);
}

std::string_view ToAnsiView(std::string_view utf8, std::string* scratch) {
  if (g_utf8.load(std::memory_order_relaxed)) return utf8;
  *scratch = Convert(t_to, CurrentCodePage(), false, utf8);
  return *scratch;
}

std::string LowerUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t k = 0;
  while (k < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[k]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++k;
      continue;
    }
    if ((c & 0xE0) == 0xC0 && k + 1 < in.size()) {
      // D0 A0 decodes to 0x420, becomes 0x440 and is written as D1 80: the lead byte can change,
      // the length does not.
      std::uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[k + 1]) & 0x3Fu);
      // 0xD7 is the multiplication sign and has no lower case. 0x400 to 0x40F lie 0x50 below their
      // small letters, so D0 81 becomes D1 91.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x410 && cp <= 0x42F))
        cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F)
        cp += 0x50;
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      k += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++k;
  }
  return out;
}

}  // namespace dao
