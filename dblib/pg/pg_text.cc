/*
 * Sorts statement texts by their opening words, or by whether the whole text is one name, without
 * parsing SQL. FirstWords steps over blanks and comments through SkipBlank and joins upper-case
 * words with single spaces; EndsTransaction and RefusedStatement compare that string with fixed
 * phrases. BareName instead consumes the text to its end through NamePartAt and accepts it only
 * when nothing is left over. Positions are indexes into the caller's text, and no state is kept
 * between calls.
 */
#include "dblib/pg/pg_text.h"

#include <cctype>

namespace kivpg {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Moves past blanks and comments.
std::size_t SkipBlank(std::string_view s, std::size_t k) {
  // Goes round again after each comment, since blanks or another comment may follow. k never
  // passes s.size(), so substr(k, 2) cannot throw.
  for (;;) {
    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
    if (s.substr(k, 2) == "--") {
      while (k < s.size() && s[k] != '\n') ++k;
      continue;
    }
    if (s.substr(k, 2) == "/*") {
      // Block comments nest in PostgreSQL.
      int depth = 0;
      while (k < s.size()) {
        if (s.substr(k, 2) == "/*") {
          ++depth;
          k += 2;
        } else if (s.substr(k, 2) == "*/") {
          k += 2;
          if (--depth == 0) break;
        } else {
          ++k;
        }
      }
      continue;
    }
    return k;
  }
}

// A name part at s[*k]: plain, [bracketed] or "quoted" (a doubled quote stands for one).
bool NamePartAt(std::string_view s, std::size_t* k, std::string* out, bool* quoted) {
  out->clear();
  std::size_t i = *k;
  if (i >= s.size()) return false;
  if (s[i] == '[') {
    // A bracketed part has no escape for "]"; "[]" is refused. On failure *k stays where it was.
    std::size_t close = s.find(']', i + 1);
    if (close == std::string_view::npos || close == i + 1) return false;
    *out = std::string(s.substr(i + 1, close - i - 1));
    *quoted = true;
    *k = close + 1;
    return true;
  }
  if (s[i] == '"') {
    ++i;
    while (i < s.size()) {
      if (s[i] == '"') {
        // "a""b" yields a"b; a quote with no second one behind it closes the name.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          out->push_back('"');
          i += 2;
          continue;
        }
        break;
      }
      out->push_back(s[i++]);
    }
    if (i >= s.size() || out->empty()) return false;
    *quoted = true;
    *k = i + 1;
    return true;
  }
  if (!(std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) return false;
  while (i < s.size() && (IsWordChar(s[i]) || s[i] == '$')) out->push_back(s[i++]);
  *quoted = false;
  *k = i;
  return true;
}

bool IsKeyword(const std::string& part) {
  // A single word that is a statement of its own, not a name.
  static const char* const kWords[] = {"SELECT",  "TABLE", "VALUES",  "WITH", "SHOW",
                                       "EXPLAIN", "FETCH", "EXECUTE", "CALL", "VACUUM"};
  std::string u;
  for (char c : part) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (const char* w : kWords)
    if (u == w) return true;
  return false;
}

}  // namespace

std::string FirstWords(std::string_view sql, int count) {
  std::string out;
  std::size_t k = 0;
  for (int n = 0; n < count; ++n) {
    k = SkipBlank(sql, k);
    std::size_t start = k;
    while (k < sql.size() && IsWordChar(sql[k])) ++k;
    // Any other character ends the list: "(SELECT 1)" gives an empty string, and "SET x.y" gives
    // "SET X".
    if (k == start) break;
    if (!out.empty()) out.push_back(' ');
    for (std::size_t j = start; j < k; ++j)
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[j]))));
  }
  return out;
}

bool EndsTransaction(std::string_view sql) {
  const std::string words = FirstWords(sql, 2);
  // With a single word find returns npos, and substr then takes the whole string.
  const std::string first = words.substr(0, words.find(' '));
  if (first == "COMMIT" || first == "END" || first == "ABORT") return true;
  // Rolling back to a savepoint leaves the transaction open.
  if (first == "ROLLBACK") return words != "ROLLBACK TO";
  // PREPARE with any other second word makes a prepared statement and ends nothing.
  if (first == "PREPARE") return words == "PREPARE TRANSACTION";
  return false;
}

const char* RefusedStatement(std::string_view sql, bool own_transaction) {
  const std::string words = FirstWords(sql, 2);
  const std::string first = words.substr(0, words.find(' '));
  // This test also catches the three prepared-transaction phrases below, so their own message
  // appears only when own_transaction is false.
  if (own_transaction && EndsTransaction(sql))
    return "a request runs in one transaction of its own; its statements may not end it";
  // A prepared transaction would outlive the request, holding its locks for everybody.
  if (words == "PREPARE TRANSACTION" || words == "COMMIT PREPARED" || words == "ROLLBACK PREPARED")
    return "prepared transactions cannot be used through a request";
  if (first == "COPY")
    return "COPY FROM STDIN and COPY TO STDOUT cannot be used through a request (use psql)";
  if ((first == "SET" && words != "SET LOCAL" && words != "SET CONSTRAINTS" &&
       words != "SET TRANSACTION") ||
      first == "RESET" || first == "DISCARD")
    return "the session's settings are the engine's and serve every client; use SET LOCAL "
           "within the request";
  return nullptr;
}

bool BareName(std::string_view text, std::string* first, bool* first_quoted, std::string* second,
              bool* second_quoted) {
  std::size_t k = SkipBlank(text, 0);
  if (!NamePartAt(text, &k, first, first_quoted)) return false;
  second->clear();
  *second_quoted = false;
  // No blanks are skipped around the point, so "a . b" is not a bare name.
  if (k < text.size() && text[k] == '.') {
    ++k;
    if (!NamePartAt(text, &k, second, second_quoted)) return false;
  }
  k = SkipBlank(text, k);
  if (k < text.size() && text[k] == ';') k = SkipBlank(text, k + 1);
  // Leftover text means a real statement: "SELECT 1" stops at the 1, and "t;;" at the second ";".
  if (k != text.size()) return false;
  // Quoting or a second part makes the word a name: TABLE is refused, [TABLE] and public.table are
  // accepted.
  if (second->empty() && !*first_quoted && IsKeyword(*first)) return false;
  return true;
}

}  // namespace kivpg
