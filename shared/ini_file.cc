/*
 * Holds an ini file as its list of text lines and parses them again at each lookup, with no
 * separate table of keys. Load fills the list, the Read methods search it, the Write methods
 * change it in memory only, and Save puts it on disk. Because a write touches just the line
 * concerned, comments, blank lines and lines that cannot be parsed survive a load and save. Names
 * match without regard to ASCII case, and the first match wins.
 */
#include "shared/ini_file.h"

#include <limits>

#include "shared/sys.h"

namespace kiv {
namespace {

// Limit of 16 MiB handed to ReadFile when loading.
constexpr std::size_t kMaxIniBytes = 16u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// A section header "[name]"; sets `name` and returns true.
bool ParseSection(std::string_view line, std::string_view* name) {
  // Blanks around the name are dropped and text after the first "]" is ignored, so " [ Log ] x"
  // yields "Log".
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return false;
  std::size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// Only a mark at the start of a line makes a comment; a ";" further on belongs to the value.
bool IsComment(std::string_view line) {
  std::string_view t = Trim(line);
  return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// A "key=value" line; sets both (trimmed, quotes kept) and returns true.
bool ParseKey(std::string_view line, std::string_view* key, std::string_view* value) {
  if (IsComment(line)) return false;
  // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". A line with nothing
  // before the "=" is no key.
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  if (key->empty()) return false;
  *value = Trim(line.substr(eq + 1));
  return true;
}

// Removes one matching pair of quotes. The size check keeps a lone quote character from counting
// as both ends; mixed quotes stay as they are.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

bool IniFile::Load() {
  // Cleared before the read, so after a failed Load the object is empty and lookups return their
  // defaults.
  lines_.clear();
  crlf_ = false;
  std::string text;
  if (!sys::ReadFile(path_, &text, kMaxIniBytes)) return false;
  std::size_t start = 0;
  // A final newline adds no empty line, because start then equals the text's size; a last line
  // without a newline is still kept.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      // A single CR LF ending is enough to make Save use CR LF for the whole file.
      crlf_ = true;
    }
    lines_.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return true;
}

bool IniFile::Save() const {
  std::string out;
  const char* eol = crlf_ ? "\r\n" : "\n";
  for (const std::string& line : lines_) {
    out += line;
    out += eol;
  }
  return sys::ReplaceFile(path_, out);
}

// Returns the index of the first header with this name, or -1. Later sections of the same name are
// not searched by the lookups, though Entries and Sections do list them.
long IniFile::FindSection(std::string_view section) const {
  std::string_view name;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (ParseSection(lines_[i], &name) && SameName(name, section)) return static_cast<long>(i);
  return -1;
}

// Needs the index of an existing header, so callers check FindSection's result first. The search
// stops at the next header, so a key of another section is not found.
long IniFile::FindKey(long header, std::string_view key) const {
  std::string_view name, k, v;
  for (std::size_t i = static_cast<std::size_t>(header) + 1; i < lines_.size(); ++i) {
    if (ParseSection(lines_[i], &name)) break;
    if (ParseKey(lines_[i], &k, &v) && SameName(k, key)) return static_cast<long>(i);
  }
  return -1;
}

std::vector<IniFile::Entry> IniFile::Entries() const {
  std::vector<Entry> out;
  // These views point into the strings of lines_, which this loop does not change, so section
  // stays valid while later lines are read. Keys ahead of the first header get an empty section
  // name.
  std::string_view section, name, k, v;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (ParseSection(lines_[i], &name)) {
      section = name;
    } else if (ParseKey(lines_[i], &k, &v)) {
      // Line numbers are reported from 1, hence i + 1.
      out.push_back({std::string(section), std::string(k), std::string(Unquote(v)), i + 1});
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::size_t>> IniFile::Sections() const {
  std::vector<std::pair<std::string, std::size_t>> out;
  std::string_view name;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (ParseSection(lines_[i], &name)) out.emplace_back(std::string(name), i + 1);
  return out;
}

bool IniFile::SectionExists(std::string_view section) const { return FindSection(section) >= 0; }

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  long h = FindSection(section);
  return h >= 0 && FindKey(h, key) >= 0;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  long h = FindSection(section);
  if (h < 0) return std::string(def);
  long i = FindKey(h, key);
  if (i < 0) return std::string(def);
  std::string_view k, v;
  // The result needs no check: FindKey returned this line only because ParseKey accepted it.
  ParseKey(lines_[static_cast<std::size_t>(i)], &k, &v);
  return std::string(Unquote(v));
}

// Accepts an optional sign followed by decimal digits only, with blanks around them. On failure
// *out is left unchanged.
bool IniFile::ParseInteger(std::string_view text, std::int32_t* out) {
  std::string_view t = Trim(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Stops long digit strings well before the 64-bit value could overflow. The limit is one above
    // the largest int32 so that "-2147483648" gets through; a positive 2147483648 passes here and
    // is refused by the range check below.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
      return false;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return false;
  *out = static_cast<std::int32_t>(value);
  return true;
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t def) const {
  long h = FindSection(section);
  if (h < 0) return def;
  long i = FindKey(h, key);
  if (i < 0) return def;
  std::string_view k, v;
  ParseKey(lines_[static_cast<std::size_t>(i)], &k, &v);
  std::int32_t value;
  // A value that is present but not a valid integer gives the default, just as a missing key does.
  return ParseInteger(Unquote(v), &value) ? value : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Any non-zero integer is true. Words such as "yes" do not parse, so they give the default.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string clean(value);
  // A line break inside the value would split into extra lines at the next Load, so each CR or LF
  // becomes a blank.
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  long h = FindSection(section);
  if (h < 0) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::string(key) + "=" + clean);
    return;
  }
  long i = FindKey(h, key);
  if (i >= 0) {
    std::string_view k, v;
    std::string& line = lines_[static_cast<std::size_t>(i)];
    ParseKey(line, &k, &v);
    // The right side is built as a new string before the assignment, which matters because k
    // points into the line being replaced. The key keeps the spelling it has in the file.
    line = std::string(k) + "=" + clean;
    return;
  }
  // After the last key of the section, so that trailing blank lines and comments that introduce
  // the next section stay where they were.
  std::size_t insert = static_cast<std::size_t>(h) + 1;
  // In a section without keys, insert stays directly below the header.
  std::string_view name, k, v;
  for (std::size_t j = insert; j < lines_.size(); ++j) {
    if (ParseSection(lines_[j], &name)) break;
    if (ParseKey(lines_[j], &k, &v)) insert = j + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(insert), std::string(key) + "=" + clean);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

}  // namespace kiv
