// TKiv: the one server controller of the process, and the global pointer Server through which
// every thread reaches it.
//
// The controller owns the component registry. Start brings the server from "Not ready" to
// "Ready" (or "Only test" when the request pipeline cannot be brought up); Stop releases
// everything in reverse order and is safe after a failed Start, after no Start, and twice.
//
// Start, Stop, RenewFlags, ReloadLogSettings, Status and the text operations run on the main
// thread. The transport's
// receive callback and the worker thread read Server and the registry; Stop closes the transport
// and ends the worker before anything they use is released.
#ifndef KIV_SERVER_CORE_KIV_H_
#define KIV_SERVER_CORE_KIV_H_

#include <atomic>
#include <cstdint>
#include <string>

class TKivCollection;

class TKiv {
 public:
  TKiv() = default;
  // Releases the instance only; the owner calls Stop first.
  ~TKiv() = default;
  TKiv(const TKiv&) = delete;
  TKiv& operator=(const TKiv&) = delete;

  // Runs the start-up sequence. True when the server ended "Ready" or "Only test", false when it
  // stayed "Not ready" (the cause is in the error catalogue and the error log). With
  // `serve_clients` false the request pipeline and the transport are not started: the server
  // ends "Only test" once the database side is up, and no port is taken (the self-tests).
  bool Start(bool serve_clients = true);
  // Runs the shut-down sequence.
  void Stop();
  // Applies the configuration's log switches to the running writers and the catalogue, and
  // writes the section Sets of kiv5.ini back. Returns false when kiv5.ini could not be written.
  bool RenewFlags();
  // Reads the log levels of kiv5.ini (section Sets) again, applies them to the running writers
  // and the catalogue like RenewFlags, but writes nothing back; then writes one line saying so
  // to the server log, also when the new level switches it off ("*** KIV reload " and the time,
  // followed by the levels in force, or by the reason they were kept). Each log writer opens
  // its file by name, so the line and everything after it go to a file that was moved away
  // (rotated) and is made anew. Returns false when kiv5.ini exists but could not be read (the
  // levels in force are kept); true otherwise, also when there is no registry.
  bool ReloadLogSettings();
  // Writes one line to the server log when the registry holds one.
  void WriteLog(const std::string& text);
  // Why the last Start did not reach "Ready", for the operator: the pending error's number and
  // message when one is recorded ("error 210: ..."), else empty.
  std::string PendingErrorText() const;

  // Index 0: State; 1: DBFlag; 2: NetFlag; any other index: 0.
  std::int32_t Status(std::int32_t index) const;
  // "Not ready", "Only test" or "Ready".
  const char* StateText() const;
  // 1: "DB authorized access" / "DB access denied"; 2: "Net activated" / "Net error";
  // any other index: "???".
  const char* FlagText(std::int32_t index) const;
  // Operating-system id of the worker thread; 0 when there is none.
  std::int32_t WQThreadId() const;
  // The data worker's engine kind byte; 0 when there is no registry or no data worker.
  char EngineKind() const;

  // The registry; null before Start and after Stop.
  TKivCollection* Registry() const { return Registry_.load(); }

  // Which of the server's worker processes this one is (1: the first) and how many there are
  // (see siblings.h). Set before Start; with more than one process the start banner names it.
  std::int32_t ProcessNumber = 1;
  std::int32_t ProcessCount = 1;

  std::atomic<std::int32_t> State{-1};
  std::atomic<std::int32_t> DBFlag{0};
  std::atomic<std::int32_t> NetFlag{0};

 private:
  // Starts the status page when kiv5.ini switches it on; a page that cannot start is reported
  // in the server log and on standard error, and the server goes on without it.
  void StartStatusPage();

  std::atomic<TKivCollection*> Registry_{nullptr};
};

// The running controller, or null. Set by whoever creates the controller (the window, or the
// headless entry) right after construction and cleared when it is destroyed.
extern std::atomic<TKiv*> Server;

#endif  // KIV_SERVER_CORE_KIV_H_
