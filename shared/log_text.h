// log_text: how text that came from a client is put into a log line.
//
// Log files are lines ended by CR LF; a client text written as it came could end a line early and
// forge the next one ("User = admin"). EscapeLogText keeps every byte but three: a carriage return
// becomes the two characters "\r", a line feed "\n" and a backslash "\\", so that the escaping can
// always be read back. A text without any of the three comes back unchanged. Pure; any thread.
#ifndef KIV_SHARED_LOG_TEXT_H_
#define KIV_SHARED_LOG_TEXT_H_

#include <string>
#include <string_view>

namespace kiv {

std::string EscapeLogText(std::string_view text);

}  // namespace kiv

#endif  // KIV_SHARED_LOG_TEXT_H_
