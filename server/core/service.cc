#include "server/core/service.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "shared/sys.h"

namespace kiv {

namespace {

constexpr char kWindowModule[] = "kiv5window.so";
constexpr char kWindowEntry[] = "KivWindowMain";
using WindowEntry = int (*)(int argc, char** argv);

}  // namespace

bool SelectConfigDir(const std::string& dir, std::string* error) {
  std::string value;
  if (!dir.empty()) {
    if (!kiv::sys::IsDirectory(dir)) {
      *error = "the configuration directory \"" + dir + "\" does not exist";
      return false;
    }
    value = kiv::sys::RealPath(dir);
    if (value.empty()) {
      *error = "the configuration directory \"" + dir + "\" cannot be resolved";
      return false;
    }
  }
  if (kiv::sys::Api().setenv(kiv::sys::kConfigDirVariable, value.c_str(), 1) != 0) {
    *error =
        std::string("the environment variable ") + kiv::sys::kConfigDirVariable + " cannot be set";
    return false;
  }
  return true;
}

bool NotifyServiceManager(std::string_view state) {
  const char* name = kiv::sys::Api().getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  const std::size_t length = std::strlen(name);
  struct sockaddr_un address {};
  // A path, or an abstract name written with a leading "@" that stands for the zero byte.
  if ((name[0] != '/' && name[0] != '@') || length < 2 || length >= sizeof address.sun_path) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = 0;
  const socklen_t address_length =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);

  int fd = kiv::sys::Api().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent =
      kiv::sys::Api().sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const struct sockaddr*>(&address), address_length);
  kiv::sys::Api().close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::vector<std::string> WindowModuleCandidates() {
  const std::string dir = kiv::sys::ProgramDir();
  const std::string installed =
      std::filesystem::path(dir + "../lib/kiv5/" + kWindowModule).lexically_normal().string();
  return {dir + kWindowModule, installed};
}

int RunWindowModule(int argc, char** argv) {
  std::string path;
  for (const std::string& candidate : WindowModuleCandidates()) {
    if (kiv::sys::FileExists(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    const std::vector<std::string> candidates = WindowModuleCandidates();
    std::fprintf(stderr,
                 "kiv5: the window is not installed (no %s in %s or %s; Debian package "
                 "kiv5-window); start \"kiv5 --headless\" to run the server without its "
                 "window\n",
                 kWindowModule, kiv::sys::DirName(candidates[0]).c_str(),
                 kiv::sys::DirName(candidates[1]).c_str());
    return 2;
  }
  // The module and Qt stay loaded until the process ends: nothing is gained by unloading a
  // toolkit on the way out, and its clean-up belongs to the end of the process.
  void* handle = kiv::sys::Api().dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr,
                 "kiv5: the window module %s cannot be loaded (%s); start \"kiv5 --headless\" "
                 "to run the server without its window\n",
                 path.c_str(), why != nullptr ? why : "unknown reason");
    return 2;
  }
  auto entry = reinterpret_cast<WindowEntry>(kiv::sys::Api().dlsym(handle, kWindowEntry));
  if (entry == nullptr) {
    std::fprintf(stderr,
                 "kiv5: the window module %s lacks its entry %s; start \"kiv5 --headless\" to "
                 "run the server without its window\n",
                 path.c_str(), kWindowEntry);
    return 2;
  }
  return entry(argc, argv);
}

}  // namespace kiv
