// The dialect's tokenizer. Turns one statement text into tokens: words, names written in
// [brackets] or `backquotes`, string literals in single or double quotes, #date# literals,
// numbers and operators. Comments and white space are dropped. Every rewriting of the
// translator works on these tokens, so nothing inside a string literal or a bracketed name is
// ever touched. Pure functions; any thread.
#ifndef KIV_DBLIB_JET_LEXER_H_
#define KIV_DBLIB_JET_LEXER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jet {

enum class TokKind {
  kWord,    // keyword, unquoted name or parameter (":p", "@p", "$p", "?" is an operator)
  kName,    // [name] or `name`: text holds the name without its quotes
  kString,  // 'text' or "text": text holds the value, quotes undone
  kDate,    // #date#: text holds "YYYY-MM-DD HH:MM:SS"
  kNumber,  // 12, 1.5, .5, 1e3: text as written
  kOp,      // operator or punctuation: ( ) , ; . ! + - * / \ ^ & = < > <= >= <> != == || ? %
  kEnd,     // after the last token
};

struct Token {
  TokKind kind = TokKind::kEnd;
  std::string text;
  std::string lower;  // kWord: text in lower case, for matching keywords
  size_t pos = 0;     // byte offset in the statement text, for messages
};

// Splits `text` into tokens, ending with one kEnd token. A zero byte counts as white space
// between tokens (the server's texts end with one). Returns false with a message in *error for
// an unterminated literal, name or comment, a #date# that is not a date, or a zero byte within a
// literal or a name (SQLite's text ends at a zero byte).
bool Tokenize(std::string_view text, std::vector<Token>* out, std::string* error);

// The tokenizer's rules that the shapes of texts (shape.h) follow too.
// A byte that starts a word, and one that continues it.
bool IsWordStart(unsigned char c);
bool IsWordChar(unsigned char c);
// The end of the number literal that starts at `i` (a digit, or a point before a digit);
// npos when a word follows it at once (a malformed number).
size_t NumberEnd(std::string_view s, size_t i);
// True when the dialect types the number literal `text` as a Long: a whole number written
// without a point or an exponent, up to 2147483647. Any other number is a Double.
bool IsLongLiteral(std::string_view text);

}  // namespace jet

#endif  // KIV_DBLIB_JET_LEXER_H_
