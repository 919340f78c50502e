// Reply decoding for C++ programs: the bytes of one server reply as a typed result
// (client/reply_types.h), through libkivclient's decoder (kiv_decode in
// client/include/kivclient.h), so C and C++ programs read replies with the same code.
//
// A malformed or hostile reply gives a DecodeError (what is wrong, and at which offset) and
// nothing else; docs/replies.md lists what the decoder checks and how a message is told from a
// table.
//
// Pure functions over caller-owned bytes; safe to call from any thread.
#ifndef KIV_CLIENT_REPLY_DECODER_H_
#define KIV_CLIENT_REPLY_DECODER_H_

#include <cstdint>
#include <span>

#include "client/reply_types.h"

struct kiv_result;

namespace kiv::client {

// Day numbers count 1 January 0001 as day 1 (so 30 December 1899 is day 693594).
Date DateFromDayNumber(std::int32_t day_number);
std::int64_t DayNumberFromDate(const Date& date);

// Decodes one whole reply (exactly its bytes: the length field must equal bytes.size()).
// True with *reply set; false with *error set and *reply unchanged (also when out of memory).
bool DecodeReply(std::span<const std::uint8_t> bytes, Reply* reply, DecodeError* error);

// Decodes an information reply: engine byte, "DB=" and the description, one zero byte.
// True with *info set; false with *error set.
bool DecodeInfoReply(std::span<const std::uint8_t> bytes, InfoReply* info, DecodeError* error);

// The table of a decoded KIV_REPLY_TABLE result, read through the C accessors (for the C++
// interface's own use). May throw std::bad_alloc.
Table TableOf(const kiv_result* result);

}  // namespace kiv::client

#endif  // KIV_CLIENT_REPLY_DECODER_H_
