// ServerDir: a running server controller in a directory of its own, for the exec and pipeline
// suites. The directory holds kiv5.ini, a test error catalogue, the engine and transport
// libraries (copied in under their deployed names, so that the server loads them by path as in
// production) and the logs. The server's idea of its own program path is pointed at the
// directory through the system seam, so the controller finds everything there.
//
// One controller per process (the server is reached through the global Server); ctest runs
// every test case in a process of its own.
#ifndef KIV_TESTS_STUBS_SERVER_FIXTURE_H_
#define KIV_TESTS_STUBS_SERVER_FIXTURE_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "shared/sys.h"
#include "tests/support/crlf_lines.h"
#include "tests/support/fake_program.h"
#include "tests/support/temp_dir.h"

namespace kivtest {

inline std::string StubDir() { return std::string(KIV_TEST_DIR) + "/stubs/"; }
inline std::string BinDir() { return std::string(KIV_BIN_DIR) + "/"; }
inline bool RealEngineBuilt() { return std::filesystem::exists(BinDir() + "kivdao.so"); }

// Error numbers the server reports; the test catalogue gives each the message "message <n>",
// an identifier "<group>_E<n>" and the group's source text.
inline const std::vector<int>& CatalogueNumbers() {
  static const std::vector<int> numbers = {14,  21,  22,  110, 111, 210, 211, 500, 510,
                                           511, 512, 513, 514, 600, 610, 811, 812, 813,
                                           814, 830, 910, 920, 930, 940, 941};
  return numbers;
}

inline std::string CatalogueGroup(int n) {
  if (n == 110 || n == 111 || n >= 900) return "NET";
  if (n == 210 || n == 211 || (n >= 800 && n < 900)) return "DB";
  return "DW";
}

inline std::string TestCatalogue() {
  std::string cod = "[Cod]\n", error = "[Error]\n";
  for (int n : CatalogueNumbers()) {
    std::string id = CatalogueGroup(n) + "_E" + std::to_string(n);
    cod += std::to_string(n) + "=" + id + "\n";
    error += id + "=message " + std::to_string(n) + "\n";
  }
  return cod + error + "[Group]\nNET=Transport\nDB=Engine library\nDW=Data worker\n";
}

// The line the error log gets for error n.
inline std::string ErrLogLine(int n) {
  static const std::map<std::string, std::string> sources = {
      {"NET", "Transport"}, {"DB", "Engine library"}, {"DW", "Data worker"}};
  std::string group = CatalogueGroup(n);
  return group + "_E" + std::to_string(n) + " " + sources.at(group) + ".message " +
         std::to_string(n);
}

// Error numbers in the order their lines reached the error log ("General Error" lines give 0).
inline std::vector<int> ErrLogCodes(const std::string& text) {
  std::vector<int> codes;
  for (const std::string& line : CrLfLines(text)) {
    std::size_t at = line.rfind(".message ");
    if (line == "General Error.Out of memory") {
      codes.push_back(0);
    } else if (at != std::string::npos) {
      codes.push_back(std::stoi(line.substr(at + 9)));
    }
  }
  return codes;
}

// Matches `lines` against `patterns` one for one. A pattern is taken literally unless it begins
// with "~", in which case the rest is a regular expression over the whole line. Returns an
// empty string when they match, else a description of the first difference.
inline std::string MatchLines(const std::vector<std::string>& lines,
                              const std::vector<std::string>& patterns) {
  std::ostringstream out;
  for (std::size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
    if (i >= lines.size()) {
      out << "line " << i << " missing, expected [" << patterns[i] << "]";
      return out.str();
    }
    if (i >= patterns.size()) {
      out << "line " << i << " [" << lines[i] << "] not expected";
      return out.str();
    }
    const std::string& p = patterns[i];
    bool ok = !p.empty() && p[0] == '~' ? std::regex_match(lines[i], std::regex(p.substr(1)))
                                        : lines[i] == p;
    if (!ok) {
      out << "line " << i << " [" << lines[i] << "] does not match [" << p << "]";
      return out.str();
    }
  }
  return std::string();
}

constexpr char kTimePattern[] = "~\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d";
inline std::string Tick(const std::string& prefix) {
  return "~" + std::regex_replace(prefix, std::regex("[*.]"), "\\$&") + "-?\\d+";
}

// Makes an SQLite database file at `path` with `sql` run on it. False on failure.
inline bool MakeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  char* err = nullptr;
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

// One integer from a query on the database at `path`; -1 on failure.
inline long long QueryInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  long long value = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      value = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

struct ServerSetup {
  std::string engine;     // library copied in as kivdao.so; empty: none
  std::string transport;  // library copied in as netlnk2.so; empty: none
  bool net = true;
  int save_log = 1;
  int save_user_log = 0;
  std::string db_comment;  // [comments] DB; empty: the key is left out
  std::string extra_ini;   // appended to kiv5.ini as it is
  // SQL that makes the database kiv5demo.db in the directory; empty: no database file
  std::string schema = "create table t (a INTEGER, b INTEGER);";
};

class ServerDir {
 public:
  explicit ServerDir(const ServerSetup& setup) : setup_(setup) {
    namespace fs = std::filesystem;
    if (!setup.engine.empty()) fs::copy_file(setup.engine, dir_.File("kivdao.so"));
    if (!setup.transport.empty()) fs::copy_file(setup.transport, dir_.File("netlnk2.so"));
    WriteAll(dir_.File("kiv5err.ini"), TestCatalogue());
    std::string ini = "[login]\nDB=" + db_path() + "\n[Sets]\nNet=" + (setup.net ? "1" : "0") +
                      "\nSaveLog=" + std::to_string(setup.save_log) +
                      "\nSaveUserLog=" + std::to_string(setup.save_user_log) +
                      "\nSaveLogError=1\nSuppressMsg=1\n[Files]\nDBLib=kivdao.so\n"
                      "Trpt=netlnk2.so\nError=kiv5err.ini\nLog=kiv5.log\nULog=kiv5user.log\n"
                      "ELog=kiv5err.log\n";
    if (!setup.db_comment.empty()) ini += "[comments]\nDB=" + setup.db_comment + "\n";
    ini += setup.extra_ini;
    WriteAll(dir_.File("kiv5.ini"), ini);
    if (!setup.schema.empty()) MakeDatabase(db_path(), setup.schema);
    FakeProgramAt(dir_.File("kiv5"));
  }
  ~ServerDir() { Stop(); }

  // Creates the controller, publishes it as Server and starts it. Start's result.
  bool Start() {
    kiv_ = std::make_unique<TKiv>();
    Server.store(kiv_.get());
    return kiv_->Start();
  }
  void Stop() {
    if (kiv_ == nullptr) return;
    kiv_->Stop();
    Server.store(nullptr);
    kiv_.reset();
  }

  TKiv& kiv() { return *kiv_; }
  TKivCollection* registry() { return kiv_ != nullptr ? kiv_->Registry() : nullptr; }
  std::string db_path() const { return dir_.File("kiv5demo.db"); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Log() const { return ReadAll(dir_.File("kiv5.log")); }
  std::string UserLog() const { return ReadAll(dir_.File("kiv5user.log")); }
  std::string ErrLog() const { return ReadAll(dir_.File("kiv5err.log")); }
  std::vector<std::string> LogLines() const { return CrLfLines(Log()); }
  // Truncates the three logs, so a test can look at what one step wrote.
  void ClearLogs() const {
    WriteAll(dir_.File("kiv5.log"), "");
    WriteAll(dir_.File("kiv5user.log"), "");
    WriteAll(dir_.File("kiv5err.log"), "");
  }

 private:
  ServerSetup setup_;
  TempDir dir_;
  kiv::sys::ScopedSysOverride sys_;
  std::unique_ptr<TKiv> kiv_;
};

// The control functions of a stub library, looked up in the copy the server loads (the same
// file, so the same loaded image). Keeps the image loaded while the test runs.
class Stub {
 public:
  explicit Stub(const std::string& path) { lib_.Open(path); }
  bool ok() const { return lib_.IsOpen(); }
  template <typename F>
  F Fn(const char* name) const {
    return reinterpret_cast<F>(lib_.Symbol(name));
  }
  void Set(const char* key, int value) const {
    auto set = Fn<void (*)(const char*, int)>(setter_);
    if (set != nullptr) set(key, value);
  }
  int Get(const char* key) const {
    auto get = Fn<int (*)(const char*)>(getter_);
    return get != nullptr ? get(key) : -999;
  }

 protected:
  Stub(const std::string& path, const char* setter, const char* getter)
      : setter_(setter), getter_(getter) {
    lib_.Open(path);
  }

 private:
  kiv::sys::Library lib_;
  const char* setter_ = "";
  const char* getter_ = "";
};

class EngineStub : public Stub {
 public:
  explicit EngineStub(const std::string& path) : Stub(path, "StubEngineSet", "StubEngineGet") {}
};

struct SentReply {
  std::string bytes;
  std::uint16_t route1 = 0;
  std::uint16_t route2 = 0;
  std::uint8_t type = 0;
  bool after_close = false;
};

class NetStub : public Stub {
 public:
  explicit NetStub(const std::string& path) : Stub(path, "StubNetSet", "StubNetGet") {}

  int Deliver(const std::string& bytes, std::uint16_t r1, std::uint16_t r2, char type) const {
    auto f = Fn<int (*)(const std::uint8_t*, int, std::uint16_t, std::uint16_t, std::uint8_t)>(
        "StubNetDeliver");
    return f(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
             r1, r2, static_cast<std::uint8_t>(type));
  }
  int DeliverRaw(const std::uint8_t* data, int length, char type) const {
    auto f = Fn<int (*)(const std::uint8_t*, int, std::uint16_t, std::uint16_t, std::uint8_t)>(
        "StubNetDeliver");
    return f(data, length, 0, 0, static_cast<std::uint8_t>(type));
  }
  void StartLoad(int threads, int per_thread, const std::string& text, char type) const {
    Fn<void (*)(int, int, const char*, std::uint8_t)>("StubNetStartLoad")(
        threads, per_thread, text.c_str(), static_cast<std::uint8_t>(type));
  }
  void JoinLoad() const { Fn<void (*)()>("StubNetJoinLoad")(); }
  int SentCount() const { return Fn<int (*)()>("StubNetSentCount")(); }
  int WaitSent(int count, int timeout_ms = 20000) const {
    return Fn<int (*)(int, int)>("StubNetWaitSent")(count, timeout_ms);
  }
  std::vector<SentReply> AllSent() const {
    auto f =
        Fn<int (*)(int, std::uint8_t*, int, std::uint16_t*, std::uint16_t*, std::uint8_t*, int*)>(
            "StubNetSent");
    std::vector<SentReply> all;
    for (int i = 0;; ++i) {
      SentReply s;
      int after = 0;
      int n = f(i, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
      if (n < 0) break;
      s.bytes.resize(static_cast<std::size_t>(n));
      f(i, reinterpret_cast<std::uint8_t*>(s.bytes.data()), n, &s.route1, &s.route2, &s.type,
        &after);
      s.after_close = after != 0;
      all.push_back(std::move(s));
    }
    return all;
  }
};

// The request bytes for `text`: the text and its terminating zero, behind an optional 10-byte
// user field.
inline std::string Payload(const std::string& text) { return text + std::string(1, '\0'); }
inline std::string Payload(const std::string& user, const std::string& text) {
  std::string field = user;
  field.resize(10, '\0');
  return field + text + std::string(1, '\0');
}

// The message ('S') or error ('E') reply for `text`.
inline std::string TextReply(char tag, const std::string& text) {
  std::uint32_t n = static_cast<std::uint32_t>(text.size() + 5);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out + tag + text;
}

inline std::string Le32(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out;
}

// The table reply for a header text and row bytes.
inline std::string TableReply(const std::string& header, const std::string& rows, int row_count,
                              int column_count) {
  return Le32(static_cast<std::uint32_t>(header.size() + rows.size() + 17)) + "S" +
         Le32(static_cast<std::uint32_t>(row_count)) +
         Le32(static_cast<std::uint32_t>(column_count)) +
         Le32(static_cast<std::uint32_t>(header.size())) + header + rows;
}

// Waits, bounded, until `done` holds.
template <typename F>
bool WaitFor(F done, int timeout_ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kivtest

#endif  // KIV_TESTS_STUBS_SERVER_FIXTURE_H_
