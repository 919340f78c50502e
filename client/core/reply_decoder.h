// The library's reply decoder: turns the bytes of one server reply into a typed result.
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
// The message the server sends ("All Ok") is shorter than 17 bytes; a longer message of
// printable text (such as "All Ok", LF, "Rows changed: N", whose header-length bytes read "ows ")
// would need a header length of at least 0x20202020, so it too stays a message.
//
// Internal to libkivclient (programs reach it through kiv_decode and kiv_receive). Pure
// functions over caller-owned bytes; safe to call from any thread.
#ifndef KIV_CLIENT_CORE_REPLY_DECODER_H_
#define KIV_CLIENT_CORE_REPLY_DECODER_H_

#include <cstdint>
#include <span>

#include "client/reply_types.h"

namespace kiv::client::core {

// Day numbers count 1 January 0001 as day 1 (so 30 December 1899 is day 693594).
Date DateFromDayNumber(std::int32_t day_number);
std::int64_t DayNumberFromDate(const Date& date);

// Decodes one whole reply (exactly its bytes: the length field must equal bytes.size()).
// True with *reply set; false with *error set and *reply unchanged.
bool DecodeReply(std::span<const std::uint8_t> bytes, Reply* reply, DecodeError* error);

// Decodes an information reply: engine byte, "DB=" and the description, one zero byte.
// True with *info set; false with *error set.
bool DecodeInfoReply(std::span<const std::uint8_t> bytes, InfoReply* info, DecodeError* error);

}  // namespace kiv::client::core

#endif  // KIV_CLIENT_CORE_REPLY_DECODER_H_
