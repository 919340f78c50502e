// LoginDelay: how long a failed login waits for its answer, by client address.
//
// The first failure from an address waits the base delay (FailDelay); each further failure from
// it within kMemory of the one before doubles the wait, up to the most (FailDelayMax). A guesser
// with many connections from one address is so slowed more and more, while every connection
// waits on a timer of its own and the transport goes on serving everybody else. Successful logins
// change nothing (a known account must not buy guesses at another). At most kMaxAddresses
// addresses are remembered; beyond that the oldest are forgotten.
//
// Keys are those of AddressLimit (an IPv6 client: its /64). Any thread; one lock.
#ifndef KIV_TRANSPORT_LOGIN_DELAY_H_
#define KIV_TRANSPORT_LOGIN_DELAY_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "transport/address_limit.h"

namespace kiv::net {

class LoginDelay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMemory = std::chrono::minutes(10);
  static constexpr std::size_t kMaxAddresses = 65536;

  LoginDelay(std::uint32_t base_ms, std::uint32_t max_ms)
      : base_ms_(base_ms), max_ms_(max_ms < base_ms ? base_ms : max_ms) {}

  // Counts a failure of `key` at `now`; the milliseconds its answer is to wait.
  std::uint32_t Fail(const AddressLimit::Key& key, Clock::time_point now);

 private:
  struct Record {
    std::uint32_t failures = 0;
    Clock::time_point last;
  };
  const std::uint32_t base_ms_;
  const std::uint32_t max_ms_;
  std::mutex mu_;
  std::map<AddressLimit::Key, Record> records_;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_LOGIN_DELAY_H_
