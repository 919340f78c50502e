#include "dblib/dao/sql_params.h"

#include <string>

namespace dao {

namespace {

enum class Kind { kWord, kNumber, kOp, kOther, kEnd };

struct Token {
  Kind kind = Kind::kEnd;
  std::string_view text;
  std::size_t pos = 0;
};

// ASCII classes, as SQLite's tokenizer has them (every byte from 0x80 on belongs to a name):
// inline tests rather than the C library's, which look up the locale for every byte.
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IdentStart(unsigned char c) { return Letter(c) || c == '_' || c >= 0x80; }
bool IdentPart(unsigned char c) {
  return Letter(c) || Digit(c) || c == '_' || c == '$' || c >= 0x80;
}

// `word` is upper-case ASCII.
bool Is(const Token& t, std::string_view word) {
  if (t.kind != Kind::kWord || t.text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(t.text[i]);
    if ((c >= 'a' && c <= 'z' ? c - 32 : c) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

bool Comparison(const Token& t) {
  if (t.kind != Kind::kOp || t.text.size() > 2) return false;
  static constexpr std::string_view kOps[] = {"=", "==", "<>", "!=", "<", "<=", ">", ">="};
  for (std::string_view op : kOps)
    if (t.text == op) return true;
  return false;
}

// SQLite's tokens, as far as the shape needs them. A failure (a literal, name or comment that
// does not end, a parameter) ends the text with ok false.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }

  Token Next() {
    SkipBlanks();
    Token t;
    t.pos = k_;
    if (!ok_ || k_ >= s_.size()) return t;
    const std::size_t start = k_;
    const auto c = static_cast<unsigned char>(s_[k_]);
    const auto next = k_ + 1 < s_.size() ? static_cast<unsigned char>(s_[k_ + 1]) : 0;
    if (c == '\'' || c == '"' || c == '`') {
      Quoted(static_cast<char>(c));
      t.kind = Kind::kOther;
    } else if (c == '[') {
      std::size_t end = s_.find(']', k_);
      if (end == std::string_view::npos) return Fail();
      k_ = end + 1;
      t.kind = Kind::kOther;
    } else if ((c == 'x' || c == 'X') && next == '\'') {
      ++k_;
      Quoted('\'');
      t.kind = Kind::kOther;
    } else if (Digit(c) || (c == '.' && Digit(next))) {
      while (k_ < s_.size()) {
        const auto d = static_cast<unsigned char>(s_[k_]);
        if ((d == 'e' || d == 'E') && k_ + 1 < s_.size() &&
            (s_[k_ + 1] == '+' || s_[k_ + 1] == '-'))
          k_ += 2;
        else if (Letter(d) || Digit(d) || d == '.' || d == '_')
          ++k_;
        else
          break;
      }
      t.kind = Kind::kNumber;
    } else if (IdentStart(c)) {
      while (k_ < s_.size() && IdentPart(static_cast<unsigned char>(s_[k_]))) ++k_;
      t.kind = Kind::kWord;
    } else if (c == '?' || c == ':' || c == '@' || c == '$' || c == '#') {
      return Fail();  // parameters of the text's own
    } else {
      static constexpr std::string_view kLong[] = {
          "->>", "<=", ">=", "<>", "!=", "==", "||", "<<", ">>", "->"};
      std::size_t n = 1;
      if (c == '<' || c == '>' || c == '!' || c == '=' || c == '|' || c == '-') {
        for (std::string_view op : kLong) {
          if (s_.compare(k_, op.size(), op) == 0) {
            n = op.size();
            break;
          }
        }
      }
      k_ += n;
      t.kind = Kind::kOp;
    }
    if (!ok_) return Token();
    t.text = s_.substr(start, k_ - start);
    return t;
  }

 private:
  Token Fail() {
    ok_ = false;
    return Token();
  }
  void SkipBlanks() {
    while (ok_ && k_ < s_.size()) {
      const char c = s_[k_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++k_;
      } else if (c == '-' && k_ + 1 < s_.size() && s_[k_ + 1] == '-') {
        std::size_t end = s_.find('\n', k_);
        k_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (c == '/' && k_ + 1 < s_.size() && s_[k_ + 1] == '*') {
        std::size_t end = s_.find("*/", k_ + 2);
        if (end == std::string_view::npos) {
          ok_ = false;
          return;
        }
        k_ = end + 2;
      } else {
        return;
      }
    }
  }
  // A literal or name in `quote`, the quote doubled inside it.
  void Quoted(char quote) {
    ++k_;
    while (k_ < s_.size()) {
      if (s_[k_] == quote) {
        if (k_ + 1 < s_.size() && s_[k_ + 1] == quote) {
          k_ += 2;
          continue;
        }
        ++k_;
        return;
      }
      ++k_;
    }
    ok_ = false;
  }

  std::string_view s_;
  std::size_t k_ = 0;
  bool ok_ = true;
};

// The clauses that end the outer WHERE clause.
bool EndsWhere(const Token& t) {
  if (t.kind != Kind::kWord || t.text.size() < 2 || t.text.size() > 9) return false;
  // Most words are names: only the first letters of the clause words go on to be compared.
  const char first = static_cast<char>(static_cast<unsigned char>(t.text[0]) & ~0x20);
  if (std::string_view("GOLHWUIERDSVF").find(first) == std::string_view::npos) return false;
  static constexpr std::string_view kWords[] = {
      "GROUP",     "ORDER", "LIMIT", "HAVING", "WINDOW", "UNION",  "INTERSECT", "EXCEPT",
      "RETURNING", "ON",    "DO",    "SET",    "VALUES", "SELECT", "FROM"};
  for (std::string_view w : kWords)
    if (Is(t, w)) return true;
  return false;
}

bool Digits(const Token& t) {
  if (t.kind != Kind::kNumber || t.text.size() > 18) return false;
  for (char c : t.text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Where the integers at toks[k...] may be left open, the indexes of those integers: one integer
// alone, or every argument of min(...) or max(...) of integers only (the dialect's bounds of a
// BETWEEN: a constant, as the integer is). Empty otherwise.
std::vector<std::size_t> OpenAt(const std::vector<Token>& toks, std::size_t k) {
  if (Digits(toks[k])) return {k};
  if (!(Is(toks[k], "MIN") || Is(toks[k], "MAX")) || k + 1 >= toks.size() ||
      toks[k + 1].text != "(")
    return {};
  std::vector<std::size_t> out;
  for (std::size_t j = k + 2; j < toks.size(); j += 2) {
    if (!Digits(toks[j]) || j + 1 >= toks.size()) return {};
    out.push_back(j);
    if (toks[j + 1].text == ")") return out;
    if (toks[j + 1].text != ",") return {};
  }
  return {};
}

}  // namespace

// 1. The text is split into tokens; the first word must be SELECT, UPDATE or DELETE, and a ";"
//    may only end it.
// 2. The outer WHERE clause runs from WHERE at depth 0 to the next clause word at depth 0; inside
//    it (subqueries included), what follows a comparison, BETWEEN, or the AND of a BETWEEN of the
//    same depth is left open when it is an integer, or min/max of integers.
// 3. Any failure of the lexer leaves the text as it is.
bool OpenValues(std::string_view sql, std::string* shape, std::vector<std::int64_t>* values) {
  shape->clear();
  values->clear();
  std::vector<Token> toks;
  toks.reserve(24);  // a point read or row change; kept below the allocator's large requests
  Lexer lex(sql);
  for (;;) {
    Token t = lex.Next();
    if (!lex.ok()) return false;
    if (t.kind == Kind::kEnd) break;
    toks.push_back(t);
  }
  if (toks.empty() || !(Is(toks[0], "SELECT") || Is(toks[0], "UPDATE") || Is(toks[0], "DELETE")))
    return false;
  std::vector<std::size_t> open;
  int depth = 0;
  bool in_where = false;
  int between_depth = -1;       // depth of a BETWEEN whose AND is still to come
  std::size_t between_and = 0;  // index of the AND of the last BETWEEN; 0: none
  for (std::size_t k = 1; k < toks.size(); ++k) {
    const Token& t = toks[k];
    const Token& prev = toks[k - 1];
    if (t.kind == Kind::kOp && t.text == "(") {
      ++depth;
    } else if (t.kind == Kind::kOp && t.text == ")") {
      if (--depth < 0) return false;
    } else if (t.kind == Kind::kOp && t.text == ";") {
      if (k + 1 != toks.size() || depth != 0) return false;
    } else if (depth == 0 && Is(t, "WHERE")) {
      in_where = true;
    } else if (depth == 0 && EndsWhere(t)) {
      in_where = false;
    } else if (in_where && (open.empty() || open.back() < k)) {
      if (Comparison(prev) || Is(prev, "BETWEEN") || (between_and != 0 && between_and == k - 1))
        for (std::size_t j : OpenAt(toks, k)) open.push_back(j);
    }
    if (in_where && Is(t, "BETWEEN")) {
      between_depth = depth;
    } else if (in_where && Is(t, "AND") && between_depth == depth) {
      between_and = k;
      between_depth = -1;
    }
  }
  if (open.empty()) return false;
  shape->reserve(sql.size() + 2 * open.size());
  std::size_t copied = 0;
  for (std::size_t j : open) {
    const Token& t = toks[j];
    std::int64_t v = 0;
    for (char c : t.text) v = v * 10 + (c - '0');
    values->push_back(v);
    shape->append(sql.substr(copied, t.pos - copied));
    shape->push_back('?');
    shape->append(std::to_string(values->size()));
    copied = t.pos + t.text.size();
  }
  shape->append(sql.substr(copied));
  return true;
}

}  // namespace dao
