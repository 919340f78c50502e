/*
 * Both calls hand one finished buffer to the shared AppendFile under the lock, and test the name
 * before the switch, so a writer without a name gives -1 even when off.
 */
#include "shared/kiv_messager.h"

std::int32_t TKivMessager::Write(std::string_view text) {
  if (FileName.empty()) return -1;
  if (!Enabled.load(std::memory_order_relaxed)) return 0;
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n", 2);
  long written;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written = file_.Append(line);
  }
  if (written < 0) return -1;
  // The line end is not counted: "abc" puts 5 bytes in the file and returns 3.
  return static_cast<std::int32_t>(text.size());
}

std::int32_t TKivMessager::WriteLines(std::string_view lines) {
  if (FileName.empty()) return -1;
  if (!Enabled.load(std::memory_order_relaxed) || lines.empty()) return 0;
  long written;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written = file_.Append(lines);
  }
  if (written < 0) return -1;
  return static_cast<std::int32_t>(lines.size());
}
