// ReadPassword: asks a person for a password without showing it, for the programs that take
// one (kiv5 --add-user, kivq --login).
//
// With a terminal (/dev/tty) the prompt goes there and echo is off while the line is typed (and
// on again afterwards, also after an error). Without one the first line of standard input is
// the password, so that scripts and tests can pipe it in. Called on the program's main thread.
#ifndef KIV_SHARED_PASSWORD_PROMPT_H_
#define KIV_SHARED_PASSWORD_PROMPT_H_

#include <string>

namespace kiv {

// True when the process has a terminal to ask on.
bool CanPrompt();

// True with the line (without its line end) in *password; false at the end of input or on a
// read error.
bool ReadPassword(const std::string& prompt, std::string* password);

}  // namespace kiv

#endif  // KIV_SHARED_PASSWORD_PROMPT_H_
