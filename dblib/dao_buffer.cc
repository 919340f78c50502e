#include "dblib/dao_buffer.h"

#include <strings.h>

TDBuffer::TDBuffer(const char* data, std::int32_t length) : Position(0), Statement(nullptr) {
  if (length < 1 || data == nullptr) return;
  auto lines = std::make_unique<std::vector<std::string>>();
  const char* p = data;
  const char* end = data + (length - 1);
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
  Text.clear();
  if (Lines == nullptr) return -1;
  Statement = nullptr;
  const std::int32_t count = LineCount();
  // An empty statement (a GO right after a GO or at the start) is skipped: the scan goes on with
  // the lines after it instead of ending the script there.
  while (Text.empty() && Position < count) {
    std::int32_t i = Position;
    for (; i < count; ++i) {
      const std::string& line = (*Lines)[i];
      if (line.empty()) continue;
      if (line == "GO") break;
      Text += line;
    }
    Position = i < count ? i + 1 : count;
  }
  if (!Text.empty()) Statement = Text.c_str();
  return Statement != nullptr ? 1 : 0;
}

bool TDEDTBuf::IsEditStatement(const std::string& line) {
  std::string head = line.substr(0, 6);
  for (const char* word : {"INSERT", "DELETE", "UPDATE"})
    if (head.size() == 6 && strncasecmp(head.c_str(), word, 6) == 0) return true;
  return false;
}

std::int32_t TDEDTBuf::NextStatement() {
  Text.clear();
  if (Lines == nullptr) return -1;
  Statement = nullptr;
  const std::int32_t count = LineCount();
  // Empty lines before a statement make no statement of their own: they are passed over rather
  // than ending the block there.
  while (Text.empty() && Position < count) {
    std::int32_t i = Position;
    do {
      const std::string& line = (*Lines)[i];
      if (!line.empty()) {
        Text += line;
        Text += "\r\n";
      }
      ++i;
    } while (i < count && !IsEditStatement((*Lines)[i]));
    Position = i;
  }
  if (!Text.empty()) Statement = Text.c_str();
  return Statement != nullptr ? 1 : 0;
}
