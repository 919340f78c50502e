// CrLfLines: splits the text of a log or INI file at its CR LF line ends, as the server writes
// them. Test support only.
#ifndef KIV_TESTS_SUPPORT_CRLF_LINES_H_
#define KIV_TESTS_SUPPORT_CRLF_LINES_H_

#include <string>
#include <vector>

namespace kivtest {

// The file's lines, split at CR LF; a last line without its end is kept as it is.
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace kivtest

#endif  // KIV_TESTS_SUPPORT_CRLF_LINES_H_
