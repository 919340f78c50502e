// The translator's queries: SELECT with TOP, DISTINCT and the dialect's names of columns, the
// types of the result columns, SELECT ... INTO and TRANSFORM (crosstab) queries.
#include "dblib/jet/parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "dblib/jet/internal.h"

namespace jet {

bool Parser::Select(SelectOut* out, bool top) {
  if (!SelectCore(out)) return false;
  while (IsWord(0, "union") || IsWord(0, "except") || IsWord(0, "intersect")) {
    std::string op = Lower(Peek().text);
    Next();
    for (auto& c : op) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (Accept("all")) op += " ALL";
    if (IsOp(0, "(")) {  // (SELECT ...) as a member
      Next();
      const Nesting nesting;
      if (!Within(nesting)) return false;
      auto m = std::make_unique<SelectOut>();
      if (!Select(m.get(), false)) return false;
      if (!ExpectOp(")")) return false;
      out->sql += " " + op + " SELECT * FROM (" + m->sql + ")" + Derived();
    } else {
      if (!IsWord(0, "select"))
        return Fail("Syntax error: SELECT expected after " + op + " " + Near());
      auto m = std::make_unique<SelectOut>();
      if (!SelectCore(m.get())) return false;
      out->sql += " " + op + " " + m->sql;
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

// What SelectCore reads for FinishSelect, kept on the heap while the parts of the query are read
// (a query may hold queries to the nesting limit).
struct SelectParts {
  std::vector<const char*> conv;  // the target fields' conversions of INSERT ... SELECT
  std::string top_n;              // TOP n, or ""
  bool percent = false;
  bool distinctrow = false;
  std::string item_alias;  // the name the first item is given, or ""
  // The tables of FROM (their own names, lower case, "" for a subquery) and the names the query
  // calls them by (alias or name, as SQLite text), read for DISTINCTROW.
  std::vector<std::pair<std::string, std::string>> from_tables;
  // Each item's name as SQLite text (or ""), and the alias a client may use (lower case, or "").
  std::vector<std::string> shown, aliases;
  std::string group_part, rest;  // GROUP BY and HAVING; what follows ORDER BY
  // Each ORDER BY term: as written, the select item it names (an ordinal or a column's alias),
  // and its suffix (ASC, DESC, COLLATE ...).
  struct OrderTerm {
    std::string sql;
    const Expr* column;  // the item's expression, or null
    std::string suffix;
  };
  std::vector<OrderTerm> order_terms;
};

// One SELECT of a query: predicates, the select list, INTO, FROM ... and its tail.
bool Parser::SelectCore(SelectOut* out) {
  if (!Expect("select")) return false;
  auto p = std::make_unique<SelectParts>();
  p->conv.swap(insert_conv_);  // for this SELECT only, not for its subqueries
  p->item_alias.swap(next_item_alias_);
  out->head = "SELECT";
  // Aliases of this select list serve its later items, and nothing after the list.
  struct Restore {
    std::unordered_map<std::string, Expr>*& slot;
    std::unordered_map<std::string, Expr>* old;
    ~Restore() { slot = old; }
  } restore{list_aliases_, list_aliases_};
  std::unordered_map<std::string, Expr> list_aliases;
  list_aliases_ = &list_aliases;
  if (!SelectPredicates(out, p.get()) || !SelectList(out, p.get())) return false;
  list_aliases_ = nullptr;
  if (Accept("into")) {
    std::string last;
    if (!NameRef(&out->into, &last)) return false;
    if (IsWord(0, "in")) return Fail("SELECT ... INTO another database is not supported");
  }
  if (IsWord(0, "from")) {
    if (p->distinctrow) p->from_tables = FromTables(t_, i_);
    if (!Sequence(&out->from_where, {"group", "having", "order", "union", "except", "intersect",
                                     "pivot", "with", "limit"}))
      return false;
  }
  if (!SelectOrder(out, p.get())) return false;
  if (p->distinctrow) DistinctRow(out, p.get());
  return FinishSelect(out, p.get());
}

// DISTINCTROW: Access leaves out rows that repeat the same rows of the tables whose fields are
// selected, when those are some but not all of the query's tables (a customer with three orders
// once in SELECT DISTINCTROW Customers.* FROM Customers INNER JOIN Orders ...). That is a
// grouping by the row ids of those tables. Without effect (dropped) when every table, or only
// one, is selected from, with DISTINCT, GROUP BY or aggregates, and where a selected field's table
// is not known for sure or has no row ids (a view, a subquery).
void Parser::DistinctRow(SelectOut* out, SelectParts* p) {
  const auto& tables = p->from_tables;
  // At most 32 tables are looked at, so that the work stays in proportion to the select list.
  if (tables.size() < 2 || tables.size() > 32 || !p->group_part.empty() || out->head != "SELECT" ||
      db_ == nullptr)
    return;
  std::vector<std::unordered_set<std::string>> fields(tables.size());
  for (size_t j = 0; j < tables.size(); ++j)
    if (!tables[j].first.empty())
      for (const auto& f : FieldTypes(schema(), db_, tables[j].first)) fields[j].insert(f.first);
  std::vector<bool> used(tables.size(), false);
  auto by_name = [&](const std::string& q) -> int {  // q: a qualifier as the query wrote it
    for (size_t k = 0; k < tables.size(); ++k)
      if (EqualNoCase(tables[k].second, q) || EqualNoCase(QuoteName(tables[k].second), q) ||
          EqualNoCase(QuoteName(tables[k].first), q))
        return static_cast<int>(k);
    return -1;
  };
  for (size_t k = 0; k < out->exprs.size(); ++k) {
    const Expr& e = out->exprs[k];
    const std::string& item = out->items[k];
    if (out->star[k] && item == "*") return;
    std::string sql = out->star[k] ? item.substr(0, item.size() - 2) + ".x" : e.sql;
    if (!out->star[k] && !e.column) return;
    size_t dot = sql.rfind('.');
    int t = -1;
    if (dot != std::string::npos) {
      t = by_name(sql.substr(0, dot));
    } else {
      // An unqualified field: the one table among them that has it.
      const std::string l = Lower(e.name);
      for (size_t j = 0; j < tables.size(); ++j) {
        if (fields[j].count(l) == 0) continue;
        if (t >= 0) return;  // in two tables
        t = static_cast<int>(j);
      }
    }
    if (t < 0 || tables[static_cast<size_t>(t)].first.empty()) return;
    used[static_cast<size_t>(t)] = true;
  }
  std::string group;
  size_t count = 0;
  for (size_t k = 0; k < tables.size(); ++k) {
    if (!used[k]) continue;
    ++count;
    sqlite3_stmt* st = nullptr;
    const std::string probe = "SELECT rowid FROM " + QuoteName(tables[k].first) + " LIMIT 0";
    const bool rowid = sqlite3_prepare_v2(db_, probe.c_str(), -1, &st, nullptr) == SQLITE_OK;
    sqlite3_finalize(st);
    if (!rowid) return;
    group += (group.empty() ? "GROUP BY " : ", ") + QuoteName(tables[k].second) + ".rowid";
  }
  if (count == 0 || count == tables.size()) return;
  for (const std::string& item : out->items) {
    const std::string l = Lower(item);
    for (const char* agg : {"count(", "sum(", "avg(", "min(", "max(", "jet_first(", "jet_last(",
                            "jet_stdev", "jet_var", "total(", "group_concat("})
      if (l.find(agg) != std::string::npos) return;
  }
  p->group_part = group;
}

// The tables of the FROM clause that starts at t[from]: each table's own name (lower case; ""
// for a subquery) and the name the query calls it by. Reads the clause's tokens only, to the
// first word that ends it at its own level.
std::vector<std::pair<std::string, std::string>> FromTables(const std::vector<Token>& t,
                                                            size_t from) {
  std::vector<std::pair<std::string, std::string>> out;
  int depth = 0;
  bool expect = true;
  auto word = [&](size_t k, const char* w) {
    return k < t.size() && t[k].kind == TokKind::kWord && t[k].lower == w;
  };
  auto op = [&](size_t k, const char* o) {
    return k < t.size() && t[k].kind == TokKind::kOp && t[k].text == o;
  };
  for (size_t k = from + 1; k < t.size() && t[k].kind != TokKind::kEnd; ++k) {
    if (t[k].kind == TokKind::kWord && depth == 0 &&
        (t[k].lower == "where" || t[k].lower == "group" || t[k].lower == "having" ||
         t[k].lower == "order" || t[k].lower == "union" || t[k].lower == "except" ||
         t[k].lower == "intersect" || t[k].lower == "pivot" || t[k].lower == "with" ||
         t[k].lower == "limit"))
      break;
    if (op(k, ";")) break;
    if (op(k, ")")) {
      if (--depth < 0) break;
      continue;
    }
    if (op(k, "(")) {
      if (word(k + 1, "select")) {
        // A subquery: skipped whole, then its alias.
        int d = 0;
        for (; k < t.size() && t[k].kind != TokKind::kEnd; ++k) {
          if (op(k, "(")) ++d;
          if (op(k, ")") && --d == 0) break;
        }
        std::string alias;
        if (word(k + 1, "as")) ++k;
        if (k + 1 < t.size() &&
            (t[k + 1].kind == TokKind::kName || t[k + 1].kind == TokKind::kWord))
          alias = t[++k].text;
        out.emplace_back("", alias);
        expect = false;
        continue;
      }
      ++depth;
      expect = true;
      continue;
    }
    if (op(k, ",") || word(k, "join")) {
      expect = true;
      continue;
    }
    if (!expect) continue;
    if (t[k].kind != TokKind::kName && t[k].kind != TokKind::kWord) continue;
    if (word(k, "inner") || word(k, "left") || word(k, "right") || word(k, "outer") ||
        word(k, "cross"))
      continue;
    std::string name = t[k].text;
    while (op(k + 1, ".") && k + 2 < t.size()) {  // schema.table: the table's own name
      k += 2;
      name = t[k].text;
    }
    std::string alias = name;
    if (word(k + 1, "as") && k + 2 < t.size()) {
      alias = t[k + 2].text;
      k += 2;
    } else if (k + 1 < t.size() &&
               (t[k + 1].kind == TokKind::kName ||
                (t[k + 1].kind == TokKind::kWord && !IsClauseWord(t[k + 1].text) &&
                 !word(k + 1, "inner") && !word(k + 1, "left") && !word(k + 1, "right") &&
                 !word(k + 1, "join") && !word(k + 1, "cross") && !word(k + 1, "natural")))) {
      alias = t[++k].text;
    }
    out.emplace_back(Lower(name), alias);
    expect = false;
  }
  return out;
}

// ALL, DISTINCT, DISTINCTROW, TOP n [PERCENT].
bool Parser::SelectPredicates(SelectOut* out, SelectParts* p) {
  std::string& top_n = p->top_n;
  for (;;) {
    if (Accept("all")) continue;
    if (Accept("distinctrow")) {
      p->distinctrow = true;
      continue;
    }
    if (Accept("distinct")) {
      out->head = "SELECT DISTINCT";
      continue;
    }
    if (IsWord(0, "top")) {
      Next();
      if (Peek().kind != TokKind::kNumber)
        return Fail("Syntax error: a number must follow TOP " + Near());
      top_n = Peek().text;
      reads_numbers_ = true;
      if (std::strtod(top_n.c_str(), nullptr) <= 0)
        return Fail("TOP needs a number above 0 " + Near());
      Next();
      if (Accept("percent")) {
        p->percent = true;
        if (std::strtod(top_n.c_str(), nullptr) > 100)
          return Fail("TOP PERCENT needs a number from 1 to 100");
      } else if (top_n.find_first_not_of("0123456789") != std::string::npos) {
        return Fail("TOP needs a whole number " + Near());
      }
      continue;
    }
    break;
  }
  return true;
}

// The select list, with each column's name as SQLite text and the alias a client may use.
bool Parser::SelectList(SelectOut* out, SelectParts* p) {
  int unnamed = 0;
  std::vector<std::string>& shown = p->shown;
  std::vector<std::string>& aliases = p->aliases;
  const std::vector<const char*>& conv = p->conv;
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
      // A comparison shown as a value is -1 for true, as in Access (PostgreSQL shows a boolean).
      if (e.logical && !Pg()) e.sql = "-" + e.sql;
      // The rows of INSERT ... SELECT go through the target fields' conversions.
      const size_t pos = out->items.size();
      if (pos < conv.size() && conv[pos][0] != 0) e.sql = Converted(conv[pos], e);
      std::string item = e.sql;
      std::string as;
      if (pos == 0 && !p->item_alias.empty()) {
        // The column's name is the caller's; a name written for it is passed over.
        as = p->item_alias;
        aliases.push_back(p->item_alias);
        if (Accept("as")) {
          Next();
        } else if ((Peek().kind == TokKind::kWord && !IsClauseWord(Peek().text) &&
                    !IsWord(0, "into")) ||
                   Peek().kind == TokKind::kName) {
          Next();
        }
      } else if (Accept("as")) {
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
      // A later item may use this one by its alias (sal * 12 AS yearly, yearly / 12 AS m).
      if (list_aliases_ != nullptr && !as.empty() && !aliases.back().empty() && !star &&
          !(e.column && Lower(e.name) == aliases.back()))
        (*list_aliases_)[aliases.back()] = e;
      shown.push_back(!as.empty() ? as : (e.column ? QuoteName(e.name) : std::string()));
      out->items.push_back(item);
      out->exprs.push_back(e);
      out->star.push_back(star);
    }
    if (!AcceptOp(",")) break;
  }
  return true;
}

// GROUP BY and HAVING, then ORDER BY read term by term (TOP needs its terms), then the rest.
bool Parser::SelectOrder(SelectOut* out, SelectParts* p) {
  std::string& group_part = p->group_part;
  std::vector<SelectParts::OrderTerm>& order_terms = p->order_terms;
  const std::vector<std::string>& aliases = p->aliases;
  // The item a term names: within a window an ordinal or a column's alias means that column's
  // expression. Of items with the same alias, the last one.
  std::unordered_map<std::string, size_t> alias_at;
  auto named_item = [&](const Expr& t) -> const Expr* {
    if (t.numeric_literal && t.sql.find_first_not_of("0123456789") == std::string::npos) {
      reads_numbers_ = true;
      size_t k = std::strtoul(t.sql.c_str(), nullptr, 10);
      if (k >= 1 && k <= out->exprs.size() && !out->star[k - 1]) return &out->exprs[k - 1];
    } else if (t.column && t.sql.find('.') == std::string::npos) {
      if (alias_at.empty()) {
        for (size_t k = 0; k < aliases.size(); ++k) {
          if (!aliases[k].empty()) alias_at[aliases[k]] = k;
        }
      }
      auto it = alias_at.find(Lower(t.name));
      if (it != alias_at.end()) return &out->exprs[it->second];
    }
    return nullptr;
  };
  if (!Sequence(&group_part, {"order", "union", "except", "intersect", "pivot", "with", "limit"}))
    return false;
  if (IsWord(0, "order") && IsWord(1, "by")) {
    Next();
    Next();
    for (;;) {
      Expr t;
      if (!ParseExpr(0, &t)) return false;
      if (t.sql.empty()) return Fail("Syntax error in ORDER BY " + Near());
      const Expr* item = named_item(t);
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
      if (suffix.find("COLLATE") == std::string::npos &&
          HoldsOf(item != nullptr ? *item : t) == Holds::kText)
        suffix = NoCase() + suffix;
      // Nulls come first in an ascending order, as in Access; PostgreSQL puts them last.
      if (Pg() && Lower(suffix).find("nulls") == std::string::npos)
        suffix += Lower(suffix).find("desc") == std::string::npos ? " NULLS FIRST" : " NULLS LAST";
      order_terms.push_back(SelectParts::OrderTerm{std::move(t.sql), item, std::move(suffix)});
      if (!AcceptOp(",")) break;
    }
  }
  return Sequence(&p->rest, {"union", "except", "intersect", "pivot", "with"});
}

// The query's text from its parts: DISTINCT of texts as a grouping, the tail, TOP.
bool Parser::FinishSelect(SelectOut* out, SelectParts* p) {
  std::string& group_part = p->group_part;
  const std::string& rest = p->rest;
  const std::string& top_n = p->top_n;
  const bool percent = p->percent;
  const std::vector<std::string>& shown = p->shown;
  const std::vector<SelectParts::OrderTerm>& order_terms = p->order_terms;
  // DISTINCT of fields and computed values, one of them a text: Access keeps one row of "ann"
  // and "ANN". The same rows come from grouping on them, the texts without regard to case. Not
  // with "*", aggregates or window functions, which a grouping would change.
  if (out->head == "SELECT DISTINCT" && group_part.empty() && !out->exprs.empty()) {
    bool plain = true, text = false;
    for (size_t k = 0; k < out->exprs.size() && plain; ++k) {
      plain = !out->star[k] && !out->exprs[k].sql.empty();
      if (plain && !out->exprs[k].column) {
        const std::string l = Lower(out->exprs[k].sql);
        for (const char* agg :
             {"count(", "sum(", "avg(", "min(", "max(", "jet_first(", "jet_last(", "jet_stdev",
              "jet_var", "total(", "group_concat(", " over ", " over(", "select "})
          if (l.find(agg) != std::string::npos) plain = false;
      }
      text = text || (plain && HoldsOf(out->exprs[k]) == Holds::kText);
    }
    if (plain && text) {
      group_part = "GROUP BY ";
      for (size_t k = 0; k < out->exprs.size(); ++k) {
        group_part += (k ? ", " : "") + out->exprs[k].sql;
        if (HoldsOf(out->exprs[k]) == Holds::kText) group_part += NoCase();
      }
      out->head = "SELECT";
    }
  }
  out->tail = group_part;
  if (!order_terms.empty()) {
    out->tail += std::string(out->tail.empty() ? "" : " ") + "ORDER BY ";
    for (size_t k = 0; k < order_terms.size(); ++k)
      out->tail += (k ? ", " : "") + order_terms[k].sql + order_terms[k].suffix;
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
    // Every form of TOP writes the query (or its items) twice: the sizes are checked before.
    if (percent) {
      // Access rounds the number of rows up.
      if (!Room(2 * core.size() + 200)) return false;
      std::string rows = "(count(*) * " + top_n + " / 100.0)";
      if (Pg())
        core += " LIMIT (SELECT CAST(ceil" + rows + " AS INTEGER) FROM (" + core + ") AS jet_q)";
      else
        core += " LIMIT (SELECT CAST(" + rows + " AS INTEGER) + (" + rows + " > CAST(" + rows +
                " AS INTEGER)) FROM (" + core + "))";
    } else {
      const bool compound = IsWord(0, "union") || IsWord(0, "except") || IsWord(0, "intersect");
      const bool distinct = out->head == "SELECT DISTINCT";
      bool ties = !order_terms.empty() && !compound;
      for (size_t k = 0; k < out->items.size() && ties; ++k)
        ties = !out->star[k] && !shown[k].empty();
      // With DISTINCT the rows are made distinct first, then ranked: each ORDER BY term must be
      // one of the columns (as Access requires), which the ranking then names (the first column
      // of that expression).
      std::string distinct_order;
      if (ties && distinct) {
        std::unordered_map<std::string_view, size_t> column_of;
        for (size_t k = 0; k < out->exprs.size(); ++k) column_of.emplace(out->exprs[k].sql, k);
        for (size_t t = 0; t < order_terms.size() && ties; ++t) {
          const SelectParts::OrderTerm& o = order_terms[t];
          auto it = column_of.find(o.column != nullptr ? o.column->sql : o.sql);
          ties = it != column_of.end();
          if (ties)
            distinct_order += (t ? ", jet_c" : "jet_c") + std::to_string(it->second) + o.suffix;
        }
      }
      if (ties && distinct) {
        std::string inner = "SELECT DISTINCT ", outer = "SELECT ";
        for (size_t k = 0; k < out->items.size(); ++k) {
          inner += (k ? ", " : "") + out->exprs[k].sql + " AS jet_c" + std::to_string(k);
          outer += (k ? ", jet_c" : "jet_c") + std::to_string(k) + " AS " + shown[k];
        }
        if (!out->from_where.empty()) inner += " " + out->from_where;
        if (!group_part.empty()) inner += " " + group_part;
        if (!Room(inner.size() + outer.size() + distinct_order.size())) return false;
        core = outer + " FROM (SELECT *, rank() OVER (ORDER BY " + distinct_order +
               ") AS jet_rank FROM (" + inner + ")" + Derived() + ")" + Derived() +
               " WHERE jet_rank <= " + top_n + " ORDER BY jet_rank";
      } else if (ties) {
        // Access adds the rows tied with the last one: rank the rows by the ORDER BY terms and
        // keep those ranked n or better.
        std::string inner = "SELECT ", outer = "SELECT ";
        for (size_t k = 0; k < out->items.size(); ++k) {
          inner += out->exprs[k].sql + " AS jet_c" + std::to_string(k) + ", ";
          outer += (k ? ", jet_c" : "jet_c") + std::to_string(k) + " AS " + shown[k];
        }
        inner += "rank() OVER (ORDER BY ";
        for (size_t k = 0; k < order_terms.size(); ++k) {
          const SelectParts::OrderTerm& o = order_terms[k];
          const std::string& win = o.column != nullptr ? o.column->sql : o.sql;
          if (!Room(inner.size() + win.size())) return false;
          inner += (k ? ", " : "") + win + o.suffix;
        }
        inner += ") AS jet_rank";
        if (!out->from_where.empty()) inner += " " + out->from_where;
        if (!group_part.empty()) inner += " " + group_part;
        if (!Room(inner.size() + outer.size())) return false;
        core = outer + " FROM (" + inner + ")" + Derived() + " WHERE jet_rank <= " + top_n +
               " ORDER BY jet_rank";
      } else {
        core += " LIMIT " + top_n;
      }
    }
    if (IsWord(0, "union") || IsWord(0, "except") || IsWord(0, "intersect"))
      core = "SELECT * FROM (" + core + ")" + Derived();
  }
  out->sql = core;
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
        if (d != nullptr)
          types[probe_cols[k]] = s.exprs[probe_cols[k]].counts && YesNoDecl(d) ? "LONG" : d;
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
        reads_numbers_ = true;
        values.emplace_back(v.text, v.text);
      } else if (IsOp(0, "-") && Peek(1).kind == TokKind::kNumber) {
        reads_numbers_ = true;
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
    // Each column writes the pivot and the argument again.
    if (!Room(cols.size() + 2 * pivot.sql.size() + arg.sql.size() + 2 * lit.size() +
              2 * title.size()))
      return false;
    std::string cond =
        lit == "NULL" ? "(" + pivot.sql + ") IS NULL" : "(" + pivot.sql + ") = " + lit;
    std::string filtered =
        "CASE WHEN " + cond + " THEN " + (star ? std::string("1") : arg.sql) + " END";
    const FunctionInfo* f = FindFunction(agg);
    std::string fn = f != nullptr && f->target[0] != 0 ? f->target : agg;
    if (l == "count") {
      // A cell without rows is blank (null) in Access, not a count of 0.
      cols += ", CASE WHEN count(CASE WHEN " + cond + " THEN 1 END) > 0 THEN count(" + prefix +
              filtered + ") END AS " + QuoteName(title);
      continue;
    }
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

}  // namespace jet
