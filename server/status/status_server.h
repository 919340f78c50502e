// TKivStatusServer: the status page, an HTTP/1.1 listener (cpp-httplib) beside the transport,
// off unless kiv5.ini switches it on ([Status] Listen=1), on the loopback address unless
// configured otherwise.
//
//   GET /health   200 and "Ready" when the server is Ready; 503 and the state's text otherwise
//   GET /metrics  the counters in the Prometheus text format (status_page.h)
//   anything else 404 (or 400 for what is not HTTP; the library answers it)
//
// With several worker processes (processes.h) the first process's page speaks for all of them:
// /health is 200 only when every process is Ready, /metrics holds the sums and each process's
// figures. Every other process serves the page of its own figures on its private Unix socket
// instead (StartPrivate), which only the first process reads.
//
// Bounds: kThreads threads answer, at most kMaxWaiting accepted connections wait for one of them
// (the accepting thread then waits too, and the system's listen queue holds the rest), a request
// must begin within kKeepAliveTimeout of the connection (or of the reply before it) and arrive
// within kReadTimeout, a reply be taken within kWriteTimeout, and a kept-alive connection serves
// at most kKeepAliveRequests requests. So a client that connects and sends nothing holds a
// thread for kKeepAliveTimeout at most.
// Request lines and headers are limited by the library. Its threads read only atomics and the
// transport's counters: the worker is never waited for.
//
// Start and Stop (and the destructor, which stops) on the main thread: the controller starts it
// after the pipeline and stops it before the pipeline goes, so every page sees the registry
// whole.
#ifndef KIV_SERVER_STATUS_STATUS_SERVER_H_
#define KIV_SERVER_STATUS_STATUS_SERVER_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class TKivStatusServer {
 public:
  static constexpr int kThreads = 4;
  static constexpr std::size_t kMaxWaiting = 8;
  static constexpr int kReadTimeoutSeconds = 2;
  static constexpr int kWriteTimeoutSeconds = 5;
  static constexpr int kKeepAliveRequests = 100;
  static constexpr int kKeepAliveTimeoutSeconds = 2;

  TKivStatusServer();
  ~TKivStatusServer();
  TKivStatusServer(const TKivStatusServer&) = delete;
  TKivStatusServer& operator=(const TKivStatusServer&) = delete;

  // Binds `address`:`port` (0: a port the system picks), writes the port and a line end to
  // `port_file` when it is not empty, and starts answering. The port is this server's alone: a
  // port another socket listens on fails, also when that one allows sharing. While
  // kiv::status::ProcessCount() is more than 1 it is the page of the whole server, whose
  // siblings serve in the channel ChannelDir names at this call (processes.h). False, with the
  // reason in *error, when it cannot bind or write the port file; nothing then runs.
  bool Start(const std::string& address, int port, const std::string& port_file,
             std::string* error);
  // Serves this process's own page on the Unix socket `path` (a sibling's private channel); a
  // socket left there by an earlier process of the same number is replaced. False, with the
  // reason in *error, when it cannot listen there. Stop removes the socket.
  bool StartPrivate(const std::string& path, std::string* error);
  // Stops answering and joins the threads; a page in progress is finished first. Safe when not
  // started, and twice.
  void Stop();
  int port() const { return port_; }

 private:
  // Sets up the library's server with this page's bounds and handlers.
  // `whole_server`: the first process's page (Start), else the page of this process alone.
  std::unique_ptr<httplib::Server> MakeServer(bool whole_server);
  bool Run(std::unique_ptr<httplib::Server> http, std::string* error);

  std::unique_ptr<httplib::Server> http_;
  std::string socket_path_;  // StartPrivate's socket, removed by Stop
  std::thread listener_;
  int port_ = 0;
};

#endif  // KIV_SERVER_STATUS_STATUS_SERVER_H_
