// TKivCFG: the server's settings, read from kiv5.ini in the configuration directory (the
// program's directory, or the one given to kiv5 with --config: kiv::sys::ConfigDir()).
//
// Created empty by the registry and loaded once by the controller; the log levels of the section
// Sets may be read again (ReloadLogSets, on SIGHUP). Only the section Sets is ever written back
// (Save), when the operator applies new log levels; the other sections, Limits among them, are
// only read. The other components read the
// fields directly. SaveLog and SaveUserLog are read anew at each use by the worker thread while
// the main thread may store new values, so they are atomics (whole 32-bit loads and stores).
//
// Load, ReloadLogSets and Save run on the main thread.
#ifndef KIV_SERVER_CORE_KIV_CFG_H_
#define KIV_SERVER_CORE_KIV_CFG_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "shared/ini_file.h"

struct KivWCFG {
  std::string AppDir;     // directory of the program, with its trailing "/"
  std::string IniPath;    // the configuration directory + "kiv5.ini"
  std::string SrvDir;     // Paths/Srv, or the program's directory without the trailing "/"
  std::string LogPath;    // server log
  std::string ULogPath;   // user protocol
  std::string ErrorPath;  // error catalogue kiv5err.ini
  std::string ELogPath;   // error log
  std::string TrptPath;   // transport library; empty when Net is off
  std::string DBLibPath;  // engine library
  std::string DBComment;  // description of the database (comments/DB), else the database path
};

// Section Limits: read at start, never written back.
struct KivLimitsCFG {
  std::int32_t MaxQueued = 65536;          // requests waiting for the worker; 0 = no limit
  std::int32_t MaxQueuedBytes = 64 << 20;  // their bytes; 0 = no limit
};

// Section Backup: read at start, never written back. Backups that clients ask for (kivq
// --backup) are made only with Remote on, into Dir, under names the server chooses.
struct KivBackupCFG {
  bool Remote = false;    // clients may ask for a backup
  std::string Dir;        // resolved; empty: none configured (remote backups are refused)
  std::int32_t Keep = 7;  // the server's backups kept in Dir, the newest; 0: all
};

// Section Status: the status page (an HTTP listener with /health and /metrics), read at start,
// never written back. Off unless Listen is on; loopback unless Address says otherwise.
struct KivStatusCFG {
  bool Listen = false;
  std::string Address = "127.0.0.1";
  std::int32_t Port = 7406;  // 0: the system picks one (see PortFile)
  std::string PortFile;      // resolved; empty: none. Receives the port and a line end
};

struct DBConnectCFG {
  std::string DB;  // login/DB: the database file handed to the engine library
};

class TKivCFG {
 public:
  TKivCFG() = default;
  TKivCFG(const TKivCFG&) = delete;
  TKivCFG& operator=(const TKivCFG&) = delete;

  // Fills the object from kiv5.ini in the configuration directory (see docs/configuration.md).
  // An absolute path in the file is used as written; a relative one is taken from the program's
  // directory (from Paths/Srv for DBLib and Error when Net is off). Never fails: a missing file,
  // section or key gives the defaults. Always returns true.
  bool Load();

  // Reads SaveLog, SaveUserLog, SaveLogError and SuppressMsg of the section Sets of IniPath
  // again (Net, the paths and everything else stay as loaded). An absent file gives the
  // defaults; a file that exists but cannot be read changes nothing and returns false.
  bool ReloadLogSets();

  // Writes Net, SaveLog, SaveUserLog, SaveLogError and SuppressMsg to the section Sets of
  // IniPath, leaving every other line of the file as it was; creates the file when absent.
  // Returns false when the file cannot be written.
  bool Save();

  // Pipeline/Processes of `ini`, limited to 1 .. kMaxProcesses; 0 (or a negative value) gives
  // the number of processors the process may run on.
  static std::int32_t ReadProcesses(const kiv::IniFile& ini);
  static constexpr std::int32_t kMaxProcesses = 64;

  KivWCFG KivWCFG_;
  bool Net = true;
  std::atomic<std::int32_t> SaveLog{1};
  std::atomic<std::int32_t> SaveUserLog{0};
  std::atomic<bool> SaveLogError{true};
  std::atomic<bool> SuppressMsg{true};
  // Sets/ErrorLogTime, read at start: each error log line begins with the time. Off by default,
  // so that the log keeps the catalogue's line format for the tools that read it.
  bool ErrorLogTime = false;
  // Section Pipeline, read at start: microseconds the worker thread spins before it sleeps, and
  // the most edit blocks made durable by one flush (group commit; 0 or 1: off). Out of range
  // values are limited by the pipeline.
  std::int32_t WorkerSpin = 100;
  std::int32_t GroupCommit = 64;
  // Section Replies, read at start: an error reply of a failed read, edit or script carries the
  // engine's own reason after the catalogue's text.
  bool EngineReason = true;
  // Section Replies: "All Ok" carries the rows an edit or script changed. Off by default, since
  // clients may compare the text with "All Ok".
  bool RowsChanged = false;
  // Section Pipeline, read at start: how many worker processes serve the database (1 .. 64; 0
  // in the file: one per processor the server may use). See ReadProcesses.
  std::int32_t Processes = 1;
  DBConnectCFG DBConnect;
  KivLimitsCFG Limits;
  KivBackupCFG Backup;
  KivStatusCFG Status;
};

#endif  // KIV_SERVER_CORE_KIV_CFG_H_
