// The translator's statements: the dispatch on the first word, statements of SQLite's own
// passed as they are, and the clause sequences copied token by token.
#include "dblib/jet/parser.h"

#include <cctype>
#include <memory>
#include <unordered_set>

#include "dblib/jet/internal.h"
#include "dblib/jet/lexer.h"

namespace jet {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Lower-cases a short word into `buf` (words longer than it never match a keyword).
std::string_view LowerInto(std::string_view w, char* buf, size_t cap) {
  if (w.size() > cap) return std::string_view();
  for (size_t i = 0; i < w.size(); ++i)
    buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return std::string_view(buf, w.size());
}

// Words that open or separate clauses: never read as names or expressions.
bool IsClauseWord(std::string_view w) {
  static const std::unordered_set<std::string_view> kWords = {
      "select",     "from",        "where",     "group",   "by",
      "having",     "order",       "asc",       "desc",    "as",
      "on",         "join",        "inner",     "left",    "right",
      "full",       "outer",       "cross",     "natural", "union",
      "all",        "except",      "intersect", "insert",  "into",
      "values",     "update",      "set",       "delete",  "distinct",
      "limit",      "offset",      "create",    "table",   "index",
      "view",       "drop",        "alter",     "add",     "column",
      "primary",    "key",         "unique",    "foreign", "references",
      "constraint", "default",     "check",     "with",    "recursive",
      "using",      "temp",        "temporary", "if",      "then",
      "when",       "else",        "end",       "pivot",   "transform",
      "procedure",  "distinctrow", "top",       "percent", "returning",
      "window",     "partition",   "over",      "collate", "autoincrement",
      "conflict",   "escape"};
  char buf[16];
  std::string_view l = LowerInto(w, buf, sizeof buf);
  return !l.empty() && kWords.count(l) != 0;
}

namespace {

// The nesting of the parsers on this thread (see Parser::Nesting).
thread_local int tl_nesting = 0;

}  // namespace

Parser::Nesting::Nesting() : level_(++tl_nesting) {}
Parser::Nesting::~Nesting() { --tl_nesting; }

bool Parser::Within(const Nesting& n) {
  if (n.level() <= kMaxNesting) return true;
  return FailLimit("Expression too deeply nested (more than " + std::to_string(kMaxNesting) +
                   " levels) " + Near());
}

bool Parser::Room(size_t size) {
  if (size <= kMaxSqlBytes) return true;
  return FailLimit("Statement too long once translated (more than " + std::to_string(kMaxSqlBytes) +
                   " bytes)");
}

// Access saves a subquery in FROM as "[SELECT ...]. AS q": a bracketed name holding the query,
// then "." and AS. The name and the "." are read as "(", the query's own tokens, ")", so that the
// query is translated (and its nesting counted) as any subquery in parentheses.
bool Parser::ExpandSavedSubqueries() {
  auto saved = [&](size_t k) {
    if (t_[k].kind != TokKind::kName || k + 2 >= t_.size()) return false;
    const Token& dot = t_[k + 1];
    if (dot.kind != TokKind::kOp || dot.text != ".") return false;
    // "]. AS": a table named "[Select list]" followed by ".field" stays a name.
    const Token& after = t_[k + 2];
    if (after.kind != TokKind::kWord || after.lower != "as") return false;
    const std::string& n = t_[k].text;
    size_t a = n.find_first_not_of(" \t\r\n");
    if (a == std::string::npos || n.size() < a + 7) return false;
    return EqualNoCase(std::string_view(n).substr(a, 6), "select") &&
           (std::isspace(static_cast<unsigned char>(n[a + 6])) || n[a + 6] == '*');
  };
  size_t found = 0;
  for (size_t k = 0; k < t_.size(); ++k)
    if (saved(k)) ++found;
  if (found == 0) return true;
  std::vector<Token> out;
  out.reserve(t_.size() + 2 * found);
  for (size_t k = 0; k < t_.size(); ++k) {
    if (!saved(k)) {
      out.push_back(std::move(t_[k]));
      continue;
    }
    std::vector<Token> inner;
    std::string error;
    if (!Tokenize(t_[k].text, &inner, &error)) return Fail(error);
    const size_t base = t_[k].pos + 1;
    Token open;
    open.kind = TokKind::kOp;
    open.text = "(";
    open.pos = t_[k].pos;
    out.push_back(open);
    size_t end = inner.size() - 1;  // the end token
    while (end > 0 && inner[end - 1].kind == TokKind::kOp && inner[end - 1].text == ";") --end;
    for (size_t j = 0; j < end; ++j) {
      inner[j].pos += base;
      out.push_back(std::move(inner[j]));
    }
    Token close = open;
    close.text = ")";
    close.pos = t_[k + 1].pos;
    out.push_back(close);
    ++k;  // the "."
  }
  t_ = std::move(out);
  return true;
}

bool Parser::Run(Translation* out) {
  if (!ExpandSavedSubqueries()) return false;
  // PARAMETERS declarations: the engine has no way to pass values for them, so a query that
  // uses a declared parameter is refused as DAO refuses a parameter query run without its
  // values; one that uses none of them runs without the declarations.
  std::unordered_set<std::string> params;
  if (IsWord(0, "parameters")) {
    Next();
    bool at_name = true;  // each declaration is "name type", declarations apart by ","
    while (!AtEnd() && !IsOp(0, ";")) {
      if (at_name && (Peek().kind == TokKind::kName || Peek().kind == TokKind::kWord))
        params.insert(Lower(Peek().text));
      at_name = IsOp(0, ",");
      Next();
    }
    if (!AcceptOp(";")) return Fail("Syntax error: ';' expected after the PARAMETERS clause");
    std::unordered_set<std::string> used;
    for (size_t k = i_; k < t_.size(); ++k) {
      const Token& t = t_[k];
      if (t.kind != TokKind::kName && t.kind != TokKind::kWord) continue;
      // A name after "." is a field of a table, not a parameter.
      if (k > 0 && t_[k - 1].kind == TokKind::kOp &&
          (t_[k - 1].text == "." || t_[k - 1].text == "!"))
        continue;
      std::string l = Lower(t.text);
      if (params.count(l) != 0) used.insert(l);
    }
    if (!used.empty())
      return Fail("Too few parameters. Expected " + std::to_string(used.size()) + ".");
  }
  if (AtEnd()) return Fail("Empty statement");
  std::string sql;
  if (!Statement(&sql)) return false;
  while (AcceptOp(";")) {
  }
  if (!AtEnd()) {
    if (IsOp(0, ")")) return Fail("Syntax error: unmatched ')' " + Near());
    return Fail("Characters found after end of SQL statement " + Near());
  }
  if (!Room(sql.size())) return false;
  out->sql = std::move(sql);
  out->column_types = std::move(types_);
  out->data_dependent = data_dependent_;
  out->reads_numbers = reads_numbers_;
  return true;
}

bool Parser::Raw(std::string* sql, bool trigger) {
  // Statements of SQLite's own that the dialect does not have go through untouched, one
  // statement only. A trigger's body holds statements ended by ";" and the trigger ends at the
  // first END that follows a ";" (as SQLite reads it, also past a CASE ... END within the body):
  // nothing but ";" may follow that END.
  size_t last = t_.size() - 1;  // the end token
  while (last > 0 && t_[last - 1].kind == TokKind::kOp && t_[last - 1].text == ";") --last;
  size_t body_end = last;
  if (trigger) {
    size_t end = 0;
    for (size_t k = i_; k + 1 < last && end == 0; ++k) {
      if (t_[k].kind == TokKind::kOp && t_[k].text == ";" && t_[k + 1].kind == TokKind::kWord &&
          t_[k + 1].lower == "end")
        end = k + 1;
    }
    if (end == 0 && (last == 0 || t_[last - 1].lower != "end"))
      return Fail("Syntax error: CREATE TRIGGER must end with END");
    if (end != 0 && end + 1 < last) {
      i_ = end + 1;
      while (IsOp(0, ";")) Next();
      return Fail("Characters found after end of SQL statement " + Near());
    }
    body_end = i_;  // the body's own ";" are the trigger's
  }
  for (size_t k = i_; k < body_end; ++k) {
    if (t_[k].kind == TokKind::kOp && t_[k].text == ";") {
      i_ = k + 1;
      return Fail("Characters found after end of SQL statement " + Near());
    }
  }
  *sql = std::string(text_);
  while (!sql->empty() &&
         (sql->back() == 0 || std::isspace(static_cast<unsigned char>(sql->back()))))
    sql->pop_back();
  // A zero byte left is white space between tokens (none is within a literal): SQLite would end
  // the text there.
  for (char& c : *sql) {
    if (c == 0) c = ' ';
  }
  while (!AtEnd()) Next();
  return true;
}

bool Parser::Statement(std::string* sql) {
  const Token& t = Peek();
  if (t.kind != TokKind::kWord) {
    if (IsOp(0, "(")) {  // a parenthesized query
      Expr e;
      if (!ParseExpr(0, &e)) return false;
      *sql = e.sql;
      return true;
    }
    return Fail(
        "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
        "'UPDATE' " +
        Near());
  }
  const std::string& w = t.lower;
  if (w == "select") {
    SelectOut s;
    if (!Select(&s, true)) return false;
    if (!s.into.empty()) return SelectInto(s, sql);
    *sql = s.sql;
    ResolveTypes(s);
    return true;
  }
  if (w == "transform") return Transform(sql);
  if (w == "insert" || w == "replace") return Insert(sql);
  if (w == "update") return Update(sql);
  if (w == "delete") return Delete(sql);
  if (w == "create") return Create(sql);
  if (w == "alter") return Alter(sql);
  if (w == "drop") return Drop(sql);
  if (w == "execute" || w == "exec") return Execute(sql);
  if (w == "with" || w == "values") return Sequence(sql, {});
  static const char* const kRaw[] = {"pragma",  "explain", "vacuum", "analyze",  "reindex",
                                     "begin",   "commit",  "end",    "rollback", "savepoint",
                                     "release", "attach",  "detach"};
  for (const char* r : kRaw) {
    if (w == r) return Raw(sql, false);
  }
  return Fail(
      "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
      "'UPDATE' " +
      Near());
}

namespace {

// Appends `s` to a clause sequence, with a blank after anything but an opening parenthesis.
void AddPart(std::string* out, const std::string& s) {
  if (!out->empty() && out->back() != '(' && out->back() != ' ') *out += ' ';
  *out += s;
}

}  // namespace

// Copies clause words and translates the expressions between them, up to the end of the
// statement, an unmatched ')', a ';' or one of `stops`.
bool Parser::Sequence(std::string* out, std::initializer_list<std::string_view> stops,
                      bool stop_at_comma) {
  bool group_terms = false;  // reading the terms of GROUP BY
  while (!AtEnd() && !IsOp(0, ";") && !IsOp(0, ")")) {
    if (stop_at_comma && IsOp(0, ",")) break;
    const Token& t = Peek();
    if (t.kind == TokKind::kWord) {
      bool stop = false;
      for (std::string_view s : stops) {
        if (t.lower == s) {
          stop = s != "with" || IsWord(1, "owneraccess");
          if (stop) break;
        }
      }
      if (stop) break;
      const Part part = SequenceWord(out, &group_terms);
      if (part == Part::kFailed) return false;
      if (part == Part::kDone) continue;
    }
    if (IsOp(0, ",")) {
      *out += ",";
      Next();
      continue;
    }
    if (IsOp(0, "*")) {
      AddPart(out, "*");
      Next();
      continue;
    }
    if (!SequenceExpr(out, group_terms)) return false;
  }
  return true;
}

Parser::Part Parser::SequenceWord(std::string* out, bool* group_terms) {
  const Token& t = Peek();
  if (IsWord(0, "select")) {  // a query in a clause (FROM SELECT ..., IN SELECT ...)
    const Nesting nesting;
    if (!Within(nesting)) return Part::kFailed;
    auto s = std::make_unique<SelectOut>();
    if (!Select(s.get(), false)) return Part::kFailed;
    AddPart(out, s->sql);
    return Part::kDone;
  }
  if (IsWord(0, "with") && IsWord(1, "owneraccess")) {
    Fail("Syntax error: WITH OWNERACCESS OPTION must end the statement");
    return Part::kFailed;
  }
  if (IsWord(0, "not") && IsWord(1, "null")) {
    AddPart(out, "NOT NULL");
    Next();
    Next();
    return Part::kDone;
  }
  if (IsWord(0, "if") && IsWord(1, "not") && IsWord(2, "exists")) {
    AddPart(out, "IF NOT EXISTS");
    Next();
    Next();
    Next();
    return Part::kDone;
  }
  if (IsWord(0, "if") && IsWord(1, "exists")) {
    AddPart(out, "IF EXISTS");
    Next();
    Next();
    return Part::kDone;
  }
  if (IsWord(0, "distinctrow")) {  // rows are distinct already when read from one table
    Next();
    return Part::kDone;
  }
  if (IsWord(0, "default") && IsWord(1, "values")) {  // INSERT INTO t DEFAULT VALUES
    AddPart(out, "DEFAULT VALUES");
    Next();
    Next();
    return Part::kDone;
  }
  if (IsWord(0, "window") && (Peek(1).kind == TokKind::kWord || Peek(1).kind == TokKind::kName) &&
      IsWord(2, "as") && IsOp(3, "(")) {
    // WINDOW w AS (...), ...: the windows a query's OVER clauses name.
    Next();
    std::string list;
    for (;;) {
      std::string name, last, spec;
      if (!NameRef(&name, &last) || !Expect("as")) return Part::kFailed;
      if (!IsOp(0, "(")) {
        Fail("Syntax error: '(' expected after AS " + Near());
        return Part::kFailed;
      }
      if (!WindowSpec(&spec)) return Part::kFailed;
      list += (list.empty() ? "" : ", ") + name + " AS " + spec;
      if (!IsOp(0, ",")) break;
      Next();
    }
    AddPart(out, "WINDOW " + list);
    return Part::kDone;
  }
  if (IsWord(0, "default")) return SequenceDefault(out) ? Part::kDone : Part::kFailed;
  if (IsWord(0, "references")) return SequenceReferences(out) ? Part::kDone : Part::kFailed;
  if (IsClauseWord(t.text) && !(IsOp(1, "(") && FindFunction(t.text) != nullptr)) {
    *group_terms = t.lower == "by" && i_ > 0 && t_[i_ - 1].kind == TokKind::kWord &&
                   t_[i_ - 1].lower == "group";
    AddPart(out, t.text);
    Next();
    return Part::kDone;
  }
  return Part::kNone;
}

bool Parser::SequenceDefault(std::string* out) {
  // SQLite takes an expression other than a literal only in parentheses.
  Next();
  Expr d;
  if (!ParseExpr(kConcat, &d)) return false;
  if (d.sql.empty()) return Fail("Syntax error: a value must follow DEFAULT " + Near());
  const bool literal = d.numeric_literal || d.is_string || d.sql == "NULL" ||
                       (d.type == "DATETIME" && d.sql[0] == '\'');
  AddPart(out, "DEFAULT " + (literal || d.sql[0] == '(' ? d.sql : "(" + d.sql + ")"));
  return true;
}

bool Parser::SequenceReferences(std::string* out) {
  Next();
  std::string name, last;
  if (!NameRef(&name, &last)) return false;
  AddPart(out, "REFERENCES " + name);
  if (IsOp(0, "(")) {
    Expr list;
    if (!Primary(&list)) return false;
    AddPart(out, list.sql);
  }
  return true;
}

bool Parser::SequenceExpr(std::string* out, bool group_terms) {
  Expr e;
  if (!ParseExpr(0, &e)) return false;
  if (e.sql.empty()) return Fail("Syntax error " + Near());
  // A text grouped on groups without regard to case, as in Access.
  if (group_terms && !IsWord(0, "collate") && HoldsOf(e) == Holds::kText) e.sql += NoCase();
  AddPart(out, e.sql);
  return true;
}

bool Parser::Execute(std::string* sql) {
  Next();
  std::string name, last;
  if (!NameRef(&name, &last)) return false;
  if (!AtEnd() && !IsOp(0, ";")) return Fail("EXECUTE of a query with parameters is not supported");
  *sql = "SELECT * FROM " + name;
  if (db_ != nullptr) {
    // A procedure of an action query (see CREATE PROCEDURE): its trigger runs the action.
    sqlite3_stmt* run = nullptr;
    const std::string trigger = last + "$run";
    bool action = false;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = ?1",
                           -1, &run, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(run, 1, trigger.c_str(), -1, SQLITE_TRANSIENT);
      action = sqlite3_step(run) == SQLITE_ROW;
    }
    sqlite3_finalize(run);
    data_dependent_ = true;
    if (action) {
      *sql = "DELETE FROM " + name;
      return true;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql->c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr)
      types_.assign(static_cast<size_t>(sqlite3_column_count(st)), "");
    sqlite3_finalize(st);
  }
  return true;
}

}  // namespace jet
