// Reply decoder: turns the bytes of one server reply into a typed result, for clients.
//
// A database reply is a message ("S" and a text), an error ("E" and a text) or a table (columns
// and rows of typed values); the information reply ("R" requests) has a form of its own and its
// own function. The decoder checks every length, count and lead byte against the bytes it has,
// never reads outside them, and sizes what it allocates by those bytes, so a malformed or hostile
// reply gives a DecodeError (what is wrong, and at which offset) and nothing else.
//
// Telling a message from a table: both carry the tag "S". A reply is taken as a table when
//   1. it is at least 17 bytes long,
//   2. its row count (offset 5) and column count (offset 9) are not negative,
//   3. its header length H (offset 13) is at least 1 and 17 + H is within the reply, and
//   4. the header's last byte (offset 16 + H) is 0x14;
// otherwise it is a message. Once taken as a table, anything else that does not fit is an error.
// Every message the server sends ("All Ok") is shorter than 17 bytes; a longer message of
// printable text would need a header length of at least 0x20202020, so it too stays a message.
//
// Pure functions over caller-owned bytes; safe to call from any thread.
#ifndef KIV_CLIENT_REPLY_DECODER_H_
#define KIV_CLIENT_REPLY_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// Day numbers count 1 January 0001 as day 1 (so 30 December 1899 is day 693594).
Date DateFromDayNumber(std::int32_t day_number);
std::int64_t DayNumberFromDate(const Date& date);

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
  std::string Message() const;
};

// Decodes one whole reply (exactly its bytes: the length field must equal bytes.size()).
// True with *reply set; false with *error set and *reply unchanged.
bool DecodeReply(std::span<const std::uint8_t> bytes, Reply* reply, DecodeError* error);

// Decodes an information reply: engine byte, "DB=" and the description, one zero byte.
// True with *info set; false with *error set.
bool DecodeInfoReply(std::span<const std::uint8_t> bytes, InfoReply* info, DecodeError* error);

}  // namespace kiv::client

#endif  // KIV_CLIENT_REPLY_DECODER_H_
