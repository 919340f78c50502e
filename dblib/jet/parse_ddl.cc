// The translator's data definition: CREATE TABLE / INDEX / VIEW / PROCEDURE, ALTER TABLE and
// DROP, with the dialect's field types.
#include "dblib/jet/parser.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "dblib/jet/internal.h"

namespace jet {

namespace {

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

// Access's messages for a write that a relationship refuses.
std::string RelatedRequired(const std::string& parent) {
  return "You cannot add or change a record because a related record is required in table '" +
         parent + "'.";
}
std::string RelatedRecords(const std::string& child) {
  return "The record cannot be deleted or changed because table '" + child +
         "' includes related records.";
}

// The triggers that enforce a relationship added by ALTER TABLE ... ADD CONSTRAINT c FOREIGN
// KEY: "<c>$fk_ins" and "<c>$fk_upd" on the child, "<c>$fk_del" and "<c>$fk_key" on the parent.
constexpr const char* kForeignKeyTriggers[] = {"ins", "upd", "del", "key"};
std::string ForeignKeyTrigger(const std::string& constraint, const char* what) {
  return QuoteName(constraint + "$fk_" + what);
}

// The first column of every row of `q` (with `arg` bound to ?1) as text; nothing on failure.
std::vector<std::string> SchemaColumn(sqlite3* db, const char* q, const std::string& arg) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) == SQLITE_OK && st != nullptr) {
    sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  return out;
}

// True when the fields (in any order, without regard to case) are exactly the table's primary
// key or the fields of one of its unique indexes.
bool UniquelyKeyed(sqlite3* db, const std::string& table, const std::vector<std::string>& fields) {
  auto same_set = [&](std::vector<std::string> a) {
    if (a.size() != fields.size()) return false;
    std::vector<std::string> b = fields;
    for (auto& x : a) x = Lower(x);
    for (auto& x : b) x = Lower(x);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
  };
  if (same_set(SchemaColumn(db, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk",
                            table)))
    return true;
  for (const std::string& index : SchemaColumn(
           db, "SELECT name FROM pragma_index_list(?1) WHERE \"unique\" AND partial = 0", table))
    if (same_set(SchemaColumn(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", index)))
      return true;
  return false;
}

}  // namespace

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
    bool has_params = false;
    if (IsOp(0, "(")) {
      if (proc) {
        // The declared parameters of a procedure cannot be bound by the engine.
        has_params = true;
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
      has_params = true;
      while (!AtEnd() && !IsOp(0, ";")) Next();
      AcceptOp(";");
    }
    if (proc && (IsWord(0, "insert") || IsWord(0, "update") || IsWord(0, "delete"))) {
      // A stored action query: a view of one row whose INSTEAD OF DELETE trigger, named
      // "<procedure>$run", holds the action. EXECUTE runs it (as DELETE FROM the view); DROP
      // PROCEDURE drops the view and the trigger with it.
      if (has_params)
        return Fail(
            "A procedure of an action query cannot have parameters (the engine has no "
            "way to pass their values)");
      std::string action;
      if (!Statement(&action)) return false;
      types_.clear();
      *sql = "CREATE VIEW " + name + " AS SELECT 1 AS kiv_run; CREATE TRIGGER " +
             QuoteName(last + "$run") + " INSTEAD OF DELETE ON " + name + " BEGIN " + action +
             "; END";
      return true;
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
  const bool temp = IsWord(0, "temp") || IsWord(0, "temporary");
  if (IsWord(0, "trigger") || IsWord(0, "virtual") ||
      (temp && (IsWord(1, "trigger") || IsWord(1, "view"))))
    return Raw(sql, IsWord(0, "trigger") || (temp && IsWord(1, "trigger")));
  return Fail("CREATE must be followed by TABLE, INDEX, VIEW or PROCEDURE " + Near());
}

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
  // Whether each field says NOT NULL (-1: not looked at yet), so that a key naming a field many
  // times reads its definition once.
  std::vector<signed char> says_not_null(cols.size(), -1);
  auto not_null = [&](size_t k) {
    if (says_not_null[k] < 0)
      says_not_null[k] = Lower(cols[k]).find("not null") != std::string::npos ? 1 : 0;
    if (says_not_null[k] == 0) {
      cols[k] += " NOT NULL";
      says_not_null[k] = 1;
    }
  };
  for (size_t k = 0; k < cols.size(); ++k) {
    std::string l = Lower(cols[k]);
    if (l.find("primary key") != std::string::npos && l.find("autoincrement") == std::string::npos)
      not_null(k);
  }
  std::unordered_map<std::string, std::vector<size_t>> fields_named;
  for (size_t k = 0; k < col_names.size(); ++k) fields_named[col_names[k]].push_back(k);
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
      auto it = fields_named.find(Lower(name));
      if (it != fields_named.end()) {
        for (size_t k : it->second) not_null(k);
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
  if (counter_seen && counter_seed_ != 1) {
    // The counter starts at its seed: SQLite's next number is one above the table's entry in
    // sqlite_sequence.
    const std::string seq =
        head.find(" TEMP") != std::string::npos ? "temp.sqlite_sequence" : "sqlite_sequence";
    *sql += "; INSERT INTO " + seq + " (name, seq) VALUES (" + QuoteString(last) + ", " +
            std::to_string(counter_seed_ - 1) + ")";
  }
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
      reads_numbers_ = true;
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
    // COUNTER(seed, step): the first number and the step between numbers.
    if (size_args.size() > 2 ||
        size_args.end() != std::find_if(size_args.begin(), size_args.end(), [](const auto& a) {
          return a.find_first_not_of("0123456789") != std::string::npos || a.size() > 9;
        }))
      return Fail("Syntax error in the seed and step of field '" + *col + "'");
    counter_seed_ = size_args.empty() ? 1 : std::strtol(size_args[0].c_str(), nullptr, 10);
    counter_step_ = size_args.size() < 2 ? 1 : std::strtol(size_args[1].c_str(), nullptr, 10);
    if (counter_seed_ < 1 || counter_step_ < 1)
      return Fail("The seed and step of COUNTER field '" + *col + "' must be 1 or more");
    // SQLite numbers a counter one above the last number; it has no step of its own (a
    // trigger's change of sqlite_sequence is overwritten when the row is added).
    if (counter_step_ != 1)
      return Fail("A COUNTER step other than 1 is not supported (field '" + *col + "')");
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
      if (IsWord(0, "foreign")) {
        if (cname.empty()) return Fail("ALTER TABLE ... ADD needs CONSTRAINT name");
        return AddForeignKey(table, last, cname, sql);
      }
      bool unique = Accept("unique");
      if (!unique && IsWord(0, "primary") && IsWord(1, "key")) {
        Next();
        Next();
        unique = true;
      }
      if (!unique)
        return Fail(
            "ALTER TABLE ... ADD CONSTRAINT supports PRIMARY KEY, UNIQUE and FOREIGN KEY only");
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
      // A relationship added by ADD CONSTRAINT is its triggers; any other constraint an index.
      if (db_ != nullptr) {
        data_dependent_ = true;
        if (SchemaColumn(
                db_, "SELECT name FROM main.sqlite_schema WHERE type = 'index' AND name = ?1", l)
                .empty() &&
            !SchemaColumn(
                 db_, "SELECT name FROM main.sqlite_schema WHERE type = 'trigger' AND name = ?1",
                 l + "$fk_ins")
                 .empty()) {
          std::string out;
          for (const char* what : kForeignKeyTriggers)
            out += (out.empty() ? "" : "; ") + std::string("DROP TRIGGER IF EXISTS ") +
                   ForeignKeyTrigger(l, what);
          *sql = out;
          return true;
        }
      }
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
    return Raw(sql, false);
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

}  // namespace jet

namespace jet {

// ALTER TABLE child ADD CONSTRAINT c FOREIGN KEY (f, ...) REFERENCES parent [(k, ...)]
// [ON UPDATE action] [ON DELETE action], action CASCADE, SET NULL or NO ACTION (the default).
// SQLite cannot add a FOREIGN KEY to a table, so the relationship is kept by four triggers
// named after the constraint (ForeignKeyTrigger), which refuse with Access's messages or carry
// the change to the child's rows:
//  1. the referenced fields must be the parent's primary key or a unique index ("No unique
//     index found for the referenced field of the primary table.");
//  2. rows of the child already there must each have their parent, as Access checks when it
//     makes a relationship;
//  3. a child row whose key fields are all filled must match a parent row, on INSERT and on an
//     UPDATE of those fields; a null in any of them leaves the row unchecked;
//  4. deleting a parent row, or changing its key, with child rows: refused (NO ACTION), carried
//     to them (CASCADE), or their key fields set to null (SET NULL).
bool Parser::AddForeignKey(const std::string& table, const std::string& last,
                           const std::string& cname, std::string* sql) {
  Next();  // FOREIGN
  if (!Expect("key")) return false;
  auto name_list = [&](std::vector<std::string>* quoted, std::vector<std::string>* plain) {
    if (!ExpectOp("(")) return false;
    for (;;) {
      std::string q, l;
      if (!NameRef(&q, &l)) return false;
      quoted->push_back(QuoteName(l));
      plain->push_back(l);
      if (!AcceptOp(",")) break;
    }
    return ExpectOp(")");
  };
  std::vector<std::string> from, from_plain, to, to_plain;
  if (!name_list(&from, &from_plain)) return false;
  if (!Expect("references")) return false;
  std::string parent, parent_last;
  if (!NameRef(&parent, &parent_last)) return false;
  if (IsOp(0, "(") && !name_list(&to, &to_plain)) return false;
  std::string on_update = "no action", on_delete = "no action";
  while (Accept("on")) {
    std::string* which = nullptr;
    if (Accept("update")) {
      which = &on_update;
    } else if (Accept("delete")) {
      which = &on_delete;
    } else {
      return Fail("Syntax error: UPDATE or DELETE expected after ON " + Near());
    }
    if (Accept("cascade")) {
      *which = "cascade";
    } else if (IsWord(0, "set") && IsWord(1, "null")) {
      Next();
      Next();
      *which = "set null";
    } else if (IsWord(0, "no") && IsWord(1, "action")) {
      Next();
      Next();
      *which = "no action";
    } else {
      return Fail("Syntax error: CASCADE, SET NULL or NO ACTION expected " + Near());
    }
  }
  std::string constraint;
  {
    // The constraint's own name, without a schema: its triggers live beside the tables.
    std::size_t dot = cname.rfind('.');
    constraint = cname;
    if (dot != std::string::npos && cname.back() != '"') constraint = cname.substr(dot + 1);
    if (!constraint.empty() && constraint.front() == '"' && constraint.back() == '"' &&
        constraint.size() >= 2) {
      std::string unq;
      for (std::size_t k = 1; k + 1 < constraint.size(); ++k) {
        unq.push_back(constraint[k]);
        if (constraint[k] == '"' && k + 2 < constraint.size() && constraint[k + 1] == '"') ++k;
      }
      constraint = unq;
    }
  }
  const std::string count_error = "Number of referencing and referenced fields for relationship '" +
                                  constraint + "' is not the same.";
  if (!to.empty() && to.size() != from.size()) return Fail(count_error);
  if (db_ != nullptr) {
    data_dependent_ = true;
    if (to.empty()) {
      to_plain = SchemaColumn(
          db_, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", parent_last);
      for (const std::string& k : to_plain) to.push_back(QuoteName(k));
    }
    if (to.empty() || !UniquelyKeyed(db_, parent_last, to_plain))
      return Fail("No unique index found for the referenced field of the primary table.");
  } else if (to.empty()) {
    return Fail("FOREIGN KEY ... REFERENCES needs the referenced fields");
  }
  if (to.size() != from.size()) return Fail(count_error);
  // Conditions over the key fields: child fields as `child_as` names them, parent's as
  // `parent_as`.
  auto match = [&](const std::string& child_as, const std::string& parent_as) {
    std::string m;
    for (std::size_t k = 0; k < from.size(); ++k)
      m += (m.empty() ? "" : " AND ") + parent_as + to[k] + " = " + child_as + from[k];
    return m;
  };
  auto filled = [&](const std::string& child_as) {
    std::string m;
    for (const std::string& f : from)
      m += (m.empty() ? "" : " AND ") + child_as + f + " IS NOT NULL";
    return m;
  };
  const std::string orphan = filled("NEW.") + " AND NOT EXISTS (SELECT 1 FROM " + parent +
                             " WHERE " + match("NEW.", "") + ")";
  if (db_ != nullptr) {
    sqlite3_stmt* st = nullptr;
    const std::string q = "SELECT 1 FROM " + table + " AS kiv_child WHERE " + filled("kiv_child.") +
                          " AND NOT EXISTS (SELECT 1 FROM " + parent + " WHERE " +
                          match("kiv_child.", parent + ".") + ") LIMIT 1";
    bool orphans = false;
    if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) == SQLITE_OK && st != nullptr)
      orphans = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    if (orphans)
      return Fail("Data in the table '" + last +
                  "' violates referential integrity rules: " + RelatedRequired(parent_last));
  }
  auto raise = [](const std::string& message) {
    return "SELECT RAISE(ABORT, " + QuoteString(message) + ");";
  };
  std::string cols_from, cols_to, changed, set_null, set_new;
  for (std::size_t k = 0; k < from.size(); ++k) {
    cols_from += (k ? ", " : "") + from[k];
    cols_to += (k ? ", " : "") + to[k];
    changed += (k ? " OR " : "") + ("OLD." + to[k]) + " IS NOT " + ("NEW." + to[k]);
    set_null += (k ? ", " : "") + from[k] + " = NULL";
    set_new += (k ? ", " : "") + from[k] + " = NEW." + to[k];
  }
  // In the child's WHERE the parent's old key is compared: child field = OLD.key.
  std::string of_old;
  for (std::size_t k = 0; k < from.size(); ++k)
    of_old += (k ? " AND " : "") + from[k] + " = OLD." + to[k];
  std::string out;
  out += "CREATE TRIGGER " + ForeignKeyTrigger(constraint, "ins") + " BEFORE INSERT ON " + table +
         " FOR EACH ROW WHEN " + orphan + " BEGIN " + raise(RelatedRequired(parent_last)) + " END";
  out += "; CREATE TRIGGER " + ForeignKeyTrigger(constraint, "upd") + " BEFORE UPDATE OF " +
         cols_from + " ON " + table + " FOR EACH ROW WHEN " + orphan + " BEGIN " +
         raise(RelatedRequired(parent_last)) + " END";
  if (on_delete == "no action") {
    out += "; CREATE TRIGGER " + ForeignKeyTrigger(constraint, "del") + " BEFORE DELETE ON " +
           parent + " FOR EACH ROW WHEN EXISTS (SELECT 1 FROM " + table + " WHERE " + of_old +
           ") BEGIN " + raise(RelatedRecords(last)) + " END";
  } else {
    out +=
        "; CREATE TRIGGER " + ForeignKeyTrigger(constraint, "del") + " AFTER DELETE ON " + parent +
        " FOR EACH ROW BEGIN " +
        (on_delete == "cascade" ? "DELETE FROM " + table : "UPDATE " + table + " SET " + set_null) +
        " WHERE " + of_old + "; END";
  }
  if (on_update == "no action") {
    out += "; CREATE TRIGGER " + ForeignKeyTrigger(constraint, "key") + " BEFORE UPDATE OF " +
           cols_to + " ON " + parent + " FOR EACH ROW WHEN (" + changed +
           ") AND EXISTS (SELECT 1 FROM " + table + " WHERE " + of_old + ") BEGIN " +
           raise(RelatedRecords(last)) + " END";
  } else {
    out += "; CREATE TRIGGER " + ForeignKeyTrigger(constraint, "key") + " AFTER UPDATE OF " +
           cols_to + " ON " + parent + " FOR EACH ROW WHEN " + changed + " BEGIN UPDATE " + table +
           " SET " + (on_update == "cascade" ? set_new : set_null) + " WHERE " + of_old + "; END";
  }
  *sql = out;
  return true;
}

}  // namespace jet
