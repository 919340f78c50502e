/*
 * Makes one database copy at a time on a background thread and sends the outcome to the client
 * that asked. Begin checks the request under mu_, copies what the thread needs into a Job and
 * starts Run, which picks a free name, calls the engine, prunes old copies and hands the result to
 * Answer. running_ stays set from before the thread starts until its answer has been handled, and
 * makes Begin refuse a second backup. Stop raises cancel_, which the engine reads through
 * Cancelled, and joins the thread while holding mu_; this cannot deadlock because Run never takes
 * mu_.
 */
#include "server/pipeline/backup_runner.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/pipeline/kiv_wq.h"
#include "server/pipeline/queue_controler.h"
#include "server/status/metrics.h"
#include "shared/kiv_alloc.h"
#include "shared/kiv_messager.h"

namespace {

// Names tried per backup, counted from the first free number: with first = 4, attempts 4 to 23.
constexpr int kNameAttempts = 20;

TKivCollection* RunningRegistry() {
  TKiv* server = Server.load();
  return server != nullptr ? server->Registry() : nullptr;
}

// The text a client is told for a result of _BackupDBDAO; the server log has the whole message
// (with the server's paths, which a client is not shown).
const char* ClientText(std::int32_t result) {
  switch (result) {
    case -1:
      return "Backup failed: no free name in the backup directory";
    case -2:
      return "Backup failed: the database cannot be read";
    case -3:
      return "Backup failed: the database stayed locked or kept changing; try again";
    case -4:
      return "Backup failed: the copy could not be written on the server";
    case -5:
      return "Backup failed: the copy failed its integrity check";
    case -6:
      return "Backup cancelled: the server is shutting down";
    default:
      return "Backup failed";
  }
}

// The sort key of a backup's name: its time stamp and attempt number; false for other names.
bool ParseName(const std::string& name, std::string* stamp, int* attempt) {
  // kiv5-YYYYMMDD-HHMMSS.db or kiv5-YYYYMMDD-HHMMSS-N.db
  constexpr std::size_t kStamp = 15;
  // 23 characters at least: prefix 5, stamp 15, ".db" 3. The check keeps the substr calls below
  // within the name.
  if (name.size() < 5 + kStamp + 3 || name.compare(0, 5, "kiv5-") != 0) return false;
  if (name.compare(name.size() - 3, 3, ".db") != 0) return false;
  const std::string s = name.substr(5, kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    // Index 8 is the dash between date and time. Only digits are checked, so an impossible date
    // such as month 99 still passes.
    if (i == 8 ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  // What stands between stamp and ".db": empty for attempt 0, "-12" for attempt 12. At most six
  // digits are accepted, so stoi cannot overflow an int.
  const std::string rest = name.substr(5 + kStamp, name.size() - 3 - 5 - kStamp);
  *attempt = 0;
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.size() > 7 || rest[0] != '-') return false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
    }
    *attempt = std::stoi(rest.substr(1));
  }
  *stamp = s;
  return true;
}

}  // namespace

TKivBackupRunner::~TKivBackupRunner() { Stop(); }

bool TKivBackupRunner::BuildReply(char tag, const std::string& text, std::uint8_t** buffer,
                                  std::int32_t* length) {
  *buffer = nullptr;
  *length = 0;
  // Layout: four length bytes, low byte first, then the tag, then the text without a terminating
  // zero. The length counts the five header bytes too: "abc" gives 8, stored as 8, 0, 0, 0. Text
  // beyond 4096 bytes is cut.
  const std::size_t n = std::min<std::size_t>(text.size(), 4096);
  auto* block = static_cast<std::uint8_t*>(KivAlloc(n + 5));
  if (block == nullptr) return false;
  const auto total = static_cast<std::uint32_t>(n + 5);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(total >> (8 * i));
  block[4] = static_cast<std::uint8_t>(tag);
  std::memcpy(block + 5, text.data(), n);
  *buffer = block;
  *length = static_cast<std::int32_t>(total);
  return true;
}

std::string TKivBackupRunner::BackupName(std::time_t when, int attempt) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = std::string("kiv5-") + stamp;
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".db";
}

int TKivBackupRunner::FirstAttempt(const std::string& dir, std::time_t when) {
  std::string want;
  int ignored = 0;
  // Parsing a name built for the same second yields the stamp in the form the directory entries
  // are compared in.
  ParseName(BackupName(when, 0), &want, &ignored);
  int first = 0;
  std::error_code ec;
  // With attempts 0 and 3 present the result is 4; the gap at 1 and 2 is not filled. A directory
  // that cannot be opened gives an empty loop and 0.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string stamp;
    int attempt = 0;
    if (ParseName(e.path().filename().string(), &stamp, &attempt) && stamp == want) {
      first = std::max(first, attempt + 1);
    }
  }
  return first;
}

int TKivBackupRunner::Prune(const std::string& dir, int keep, const std::string& kept) {
  if (keep <= 0) return 0;
  struct Entry {
    std::string stamp;
    int attempt;
    std::string name;
  };
  std::vector<Entry> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    Entry entry;
    entry.name = e.path().filename().string();
    // The new file is left out of the list, so it is neither counted nor removed, even if the
    // clock went back and its stamp sorts as oldest.
    if (entry.name != kept && ParseName(entry.name, &entry.stamp, &entry.attempt) &&
        e.is_regular_file(ec)) {
      found.push_back(std::move(entry));
    }
  }
  // The new file is one of the `keep`.
  const std::size_t others = static_cast<std::size_t>(keep) - 1;
  if (found.size() <= others) return 0;
  // Stamps have fixed width, so text order is time order. Attempts compare as numbers, which puts
  // 10 after 9.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.attempt < b.attempt;
  });
  int removed = 0;
  // With keep = 3 and five older files, others is 2 and the three oldest go. A file that cannot be
  // unlinked is skipped and not counted.
  const std::size_t excess = found.size() - others;
  for (std::size_t i = 0; i < excess; ++i) {
    if (kiv::sys::Api().unlink((dir + "/" + found[i].name).c_str()) == 0) ++removed;
  }
  return removed;
}

bool TKivBackupRunner::Begin(const TKivRequest& request, std::uint8_t** reply,
                             std::int32_t* length) {
  *reply = nullptr;
  *length = 0;
  auto refuse = [&](const std::string& text) {
    BuildReply('E', text, reply, length);
    return false;
  };
  std::lock_guard<std::mutex> lock(mu_);
  TKivCollection* registry = RunningRegistry();
  const TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (cfg == nullptr || !cfg->Backup.Remote) {
    return refuse("Backup refused: this server does not make backups for clients");
  }
  if (cfg->Backup.Dir.empty() || !kiv::sys::IsDirectory(cfg->Backup.Dir)) {
    Log("Backup = Refused : the backup directory '" + cfg->Backup.Dir + "' does not exist");
    return refuse("Backup refused: the server has no backup directory");
  }
  if (running_.load()) return refuse("Backup refused: a backup is running");
  // The library is opened on the first accepted request and the function pointer is kept for later
  // ones.
  if (backup_ == nullptr) {
    if (!engine_.IsOpen() && !engine_.Open(cfg->KivWCFG_.DBLibPath)) {
      Log("Backup = Refused : " + engine_.Error());
      return refuse("Backup refused: the engine library cannot make backups");
    }
    backup_ = reinterpret_cast<KivBackupDBDAOFn>(engine_.Symbol("_BackupDBDAO"));
    if (backup_ == nullptr) return refuse("Backup refused: the engine library cannot make backups");
  }
  // A finished std::thread stays joinable, and assigning over a joinable one ends the process.
  if (thread_.joinable()) thread_.join();  // the last backup's thread, which has ended
  Job job;
  job.route1 = request.Route1;
  job.route2 = request.Route2;
  job.type = request.Type;
  job.queued_ns = request.QueuedNs;
  job.source = cfg->DBConnect.DB;
  job.dir = cfg->Backup.Dir;
  job.keep = cfg->Backup.Keep;
  // Set before the thread exists; set afterwards, it could overwrite the false a quick Run had
  // already stored and block all later backups.
  running_.store(true);
  try {
    thread_ = std::thread([this, job] { Run(job); });
  } catch (...) {
    running_.store(false);
    return refuse("Backup refused: no thread for it");
  }
  return true;
}

void TKivBackupRunner::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_.store(true);
  if (thread_.joinable()) thread_.join();
  // Lowered only after the join, so the old backup sees the cancel and a later one does not start
  // cancelled.
  cancel_.store(false);
}

// Static because the engine takes a plain function pointer; Run passes `this` along, and it comes
// back as `self`.
std::int32_t TKivBackupRunner::Cancelled(void* self) {
  return static_cast<TKivBackupRunner*>(self)->cancel_.load() ? 1 : 0;
}

void TKivBackupRunner::Run(const Job& job) {
  std::int32_t result = -1;
  std::string name;
  char message[1024] = {};
  try {
    const std::time_t now = kiv::sys::Api().time(nullptr);
    const int first = FirstAttempt(job.dir, now);
    // Starting at -1 lets the loop begin. Only -1, a name that could not be used, leads to another
    // attempt; every other result ends the loop.
    for (int attempt = first; attempt < first + kNameAttempts && result == -1; ++attempt) {
      name = BackupName(now, attempt);
      message[0] = 0;
      result = backup_(job.source.c_str(), (job.dir + "/" + name).c_str(), 0, Cancelled, this,
                       message, sizeof message);
    }
    if (result == 1) {
      const int removed = Prune(job.dir, job.keep, name);
      Log("Backup = Success : " + std::string(message) +
          (removed > 0 ? "; " + std::to_string(removed) + " older removed" : ""));
      Answer(job, 'S', name);
    } else {
      Log("Backup = Fail : " + std::string(message));
      Answer(job, 'E', ClientText(result));
    }
  } catch (...) {
    Answer(job, 'E', "Backup failed");
  }
  running_.store(false);
}

void TKivBackupRunner::Answer(const Job& job, char tag, const std::string& text) {
  TKivRequest record;
  if (!BuildReply(tag, text, &record.Reply, &record.ReplyLength)) return;
  record.Route1 = job.route1;
  record.Route2 = job.route2;
  record.Type = job.type;
  TKivCollection* registry = RunningRegistry();
  TKivWQ* wq = registry != nullptr ? registry->WQ() : nullptr;
  try {
    // Only a reply that was sent counts in the metrics, timed from when the request was queued.
    if (wq != nullptr && wq->SendReply(&record) > 0) {
      kiv::metrics::NoteAnswer(kiv::metrics::RequestClass::kBackup, tag == 'S', job.queued_ns);
    }
  } catch (...) {
    // Out of memory for a log line: the reply is lost.
  }
  // Reached after the catch as well, so the block is released even when sending throws.
  KivFree(record.Reply);
  record.Reply = nullptr;
}

void TKivBackupRunner::Log(const std::string& text) {
  TKivCollection* registry = RunningRegistry();
  TKivMessager* log = registry != nullptr ? registry->SrvLog() : nullptr;
  if (log != nullptr) log->Write(text);
}
