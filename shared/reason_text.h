// reason_text: how an engine's own failure message is made fit to be sent to a client.
//
// The engine's message of a failed statement ("no such table: nope", "UNIQUE constraint failed:
// item.id") tells a client why its request failed; it may carry the names of tables and columns
// the client sent, which is fine, but it must not tell the client where the server keeps its
// files. ClientReason makes the text one line (every CR and LF becomes a blank, other control
// bytes too), replaces each of the given server paths where it occurs: a file path by its last
// part (the database's file name), a directory (ending in "/") by nothing, and cuts the result
// to at most kMaxReasonBytes without splitting a UTF-8 sequence. Pure; any thread.
#ifndef KIV_SHARED_REASON_TEXT_H_
#define KIV_SHARED_REASON_TEXT_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv {

constexpr std::size_t kMaxReasonBytes = 1024;

std::string ClientReason(std::string_view text, std::initializer_list<std::string_view> paths);

// `text` cut to at most `limit` bytes, never in the middle of a UTF-8 sequence.
std::string CutUtf8(std::string_view text, std::size_t limit);

}  // namespace kiv

#endif  // KIV_SHARED_REASON_TEXT_H_
