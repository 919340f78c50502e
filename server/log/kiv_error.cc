#include "server/log/kiv_error.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "server/status/metrics.h"
#include "shared/ini_file.h"
#include "shared/sys.h"

namespace {

constexpr char kUnknownError[] = "Unknown error";
constexpr char kUnknownSource[] = "Unknown source";
constexpr char kCannotSave[] = "Cann't save error !";

std::mutex g_hook_mutex;
KivMessageBoxHook g_hook;

}  // namespace

void SetKivMessageBoxHook(KivMessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void KivShowMessage(const std::string& text) {
  KivMessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) {
    hook(text);
    return;
  }
  // Without a window the operator reads standard error.
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = kiv::sys::Api().write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

TKivError::TKivError(std::string error_path, std::string elog_path, bool save_log_error,
                     bool suppress_msg, bool time_stamp)
    : ELogPath(std::move(elog_path)),
      ErrorPath(std::move(error_path)),
      SaveLogError(save_log_error),
      SuppressMsg(suppress_msg),
      TimeStamp(time_stamp) {}

TKivError::~TKivError() { Clear(); }

void TKivError::SetError(std::int32_t code) {
  bool show = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // 1. The first error wins until Clear.
    if (Pending) return;
    kiv::metrics::NoteError(code);
    // 2-6. Record the error, with its texts read afresh from the catalogue. A catalogue that is
    // absent or unreadable gives the unknown texts; the error is recorded all the same.
    Pending = true;
    Code = code;
    std::string identifier;
    try {
      kiv::IniFile catalogue(ErrorPath);
      catalogue.Load();
      identifier = catalogue.ReadString("Cod", std::to_string(code), "");
      if (identifier.empty()) {
        Message = kUnknownError;
        Source = kUnknownSource;
      } else {
        Message = catalogue.ReadString("Error", identifier, kUnknownError);
        std::size_t underscore = identifier.rfind('_');
        std::string group =
            underscore == std::string::npos ? std::string() : identifier.substr(0, underscore);
        Source = group.empty() ? std::string(kUnknownSource)
                               : catalogue.ReadString("Group", group, kUnknownSource);
      }
    } catch (const std::exception&) {
      // Out of memory while reading: keep the error with the unknown texts.
      identifier.clear();
      Message = kUnknownError;
      Source = kUnknownSource;
    }
    // 7-8. The error log line. A log that cannot be opened loses the line silently; only a
    // failure raised while appending is shown (after the lock is released), unless suppressed.
    if (SaveLogError.load()) {
      try {
        Append(identifier + " " + *Source + "." + *Message);
      } catch (...) {
        show = !SuppressMsg.load();
      }
    }
  }
  if (show) KivShowMessage(kCannotSave);
}

void TKivError::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  Code = 0;
  Source.reset();
  Message.reset();
  Pending = false;
}

bool TKivError::GetMessage(std::string* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Pending || !Message) return false;
  *text = *Message;
  return true;
}

std::int32_t TKivError::WriteLine(const std::string& text, const std::string& title) {
  bool show = false;
  std::int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!SaveLogError.load()) return 0;
    try {
      Append(title + "." + text);
    } catch (...) {
      result = -1;
      show = !SuppressMsg.load();
    }
  }
  if (show) KivShowMessage(kCannotSave);
  return result;
}

void TKivError::Append(const std::string& line) {
  // The time and the line go to the file in one append, like every other log line.
  std::string bytes = TimeStamp ? kiv::sys::LogTime() + " " + line + "\r\n" : line + "\r\n";
  kiv::sys::AppendToFile(ELogPath, bytes);
}

std::int32_t TKivError::PendingCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Code;
}
