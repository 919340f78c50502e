/*
 * One left-to-right scan cuts a statement into tokens, choosing each token's kind from the byte at
 * the cursor and at most the one after it. Every branch of Tokenize either moves the cursor past
 * what it read or ends the scan with a message that gives a position. Numbers and words lean on
 * NumberEnd and the two byte tests, which keep no state, while date bodies pass through ParseDate
 * and FormatIso. IsLongLiteral stands apart from the scan and judges a number's text by itself.
 */
#include "dblib/jet/lexer.h"

#include <cctype>
#include <cstdlib>

#include "dblib/jet/dates.h"

namespace jet {

namespace {

// Offsets count from 0 but messages from 1, so offset 0 reads "position 1".
std::string At(size_t pos) { return " at position " + std::to_string(pos + 1); }

}  // namespace

// Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 character whole inside a
// word.
bool IsWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

size_t NumberEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t j = i;
  while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  if (j < n && s[j] == '.') {
    ++j;
    while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  }
  // An exponent is taken only if a digit follows it: "1e+5" ends at 4, while in "1e+" j stays on
  // the 'e', which the word test below then rejects.
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < n && std::isdigit(static_cast<unsigned char>(s[k]))) {
      while (k < n && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      j = k;
    }
  }
  if (j < n && IsWordStart(static_cast<unsigned char>(s[j]))) return std::string_view::npos;
  return j;
}

bool IsLongLiteral(std::string_view text) {
  // Read as a double, a very long run of digits cannot overflow; 2147483648 is simply above the
  // limit.
  return text.find_first_of(".eE") == std::string_view::npos &&
         std::strtod(std::string(text).c_str(), nullptr) <= 2147483647.0;
}

// On failure *out keeps the tokens read before the error, without a kEnd.
bool Tokenize(std::string_view s, std::vector<Token>* out, std::string* error) {
  out->clear();
  out->reserve(s.size() / 4 + 8);
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0 || std::isspace(c)) {  // a trailing zero byte is part of the client's text
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) {
        *error = "Unterminated comment" + At(i);
        return false;
      }
      i = end + 2;
      continue;
    }
    Token t;
    t.pos = i;
    if (c == '\'' || c == '"') {  // string literal; a doubled quote stands for itself
      t.kind = TokKind::kString;
      size_t j = i + 1;
      for (;;) {
        if (j >= n) {
          *error = "Unterminated string literal" + At(i);
          return false;
        }
        if (s[j] == static_cast<char>(c)) {
          // In 'a''b' the quotes at offsets 2 and 3 add one quote, j moves to 4, and the value is
          // a'b.
          if (j + 1 < n && s[j + 1] == static_cast<char>(c)) {
            t.text += s[j];
            j += 2;
            continue;
          }
          break;
        }
        if (s[j] == 0) {
          *error = "Zero byte in a string literal" + At(j);
          return false;
        }
        t.text += s[j++];
      }
      i = j + 1;
    } else if (c == '[' || c == '`') {
      t.kind = TokKind::kName;
      const char close = c == '[' ? ']' : '`';
      // The first closing character ends the name; unlike in strings, doubling it does not escape
      // it.
      size_t end = s.find(close, i + 1);
      if (end == std::string_view::npos) {
        *error = std::string("Unterminated name (missing ") + close + ")" + At(i);
        return false;
      }
      t.text = std::string(s.substr(i + 1, end - i - 1));
      if (t.text.empty()) {
        *error = "Empty name" + At(i);
        return false;
      }
      if (t.text.find('\0') != std::string::npos) {
        *error = "Zero byte in a name" + At(i + 1 + t.text.find('\0'));
        return false;
      }
      i = end + 1;
    } else if (c == '#') {
      t.kind = TokKind::kDate;
      size_t end = s.find('#', i + 1);
      if (end == std::string_view::npos) {
        *error = "Unterminated date literal" + At(i);
        return false;
      }
      std::string_view body = s.substr(i + 1, end - i - 1);
      Civil civ;
      if (!ParseDate(body, &civ)) {
        *error = "Invalid date literal #" + std::string(body) + "#" + At(i);
        return false;
      }
      t.text = FormatIso(civ);
      i = end + 1;
    } else if (std::isdigit(c) ||
               (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      t.kind = TokKind::kNumber;
      const size_t j = NumberEnd(s, i);
      if (j == std::string_view::npos) {
        *error = "Malformed number" + At(i);
        return false;
      }
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (IsWordStart(c) ||
               ((c == ':' || c == '$') && i + 1 < n &&
                IsWordStart(static_cast<unsigned char>(s[i + 1]))) ||
               (c == '@' && i + 1 < n &&
                (s[i + 1] == '@' || IsWordStart(static_cast<unsigned char>(s[i + 1]))))) {
      t.kind = TokKind::kWord;
      size_t j = i + 1;
      // Reading s[j] is within bounds because the branch's condition required a byte after '@'.
      if (c == '@' && s[j] == '@') ++j;
      while (j < n && IsWordChar(static_cast<unsigned char>(s[j]))) ++j;
      t.text = std::string(s.substr(i, j - i));
      t.lower = t.text;
      for (char& ch : t.lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      i = j;
    } else {
      t.kind = TokKind::kOp;
      // Pairs are tried before single characters, or "<=" would split into "<" and "=".
      static const char* const kTwo[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>"};
      bool two = false;
      if (i + 1 < n) {
        for (const char* op : kTwo) {
          if (s[i] == op[0] && s[i + 1] == op[1]) {
            t.text = op;
            two = true;
            break;
          }
        }
      }
      if (!two) {
        if (std::string_view("(),;.!+-*/\\^&=<>?%~|").find(static_cast<char>(c)) ==
            std::string_view::npos) {
          *error = std::string("Unexpected character '") + static_cast<char>(c) + "'" + At(i);
          return false;
        }
        t.text = std::string(1, static_cast<char>(c));
      }
      // The text holds one or two bytes here, so the cursor always advances.
      i += t.text.size();
    }
    out->push_back(std::move(t));
  }
  Token end;
  end.kind = TokKind::kEnd;
  end.pos = n;
  out->push_back(end);
  return true;
}

}  // namespace jet
