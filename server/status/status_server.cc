#include "server/status/status_server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "server/status/status_page.h"
#include "shared/sys.h"

namespace {

// The library's task queue with its threads and its waiting connections bounded: a connection
// accepted while kMaxWaiting wait holds the accepting thread until one of them is taken up.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(int threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return jobs_.size() < max_waiting_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    work_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        // Jobs still waiting at shut-down are run: each one closes its connection.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }

  const std::size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

TKivStatusServer::TKivStatusServer() = default;

TKivStatusServer::~TKivStatusServer() { Stop(); }

bool TKivStatusServer::Start(const std::string& address, int port, const std::string& port_file,
                             std::string* error) {
  if (http_ != nullptr) {
    *error = "the status page runs already";
    return false;
  }
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new BoundedPool(kThreads, kMaxWaiting); };
  http->set_read_timeout(kReadTimeoutSeconds, 0);
  http->set_write_timeout(kWriteTimeoutSeconds, 0);
  http->set_keep_alive_max_count(kKeepAliveRequests);
  http->set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  http->set_payload_max_length(4096);
  http->Get("/health", [](const httplib::Request&, httplib::Response& res) {
    const kiv::status::Snapshot s = kiv::status::TakeSnapshot();
    res.status = kiv::status::HealthStatus(s);
    res.set_content(kiv::status::HealthText(s), "text/plain; charset=utf-8");
  });
  http->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kiv::status::MetricsText(kiv::status::TakeSnapshot()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  int bound = port;
  if (port == 0) {
    bound = http->bind_to_any_port(address);
  } else if (!http->bind_to_port(address, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    *error = "cannot listen on " + address + " port " + std::to_string(port);
    return false;
  }
  if (!port_file.empty() && !kiv::sys::ReplaceFile(port_file, std::to_string(bound) + "\n")) {
    *error = "cannot write the port file " + port_file;
    return false;
  }
  httplib::Server* raw = http.get();
  try {
    listener_ = std::thread([raw] { raw->listen_after_bind(); });
  } catch (...) {
    *error = "no thread for the status page";
    return false;
  }
  // Until the listener runs, a stop would not reach it.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_ = std::move(http);
  port_ = bound;
  return true;
}

void TKivStatusServer::Stop() {
  if (http_ == nullptr) return;
  http_->stop();
  if (listener_.joinable()) listener_.join();
  http_.reset();
  port_ = 0;
}
