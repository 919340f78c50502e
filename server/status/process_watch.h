// TKivProcessWatch: the figures of every worker process, gathered again and again on a thread of
// its own, for a reader that must not wait for them (the operator's window, whose event loop
// would otherwise stand still while a sibling does not answer).
//
// Every `interval` the thread runs Gather (processes.h) for kiv::status::ProcessCount()
// processes on the channel ChannelDir named at construction, and keeps the result. TakeSnapshot
// reads the running controller's registry: the owner stops the watch before the controller
// stops.
//
// Construction, Stop and the destructor on one thread (the window's); Latest from any thread.
#ifndef KIV_SERVER_STATUS_PROCESS_WATCH_H_
#define KIV_SERVER_STATUS_PROCESS_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/status/processes.h"

namespace kiv::status {

class TKivProcessWatch {
 public:
  // Starts the thread; its first gathering begins at once. Without a thread (none could be
  // made) Latest stays empty.
  explicit TKivProcessWatch(std::chrono::milliseconds interval);
  ~TKivProcessWatch();
  TKivProcessWatch(const TKivProcessWatch&) = delete;
  TKivProcessWatch& operator=(const TKivProcessWatch&) = delete;

  // Ends the thread, a gathering in progress first (at most about 2 * kSiblingTimeoutMs). Safe
  // twice.
  void Stop();
  // The last gathering, one entry per process; empty before the first has ended.
  std::vector<ProcessFigures> Latest() const;

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  const std::string channel_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<ProcessFigures> latest_;
  std::thread thread_;
};

}  // namespace kiv::status

#endif  // KIV_SERVER_STATUS_PROCESS_WATCH_H_
