#include "dblib/jet/shape.h"

#include <unordered_map>
#include <unordered_set>

#include "dblib/jet/lexer.h"

namespace jet {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 'L' for what the translator types as a Long, 'D' for a Double.
char NumberKind(std::string_view number) { return IsLongLiteral(number) ? 'L' : 'D'; }

// The runs of digits and points of `s`, each with its start.
template <typename F>
void ForEachDigitRun(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    if (!IsDigit(s[i]) && s[i] != '.') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && (IsDigit(s[j]) || s[j] == '.')) ++j;
    f(i, s.substr(i, j - i));
    i = j;
  }
}

}  // namespace

bool ShapeOf(std::string_view s, Shape* out) {
  out->key.clear();
  out->numbers.clear();
  out->key.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  // Copies s[i, j) to the key and moves on.
  auto copy_to = [&](size_t j) {
    out->key.append(s.data() + i, j - i);
    i = j;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x01) return false;
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t j = s.find('\n', i);
      if (j == std::string_view::npos) j = n;
      if (s.substr(i, j - i).find('\x01') != std::string_view::npos) return false;
      copy_to(j);
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t j = s.find("*/", i + 2);
      if (j == std::string_view::npos) return false;
      if (s.substr(i, j - i).find('\x01') != std::string_view::npos) return false;
      copy_to(j + 2);
    } else if (c == '\'' || c == '"') {
      // A doubled quote stands for itself: the literal ends at a quote not followed by another.
      size_t j = i + 1;
      for (;;) {
        if (j >= n) return false;
        if (s[j] == 0 || s[j] == '\x01') return false;
        if (s[j] == static_cast<char>(c)) {
          if (j + 1 < n && s[j + 1] == static_cast<char>(c)) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      copy_to(j + 1);
    } else if (c == '[' || c == '`' || c == '#') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      size_t j = s.find(close, i + 1);
      if (j == std::string_view::npos) return false;
      if (s.substr(i, j - i).find('\x01') != std::string_view::npos) return false;
      copy_to(j + 1);
    } else if (IsDigit(static_cast<char>(c)) || (c == '.' && i + 1 < n && IsDigit(s[i + 1]))) {
      const size_t j = NumberEnd(s, i);
      if (j == std::string_view::npos) return false;
      const std::string_view number = s.substr(i, j - i);
      out->key.push_back('\x01');
      out->key.push_back(NumberKind(number));
      out->numbers.push_back(number);
      i = j;
    } else if (IsWordStart(c) || ((c == ':' || c == '$' || c == '@') && i + 1 < n &&
                                  (IsWordStart(static_cast<unsigned char>(s[i + 1])) ||
                                   (c == '@' && s[i + 1] == '@')))) {
      // A word, digits within it included (the tokenizer's kWord).
      size_t j = i + 1;
      if (c == '@' && s[j] == '@') ++j;
      while (j < n && IsWordChar(static_cast<unsigned char>(s[j]))) ++j;
      copy_to(j);
    } else {
      copy_to(i + 1);
    }
  }
  return true;
}

std::string Template::Fill(const std::vector<std::string_view>& numbers) const {
  size_t size = 0;
  for (const std::string& p : pieces) size += p.size();
  for (std::uint32_t g : gaps) {
    if (g >= numbers.size()) return std::string();
    size += numbers[g].size();
  }
  if (size > kMaxSqlBytes) return std::string();
  std::string sql;
  sql.reserve(size);
  for (size_t k = 0; k < pieces.size(); ++k) {
    sql += pieces[k];
    if (k < gaps.size()) sql += numbers[gaps[k]];
  }
  return sql;
}

Template WholeTemplate(std::string sql, std::vector<std::string> column_types) {
  Template t;
  t.pieces.push_back(std::move(sql));
  t.column_types = std::move(column_types);
  return t;
}

bool MakeTemplate(sqlite3* db, std::string_view text, const Shape& shape, const Translation& t,
                  int schema_version, Template* out, Target target) {
  if (!t.ok || t.data_dependent || t.reads_numbers) return false;
  if (shape.numbers.empty()) {
    *out = WholeTemplate(t.sql, t.column_types);
    return true;
  }
  // Stand-ins of the same kinds, none of them written anywhere in the text (in a string or a
  // name as much as a number), so that a run of digits of the second translation that matches
  // one came from that number.
  std::unordered_set<std::string_view> written;
  ForEachDigitRun(text, [&](size_t, std::string_view run) { written.insert(run); });
  std::vector<std::string> stand_ins;
  std::unordered_map<std::string_view, std::uint32_t> index;
  stand_ins.reserve(shape.numbers.size());
  long long next = 2000000001;  // whole numbers stay below 2147483647: Long
  for (std::string_view number : shape.numbers) {
    std::string v;
    do {
      if (next >= 2147483647) return false;
      v = std::to_string(next++);
    } while (written.count(v) != 0);
    if (NumberKind(number) == 'D') v += ".5";
    stand_ins.push_back(std::move(v));
  }
  for (std::uint32_t k = 0; k < stand_ins.size(); ++k) index.emplace(stand_ins[k], k);
  std::string probe;
  probe.reserve(text.size() + 12 * stand_ins.size());
  {
    const char* base = text.data();
    size_t at = 0;
    for (size_t k = 0; k < shape.numbers.size(); ++k) {
      const size_t start = static_cast<size_t>(shape.numbers[k].data() - base);
      probe.append(text.substr(at, start - at));
      probe += stand_ins[k];
      at = start + shape.numbers[k].size();
    }
    probe.append(text.substr(at));
  }
  Translation second = target == Target::kSqlite ? Translate(db, probe, schema_version)
                                                 : TranslateFor(target, probe);
  if (!second.ok || second.data_dependent || second.reads_numbers ||
      second.column_types != t.column_types)
    return false;
  Template made;
  size_t at = 0;
  ForEachDigitRun(second.sql, [&](size_t start, std::string_view run) {
    auto it = index.find(run);
    if (it == index.end()) return;
    made.pieces.emplace_back(second.sql, at, start - at);
    made.gaps.push_back(it->second);
    at = start + run.size();
  });
  made.pieces.emplace_back(second.sql, at, std::string::npos);
  made.column_types = t.column_types;
  // The template must give the first translation back from the text's own numbers.
  if (made.Fill(shape.numbers) != t.sql) return false;
  *out = std::move(made);
  return true;
}

}  // namespace jet
