// shape: one translation standing for every text that differs from it only in its numbers.
//
// Clients send the same statement again and again with other keys and amounts ("... WHERE id =
// 17", "... WHERE id = 18"). Translating each anew costs far more than running it, so the engine
// keeps translations by the text's shape: the text with its number literals taken out (ShapeOf),
// and the translation as a template with a gap wherever a number went (MakeTemplate). A text of
// a kept shape is translated by filling its own numbers into the gaps (Template::Fill).
//
// A template is made only when the translation provably copies each number as written whatever
// its value: the text is translated a second time with other numbers of the same kinds in their
// places, and both translations must be the template filled with their own numbers, while the
// translator reports that it never looked at a number's value (Translation::reads_numbers: TOP,
// ordinals, sizes in type names). A number's kind is part of the shape, because the translator
// types a whole number up to 2147483647 as Long and any other as Double.
//
// Pure functions apart from the translation MakeTemplate runs (which reads the connection's
// schema as Translate does); any thread, one connection per call.
#ifndef KIV_DBLIB_JET_SHAPE_H_
#define KIV_DBLIB_JET_SHAPE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dblib/jet/jet.h"

struct sqlite3;

namespace jet {

// A statement text with its numbers taken out.
struct Shape {
  // The text with each number literal replaced by a byte 0x01 and a kind: 'L' for a whole number
  // up to 2147483647 written without a point or exponent, 'D' for any other.
  std::string key;
  // The numbers as written, in the order of the text; they point into the text ShapeOf read.
  std::vector<std::string_view> numbers;
};

// Finds the shape of `text` by the tokenizer's rules (lexer.h): nothing inside a string literal,
// a bracketed name, a #date# or a comment is a number. Returns false, leaving *out unspecified,
// when the text holds a byte 0x01 (it could not be told from a gap) or anything the tokenizer
// would refuse (an unterminated literal, a number run into a word): such a text is translated
// each time, and the translator gives the error.
bool ShapeOf(std::string_view text, Shape* out);

// A translation with gaps for the numbers of the text it was made from.
struct Template {
  // pieces.size() == gaps.size() + 1: pieces[0], number gaps[0], pieces[1], ...
  std::vector<std::string> pieces;
  std::vector<std::uint32_t> gaps;        // index into Shape::numbers
  std::vector<std::string> column_types;  // Translation::column_types

  // The translation of a text of this template's shape whose numbers are `numbers`. Empty when
  // it would exceed kMaxSqlBytes (the caller translates the text itself then).
  std::string Fill(const std::vector<std::string_view>& numbers) const;
};

// Makes the template of `text` (of shape `shape`) from `t`, its successful translation with
// Translate(db, text, schema_version), or with TranslateFor(target, text) for another target
// (`db` and `schema_version` are then not used). Returns false when no template may stand for
// the shape: the translation read rows or the value of a number, or the second translation with
// other numbers did not come out as the same template. Costs one more translation.
bool MakeTemplate(sqlite3* db, std::string_view text, const Shape& shape, const Translation& t,
                  int schema_version, Template* out, Target target = Target::kSqlite);

// The template of a text without numbers (or a translation that is not the dialect's): the
// whole SQLite text as its only piece.
Template WholeTemplate(std::string sql, std::vector<std::string> column_types);

}  // namespace jet

#endif  // KIV_DBLIB_JET_SHAPE_H_
