// TKivMessager: appends lines to one log file.
//
// Each instance owns a file name and an on/off switch. Every Write appends the text and a CR LF
// line end in a single write(), so a line is in the file (the kernel's, surviving a kill of the
// process) when Write returns and lines from several writers never interleave. The descriptor
// is kept open between lines (kiv::sys::AppendFile): each line first checks that the name still
// names the file held open, so a file moved away, deleted or replaced by others between lines
// (logrotate's move-and-create included) is followed by a new file at the name, which the next
// line creates. The writer adds nothing else: time stamps and prefixes are the caller's. Nothing
// is opened before the first line; the descriptor is closed with the writer.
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

#include "shared/sys.h"

class TKivMessager {
 public:
  TKivMessager(std::string file_name, bool enabled)
      : FileName(std::move(file_name)), Enabled(enabled), file_(FileName) {}
  TKivMessager(const TKivMessager&) = delete;
  TKivMessager& operator=(const TKivMessager&) = delete;

  // Appends `text` and CR LF. Returns -1 when there is no file name or the file cannot be
  // written; 0 when the writer is switched off (nothing written) or the text is empty (only the
  // line end written); otherwise the number of text bytes written.
  std::int32_t Write(std::string_view text);
  // Appends `lines`, complete lines each already ending in CR LF, in one write (one check of the
  // name, as for one line), so that a caller with several lines at once pays for one. The same
  // guarantees as Write: in the file when it returns, never interleaved with other lines.
  // Returns -1 when there is no file name or the file cannot be written; 0 when switched off or
  // `lines` is empty; otherwise the number of bytes written.
  std::int32_t WriteLines(std::string_view lines);

  const std::string FileName;
  // Lines are written only while on.
  std::atomic<bool> Enabled;

 private:
  std::mutex mutex_;           // held around every append to file_
  kiv::sys::AppendFile file_;  // the log file, opened at the first line
};

#endif  // KIV_SHARED_KIV_MESSAGER_H_
