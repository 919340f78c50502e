// text_format: writing samples in the Prometheus text format (version 0.0.4), shared by the
// page of one process (status_page.cc) and the page of several (processes.cc). Pure; any
// thread.
#ifndef KIV_SERVER_STATUS_TEXT_FORMAT_H_
#define KIV_SERVER_STATUS_TEXT_FORMAT_H_

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

namespace kiv::status::text {

// One sample line: name, labels (already written as `a="b",c="d"`, or empty) and value.
inline void Sample(std::ostringstream& out, const char* name, const std::string& labels,
                   double value) {
  out << name;
  if (!labels.empty()) out << '{' << labels << '}';
  char number[64];
  // Counts are written as whole numbers; times with microseconds.
  if (value == static_cast<double>(static_cast<std::int64_t>(value)) && value < 9e15 &&
      value > -9e15) {
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(number, sizeof number, "%.6f", value);
  }
  out << ' ' << number << '\n';
}

inline void Header(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
}

// A histogram bound as the label le shows it ("0.0025").
inline std::string Le(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

// A label's value with the text format's escapes (backslash, double quote, line end).
inline std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace kiv::status::text

#endif  // KIV_SERVER_STATUS_TEXT_FORMAT_H_
