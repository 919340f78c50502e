/*
 * Reads the engine's settings from an ini file and turns loosely written names and paths into the
 * forms libpq takes. LoadPgSettings starts from the defaults and replaces a value only when the
 * file gives a usable one, passing the code page through ClientEncodingOf. The resulting Key is
 * what TPgLink::Open compares to decide whether its connection can be kept.
 */
#include "dblib/pg/pg_settings.h"

#include <cctype>

#include "shared/ini_file.h"

namespace kivpg {
namespace {

// Folds spellings together before a comparison: "iso-8859_5" becomes "ISO88595", so names compared
// with the result must be written without separators.
std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '-' || c == '_' || c == ' ') continue;  // "UTF-8", "utf_8", "ISO 8859 5"
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

bool LooksLikeConnInfo(std::string_view s) {
  return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0 ||
         s.find('=') != std::string_view::npos;
}

}  // namespace

// The line ends keep neighbouring numbers apart. A change of max_rows alone makes the link
// reconnect; message_log is not part of the key.
std::string PgSettings::Key() const {
  return code_page + "\n" + client_encoding + "\n" + std::to_string(time_limit_s) + "\n" +
         std::to_string(max_rows) + "\n" + std::to_string(max_result_bytes) + "\n" +
         std::to_string(connect_timeout_s) + "\n" + (jet_dialect ? "jet" : "none");
}

std::string ClientEncodingOf(std::string_view code_page) {
  const std::string u = Upper(code_page);
  if (u == "UTF8") return "UTF8";
  // Windows code pages under either of their names.
  for (const char* cp :
       {"866", "874", "1250", "1251", "1252", "1253", "1254", "1255", "1256", "1257", "1258"}) {
    // "cp1251", "WIN-1251" and "windows_1251" all give "WIN1251".
    if (u == std::string("CP") + cp || u == std::string("WIN") + cp ||
        u == std::string("WINDOWS") + cp)
      return std::string("WIN") + cp;
  }
  if (u == "KOI8R" || u == "KOI8") return "KOI8R";
  if (u == "KOI8U") return "KOI8U";
  for (int n = 1; n <= 10; ++n) {
    if (u == "LATIN" + std::to_string(n)) return "LATIN" + std::to_string(n);
  }
  // The numbers do not always agree: ISO-8859-9 is LATIN5 and ISO-8859-15 is LATIN9, while parts 5
  // to 8 keep their ISO names.
  static const struct {
    const char* iso;
    const char* pg;
  } kIso[] = {{"ISO88591", "LATIN1"},     {"ISO88592", "LATIN2"},     {"ISO88593", "LATIN3"},
              {"ISO88594", "LATIN4"},     {"ISO88595", "ISO_8859_5"}, {"ISO88596", "ISO_8859_6"},
              {"ISO88597", "ISO_8859_7"}, {"ISO88598", "ISO_8859_8"}, {"ISO88599", "LATIN5"},
              {"ISO885915", "LATIN9"}};
  for (const auto& e : kIso) {
    if (u == e.iso) return e.pg;
  }
  return std::string();
}

PgSettings LoadPgSettings(const std::string& path) {
  PgSettings s;
  kiv::IniFile ini(path);
  if (!ini.Load()) return s;
  std::string cp = ini.ReadString("Engine", "CodePage", s.code_page);
  if (!cp.empty()) {
    s.code_page = cp;
    s.client_encoding = ClientEncodingOf(cp);
  }
  // The current value is passed as the fallback. The upper bound gives 2147483000 milliseconds;
  // one second more would exceed 32 bits.
  std::int32_t v = ini.ReadInteger("Engine", "TimeLimit", s.time_limit_s);
  if (v >= 0 && v <= 2147483) s.time_limit_s = v;  // milliseconds must fit statement_timeout
  v = ini.ReadInteger("Engine", "MaxRows", s.max_rows);
  if (v >= 0) s.max_rows = v;
  v = ini.ReadInteger("Engine", "MaxResultBytes", s.max_result_bytes);
  if (v >= 0) s.max_result_bytes = v;
  v = ini.ReadInteger("Engine", "ConnectTimeout", s.connect_timeout_s);
  if (v >= 0) s.connect_timeout_s = v;
  s.message_log = ini.ReadString("Log", "File", s.message_log);
  // Case does not matter, and any word other than Jet leaves the dialect off.
  const std::string dialect = Upper(ini.ReadString("Engine", "Dialect", "None"));
  s.jet_dialect = dialect == "JET";
  return s;
}

std::string ConnInfoOfPath(std::string_view path, std::string_view program_dir) {
  // With program_dir "/srv/app/", the path "/srv/app/host=db" gives "host=db", while
  // "/srv/app/data" stays whole. The prefix must match byte for byte, with its closing slash.
  if (!program_dir.empty() && path.size() > program_dir.size() &&
      path.substr(0, program_dir.size()) == program_dir) {
    std::string_view rest = path.substr(program_dir.size());
    if (LooksLikeConnInfo(rest)) return std::string(rest);
  }
  return std::string(path);
}

}  // namespace kivpg
