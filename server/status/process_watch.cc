/*
 * Refreshes a shared copy of the process figures on a background thread. Run and Latest exchange
 * it under one mutex. Stop sets a flag under that mutex, wakes the thread and joins it.
 */
#include "server/status/process_watch.h"

#include <system_error>

namespace kiv::status {

TKivProcessWatch::TKivProcessWatch(std::chrono::milliseconds interval)
    : interval_(interval), channel_(ChannelDir()) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread: nothing is gathered.
  }
}

TKivProcessWatch::~TKivProcessWatch() { Stop(); }

void TKivProcessWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<ProcessFigures> TKivProcessWatch::Latest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

void TKivProcessWatch::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Gathering runs unlocked, so Latest and Stop need not wait seconds for the mutex.
    lock.unlock();
    std::vector<ProcessFigures> now = Gather(ProcessCount(), channel_, true);
    lock.lock();
    latest_ = std::move(now);
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace kiv::status
