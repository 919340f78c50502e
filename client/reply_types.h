// The decoded forms of the server's replies, for C++ code: tables of typed values, messages,
// error replies and the information reply (docs/replies.md gives their bytes).
//
// Plain values without behaviour of their own; the library's decoder (client/core) fills them,
// and the C++ interface (client/reply_decoder.h, client/kiv_client.h) hands them out. Safe to use
// from any thread as any standard container is.
#ifndef KIV_CLIENT_REPLY_TYPES_H_
#define KIV_CLIENT_REPLY_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::client {

// A calendar date of the proleptic Gregorian calendar.
struct Date {
  std::int32_t year;
  std::int32_t month;  // 1..12
  std::int32_t day;    // 1..31
  bool operator==(const Date&) const = default;
};

// A currency or decimal amount, sent as a double.
struct Currency {
  double amount;
  bool operator==(const Currency&) const = default;
};

// One cell: null (std::monostate), yes/no, integer, floating number, currency, date, or text
// (the 8-bit bytes as sent, in the server's code page).
using Value = std::variant<std::monostate, bool, std::int32_t, double, Currency, Date, std::string>;

struct Column {
  std::string name;
  // Type code: 'b', 'i', 'f', 'c', 'd', 's', 'm', '1'..'9', 'A'..'Z', or 0 for a column kind
  // without a code.
  std::uint8_t code;
  // Declared size as far as the header tells it: the number after "s", the base-36 digit for
  // '1'..'Z'; 0 for the other codes, whose size the header does not carry.
  std::int32_t size;
  bool operator==(const Column&) const = default;
};

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;  // each row has one value per column
  bool operator==(const Table&) const = default;
};

// A message reply ("S" and a text), e.g. "All Ok".
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};

// An error reply ("E" and the server's error text).
struct ErrorReply {
  std::string text;
  bool operator==(const ErrorReply&) const = default;
};

// An error reply's text is the server's catalogue text, then, after the first line feed, the
// engine's own reason when the server sends one (docs/replies.md). A catalogue text never holds a
// line feed, so the split is exact; without one the reason is empty.
struct ErrorParts {
  std::string_view message;
  std::string_view reason;
};
inline ErrorParts SplitErrorText(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {text, {}};
  return {text.substr(0, lf), text.substr(lf + 1)};
}

// A message reply's text; a server that tells the rows an edit or script changed sends
// "All Ok", a line feed and "Rows changed: N" (docs/replies.md). `rows_changed` is N, or -1
// when the text carries no such line (then `text` is the whole text).
struct MessageParts {
  std::string_view text;
  std::int64_t rows_changed = -1;
};
inline MessageParts SplitMessageText(std::string_view text) {
  constexpr std::string_view kRows = "\nRows changed: ";
  const std::size_t at = text.find(kRows);
  if (at == std::string_view::npos || text.find('\n') != at) return {text, -1};
  std::string_view digits = text.substr(at + kRows.size());
  if (digits.empty() || digits.size() > 18) return {text, -1};
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {text, -1};
    n = n * 10 + (c - '0');
  }
  return {text.substr(0, at), n};
}

using Reply = std::variant<Message, ErrorReply, Table>;

// The answer to an information request: the engine kind byte and the text after "DB=".
struct InfoReply {
  std::uint8_t engine;
  std::string description;
  bool operator==(const InfoReply&) const = default;
};

// Why a reply could not be decoded: what is wrong, and at which byte offset of the reply.
struct DecodeError {
  std::size_t offset = 0;
  std::string what;
  // "malformed reply at offset N: what"
  std::string Message() const {
    return "malformed reply at offset " + std::to_string(offset) + ": " + what;
  }
};

}  // namespace kiv::client

#endif  // KIV_CLIENT_REPLY_TYPES_H_
