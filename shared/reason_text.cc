#include "shared/reason_text.h"

namespace kiv {

namespace {

// Replaces every occurrence of `from` in *text by `to`.
void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text->find(from, at)) != std::string::npos) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string CutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back over continuation bytes to the lead byte of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string ClientReason(std::string_view text, std::initializer_list<std::string_view> paths) {
  std::string out(text);
  // Longer paths first would matter only for nested paths given together; callers give the file
  // before its directory, which is the order that keeps the file's name.
  for (std::string_view path : paths) {
    if (path.empty()) continue;
    if (path.back() == '/') {
      ReplaceAll(&out, path, "");
      continue;
    }
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) continue;  // a bare name tells nothing of the server
    ReplaceAll(&out, path, path.substr(slash + 1));
    // The same file named through its directory alone ("in /srv/db/") goes as well.
    ReplaceAll(&out, path.substr(0, slash + 1), "");
  }
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return CutUtf8(out, kMaxReasonBytes);
}

}  // namespace kiv
