// The translator's entry: the statement text into tokens, the tokens through the parser
// (parser.h), and the quoting of texts and names shared by the translator and the functions.
#include "dblib/jet/jet.h"

#include <string>
#include <vector>

#include "dblib/jet/internal.h"
#include "dblib/jet/lexer.h"
#include "dblib/jet/parser.h"

namespace jet {

std::string QuoteString(std::string_view v) {
  std::string r = "'";
  for (char c : v) {
    r += c;
    if (c == '\'') r += '\'';
  }
  r += '\'';
  return r;
}

std::string QuoteName(std::string_view v) {
  std::string r = "\"";
  for (char c : v) {
    r += c;
    if (c == '"') r += '"';
  }
  r += '"';
  return r;
}

namespace {

Translation TranslateTo(Target target, sqlite3* db, std::string_view text, int schema_version) {
  Translation out;
  if (text.size() > kMaxTextBytes) {
    out.error = "Statement text too long (" + std::to_string(text.size()) +
                " bytes; the limit is " + std::to_string(kMaxTextBytes) + ")";
    out.limit = true;
    return out;
  }
  std::vector<Token> toks;
  if (!Tokenize(text, &toks, &out.error)) return out;
  Parser p(db, std::move(toks), text, schema_version, target);
  if (!p.Run(&out)) {
    out.error = p.error().empty() ? "Syntax error" : p.error();
    out.limit = p.limit();
    out.sql.clear();
    out.column_types.clear();
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

Translation Translate(sqlite3* db, std::string_view text, int schema_version) {
  return TranslateTo(Target::kSqlite, db, text, schema_version);
}

Translation TranslateFor(Target target, std::string_view text) {
  return TranslateTo(target, nullptr, text, -1);
}

}  // namespace jet
