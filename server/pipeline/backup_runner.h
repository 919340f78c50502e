// TKivBackupRunner: the online backups that clients ask for with a request of type 'B' (kivq
// --backup), made on a thread of the runner's own so that the worker goes on with the next
// request at once.
//
// A request is taken only when kiv5.ini allows it (Backup/Remote) and names an existing backup
// directory (Backup/Dir), and no other backup is running; otherwise it is answered at once with
// an error reply. A backup taken:
//  1. the engine library's _BackupDBDAO copies the database (login/DB) into the directory, under
//     a name the server chooses from the time, "kiv5-YYYYMMDD-HHMMSS.db" (UTC), with "-N" added
//     when a backup of that second exists (N above every such backup's, so a name is never used
//     again after its file was pruned); the client never names a path;
//  2. when it is done, the oldest of the server's backups in the directory beyond Backup/Keep are
//     removed, never the new one (files of other names are never touched);
//  3. the request is answered with a message reply, the new file's name, or an error reply with
//     a short reason; the server log gets a line with the whole outcome ("Backup = ...").
// Replies go through the transport binding of the running server, looked up when the backup
// ends (SendFromServer may be called from any thread).
//
// Begin runs on the worker thread; Stop on the main thread, after the worker has ended and
// before the transport library is unloaded: it cancels a backup in progress (its temporary file
// is removed) and waits for its thread.
#ifndef KIV_SERVER_PIPELINE_BACKUP_RUNNER_H_
#define KIV_SERVER_PIPELINE_BACKUP_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "dblib/kivdao.h"
#include "shared/sys.h"

struct TKivRequest;

class TKivBackupRunner {
 public:
  TKivBackupRunner() = default;
  // Stop.
  ~TKivBackupRunner();
  TKivBackupRunner(const TKivBackupRunner&) = delete;
  TKivBackupRunner& operator=(const TKivBackupRunner&) = delete;

  // Takes the backup request `request`. True when a backup has begun: the runner answers the
  // request itself when it ends. False when it is refused: *reply (a KivAlloc block the caller
  // owns) and *length hold the error reply to send now (null and 0 when none could be made).
  bool Begin(const TKivRequest& request, std::uint8_t** reply, std::int32_t* length);
  // Cancels a backup in progress and waits until its thread has ended (and answered).
  void Stop();
  bool Running() const { return running_.load(); }

  // A message (tag 'S') or error (tag 'E') reply with `text`, in a KivAlloc block the caller
  // owns. False (null, 0) when the block cannot be had.
  static bool BuildReply(char tag, const std::string& text, std::uint8_t** buffer,
                         std::int32_t* length);
  // The name of a backup made at `when`: "kiv5-YYYYMMDD-HHMMSS.db" (UTC); for attempt n > 0
  // "kiv5-YYYYMMDD-HHMMSS-n.db".
  static std::string BackupName(std::time_t when, int attempt);
  // The first attempt number for a backup made at `when` in `dir`: one above the highest of the
  // backups of that second there, 0 when there are none.
  static int FirstAttempt(const std::string& dir, std::time_t when);
  // Removes the oldest files named as BackupName makes them in `dir` until `keep` are left,
  // never the file `kept`; nothing when `keep` is 0. Returns the number removed.
  static int Prune(const std::string& dir, int keep, const std::string& kept);

 private:
  struct Job {
    std::uint16_t route1 = 0;
    std::uint16_t route2 = 0;
    std::uint8_t type = 0;
    std::int64_t queued_ns = 0;
    std::string source;
    std::string dir;
    int keep = 0;
  };
  static std::int32_t Cancelled(void* self);
  void Run(const Job& job);
  void Answer(const Job& job, char tag, const std::string& text);
  void Log(const std::string& text);

  std::mutex mu_;  // Begin against Stop
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  kiv::sys::Library engine_;
  KivBackupDBDAOFn backup_ = nullptr;
};

#endif  // KIV_SERVER_PIPELINE_BACKUP_RUNNER_H_
