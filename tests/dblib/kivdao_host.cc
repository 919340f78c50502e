// kivdao_host: a small host program for tests that need kivdao.so in a process of its own, or
// beside a kivdao.ini of their own (the library reads it from the host program's directory, so
// a test copies this program into its temp dir first).
//
//   kivdao_host <database> <command> <text> [<command> <text> ...]
// Commands: open (text: 1 create / 0 not), script, edit, read, default, free, kill (SIGKILL
// itself: a crash right after the previous command returned), failure (prints the kind
// _FailureDBDAO gives), message (text: the buffer size; prints the length _MessageDBDAO returns
// and the text it wrote), changes (prints what _ChangesDBDAO gives), interrupt (text: milliseconds;
// another thread calls _InterruptDBDAO that long after, while the next commands run), chmod (text:
// octal mode, then optionally a path; the database without one), unlink (text: a path, "-" for the
// database), held (text: a path; prints 1 when the process has the file open, also after its
// deletion), ini (writes the text as the kivdao.ini beside the program), noini (removes it), count
// (a read that prints its row count instead of its rows), peak (resets the process's peak resident
// memory), rss (prints "rss <VmRSS> <VmHWM>" in kB). The library is loaded from beside the program
// when a kivdao.so lies there (a copy the test made, for a host run as another user), else from the
// build. Each command prints one line: "<command> <result>", and a read prints its rows after it,
// one line per row, each cell as <lead byte>:<bytes in hex>. A raised failure prints
// "<command> raised <what>". Exit 0.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dblib/kivdao.h"
#include "shared/sql_res.h"

namespace {

// The value in kB of a "Name:   123 kB" line of /proc/self/status; -1 when absent.
long StatusKb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

std::string ProgramDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string beside =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/kivdao.so";
  void* h = dlopen(access(beside.c_str(), R_OK) == 0 ? beside.c_str() : KIV_BIN_DIR "/kivdao.so",
                   RTLD_NOW);
  if (h == nullptr) {
    std::printf("dlopen failed %s\n", dlerror());
    return 3;
  }
  auto init = reinterpret_cast<KivInitDBDAOFn>(dlsym(h, "_InitDBDAO"));
  auto free_db = reinterpret_cast<KivFreeDBDAOFn>(dlsym(h, "_FreeDBDAO"));
  auto script = reinterpret_cast<KivScrptRunFn>(dlsym(h, "_ScrptRun"));
  auto edit = reinterpret_cast<KivEditDateFn>(dlsym(h, "_EditDate"));
  auto read = reinterpret_cast<KivReadDateFn>(dlsym(h, "_ReadDate"));
  auto set_default = reinterpret_cast<KivSetDefaultValueFn>(dlsym(h, "_SetDefaultValue"));
  auto failure = reinterpret_cast<KivFailureDBDAOFn>(dlsym(h, "_FailureDBDAO"));
  auto interrupt = reinterpret_cast<KivInterruptDBDAOFn>(dlsym(h, "_InterruptDBDAO"));
  auto message = reinterpret_cast<KivMessageDBDAOFn>(dlsym(h, "_MessageDBDAO"));
  auto changes = reinterpret_cast<KivChangesDBDAOFn>(dlsym(h, "_ChangesDBDAO"));
  std::vector<std::thread> interrupters;
  std::string db = argv[1];
  for (int k = 2; k + 1 < argc; k += 2) {
    std::string cmd = argv[k];
    std::string text = argv[k + 1];
    std::string z = text + '\0';
    int n = static_cast<int>(z.size());
    try {
      if (cmd == "open") {
        std::printf("open %d\n", init(db.c_str(), text == "1" ? 1 : 0));
      } else if (cmd == "script") {
        std::printf("script %d\n", script(z.data(), n) ? 1 : 0);
      } else if (cmd == "edit") {
        std::printf("edit %d\n", edit(z.data(), n) ? 1 : 0);
      } else if (cmd == "default") {
        std::printf("default %d\n", set_default(text.data(), static_cast<int>(text.size())));
      } else if (cmd == "failure") {
        std::printf("failure %d\n", failure != nullptr ? failure() : -1);
      } else if (cmd == "message") {
        std::vector<char> buffer(static_cast<std::size_t>(std::stoi(text)) + 1, 'X');
        const std::int32_t size = std::stoi(text);
        const std::int32_t length = message(size > 0 ? buffer.data() : nullptr, size);
        std::printf("message %d %s\n", length, size > 0 ? buffer.data() : "-");
      } else if (cmd == "changes") {
        std::printf("changes %lld\n", static_cast<long long>(changes()));
      } else if (cmd == "interrupt") {
        int ms = std::stoi(text);
        interrupters.emplace_back([interrupt, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          if (interrupt != nullptr) interrupt();
        });
        std::printf("interrupt 1\n");
      } else if (cmd == "free") {
        free_db();
        std::printf("free 1\n");
      } else if (cmd == "chmod") {
        std::size_t sp = text.find(' ');
        std::string path = sp == std::string::npos ? db : text.substr(sp + 1);
        mode_t mode = static_cast<mode_t>(std::strtol(text.c_str(), nullptr, 8));
        std::printf("chmod %d\n", ::chmod(path.c_str(), mode) == 0 ? 1 : 0);
      } else if (cmd == "held") {
        int held = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
          if (target == text || target == text + " (deleted)") held = 1;
        }
        std::printf("held %d\n", held);
      } else if (cmd == "unlink") {
        std::printf("unlink %d\n", ::unlink(text == "-" ? db.c_str() : text.c_str()) == 0 ? 1 : 0);
      } else if (cmd == "ini") {
        std::ofstream(ProgramDir() + "kivdao.ini", std::ios::binary | std::ios::trunc) << text;
        std::printf("ini 1\n");
      } else if (cmd == "noini") {
        std::remove((ProgramDir() + "kivdao.ini").c_str());
        std::printf("noini 1\n");
      } else if (cmd == "peak") {
        std::ofstream("/proc/self/clear_refs") << "5";
        std::printf("peak 1\n");
      } else if (cmd == "rss") {
        std::printf("rss %ld %ld\n", StatusKb("VmRSS"), StatusKb("VmHWM"));
      } else if (cmd == "count") {
        SqlResTable* t = nullptr;
        bool ok = read(z.data(), n, &t);
        long rows = 0;
        for (SqlResNode* node = ok ? t->Head : nullptr; node != nullptr; node = node->Next) ++rows;
        FreeSqlResTable(t);
        std::printf("count %d %ld\n", ok ? 1 : 0, rows);
      } else if (cmd == "kill") {
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
      } else if (cmd == "read") {
        SqlResTable* t = nullptr;
        bool ok = read(z.data(), n, &t);
        std::printf("read %d\n", ok ? 1 : 0);
        for (SqlResNode* node = ok ? t->Head : nullptr; node != nullptr; node = node->Next) {
          for (int c = 0; c < node->Row->Count; ++c) {
            SqlResValue* v = node->Row->Values[c];
            std::printf("%s%d:", c ? " " : "", v->Tag);
            for (int b = 0; b < v->Size; ++b) std::printf("%02x", v->Data[b]);
          }
          std::printf("\n");
        }
        FreeSqlResTable(t);
      }
    } catch (const std::exception& e) {
      std::printf("%s raised %s\n", cmd.c_str(), e.what());
    }
    std::fflush(stdout);
  }
  for (auto& t : interrupters) t.join();
  free_db();
  return 0;
}
