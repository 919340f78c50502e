// The translator's expressions: operators by the dialect's precedence, primaries, calls of the
// dialect's functions and names.
#include "dblib/jet/parser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dblib/jet/dates.h"
#include "dblib/jet/internal.h"

namespace jet {

namespace {

// A string literal compared with a field is read as a date when the field holds dates, as Access
// converts it for a Date field: jet_datearg decides per row, so a text field is compared with the
// text as written.
std::string DateOperand(const Expr& field, const Expr& literal) {
  if (!field.column || !literal.date_text) return literal.sql;
  return "jet_datearg(" + field.sql + ", " + literal.sql + ")";
}

}  // namespace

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

bool Parser::ParseExpr(int min_prec, Expr* e) {
  // Nesting (parentheses, subqueries, NOT NOT ...) is bounded so that no text can exhaust the
  // stack.
  struct Depth {
    explicit Depth(int* d) : d_(d) { ++*d_; }
    ~Depth() { --*d_; }
    int* d_;
  } depth(&depth_);
  if (depth_ > kMaxDepth) return Fail("Expression too deeply nested " + Near());
  if (IsWord(0, "not") && min_prec <= kNot) {
    Next();
    Expr a;
    if (!ParseExpr(kNot, &a)) return false;
    if (a.sql.empty()) return Fail("Syntax error: an expression must follow NOT " + Near());
    e->sql = "(NOT " + a.sql + ")";
    e->logical = true;
  } else if (IsOp(0, "-") || IsOp(0, "+") || IsOp(0, "~")) {
    std::string op = Peek().text;
    Next();
    Expr a;
    if (!ParseExpr(kPow, &a)) return false;
    if (a.sql.empty())
      return Fail("Syntax error: an expression must follow '" + op + "' " + Near());
    // Never "--" next to each other: SQLite would read a comment.
    if (op == "-" && a.numeric_literal && a.sql[0] != '-') {
      e->sql = "-" + a.sql;
      e->numeric_literal = true;
    } else {
      e->sql = "(" + op + " " + a.sql + ")";
      e->numeric_literal = a.numeric_literal && op != "~";
    }
    e->type = a.type;
    e->ref = a.ref;
  } else {
    if (!Primary(e)) return false;
    if (e->sql.empty()) return true;
  }
  for (;;) {
    const Token& t = Peek();
    int prec = 0;
    std::string op;
    bool negate = false;
    size_t width = 1;
    if (t.kind == TokKind::kOp) {
      op = t.text;
      if (op == "^")
        prec = kPow;
      else if (op == "*" || op == "/")
        prec = kMul;
      else if (op == "\\")
        prec = kIntDiv;
      else if (op == "+" || op == "-")
        prec = kAdd;
      else if (op == "&" || op == "||")
        prec = kConcat;
      else if (op == "=" || op == "<>" || op == "!=" || op == "==" || op == "<" || op == ">" ||
               op == "<=" || op == ">=")
        prec = kCompare;
      else if (op == "%")
        prec = kMul;
    } else if (t.kind == TokKind::kWord) {
      op = t.lower;
      if (op == "not" && (IsWord(1, "like") || IsWord(1, "alike") || IsWord(1, "in") ||
                          IsWord(1, "between") || IsWord(1, "glob") || IsWord(1, "regexp"))) {
        negate = true;
        width = 2;
        op = Peek(1).lower;
        prec = kCompare;
      } else if (op == "mod") {
        prec = kMod;
      } else if (op == "and") {
        prec = kAnd;
      } else if (op == "or" || op == "xor") {
        prec = kOr;
      } else if (op == "eqv" || op == "imp") {
        prec = kOr;
      } else if (op == "like" || op == "alike" || op == "in" || op == "between" || op == "is" ||
                 op == "glob" || op == "regexp") {
        prec = kCompare;
      }
    }
    if (prec == 0 || prec < min_prec) break;
    for (size_t k = 0; k < width; ++k) Next();
    Expr lhs = std::move(*e);
    *e = Expr();
    e->logical = prec == kCompare || prec == kAnd || prec == kOr;
    if (op == "is") {
      bool isnot = Accept("not");
      Expr r;
      if (!ParseExpr(kConcat, &r)) return false;
      if (r.sql.empty()) return Fail("Syntax error after IS " + Near());
      e->sql = "(" + lhs.sql + (isnot ? " IS NOT " : " IS ") + r.sql + ")";
      continue;
    }
    if (op == "in") {
      if (!IsOp(0, "(")) return Fail("Syntax error: '(' expected after IN " + Near());
      Expr r;
      if (!Primary(&r)) return false;
      std::string list = r.sql;
      if (list.empty() || list[0] != '(') list = "(" + list + ")";
      // The list's values decide too: Name IN ('a', 'b') is a comparison of texts.
      const bool nocase = HoldsOf(lhs) != Holds::kOther &&
                          (HoldsOf(lhs) == Holds::kText || list.find('\'') != std::string::npos);
      e->sql = "(" + lhs.sql + (nocase ? " COLLATE NOCASE" : "") + (negate ? " NOT IN " : " IN ") +
               list + ")";
      continue;
    }
    if (op == "between") {
      // Access accepts the bounds in either order.
      Expr lo, hi;
      if (!ParseExpr(kConcat, &lo)) return false;
      if (!Expect("and")) return false;
      if (!ParseExpr(kConcat, &hi)) return false;
      if (lo.sql.empty() || hi.sql.empty()) return Fail("Syntax error in BETWEEN " + Near());
      lo.sql = DateOperand(lhs, lo);
      hi.sql = DateOperand(lhs, hi);
      // Texts compare and order their bounds without regard to case.
      const char* nc = TextCompare(lhs, lo) || TextCompare(lhs, hi) ? " COLLATE NOCASE" : "";
      e->sql = "(" + lhs.sql + nc + (negate ? " NOT BETWEEN " : " BETWEEN ") + "min(" + lo.sql +
               nc + ", " + hi.sql + ") AND max(" + lo.sql + nc + ", " + hi.sql + "))";
      continue;
    }
    Expr r;
    if (!ParseExpr(op == "^" || prec == kCompare ? prec + 1 : prec + 1, &r)) return false;
    if (r.sql.empty())
      return Fail("Syntax error: an operand must follow '" + t.text + "' " + Near());
    const std::string& a = lhs.sql;
    const std::string& b = r.sql;
    const bool both_numbers = lhs.numeric_literal && r.numeric_literal;
    if (op == "&") {
      e->sql = "jet_concat(" + a + ", " + b + ")";
      e->type = "TEXT";
    } else if (op == "||") {
      e->sql = "(" + a + " || " + b + ")";
      e->type = "TEXT";
    } else if (op == "+" || op == "-") {
      if (both_numbers) {
        e->sql = "(" + a + " " + op + " " + b + ")";
      } else {
        e->sql = std::string(op == "+" ? "jet_add(" : "jet_sub(") + a + ", " + b + ")";
      }
      if (lhs.type == "DATETIME" && (r.numeric_literal || r.type != "DATETIME")) {
        e->type = "DATETIME";
      } else if (op == "+" && r.type == "DATETIME" && lhs.type != "DATETIME") {
        e->type = "DATETIME";
      } else if (op == "-" && lhs.type == "DATETIME" && r.type == "DATETIME") {
        e->type = "DOUBLE";
      } else if (lhs.type == r.type) {
        e->type = lhs.type;
      }
    } else if (op == "*" || op == "%") {
      e->sql = "(" + a + " " + op + " " + b + ")";
      if (lhs.type == r.type) e->type = lhs.type;
    } else if (op == "/") {
      e->sql = "jet_div(" + a + ", " + b + ")";
      e->type = "DOUBLE";
    } else if (op == "\\") {
      e->sql = "jet_idiv(" + a + ", " + b + ")";
      e->type = "LONG";
    } else if (op == "mod") {
      e->sql = "jet_mod(" + a + ", " + b + ")";
      e->type = "LONG";
    } else if (op == "^") {
      e->sql = "jet_pow(" + a + ", " + b + ")";
      e->type = "DOUBLE";
    } else if (op == "like") {
      e->sql = std::string(negate ? "(NOT " : "(") + "jet_like(" + a + ", " + b + "))";
    } else if (op == "alike") {
      e->sql = "(" + a + (negate ? " NOT LIKE " : " LIKE ") + b + ")";
    } else if (op == "glob" || op == "regexp") {
      e->sql = "(" + a + (negate ? " NOT " : " ") + Lower(op) + " " + b + ")";
    } else if (op == "and" || op == "or") {
      e->sql = "(" + a + (op == "and" ? " AND " : " OR ") + b + ")";
    } else if (op == "xor") {
      e->sql = "((" + a + " <> 0) <> (" + b + " <> 0))";
    } else if (op == "eqv") {
      e->sql = "((" + a + " <> 0) = (" + b + " <> 0))";
    } else if (op == "imp") {
      e->sql = "((NOT (" + a + " <> 0)) OR (" + b + " <> 0))";
    } else {  // comparison
      std::string o = op == "==" ? "=" : op;
      // Access compares texts without regard to case. Only texts get the collation: a key
      // compared with a number keeps its index.
      const bool nocase = TextCompare(lhs, r) && !IsWord(0, "collate");
      e->sql = "(" + DateOperand(r, lhs) + " " + o + " " + DateOperand(lhs, r) +
               (nocase ? " COLLATE NOCASE" : "") + ")";
    }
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
      if (t.text.find_first_of(".eE") == std::string::npos) {
        double v = std::strtod(t.text.c_str(), nullptr);
        e->type = v <= 2147483647.0 ? "LONG" : "DOUBLE";
      } else {
        e->type = "DOUBLE";
      }
      Next();
      return true;
    }
    case TokKind::kString: {
      e->sql = QuoteString(t.text);
      e->type = "TEXT";
      Civil c;
      e->date_text = !LooksLikeStoredDate(t.text) && ParseDate(t.text, &c);
      e->is_string = true;
      e->text = t.text;
      Next();
      return true;
    }
    case TokKind::kDate:
      e->sql = QuoteString(t.text);
      e->type = "DATETIME";
      Next();
      return true;
    case TokKind::kName: {
      if (!NameRef(&e->sql, &e->name)) return false;
      e->column = true;
      e->ref = e->sql;
      return true;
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
      Next();
      if (IsWord(0, "select") || IsWord(0, "with")) {
        std::string sub;
        if (IsWord(0, "with")) {
          if (!Sequence(&sub, {})) return false;
        } else {
          SelectOut s;
          if (!Select(&s, false)) return false;
          sub = s.sql;
          if (s.items.size() == 1 && !s.star[0] && !s.compound) {
            e->type = s.exprs[0].type;
            e->ref = s.exprs[0].ref;
          }
        }
        if (!ExpectOp(")")) return false;
        e->sql = "(" + sub + ")";
        return true;
      }
      std::string list;
      size_t count = 0;
      Expr first;
      const size_t inner_start = i_;
      while (!IsOp(0, ")")) {
        Expr a;
        if (!ParseExpr(0, &a)) return false;
        if (!a.sql.empty() && !IsOp(0, ",") && !IsOp(0, ")") && !IsWord(0, "asc") &&
            !IsWord(0, "desc") && !IsWord(0, "collate")) {
          // Not a list of expressions: a join in parentheses, (a INNER JOIN b ON ...).
          i_ = inner_start;
          std::string inner;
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
        if (count == 1) first = a;
        if (!AcceptOp(",")) break;
      }
      if (!ExpectOp(")")) return false;
      e->sql = "(" + list + ")";
      if (count == 1) {
        e->type = first.type;
        e->ref = first.ref;
        e->numeric_literal = first.numeric_literal;
      }
      return true;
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
    e->sql = "-1";
    e->numeric_literal = true;
    e->type = "YESNO";
    Next();
    return true;
  }
  if (w == "false" || w == "no") {
    e->sql = "0";
    e->numeric_literal = true;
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
  if (w == "exists") {
    Next();
    Expr sub;
    if (!IsOp(0, "(")) return Fail("Syntax error: '(' expected after EXISTS " + Near());
    if (!Primary(&sub)) return false;
    e->sql = "(EXISTS " + sub.sql + ")";
    e->logical = true;
    return true;
  }
  if (w == "cast") {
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
  if (w == "case") {
    Next();
    std::string s = "CASE";
    if (!IsWord(0, "when")) {
      Expr base;
      if (!ParseExpr(0, &base)) return false;
      s += " " + base.sql;
    }
    while (Accept("when")) {
      Expr c, v;
      if (!ParseExpr(0, &c)) return false;
      if (!Expect("then")) return false;
      if (!ParseExpr(0, &v)) return false;
      s += " WHEN " + c.sql + " THEN " + v.sql;
      if (e->type.empty()) e->type = v.type;
    }
    if (Accept("else")) {
      Expr v;
      if (!ParseExpr(0, &v)) return false;
      s += " ELSE " + v.sql;
    }
    if (!Expect("end")) return false;
    e->sql = s + " END";
    return true;
  }
  if (IsClauseWord(w) || w == "and" || w == "or" || w == "mod" || w == "xor" || w == "like" ||
      w == "is" || w == "between" || w == "eqv" || w == "imp" || w == "alike" || w == "not")
    return true;  // not an expression
  if (!NameRef(&e->sql, &e->name)) return false;
  e->column = true;
  e->ref = e->sql;
  return true;
}

bool Parser::Call(const std::string& name, Expr* e) {
  const size_t call_pos = Peek().pos;
  if (!ExpectOp("(")) return false;
  std::vector<Expr> args;
  std::string prefix;
  if (Accept("distinct")) prefix = "DISTINCT ";
  if (IsOp(0, "*") && IsOp(1, ")")) {
    Next();
    Expr star;
    star.sql = "*";
    args.push_back(star);
  } else {
    while (!IsOp(0, ")")) {
      Expr a;
      if (!ParseExpr(0, &a)) return false;
      if (a.sql.empty()) return Fail("Syntax error in the arguments of " + name + " " + Near());
      args.push_back(std::move(a));
      if (!AcceptOp(",")) break;
    }
  }
  if (!ExpectOp(")")) return false;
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
    e->sql = "(CASE WHEN " + args[0].sql + " IS NULL THEN -1 ELSE 0 END)";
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
    e->sql = "count(" + prefix + joined() + ")";
  } else if ((l == "dcount" || l == "dsum" || l == "davg" || l == "dmin" || l == "dmax" ||
              l == "dfirst" || l == "dlast" || l == "dlookup") &&
             db_ != nullptr &&
             std::all_of(args.begin(), args.end(), [](const Expr& a) { return a.is_string; })) {
    // A domain aggregate of literal texts is one subquery, translated now and run once, instead
    // of a query translated for every row.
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
      return Fail("Invalid procedure call or argument in function " + std::string(f->name));
    if (domain.front() != '[' && domain.find_first_of(" -/") != std::string::npos)
      domain = "[" + domain + "]";
    std::string q = "SELECT " + (agg.empty() ? args[0].text : agg + "(" + args[0].text + ")") +
                    " FROM " + domain;
    if (n > 2 && args[2].text.find_first_not_of(" \t") != std::string::npos)
      q += " WHERE " + args[2].text;
    Translation sub = Translate(db_, q);
    if (!sub.ok)
      return Fail("Bad domain expression in " + std::string(f->name) + " (" + sub.error + ")");
    e->sql = "(" + sub.sql + ")";
    e->type = l == "dcount" ? "LONG"
                            : (l == "davg" ? "DOUBLE"
                                           : (sub.column_types.empty() ? "" : sub.column_types[0]));
    return true;
  } else {
    e->sql = std::string(f->target) + "(" + prefix + joined() + ")";
  }
  std::string type = f->type;
  if (type.size() == 2 && type[0] == '=') {
    size_t k = static_cast<size_t>(type[1] - '1');
    if (k < args.size()) {
      e->type = args[k].type;
      e->ref = args[k].ref;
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

}  // namespace jet
