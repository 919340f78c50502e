/*
 * Builds quoted names, quoted texts and DEFAULT expressions, and edits one column's default inside
 * a CREATE TABLE text. DefaultClause yields an expression in the form ReplaceColumnDefault takes
 * as its clause, where an empty one means removal; both return nullopt for input they refuse. The
 * edit works on token offsets into the original text and copies everything outside the changed
 * clause byte for byte, so other definitions keep their spelling, spacing and comments.
 */
#include "dblib/dao/sql_text.h"

#include <cctype>
#include <vector>

#include "dblib/dao/types.h"

namespace dao {
namespace {

// Comments count as kSpace. Only single-quoted text is kString; names in double quotes, backticks
// or brackets are kIdent. Unquoted words and numbers are kWord, and kPunct is one character.
enum class Tok { kSpace, kString, kIdent, kWord, kPunct };

struct Token {
  Tok kind;
  std::size_t begin;
  std::size_t end;
};

// The point keeps 1.5 or main.t in one word, and bytes from 0x80 up keep UTF-8 names whole. A
// minus is no word character, so -5 makes two tokens.
bool WordChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c == '.' || c >= 0x80;
}

// Splits SQL text into tokens; false when a literal, quoted name or comment is not closed.
bool Tokenize(std::string_view s, std::vector<Token>* out) {
  // Each pass pushes one token [b, k) and moves k forward, so the tokens cover the text without
  // gaps.
  std::size_t k = 0;
  while (k < s.size()) {
    std::size_t b = k;
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (std::isspace(c)) {
      while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
      out->push_back({Tok::kSpace, b, k});
    } else if (c == '-' && k + 1 < s.size() && s[k + 1] == '-') {
      while (k < s.size() && s[k] != '\n') ++k;
      out->push_back({Tok::kSpace, b, k});
    } else if (c == '/' && k + 1 < s.size() && s[k + 1] == '*') {
      std::size_t e = s.find("*/", k + 2);
      if (e == std::string_view::npos) return false;
      k = e + 2;
      out->push_back({Tok::kSpace, b, k});
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : static_cast<char>(c);
      ++k;
      for (;;) {
        if (k >= s.size()) return false;
        if (s[k] == close) {
          // A doubled quote stays inside the token, so 'it''s' is one string. Brackets have no
          // such escape: the first ] closes the name.
          if (close != ']' && k + 1 < s.size() && s[k + 1] == close) {
            k += 2;
            continue;
          }
          ++k;
          break;
        }
        ++k;
      }
      out->push_back({c == '\'' ? Tok::kString : Tok::kIdent, b, k});
    } else if (WordChar(c)) {
      while (k < s.size() && WordChar(static_cast<unsigned char>(s[k]))) ++k;
      out->push_back({Tok::kWord, b, k});
    } else {
      ++k;
      out->push_back({Tok::kPunct, b, k});
    }
  }
  return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) !=
        std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

// Expects a whole token with its closing quote; an unquoted word comes back unchanged. The k + 2
// bound keeps the closing quote from counting as half of a pair: "a""b" gives a"b.
std::string Unquote(std::string_view t) {
  if (t.size() >= 2 &&
      (t.front() == '"' || t.front() == '`' || t.front() == '[' || t.front() == '\'')) {
    char close = t.front() == '[' ? ']' : t.front();
    std::string out;
    for (std::size_t k = 1; k + 1 < t.size(); ++k) {
      out.push_back(t[k]);
      if (t[k] == close && close != ']' && k + 2 < t.size() && t[k + 1] == close) ++k;
    }
    return out;
  }
  return std::string(t);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits on either side of the point suffice, so "5." and ".5" pass, while ".", "1e" and "12abc"
// fail. DefaultClause relies on this check before it returns a number unquoted.
bool IsNumber(std::string_view s) {
  std::size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  std::size_t digits = 0;
  while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++digits;
  }
  if (digits == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    std::size_t exp = 0;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k, ++exp;
    if (exp == 0) return false;
  }
  return k == s.size();
}

// Accepts spaces around and inside empty parentheses, as in "now ( )". A bare "Now", "Now(1)" and
// "Nowhere()" do not match.
bool IsCall(std::string_view s, std::string_view name) {
  if (s.size() < name.size() || !EqualNoCase(s.substr(0, name.size()), name)) return false;
  std::string_view rest = Trim(s.substr(name.size()));
  if (rest.empty()) return false;
  if (rest.front() != '(') return false;
  rest = Trim(rest.substr(1));
  return rest == ")";
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// An empty result removes the default (a lone "=" does too), while nullopt refuses the value. Null
// and the date calls are tested before the column type, so they work for text columns as well; to
// store the word Null as text, pass it in quotes.
std::optional<std::string> DefaultClause(std::string_view value, std::int32_t type) {
  std::string_view v = Trim(value);
  if (!v.empty() && v.front() == '=') v = Trim(v.substr(1));
  if (v.empty()) return std::string();
  bool numeric = IsNumericType(type);
  if (EqualNoCase(v, "Null")) return std::string("NULL");
  if (IsCall(v, "Now")) return std::string("CURRENT_TIMESTAMP");
  if (IsCall(v, "Date")) return std::string("CURRENT_DATE");
  if (IsCall(v, "Time")) return std::string("CURRENT_TIME");
  if (numeric) {
    // True becomes 1 in a boolean column and -1 in other numeric ones.
    if (EqualNoCase(v, "True") || EqualNoCase(v, "Yes") || EqualNoCase(v, "On"))
      return std::string(type == kFtBoolean ? "1" : "-1");
    if (EqualNoCase(v, "False") || EqualNoCase(v, "No") || EqualNoCase(v, "Off"))
      return std::string("0");
    if (IsNumber(v)) return std::string(v);
    return std::nullopt;
  }
  // The outer quotes are dropped and doubled ones undone before quoting again: "a""b" becomes
  // 'a"b'. The size test stops a lone quote from serving as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    std::string inner;
    for (std::size_t k = 1; k + 1 < v.size(); ++k) {
      inner.push_back(v[k]);
      if (v[k] == v.front() && k + 2 < v.size() && v[k + 1] == v.front()) ++k;
    }
    return QuoteText(inner);
  }
  return QuoteText(v);
}

// Finds the column's definition, cuts out its old default and appends the new one at the
// definition's end. With column a and clause 5, "(a INTEGER DEFAULT 1 NOT NULL, b TEXT)" becomes
// "(a INTEGER  NOT NULL DEFAULT 5, b TEXT)".
std::optional<std::string> ReplaceColumnDefault(std::string_view sql, std::string_view column,
                                                std::string_view clause) {
  std::vector<Token> toks;
  if (!Tokenize(sql, &toks)) return std::nullopt;
  // The column list: from the first "(" to its matching ")".
  std::size_t open = 0;
  while (open < toks.size() && !(toks[open].kind == Tok::kPunct && sql[toks[open].begin] == '('))
    ++open;
  if (open == toks.size()) return std::nullopt;
  int depth = 0;
  std::size_t close = open;
  for (; close < toks.size(); ++close) {
    if (toks[close].kind != Tok::kPunct) continue;
    char c = sql[toks[close].begin];
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) break;
  }
  if (close == toks.size()) return std::nullopt;
  // Definitions are separated by commas at depth 1.
  std::size_t seg_begin = open + 1;
  // Counting restarts at 0 just inside the list, so the comma in DECIMAL(10,2) is one level deeper
  // and does not split. The closing parenthesis ends the last definition.
  depth = 0;
  for (std::size_t k = open + 1; k <= close; ++k) {
    bool at_end = k == close;
    if (!at_end && toks[k].kind == Tok::kPunct) {
      char c = sql[toks[k].begin];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (!(c == ',' && depth == 0)) continue;
    } else if (!at_end) {
      continue;
    }
    // Segment [seg_begin, k).
    std::size_t first = seg_begin;
    while (first < k && toks[first].kind == Tok::kSpace) ++first;
    if (first < k) {
      std::string_view head = sql.substr(toks[first].begin, toks[first].end - toks[first].begin);
      // Only an unquoted keyword starts a table constraint; a quoted "check" is still a column
      // name.
      bool constraint = toks[first].kind == Tok::kWord &&
                        (EqualNoCase(head, "CONSTRAINT") || EqualNoCase(head, "PRIMARY") ||
                         EqualNoCase(head, "UNIQUE") || EqualNoCase(head, "CHECK") ||
                         EqualNoCase(head, "FOREIGN"));
      if (!constraint && EqualNoCase(Unquote(head), column)) {
        // Find DEFAULT and its expression at this definition's own level.
        std::size_t del_begin = 0, del_end = 0;
        int d = 0;
        for (std::size_t j = first + 1; j < k; ++j) {
          if (toks[j].kind == Tok::kPunct) {
            char c = sql[toks[j].begin];
            if (c == '(') ++d;
            if (c == ')') --d;
            continue;
          }
          if (d != 0 || toks[j].kind != Tok::kWord ||
              !EqualNoCase(sql.substr(toks[j].begin, toks[j].end - toks[j].begin), "DEFAULT"))
            continue;
          // e moves to the last token of the old value: the matching parenthesis, the token after
          // a sign, or the single token itself.
          std::size_t e = j + 1;
          while (e < k && toks[e].kind == Tok::kSpace) ++e;
          if (e >= k) return std::nullopt;
          if (toks[e].kind == Tok::kPunct && sql[toks[e].begin] == '(') {
            int pd = 0;
            for (; e < k; ++e) {
              if (toks[e].kind != Tok::kPunct) continue;
              char c = sql[toks[e].begin];
              if (c == '(') ++pd;
              if (c == ')' && --pd == 0) break;
            }
            if (e >= k) return std::nullopt;
          } else if (toks[e].kind == Tok::kPunct &&
                     (sql[toks[e].begin] == '-' || sql[toks[e].begin] == '+')) {
            ++e;
            while (e < k && toks[e].kind == Tok::kSpace) ++e;
            if (e >= k) return std::nullopt;
          }
          del_begin = toks[j].begin;
          del_end = toks[e].end;
          break;
        }
        // The end of the definition's last real token: a new clause goes right after it.
        std::size_t last = k;
        while (last > first && toks[last - 1].kind == Tok::kSpace) --last;
        // Trailing spaces and comments stay behind the insertion point; a clause placed after a
        // "-- note" would become part of that comment.
        std::size_t insert_at = toks[last - 1].end;
        std::string out;
        // Zero can mean "no DEFAULT found" because the column name always precedes one. If the old
        // default came last, the middle piece is empty.
        if (del_end != 0) {
          out.append(sql.substr(0, del_begin));
          out.append(sql.substr(del_end, insert_at - del_end));
        } else {
          out.append(sql.substr(0, insert_at));
        }
        if (!clause.empty()) {
          out.append(" DEFAULT ");
          out.append(clause);
        }
        out.append(sql.substr(insert_at));
        return out;
      }
    }
    seg_begin = k + 1;
  }
  return std::nullopt;
}

}  // namespace dao
