// The translator's operands: literals, names, parenthesized lists, subqueries and joins, CASE,
// CAST, EXISTS, and the calls of the dialect's functions (with the domain aggregates whose
// arguments are literals, translated as subqueries).
//
// As in parse_expr.cc, the functions on the path by which the parser calls itself again keep
// their frames small: a subquery's parts are kept on the heap, and a call's text is made after
// its arguments have been read (CallSql).
#include "dblib/jet/parser.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dblib/jet/dates.h"
#include "dblib/jet/internal.h"
#include "dblib/jet/region.h"

namespace jet {

// A possibly qualified name: a.b, a!b, [a b].[c].
bool Parser::NameRef(std::string* sql, std::string* last) {
  const Token& t = Peek();
  if (t.kind == TokKind::kName) {
    *sql = QuoteName(t.text);
  } else if (t.kind == TokKind::kWord && !IsClauseWord(t.text)) {
    *sql = t.text;
  } else if (t.kind == TokKind::kString) {
    *sql = QuoteName(t.text);
  } else {
    return Fail("Syntax error: a name expected " + Near());
  }
  *last = t.text;
  Next();
  while ((IsOp(0, ".") || IsOp(0, "!")) &&
         (Peek(1).kind == TokKind::kName || Peek(1).kind == TokKind::kWord || IsOp(1, "*"))) {
    Next();
    const Token& p = Peek();
    if (p.kind == TokKind::kName) {
      *sql += "." + QuoteName(p.text);
    } else {
      *sql += "." + p.text;
    }
    *last = p.text;
    Next();
    if (*last == "*") break;
  }
  return true;
}

bool Parser::Primary(Expr* e) {
  const Token& t = Peek();
  switch (t.kind) {
    case TokKind::kEnd:
      return true;
    case TokKind::kNumber: {
      e->sql = t.text;
      e->numeric_literal = true;
      e->type = IsLongLiteral(t.text) ? "LONG" : "DOUBLE";
      Next();
      return true;
    }
    case TokKind::kString: {
      e->sql = QuoteString(t.text);
      e->type = "TEXT";
      // A text that reads as a date in any region's forms: which region reads it is the
      // connection's, decided when the statement runs (jet_datearg), so the translation is the
      // same for every region.
      Civil c;
      if (!LooksLikeStoredDate(t.text))
        for (const Region& r : Regions())
          if (!e->date_text) e->date_text = ParseDate(t.text, &c, r);
      e->is_string = true;
      e->text = t.text;
      Next();
      return true;
    }
    case TokKind::kDate:
      e->sql = Pg() ? "TIMESTAMP " + QuoteString(t.text) : QuoteString(t.text);
      e->type = "DATETIME";
      Next();
      return true;
    case TokKind::kName: {
      if (!NameRef(&e->sql, &e->name)) return false;
      e->column = true;
      e->ref = e->sql;
      return UseListAlias(e);
    }
    case TokKind::kOp: {
      if (t.text == "?") {
        e->sql = "?";
        Next();
        return true;
      }
      if (t.text == "*") {
        e->sql = "*";
        Next();
        return true;
      }
      if (t.text != "(") return true;  // not an expression; the caller decides
      return Parenthesized(e);
    }
    case TokKind::kWord:
      break;
  }
  const std::string& w = t.lower;
  if (IsOp(1, "(") && (FindFunction(w) != nullptr || !IsClauseWord(w)) && w != "in" &&
      w != "exists" && w != "values" && w != "cast" && w != "case") {
    std::string name = t.text;
    Next();
    return Call(name, e);
  }
  if (w == "true" || w == "yes") {
    e->sql = Pg() ? "TRUE" : "-1";
    e->numeric_literal = !Pg();
    e->type = "YESNO";
    Next();
    return true;
  }
  if (w == "false" || w == "no") {
    e->sql = Pg() ? "FALSE" : "0";
    e->numeric_literal = !Pg();
    e->type = "YESNO";
    Next();
    return true;
  }
  if (w == "null") {
    e->sql = "NULL";
    Next();
    return true;
  }
  if (w == "@@identity") {
    e->sql = "last_insert_rowid()";
    e->type = "LONG";
    Next();
    return true;
  }
  if (w == "exists") return Exists(e);
  if (w == "cast") return Cast(e);
  if (w == "case") return Case(e);
  if (IsClauseWord(w) || w == "and" || w == "or" || w == "mod" || w == "xor" || w == "like" ||
      w == "is" || w == "between" || w == "eqv" || w == "imp" || w == "alike" || w == "not")
    return true;  // not an expression
  if (!NameRef(&e->sql, &e->name)) return false;
  e->column = true;
  e->ref = e->sql;
  return UseListAlias(e);
}

bool Parser::UseListAlias(Expr* e) {
  if (list_aliases_ == nullptr || list_aliases_->empty() || e->sql.find('.') != std::string::npos)
    return true;
  auto it = list_aliases_->find(Lower(e->name));
  if (it == list_aliases_->end()) return true;
  alias_bytes_ += it->second.sql.size() + 2;
  if (!Room(alias_bytes_)) return false;
  Expr x = it->second;
  x.sql = "(" + x.sql + ")";
  *e = std::move(x);
  return true;
}

bool Parser::Parenthesized(Expr* e) {
  Next();  // (
  if (IsWord(0, "select") || IsWord(0, "with")) {
    std::string sub;
    if (IsWord(0, "with")) {
      if (!Sequence(&sub, {})) return false;
    } else {
      auto s = std::make_unique<SelectOut>();
      if (!Select(s.get(), false)) return false;
      sub = std::move(s->sql);
      if (s->items.size() == 1 && !s->star[0] && !s->compound) {
        e->type = s->exprs[0].type;
        e->ref = s->exprs[0].ref;
      }
    }
    if (!ExpectOp(")")) return false;
    e->sql = "(" + sub + ")";
    return true;
  }
  std::string list;
  size_t count = 0;
  Expr a, first;  // the element read, and what is known of the first one's type
  while (!IsOp(0, ")")) {
    a = Expr();
    if (!ParseExpr(0, &a)) return false;
    if (!a.sql.empty() && !IsOp(0, ",") && !IsOp(0, ")") && !IsWord(0, "asc") &&
        !IsWord(0, "desc") && !IsWord(0, "collate")) {
      // Not a list of expressions: a join in parentheses, (a INNER JOIN b ON ...). The rest is
      // read as a clause sequence going on from what was read, which it writes as the sequence
      // would have (reading it all again from the start would double the work at each level of
      // nested parentheses).
      std::string inner = std::move(list);
      if (count > 0) inner += ", ";
      inner += a.sql;
      if (!Sequence(&inner, {})) return false;
      if (!ExpectOp(")")) return false;
      e->sql = "(" + inner + ")";
      return true;
    }
    if (a.sql.empty()) return Fail("Syntax error in parentheses " + Near());
    // A column list may also name types or sort orders (CREATE INDEX, PRIMARY KEY).
    while (Peek().kind == TokKind::kWord &&
           (IsWord(0, "asc") || IsWord(0, "desc") || IsWord(0, "collate"))) {
      a.sql += " " + Peek().text;
      bool collate = IsWord(0, "collate");
      Next();
      if (collate && Peek().kind == TokKind::kWord) {
        a.sql += " " + Peek().text;
        Next();
      }
    }
    if (count++ > 0) list += ", ";
    list += a.sql;
    if (count == 1) {
      first.type = std::move(a.type);
      first.ref = std::move(a.ref);
      first.numeric_literal = a.numeric_literal;
    }
    if (!AcceptOp(",")) break;
  }
  if (!ExpectOp(")")) return false;
  e->sql = "(" + list + ")";
  if (count == 1) {  // a single expression keeps what is known of its type
    e->type = std::move(first.type);
    e->ref = std::move(first.ref);
    e->numeric_literal = first.numeric_literal;
  }
  return true;
}

bool Parser::Exists(Expr* e) {
  Next();
  Expr sub;
  if (!IsOp(0, "(")) return Fail("Syntax error: '(' expected after EXISTS " + Near());
  if (!Primary(&sub)) return false;
  e->sql = "(EXISTS " + sub.sql + ")";
  e->logical = true;
  return true;
}

bool Parser::Cast(Expr* e) {
  Next();
  if (!ExpectOp("(")) return false;
  Expr a;
  if (!ParseExpr(0, &a)) return false;
  if (!Expect("as")) return false;
  std::string type;
  int parens = 0;
  while (!AtEnd() && !(parens == 0 && IsOp(0, ")"))) {
    const Token& tt = Peek();
    // A type name is words and numbers, with one list in parentheses: nothing else is copied.
    if (tt.kind == TokKind::kOp && (tt.text == "(" || tt.text == ")" || tt.text == ",")) {
      parens += tt.text == "(" ? 1 : (tt.text == ")" ? -1 : 0);
      type += tt.text;
    } else if (tt.kind == TokKind::kWord || tt.kind == TokKind::kNumber) {
      if (tt.kind == TokKind::kNumber) reads_numbers_ = true;
      if (!type.empty() && type.back() != '(' && type.back() != ',') type += " ";
      type += tt.text;
    } else {
      return Fail("Syntax error in the type of CAST " + Near());
    }
    Next();
  }
  if (type.empty()) return Fail("Syntax error: CAST needs a type " + Near());
  if (!ExpectOp(")")) return false;
  e->sql = "CAST(" + a.sql + " AS " + type + ")";
  return true;
}

bool Parser::Case(Expr* e) {
  Next();
  std::string s = "CASE";
  Expr part;
  if (!IsWord(0, "when")) {
    if (!ParseExpr(0, &part)) return false;
    s += " " + part.sql;
  }
  while (Accept("when")) {
    part = Expr();
    if (!ParseExpr(0, &part)) return false;
    s += " WHEN " + part.sql;
    if (!Expect("then")) return false;
    part = Expr();
    if (!ParseExpr(0, &part)) return false;
    s += " THEN " + part.sql;
    if (e->type.empty()) e->type = part.type;
  }
  if (Accept("else")) {
    part = Expr();
    if (!ParseExpr(0, &part)) return false;
    s += " ELSE " + part.sql;
  }
  if (!Expect("end")) return false;
  e->sql = s + " END";
  return true;
}

bool Parser::Call(const std::string& name, Expr* e) {
  const size_t call_pos = Peek().pos;
  if (!ExpectOp("(")) return false;
  std::vector<Expr> args;
  const bool distinct = Accept("distinct");
  if (IsOp(0, "*") && IsOp(1, ")")) {
    Next();
    args.emplace_back().sql = "*";
  } else {
    while (!IsOp(0, ")")) {
      args.emplace_back();
      if (!ParseExpr(0, &args.back())) return false;
      if (args.back().sql.empty())
        return Fail("Syntax error in the arguments of " + name + " " + Near());
      if (!AcceptOp(",")) break;
    }
  }
  if (!ExpectOp(")")) return false;
  if (!CallSql(name, call_pos, distinct ? "DISTINCT " : "", args, e)) return false;
  // SQLite's FILTER and OVER after a call (window functions): their expressions are the
  // dialect's, the rest is SQLite's own.
  if (IsWord(0, "filter") && IsOp(1, "(") && IsWord(2, "where")) {
    Next();
    Next();
    Next();
    Expr w;
    if (!ParseExpr(0, &w)) return false;
    if (w.sql.empty()) return Fail("Syntax error in FILTER " + Near());
    if (!ExpectOp(")")) return false;
    e->sql += " FILTER (WHERE " + w.sql + ")";
  }
  if (IsWord(0, "over")) {
    Next();
    std::string spec;
    if (IsOp(0, "(")) {
      if (!WindowSpec(&spec)) return false;
    } else {
      std::string last;
      if (!NameRef(&spec, &last)) return false;
    }
    e->sql += " OVER " + spec;
    e->column = false;
  }
  return true;
}

// A window's definition in parentheses, as SQLite reads it: [base] [PARTITION BY ...] [ORDER BY
// ...] [frame]. Expressions are translated; the frame's words are copied.
bool Parser::WindowSpec(std::string* out) {
  const Nesting nesting;
  if (!Within(nesting)) return false;
  Next();  // (
  std::string s = "(";
  auto add = [&](const std::string& part) {
    if (s.size() > 1) s += " ";
    s += part;
  };
  static const char* const kWords[] = {
      "partition", "order", "by",      "asc",     "desc",      "nulls",     "first",     "last",
      "rows",      "range", "groups",  "between", "unbounded", "preceding", "following", "current",
      "row",       "and",   "exclude", "no",      "others",    "ties",      "group"};
  while (!IsOp(0, ")")) {
    if (AtEnd()) return Fail("Syntax error: ')' expected to end the window " + Near());
    if (IsOp(0, ",")) {
      s += ",";
      Next();
      continue;
    }
    bool word = false;
    if (Peek().kind == TokKind::kWord)
      for (const char* w : kWords)
        if (Peek().lower == w) word = true;
    // The name of a window the definition builds on comes first.
    if (!word && s.size() == 1 && Peek().kind == TokKind::kWord && !IsOp(1, "(") &&
        (IsWord(1, "partition") || IsWord(1, "order") || IsWord(1, "rows") || IsWord(1, "range") ||
         IsWord(1, "groups") || IsOp(1, ")")))
      word = true;
    if (word) {
      add(Peek().text);
      Next();
      continue;
    }
    Expr x;
    if (!ParseExpr(kCompare + 1, &x)) return false;
    if (x.sql.empty()) return Fail("Syntax error in the window " + Near());
    add(x.sql);
  }
  Next();  // )
  *out = s + ")";
  return true;
}

bool Parser::CallSql(const std::string& name, size_t call_pos, const char* prefix,
                     const std::vector<Expr>& args, Expr* e) {
  auto joined = [&args](size_t from = 0) {
    std::string s;
    for (size_t k = from; k < args.size(); ++k) {
      if (k > from) s += ", ";
      s += args[k].sql;
    }
    return s;
  };
  const FunctionInfo* f = FindFunction(name);
  const int n = static_cast<int>(args.size());
  // format('%d items', n) is SQLite's printf-like format: its first argument is the pattern.
  const bool sqlite_format = f != nullptr && EqualNoCase(f->name, "Format") && n >= 2 &&
                             args[0].sql.size() > 1 && args[0].sql[0] == '\'' &&
                             args[0].sql.find('%') != std::string::npos;
  if (f == nullptr || sqlite_format ||
      (f->sqlite_has_name && (n < f->min_args || n > f->max_args))) {
    // Not a function of the dialect: SQLite's own (or an unknown one, which SQLite reports).
    e->sql = name + "(" + prefix + joined() + ")";
    std::string l = Lower(name);
    if (l == "count") e->type = "LONG";
    if ((l == "min" || l == "max" || l == "sum" || l == "total") && n == 1) {
      e->type = args[0].type;
      e->ref = args[0].ref;
      // Access adds Yes/No values as the numbers they are (-1 each): a sum is no Yes/No.
      e->counts = args[0].counts || l == "sum" || l == "total";
      if (e->counts && YesNoDecl(e->type)) e->type = "LONG";
    }
    if (l == "avg") e->type = "DOUBLE";
    return true;
  }
  if (n < f->min_args || n > f->max_args) {
    return Fail("Wrong number of arguments used with function '" + std::string(f->name) +
                "' in query expression at position " + std::to_string(call_pos + 1));
  }
  std::string l = Lower(f->name);
  if (l == "iif") {
    e->sql =
        "(CASE WHEN " + args[0].sql + " THEN " + args[1].sql + " ELSE " + args[2].sql + " END)";
  } else if (l == "nz") {
    e->sql = "coalesce(" + args[0].sql + ", " + (n > 1 ? args[1].sql : "''") + ")";
  } else if (l == "isnull") {
    if (Pg()) {
      e->sql = "(" + args[0].sql + " IS NULL)";
      e->logical = true;
    } else {
      e->sql = "(CASE WHEN " + args[0].sql + " IS NULL THEN -1 ELSE 0 END)";
    }
  } else if (l == "switch") {
    if (n % 2 != 0) return Fail("Switch needs pairs of conditions and values");
    e->sql = "(CASE";
    for (int k = 0; k < n; k += 2) e->sql += " WHEN " + args[k].sql + " THEN " + args[k + 1].sql;
    e->sql += " END)";
    if (!args.empty()) {
      e->type = args[1].type;
      e->ref = args[1].ref;
    }
    return true;
  } else if (l == "choose") {
    e->sql = "(CASE jet_round(" + args[0].sql + ")";
    for (int k = 1; k < n; ++k) e->sql += " WHEN " + std::to_string(k) + " THEN " + args[k].sql;
    e->sql += " END)";
    e->type = args[1].type;
    e->ref = args[1].ref;
    return true;
  } else if (l == "count") {
    e->sql = "count(" + std::string(prefix) + joined() + ")";
  } else if (l == "dcount" || l == "dsum" || l == "davg" || l == "dmin" || l == "dmax" ||
             l == "dfirst" || l == "dlast" || l == "dlookup") {
    const bool literal =
        std::all_of(args.begin(), args.end(), [](const Expr& a) { return a.is_string; });
    if (literal && (db_ != nullptr || Pg())) return DomainQuery(f->name, l, args, e);
    // PostgreSQL's functions cannot translate a text made while the query runs: only the
    // subquery of literal texts is carried over.
    if (Pg())
      return Fail(std::string(f->name) +
                  " is translated for PostgreSQL only when its arguments are literal texts");
    e->sql = std::string(f->target) + "(" + prefix + joined() + ")";
  } else if (l == "ccur" && Pg()) {
    // The cast gives the column the scale of a Currency, so the reply's type is one.
    e->sql = "CAST(jet_ccur(" + joined() + ") AS numeric(19,4))";
  } else {
    e->sql = std::string(f->target) + "(" + prefix + joined() + ")";
  }
  std::string type = f->type;
  if (type.size() == 2 && type[0] == '=') {
    size_t k = static_cast<size_t>(type[1] - '1');
    if (k < args.size()) {
      e->type = args[k].type;
      e->ref = args[k].ref;
      e->counts = args[k].counts;
      if (l == "iif" && e->type.empty() && e->ref.empty()) {
        e->type = args[2].type;
        e->ref = args[2].ref;
      }
    }
  } else {
    e->type = type;
  }
  return true;
}

// A domain aggregate of literal texts is one subquery, translated now and run once, instead of a
// query translated for every row.
bool Parser::DomainQuery(const char* fname, const std::string& l, const std::vector<Expr>& args,
                         Expr* e) {
  static const std::pair<const char*, const char*> kAgg[] = {
      {"dcount", "Count"}, {"dsum", "Sum"},     {"davg", "Avg"},   {"dmin", "Min"},
      {"dmax", "Max"},     {"dfirst", "First"}, {"dlast", "Last"}, {"dlookup", ""}};
  std::string agg;
  for (const auto& [dn, an] : kAgg) {
    if (l == dn) agg = an;
  }
  std::string domain = args[1].text;
  size_t b = domain.find_first_not_of(" \t");
  domain = b == std::string::npos ? "" : domain.substr(b);
  while (!domain.empty() && (domain.back() == ' ' || domain.back() == '\t')) domain.pop_back();
  if (domain.empty() || args[0].text.find_first_not_of(" \t") == std::string::npos)
    return Fail("Invalid procedure call or argument in function " + std::string(fname));
  if (domain.front() != '[' && domain.find_first_of(" -/") != std::string::npos)
    domain = "[" + domain + "]";
  std::string q =
      "SELECT " + (agg.empty() ? args[0].text : agg + "(" + args[0].text + ")") + " FROM " + domain;
  if (args.size() > 2 && args[2].text.find_first_not_of(" \t") != std::string::npos)
    q += " WHERE " + args[2].text;
  // The query is translated now, one level deeper: its own criteria may hold more of them.
  const Nesting nesting;
  if (!Within(nesting)) return false;
  Translation sub = Pg() ? TranslateFor(target_, q) : Translate(db_, q, schema_version_);
  if (!sub.ok) {
    const std::string msg =
        "Bad domain expression in " + std::string(fname) + " (" + sub.error + ")";
    return sub.limit ? FailLimit(msg) : Fail(msg);
  }
  data_dependent_ = data_dependent_ || sub.data_dependent;
  e->sql = "(" + sub.sql + ")";
  // DLookup gives the first match; PostgreSQL refuses a subquery of several rows as a value.
  if (Pg() && l == "dlookup") e->sql = "(SELECT * FROM " + e->sql + " AS jet_d LIMIT 1)";
  e->type = l == "dcount"
                ? "LONG"
                : (l == "davg" ? "DOUBLE" : (sub.column_types.empty() ? "" : sub.column_types[0]));
  return true;
}

}  // namespace jet
