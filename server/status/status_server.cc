#include "server/status/status_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "server/status/processes.h"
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

std::unique_ptr<httplib::Server> TKivStatusServer::MakeServer(bool whole_server) {
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new BoundedPool(kThreads, kMaxWaiting); };
  http->set_read_timeout(kReadTimeoutSeconds, 0);
  http->set_write_timeout(kWriteTimeoutSeconds, 0);
  http->set_keep_alive_max_count(kKeepAliveRequests);
  http->set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  http->set_payload_max_length(4096);
  // The library's default lets other sockets share the port (SO_REUSEPORT): a second server, or
  // a sibling, on the same port would then answer some of the scrapes. Only quick rebinding
  // after a restart is allowed.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The number of processes is asked at each request: it is 1 again when the siblings could
  // not be started (processes.h).
  const std::string channel = whole_server ? kiv::status::ChannelDir() : std::string();
  http->Get("/health", [whole_server, channel](const httplib::Request&, httplib::Response& res) {
    const int processes = whole_server ? kiv::status::ProcessCount() : 1;
    const kiv::status::Snapshot s =
        processes <= 1 ? kiv::status::TakeSnapshot()
                       : kiv::status::Total(kiv::status::Gather(processes, channel, false));
    res.status = kiv::status::HealthStatus(s);
    res.set_content(kiv::status::HealthText(s), "text/plain; charset=utf-8");
  });
  http->Get("/metrics", [whole_server, channel](const httplib::Request&, httplib::Response& res) {
    const int processes = whole_server ? kiv::status::ProcessCount() : 1;
    res.set_content(processes <= 1 ? kiv::status::MetricsText(kiv::status::TakeSnapshot())
                                   : kiv::status::ProcessesMetricsText(
                                         kiv::status::Gather(processes, channel, true)),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  return http;
}

bool TKivStatusServer::Start(const std::string& address, int port, const std::string& port_file,
                             std::string* error) {
  if (http_ != nullptr) {
    *error = "the status page runs already";
    return false;
  }
  auto http = MakeServer(true);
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
  if (!Run(std::move(http), error)) return false;
  port_ = bound;
  return true;
}

bool TKivStatusServer::StartPrivate(const std::string& path, std::string* error) {
  if (http_ != nullptr) {
    *error = "the status page runs already";
    return false;
  }
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "the socket path " + path + " is empty or too long";
    return false;
  }
  auto http = MakeServer(false);
  http->set_address_family(AF_UNIX);
  // A socket of an earlier process of this number, killed before it could remove it.
  ::unlink(path.c_str());
  if (!http->bind_to_port(path, 80)) {
    *error = "cannot listen on " + path;
    return false;
  }
  socket_path_ = path;
  if (!Run(std::move(http), error)) {
    ::unlink(path.c_str());
    socket_path_.clear();
    return false;
  }
  return true;
}

bool TKivStatusServer::Run(std::unique_ptr<httplib::Server> http, std::string* error) {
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
  return true;
}

void TKivStatusServer::Stop() {
  if (http_ == nullptr) return;
  http_->stop();
  if (listener_.joinable()) listener_.join();
  http_.reset();
  port_ = 0;
  if (!socket_path_.empty()) {
    ::unlink(socket_path_.c_str());
    socket_path_.clear();
  }
}
