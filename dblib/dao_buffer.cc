#include "dblib/dao_buffer.h"

#include <strings.h>

TDBuffer::TDBuffer(const char* data, std::int32_t length) : Position(0), Statement(nullptr) {
  if (length < 1 || data == nullptr) return;
  auto lines = std::make_unique<std::vector<std::string>>();
  const char* p = data;
  // The request's terminating zero is not part of the text; a last byte that is no zero is.
  const char* end = data + (data[length - 1] == '\0' ? length - 1 : length);
  std::string line;
  bool pending = false;  // text after the last line end
  while (p < end && *p != '\0') {
    char c = *p++;
    if (c == '\r' || c == '\n') {
      lines->push_back(std::move(line));
      line.clear();
      pending = false;
      if (c == '\r' && p < end && *p == '\n') ++p;
      continue;
    }
    line.push_back(c);
    pending = true;
  }
  if (pending) lines->push_back(std::move(line));
  Lines = std::move(lines);
}

std::int32_t TDSCRBuf::NextStatement() {
  // An empty statement (a GO right after a GO or at the start) is skipped: the scan goes on with
  // the lines after it instead of ending the script there.
  return NextWith([this](std::int32_t i) {
    const std::int32_t count = LineCount();
    for (; i < count; ++i) {
      const std::string& line = (*Lines)[i];
      if (line.empty()) continue;
      if (line == "GO") break;
      // Each line keeps its end, so that a "--" comment ends with its line and the last word
      // of one line never runs into the first of the next.
      if (!Text.empty()) Text += "\r\n";
      Text += line;
    }
    return i < count ? i + 1 : count;
  });
}

bool TDEDTBuf::IsEditStatement(const std::string& line) {
  std::string head = line.substr(0, 6);
  for (const char* word : {"INSERT", "DELETE", "UPDATE"})
    if (head.size() == 6 && strncasecmp(head.c_str(), word, 6) == 0) return true;
  return false;
}

std::int32_t TDEDTBuf::NextStatement() {
  // Empty lines before a statement make no statement of their own: they are passed over rather
  // than ending the block there.
  return NextWith([this](std::int32_t i) {
    const std::int32_t count = LineCount();
    do {
      const std::string& line = (*Lines)[i];
      if (!line.empty()) {
        Text += line;
        Text += "\r\n";
      }
      ++i;
    } while (i < count && !IsEditStatement((*Lines)[i]));
    return i;
  });
}
