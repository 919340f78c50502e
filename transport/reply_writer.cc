/*
 * Runs one thread that writes replies for the connections handed to it. HandOver queues a
 * connection under the mutex; Run takes the whole queue as a batch and calls WriteHandedOver on
 * each connection with the lock released. Before sleeping on the condition variable the thread
 * spins briefly on a counter that HandOver raises, which saves a wake-up when work follows soon.
 * Stop ends the loop, joins the thread and discards what is still queued.
 */
#include "transport/reply_writer.h"

#include "shared/cpu_relax.h"
#include "transport/connection.h"

namespace kiv::net {

bool ReplyWriter::Start() {
  if (running_.load()) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  running_.store(true);
  return true;
}

void ReplyWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  running_.store(false);
  // Declared outside the locked block so that the last references to leftover connections are
  // dropped after mu_ is released.
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(queue_);
  }
}

bool ReplyWriter::HandOver(std::shared_ptr<Connection> connection) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || !running_.load(std::memory_order_relaxed)) return false;
    queue_.push_back(std::move(connection));
    wake = asleep_.load(std::memory_order_relaxed);
  }
  handed_.fetch_add(1, std::memory_order_release);
  if (wake) wake_.notify_one();
  return true;
}

bool ReplyWriter::SpinForWork() {
  using Clock = std::chrono::steady_clock;
  if (cooldown_ > 0) {
    --cooldown_;
    return false;
  }
  auto last = Clock::now();
  if (pressure_.Contended(last)) return false;
  // Read before the queue is tested: a connection queued before the test is found there, and one
  // queued after it moves the counter past this value.
  const std::uint64_t seen = handed_.load(std::memory_order_acquire);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty() || stop_) return true;
  }
  const auto until = last + kSpin;
  for (unsigned round = 1;; ++round) {
    for (int i = 0; i < 16; ++i) kiv::CpuRelax();
    if (handed_.load(std::memory_order_acquire) != seen) return true;
    if (round % 8 == 0) std::this_thread::yield();
    const auto now = Clock::now();
    // A gap this long between two rounds suggests the thread lost its processor, so the next
    // kCooldownIdles idle spells skip the spin.
    if (now - last > kPreempted) {
      cooldown_ = kCooldownIdles;
      return handed_.load(std::memory_order_acquire) != seen;
    }
    if (now >= until) return false;
    last = now;
  }
}

void ReplyWriter::Run() {
  std::vector<std::shared_ptr<Connection>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty() && !stop_) {
        lock.unlock();
        const bool came = SpinForWork();
        lock.lock();
        if (!came && queue_.empty() && !stop_) {
          // Marked under the lock that HandOver takes: a hand-over either sees the mark and
          // wakes the writer, or came before it and is seen by the wait's test.
          asleep_.store(true, std::memory_order_relaxed);
          wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
          asleep_.store(false, std::memory_order_relaxed);
        }
      }
      if (stop_) return;
      // The batch was cleared, so the swap leaves queue_ empty and gives it the old storage to
      // reuse.
      batch.swap(queue_);
    }
    for (std::shared_ptr<Connection>& c : batch) c->WriteHandedOver();
    batch.clear();
  }
}

}  // namespace kiv::net
