// TKivError: the error catalogue. Failures anywhere in the server are reported as numbers; the
// catalogue kiv5err.ini turns a number into an identifier, a source and a message, keeps the first
// reported error pending until Clear so that a client's error reply can carry its message, and
// appends one line per recorded error to the error log. With TimeStamp on each line of the log
// begins with the time (dd.mm.yy HH:MM:SS) and a blank; off, the lines are exactly the
// catalogue's "identifier source.message" and "title.text", as tools reading the log expect.
//
// The catalogue file is read afresh for every recorded error; nothing is cached.
// Thread safety: SetError, Clear, GetMessage and WriteLine may be called from any thread; they
// exclude each other with one lock per instance. GetMessage hands out a copy.
#ifndef KIV_SERVER_LOG_KIV_ERROR_H_
#define KIV_SERVER_LOG_KIV_ERROR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Shows a message to the operator. The window installs a hook that shows a message box on the
// main thread; without one the text goes to standard error. May be called from any thread.
using KivMessageBoxHook = std::function<void(const std::string& text)>;
void SetKivMessageBoxHook(KivMessageBoxHook hook);
void KivShowMessage(const std::string& text);

class TKivError {
 public:
  TKivError(std::string error_path, std::string elog_path, bool save_log_error, bool suppress_msg,
            bool time_stamp = false);
  ~TKivError();
  TKivError(const TKivError&) = delete;
  TKivError& operator=(const TKivError&) = delete;

  // Records error `code` unless one is pending (the first error wins until Clear): reads its
  // identifier, message and source from the catalogue and, when SaveLogError is on, appends
  // "identifier source.message" to the error log (after the time when TimeStamp is on).
  void SetError(std::int32_t code);

  // Discards the pending error.
  void Clear();

  // When an error is pending, sets `*text` to a copy of its message and returns true; otherwise
  // leaves `*text` alone and returns false. The error stays pending.
  bool GetMessage(std::string* text);

  // Appends "title.text" to the error log when SaveLogError is on (after the time when TimeStamp
  // is on). Returns -1 when the append failed with an exception, else 0.
  std::int32_t WriteLine(const std::string& text, const std::string& title);

  // The pending error's number, 0 when none (for tests and the window).
  std::int32_t PendingCode();

  const std::string ELogPath;
  const std::string ErrorPath;
  std::atomic<bool> SaveLogError;
  std::atomic<bool> SuppressMsg;
  // Each error log line begins with the time stamp; fixed for the instance's life.
  const bool TimeStamp;

 private:
  // Appends `line` (without its CR LF) to the error log, after the time when TimeStamp is on.
  // Throws what the append throws.
  void Append(const std::string& line);

  std::mutex mutex_;
  std::int32_t Code = 0;
  std::optional<std::string> Source;
  std::optional<std::string> Message;
  bool Pending = false;
};

#endif  // KIV_SERVER_LOG_KIV_ERROR_H_
