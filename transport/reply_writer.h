// ReplyWriter: the transport's thread that writes the replies the server's thread leaves to it.
//
// The server's thread hands over a connection whose filled reply places wait to be written
// (HandOver); the writer takes every connection handed over so far and writes each one's waiting
// bytes with one non-blocking write (Connection::WriteHandedOver), leaving to the connection's
// strand only what the socket does not take at once. So the server's thread pays a lock and a
// push for a reply, and under load no system call at all: after its last write the writer spins
// for a short while (kSpin) before it sleeps, and only a writer that sleeps is woken. While the
// processors are all taken (a spin that loses its processor, or tasks waiting for processors:
// shared/cpu_pressure.h) it sleeps at once, so it never competes with the threads that do the
// work.
//
// Threads: Start and Stop on the transport's controlling thread; HandOver on any thread. A
// connection handed over after Stop is dropped (its connection is closed by then).
#ifndef KIV_TRANSPORT_REPLY_WRITER_H_
#define KIV_TRANSPORT_REPLY_WRITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/cpu_pressure.h"

namespace kiv::net {

class Connection;

class ReplyWriter {
 public:
  static constexpr std::chrono::microseconds kSpin{100};
  // A gap this long between two looks of the spin: other threads needed the processor.
  static constexpr std::chrono::microseconds kPreempted{50};
  // Idle moments without a spin after a spin lost its processor.
  static constexpr int kCooldownIdles = 256;

  ReplyWriter() = default;
  ~ReplyWriter() { Stop(); }
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Starts the thread. False when it cannot be created (HandOver then writes nothing and the
  // caller must post the writes itself).
  bool Start();
  // Ends and joins the thread; the connections still handed over are released unwritten.
  void Stop();
  bool Running() const { return running_.load(); }

  // Queues `connection` for a write. False when the writer does not run.
  bool HandOver(std::shared_ptr<Connection> connection);

 private:
  void Run();
  // Spins up to kSpin for a hand-over; true when one came.
  bool SpinForWork();

  std::mutex mu_;  // guards queue_, stop_ and the decision to sleep
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Connection>> queue_;
  bool stop_ = false;
  std::atomic<bool> asleep_{false};
  std::atomic<std::uint64_t> handed_{0};  // hand-overs so far, watched by the spin
  std::atomic<bool> running_{false};
  int cooldown_ = 0;           // writer thread only
  kiv::CpuPressure pressure_;  // writer thread only
  std::thread thread_;
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_REPLY_WRITER_H_
