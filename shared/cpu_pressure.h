// CpuPressure: whether the machine's processors are contended, from the kernel's pressure stall
// information (/proc/pressure/cpu). Its "some" line counts the time in which at least one
// runnable task waited for a processor.
//
// The server's busy-waits (the worker's spin before it sleeps, the transport's reply writer's)
// ask it before they spin. On a machine with idle processors a short spin saves the slow wake-up
// of a sleeping thread; on a machine whose processors other processes keep busy it does the
// opposite: the spinning thread spends the share of processor time the scheduler grants it and
// then waits behind the other processes when its work arrives, a whole time slice (milliseconds)
// instead of a wake-up. So a spinner does not spin while the stall share is above kBusyShare.
//
// One object per spinning thread, used by that thread only. Reading the file goes through the
// system seam (shared/sys.h); a kernel without the file (or one that refuses it) counts as never
// contended, so the spin behaves as before.
#ifndef KIV_SHARED_CPU_PRESSURE_H_
#define KIV_SHARED_CPU_PRESSURE_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv {

class CpuPressure {
 public:
  using Clock = std::chrono::steady_clock;
  // The file is read at most once a period; the stall share is that of the time between reads.
  static constexpr std::chrono::milliseconds kPeriod{50};
  // The share of time with a task waiting for a processor above which spinning stops.
  static constexpr double kBusyShare = 0.10;

  explicit CpuPressure(std::string path = "/proc/pressure/cpu") : path_(std::move(path)) {}

  // True when, over the last period read, tasks waited for a processor more than kBusyShare of
  // the time. `now` is the caller's clock reading; the file is read again when a period has
  // passed since the last read. False until two reads have been made, and always after a read
  // failed (the file is not tried again).
  bool Contended(Clock::time_point now);

  // The "total" of the "some" line of `text` (microseconds of stall since boot); false when the
  // text holds none.
  static bool ParseSomeTotal(const char* text, std::size_t length, std::uint64_t* total);

 private:
  bool Read(std::uint64_t* total);

  std::string path_;
  bool failed_ = false;
  bool have_sample_ = false;
  bool contended_ = false;
  std::uint64_t last_total_ = 0;
  Clock::time_point last_at_{};
};

}  // namespace kiv

#endif  // KIV_SHARED_CPU_PRESSURE_H_
