// TKivMessager: appends lines to one log file.
//
// Each instance owns a file name and an on/off switch. Every Write opens the file, appends the
// text and a CR LF line end in a single write, and closes it again, so a line is on disk when
// Write returns and the file may be moved or removed by others between lines. The writer adds
// nothing else: time stamps and prefixes are the caller's.
//
// Thread safety: Write may be called from any thread; the calls on one instance are serialised by
// its own lock, so lines never interleave. The switch may be flipped from any thread.
#ifndef KIV_SHARED_KIV_MESSAGER_H_
#define KIV_SHARED_KIV_MESSAGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class TKivMessager {
 public:
  TKivMessager(std::string file_name, bool enabled)
      : FileName(std::move(file_name)), Enabled(enabled) {}
  TKivMessager(const TKivMessager&) = delete;
  TKivMessager& operator=(const TKivMessager&) = delete;

  // Appends `text` and CR LF. Returns -1 when there is no file name or the file cannot be
  // written; 0 when the writer is switched off (nothing written) or the text is empty (only the
  // line end written); otherwise the number of text bytes written.
  std::int32_t Write(std::string_view text);

  const std::string FileName;
  // Lines are written only while on.
  std::atomic<bool> Enabled;

 private:
  std::mutex mutex_;
};

#endif  // KIV_SHARED_KIV_MESSAGER_H_
