// IniFile: reads and writes Windows-style initialisation files (kiv5.ini, kiv5err.ini,
// kivdao.ini, netlnk2.ini).
//
// Rules, as the server's configuration has always been read:
//  - sections in square brackets, one key=value per line; section and key names are compared
//    without regard to ASCII case; blanks around names and values are dropped, and a value
//    wrapped in a matching pair of double or single quotes loses the quotes;
//  - the first matching section and the first matching key in it win;
//  - lines that are neither a section nor key=value (comments beginning with ";" or "#",
//    garbage) are kept as they are and never match;
//  - a missing file, section or key gives the caller's default;
//  - integers are decimal text with an optional sign that must fit 32 bits; anything else
//    gives the default; a boolean is an integer that is on when not 0.
// Writing changes only the lines it writes: an existing key's line gets the new value, a new key
// is added after the section's last key, a new section is added at the end of the file. Save
// keeps the file's line-end style (LF, or CR LF when the file used it) and replaces the file
// atomically, creating it when absent.
//
// An IniFile is a plain value; it is not shared between threads.
#ifndef KIV_SHARED_INI_FILE_H_
#define KIV_SHARED_INI_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

class IniFile {
 public:
  // An empty document bound to `path`; nothing is read until Load.
  explicit IniFile(std::string path);

  // Reads the file. Returns false when it is absent, unreadable or larger than 16 MiB; the
  // document is then empty and every read gives its default.
  bool Load();

  // Writes the document to the path. Returns false when the file cannot be written.
  bool Save() const;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // True when the section exists, or the key exists in it.
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Sets a value in memory; line breaks in `value` are replaced by blanks so the file stays one
  // value per line. Save writes it.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // One key line of the document as read: its section's name as written (empty before the first
  // section), the key, the value (unquoted) and the line number from 1.
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
    std::size_t line;
  };
  // Every key line in file order, duplicates included (only the first of each counts).
  std::vector<Entry> Entries() const;
  // Names of the section headers in file order, with their line numbers from 1.
  std::vector<std::pair<std::string, std::size_t>> Sections() const;

  const std::string& Path() const { return path_; }

  // Parses a decimal 32-bit integer the way ReadInteger does; false when `text` is not one.
  static bool ParseInteger(std::string_view text, std::int32_t* out);

 private:
  // Index of the section header line of the first matching section, or -1.
  long FindSection(std::string_view section) const;
  // Index of the first matching key line in the section that starts at `header`, or -1.
  long FindKey(long header, std::string_view key) const;

  std::string path_;
  std::vector<std::string> lines_;
  bool crlf_ = false;
};

}  // namespace kiv

#endif  // KIV_SHARED_INI_FILE_H_
