// The installed server as a service runs it: the FHS layout installed into a temporary prefix,
// `kiv5 --headless --config <prefix>/etc/kiv5` started with "/" as its working directory and a
// notification socket in NOTIFY_SOCKET, serving a real client over TCP on loopback. What it
// writes goes to <prefix>/var only; SIGHUP after the logs were moved away sends the following
// lines to new files and loses none; a start that does not reach "Ready" ends the program with
// its reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "client/kiv_client.h"
#include "shared/ini_file.h"
#include "tests/service/installed.h"
#include "tests/support/crlf_lines.h"

namespace {

namespace fs = std::filesystem;
using kivtest::CrLfLines;
using kivtest::ReadAll;
using kivtest::TempDir;

class InstalledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(prefix_.path().empty());
    kivtest::CommandResult r = kivtest::InstallFhs(prefix_.path());
    ASSERT_EQ(r.status, 0) << r.output;
    // A free port, learnt from a port file in the data directory; the user protocol on.
    Set("netlnk2.ini", "Listen", "Port", "0");
    Set("netlnk2.ini", "Listen", "PortFile", Var("lib/kiv5/port"));
    Set("kiv5.ini", "Sets", "SaveUserLog", "2");
    // The administrator's first step: the demo database as the service's database.
    if (!fs::exists(prefix_.File("share/kiv5/kiv5demo.db")))
      GTEST_SKIP() << "the build made no demo database (no sqlite3 shell)";
    fs::copy_file(prefix_.File("share/kiv5/kiv5demo.db"), Var("lib/kiv5/kiv5.db"));
  }

  std::string Var(const std::string& name) const { return prefix_.File("var/" + name); }
  std::string Log(const std::string& name) const { return ReadAll(Var("log/kiv5/" + name)); }
  std::string Config() const { return prefix_.File("etc/kiv5"); }

  void Set(const std::string& file, const char* section, const char* key,
           const std::string& value) {
    kiv::IniFile ini(Config() + "/" + file);
    ASSERT_TRUE(ini.Load()) << file;
    ini.WriteString(section, key, value);
    ASSERT_TRUE(ini.Save()) << file;
  }

  // Starts the server and waits for its notification that it is ready and for its port.
  void Start() {
    ASSERT_TRUE(notify_.ok());
    ASSERT_TRUE(kiv5_.Spawn({"--headless", "--config", Config()}, {notify_.Env()}));
    ASSERT_EQ(notify_.Next(), "READY=1\nSTATUS=Ready") << Diagnostics();
    std::string port = ReadAll(Var("lib/kiv5/port"));
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(client_.Connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), &error_))
        << error_.text;
  }

  // The reply of `text`, as the client decodes it.
  kiv::client::Reply Query(const std::string& text) {
    kiv::client::Result result;
    EXPECT_TRUE(client_.Query(text, &result, &error_)) << error_.text;
    return result.reply;
  }

  std::string Diagnostics() const {
    return "stdout:\n" + ReadAll(kiv5_.Stdout()) + "\nstderr:\n" + ReadAll(kiv5_.Stderr()) +
           "\nserver log:\n" + Log("kiv5.log") + "\nerror log:\n" + Log("kiv5err.log");
  }

  TempDir prefix_;
  TempDir outside_;  // standard output and error, and the notification socket
  kivtest::NotifySocket notify_{outside_.path()};
  kivtest::InstalledKiv5 kiv5_{prefix_.File("bin/kiv5"), outside_.path()};
  kiv::client::KivClient client_{10000};
  kiv::client::CallError error_;
};

// Every file under `dir` with its size and modification time.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string what = e.is_regular_file() ? std::to_string(e.file_size()) : "dir";
    what += " " + std::to_string(e.last_write_time().time_since_epoch().count());
    files[e.path().string()] = what;
  }
  return files;
}

bool IsTableWithRows(const kiv::client::Reply& reply, std::size_t rows) {
  const auto* table = std::get_if<kiv::client::Table>(&reply);
  return table != nullptr && table->rows.size() == rows;
}

TEST_F(InstalledServer, ServesAClientAndWritesOnlyIntoVar) {
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const char* dir : {"bin", "lib", "etc", "share"}) before[dir] = Snapshot(prefix_.File(dir));

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ReadAll(kiv5_.Stdout()), "Ready\n");
  kiv::client::Result info;
  ASSERT_TRUE(client_.Info(&info, &error_)) << error_.text;
  // comments/DB is empty in the installed kiv5.ini: clients learn the database's path.
  EXPECT_EQ(info.info.description, Var("lib/kiv5/kiv5.db"));
  EXPECT_TRUE(IsTableWithRows(Query("select * from param"), 3));
  EXPECT_EQ(Query("update param set value = 'USD' where name = 'currency'"),
            kiv::client::Reply(kiv::client::Message{"All Ok"}));
  // A failing read leaves its entry in the engine's log, which kivdao.ini (read from the
  // configuration directory, like netlnk2.ini) names by an absolute path.
  EXPECT_TRUE(std::holds_alternative<kiv::client::ErrorReply>(Query("select * from nowhere")));

  ASSERT_TRUE(kiv5_.Signal(SIGTERM));
  EXPECT_EQ(notify_.Next(), "STOPPING=1");
  EXPECT_EQ(kiv5_.Wait(), 0) << Diagnostics();

  for (const char* dir : {"bin", "lib", "etc", "share"}) {
    EXPECT_EQ(Snapshot(prefix_.File(dir)), before[dir]) << dir;
  }
  // The logs named by absolute paths in the configuration received the lines.
  std::vector<std::string> log = CrLfLines(Log("kiv5.log"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front().rfind("*** KIV start ", 0), 0u);
  EXPECT_EQ(log[log.size() - 2].rfind("*** KIV down ", 0), 0u);
  EXPECT_NE(Log("kiv5user.log").find("update param set value = 'USD'"), std::string::npos);
  EXPECT_NE(Log("netlnk2.log").find("Listening on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(Log("daomsg.log").find("select * from nowhere"), std::string::npos);
  EXPECT_TRUE(fs::exists(Var("lib/kiv5/kiv5.db")));
}

// logrotate moves the files and sends SIGHUP: the server goes on serving, re-reads the log
// levels, and every line lands in the old file or in the new one.
TEST_F(InstalledServer, SighupAfterTheLogsWereMovedLosesNoLine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(IsTableWithRows(Query("select * from param"), 3));
  for (const char* name : {"kiv5.log", "kiv5user.log", "netlnk2.log"}) {
    fs::rename(Var(std::string("log/kiv5/") + name), Var(std::string("log/kiv5/") + name + ".1"));
  }
  // From now on, the user protocol has the data changes only.
  Set("kiv5.ini", "Sets", "SaveUserLog", "1");

  ASSERT_TRUE(kiv5_.Signal(SIGHUP));
  EXPECT_EQ(notify_.Next(), "RELOADING=1");
  EXPECT_EQ(notify_.Next(), "READY=1\nSTATUS=Ready");
  ASSERT_TRUE(kivtest::WaitUntil([&] { return !Log("kiv5.log").empty(); })) << Diagnostics();
  EXPECT_TRUE(IsTableWithRows(Query("select name from param where name = 'version'"), 1));
  EXPECT_EQ(Query("update param set value = 'USD' where name = 'currency'"),
            kiv::client::Reply(kiv::client::Message{"All Ok"}));
  ASSERT_TRUE(kiv5_.Signal(SIGTERM));
  EXPECT_EQ(kiv5_.Wait(), 0) << Diagnostics();

  const std::vector<std::string> old_log = CrLfLines(Log("kiv5.log.1"));
  const std::vector<std::string> new_log = CrLfLines(Log("kiv5.log"));
  ASSERT_FALSE(old_log.empty());
  ASSERT_FALSE(new_log.empty());
  EXPECT_EQ(old_log.front().rfind("*** KIV start ", 0), 0u);
  EXPECT_NE(Log("kiv5.log.1").find("select * from param"), std::string::npos);
  EXPECT_EQ(Log("kiv5.log.1").find("KIV reload"), std::string::npos);
  // The new file begins with the one line of the reload, with the levels now in force.
  EXPECT_TRUE(new_log.front().rfind("*** KIV reload ", 0) == 0 &&
              new_log.front().find(" SaveLog=1 SaveUserLog=1 SaveLogError=1 SuppressMsg=1") !=
                  std::string::npos)
      << new_log.front();
  EXPECT_NE(Log("kiv5.log").find("select name from param"), std::string::npos);
  EXPECT_EQ(new_log[new_log.size() - 2].rfind("*** KIV down ", 0), 0u);

  EXPECT_NE(Log("kiv5user.log.1").find("select * from param"), std::string::npos);
  EXPECT_EQ(Log("kiv5user.log").find("select name from param"), std::string::npos);
  EXPECT_NE(Log("kiv5user.log").find("update param set value = 'USD'"), std::string::npos);
  EXPECT_NE(Log("netlnk2.log.1").find("Listening on"), std::string::npos);
  EXPECT_NE(Log("netlnk2.log").find("Transport closed"), std::string::npos);
}

struct FailedStart {
  const char* name;
  const char* section;
  const char* key;
  const char* value;  // "@" stands for <prefix>/lib/kiv5/
  const char* state;
  int status;
  const char* reason;  // a part of the line on standard error
};

std::ostream& operator<<(std::ostream& out, const FailedStart& c) { return out << c.name; }

class FailedStartTest : public InstalledServer,
                        public ::testing::WithParamInterface<FailedStart> {};

// A start that does not reach "Ready" is shut down at once and ends the program with its own
// status and its reason on standard error; systemd is never told "READY=1".
TEST_P(FailedStartTest, EndsWithTheReason) {
  const FailedStart& c = GetParam();
  std::string value = c.value;
  if (!value.empty() && value.front() == '@') value = prefix_.File("lib/kiv5/") + value.substr(1);
  Set("kiv5.ini", c.section, c.key, value);
  ASSERT_TRUE(notify_.ok());
  ASSERT_TRUE(kiv5_.Spawn({"--headless", "--config", Config()}, {notify_.Env()}));
  EXPECT_EQ(kiv5_.Wait(), c.status) << Diagnostics();
  EXPECT_EQ(ReadAll(kiv5_.Stdout()), std::string(c.state) + "\n");
  const std::string err = ReadAll(kiv5_.Stderr());
  EXPECT_NE(err.find(std::string("kiv5: the server is \"") + c.state + "\", not \"Ready\": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  EXPECT_EQ(notify_.Next(100), "");
  std::vector<std::string> log = CrLfLines(Log("kiv5.log"));
  ASSERT_GE(log.size(), 2u) << Diagnostics();
  EXPECT_EQ(log[log.size() - 2].rfind("*** KIV down ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStartTest,
    ::testing::Values(FailedStart{"EngineLibraryMissing", "Files", "DBLib", "@missing.so",
                                  "Not ready", 3,
                                  "error 210: The database engine library could not be loaded"},
                      FailedStart{"TransportLibraryMissing", "Files", "Trpt", "@missing.so",
                                  "Only test", 4, "error 110: "},
                      FailedStart{"NetworkSwitchedOff", "Sets", "Net", "0", "Only test", 4,
                                  "the network is switched off (Net=0"}),
    [](const ::testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

// The headless program needs no Qt: neither the installed kiv5 nor the build's links it, and
// without the window module the program says what to install instead of failing to start.
TEST_F(InstalledServer, HeadlessProgramNeedsNoQt) {
  if (!kivtest::HaveProgram("readelf")) GTEST_SKIP() << "readelf is missing";
  for (const std::string& program :
       {prefix_.File("bin/kiv5"), std::string(KIV_BIN_DIR) + "/kiv5"}) {
    kivtest::CommandResult r = kivtest::RunCommand({"readelf", "-d", "-W", program});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(r.output.find("Qt"), std::string::npos) << program << "\n" << r.output;
  }
  ASSERT_TRUE(kiv5_.Spawn({"--config", Config()}));
  EXPECT_EQ(kiv5_.Wait(), 2);
  const std::string err = ReadAll(kiv5_.Stderr());
  EXPECT_NE(err.find("kiv5window.so"), std::string::npos) << err;
  EXPECT_NE(err.find("kiv5-window"), std::string::npos) << err;
  EXPECT_NE(err.find("--headless"), std::string::npos) << err;
}

#ifdef KIV_TEST_HAS_WINDOW
// With the window package installed, kiv5 finds its module in <prefix>/lib/kiv5; without a
// display the module says so.
TEST_F(InstalledServer, WindowModuleIsFoundInTheLibraryFolder) {
  kivtest::CommandResult r = kivtest::InstallFhs(prefix_.path(), true);
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(
      kiv5_.Spawn({"--config", Config()}, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}));
  EXPECT_EQ(kiv5_.Wait(), 2);
  EXPECT_NE(ReadAll(kiv5_.Stderr()).find("kiv5: no display can be opened"), std::string::npos)
      << ReadAll(kiv5_.Stderr());
}
#endif

TEST_F(InstalledServer, MissingConfigurationDirectoryIsAUsageError) {
  ASSERT_TRUE(kiv5_.Spawn({"--headless", "--config", prefix_.File("etc/nowhere")}));
  EXPECT_EQ(kiv5_.Wait(), 2);
  EXPECT_NE(ReadAll(kiv5_.Stderr()).find("does not exist"), std::string::npos);
  EXPECT_FALSE(fs::exists(Var("log/kiv5/kiv5.log")));
}

}  // namespace
