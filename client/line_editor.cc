#include "client/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kiv::kivq {

namespace {

LineEditor* Self(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor*>(data);
}

// Ctrl+Z while editing: the terminal does not raise SIGTSTP itself (its signal keys are off so
// that Ctrl+C reaches the editor as a key); libedit's handler restores the terminal around the
// stop and redraws the line after it.
unsigned char OnSuspend(EditLine*, int) {
  ::raise(SIGTSTP);
  return CC_REFRESH;
}

bool WriteAllTo(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LineEditor::LineEditor(FILE* in, FILE* out, FILE* err, std::string history_path)
    : in_(in), out_(out), err_(err), history_path_(std::move(history_path)) {
  el_ = el_init("kivq", in, out, err);
  hist_ = history_init();
  if (el_ == nullptr || hist_ == nullptr) return;  // Read falls back to plain lines
  HistEvent ev;
  ::history(hist_, &ev, H_SETSIZE, kHistoryKept);
  el_set(el_, EL_CLIENTDATA, this);
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_SIGNAL, 1);
  el_set(el_, EL_HIST, ::history, hist_);
  el_set(el_, EL_PROMPT, &LineEditor::Prompt);
  // The wide form keeps the names given (the narrow form copies them and never frees the copies).
  el_wset(el_, EL_ADDFN, L"kivq-interrupt", L"abandon the line", &LineEditor::OnInterrupt);
  el_wset(el_, EL_ADDFN, L"kivq-suspend", L"suspend kivq", &OnSuspend);
  el_set(el_, EL_BIND, "^C", "kivq-interrupt", nullptr);
  el_set(el_, EL_BIND, "^Z", "kivq-suspend", nullptr);
  el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
  el_source(el_, nullptr);  // the user's ~/.editrc (vi mode, key bindings)
  LoadHistory();
}

LineEditor::~LineEditor() {
  if (el_ != nullptr) el_end(el_);
  if (hist_ != nullptr) history_end(hist_);
}

char* LineEditor::Prompt(EditLine* el) { return const_cast<char*>(Self(el)->prompt_.c_str()); }

unsigned char LineEditor::OnInterrupt(EditLine* el, int) {
  Self(el)->interrupted_ = true;
  return CC_NEWLINE;
}

LineEditor::Got LineEditor::Read(const std::string& prompt, std::string* line) {
  if (el_ == nullptr || hist_ == nullptr) return ReadPlain(prompt, line);
  prompt_ = prompt;
  interrupted_ = false;
  int count = 0;
  errno = 0;
  // The editor's terminal mode before the prompt shows: el_gets draws the prompt first and only
  // then leaves the cooked mode, and a key typed in between (Ctrl+C, Ctrl+D, pasted text right
  // after the prompt) would meet the cooked mode's line discipline instead of the editor.
  el_set(el_, EL_PREP_TERM, 1);
  const char* got = el_gets(el_, &count);
  if (interrupted_) {
    std::fputs("^C\n", out_);  // the abandoned line stays visible; the next prompt goes below it
    std::fflush(out_);
    return Got::kInterrupted;
  }
  if (got == nullptr || count <= 0) {
    return count < 0 && errno == EINTR ? Got::kInterrupted : Got::kEnd;
  }
  line->assign(got, static_cast<std::size_t>(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Got::kLine;
}

LineEditor::Got LineEditor::ReadPlain(const std::string& prompt, std::string* line) {
  std::fputs(prompt.c_str(), out_);
  std::fflush(out_);
  line->clear();
  for (int c; (c = std::fgetc(in_)) != EOF && c != '\n';) line->push_back(static_cast<char>(c));
  if (std::ferror(in_)) {
    std::clearerr(in_);
    if (errno == EINTR) return Got::kInterrupted;
  }
  if (line->empty() && std::feof(in_)) return Got::kEnd;
  return Got::kLine;
}

void LineEditor::Remember(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos || line == newest_) return;
  newest_ = line;
  HistEvent ev;
  if (hist_ != nullptr) ::history(hist_, &ev, H_ENTER, line.c_str());
  if (history_path_.empty()) return;
  int fd = ::open(history_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || !WriteAllTo(fd, line + "\n")) {
    Note(std::string("cannot write the history file ") + history_path_ + ": " +
         std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

void LineEditor::LoadHistory() {
  if (history_path_.empty() || hist_ == nullptr) return;
  std::ifstream in(history_path_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) {
      Note("cannot read the history file " + history_path_ + ": " + std::strerror(errno));
    }
    return;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  const std::size_t keep = std::min<std::size_t>(lines.size(), kHistoryKept);
  HistEvent ev;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    ::history(hist_, &ev, H_ENTER, lines[i].c_str());
  }
  if (keep > 0) newest_ = lines.back();
  if (lines.size() <= 2 * static_cast<std::size_t>(kHistoryKept)) return;
  // Cut the file back to what is kept: a temporary file renamed over it.
  std::string kept;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) kept += lines[i] + "\n";
  const std::string temp = history_path_ + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && WriteAllTo(fd, kept);
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), history_path_.c_str()) != 0) {
    Note("cannot shorten the history file " + history_path_ + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
  }
}

void LineEditor::Note(const std::string& what) {
  if (noted_) return;
  noted_ = true;
  std::fprintf(err_, "kivq: %s\n", what.c_str());
}

}  // namespace kiv::kivq
