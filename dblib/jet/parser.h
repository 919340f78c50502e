// The translator's parser, shared by its parts: a recursive-descent reading of the dialect's
// tokens that writes SQLite text. Expressions are parsed with the dialect's operator precedence
// and written fully parenthesized; clauses the dialect shares with SQLite are copied token by
// token. One Parser translates one statement text and is used by one thread; it owns its tokens
// and its results until Run hands them over. Internal to kivjet.
//
// The parts: parse_statement.cc (statements, clause sequences, the nesting and size limits),
// parse_expr.cc (operators), parse_primary.cc (operands, calls, names), parse_select.cc
// (queries, result types, SELECT ... INTO, crosstabs), parse_edit.cc (INSERT, UPDATE, DELETE),
// parse_ddl.cc (data definition), schema.cc (what the schema's fields hold).
//
// Limits (jet.h): every path by which the parser calls itself again holds a Nesting guard
// (ParseExpr, a query in a clause, a union member in parentheses, a literal domain aggregate's
// query), and every form that writes a part more than once checks Room first, so that no text
// within kMaxTextBytes can overflow the stack or grow its translation without bound.
#ifndef KIV_DBLIB_JET_PARSER_H_
#define KIV_DBLIB_JET_PARSER_H_

#include <sqlite3.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dblib/jet/jet.h"
#include "dblib/jet/lexer.h"

namespace jet {

// Texts equal without regard to (ASCII) case.
bool EqualNoCase(std::string_view a, std::string_view b);

// `s` in lower case (ASCII).
std::string Lower(std::string_view s);

// Lower-cases a short word into `buf` (words longer than it never match a keyword).
std::string_view LowerInto(std::string_view w, char* buf, size_t cap);

// Words that open or separate clauses: never read as names or expressions.
bool IsClauseWord(std::string_view w);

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
  // A sum, or a field plus a number: a Yes/No type (of `ref` or `type`) reads as a Long.
  bool counts = false;
};

// `e` as written to a field whose conversion is `conv` (see WriteConversion in parse_edit.cc).
std::string Converted(const char* conv, const Expr& e);

// The tables of the FROM clause starting at t[from] (parse_select.cc): own name in lower case
// ("" for a subquery) and the name the query calls each by.
std::vector<std::pair<std::string, std::string>> FromTables(const std::vector<Token>& t,
                                                            size_t from);

// True for a declared type whose values are texts.
bool TextDecl(std::string_view decl);

// True for a Yes/No declared type (YESNO, BIT, BOOLEAN, LOGICAL ...).
bool YesNoDecl(std::string_view decl);

// True for a Date declared type (DATETIME, DATE, TIME, TIMESTAMP).
bool DateDecl(std::string_view decl);

// What the translator reads of a connection's schema, kept per connection (schema.cc).
struct SchemaInfo;
std::shared_ptr<SchemaInfo> Schema(sqlite3* db, int known_version);

// The fields of `table` with their declared types by name (lower case), in order, from the
// schema kept for `db` (read on first need).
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

class ChainText;     // parse_expr.cc
struct SelectParts;  // parse_select.cc

class Parser {
 public:
  // `schema_version` as Translate takes it.
  Parser(sqlite3* db, std::vector<Token> toks, std::string_view text, int schema_version,
         Target target = Target::kSqlite)
      : db_(db),
        schema_version_(schema_version),
        target_(target),
        t_(std::move(toks)),
        text_(text) {}

  // Translates the tokens into out->sql and out->column_types. False when the text is refused:
  // error() says why and limit() whether for one of the dialect's limits.
  bool Run(Translation* out);
  // Reads Access's saved form of a subquery in FROM (see parse_statement.cc).
  bool ExpandSavedSubqueries();
  const std::string& error() const { return error_; }
  bool limit() const { return limit_; }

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
  // Fails for one of the dialect's limits (see jet.h), not for the text's syntax.
  bool FailLimit(const std::string& msg) {
    if (error_.empty()) {
      error_ = msg;
      limit_ = true;
    }
    return false;
  }

  // One level of nesting, entered for the guard's lifetime on every path by which the parser
  // calls itself again (an expression within an expression, a query within a clause, the query
  // of a domain aggregate). The count is kept per thread, so that the parsers of translations
  // nested within each other share it.
  class Nesting {
   public:
    Nesting();
    ~Nesting();
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    int level() const { return level_; }

   private:
    int level_;
  };
  // True while `n` is within kMaxNesting; else fails with the limit's error.
  bool Within(const Nesting& n);
  // True when a text of `size` bytes may still be written (kMaxSqlBytes); else fails with the
  // limit's error. Checked wherever a translation writes a part more than once.
  bool Room(size_t size);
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
  // Queries (parse_select.cc).
  bool Select(SelectOut* out, bool top);
  bool SelectCore(SelectOut* out);
  bool SelectPredicates(SelectOut* out, SelectParts* p);
  bool SelectList(SelectOut* out, SelectParts* p);
  bool SelectOrder(SelectOut* out, SelectParts* p);
  bool FinishSelect(SelectOut* out, SelectParts* p);
  void DistinctRow(SelectOut* out, SelectParts* p);
  bool Sequence(std::string* out, std::initializer_list<std::string_view> stops,
                bool stop_at_comma = false);
  // One part of a sequence that starts with a word: a query, a phrase (NOT NULL, IF EXISTS,
  // DEFAULT ..., REFERENCES ...) or a clause word; kNone when the word begins an expression.
  enum class Part { kDone, kNone, kFailed };
  Part SequenceWord(std::string* out, bool* group_terms);
  bool SequenceDefault(std::string* out);
  bool SequenceReferences(std::string* out);
  bool SequenceExpr(std::string* out, bool group_terms);
  // Expressions (parse_expr.cc): an operand and the operators that follow it while they bind
  // at least as tightly as `min_prec`.
  bool ParseExpr(int min_prec, Expr* e);
  bool Prefixed(int prec, Expr* e);  // NOT x, -x, +x, ~x
  bool Operators(int min_prec, Expr* e);
  // The operator at the current token and its precedence (0: none); `width` tokens long.
  int OperatorAt(std::string* op, bool* negate, size_t* width) const;
  // The right side of IS, IN, BETWEEN and the other operators, added to `chain`.
  bool IsRight(ChainText* chain);
  bool InRight(const Expr& lhs, bool negate, ChainText* chain);
  bool BetweenRight(const Expr& lhs, bool negate, ChainText* chain);
  bool Quantified(const std::string& op, const Expr& lhs, ChainText* chain);
  bool BinaryRight(const std::string& op, int prec, bool negate, const Token& t, const Expr& lhs,
                   ChainText* chain, Expr* e);
  void Combine(const std::string& op, bool negate, const Expr& lhs, const Expr& r, ChainText* chain,
               Expr* e);
  // Operands (parse_primary.cc).
  bool Primary(Expr* e);
  bool Parenthesized(Expr* e);
  bool Exists(Expr* e);
  bool Cast(Expr* e);
  bool Case(Expr* e);
  bool Call(const std::string& name, Expr* e);
  bool CallSql(const std::string& name, size_t call_pos, const char* prefix,
               const std::vector<Expr>& args, Expr* e);
  bool DomainQuery(const char* fname, const std::string& l, const std::vector<Expr>& args, Expr* e);
  bool NameRef(std::string* sql, std::string* last);
  bool WindowSpec(std::string* out);
  bool TableRef(std::string* sql, std::string* name, std::string* alias);
  bool Insert(std::string* sql);
  bool Update(std::string* sql);
  bool Delete(std::string* sql);
  bool Create(std::string* sql);
  bool CreateTable(std::string* sql);
  bool ColumnDef(bool in_alter, std::string* sql, bool* counter, std::string* col);
  bool CreateIndex(std::string* sql, bool unique);
  bool Alter(std::string* sql);
  bool AddForeignKey(const std::string& table, const std::string& last, const std::string& cname,
                     std::string* sql);
  bool Drop(std::string* sql);
  bool Transform(std::string* sql);
  bool Execute(std::string* sql);
  void ResolveTypes(const SelectOut& s);
  bool SelectInto(const SelectOut& s, std::string* sql);
  // A statement of SQLite's own, passed as it is; `trigger` for CREATE TRIGGER, whose body holds
  // statements of its own.
  bool Raw(std::string* sql, bool trigger);
  // What is known of whether `e` holds text; column types are read from the schema.
  Holds HoldsOf(const Expr& e);
  // True for a date expression, or a field declared a Date in every table that has it.
  bool IsDateField(const Expr& e);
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
  Target target_;
  // The output's forms that differ between the targets: the collation of texts compared
  // without regard to case, and the name a table in parentheses gets (PostgreSQL needs one).
  bool Pg() const { return target_ == Target::kPostgres; }
  const char* NoCase() const { return Pg() ? " COLLATE kiv_jet.nocase" : " COLLATE NOCASE"; }
  const char* Derived() const { return Pg() ? " AS jet_q" : ""; }
  std::shared_ptr<SchemaInfo> schema_;
  // Set when the translation read rows of the database (a crosstab's pivot values, the check of
  // an index WITH DISALLOW NULL): it holds for those rows only and may not be kept.
  bool data_dependent_ = false;
  // Set when the translation looked at the value of a number literal, not only its kind (TOP n,
  // an ordinal in ORDER BY, a size in a type): the same text with other numbers may translate
  // differently, so its shape is not kept (Translation::reads_numbers).
  bool reads_numbers_ = false;
  std::vector<Token> t_;
  size_t i_ = 0;
  std::string_view text_;  // the whole statement, for SQLite's own statements passed as they are
  std::string error_;
  bool limit_ = false;
  std::vector<std::string> types_;
  // Conversions of the target fields of INSERT ... SELECT, taken by the next SelectCore.
  std::vector<const char*> insert_conv_;
  // The seed and step of the COUNTER field ColumnDef read last.
  long counter_seed_ = 1, counter_step_ = 1;
  // The name the first item of the next SelectCore is given (a quantified subquery's column).
  std::string next_item_alias_;
  // While a select list is read: the aliases its items named so far (lower case) and their
  // expressions, which a later item may use by the alias; null elsewhere.
  std::unordered_map<std::string, Expr>* list_aliases_ = nullptr;
  // Bytes written by alias uses so far: each use writes the item's expression again.
  size_t alias_bytes_ = 0;
  // A bare name that is an alias of the select list being read becomes that item's expression.
  // False (the translation refused) once alias uses would pass the translation's length limit.
  bool UseListAlias(Expr* e);
};

}  // namespace jet

#endif  // KIV_DBLIB_JET_PARSER_H_
