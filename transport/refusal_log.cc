/*
 * Rations log lines by one-second windows, a new one opening with the first refusal after the last
 * has run out.
 */
#include "transport/refusal_log.h"

namespace kiv::net {

std::vector<std::string> RefusalLog::Note(const std::string& line, Clock::time_point now) {
  std::vector<std::string> out;
  if (!started_ || now - window_start_ >= std::chrono::seconds(1)) {
    started_ = true;
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= per_second_) {
    ++left_out_;
    return out;
  }
  ++in_window_;
  // Flush zeroes the count, so no refusal is reported twice. At 20 a second, 25 refusals in one
  // window give 20 lines; the next window's first refusal yields a summary of 5, then its own
  // line.
  std::string summary = Flush();
  if (!summary.empty()) out.push_back(std::move(summary));
  out.push_back(line);
  return out;
}

std::string RefusalLog::Flush() {
  if (left_out_ == 0) return {};
  std::string text = "Refused " + std::to_string(left_out_) +
                     (left_out_ == 1 ? " more connection" : " more connections") +
                     " without a line each (at most " + std::to_string(per_second_) +
                     " such lines a second)";
  left_out_ = 0;
  return text;
}

}  // namespace kiv::net
