// Test fixture standing in for the transport library netlnk2.so, for what a real network cannot
// be made to do on demand: deliver requests from several threads of its own at full speed (and
// keep doing so while the server shuts down), refuse or throw on a send, refuse to start or to
// close, and lack an entry. It records every SendFromServer call with a copy of the reply bytes.
//
// Built three times: netlnk2_stub.so with the three entries, netlnk2_stub_nosend.so without
// SendFromServer, netlnk2_stub_alive.so with the optional RouteAliveM as well (its answer set
// through "alive", "dead_route1" and "alive_throw"). The test loads the same file to drive it
// through the StubNet... functions.
//
// Contract kept like a real transport: deliveries happen only between a successful
// InitNetServerM and the return of CloseNetServerM, which stops and joins the delivering
// threads; a send after the close is refused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
typedef std::int32_t (*ReceiveFn)(const std::uint8_t* data, std::int32_t length,
                                  std::uint16_t route1, std::uint16_t route2, std::uint8_t type);
}

namespace {

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::uint16_t route1;
  std::uint16_t route2;
  std::uint8_t type;
  bool after_close;
};

std::atomic<int> g_init_result{1};
std::atomic<int> g_init_throw{0};
std::atomic<int> g_send_result{1};  // > 0 accept; 0 or less refuse
std::atomic<int> g_send_throw{0};
std::atomic<int> g_close_result{1};
std::atomic<int> g_close_throw{0};
std::atomic<int> g_alive{1};         // RouteAliveM's answer
std::atomic<int> g_dead_route1{-1};  // ... but 0 for this route1
std::atomic<int> g_alive_throw{0};
std::atomic<int> g_alive_calls{0};

std::atomic<int> g_init_calls{0};
std::atomic<int> g_close_calls{0};
std::atomic<int> g_delivered{0};    // callback returned 1
std::atomic<int> g_refused{0};      // callback returned 0
std::atomic<int> g_after_close{0};  // callbacks entered after CloseNetServerM returned

std::atomic<ReceiveFn> g_receive{nullptr};
std::atomic<bool> g_started{false};
std::atomic<bool> g_closed{false};  // CloseNetServerM has returned
std::atomic<bool> g_stop_load{false};

std::mutex g_mutex;  // guards g_sent and g_load
std::condition_variable g_sent_cv;
std::vector<Sent> g_sent;
std::vector<std::thread> g_load;

std::atomic<int>* Setting(const char* key) {
  struct Entry {
    const char* name;
    std::atomic<int>* value;
  };
  static const Entry kEntries[] = {
      {"init", &g_init_result},        {"init_throw", &g_init_throw},
      {"send", &g_send_result},        {"send_throw", &g_send_throw},
      {"close", &g_close_result},      {"close_throw", &g_close_throw},
      {"init_calls", &g_init_calls},   {"close_calls", &g_close_calls},
      {"delivered", &g_delivered},     {"refused", &g_refused},
      {"after_close", &g_after_close}, {"alive", &g_alive},
      {"dead_route1", &g_dead_route1}, {"alive_throw", &g_alive_throw},
      {"alive_calls", &g_alive_calls},
  };
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, key) == 0) return e.value;
  }
  return nullptr;
}

std::int32_t Deliver(const std::uint8_t* data, std::int32_t length, std::uint16_t route1,
                     std::uint16_t route2, std::uint8_t type) {
  ReceiveFn receive = g_receive.load();
  if (!g_started.load() || receive == nullptr) return -1;
  if (g_closed.load()) g_after_close.fetch_add(1);
  std::int32_t r = receive(data, length, route1, route2, type);
  (r == 1 ? g_delivered : g_refused).fetch_add(1);
  return r;
}

void StopLoad() {
  g_stop_load.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    threads.swap(g_load);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

STUB_EXPORT void StubNetSet(const char* key, int value) {
  if (std::atomic<int>* v = Setting(key)) v->store(value);
}

STUB_EXPORT int StubNetGet(const char* key) {
  std::atomic<int>* v = Setting(key);
  return v != nullptr ? v->load() : -999;
}

// Delivers one request on the calling thread. The callback's result, or -1 when the transport
// is not started.
STUB_EXPORT int StubNetDeliver(const std::uint8_t* data, int length, std::uint16_t route1,
                               std::uint16_t route2, std::uint8_t type) {
  return Deliver(data, length, route1, route2, type);
}

// Starts `threads` delivering threads of the transport's own. Thread t delivers `per_thread`
// requests (forever, until the close, when per_thread is below 0) with route1 = t and route2 =
// 0, 1, 2, ... The payload is `text` with "%d" pairs replaced by t and the sequence number,
// and a terminating zero.
STUB_EXPORT void StubNetStartLoad(int threads, int per_thread, const char* text,
                                  std::uint8_t type) {
  g_stop_load.store(false);
  std::string format = text;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int t = 0; t < threads; ++t) {
    g_load.emplace_back([t, per_thread, format, type] {
      for (int seq = 0; per_thread < 0 || seq < per_thread; ++seq) {
        if (g_stop_load.load()) break;
        char payload[512];
        int n = std::snprintf(payload, sizeof payload, format.c_str(), t, seq);
        if (n < 0 || n >= static_cast<int>(sizeof payload)) n = 0;
        Deliver(reinterpret_cast<const std::uint8_t*>(payload), n + 1,
                static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(seq & 0xFFFF), type);
      }
    });
  }
}

// Joins the delivering threads (they must be finite, or the close must come from elsewhere).
STUB_EXPORT void StubNetJoinLoad() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    threads.swap(g_load);
  }
  for (std::thread& t : threads) t.join();
}

STUB_EXPORT int StubNetSentCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_sent.size());
}

// Waits until at least `count` sends are recorded or `timeout_ms` passed; the count recorded.
STUB_EXPORT int StubNetWaitSent(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_sent_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [count] { return static_cast<int>(g_sent.size()) >= count; });
  return static_cast<int>(g_sent.size());
}

// Copies send number i: its bytes (up to cap) and routing; returns its length, or -1.
STUB_EXPORT int StubNetSent(int i, std::uint8_t* out, int cap, std::uint16_t* route1,
                            std::uint16_t* route2, std::uint8_t* type, int* after_close) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (i < 0 || i >= static_cast<int>(g_sent.size())) return -1;
  const Sent& s = g_sent[static_cast<std::size_t>(i)];
  int n = static_cast<int>(s.bytes.size());
  if (out != nullptr) std::memcpy(out, s.bytes.data(), static_cast<std::size_t>(n < cap ? n : cap));
  if (route1 != nullptr) *route1 = s.route1;
  if (route2 != nullptr) *route2 = s.route2;
  if (type != nullptr) *type = s.type;
  if (after_close != nullptr) *after_close = s.after_close ? 1 : 0;
  return n;
}

STUB_EXPORT std::int32_t InitNetServerM(ReceiveFn receive) {
  g_init_calls.fetch_add(1);
  if (g_init_throw.load() != 0) throw std::runtime_error("stub transport: start raised");
  int r = g_init_result.load();
  if (r > 0) {
    g_receive.store(receive);
    g_closed.store(false);
    g_started.store(true);
  }
  return r;
}

#ifndef KIV_STUB_NO_SEND
STUB_EXPORT std::int32_t SendFromServer(const std::uint8_t* reply, std::int32_t length,
                                        std::uint16_t route1, std::uint16_t route2,
                                        std::uint8_t type) {
  // The outcome is fixed before the call is recorded, so a test that sees the record and then
  // changes a setting (or closes) does not change this call's result.
  const bool started = g_started.load();
  const bool raise = g_send_throw.load() != 0;
  const std::int32_t result = started ? g_send_result.load() : 0;  // the closed transport refuses
  // The bytes are valid only during the call: take the copy now.
  Sent s;
  if (reply != nullptr && length > 0) s.bytes.assign(reply, reply + length);
  s.route1 = route1;
  s.route2 = route2;
  s.type = type;
  s.after_close = g_closed.load();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent.push_back(std::move(s));
  }
  g_sent_cv.notify_all();
  if (raise) throw std::runtime_error("stub transport: send raised");
  return result;
}
#endif

#ifdef KIV_STUB_ALIVE
STUB_EXPORT std::int32_t RouteAliveM(std::uint16_t route1, std::uint16_t route2) {
  (void)route2;
  g_alive_calls.fetch_add(1);
  if (g_alive_throw.load() != 0) throw std::runtime_error("stub transport: alive raised");
  if (static_cast<int>(route1) == g_dead_route1.load()) return 0;
  return g_alive.load();
}
#endif

STUB_EXPORT std::int32_t CloseNetServerM() {
  g_close_calls.fetch_add(1);
  // Stops delivering first: once this returns no callback runs.
  g_started.store(false);
  StopLoad();
  g_receive.store(nullptr);
  g_closed.store(true);
  if (g_close_throw.load() != 0) throw std::runtime_error("stub transport: close raised");
  return g_close_result.load();
}
