// FakeServer: the test callback for the transport, playing the server's part without a server.
// Its callback copies each request and queues it, as the server's does; a worker thread of its
// own answers through Transport::Send, either at once (echo mode) or when the test releases the
// held requests, in the order the test chooses. The reply to a request is a message reply of
// the reply format whose text is the request's bytes, so tests check them byte for byte.
// Payloads beginning with "refuse" are refused (callback result 0), those beginning with "busy"
// as by a full queue (kCallbackBusy). With ask_alive set, the worker asks Transport::Alive before
// answering, as the server does before executing, and skips a request it is told nobody waits for.
#ifndef KIV_TESTS_TRANSPORT_FAKE_SERVER_H_
#define KIV_TESTS_TRANSPORT_FAKE_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.h"

namespace kivtest {

struct Delivered {
  std::vector<std::uint8_t> data;
  std::uint16_t route1 = 0;
  std::uint16_t route2 = 0;
  std::uint8_t type = 0;
};

// The message reply of the reply format for `text`: total length (4 bytes LE), "S", text.
inline std::vector<std::uint8_t> MessageReply(const std::vector<std::uint8_t>& text) {
  std::vector<std::uint8_t> r(5 + text.size());
  std::uint32_t n = static_cast<std::uint32_t>(r.size());
  std::memcpy(r.data(), &n, 4);
  r[4] = 'S';
  if (!text.empty()) std::memcpy(r.data() + 5, text.data(), text.size());
  return r;
}

class FakeServer {
 public:
  explicit FakeServer(bool hold) : hold_(hold) {
    current_ = this;
    worker_ = std::thread([this] { Work(); });
  }
  ~FakeServer() {
    Stop();
    current_ = nullptr;
  }
  // Ends the worker; once it returns the server calls the transport no more.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void Attach(kiv::net::Transport* t) { transport_ = t; }

  static std::int32_t Callback(const std::uint8_t* data, std::int32_t len, std::uint16_t r1,
                               std::uint16_t r2, std::uint8_t type) {
    FakeServer* s = current_;
    s->calls_.fetch_add(1);
    if (s->after_close_.load()) s->late_calls_.fetch_add(1);
    Delivered d;
    d.data.assign(data, data + len);
    d.route1 = r1;
    d.route2 = r2;
    d.type = type;
    if (d.data.size() >= 6 && std::memcmp(d.data.data(), "refuse", 6) == 0) return 0;
    if (d.data.size() >= 4 && std::memcmp(d.data.data(), "busy", 4) == 0) {
      return kiv::net::kCallbackBusy;
    }
    {
      std::lock_guard<std::mutex> l(s->mu_);
      s->queue_.push_back(std::move(d));
    }
    s->cv_.notify_all();
    return 1;
  }

  // Waits until at least n requests are held (hold mode); false after `ms` milliseconds.
  bool WaitHeld(std::size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return queue_.size() >= n; });
  }
  // Takes the held requests out, in arrival order.
  std::vector<Delivered> TakeHeld() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Delivered> v(queue_.begin(), queue_.end());
    queue_.clear();
    return v;
  }
  // Answers one request as the echo mode would; returns Send's result.
  std::int32_t Answer(const Delivered& d) {
    std::vector<std::uint8_t> r = MessageReply(d.data);
    return transport_->Send(r.data(), static_cast<std::int32_t>(r.size()), d.route1, d.route2,
                            d.type);
  }

  // Marks the moment the transport was closed: callbacks after it are counted as late.
  void MarkClosed() { after_close_ = true; }
  std::uint64_t calls() const { return calls_.load(); }
  std::uint64_t late_calls() const { return late_calls_.load(); }
  // Sum of Send results of the echo worker that were 0.
  std::uint64_t failed_sends() const { return failed_sends_.load(); }
  void set_reply_padding(std::size_t n) { padding_ = n; }
  void set_ask_alive(bool on) { ask_alive_ = on; }
  // Requests answered by the echo worker, and those it skipped because Alive said 0.
  std::uint64_t answered() const { return answered_.load(); }
  std::uint64_t skipped() const { return skipped_.load(); }

 private:
  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (!hold_ && !queue_.empty()); });
      if (stop_) return;
      Delivered d = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      if (ask_alive_.load() && transport_->Alive(d.route1, d.route2) == 0) {
        skipped_.fetch_add(1);
        l.lock();
        continue;
      }
      answered_.fetch_add(1);
      std::vector<std::uint8_t> text = d.data;
      text.resize(text.size() + padding_, '.');
      std::vector<std::uint8_t> r = MessageReply(text);
      if (transport_->Send(r.data(), static_cast<std::int32_t>(r.size()), d.route1, d.route2,
                           d.type) <= 0) {
        failed_sends_.fetch_add(1);
      }
      l.lock();
    }
  }

  static inline FakeServer* current_ = nullptr;
  const bool hold_;
  kiv::net::Transport* transport_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivered> queue_;
  bool stop_ = false;
  std::thread worker_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> late_calls_{0};
  std::atomic<std::uint64_t> failed_sends_{0};
  std::atomic<bool> after_close_{false};
  std::atomic<std::size_t> padding_{0};
  std::atomic<bool> ask_alive_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace kivtest

#endif  // KIV_TESTS_TRANSPORT_FAKE_SERVER_H_
