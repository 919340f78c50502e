// StatementBuffer: gathers the lines typed in kivq's shell (or read by .read) into requests and
// shell commands.
//
// Rules, line by line (a line comes without its line end):
// 1. With nothing gathered, a blank line or one that begins with "--" is skipped, and a line
//    whose first non-blank character is "." is a shell command (".tables", ".mode csv").
// 2. A line "GO" (any case, blanks around it) ends the request gathered so far; with nothing
//    gathered it is skipped. In a "script" request the GO lines separate its statements, so
//    there a GO line is kept and only rule 3 ends the request.
// 3. Any other line is added; when its last non-blank character is ";" the request is complete.
//    That ";" (and the blanks after it) is not sent: the server takes one statement per request
//    ("stored item_list;" would name a table "item_list;").
// A ";" inside a line does not end a request: one request holds one statement.
//
// Plain value; one thread at a time.
#ifndef KIV_CLIENT_STATEMENTS_H_
#define KIV_CLIENT_STATEMENTS_H_

#include <string>
#include <string_view>

namespace kiv::kivq {

class StatementBuffer {
 public:
  enum class Outcome {
    kMore,     // the line was taken (or skipped); nothing to do yet
    kRequest,  // *out holds a complete request text
    kCommand,  // *out holds a shell command, without blanks around it
  };

  // Takes one line by the rules above.
  Outcome Add(std::string_view line, std::string* out);

  // True while a request is begun and not complete (the shell shows its continuation prompt).
  bool pending() const { return !text_.empty(); }
  // Hands out the unfinished request (blanks and a final ";" trimmed as by rule 3) and empties
  // the buffer; "" when nothing is gathered.
  std::string Take();
  // Forgets the unfinished request.
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace kiv::kivq

#endif  // KIV_CLIENT_STATEMENTS_H_
