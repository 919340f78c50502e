#include "dblib/dao/relations.h"

#include <cctype>
#include <vector>

namespace dao {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads one word or quoted name at s[*k], blanks and comments before it skipped; empty at the
// end. A quoted name comes back without its quotes (a doubled quote stands for itself).
std::string NextToken(std::string_view s, std::size_t* k, bool* quoted) {
  std::size_t i = *k;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i + 1 < s.size() && s[i] == '-' && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '*') {
      std::size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      break;
    }
  }
  *quoted = false;
  std::string out;
  if (i >= s.size()) {
    *k = i;
    return out;
  }
  char open = s[i];
  if (open == '"' || open == '`' || open == '[') {
    char close = open == '[' ? ']' : open;
    *quoted = true;
    ++i;
    while (i < s.size()) {
      if (s[i] == close) {
        if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
          out.push_back(close);
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      out.push_back(s[i++]);
    }
  } else if (open == '.' || open == '(' || open == ',' || open == ';') {
    out.push_back(open);
    ++i;
  } else {
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                            static_cast<unsigned char>(s[i]) >= 0x80))
      out.push_back(s[i++]);
    if (out.empty()) out.push_back(s[i++]);
  }
  *k = i;
  return out;
}

bool Is(const std::string& token, bool quoted, const char* word) {
  return !quoted && sqlite3_stricmp(token.c_str(), word) == 0;
}

struct Relation {
  std::string child;   // the table holding the foreign key
  std::string parent;  // the table it refers to
  std::string from;    // a field of the child's key
  std::string on_update, on_delete;
};

// Every relationship of the main schema.
std::vector<Relation> Relations(sqlite3* db) {
  std::vector<Relation> out;
  sqlite3_stmt* st = nullptr;
  const char* q =
      "SELECT m.name, f.\"table\", f.\"from\", f.on_update, f.on_delete FROM main.sqlite_schema "
      "AS m, pragma_foreign_key_list(m.name) AS f WHERE m.type = 'table' ORDER BY m.rowid, f.id "
      "DESC, f.seq";
  if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return out;
  }
  auto text = [&](int c) {
    const unsigned char* t = sqlite3_column_text(st, c);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({text(0), text(1), text(2), text(3), text(4)});
  sqlite3_finalize(st);
  return out;
}

// The table's name as the schema spells it (a REFERENCES clause may spell it otherwise).
std::string SchemaName(sqlite3* db, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  std::string out = name;
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 "
                         "COLLATE NOCASE",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

bool Same(const std::string& a, const std::string& b) {
  return sqlite3_stricmp(a.c_str(), b.c_str()) == 0;
}

// A relationship action that refuses the change instead of carrying it to the child's rows.
bool Refuses(const std::string& action) {
  return Same(action, "NO ACTION") || Same(action, "RESTRICT");
}

constexpr std::string_view kRequired =
    "You cannot add or change a record because a related record is required in table '";
constexpr std::string_view kRelated = "The record cannot be deleted or changed because table '";
constexpr std::string_view kRelatedEnd = "' includes related records.";

std::string Required(const std::string& parent) { return std::string(kRequired) + parent + "'."; }

std::string Related(const std::string& child) {
  return std::string(kRelated) + child + std::string(kRelatedEnd);
}

// True when the text names the field outside a string literal (a rough test of whether an
// UPDATE sets a field of a foreign key).
bool Mentions(std::string_view sql, const std::string& field) {
  std::size_t k = 0;
  bool quoted = false;
  for (;;) {
    std::string t = NextToken(sql, &k, &quoted);
    if (t.empty()) return false;
    if (Same(t, field)) return true;
  }
}

}  // namespace

bool IsRelationMessage(std::string_view text) {
  return text.substr(0, kRequired.size()) == kRequired ||
         (text.substr(0, kRelated.size()) == kRelated && text.size() >= kRelatedEnd.size() &&
          text.substr(text.size() - kRelatedEnd.size()) == kRelatedEnd);
}

WriteTarget TargetOf(std::string_view sql) {
  WriteTarget w;
  std::size_t k = 0;
  bool q = false;
  std::string t = NextToken(sql, &k, &q);
  char kind = 0;
  if (Is(t, q, "insert") || Is(t, q, "replace")) {
    kind = 'I';
    // INSERT [OR action] INTO name
    while (!(t = NextToken(sql, &k, &q)).empty() && !Is(t, q, "into")) {
    }
  } else if (Is(t, q, "update")) {
    kind = 'U';
    std::size_t save = k;
    t = NextToken(sql, &k, &q);
    if (Is(t, q, "or")) {
      NextToken(sql, &k, &q);  // the conflict action
    } else {
      k = save;
    }
  } else if (Is(t, q, "delete")) {
    kind = 'D';
    t = NextToken(sql, &k, &q);
    if (!Is(t, q, "from")) return w;
  } else {
    return w;
  }
  std::string name = NextToken(sql, &k, &q);
  if (name.empty()) return w;
  std::size_t save = k;
  bool q2 = false;
  if (NextToken(sql, &k, &q2) == "." && !q2) {
    std::string second = NextToken(sql, &k, &q2);
    if (second.empty()) return w;
    if (!Same(name, "main")) return w;  // a temporary or attached table: not one of the file's
    name = second;
  } else {
    k = save;
  }
  w.kind = kind;
  w.table = name;
  return w;
}

std::string StepFailureText(sqlite3* db, sqlite3_stmt* st) {
  std::string sqlite_text = sqlite3_errmsg(db);
  if (sqlite3_extended_errcode(db) != SQLITE_CONSTRAINT_FOREIGNKEY || st == nullptr)
    return sqlite_text;
  const char* text = sqlite3_sql(st);
  WriteTarget w = TargetOf(text != nullptr ? text : "");
  if (w.kind == 0) return sqlite_text;
  std::vector<Relation> all = Relations(db);
  const Relation* parent = nullptr;  // a relationship the table's rows depend on
  const Relation* child = nullptr;   // a relationship whose rows depend on the table's
  const Relation* set_field = nullptr;
  for (const Relation& r : all) {
    if (Same(r.child, w.table)) {
      if (parent == nullptr) parent = &r;
      if (set_field == nullptr && w.kind == 'U' && Mentions(text, r.from)) set_field = &r;
    }
    if (Same(r.parent, w.table) && child == nullptr &&
        Refuses(w.kind == 'D' ? r.on_delete : r.on_update))
      child = &r;
  }
  switch (w.kind) {
    case 'I':
      if (parent != nullptr) return Required(SchemaName(db, parent->parent));
      break;
    case 'D':
      if (child != nullptr) return Related(child->child);
      break;
    default:  // an UPDATE: of a field of a key of the table's own, or of a key others refer to
      if (set_field != nullptr) return Required(SchemaName(db, set_field->parent));
      if (child != nullptr) return Related(child->child);
      if (parent != nullptr) return Required(SchemaName(db, parent->parent));
      break;
  }
  return sqlite_text;
}

}  // namespace dao
