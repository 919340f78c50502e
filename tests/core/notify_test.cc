// The pieces of kiv5 that a service manager sees, without starting a server: the notification
// datagram (to a socket path and to an abstract name) and the choice of the configuration
// directory handed to the libraries.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "server/core/service.h"
#include "shared/sys.h"
#include "tests/support/temp_dir.h"

namespace {

// The fake environment of these cases: one value per name.
std::string g_notify_socket;
std::string g_set_name;
std::string g_set_value;
const char* FakeGetenv(const char* name) {
  if (std::string(name) == "NOTIFY_SOCKET")
    return g_notify_socket.empty() ? nullptr : g_notify_socket.c_str();
  return kiv::sys::RealApi().getenv(name);
}
int FakeSetenv(const char* name, const char* value, int) {
  g_set_name = name;
  g_set_value = value;
  return 0;
}

// A datagram socket bound to `address` (a path, or an abstract name after a zero byte).
class Receiver {
 public:
  Receiver(const std::string& name, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size() +
                                              (abstract ? 1 : 0));
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&a), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string Next() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::string();
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::sys::Api().getenv = FakeGetenv;
    kiv::sys::Api().setenv = FakeSetenv;
    g_notify_socket.clear();
    g_set_name.clear();
    g_set_value = "unset";
  }
  kiv::sys::ScopedSysOverride override_;
  kivtest::TempDir dir_;
};

TEST_F(NotifyTest, SendsToAPathAndToAnAbstractName) {
  Receiver by_path(dir_.File("notify"), false);
  ASSERT_TRUE(by_path.ok());
  g_notify_socket = dir_.File("notify");
  EXPECT_TRUE(kiv::NotifyServiceManager("READY=1"));
  EXPECT_EQ(by_path.Next(), "READY=1");

  const std::string name = "kivt-notify-" + std::to_string(::getpid());
  Receiver abstract(name, true);
  ASSERT_TRUE(abstract.ok());
  g_notify_socket = "@" + name;
  EXPECT_TRUE(kiv::NotifyServiceManager("STOPPING=1"));
  EXPECT_EQ(abstract.Next(), "STOPPING=1");
}

// Without a manager, or with a socket that is not there, nothing is sent and the server runs on.
TEST_F(NotifyTest, NoManagerIsNoFailure) {
  EXPECT_FALSE(kiv::NotifyServiceManager("READY=1"));
  for (const std::string& bad : {dir_.File("none"), std::string("relative"), std::string("@")}) {
    g_notify_socket = bad;
    EXPECT_FALSE(kiv::NotifyServiceManager("READY=1")) << bad;
  }
}

TEST_F(NotifyTest, ConfigurationDirectoryIsMadeAbsoluteOrRefused) {
  std::string error;
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ::mkdir(dir_.File("etc").c_str(), 0755);
  EXPECT_TRUE(kiv::SelectConfigDir("etc/../etc", &error)) << error;
  EXPECT_EQ(g_set_name, kiv::sys::kConfigDirVariable);
  EXPECT_EQ(g_set_value, kiv::sys::RealPath(dir_.File("etc")));
  // No --config: the variable is emptied, so a value from the environment counts for nobody.
  EXPECT_TRUE(kiv::SelectConfigDir("", &error));
  EXPECT_EQ(g_set_value, "");
  g_set_value = "unchanged";
  EXPECT_FALSE(kiv::SelectConfigDir(dir_.File("missing"), &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos);
  kivtest::WriteAll(dir_.File("file"), "x");
  EXPECT_FALSE(kiv::SelectConfigDir(dir_.File("file"), &error));
  EXPECT_EQ(g_set_value, "unchanged");
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
