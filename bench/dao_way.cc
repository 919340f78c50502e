/*
 * Runs database requests inside the benchmark process by calling five functions of a library
 * loaded at run time. MakeDaoWay resolves the functions, and DaoWay hands a copy of the pointers
 * to each session it opens. Send only queues an operation; Receive does all the work, opening the
 * database, making the one call the workload needs and closing it again. A latency measured from
 * Send to Receive therefore includes the open and the close.
 */
#include <unistd.h>

#include <cstdint>
#include <deque>

#include "bench/ways.h"
#include "shared/sql_res.h"
#include "shared/sys.h"

namespace kivbench {

namespace {

// The entries of kivdao.so as the server's data worker calls them.
using InitFn = std::int32_t (*)(const char* path, std::int32_t create);
using FreeFn = void (*)();
using ReadFn = bool (*)(const char* data, std::int32_t length, SqlResTable** table);
using EditFn = bool (*)(const char* data, std::int32_t length);

struct DaoEntries {
  InitFn init = nullptr;
  FreeFn free = nullptr;
  ReadFn read = nullptr;
  EditFn edit = nullptr;
  EditFn script = nullptr;
};

// Bytes a reply would carry for the set's rows: per row one lead byte per value and the data.
std::uint64_t RowBytes(const SqlResTable* t) {
  std::uint64_t n = 0;
  for (const SqlResNode* link = t->Head; link != nullptr; link = link->Next) {
    const SqlResRow* row = link->Row;
    if (row == nullptr) continue;
    // A null value still costs its lead byte: a row with Count 3 and sizes 4, null and 10 adds 3 +
    // 14 = 17.
    n += static_cast<std::uint64_t>(row->Count);
    for (int i = 0; i < row->Count; ++i) {
      if (row->Values != nullptr && row->Values[i] != nullptr) {
        n += static_cast<std::uint64_t>(row->Values[i]->Size);
      }
    }
  }
  return n;
}

class DaoSession : public Session {
 public:
  DaoSession(const DaoEntries& e, const DaoSettings& s) : e_(e), s_(s) {}

  bool Send(const Op& op, std::string*) override {
    pending_.push_back(op);
    return true;
  }

  bool Receive(Reply* reply, std::string* error) override {
    if (pending_.empty()) {
      *error = "nothing was sent";
      return false;
    }
    const Op op = pending_.front();
    // Taken off the queue before the call, so a failed operation is not tried again and later
    // replies still match their requests.
    pending_.pop_front();
    // The data worker's road: open, one entry, release the set, close. A failure that leaves
    // an entry as an exception counts as that call's failure, as in the server.
    std::int32_t opened = 0;
    try {
      opened = e_.init(s_.db.c_str(), 1);
    } catch (...) {
      opened = 0;
    }
    // Only 1 counts as opened. Any other value, or an exception, becomes an error reply, and no
    // engine call is made.
    if (opened != 1) {
      reply->ok = false;
      reply->error = "_InitDBDAO returned " + std::to_string(opened);
    } else {
      std::string text = DaoText(op, s_.rows);
      // The closing zero is part of what the entry receives and is counted in the length: a text
      // of 20 characters is passed with length 21.
      text.push_back('\0');
      const auto len = static_cast<std::int32_t>(text.size());
      bool ok = false;
      try {
        switch (DaoEntryFor(op.workload)) {
          case DaoEntry::kRead: {
            SqlResTable* set = nullptr;
            ok = e_.read(text.data(), len, &set);
            if (ok && set != nullptr) reply->bytes += RowBytes(set);
            // The set is counted and released only after a true return; otherwise the pointer is
            // ignored and null is passed here.
            FreeSqlResTable(ok ? set : nullptr);
            break;
          }
          case DaoEntry::kEdit:
            ok = e_.edit(text.data(), len);
            break;
          case DaoEntry::kScript:
            ok = e_.script(text.data(), len);
            break;
          // Counts as a success without calling the engine. Supports() reports such workloads as
          // unsupported, so RunPhase drops them from its mix.
          case DaoEntry::kNone:
            ok = true;
            break;
        }
      } catch (...) {
        ok = false;
      }
      if (!ok) {
        reply->ok = false;
        reply->error = "the engine library reported failure (see daomsg.log)";
      }
    }
    // Runs after a failed open too. An exception from the close is swallowed and leaves the reply
    // as it was.
    try {
      e_.free();
    } catch (...) {
    }
    // True even for an error reply: the session goes on, and the driver counts the error instead
    // of ending the thread.
    return true;
  }

 private:
  DaoEntries e_;
  DaoSettings s_;
  std::deque<Op> pending_;
};

class DaoWay : public Way {
 public:
  DaoWay(kiv::sys::Library lib, const DaoEntries& e, const DaoSettings& s)
      : lib_(std::move(lib)), e_(e), s_(s) {}
  std::string Name() const override { return "kivdao"; }
  bool Supports(Workload w) const override { return DaoEntryFor(w) != DaoEntry::kNone; }
  // The entries pass no handle from open to close, so nothing in the calls tells two sessions
  // apart. RunPhase clamps its settings to these limits.
  int MaxConnections() const override { return 1; }
  int MaxDepth() const override { return 1; }
  long ResidentKb() const override { return VmRssKb(::getpid()); }
  double CpuSeconds() const override { return ProcessCpuSeconds(::getpid()); }
  std::unique_ptr<Session> Connect(std::string*) override {
    return std::make_unique<DaoSession>(e_, s_);
  }

 private:
  // Held as long as the way lives, because the pointers in e_ and in each session's copy were
  // looked up in it.
  kiv::sys::Library lib_;
  DaoEntries e_;
  DaoSettings s_;
};

}  // namespace

std::unique_ptr<Way> MakeDaoWay(const DaoSettings& settings, std::string* error) {
  kiv::sys::Library lib;
  if (!lib.Open(settings.library)) {
    *error = "cannot load " + settings.library + ": " + lib.Error();
    return nullptr;
  }
  DaoEntries e;
  e.init = reinterpret_cast<InitFn>(lib.Symbol("_InitDBDAO"));
  e.free = reinterpret_cast<FreeFn>(lib.Symbol("_FreeDBDAO"));
  e.read = reinterpret_cast<ReadFn>(lib.Symbol("_ReadDate"));
  e.edit = reinterpret_cast<EditFn>(lib.Symbol("_EditDate"));
  e.script = reinterpret_cast<EditFn>(lib.Symbol("_ScrptRun"));
  // Checked once here, so the sessions can call the entries without testing for null.
  if (!e.init || !e.free || !e.read || !e.edit || !e.script) {
    *error = settings.library + " lacks one of the five entries";
    return nullptr;
  }
  return std::make_unique<DaoWay>(std::move(lib), e, settings);
}

}  // namespace kivbench
