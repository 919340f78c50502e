/*
 * Samples the kernel's running total of processor stall time and turns the growth between two
 * samples into a yes or no answer. Contended sets the pace and keeps the last answer, Read fetches
 * the text, and ParseSomeTotal extracts the number from it.
 */
#include "shared/cpu_pressure.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "shared/sys.h"

namespace kiv {

bool CpuPressure::ParseSomeTotal(const char* text, std::size_t length, std::uint64_t* total) {
  // "some avg10=0.00 avg60=0.00 avg300=0.00 total=12345\nfull ...".
  const std::string_view all(text, length);
  if (all.substr(0, 5) != "some ") return false;
  const std::string_view line = all.substr(0, all.find('\n'));
  const std::size_t at = line.find(" total=");
  if (at == std::string_view::npos) return false;
  std::uint64_t v = 0;
  std::size_t i = at + 7;
  if (i >= line.size()) return false;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // Checked before multiplying, so that ten times the value plus a digit of at most 9 still fits
    // 64 bits.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  // At least one digit is required, and the number must end at a blank or the line's end:
  // "total=12x" is refused and *total stays untouched.
  if (i == at + 7 || (i < line.size() && line[i] != ' ')) return false;
  *total = v;
  return true;
}

bool CpuPressure::Read(std::uint64_t* total) {
  const int fd = sys::Api().open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = sys::Api().read(fd, buf, sizeof buf);
  sys::Api().close(fd);
  return n > 0 && ParseSomeTotal(buf, static_cast<std::size_t>(n), total);
}

bool CpuPressure::Contended(Clock::time_point now) {
  if (failed_) return false;
  if (have_sample_ && now - last_at_ < kPeriod) return contended_;
  std::uint64_t total = 0;
  if (!Read(&total)) {
    failed_ = true;
    contended_ = false;
    return false;
  }
  if (have_sample_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last_at_).count();
    // A total that went backwards counts as no stall, which avoids unsigned wrap-around. Over
    // 50000 us, a growth of 6000 exceeds the 5000 allowed by kBusyShare and gives true.
    const std::uint64_t stalled = total >= last_total_ ? total - last_total_ : 0;
    contended_ = us > 0 && static_cast<double>(stalled) > kBusyShare * static_cast<double>(us);
  }
  have_sample_ = true;
  last_total_ = total;
  last_at_ = now;
  return contended_;
}

}  // namespace kiv
