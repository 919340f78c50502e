/*
 * Turns the recent failures of an address into a wait: the record is updated under the lock, then
 * the base delay is doubled and capped.
 */
#include "transport/login_delay.h"

#include <algorithm>

namespace kiv::net {

std::uint32_t LoginDelay::Fail(const AddressLimit::Key& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // A key already recorded needs no room, so only a new one can push others out.
  if (records_.size() >= kMaxAddresses && records_.count(key) == 0) {
    // Full: forget the addresses whose failures have aged, else the oldest one.
    for (auto it = records_.begin(); it != records_.end();) {
      it = now - it->second.last > kMemory ? records_.erase(it) : std::next(it);
    }
    if (records_.size() >= kMaxAddresses) {
      auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      });
      records_.erase(oldest);
    }
  }
  Record& r = records_[key];
  if (r.failures > 0 && now - r.last > kMemory) r.failures = 0;
  r.failures = std::min<std::uint32_t>(r.failures + 1, 32);
  r.last = now;
  std::uint64_t delay = base_ms_;
  // With base 500 and maximum 3000, a fourth failure goes 500, 1000, 2000, 4000 and is cut to 3000
  // below.
  for (std::uint32_t i = 1; i < r.failures && delay < max_ms_; ++i) delay *= 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, max_ms_));
}

}  // namespace kiv::net
