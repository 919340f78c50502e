// RefusalLog: decides which lines about turned-away clients go to netlnk2.log, so that a flood of
// connections cannot fill the disk.
//
// Every refusal (an address not on Allow, MaxConnections or MaxPerAddress reached) is worth a
// line with the client's address, at once. At most `per_second` of them are written in any one
// second (counted from the first line of that second); the refusals beyond are only counted,
// and one summary line tells their number before the next line is written, or at Flush (the
// transport's close).
//
// Used by the transport's accepting strand only: one caller at a time, no lock.
#ifndef KIV_TRANSPORT_REFUSAL_LOG_H_
#define KIV_TRANSPORT_REFUSAL_LOG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::net {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(std::uint32_t per_second = 20) : per_second_(per_second) {}

  // The lines to write for one refusal described by `line` at time `now`: none (left out and
  // counted), the line, or the summary of those left out before it and then the line.
  std::vector<std::string> Note(const std::string& line, Clock::time_point now);
  // The summary of the refusals left out since the last line; empty when there are none.
  std::string Flush();

 private:
  std::uint32_t per_second_;
  Clock::time_point window_start_{};
  std::uint32_t in_window_ = 0;
  std::uint64_t left_out_ = 0;
  bool started_ = false;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_REFUSAL_LOG_H_
