// The translator: a recursive-descent reading of the dialect's tokens that writes SQLite text.
// Expressions are parsed with the dialect's operator precedence and written fully
// parenthesized; clauses the dialect shares with SQLite are copied token by token.
#include "dblib/jet/jet.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "dblib/jet/dates.h"
#include "dblib/jet/internal.h"
#include "dblib/jet/lexer.h"

namespace jet {

namespace {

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

// An expression with what is known of its type.
struct Expr {
  std::string sql;
  std::string type;  // declared type Access would give, or ""
  std::string ref;   // a column whose declared type is this expression's type
  bool column = false;
  bool numeric_literal = false;
  bool logical = false;    // a comparison or logical operator: SQLite gives 1 for true
  bool date_text = false;  // a string literal that reads as a date but not in the stored form
  bool is_string = false;  // a string literal; `text` holds its value
  std::string text;
  std::string name;  // a column: its own name (the last part of t.name)
};

// A string literal compared with a field is read as a date when the field holds dates, as Access
// converts it for a Date field: jet_datearg decides per row, so a text field is compared with the
// text as written.
std::string DateOperand(const Expr& field, const Expr& literal) {
  if (!field.column || !literal.date_text) return literal.sql;
  return "jet_datearg(" + field.sql + ", " + literal.sql + ")";
}

// `e` as written to a field whose conversion is `conv` (see WriteConversion).
std::string Converted(const char* conv, const Expr& e);

// True for a declared type whose values are texts.
bool TextDecl(std::string_view decl);

// What the translator reads of a connection's schema, kept per connection (Schema()).
struct SchemaInfo;
std::shared_ptr<SchemaInfo> Schema(sqlite3* db, int known_version);

// The fields of `table` with their declared types, in order, from the schema kept for `db`.
std::vector<std::pair<std::string, std::string>> FieldTypes(SchemaInfo* schema, sqlite3* db,
                                                            const std::string& table);

// A translated SELECT with the parts a crosstab or SELECT ... INTO needs.
struct SelectOut {
  std::string sql;
  std::string head;  // "SELECT" or "SELECT DISTINCT"
  std::vector<std::string> items;
  std::vector<Expr> exprs;
  std::vector<bool> star;
  std::string from_where;
  std::string tail;  // GROUP BY, HAVING, ORDER BY, LIMIT
  std::string into;
  bool compound = false;
};

class Parser {
 public:
  Parser(sqlite3* db, std::vector<Token> toks, std::string_view text, int schema_version)
      : db_(db), schema_version_(schema_version), t_(std::move(toks)), text_(text) {}

  bool Run(Translation* out);
  const std::string& error() const { return error_; }

  // What is known of whether an expression holds text.
  enum class Holds { kUnknown, kText, kOther };

 private:
  const Token& Peek(size_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : t_.back(); }
  bool AtEnd() const { return Peek().kind == TokKind::kEnd; }
  bool IsWord(size_t k, std::string_view w) const {
    const Token& t = Peek(k);
    return t.kind == TokKind::kWord && t.lower == w;
  }
  bool IsOp(size_t k, std::string_view op) const {
    const Token& t = Peek(k);
    return t.kind == TokKind::kOp && t.text == op;
  }
  void Next() {
    if (i_ + 1 < t_.size()) ++i_;
  }
  bool Accept(std::string_view w) {
    if (!IsWord(0, w)) return false;
    Next();
    return true;
  }
  bool AcceptOp(std::string_view op) {
    if (!IsOp(0, op)) return false;
    Next();
    return true;
  }
  bool Fail(const std::string& msg) {
    if (error_.empty()) error_ = msg;
    return false;
  }
  std::string Near() const {
    if (AtEnd()) return "at the end of the statement";
    const Token& t = Peek();
    std::string shown = t.text;
    if (t.kind == TokKind::kName) shown = "[" + shown + "]";
    if (t.kind == TokKind::kString) shown = "'" + shown + "'";
    return "near '" + shown + "' at position " + std::to_string(t.pos + 1);
  }
  bool Expect(std::string_view w) {
    if (Accept(w)) return true;
    return Fail("Syntax error: " + std::string(w) + " expected " + Near());
  }
  bool ExpectOp(std::string_view op) {
    if (AcceptOp(op)) return true;
    return Fail("Syntax error: '" + std::string(op) + "' expected " + Near());
  }

  bool Statement(std::string* sql);
  bool Select(SelectOut* out, bool top);
  bool SelectCore(SelectOut* out);
  bool Sequence(std::string* out, std::initializer_list<std::string_view> stops,
                bool stop_at_comma = false);
  bool ParseExpr(int min_prec, Expr* e);
  bool Primary(Expr* e);
  bool Call(const std::string& name, Expr* e);
  bool NameRef(std::string* sql, std::string* last);
  bool TableRef(std::string* sql, std::string* name, std::string* alias);
  bool Insert(std::string* sql);
  bool Update(std::string* sql);
  bool Delete(std::string* sql);
  bool Create(std::string* sql);
  bool CreateTable(std::string* sql);
  bool ColumnDef(bool in_alter, std::string* sql, bool* counter, std::string* col);
  bool CreateIndex(std::string* sql, bool unique);
  bool Alter(std::string* sql);
  bool Drop(std::string* sql);
  bool Transform(std::string* sql);
  bool Execute(std::string* sql);
  void ResolveTypes(const SelectOut& s);
  bool SelectInto(const SelectOut& s, std::string* sql);
  bool Raw(std::string* sql);
  // What is known of whether `e` holds text; column types are read from the schema.
  Holds HoldsOf(const Expr& e);
  // True when a comparison of `a` with `b` is one of texts (or may be): Access then ignores case.
  bool TextCompare(const Expr& a, const Expr& b) {
    // A number on either side decides without reading the schema (a point select by key).
    auto other = [](const Expr& e) {
      return e.numeric_literal || e.logical ||
             (!e.is_string && !e.type.empty() && !TextDecl(e.type));
    };
    if (other(a) || other(b)) return false;
    Holds x = HoldsOf(a), y = HoldsOf(b);
    return (x == Holds::kText || y == Holds::kText) && x != Holds::kOther && y != Holds::kOther;
  }

  // The connection's kept schema, looked up at the first need of this translation.
  SchemaInfo* schema() {
    if (schema_ == nullptr && db_ != nullptr) schema_ = Schema(db_, schema_version_);
    return schema_.get();
  }

  sqlite3* db_;
  int schema_version_;  // as the caller read it; -1: read it when the schema is needed
  std::shared_ptr<SchemaInfo> schema_;
  // Set when the translation read rows of the database (a crosstab's pivot values, the check of
  // an index WITH DISALLOW NULL): it holds for those rows only and may not be kept.
  bool data_dependent_ = false;
  std::vector<Token> t_;
  size_t i_ = 0;
  std::string_view text_;  // the whole statement, for SQLite's own statements passed as they are
  std::string error_;
  std::vector<std::string> types_;
  int depth_ = 0;
  // Conversions of the target fields of INSERT ... SELECT, taken by the next SelectCore.
  std::vector<const char*> insert_conv_;
  static constexpr int kMaxDepth = 200;
};

// Operator precedence, lowest first: Imp, Eqv, Xor/Or, And, Not, comparisons, &, + -, Mod, \,
// * /, negation, ^.
enum Prec {
  kOr = 1,
  kAnd = 2,
  kNot = 3,
  kCompare = 4,
  kConcat = 5,
  kAdd = 6,
  kMod = 7,
  kIntDiv = 8,
  kMul = 9,
  kNeg = 10,
  kPow = 11,
};

bool Parser::Run(Translation* out) {
  // PARAMETERS declarations are dropped: the engine has no way to pass values for them, so a
  // name declared there stays an unknown name in the query, which SQLite reports.
  if (IsWord(0, "parameters")) {
    while (!AtEnd() && !IsOp(0, ";")) Next();
    if (!AcceptOp(";")) return Fail("Syntax error: ';' expected after the PARAMETERS clause");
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
  out->sql = std::move(sql);
  out->column_types = std::move(types_);
  out->data_dependent = data_dependent_;
  return true;
}

bool Parser::Raw(std::string* sql) {
  // Statements of SQLite's own that the dialect does not have go through untouched, one
  // statement only: a trigger's body may hold ";" up to its END, nothing may follow.
  const bool trigger = IsWord(0, "trigger") || IsWord(1, "trigger");
  size_t last = t_.size() - 1;  // the end token
  while (last > 0 && t_[last - 1].kind == TokKind::kOp && t_[last - 1].text == ";") --last;
  size_t body_end = last;
  if (trigger) {
    if (last == 0 || t_[last - 1].lower != "end")
      return Fail("Syntax error: CREATE TRIGGER must end with END");
    body_end = last - 1;
  }
  for (size_t k = i_; k < body_end; ++k) {
    if (t_[k].kind == TokKind::kOp && t_[k].text == ";" && !trigger) {
      i_ = k + 1;
      return Fail("Characters found after end of SQL statement " + Near());
    }
  }
  *sql = std::string(text_);
  while (!sql->empty() &&
         (sql->back() == 0 || std::isspace(static_cast<unsigned char>(sql->back()))))
    sql->pop_back();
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
    if (w == r) return Raw(sql);
  }
  return Fail(
      "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or "
      "'UPDATE' " +
      Near());
}

// Copies clause words and translates the expressions between them, up to the end of the
// statement, an unmatched ')', a ';' or one of `stops`.
bool Parser::Sequence(std::string* out, std::initializer_list<std::string_view> stops,
                      bool stop_at_comma) {
  auto add = [out](const std::string& s) {
    if (!out->empty() && out->back() != '(' && out->back() != ' ') *out += ' ';
    *out += s;
  };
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
      if (IsWord(0, "select")) {
        SelectOut s;
        if (!Select(&s, false)) return false;
        add(s.sql);
        continue;
      }
      if (IsWord(0, "with") && IsWord(1, "owneraccess")) {
        return Fail("Syntax error: WITH OWNERACCESS OPTION must end the statement");
      }
      if (IsWord(0, "not") && IsWord(1, "null")) {
        add("NOT NULL");
        Next();
        Next();
        continue;
      }
      if (IsWord(0, "if") && IsWord(1, "not") && IsWord(2, "exists")) {
        add("IF NOT EXISTS");
        Next();
        Next();
        Next();
        continue;
      }
      if (IsWord(0, "if") && IsWord(1, "exists")) {
        add("IF EXISTS");
        Next();
        Next();
        continue;
      }
      if (IsWord(0, "distinctrow")) {  // rows are distinct already when read from one table
        Next();
        continue;
      }
      if (IsWord(0, "default") && IsWord(1, "values")) {  // INSERT INTO t DEFAULT VALUES
        add("DEFAULT VALUES");
        Next();
        Next();
        continue;
      }
      if (IsWord(0, "default")) {
        // SQLite takes an expression other than a literal only in parentheses.
        Next();
        Expr d;
        if (!ParseExpr(kConcat, &d)) return false;
        if (d.sql.empty()) return Fail("Syntax error: a value must follow DEFAULT " + Near());
        const bool literal = d.numeric_literal || d.is_string || d.sql == "NULL" ||
                             (d.type == "DATETIME" && d.sql[0] == '\'');
        add("DEFAULT " + (literal || d.sql[0] == '(' ? d.sql : "(" + d.sql + ")"));
        continue;
      }
      if (IsWord(0, "references")) {
        Next();
        std::string name, last;
        if (!NameRef(&name, &last)) return false;
        add("REFERENCES " + name);
        if (IsOp(0, "(")) {
          Expr list;
          if (!Primary(&list)) return false;
          add(list.sql);
        }
        continue;
      }
      if (IsClauseWord(t.text) && !(IsOp(1, "(") && FindFunction(t.text) != nullptr)) {
        group_terms = t.lower == "by" && i_ > 0 && t_[i_ - 1].kind == TokKind::kWord &&
                      t_[i_ - 1].lower == "group";
        add(t.text);
        Next();
        continue;
      }
    }
    if (IsOp(0, ",")) {
      *out += ",";
      Next();
      continue;
    }
    if (IsOp(0, "*")) {
      add("*");
      Next();
      continue;
    }
    Expr e;
    if (!ParseExpr(0, &e)) return false;
    if (e.sql.empty()) return Fail("Syntax error " + Near());
    // A text grouped on groups without regard to case, as in Access.
    if (group_terms && !IsWord(0, "collate") && HoldsOf(e) == Holds::kText)
      e.sql += " COLLATE NOCASE";
    add(e.sql);
  }
  return true;
}

bool Parser::Select(SelectOut* out, bool top) {
  if (!SelectCore(out)) return false;
  while (IsWord(0, "union") || IsWord(0, "except") || IsWord(0, "intersect")) {
    std::string op = Lower(Peek().text);
    Next();
    for (auto& c : op) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (Accept("all")) op += " ALL";
    if (IsOp(0, "(")) {  // (SELECT ...) as a member
      Next();
      SelectOut m;
      if (!Select(&m, false)) return false;
      if (!ExpectOp(")")) return false;
      out->sql += " " + op + " SELECT * FROM (" + m.sql + ")";
    } else {
      if (!IsWord(0, "select"))
        return Fail("Syntax error: SELECT expected after " + op + " " + Near());
      SelectOut m;
      if (!SelectCore(&m)) return false;
      out->sql += " " + op + " " + m.sql;
    }
    out->compound = true;
  }
  if (IsWord(0, "with") && IsWord(1, "owneraccess")) {
    if (!top) return Fail("Syntax error: WITH OWNERACCESS OPTION inside a query " + Near());
    Next();
    Next();
    if (!Expect("option")) return false;
  }
  return true;
}

// One SELECT of a query: predicates, the select list, INTO, FROM ... and its tail.
bool Parser::SelectCore(SelectOut* out) {
  if (!Expect("select")) return false;
  std::vector<const char*> conv;
  conv.swap(insert_conv_);  // for this SELECT only, not for its subqueries
  out->head = "SELECT";
  std::string top_n;
  bool percent = false;
  for (;;) {
    if (Accept("all")) continue;
    if (Accept("distinctrow")) continue;  // see docs/dialect.md: rows of one table are distinct
    if (Accept("distinct")) {
      out->head = "SELECT DISTINCT";
      continue;
    }
    if (IsWord(0, "top")) {
      Next();
      if (Peek().kind != TokKind::kNumber)
        return Fail("Syntax error: a number must follow TOP " + Near());
      top_n = Peek().text;
      if (std::strtod(top_n.c_str(), nullptr) <= 0)
        return Fail("TOP needs a number above 0 " + Near());
      Next();
      if (Accept("percent")) {
        percent = true;
        if (std::strtod(top_n.c_str(), nullptr) > 100)
          return Fail("TOP PERCENT needs a number from 1 to 100");
      } else if (top_n.find_first_not_of("0123456789") != std::string::npos) {
        return Fail("TOP needs a whole number " + Near());
      }
      continue;
    }
    break;
  }
  // The select list, with each column's name as SQLite text and the alias a client may use.
  int unnamed = 0;
  std::vector<std::string> shown, aliases;
  for (;;) {
    if (IsOp(0, "*")) {
      Next();
      out->items.push_back("*");
      out->exprs.push_back(Expr());
      out->star.push_back(true);
      shown.emplace_back();
      aliases.emplace_back();
    } else {
      Expr e;
      if (!ParseExpr(0, &e)) return false;
      if (e.sql.empty()) return Fail("Syntax error in the select list " + Near());
      bool star = e.sql.size() > 2 && e.sql.compare(e.sql.size() - 2, 2, ".*") == 0;
      // A comparison shown as a value is -1 for true, as in Access.
      if (e.logical) e.sql = "-" + e.sql;
      // The rows of INSERT ... SELECT go through the target fields' conversions.
      const size_t pos = out->items.size();
      if (pos < conv.size() && conv[pos][0] != 0) e.sql = Converted(conv[pos], e);
      std::string item = e.sql;
      std::string as;
      if (Accept("as")) {
        const Token& a = Peek();
        if (a.kind != TokKind::kName && a.kind != TokKind::kString && a.kind != TokKind::kWord)
          return Fail("Syntax error: a name must follow AS " + Near());
        as = a.kind == TokKind::kWord ? a.text : QuoteName(a.text);
        aliases.push_back(Lower(a.text));
        Next();
      } else if ((Peek().kind == TokKind::kWord && !IsClauseWord(Peek().text) &&
                  !IsWord(0, "into")) ||
                 Peek().kind == TokKind::kName) {
        as = Peek().kind == TokKind::kName ? QuoteName(Peek().text) : Peek().text;
        aliases.push_back(Lower(Peek().text));
        Next();
      } else if (!e.column && !star) {
        // An expression without a name is named Expr1000, Expr1001, ... as Access names it.
        as = "Expr" + std::to_string(1000 + unnamed++);
        aliases.push_back(Lower(as));
      } else {
        aliases.emplace_back();
      }
      if (!as.empty()) item += " AS " + as;
      shown.push_back(!as.empty() ? as : (e.column ? QuoteName(e.name) : std::string()));
      out->items.push_back(item);
      out->exprs.push_back(e);
      out->star.push_back(star);
    }
    if (!AcceptOp(",")) break;
  }
  if (Accept("into")) {
    std::string last;
    if (!NameRef(&out->into, &last)) return false;
    if (IsWord(0, "in")) return Fail("SELECT ... INTO another database is not supported");
  }
  if (IsWord(0, "from")) {
    if (!Sequence(&out->from_where, {"group", "having", "order", "union", "except", "intersect",
                                     "pivot", "with", "limit"}))
      return false;
  }
  // GROUP BY and HAVING, then ORDER BY read term by term (TOP needs its terms), then the rest.
  std::string group_part, rest;
  std::vector<std::string> order_terms, window_terms;
  // For TOP with DISTINCT: each ORDER BY term's expression (as in a window) and its suffix.
  std::vector<std::pair<std::string, std::string>> window_parts;
  if (!Sequence(&group_part, {"order", "union", "except", "intersect", "pivot", "with", "limit"}))
    return false;
  if (IsWord(0, "order") && IsWord(1, "by")) {
    Next();
    Next();
    for (;;) {
      Expr t;
      if (!ParseExpr(0, &t)) return false;
      if (t.sql.empty()) return Fail("Syntax error in ORDER BY " + Near());
      // Within a window an ordinal or a column's alias means that column's expression.
      std::string win = t.sql;
      if (t.numeric_literal && t.sql.find_first_not_of("0123456789") == std::string::npos) {
        size_t k = std::strtoul(t.sql.c_str(), nullptr, 10);
        if (k >= 1 && k <= out->exprs.size() && !out->star[k - 1]) win = out->exprs[k - 1].sql;
      } else if (t.column && t.sql.find('.') == std::string::npos) {
        for (size_t k = 0; k < aliases.size(); ++k) {
          if (!aliases[k].empty() && aliases[k] == Lower(t.name)) win = out->exprs[k].sql;
        }
      }
      std::string suffix;
      for (;;) {
        if (IsWord(0, "asc") || IsWord(0, "desc")) {
          suffix += " " + Peek().text;
          Next();
        } else if (IsWord(0, "collate") && Peek(1).kind == TokKind::kWord) {
          suffix += " COLLATE " + Peek(1).text;
          Next();
          Next();
        } else if (IsWord(0, "nulls") && (IsWord(1, "first") || IsWord(1, "last"))) {
          suffix += " NULLS " + Peek(1).text;
          Next();
          Next();
        } else {
          break;
        }
      }
      // Texts sort without regard to case, as in Access; the type of an ordinal or an alias is
      // that of its column.
      if (suffix.find("COLLATE") == std::string::npos) {
        const Expr* typed = &t;
        if (t.numeric_literal && t.sql.find_first_not_of("0123456789") == std::string::npos) {
          size_t k = std::strtoul(t.sql.c_str(), nullptr, 10);
          if (k >= 1 && k <= out->exprs.size() && !out->star[k - 1]) typed = &out->exprs[k - 1];
        } else if (t.column && t.sql.find('.') == std::string::npos) {
          for (size_t k = 0; k < aliases.size(); ++k) {
            if (!aliases[k].empty() && aliases[k] == Lower(t.name)) typed = &out->exprs[k];
          }
        }
        if (HoldsOf(*typed) == Holds::kText) suffix = " COLLATE NOCASE" + suffix;
      }
      order_terms.push_back(t.sql + suffix);
      window_terms.push_back(win + suffix);
      window_parts.emplace_back(win, suffix);
      if (!AcceptOp(",")) break;
    }
  }
  if (!Sequence(&rest, {"union", "except", "intersect", "pivot", "with"})) return false;
  // DISTINCT of plain fields, one of them a text: Access keeps one row of "ann" and "ANN". The
  // same rows come from grouping on the fields, the texts without regard to case.
  if (out->head == "SELECT DISTINCT" && group_part.empty() && !out->exprs.empty()) {
    bool plain = true, text = false;
    for (size_t k = 0; k < out->exprs.size() && plain; ++k) {
      plain = out->exprs[k].column && !out->star[k];
      text = text || (plain && HoldsOf(out->exprs[k]) == Holds::kText);
    }
    if (plain && text) {
      group_part = "GROUP BY ";
      for (size_t k = 0; k < out->exprs.size(); ++k) {
        group_part += (k ? ", " : "") + out->exprs[k].sql;
        if (HoldsOf(out->exprs[k]) == Holds::kText) group_part += " COLLATE NOCASE";
      }
      out->head = "SELECT";
    }
  }
  out->tail = group_part;
  if (!order_terms.empty()) {
    out->tail += std::string(out->tail.empty() ? "" : " ") + "ORDER BY ";
    for (size_t k = 0; k < order_terms.size(); ++k) out->tail += (k ? ", " : "") + order_terms[k];
  }
  if (!rest.empty()) out->tail += (out->tail.empty() ? "" : " ") + rest;
  std::string core = out->head + " ";
  for (size_t k = 0; k < out->items.size(); ++k) {
    if (k > 0) core += ", ";
    core += out->items[k];
  }
  if (!out->from_where.empty()) core += " " + out->from_where;
  if (!out->tail.empty()) core += " " + out->tail;
  if (!top_n.empty()) {
    std::string lower_tail = Lower(out->tail);
    if (lower_tail.find("limit") != std::string::npos)
      return Fail("TOP and LIMIT cannot be used together");
    if (percent) {
      // Access rounds the number of rows up.
      std::string rows = "(count(*) * " + top_n + " / 100.0)";
      core += " LIMIT (SELECT CAST(" + rows + " AS INTEGER) + (" + rows + " > CAST(" + rows +
              " AS INTEGER)) FROM (" + core + "))";
    } else {
      const bool compound = IsWord(0, "union") || IsWord(0, "except") || IsWord(0, "intersect");
      const bool distinct = out->head == "SELECT DISTINCT";
      bool ties = !order_terms.empty() && !compound;
      for (size_t k = 0; k < out->items.size() && ties; ++k)
        ties = !out->star[k] && !shown[k].empty();
      // With DISTINCT the rows are made distinct first, then ranked: each ORDER BY term must be
      // one of the columns (as Access requires), which the ranking then names.
      std::string distinct_order;
      for (size_t t = 0; t < window_parts.size() && ties && distinct; ++t) {
        size_t k = 0;
        while (k < out->exprs.size() && out->exprs[k].sql != window_parts[t].first) ++k;
        ties = k < out->exprs.size();
        distinct_order += (t ? ", jet_c" : "jet_c") + std::to_string(k) + window_parts[t].second;
      }
      if (ties && distinct) {
        std::string inner = "SELECT DISTINCT ", outer = "SELECT ";
        for (size_t k = 0; k < out->items.size(); ++k) {
          inner += (k ? ", " : "") + out->exprs[k].sql + " AS jet_c" + std::to_string(k);
          outer += (k ? ", jet_c" : "jet_c") + std::to_string(k) + " AS " + shown[k];
        }
        if (!out->from_where.empty()) inner += " " + out->from_where;
        if (!group_part.empty()) inner += " " + group_part;
        core = outer + " FROM (SELECT *, rank() OVER (ORDER BY " + distinct_order +
               ") AS jet_rank FROM (" + inner + ")) WHERE jet_rank <= " + top_n +
               " ORDER BY jet_rank";
      } else if (ties) {
        // Access adds the rows tied with the last one: rank the rows by the ORDER BY terms and
        // keep those ranked n or better.
        std::string inner = "SELECT ", outer = "SELECT ";
        for (size_t k = 0; k < out->items.size(); ++k) {
          inner += out->exprs[k].sql + " AS jet_c" + std::to_string(k) + ", ";
          outer += (k ? ", jet_c" : "jet_c") + std::to_string(k) + " AS " + shown[k];
        }
        inner += "rank() OVER (ORDER BY ";
        for (size_t k = 0; k < window_terms.size(); ++k) inner += (k ? ", " : "") + window_terms[k];
        inner += ") AS jet_rank";
        if (!out->from_where.empty()) inner += " " + out->from_where;
        if (!group_part.empty()) inner += " " + group_part;
        core = outer + " FROM (" + inner + ") WHERE jet_rank <= " + top_n + " ORDER BY jet_rank";
      } else {
        core += " LIMIT " + top_n;
      }
    }
    if (IsWord(0, "union") || IsWord(0, "except") || IsWord(0, "intersect"))
      core = "SELECT * FROM (" + core + ")";
  }
  out->sql = core;
  return true;
}

// A possibly qualified name: a.b, a!b, [a b].[c].
// True for a declared type whose values are texts (SQLite's own rule for text affinity).
bool TextDecl(std::string_view decl) {
  std::string u;
  for (char c : decl) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u.find("CHAR") != std::string::npos || u.find("CLOB") != std::string::npos ||
         u.find("TEXT") != std::string::npos;
}

// The last part of a column reference as written by NameRef: t."Name" -> Name.
std::string LastName(const std::string& ref) {
  if (ref.empty()) return ref;
  if (ref.back() != '"') {
    size_t dot = ref.rfind('.');
    return Lower(dot == std::string::npos ? ref : ref.substr(dot + 1));
  }
  // A quoted part: find its opening quote, stepping over doubled quotes.
  long k = static_cast<long>(ref.size()) - 2;
  while (k >= 0) {
    if (ref[k] == '"') {
      if (k > 0 && ref[k - 1] == '"') {
        k -= 2;
        continue;
      }
      break;
    }
    --k;
  }
  std::string in;
  for (size_t j = static_cast<size_t>(k + 1); j + 1 < ref.size(); ++j) {
    in += ref[j];
    if (ref[j] == '"' && ref[j + 1] == '"') ++j;
  }
  return Lower(in);
}

// What the translator reads of the schema, per connection: every field of every table (a name
// that holds texts in each table that has it is a text; one without a declared type or of mixed
// kinds is unknown), and the fields of the tables written to, read on first need.
struct SchemaInfo {
  std::map<std::string, Parser::Holds> holds;
  std::mutex mu;  // guards fields
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> fields;
};

// What is kept of the schema of one connection, and the versions it was read at.
struct SchemaEntry {
  unsigned data_version;
  int schema_version;
  std::string path;
  std::shared_ptr<SchemaInfo> info;
};

struct SchemaCache;
// The cache once it exists and until it is destroyed with the library: connections closed while
// the library is unloaded (the engine's own cache of connections goes then too) find it gone.
std::atomic<SchemaCache*> g_schemas{nullptr};

struct SchemaCache {
  std::mutex mu;
  std::map<sqlite3*, SchemaEntry> entries;
  ~SchemaCache() { g_schemas.store(nullptr); }
};

SchemaCache& Schemas() {
  static SchemaCache schemas;
  g_schemas.store(&schemas);
  return schemas;
}

// The schema kept for `db`, read again when the schema changed (its version is checked on each
// use), so that a translation costs one small pragma at most, not a read of every table.
// `known_version`, when not negative, is the schema version the caller has just read.
std::shared_ptr<SchemaInfo> Schema(sqlite3* db, int known_version) {
  using Holds = Parser::Holds;
  using Entry = SchemaEntry;
  std::mutex& mu = Schemas().mu;
  std::map<sqlite3*, Entry>& cache = Schemas().entries;
  // 1. The data version (kept in memory, no file access) unchanged since the schema was read: it
  //    holds. 2. Else the schema version (read from the file) unchanged: it holds too.
  //    3. Else the fields are read again.
  unsigned data_version = 0;
  const bool have_dv =
      sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &data_version) == SQLITE_OK;
  const char* file = sqlite3_db_filename(db, "main");
  const std::string path = file != nullptr ? file : "";
  if (known_version < 0) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(db);
    if (have_dv && it != cache.end() && it->second.path == path &&
        it->second.data_version == data_version)
      return it->second.info;
  }
  int version = known_version;
  sqlite3_stmt* st = nullptr;
  if (version < 0 &&
      sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  st = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(db);
    if (it != cache.end() && version >= 0 && it->second.schema_version == version &&
        it->second.path == path) {
      it->second.data_version = data_version;
      return it->second.info;
    }
  }
  auto info = std::make_shared<SchemaInfo>();
  // SQLite's own tables (sqlite_sequence has an untyped "name") are never compared.
  if (sqlite3_prepare_v2(db,
                         "SELECT p.name, p.type FROM sqlite_schema AS m, pragma_table_info(m.name) "
                         "AS p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE "
                         "'\\'",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* d = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      std::string decl = d != nullptr ? d : "";
      Holds h = decl.empty() ? Holds::kUnknown : (TextDecl(decl) ? Holds::kText : Holds::kOther);
      auto [it, added] = info->holds.emplace(Lower(n != nullptr ? n : ""), h);
      if (!added && it->second != h) it->second = Holds::kUnknown;
    }
  }
  sqlite3_finalize(st);
  if (version >= 0) {
    std::lock_guard<std::mutex> lock(mu);
    if (cache.size() >= 64) cache.clear();  // connections come and go: keep the cache small
    cache[db] = Entry{data_version, version, path, info};
  }
  return info;
}

Parser::Holds Parser::HoldsOf(const Expr& e) {
  if (e.numeric_literal || e.logical) return Holds::kOther;
  // A literal that reads as a date may be compared with a date: it decides nothing.
  if (e.is_string) return e.date_text ? Holds::kUnknown : Holds::kText;
  if (!e.type.empty()) return TextDecl(e.type) ? Holds::kText : Holds::kOther;
  if (!e.column && e.ref.empty()) return Holds::kUnknown;
  SchemaInfo* info = schema();
  if (info == nullptr) return Holds::kUnknown;
  auto it = info->holds.find(e.column ? Lower(e.name) : LastName(e.ref));
  return it == info->holds.end() ? Holds::kUnknown : it->second;
}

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
    Translation sub = Translate(db_, q, schema_version_);
    if (!sub.ok)
      return Fail("Bad domain expression in " + std::string(f->name) + " (" + sub.error + ")");
    data_dependent_ = data_dependent_ || sub.data_dependent;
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

// The declared types of the result columns: the types worked out while translating, and for
// expressions whose type is that of a column (Max(d), IIf(x, d, Null)) the column's declared
// type, found by preparing a query of those columns.
void Parser::ResolveTypes(const SelectOut& s) {
  types_.clear();
  bool any_star = false;
  for (bool st : s.star) any_star = any_star || st;
  std::vector<std::string> types;
  std::vector<size_t> probe_cols;
  std::string probe;
  for (size_t k = 0; k < s.exprs.size(); ++k) {
    const Expr& x = s.exprs[k];
    types.push_back(x.column ? "" : x.type);
    if (!x.column && x.type.empty() && !x.ref.empty()) {
      probe += (probe.empty() ? "" : ", ") + x.ref;
      probe_cols.push_back(k);
    }
  }
  if (db_ != nullptr && !probe_cols.empty()) {
    std::string q = "SELECT " + probe + " " + s.from_where;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr) {
      for (size_t k = 0; k < probe_cols.size(); ++k) {
        const char* d = sqlite3_column_decltype(st, static_cast<int>(k));
        if (d != nullptr) types[probe_cols[k]] = d;
      }
    }
    sqlite3_finalize(st);
  }
  if (any_star) {
    // Columns of a "*" are plain columns: the engine reads their declared types itself. When no
    // typed column follows the first "*", the types before it are all the engine needs (a
    // shorter list leaves the rest to the engine), and the query is not prepared to count them.
    size_t first_star = 0;
    while (!s.star[first_star]) ++first_star;
    bool typed_after = false;
    for (size_t k = first_star; k < types.size(); ++k)
      typed_after = typed_after || !types[k].empty();
    if (!typed_after) {
      types_.assign(types.begin(), types.begin() + static_cast<long>(first_star));
      return;
    }
    if (db_ == nullptr) return;
    sqlite3_stmt* st = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(db_, s.sql.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr)
      count = sqlite3_column_count(st);
    sqlite3_finalize(st);
    size_t stars = std::count(s.star.begin(), s.star.end(), true);
    if (count < 0 || stars != 1) {
      if (count >= 0) types_.assign(static_cast<size_t>(count), "");
      return;
    }
    size_t width = static_cast<size_t>(count) - (s.star.size() - 1);
    for (size_t k = 0; k < s.star.size(); ++k) {
      if (s.star[k]) {
        for (size_t w = 0; w < width; ++w) types_.push_back("");
      } else {
        types_.push_back(types[k]);
      }
    }
    return;
  }
  // A union takes its columns' types from its first query, as in Access.
  types_ = std::move(types);
}

// SELECT ... INTO t: a new table with the query's columns and their declared types, then the
// rows.
bool Parser::SelectInto(const SelectOut& s, std::string* sql) {
  ResolveTypes(s);
  std::string cols;
  if (db_ != nullptr) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, s.sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK || st == nullptr) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      return Fail(msg);
    }
    int count = sqlite3_column_count(st);
    for (int k = 0; k < count; ++k) {
      const char* name = sqlite3_column_name(st, k);
      const char* decl = sqlite3_column_decltype(st, k);
      std::string type = decl != nullptr ? decl : "";
      if (type.empty() && static_cast<size_t>(k) < types_.size()) type = types_[k];
      if (k > 0) cols += ", ";
      cols += QuoteName(name != nullptr ? name : "Expr") + (type.empty() ? "" : " " + type);
    }
    sqlite3_finalize(st);
  }
  types_.clear();
  if (cols.empty()) {
    *sql = "CREATE TABLE " + s.into + " AS " + s.sql;
  } else {
    *sql = "CREATE TABLE " + s.into + " (" + cols + "); INSERT INTO " + s.into + " " + s.sql;
  }
  return true;
}

bool Parser::TableRef(std::string* sql, std::string* name, std::string* alias) {
  if (IsOp(0, "(")) {
    Expr sub;
    if (!Primary(&sub)) return false;
    *sql = sub.sql;
    name->clear();
  } else {
    std::string last;
    if (!NameRef(sql, &last)) return false;
    *name = last;
  }
  alias->clear();
  if (Accept("as")) {
    if (Peek().kind != TokKind::kWord && Peek().kind != TokKind::kName)
      return Fail("Syntax error: a name must follow AS " + Near());
    *alias = Peek().text;
    Next();
  } else if ((Peek().kind == TokKind::kWord && !IsClauseWord(Peek().text)) ||
             Peek().kind == TokKind::kName) {
    *alias = Peek().text;
    Next();
  }
  if (!alias->empty()) *sql += " AS " + QuoteName(*alias);
  return true;
}

// The conversion a value written to a field of this declared type goes through, as Access
// converts it: a text or number written to a Date field becomes a stored date, a number written
// to a Yes/No field becomes -1 or 0. "" when the value is written as it is.
const char* WriteConversion(std::string_view decl) {
  char buf[16];
  std::string_view d =
      LowerInto(decl.substr(0, std::min<size_t>(decl.size(), 16)), buf, sizeof buf);
  if (d == "datetime" || d == "date" || d == "time" || d == "timestamp") return "jet_todate";
  if (d == "yesno" || d == "bit" || d == "boolean" || d == "logical") return "jet_tobool";
  return "";
}

// The declared types of a table's fields by name (lower case), in the table's order; kept with
// the schema, so that an edit reads them once per schema version.
std::vector<std::pair<std::string, std::string>> FieldTypes(SchemaInfo* schema, sqlite3* db,
                                                            const std::string& table) {
  std::vector<std::pair<std::string, std::string>> out;
  if (db == nullptr || schema == nullptr) return out;
  {
    std::lock_guard<std::mutex> lock(schema->mu);
    auto it = schema->fields.find(table);
    if (it != schema->fields.end()) return it->second;
  }
  sqlite3_stmt* st = nullptr;
  std::string q = "SELECT name, type FROM pragma_table_info(" + QuoteString(table) + ")";
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      out.emplace_back(Lower(n != nullptr ? n : ""), t != nullptr ? t : "");
    }
  }
  sqlite3_finalize(st);
  std::lock_guard<std::mutex> lock(schema->mu);
  if (schema->fields.size() >= 256) schema->fields.clear();
  schema->fields.emplace(table, out);
  return out;
}

std::string Converted(const char* conv, const Expr& e) {
  if (conv[0] == 0) return e.sql;
  if (e.sql == "NULL") return std::strcmp(conv, "jet_tobool") == 0 ? "0" : e.sql;
  if (std::strcmp(conv, "jet_todate") == 0 && e.type == "DATETIME") return e.sql;
  if (std::strcmp(conv, "jet_tobool") == 0 && e.type == "YESNO") return e.sql;
  return std::string(conv) + "(" + e.sql + ")";
}

bool Parser::Insert(std::string* sql) {
  std::string head = Peek().text;
  Next();
  while (!IsWord(0, "into") && Peek().kind == TokKind::kWord && !AtEnd()) {  // OR REPLACE ...
    head += " " + Peek().text;
    Next();
  }
  if (!Expect("into")) return false;
  std::string table, last;
  if (!NameRef(&table, &last)) return false;
  if (IsWord(0, "in")) return Fail("INSERT INTO another database is not supported");
  *sql = head + " INTO " + table;
  const auto fields = FieldTypes(schema(), db_, last);
  std::vector<const char*> conv;
  if (IsOp(0, "(") && !IsWord(1, "select")) {
    Next();
    std::string cols;
    while (!IsOp(0, ")")) {
      std::string col, name;
      if (!NameRef(&col, &name)) return false;
      // A qualified column (t.a) names a column of the target table.
      cols +=
          (cols.empty() ? "" : ", ") + (col.find('.') == std::string::npos ? col : QuoteName(name));
      const char* c = "";
      for (const auto& [fname, ftype] : fields) {
        if (fname == Lower(name)) c = WriteConversion(ftype);
      }
      conv.push_back(c);
      if (!AcceptOp(",")) break;
    }
    if (!ExpectOp(")")) return false;
    *sql += " (" + cols + ")";
  } else {
    for (const auto& f : fields) conv.push_back(WriteConversion(f.second));
  }
  if (Accept("values")) {
    std::string rows;
    for (;;) {
      if (!ExpectOp("(")) return false;
      std::string row;
      size_t k = 0;
      while (!IsOp(0, ")")) {
        Expr v;
        if (!ParseExpr(0, &v)) return false;
        if (v.sql.empty()) return Fail("Syntax error in VALUES " + Near());
        row += (k > 0 ? ", " : "") + Converted(k < conv.size() ? conv[k] : "", v);
        ++k;
        if (!AcceptOp(",")) break;
      }
      if (!ExpectOp(")")) return false;
      rows += (rows.empty() ? "(" : ", (") + row + ")";
      if (!AcceptOp(",")) break;
    }
    *sql += " VALUES " + rows;
  } else if (IsWord(0, "select")) {
    insert_conv_ = conv;
  }
  std::string rest;
  if (!Sequence(&rest, {})) return false;
  if (rest.empty() && sql->find(" VALUES ") == std::string::npos)
    return Fail("Syntax error: VALUES or SELECT expected " + Near());
  if (!rest.empty()) *sql += " " + rest;
  return true;
}

// UPDATE t SET ...; UPDATE a INNER JOIN b ON c SET a.x = b.y WHERE w becomes
// UPDATE a SET x = b.y FROM b WHERE (c) AND (w).
bool Parser::Update(std::string* sql) {
  Next();
  struct Ref {
    std::string sql, name, alias;
  };
  std::vector<Ref> refs;
  std::vector<std::string> conds;
  int parens = 0;
  for (;;) {
    while (AcceptOp("(")) ++parens;
    Ref r;
    if (!TableRef(&r.sql, &r.name, &r.alias)) return false;
    refs.push_back(r);
    // A closing parenthesis of a nested join comes after its ON condition (below).
    if (IsWord(0, "inner") || IsWord(0, "join")) {
      Accept("inner");
      if (!Expect("join")) return false;
      continue;
    }
    if (IsWord(0, "on")) {
      Next();
      Expr c;
      if (!ParseExpr(0, &c)) return false;
      conds.push_back(c.sql);
      while (parens > 0 && AcceptOp(")")) --parens;
      if (IsWord(0, "inner") || IsWord(0, "join")) {
        Accept("inner");
        if (!Expect("join")) return false;
        continue;
      }
    }
    if (IsWord(0, "left") || IsWord(0, "right") || IsWord(0, "full") || IsWord(0, "outer"))
      return Fail("UPDATE with an outer join is not supported; use INNER JOIN or a subquery");
    break;
  }
  if (parens != 0) return Fail("Syntax error: unbalanced parentheses in the UPDATE's joins");
  if (refs.size() != conds.size() + 1 && refs.size() > 1)
    return Fail("Syntax error: every JOIN of an UPDATE needs its ON condition");
  if (!Expect("set")) return false;
  struct Assign {
    std::string qual, col, plain, value;
    Expr expr;
  };
  std::vector<Assign> sets;
  for (;;) {
    Assign a;
    const Token& t = Peek();
    if (t.kind != TokKind::kWord && t.kind != TokKind::kName)
      return Fail("Syntax error: a field name expected in SET " + Near());
    std::string first = t.kind == TokKind::kName ? QuoteName(t.text) : t.text;
    std::string first_plain = t.text;
    Next();
    if ((IsOp(0, ".") || IsOp(0, "!")) &&
        (Peek(1).kind == TokKind::kWord || Peek(1).kind == TokKind::kName)) {
      Next();
      a.qual = first_plain;
      a.col = Peek().kind == TokKind::kName ? QuoteName(Peek().text) : Peek().text;
      a.plain = Peek().text;
      Next();
    } else {
      a.col = first;
      a.plain = first_plain;
    }
    if (!ExpectOp("=")) return false;
    Expr v;
    if (!ParseExpr(0, &v)) return false;
    if (v.sql.empty()) return Fail("Syntax error: a value expected in SET " + Near());
    a.value = v.sql;
    a.expr = v;
    sets.push_back(a);
    if (!AcceptOp(",")) break;
  }
  std::string where;
  if (Accept("where")) {
    Expr w;
    if (!ParseExpr(0, &w)) return false;
    if (w.sql.empty()) return Fail("Syntax error after WHERE " + Near());
    where = w.sql;
  }
  // The target: the table the SET names, else the first.
  size_t target = 0;
  for (size_t k = 0; k < refs.size() && !sets[0].qual.empty(); ++k) {
    if (EqualNoCase(refs[k].alias.empty() ? refs[k].name : refs[k].alias, sets[0].qual)) target = k;
  }
  const Ref& tr = refs[target];
  const std::string tname = tr.alias.empty() ? tr.name : tr.alias;
  const auto fields = FieldTypes(schema(), db_, tr.name);
  std::string set_sql;
  for (Assign& a : sets) {
    for (const auto& [fname, ftype] : fields) {
      if (fname == Lower(a.plain)) a.value = Converted(WriteConversion(ftype), a.expr);
    }
    if (!a.qual.empty() && !EqualNoCase(a.qual, tname)) {
      bool known = false;
      for (const Ref& r : refs)
        known = known || EqualNoCase(r.alias.empty() ? r.name : r.alias, a.qual);
      if (known) return Fail("An UPDATE through a join can change the fields of one table only");
    }
    set_sql += (set_sql.empty() ? "" : ", ") + a.col + " = " + a.value;
  }
  *sql = "UPDATE " + tr.sql + " SET " + set_sql;
  if (refs.size() > 1) {
    std::string from;
    for (size_t k = 0; k < refs.size(); ++k) {
      if (k == target) continue;
      from += (from.empty() ? "" : ", ") + refs[k].sql;
    }
    *sql += " FROM " + from;
    std::string all;
    for (const std::string& c : conds) all += (all.empty() ? "" : " AND ") + c;
    if (!where.empty()) all += " AND " + where;
    *sql += " WHERE " + all;
  } else if (!where.empty()) {
    *sql += " WHERE " + where;
  }
  return true;
}

// DELETE [*|t.*] FROM ...; with a join, the rows of the named (or first) table that the join
// finds are deleted.
bool Parser::Delete(std::string* sql) {
  Next();
  std::string named;
  while (!AtEnd() && !IsWord(0, "from")) {
    if (IsWord(0, "distinctrow") || IsOp(0, "*") || IsOp(0, ",")) {
      Next();
      continue;
    }
    if (Peek().kind == TokKind::kWord || Peek().kind == TokKind::kName) {
      if (named.empty()) named = Peek().text;
      Next();
      if (AcceptOp(".") || AcceptOp("!")) {
        if (!AcceptOp("*")) return Fail("Syntax error in DELETE " + Near());
      }
      continue;
    }
    return Fail("Syntax error in DELETE " + Near());
  }
  if (!Expect("from")) return false;
  size_t from_start = i_;
  std::string first_sql, first_name, first_alias;
  if (!TableRef(&first_sql, &first_name, &first_alias)) return false;
  bool join = IsWord(0, "inner") || IsWord(0, "left") || IsWord(0, "right") || IsWord(0, "join") ||
              IsOp(0, ",");
  if (!join) {
    std::string rest;
    if (!Sequence(&rest, {})) return false;
    *sql = "DELETE FROM " + first_sql + (rest.empty() ? "" : " " + rest);
    return true;
  }
  i_ = from_start;
  std::string from = "FROM";
  if (!Sequence(&from, {"where"})) return false;
  std::string where;
  if (IsWord(0, "where")) {
    if (!Sequence(&where, {})) return false;
  }
  // Find the table behind the name given before FROM (a table or an alias).
  std::string target_ref = named.empty() ? (first_alias.empty() ? first_name : first_alias) : named;
  std::string target_table;
  for (size_t k = from_start; k < t_.size(); ++k) {
    const Token& a = t_[k];
    if (a.kind != TokKind::kWord && a.kind != TokKind::kName) continue;
    if (!EqualNoCase(a.text, target_ref)) continue;
    // "table AS alias" or "table alias" when the name is an alias.
    if (k >= 2 && t_[k - 1].kind == TokKind::kWord && EqualNoCase(t_[k - 1].text, "as")) {
      target_table = t_[k - 2].text;
    } else if (k >= 1 && (t_[k - 1].kind == TokKind::kName ||
                          (t_[k - 1].kind == TokKind::kWord && !IsClauseWord(t_[k - 1].text)))) {
      target_table = t_[k - 1].text;
    } else {
      target_table = a.text;
    }
    break;
  }
  if (target_table.empty()) return Fail("DELETE names a table that its FROM clause does not have");
  *sql = "DELETE FROM " + QuoteName(target_table) + " WHERE rowid IN (SELECT " +
         QuoteName(target_ref) + ".rowid " + from + (where.empty() ? "" : " " + where) + ")";
  return true;
}

bool Parser::Create(std::string* sql) {
  Next();
  if (IsWord(0, "table") || ((IsWord(0, "temp") || IsWord(0, "temporary")) && IsWord(1, "table")))
    return CreateTable(sql);
  if (IsWord(0, "unique") && IsWord(1, "index")) {
    Next();
    return CreateIndex(sql, true);
  }
  if (IsWord(0, "index")) return CreateIndex(sql, false);
  if (IsWord(0, "view") || IsWord(0, "procedure") || IsWord(0, "proc")) {
    bool proc = !IsWord(0, "view");
    Next();
    std::string name, last;
    if (!NameRef(&name, &last)) return false;
    std::string cols;
    if (IsOp(0, "(")) {
      if (proc) {
        // The declared parameters of a procedure cannot be bound by the engine.
        int depth = 0;
        do {
          if (IsOp(0, "(")) ++depth;
          if (IsOp(0, ")")) --depth;
          Next();
        } while (depth > 0 && !AtEnd());
      } else {
        Expr list;
        if (!Primary(&list)) return false;
        cols = " " + list.sql;
      }
    }
    if (!Expect("as")) return false;
    if (IsWord(0, "parameters")) {
      while (!AtEnd() && !IsOp(0, ";")) Next();
      AcceptOp(";");
    }
    if (!IsWord(0, "select") && !IsWord(0, "transform")) {
      return Fail(proc ? "CREATE PROCEDURE is supported for a SELECT query only"
                       : "CREATE VIEW needs a SELECT query");
    }
    std::string q;
    if (IsWord(0, "transform")) {
      if (!Transform(&q)) return false;
    } else {
      SelectOut s;
      if (!Select(&s, true)) return false;
      if (!s.into.empty()) return Fail("A view cannot be a SELECT ... INTO");
      q = s.sql;
    }
    types_.clear();
    *sql = "CREATE VIEW " + name + cols + " AS " + q;
    return true;
  }
  // CREATE TRIGGER, CREATE VIRTUAL TABLE: SQLite's own.
  if (IsWord(0, "trigger") || IsWord(0, "virtual") ||
      ((IsWord(0, "temp") || IsWord(0, "temporary")) &&
       (IsWord(1, "trigger") || IsWord(1, "view"))))
    return Raw(sql);
  return Fail("CREATE must be followed by TABLE, INDEX, VIEW or PROCEDURE " + Near());
}

// The dialect's field types and the declared types they are kept as. The declared type is what
// later reads report, so it keeps the dialect's name where the engine knows it; a text type
// gets its size and a check that refuses longer values, as Access refuses them.
struct TypeMap {
  const char* dialect;
  const char* declared;  // "" = text with a size
  bool sized_text;
};

const TypeMap kTypes[] = {
    {"text", "TEXT", true},
    {"char", "CHAR", true},
    {"varchar", "VARCHAR", true},
    {"character", "CHAR", true},
    {"nchar", "CHAR", true},
    {"nvarchar", "VARCHAR", true},
    {"string", "TEXT", true},
    {"alphanumeric", "TEXT", true},
    {"memo", "LONGTEXT", false},
    {"longtext", "LONGTEXT", false},
    {"longchar", "LONGTEXT", false},
    {"note", "LONGTEXT", false},
    {"ntext", "LONGTEXT", false},
    {"byte", "BYTE", false},
    {"tinyint", "BYTE", false},
    {"integer1", "BYTE", false},
    {"short", "SHORT", false},
    {"smallint", "SMALLINT", false},
    {"integer2", "SMALLINT", false},
    {"integer", "INTEGER", false},
    {"int", "INTEGER", false},
    {"long", "LONG", false},
    {"integer4", "LONG", false},
    {"counter", "COUNTER", false},
    {"autoincrement", "COUNTER", false},
    {"identity", "COUNTER", false},
    {"single", "SINGLE", false},
    {"real", "REAL", false},
    {"float4", "SINGLE", false},
    {"ieeesingle", "SINGLE", false},
    {"double", "DOUBLE", false},
    {"float", "FLOAT", false},
    {"float8", "DOUBLE", false},
    {"ieeedouble", "DOUBLE", false},
    {"number", "DOUBLE", false},
    {"currency", "CURRENCY", false},
    {"money", "MONEY", false},
    {"decimal", "DECIMAL", false},
    {"numeric", "NUMERIC", false},
    {"dec", "DECIMAL", false},
    {"datetime", "DATETIME", false},
    {"date", "DATETIME", false},
    {"time", "DATETIME", false},
    {"timestamp", "DATETIME", false},
    {"yesno", "YESNO", false},
    {"bit", "BIT", false},
    {"logical", "YESNO", false},
    {"logical1", "YESNO", false},
    {"boolean", "BOOLEAN", false},
    {"guid", "GUID", false},
    {"uniqueidentifier", "GUID", false},
    {"oleobject", "LONGBINARY", false},
    {"longbinary", "LONGBINARY", false},
    {"general", "LONGBINARY", false},
    {"image", "LONGBINARY", false},
    {"binary", "BINARY", false},
    {"varbinary", "BINARY", false},
    {"blob", "BLOB", false},
};

bool Parser::CreateTable(std::string* sql) {
  std::string head = "CREATE";
  if (IsWord(0, "temp") || IsWord(0, "temporary")) {
    head += " TEMP";
    Next();
  }
  Next();  // TABLE
  head += " TABLE";
  if (IsWord(0, "if")) {
    if (!(IsWord(1, "not") && IsWord(2, "exists"))) return Fail("Syntax error " + Near());
    Next();
    Next();
    Next();
    head += " IF NOT EXISTS";
  }
  std::string table, last;
  if (!NameRef(&table, &last)) return false;
  if (IsWord(0, "as")) {  // CREATE TABLE t AS SELECT
    std::string rest;
    if (!Sequence(&rest, {})) return false;
    types_.clear();
    *sql = head + " " + table + " " + rest;
    return true;
  }
  if (!ExpectOp("(")) return false;
  std::vector<std::string> cols, col_names;
  std::vector<std::string> constraints;
  bool counter_seen = false;
  std::string counter_col;
  bool pk_elsewhere = false;
  for (;;) {
    if (IsWord(0, "constraint") || IsWord(0, "primary") || IsWord(0, "unique") ||
        IsWord(0, "foreign") || IsWord(0, "check")) {
      std::string c;
      if (!Sequence(&c, {}, true)) return false;
      if (Lower(c).find("primary key") != std::string::npos) pk_elsewhere = true;
      constraints.push_back(c);
    } else {
      std::string def, col;
      bool counter = false;
      if (!ColumnDef(false, &def, &counter, &col)) return false;
      if (counter) {
        if (counter_seen) return Fail("A table can have only one COUNTER field");
        counter_seen = true;
        counter_col = col;
      } else if (Lower(def).find("primary key") != std::string::npos) {
        pk_elsewhere = true;
      }
      cols.push_back(def);
      col_names.push_back(Lower(col));
    }
    if (!AcceptOp(",")) break;
  }
  if (!ExpectOp(")")) return false;
  // A primary key holds no null in Access; SQLite allows one in a key that is not the rowid.
  auto not_null = [](std::string* def) {
    if (Lower(*def).find("not null") == std::string::npos) *def += " NOT NULL";
  };
  for (size_t k = 0; k < cols.size(); ++k) {
    std::string l = Lower(cols[k]);
    if (l.find("primary key") != std::string::npos && l.find("autoincrement") == std::string::npos)
      not_null(&cols[k]);
  }
  for (const std::string& c : constraints) {
    std::string l = Lower(c);
    size_t p = l.find("primary key");
    size_t open = p == std::string::npos ? p : l.find('(', p);
    size_t close = open == std::string::npos ? open : l.find(')', open);
    if (close == std::string::npos) continue;
    std::string list = c.substr(open + 1, close - open - 1);
    size_t from = 0;
    while (from <= list.size()) {
      size_t comma = list.find(',', from);
      std::string name =
          list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      // "name" [ASC|DESC]: the name without its quotes and sort order.
      size_t a = name.find_first_not_of(' ');
      name = a == std::string::npos ? "" : name.substr(a);
      if (!name.empty() && name[0] == '"') {
        size_t q = name.find('"', 1);
        name = name.substr(1, q == std::string::npos ? std::string::npos : q - 1);
      } else {
        name = name.substr(0, name.find(' '));
      }
      for (size_t k = 0; k < col_names.size(); ++k) {
        if (col_names[k] == Lower(name)) not_null(&cols[k]);
      }
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // A COUNTER field is SQLite's rowid, which must be the primary key; another primary key of
  // the table is then kept as a unique, not-null key.
  for (std::string& c : cols) {
    size_t p = Lower(c).find("primary key");
    if (counter_seen && pk_elsewhere && p != std::string::npos &&
        Lower(c).find("autoincrement") == std::string::npos)
      c.replace(p, 11, "NOT NULL UNIQUE");
  }
  for (std::string& c : constraints) {
    size_t p = Lower(c).find("primary key");
    if (counter_seen && p != std::string::npos) c.replace(p, 11, "UNIQUE");
  }
  std::string body;
  for (const std::string& c : cols) body += (body.empty() ? "" : ", ") + c;
  for (const std::string& c : constraints) body += ", " + c;
  *sql = head + " " + table + " (" + body + ")";
  return true;
}

// One field definition: name, type and its modifiers.
bool Parser::ColumnDef(bool in_alter, std::string* sql, bool* counter, std::string* col) {
  const Token& nt = Peek();
  // Any word names a field here, also one that opens a clause elsewhere (By, Order, Key).
  if (nt.kind != TokKind::kName && nt.kind != TokKind::kWord && nt.kind != TokKind::kString)
    return Fail("Syntax error in field definition " + Near());
  *col = nt.text;
  const std::string qcol = QuoteName(nt.text);
  Next();
  if (Peek().kind != TokKind::kWord) return Fail("Field '" + *col + "' needs a type " + Near());
  const std::string tw = Lower(Peek().text);
  const TypeMap* tm = nullptr;
  for (const TypeMap& m : kTypes) {
    if (tw == m.dialect) tm = &m;
  }
  if (tm == nullptr)
    return Fail("Unknown field type '" + Peek().text + "' for field '" + *col + "'");
  Next();
  std::vector<std::string> size_args;
  if (AcceptOp("(")) {
    while (!IsOp(0, ")")) {
      if (Peek().kind != TokKind::kNumber)
        return Fail("Syntax error in the size of field '" + *col + "' " + Near());
      size_args.push_back(Peek().text);
      Next();
      if (!AcceptOp(",")) break;
    }
    if (!ExpectOp(")")) return false;
  }
  std::string decl = tm->declared;
  std::string extra;
  *counter = decl == "COUNTER";
  if (tm->sized_text) {
    long n = size_args.empty() ? 255 : std::strtol(size_args[0].c_str(), nullptr, 10);
    if (size_args.size() > 1) return Fail("Syntax error in the size of field '" + *col + "'");
    if (n < 1 || n > 255) return Fail("Size of field '" + *col + "' is too long (1 to 255)");
    decl += "(" + std::to_string(n) + ")";
    extra = " COLLATE NOCASE CONSTRAINT " + QuoteName("field too small: " + *col) +
            " CHECK (length(" + qcol + ") <= " + std::to_string(n) + ")";
  } else if (decl == "LONGTEXT") {
    extra = " COLLATE NOCASE";
  } else if (decl == "DECIMAL" || decl == "NUMERIC") {
    if (size_args.size() > 2) return Fail("Syntax error in the size of field '" + *col + "'");
    long p = size_args.empty() ? 18 : std::strtol(size_args[0].c_str(), nullptr, 10);
    long s = size_args.size() < 2 ? 0 : std::strtol(size_args[1].c_str(), nullptr, 10);
    if (p < 1 || p > 28 || s < 0 || s > p)
      return Fail("Invalid precision or scale for field '" + *col + "'");
    decl += "(" + std::to_string(p) + "," + std::to_string(s) + ")";
  } else if (decl == "BINARY") {
    if (!size_args.empty()) decl += "(" + size_args[0] + ")";
  } else if (*counter) {
    if (in_alter) return Fail("A COUNTER field cannot be added to an existing table");
    decl = "INTEGER PRIMARY KEY AUTOINCREMENT";
  } else if (!size_args.empty()) {
    return Fail("Field type " + std::string(tm->declared) + " takes no size");
  }
  bool has_default = false;
  std::string mods;
  // WITH COMPRESSION / WITH COMP is a storage hint that has no meaning here.
  if (IsWord(0, "with") && (IsWord(1, "compression") || IsWord(1, "comp"))) {
    Next();
    Next();
  }
  if (!Sequence(&mods, {}, true)) return false;
  std::string lm = Lower(mods);
  has_default = lm.find("default") != std::string::npos;
  if (*counter) {
    // The field is the primary key already.
    size_t p = lm.find("primary key");
    if (p != std::string::npos) {
      mods.erase(p, 11);
      lm = Lower(mods);
    }
    if (lm.find("constraint") != std::string::npos && lm.find("unique") == std::string::npos &&
        lm.find("references") == std::string::npos) {
      // "CONSTRAINT name PRIMARY KEY" on the counter: the name is dropped with the key.
      mods.clear();
    }
  }
  if ((decl == "YESNO" || decl == "BIT" || decl == "BOOLEAN") && !has_default)
    extra += " DEFAULT 0";
  *sql = qcol + " " + decl + extra + (mods.empty() ? "" : " " + mods);
  return true;
}

// Access's message for a null in a field of an index WITH DISALLOW NULL.
constexpr char kNullInIndex[] = "Index or primary key cannot contain a Null value.";

// The trigger enforcing DISALLOW NULL for index `name` (as NameRef wrote it, `last` its last
// part): in the index's schema, "<index>$nonull_<what>".
std::string NullTrigger(const std::string& name, const std::string& last, const char* what) {
  const size_t last_len =
      !name.empty() && name.back() == '"' ? QuoteName(last).size() : last.size();
  const std::string schema = name.substr(0, name.size() >= last_len ? name.size() - last_len : 0);
  return schema + QuoteName(last + "$nonull_" + what);
}

bool Parser::CreateIndex(std::string* sql, bool unique) {
  Next();  // INDEX
  std::string name, last;
  if (IsWord(0, "if")) return Fail("Syntax error " + Near());
  if (!NameRef(&name, &last)) return false;
  if (!Expect("on")) return false;
  std::string table, tlast;
  if (!NameRef(&table, &tlast)) return false;
  if (!IsOp(0, "(")) return Fail("Syntax error: '(' expected after the table's name " + Near());
  Next();
  std::vector<std::string> cols, plain;
  while (!IsOp(0, ")")) {
    std::string c, cl;
    if (!NameRef(&c, &cl)) return false;
    plain.push_back(c);
    if (IsWord(0, "asc") || IsWord(0, "desc")) {
      c += " " + Peek().text;
      Next();
    }
    cols.push_back(c);
    if (!AcceptOp(",")) break;
  }
  if (!ExpectOp(")")) return false;
  std::string where;
  bool disallow = false;
  if (Accept("with")) {
    for (;;) {
      if (Accept("primary")) {
        unique = true;  // a primary index is unique; SQLite cannot add a primary key later
      } else if (IsWord(0, "disallow") && IsWord(1, "null")) {
        Next();
        Next();
        disallow = true;
      } else if (IsWord(0, "ignore") && IsWord(1, "null")) {
        Next();
        Next();
        for (const std::string& c : plain)
          where += (where.empty() ? "" : " AND ") + c + " IS NOT NULL";
      } else {
        break;
      }
    }
  }
  std::string list;
  for (const std::string& c : cols) list += (list.empty() ? "" : ", ") + c;
  *sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + name + " ON " + table +
         " (" + list + ")" + (where.empty() ? "" : " WHERE " + where);
  if (disallow) {
    // DISALLOW NULL: a row with a null in an indexed field is refused on INSERT and UPDATE by two
    // triggers named after the index (DROP INDEX drops them too). Rows already there are checked
    // now, as Access refuses to make such an index.
    std::string any_null, new_null;
    for (const std::string& c : plain) {
      any_null += (any_null.empty() ? "" : " OR ") + c + " IS NULL";
      new_null += (new_null.empty() ? "" : " OR ") + ("NEW." + c) + " IS NULL";
    }
    if (db_ != nullptr) {
      data_dependent_ = true;
      sqlite3_stmt* st = nullptr;
      std::string q = "SELECT 1 FROM " + table + " WHERE " + any_null + " LIMIT 1";
      bool has_null = false;
      if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr)
        has_null = sqlite3_step(st) == SQLITE_ROW;
      sqlite3_finalize(st);
      if (has_null) return Fail(kNullInIndex);
    }
    std::string raise = " FOR EACH ROW WHEN " + new_null + " BEGIN SELECT RAISE(ABORT, " +
                        QuoteString(kNullInIndex) + "); END";
    std::string cols_of;
    for (const std::string& c : plain) cols_of += (cols_of.empty() ? "" : ", ") + c;
    *sql += "; CREATE TRIGGER " + NullTrigger(name, last, "ins") + " BEFORE INSERT ON " + table +
            raise + "; CREATE TRIGGER " + NullTrigger(name, last, "upd") + " BEFORE UPDATE OF " +
            cols_of + " ON " + table + raise;
  }
  return true;
}

bool Parser::Alter(std::string* sql) {
  Next();
  if (!Expect("table")) return false;
  std::string table, last;
  if (!NameRef(&table, &last)) return false;
  if (Accept("add")) {
    if (IsWord(0, "constraint") || IsWord(0, "primary") || IsWord(0, "unique") ||
        IsWord(0, "foreign")) {
      std::string cname;
      if (Accept("constraint")) {
        std::string l;
        if (!NameRef(&cname, &l)) return false;
      }
      bool unique = Accept("unique");
      if (!unique && IsWord(0, "primary") && IsWord(1, "key")) {
        Next();
        Next();
        unique = true;
      }
      if (!unique)
        return Fail(
            "ALTER TABLE ... ADD CONSTRAINT supports PRIMARY KEY and UNIQUE only; a "
            "FOREIGN KEY must be declared when the table is created");
      if (cname.empty()) return Fail("ALTER TABLE ... ADD needs CONSTRAINT name");
      Expr list;
      if (!IsOp(0, "(")) return Fail("Syntax error: '(' expected " + Near());
      if (!Primary(&list)) return false;
      *sql = "CREATE UNIQUE INDEX " + cname + " ON " + table + " " + list.sql;
      return true;
    }
    Accept("column");
    std::string out;
    for (;;) {
      std::string def, col;
      bool counter = false;
      if (!ColumnDef(true, &def, &counter, &col)) return false;
      if (Lower(def).find("primary key") != std::string::npos ||
          Lower(def).find("unique") != std::string::npos)
        return Fail(
            "A field added to an existing table cannot be a PRIMARY KEY or UNIQUE; add a "
            "unique index instead");
      out += (out.empty() ? "" : "; ") + std::string("ALTER TABLE ") + table + " ADD COLUMN " + def;
      if (!AcceptOp(",")) break;
      Accept("column");
    }
    *sql = out;
    return true;
  }
  if (Accept("drop")) {
    if (Accept("constraint")) {
      std::string cname, l;
      if (!NameRef(&cname, &l)) return false;
      *sql = "DROP INDEX " + cname;
      return true;
    }
    Accept("column");
    std::string col, l;
    if (!NameRef(&col, &l)) return false;
    *sql = "ALTER TABLE " + table + " DROP COLUMN " + col;
    return true;
  }
  if (IsWord(0, "rename")) {
    std::string rest;
    if (!Sequence(&rest, {})) return false;
    *sql = "ALTER TABLE " + table + " " + rest;
    return true;
  }
  if (IsWord(0, "alter")) return Fail("ALTER TABLE ... ALTER COLUMN is not supported");
  return Fail("Syntax error in ALTER TABLE " + Near());
}

bool Parser::Drop(std::string* sql) {
  Next();
  std::string what;
  if (Accept("table")) {
    what = "TABLE";
  } else if (Accept("index")) {
    what = "INDEX";
  } else if (Accept("view") || Accept("procedure") || Accept("proc")) {
    what = "VIEW";
  } else if (IsWord(0, "trigger")) {
    return Raw(sql);
  } else {
    return Fail("DROP must be followed by TABLE, INDEX, VIEW or PROCEDURE " + Near());
  }
  std::string ifx;
  if (IsWord(0, "if") && IsWord(1, "exists")) {
    Next();
    Next();
    ifx = "IF EXISTS ";
  }
  std::string name, last;
  if (!NameRef(&name, &last)) return false;
  if (what == "INDEX" && Accept("on")) {  // DROP INDEX i ON t: index names are global here
    std::string t, l;
    if (!NameRef(&t, &l)) return false;
  }
  *sql = "DROP " + what + " " + ifx + name;
  if (what == "INDEX") {  // with the triggers of its DISALLOW NULL, if it had one
    *sql += "; DROP TRIGGER IF EXISTS " + NullTrigger(name, last, "ins") +
            "; DROP TRIGGER IF EXISTS " + NullTrigger(name, last, "upd");
  }
  return true;
}

bool Parser::Execute(std::string* sql) {
  Next();
  std::string name, last;
  if (!NameRef(&name, &last)) return false;
  if (!AtEnd() && !IsOp(0, ";")) return Fail("EXECUTE of a query with parameters is not supported");
  *sql = "SELECT * FROM " + name;
  if (db_ != nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql->c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr)
      types_.assign(static_cast<size_t>(sqlite3_column_count(st)), "");
    sqlite3_finalize(st);
  }
  return true;
}

// TRANSFORM agg(x) SELECT rows... FROM ... GROUP BY rows PIVOT p [IN (v1, v2)]: one column per
// value of p (the listed values, else the values found in the data, in ascending order), each
// aggregating the rows whose p has that value.
bool Parser::Transform(std::string* sql) {
  Next();
  if (Peek().kind != TokKind::kWord || !IsOp(1, "("))
    return Fail("Syntax error: TRANSFORM must be followed by an aggregate function " + Near());
  std::string agg = Peek().text;
  Next();
  Next();
  std::string prefix;
  if (Accept("distinct")) prefix = "DISTINCT ";
  Expr arg;
  bool star = false;
  if (IsOp(0, "*")) {
    Next();
    star = true;
  } else {
    if (!ParseExpr(0, &arg)) return false;
  }
  if (!ExpectOp(")")) return false;
  // The aggregate's own name (TRANSFORM Sum(x) AS Total) names nothing in the crosstab.
  if (Accept("as")) {
    if (Peek().kind != TokKind::kWord && Peek().kind != TokKind::kName)
      return Fail("Syntax error: a name must follow AS " + Near());
    Next();
  }
  SelectOut s;
  if (!IsWord(0, "select"))
    return Fail("Syntax error: SELECT expected after TRANSFORM's aggregate " + Near());
  if (!SelectCore(&s)) return false;
  if (!Expect("pivot")) return false;
  Expr pivot;
  if (!ParseExpr(kCompare + 1, &pivot)) return false;
  if (pivot.sql.empty()) return Fail("Syntax error after PIVOT " + Near());
  std::vector<std::pair<std::string, std::string>> values;  // literal sql, column name
  if (Accept("in")) {
    if (!ExpectOp("(")) return false;
    while (!IsOp(0, ")")) {
      const Token& v = Peek();
      if (v.kind == TokKind::kString || v.kind == TokKind::kDate) {
        values.emplace_back(QuoteString(v.text), v.text);
      } else if (v.kind == TokKind::kNumber) {
        values.emplace_back(v.text, v.text);
      } else if (IsOp(0, "-") && Peek(1).kind == TokKind::kNumber) {
        Next();
        values.emplace_back("-" + Peek().text, "-" + Peek().text);
      } else {
        return Fail("PIVOT ... IN takes literal values only " + Near());
      }
      Next();
      if (!AcceptOp(",")) break;
    }
    if (!ExpectOp(")")) return false;
  } else {
    if (db_ == nullptr) return Fail("TRANSFORM needs the database to find the pivot values");
    data_dependent_ = true;
    std::string q = "SELECT DISTINCT " + pivot.sql + " " + s.from_where + " ORDER BY 1";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      return Fail(msg);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_NULL:
          values.emplace_back("NULL", "<>");
          break;
        case SQLITE_INTEGER: {
          std::string v = std::to_string(sqlite3_column_int64(st, 0));
          values.emplace_back(v, v);
          break;
        }
        case SQLITE_FLOAT: {
          double d = sqlite3_column_double(st, 0);
          char buf[40];
          std::snprintf(buf, sizeof buf, "%.17g", d);
          values.emplace_back(buf, NumberText(d));
          break;
        }
        default: {
          const char* txt = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
          std::string v = txt != nullptr ? txt : "";
          values.emplace_back(QuoteString(v), v);
        }
      }
      if (values.size() > 250) {
        sqlite3_finalize(st);
        return Fail("Too many crosstab column headers (more than 250 pivot values)");
      }
    }
    std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (!msg.empty()) return Fail(msg);
  }
  // Build each pivot column through the call translation, with the argument filtered.
  std::string l = Lower(agg);
  std::string cols;
  for (const auto& [lit, title] : values) {
    std::string cond =
        lit == "NULL" ? "(" + pivot.sql + ") IS NULL" : "(" + pivot.sql + ") = " + lit;
    std::string filtered =
        "CASE WHEN " + cond + " THEN " + (star ? std::string("1") : arg.sql) + " END";
    const FunctionInfo* f = FindFunction(agg);
    std::string fn = f != nullptr && f->target[0] != 0 ? f->target : agg;
    if (l == "count") fn = "count";
    cols += ", " + fn + "(" + prefix + filtered + ") AS " + QuoteName(title);
  }
  std::string items;
  for (size_t k = 0; k < s.items.size(); ++k) items += (k ? ", " : "") + s.items[k];
  *sql = s.head + " " + items + cols + (s.from_where.empty() ? "" : " " + s.from_where) +
         (s.tail.empty() ? "" : " " + s.tail);
  if (Lower(s.tail).find("group by") == std::string::npos)
    return Fail("TRANSFORM needs a GROUP BY clause");
  // Types: the row headings' own, then the aggregate's for every pivot column.
  Expr agg_type;
  if (l == "count") {
    agg_type.type = "LONG";
  } else if (l == "avg" || l == "stdev" || l == "stdevp" || l == "var" || l == "varp") {
    agg_type.type = "DOUBLE";
  } else if (!star) {
    agg_type.type = arg.column ? "" : arg.type;
    agg_type.ref = arg.ref;
  }
  for (size_t k = 0; k < values.size(); ++k) {
    s.exprs.push_back(agg_type);
    s.star.push_back(false);
  }
  ResolveTypes(s);
  return true;
}

}  // namespace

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

void ForgetConnection(sqlite3* db) {
  SchemaCache* schemas = g_schemas.load();
  if (schemas == nullptr) return;  // nothing was kept, or the library is going
  std::lock_guard<std::mutex> lock(schemas->mu);
  schemas->entries.erase(db);
}

Translation Translate(sqlite3* db, std::string_view text, int schema_version) {
  Translation out;
  std::vector<Token> toks;
  if (!Tokenize(text, &toks, &out.error)) return out;
  Parser p(db, std::move(toks), text, schema_version);
  if (!p.Run(&out)) {
    out.error = p.error().empty() ? "Syntax error" : p.error();
    out.sql.clear();
    out.column_types.clear();
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace jet
