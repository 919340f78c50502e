#include "dblib/dao/sql_params.h"

#include <sqlite3.h>

#include <cctype>

namespace dao {

namespace {

enum class Kind { kWord, kNumber, kOp, kOther, kEnd };

struct Token {
  Kind kind = Kind::kEnd;
  std::string_view text;
  std::size_t pos = 0;
};

bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IdentPart(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

bool Is(const Token& t, const char* word) {
  return t.kind == Kind::kWord && t.text.size() == std::char_traits<char>::length(word) &&
         sqlite3_strnicmp(t.text.data(), word, static_cast<int>(t.text.size())) == 0;
}

bool Comparison(const Token& t) {
  if (t.kind != Kind::kOp) return false;
  for (const char* op : {"=", "==", "<>", "!=", "<", "<=", ">", ">="})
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
    } else if (std::isdigit(c) || (c == '.' && std::isdigit(next))) {
      while (k_ < s_.size()) {
        const auto d = static_cast<unsigned char>(s_[k_]);
        if ((d == 'e' || d == 'E') && k_ + 1 < s_.size() &&
            (s_[k_ + 1] == '+' || s_[k_ + 1] == '-'))
          k_ += 2;
        else if (std::isalnum(d) || d == '.' || d == '_')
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
      static const char* const kLong[] = {
          "->>", "<=", ">=", "<>", "!=", "==", "||", "<<", ">>", "->"};
      std::size_t n = 1;
      for (const char* op : kLong) {
        std::string_view o(op);
        if (s_.substr(k_, o.size()) == o) {
          n = o.size();
          break;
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
  for (const char* w : {"GROUP", "ORDER", "LIMIT", "HAVING", "WINDOW", "UNION", "INTERSECT",
                        "EXCEPT", "RETURNING", "ON", "DO", "SET", "VALUES", "SELECT", "FROM"})
    if (Is(t, w)) return true;
  return false;
}

}  // namespace

// 1. The first word must be SELECT, UPDATE or DELETE.
// 2. The outer WHERE clause runs from WHERE at depth 0 to the next clause word at depth 0; inside
//    it (subqueries included) an integer right after a comparison, after BETWEEN, or after the
//    AND of a BETWEEN of the same depth is left open.
// 3. A ";" may only end the text; any failure of the lexer leaves the text as it is.
bool OpenValues(std::string_view sql, std::string* shape, std::vector<std::int64_t>* values) {
  shape->clear();
  values->clear();
  Lexer lex(sql);
  Token prev = lex.Next();
  if (!(Is(prev, "SELECT") || Is(prev, "UPDATE") || Is(prev, "DELETE"))) return false;
  int depth = 0;
  bool in_where = false;
  int between_depth = -1;  // depth of a BETWEEN whose AND is still to come
  bool after_between_and = false;
  std::size_t copied = 0;
  for (;;) {
    Token t = lex.Next();
    if (!lex.ok()) break;
    if (t.kind == Kind::kEnd) {
      if (values->empty()) break;
      shape->append(sql.substr(copied));
      return true;
    }
    if (t.kind == Kind::kOp && t.text == "(") {
      ++depth;
    } else if (t.kind == Kind::kOp && t.text == ")") {
      if (--depth < 0) break;
    } else if (t.kind == Kind::kOp && t.text == ";") {
      Token rest = lex.Next();
      if (!lex.ok() || rest.kind != Kind::kEnd || depth != 0) break;
      if (values->empty()) break;
      shape->append(sql.substr(copied));
      return true;
    } else if (depth == 0 && Is(t, "WHERE")) {
      in_where = true;
    } else if (depth == 0 && EndsWhere(t)) {
      in_where = false;
    } else if (t.kind == Kind::kNumber && in_where) {
      const bool open = Comparison(prev) || Is(prev, "BETWEEN") || after_between_and;
      bool digits = t.text.size() <= 18;
      for (char c : t.text) digits = digits && c >= '0' && c <= '9';
      if (open && digits) {
        std::int64_t v = 0;
        for (char c : t.text) v = v * 10 + (c - '0');
        values->push_back(v);
        shape->append(sql.substr(copied, t.pos - copied));
        shape->append("?" + std::to_string(values->size()));
        copied = t.pos + t.text.size();
      }
    }
    after_between_and = false;
    if (in_where && Is(t, "BETWEEN")) {
      between_depth = depth;
    } else if (in_where && Is(t, "AND") && between_depth == depth) {
      between_depth = -1;
      after_between_and = true;
    }
    prev = t;
  }
  shape->clear();
  values->clear();
  return false;
}

}  // namespace dao
