/*
 * Turns lines into whole requests, with text_ as the one thing kept between calls. Add decides on
 * a trimmed view of the line but stores the line itself, so indentation stays in the request. Both
 * ways to complete a request go through Take, which trims the text and empties the buffer for the
 * next one.
 */
#include "client/statements.h"

#include <cstdint>

#include "server/exec/query_controler.h"

namespace kiv::kivq {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsGo(std::string_view trimmed) {
  return trimmed.size() == 2 && (trimmed[0] == 'G' || trimmed[0] == 'g') &&
         (trimmed[1] == 'O' || trimmed[1] == 'o');
}

// True when the server would take `text` as a script (its first word is "script").
bool IsScript(const std::string& text) {
  TKivQueryControler controler;
  std::int32_t position = 0;
  return controler.Classify(reinterpret_cast<const std::uint8_t*>(text.data()),
                            static_cast<std::int32_t>(text.size()), &position) == kQueryScript;
}

// The request without blanks at its end and without one final ";".
std::string Finish(std::string text) {
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n')) text.pop_back();
  // Drops one ";" at most: "select 1 ; " becomes "select 1", since the second loop removes the
  // blank that stood before it, while "select 1;;" keeps its first ";".
  if (!text.empty() && text.back() == ';') text.pop_back();
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

StatementBuffer::Outcome StatementBuffer::Add(std::string_view line, std::string* out) {
  const std::string_view trimmed = Trim(line);
  if (text_.empty()) {
    if (trimmed.empty() || trimmed.substr(0, 2) == "--" || IsGo(trimmed)) return Outcome::kMore;
    if (trimmed.front() == '.') {
      *out = std::string(trimmed);
      return Outcome::kCommand;
    }
  } else if (IsGo(trimmed) && !IsScript(text_)) {
    *out = Take();
    return out->empty() ? Outcome::kMore : Outcome::kRequest;
  }
  if (!text_.empty()) text_ += '\n';
  text_ += line;
  if (!trimmed.empty() && trimmed.back() == ';') {
    *out = Take();
    // A lone ";" is empty after Finish, so it yields kMore and no empty request is reported.
    return out->empty() ? Outcome::kMore : Outcome::kRequest;
  }
  return Outcome::kMore;
}

std::string StatementBuffer::Take() {
  std::string text = Finish(std::move(text_));
  // A moved-from string has unspecified content; pending() and Add need it empty.
  text_.clear();
  return text;
}

}  // namespace kiv::kivq
