// Kiv5Process: the real kiv5 --headless with the real kivdao.so and netlnk2.so, in a temp
// directory of its own, on a fresh SQLite database made from config/demo.sql, listening on a port
// the system picks (Port=0 and a PortFile). Killed when the object goes. Test support only.
#ifndef KIV_TESTS_CLIENT_KIV5_PROCESS_H_
#define KIV_TESTS_CLIENT_KIV5_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace kivtest {

class Kiv5Process {
 public:
  // True when the build has made the server, its libraries and kivq.
  static bool Built() {
    for (const char* f : {"kiv5", "kivdao.so", "netlnk2.so", "kivq", "kiv5err.ini"}) {
      if (!std::filesystem::exists(std::filesystem::path(KIV_BIN_DIR) / f)) return false;
    }
    return true;
  }

  // `transport` is added to the [Limits] section of netlnk2.ini ("IdleTimeout=1\n"), `settings`
  // to the end of kiv5.ini ("[Replies]\nEngineReason=0\n", "[Status]\nPort=0\n").
  explicit Kiv5Process(const std::string& transport = "", const std::string& settings = "") {
    namespace fs = std::filesystem;
    for (const char* f : {"kiv5", "kivdao.so", "netlnk2.so", "kiv5err.ini", "kivdao.ini"}) {
      fs::path from = fs::path(KIV_BIN_DIR) / f;
      if (fs::exists(from)) fs::copy_file(from, fs::path(dir_.path()) / f);
    }
    WriteAll(dir_.File("kiv5.ini"),
             "[login]\nDB=shop.db\n"
             "[Sets]\nNet=1\nSaveLog=1\nSaveUserLog=2\nSaveLogError=1\nSuppressMsg=1\n"
             "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\nError=kiv5err.ini\n"
             "Log=kiv5.log\nULog=kiv5user.log\nELog=kiv5err.log\n"
             "[comments]\nDB=test shop\n" +
                 settings);
    WriteAll(dir_.File("netlnk2.ini"), "[Listen]\nPort=0\nPortFile=port\n[Limits]\n" + transport);
    sqlite3* db = nullptr;
    if (sqlite3_open(dir_.File("shop.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_exec(db, ReadAll(KIV_SOURCE_DIR "/config/demo.sql").c_str(), nullptr, nullptr,
                   nullptr);
    }
    sqlite3_close(db);
  }
  ~Kiv5Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Kiv5Process(const Kiv5Process&) = delete;
  Kiv5Process& operator=(const Kiv5Process&) = delete;

  // Starts the server and waits until its transport listens; false after 15 s or when it ends.
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string exe = dir_.File("kiv5");
      ::execl(exe.c_str(), exe.c_str(), "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      std::string p = ReadAll(dir_.File("port"));
      if (!p.empty() && p.back() == '\n') {
        port_ = std::stoi(p);
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  std::string Log(const char* name) const { return ReadAll(dir_.File(name)); }
  std::string Diagnostics() const {
    return "server output:\n" + Log("stdout.txt") + "\nserver log:\n" + Log("kiv5.log") +
           "\nerror log:\n" + Log("kiv5err.log") + "\nengine log:\n" + Log("daomsg.log");
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kivtest

#endif  // KIV_TESTS_CLIENT_KIV5_PROCESS_H_
