/*
 * Takes one line through the same byte-wise reader from the terminal, or from standard input when
 * no terminal opens; echo goes off before the prompt is written and the old mode returns after the
 * read, whatever its result.
 */
#include "shared/password_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace kiv {

namespace {

// Reads one line from `fd` byte by byte (nothing beyond the line end is taken).
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Input that ends without a line feed still gives its last line: "abc" and then the end
    // returns true, empty input false.
    if (n <= 0) return !line->empty();
    if (c == '\n') break;
    *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

bool CanPrompt() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  ::close(tty);
  return true;
}

bool ReadPassword(const std::string& prompt, std::string* password) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return ReadLine(STDIN_FILENO, password);
  termios old{};
  const bool have_mode = ::tcgetattr(tty, &old) == 0;
  if (have_mode) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off the typed line feed is still echoed, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  const bool ok = ReadLine(tty, password);
  if (have_mode) ::tcsetattr(tty, TCSAFLUSH, &old);
  ::close(tty);
  return ok;
}

}  // namespace kiv
