// Fuzz target for the statement buffers of scripts (TDSCRBuf) and edit blocks (TDEDTBuf).
//
// The input is the request as a client sends it, every byte and its length, handed over in a
// block of exactly that size so that a read past the length is caught. Both buffers cut it into
// statements, which must hold:
// - the text is the input up to its first zero byte, less a last byte that is a zero;
// - no statement is empty, none holds a zero byte, and the only bytes a buffer adds are CR LF
//   line ends: CR and LF appear only as CR LF pairs, between a script statement's lines (never
//   at its start or end) and after each line of an edit statement;
// - split at those line ends, the statements are exactly what the documented rules make of the
//   text, line for line and in order (Model below, written apart from the buffers): no byte is
//   lost, added or moved, and no line runs into the next;
// - progress: there are never more statements than lines, and once NextStatement says none is
//   left, it keeps saying so.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/dao_buffer.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The lines of a statement the buffer assembled, split at its CR LF pairs. Traps on a CR or LF
// outside such a pair.
std::vector<std::string> SplitAdded(std::string_view s) {
  std::vector<std::string> lines(1);
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\r') {
      Check(k + 1 < s.size() && s[k + 1] == '\n');
      ++k;
      lines.emplace_back();
    } else {
      Check(s[k] != '\n');
      lines.back().push_back(s[k]);
    }
  }
  return lines;
}

// The statements the documented rules make of `text`, each as its lines: the text is split at
// CR, LF or CR LF; a script's statements are the runs of lines between lines reading GO, an
// edit block's start at its first line and at every later line beginning with INSERT, DELETE
// or UPDATE; empty lines are left out, and so is a statement left without lines.
std::vector<std::vector<std::string>> Model(std::string_view text, bool script) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' || text[k] == '\n') {
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') ++k;
      lines.push_back(line);
      line.clear();
      pending = false;
    } else {
      line.push_back(text[k]);
      pending = true;
    }
  }
  if (pending) lines.push_back(line);
  std::vector<std::vector<std::string>> out(1);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    bool starts = script ? lines[k] == "GO" : k > 0 && TDEDTBuf::IsEditStatement(lines[k]);
    if (starts && !out.back().empty()) out.emplace_back();
    if (!lines[k].empty() && !(script && lines[k] == "GO")) out.back().push_back(lines[k]);
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

template <class Buf>
void Cut(const char* data, std::int32_t length, std::string_view text, bool script) {
  Buf buf(data, length);
  if (length < 1 || data == nullptr) {
    Check(buf.Lines == nullptr && buf.NextStatement() == -1);
    return;
  }
  Check(buf.Lines != nullptr);
  const std::size_t line_count = buf.Lines->size();
  std::vector<std::vector<std::string>> got;
  while (buf.NextStatement() != 0) {
    Check(buf.Statement != nullptr && buf.Statement == buf.Text.c_str());
    std::string_view st(buf.Text);
    Check(!st.empty() && st.find('\0') == std::string_view::npos);
    Check(got.size() < line_count);
    std::vector<std::string> lines = SplitAdded(st);
    if (!script) {
      Check(lines.size() >= 2 && lines.back().empty());  // every line ends with CR LF
      lines.pop_back();
    }
    for (const std::string& l : lines) Check(!l.empty());
    got.push_back(std::move(lines));
  }
  Check(buf.Statement == nullptr);
  Check(buf.NextStatement() == 0 && buf.NextStatement() == 0);
  Check(got == Model(text, script));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  // A block of exactly `size` bytes: the buffers may read nothing beyond it.
  std::unique_ptr<char[]> block(size > 0 ? new char[size] : nullptr);
  if (size > 0) std::memcpy(block.get(), data, size);
  const auto length = static_cast<std::int32_t>(size);
  std::string_view all(block.get(), size);
  std::string_view text = size > 0 && all.back() == '\0' ? all.substr(0, size - 1) : all;
  text = text.substr(0, text.find('\0'));
  Cut<TDSCRBuf>(block.get(), length, text, true);
  Cut<TDEDTBuf>(block.get(), length, text, false);
  return 0;
}
