// The translator's edits: INSERT, UPDATE (also through joins) and DELETE, with the conversions
// of values written to Date and Yes/No fields.
#include "dblib/jet/parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dblib/jet/internal.h"

namespace jet {

namespace {

// The conversion a value written to a field of this declared type goes through, as Access
// converts it: a text or number written to a Date field becomes a stored date, a number written
// to a Yes/No field becomes -1 or 0, a value written to a number field is checked against the
// field's range and rounded to its kind (jet_tonum, jet_todec), a number written to a text field
// becomes its text (jet_totext). "" when the value is written as it is. The result names the
// function, followed by ",args" when it takes more than the value (see Converted).
const char* WriteConversion(std::string_view decl) {
  char buf[24];
  std::string_view full = decl.substr(0, std::min<size_t>(decl.size(), 24));
  std::string_view d = LowerInto(full, buf, sizeof buf);
  std::string_view args;
  if (size_t paren = d.find('('); paren != std::string_view::npos) {
    args = d.substr(paren + 1);
    d = d.substr(0, paren);
  }
  while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
  if (d == "datetime" || d == "date" || d == "time" || d == "timestamp") return "jet_todate";
  if (d == "yesno" || d == "bit" || d == "boolean" || d == "logical") return "jet_tobool";
  if (d == "byte" || d == "tinyint" || d == "integer1") return "jet_tonum,1";
  if (d == "short" || d == "smallint" || d == "integer2") return "jet_tonum,2";
  if (d == "long" || d == "integer" || d == "int" || d == "integer4") return "jet_tonum,3";
  if (d == "single" || d == "real" || d == "float4" || d == "ieeesingle") return "jet_tonum,4";
  if (d == "double" || d == "float" || d == "float8" || d == "ieeedouble" || d == "number")
    return "jet_tonum,5";
  if (d == "currency" || d == "money") return "jet_tonum,6";
  if (d == "text" || d == "char" || d == "varchar" || d == "longtext" || d == "memo")
    return "jet_totext";
  if (d == "decimal" || d == "numeric") {
    // "p,s)": both numbers, p 1 to 28, s 0 to p; the dialect's default 18,0 without them.
    int p = 18, s = 0;
    if (!args.empty()) {
      char* end = nullptr;
      std::string a(args);
      long pv = std::strtol(a.c_str(), &end, 10);
      long sv = 0;
      if (end != nullptr && *end == ',') sv = std::strtol(end + 1, &end, 10);
      if (end == nullptr || *end != ')' || pv < 1 || pv > 28 || sv < 0 || sv > pv) return "";
      p = static_cast<int>(pv);
      s = static_cast<int>(sv);
    }
    // One text per (p, s), made once and kept: the conversions are plain texts.
    static const std::vector<std::string> kDecimal = [] {
      std::vector<std::string> v;
      for (int pp = 1; pp <= 28; ++pp)
        for (int ss = 0; ss <= 28; ++ss)
          v.push_back("jet_todec," + std::to_string(pp) + ", " + std::to_string(ss));
      return v;
    }();
    return kDecimal[static_cast<size_t>((p - 1) * 29 + s)].c_str();
  }
  return "";
}

// The conversion of each field (see WriteConversion) by its lower-case name; of fields with the
// same name, the last.
std::unordered_map<std::string, const char*> ConversionByName(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::unordered_map<std::string, const char*> out;
  for (const auto& [name, type] : fields) out[name] = WriteConversion(type);
  return out;
}

}  // namespace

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

std::string Converted(const char* conv, const Expr& e) {
  if (conv[0] == 0) return e.sql;
  if (e.sql == "NULL") return std::strcmp(conv, "jet_tobool") == 0 ? "0" : e.sql;
  if (std::strcmp(conv, "jet_todate") == 0 && e.type == "DATETIME") return e.sql;
  if (std::strcmp(conv, "jet_tobool") == 0 && e.type == "YESNO") return e.sql;
  if (std::strcmp(conv, "jet_totext") == 0 && e.is_string) return e.sql;
  // A conversion with arguments of its own: "name,args" gives name(value, args).
  const char* comma = std::strchr(conv, ',');
  if (comma != nullptr)
    return std::string(conv, static_cast<size_t>(comma - conv)) + "(" + e.sql + ", " + (comma + 1) +
           ")";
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
  const auto conv_of = ConversionByName(fields);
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
      auto it = conv_of.find(Lower(name));
      conv.push_back(it != conv_of.end() ? it->second : "");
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
  const auto conv_of = ConversionByName(FieldTypes(schema(), db_, tr.name));
  std::unordered_set<std::string> joined;  // the names of the tables joined, lower case
  for (const Ref& r : refs) joined.insert(Lower(r.alias.empty() ? r.name : r.alias));
  std::string set_sql;
  for (Assign& a : sets) {
    auto it = conv_of.find(Lower(a.plain));
    if (it != conv_of.end()) a.value = Converted(it->second, a.expr);
    if (!a.qual.empty() && !EqualNoCase(a.qual, tname) && joined.count(Lower(a.qual)) != 0)
      return Fail("An UPDATE through a join can change the fields of one table only");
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

}  // namespace jet
