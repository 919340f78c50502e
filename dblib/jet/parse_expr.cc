// The translator's expressions: operators by the dialect's precedence. Their operands are read by
// parse_primary.cc.
//
// The functions on the path by which the parser calls itself again keep their frames small: what
// an operator writes is made in functions called after its operand has been read (Combine), so
// that a text nested to the limit needs little stack.
#include "dblib/jet/parser.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace jet {

// The text of an operator chain (a + b + c ...), made without copying its left side at each
// operator, which would take time growing with the square of the chain's length. It holds the
// openings the operators put before their left side, in the order read, and the first operand
// followed by what each operator puts after its left side; Take writes the openings last first,
// then the rest.
class ChainText {
 public:
  explicit ChainText(std::string first) : body_(std::move(first)), size_(body_.size()) {}

  // The left side while no operator has been added: the first operand itself.
  const std::string& First() const { return body_; }
  // Replaces the first operand (while no operator has been added).
  void Replace(std::string first) {
    size_ = size_ - body_.size() + first.size();
    body_ = std::move(first);
  }
  // One more operator: `open` before all that is there, `close` after it. `open` is a literal.
  void Add(const char* open, const std::string& close) {
    opens_.push_back(open);
    body_ += close;
    size_ += std::char_traits<char>::length(open) + close.size();
  }
  // As Add, with an `open` made for this operator (kept by the chain).
  void AddMade(std::string open, const std::string& close) {
    made_.push_back(std::move(open));
    Add(made_.back().c_str(), close);
  }
  size_t size() const { return size_; }

  std::string Take() {
    if (opens_.empty()) return std::move(body_);
    std::string s;
    s.reserve(size_);
    for (auto it = opens_.rbegin(); it != opens_.rend(); ++it) s += *it;
    s += body_;
    return s;
  }

 private:
  std::vector<const char*> opens_;
  std::deque<std::string> made_;  // the opens AddMade made; a deque keeps their addresses
  std::string body_;
  size_t size_;
};

namespace {

// A string literal compared with a field is read as a date when the field holds dates, as Access
// converts it for a Date field: jet_datearg decides per row, so a text field is compared with the
// text as written. `field` is the left side of an operator, whose text is in `chain` (a field is
// a first operand, so its text is the chain's first).
std::string DateOperand(const Expr& field, const ChainText& chain, const Expr& literal) {
  if (!field.column || !literal.date_text) return literal.sql;
  return "jet_datearg(" + chain.First() + ", " + literal.sql + ")";
}

}  // namespace

bool Parser::ParseExpr(int min_prec, Expr* e) {
  // Nesting (parentheses, subqueries, NOT NOT ...) is bounded so that no text can exhaust the
  // stack.
  const Nesting nesting;
  if (!Within(nesting)) return false;
  if (IsWord(0, "not") && min_prec <= kNot) {
    if (!Prefixed(kNot, e)) return false;
  } else if (IsOp(0, "-") || IsOp(0, "+") || IsOp(0, "~")) {
    if (!Prefixed(kPow, e)) return false;
  } else {
    if (!Primary(e)) return false;
    if (e->sql.empty()) return true;
  }
  return Operators(min_prec, e);
}

bool Parser::Prefixed(int prec, Expr* e) {
  const std::string op = Peek().text;
  Next();
  Expr a;
  if (!ParseExpr(prec, &a)) return false;
  if (prec == kNot) {
    if (a.sql.empty()) return Fail("Syntax error: an expression must follow NOT " + Near());
    e->sql = "(NOT " + a.sql + ")";
    e->logical = true;
    return true;
  }
  if (a.sql.empty()) return Fail("Syntax error: an expression must follow '" + op + "' " + Near());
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
  return true;
}

int Parser::OperatorAt(std::string* op, bool* negate, size_t* width) const {
  const Token& t = Peek();
  *negate = false;
  *width = 1;
  if (t.kind == TokKind::kOp) {
    *op = t.text;
    const std::string& o = *op;
    if (o == "^") return kPow;
    if (o == "*" || o == "/" || o == "%") return kMul;
    if (o == "\\") return kIntDiv;
    if (o == "+" || o == "-") return kAdd;
    if (o == "&" || o == "||") return kConcat;
    if (o == "=" || o == "<>" || o == "!=" || o == "==" || o == "<" || o == ">" || o == "<=" ||
        o == ">=")
      return kCompare;
    return 0;
  }
  if (t.kind != TokKind::kWord) return 0;
  *op = t.lower;
  const std::string& o = *op;
  if (o == "not" && (IsWord(1, "like") || IsWord(1, "alike") || IsWord(1, "in") ||
                     IsWord(1, "between") || IsWord(1, "glob") || IsWord(1, "regexp"))) {
    *negate = true;
    *width = 2;
    *op = Peek(1).lower;
    return kCompare;
  }
  if (o == "mod") return kMod;
  if (o == "and") return kAnd;
  if (o == "or" || o == "xor" || o == "eqv" || o == "imp") return kOr;
  if (o == "like" || o == "alike" || o == "in" || o == "between" || o == "is" || o == "glob" ||
      o == "regexp")
    return kCompare;
  return 0;
}

bool Parser::Operators(int min_prec, Expr* e) {
  // The chain of operators that follows, each taking what comes before it as its left side.
  ChainText chain(std::move(e->sql));
  std::string op;
  for (;;) {
    bool negate;
    size_t width;
    const int prec = OperatorAt(&op, &negate, &width);
    if (prec == 0 || prec < min_prec) break;
    const Token& t = Peek();
    for (size_t k = 0; k < width; ++k) Next();
    Expr lhs = std::move(*e);  // its text is in `chain`
    *e = Expr();
    e->logical = prec == kCompare || prec == kAnd || prec == kOr;
    bool ok;
    if (op == "is") {
      ok = IsRight(&chain);
    } else if (op == "in") {
      ok = InRight(lhs, negate, &chain);
    } else if (op == "between") {
      ok = BetweenRight(lhs, negate, &chain);
    } else {
      ok = BinaryRight(op, prec, negate, t, lhs, &chain, e);
    }
    if (!ok || !Room(chain.size())) return false;
  }
  e->sql = chain.Take();
  return true;
}

bool Parser::IsRight(ChainText* chain) {
  bool isnot = Accept("not");
  Expr r;
  if (!ParseExpr(kConcat, &r)) return false;
  if (r.sql.empty()) return Fail("Syntax error after IS " + Near());
  chain->Add("(", (isnot ? " IS NOT " : " IS ") + r.sql + ")");
  return true;
}

bool Parser::InRight(const Expr& lhs, bool negate, ChainText* chain) {
  if (!IsOp(0, "(")) return Fail("Syntax error: '(' expected after IN " + Near());
  Expr r;
  if (!Primary(&r)) return false;
  std::string list = std::move(r.sql);
  if (list.empty() || list[0] != '(') list = "(" + list + ")";
  // The list's values decide too: Name IN ('a', 'b') is a comparison of texts.
  const bool nocase = HoldsOf(lhs) != Holds::kOther &&
                      (HoldsOf(lhs) == Holds::kText || list.find('\'') != std::string::npos);
  chain->Add("(",
             std::string(nocase ? NoCase() : "") + (negate ? " NOT IN " : " IN ") + list + ")");
  return true;
}

// x op ALL (SELECT v ...) and x op ANY / SOME (SELECT v ...): the subquery's one column is
// named kiv_v, and the comparison becomes a test of its rows. ANY: some row compares true
// (EXISTS). ALL: no row compares other than true (NOT EXISTS ... IS NOT 1), so a null among the
// values makes it false, and it holds for no rows at all.
bool Parser::Quantified(const std::string& op, const Expr& lhs, ChainText* chain) {
  const bool all = IsWord(0, "all");
  Next();  // ALL, ANY, SOME
  Next();  // (
  auto s = std::make_unique<SelectOut>();
  next_item_alias_ = "kiv_v";
  if (!Select(s.get(), false)) return false;
  next_item_alias_.clear();
  if (s->items.size() != 1 || s->star[0])
    return Fail("A subquery of ALL, ANY or SOME returns one field only " + Near());
  if (!ExpectOp(")")) return false;
  const std::string o = op == "==" ? "=" : op;
  const bool nocase = TextCompare(lhs, s->exprs[0]);
  const std::string cmp =
      " " + o + " kiv_q.kiv_v" + (nocase ? std::string(" COLLATE NOCASE") : std::string());
  const std::string from = "SELECT 1 FROM (" + s->sql + ") AS kiv_q WHERE ";
  if (all)
    chain->AddMade("(NOT EXISTS (" + from + "(", cmp + ") IS NOT 1))");
  else
    chain->AddMade("(EXISTS (" + from, cmp + "))");
  return true;
}

bool Parser::BetweenRight(const Expr& lhs, bool negate, ChainText* chain) {
  // Access accepts the bounds in either order.
  Expr lo, hi;
  if (!ParseExpr(kConcat, &lo)) return false;
  if (!Expect("and")) return false;
  if (!ParseExpr(kConcat, &hi)) return false;
  if (lo.sql.empty() || hi.sql.empty()) return Fail("Syntax error in BETWEEN " + Near());
  lo.sql = DateOperand(lhs, *chain, lo);
  hi.sql = DateOperand(lhs, *chain, hi);
  // Each bound is written twice: the size is checked before the text is made.
  if (!Room(chain->size() + 2 * (lo.sql.size() + hi.sql.size()))) return false;
  // Texts compare and order their bounds without regard to case.
  const char* nc = TextCompare(lhs, lo) || TextCompare(lhs, hi) ? NoCase() : "";
  chain->Add("(", nc + std::string(negate ? " NOT BETWEEN " : " BETWEEN ") + "min(" + lo.sql + nc +
                      ", " + hi.sql + ") AND max(" + lo.sql + nc + ", " + hi.sql + "))");
  return true;
}

bool Parser::BinaryRight(const std::string& op, int prec, bool negate, const Token& t,
                         const Expr& lhs, ChainText* chain, Expr* e) {
  const bool comparison = op == "=" || op == "==" || op == "<>" || op == "!=" || op == "<" ||
                          op == ">" || op == "<=" || op == ">=";
  if (comparison && (IsWord(0, "all") || IsWord(0, "any") || IsWord(0, "some")) && IsOp(1, "(") &&
      IsWord(2, "select"))
    return Quantified(op, lhs, chain);
  Expr r;
  if (!ParseExpr(prec + 1, &r)) return false;
  if (r.sql.empty()) return Fail("Syntax error: an operand must follow '" + t.text + "' " + Near());
  Combine(op, negate, lhs, r, chain, e);
  return true;
}

void Parser::Combine(const std::string& op, bool negate, const Expr& lhs, const Expr& r,
                     ChainText* chain, Expr* e) {
  const std::string& b = r.sql;
  const bool both_numbers = lhs.numeric_literal && r.numeric_literal;
  if (op == "&") {
    // PostgreSQL finds no function for texts and numbers mixed: both sides are made texts, in
    // the dialect's text forms of numbers, dates and Yes/No values.
    if (Pg())
      chain->Add("jet_concat(jet_text(", "), jet_text(" + b + "))");
    else
      chain->Add("jet_concat(", ", " + b + ")");
    e->type = "TEXT";
  } else if (op == "||") {
    chain->Add("(", " || " + b + ")");
    e->type = "TEXT";
  } else if (op == "+" || op == "-") {
    if (both_numbers) {
      chain->Add("(", " " + op + " " + b + ")");
    } else {
      chain->Add(op == "+" ? "jet_add(" : "jet_sub(", ", " + b + ")");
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
    // A field plus or minus a number keeps the field's type: a Date field plus days is a date
    // (a Yes/No field plus a number is a number).
    if (e->type.empty() && lhs.type.empty() && !lhs.ref.empty() &&
        (r.numeric_literal || r.type == "LONG" || r.type == "SHORT" || r.type == "DOUBLE")) {
      e->ref = lhs.ref;
      e->counts = true;
    }
  } else if (op == "*" || op == "%") {
    chain->Add("(", " " + op + " " + b + ")");
    if (lhs.type == r.type) e->type = lhs.type;
  } else if (op == "/") {
    chain->Add("jet_div(", ", " + b + ")");
    e->type = "DOUBLE";
  } else if (op == "\\") {
    chain->Add("jet_idiv(", ", " + b + ")");
    e->type = "LONG";
  } else if (op == "mod") {
    chain->Add("jet_mod(", ", " + b + ")");
    e->type = "LONG";
  } else if (op == "^") {
    chain->Add("jet_pow(", ", " + b + ")");
    e->type = "DOUBLE";
  } else if (op == "like") {
    // A date is matched in its general date text, as Access shows it (Born Like '1/*/1980').
    if (IsDateField(lhs))
      chain->Add(negate ? "(NOT jet_like(jet_gendate(" : "(jet_like(jet_gendate(",
                 "), " + b + "))");
    else
      chain->Add(negate ? "(NOT jet_like(" : "(jet_like(", ", " + b + "))");
  } else if (op == "alike") {
    chain->Add("(", (negate ? " NOT LIKE " : " LIKE ") + b + ")");
  } else if (op == "glob" || op == "regexp") {
    chain->Add("(", (negate ? " NOT " : " ") + Lower(op) + " " + b + ")");
  } else if (op == "and" || op == "or") {
    chain->Add("(", (op == "and" ? " AND " : " OR ") + b + ")");
  } else if (op == "xor") {
    chain->Add("((", " <> 0) <> (" + b + " <> 0))");
  } else if (op == "eqv") {
    chain->Add("((", " <> 0) = (" + b + " <> 0))");
  } else if (op == "imp") {
    chain->Add("((NOT (", " <> 0)) OR (" + b + " <> 0))");
  } else {  // comparison
    std::string o = op == "==" ? "=" : op;
    // Access compares texts without regard to case. Only texts get the collation: a key
    // compared with a number keeps its index.
    const bool nocase = TextCompare(lhs, r) && !IsWord(0, "collate");
    // A literal on the left is read as a date for the field on the right.
    if (r.column && lhs.date_text)
      chain->Replace("jet_datearg(" + r.sql + ", " + chain->First() + ")");
    chain->Add("(", " " + o + " " + DateOperand(lhs, *chain, r) + (nocase ? NoCase() : "") + ")");
  }
}

}  // namespace jet
