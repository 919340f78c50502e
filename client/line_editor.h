// LineEditor: the input of kivq's interactive shell on a terminal — line editing and history by
// libedit, and a history file.
//
// Ctrl+C while a line is edited abandons that line (Read answers kInterrupted); Ctrl+D on an
// empty line ends the input (kEnd). The terminal is in libedit's editing mode only inside Read;
// outside it (while a request runs) Ctrl+C raises SIGINT as usual, which the shell catches.
//
// History file: one entry per line, plain text, the newest last; the last kHistoryKept entries
// are loaded at start, each new entry is appended at once (so nothing is lost when the shell is
// killed), and a file that has grown past twice that is cut back to it. It is created with mode
// 0600, since statements may hold confidential values. A history file that cannot be read or
// written costs the history, never the shell; the first such failure is reported once.
//
// Owns its libedit state; one thread.
#ifndef KIV_CLIENT_LINE_EDITOR_H_
#define KIV_CLIENT_LINE_EDITOR_H_

#include <cstdio>
#include <string>

struct editline;
struct history;

namespace kiv::kivq {

inline constexpr int kHistoryKept = 1000;

class LineEditor {
 public:
  enum class Got { kLine, kInterrupted, kEnd };

  // Edits on the terminal `in`, with prompts and echo on `out`; notes (a history file that cannot
  // be used) go to `err`. `history_path` empty: no history file.
  LineEditor(FILE* in, FILE* out, FILE* err, std::string history_path);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows `prompt` and reads one line, without its line end, into *line.
  Got Read(const std::string& prompt, std::string* line);

  // Adds `line` to the history (not when blank or the same as the newest entry) and appends it
  // to the history file.
  void Remember(const std::string& line);

 private:
  static char* Prompt(editline* el);
  static unsigned char OnInterrupt(editline* el, int ch);
  // Without libedit state (it could not be made): the prompt and a line read as it comes.
  Got ReadPlain(const std::string& prompt, std::string* line);
  void LoadHistory();
  void Note(const std::string& what);

  editline* el_ = nullptr;
  history* hist_ = nullptr;
  FILE* in_;
  FILE* out_;
  FILE* err_;
  std::string history_path_;
  std::string prompt_;
  std::string newest_;
  bool interrupted_ = false;
  bool noted_ = false;
};

}  // namespace kiv::kivq

#endif  // KIV_CLIENT_LINE_EDITOR_H_
