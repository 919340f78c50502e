// cmake --install of the real build into temporary prefixes, twice, in both layouts: a
// configuration file edited between the two installs is kept (the shipped one lands beside it
// as <name>.new), the ready-to-run folder's database is never replaced, and what only the
// developers use (kivbench, debug information) is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/ini_file.h"
#include "tests/service/installed.h"

namespace {

namespace fs = std::filesystem;
using kivtest::CommandResult;
using kivtest::ReadAll;
using kivtest::TempDir;
using kivtest::WriteAll;

struct Layout {
  const char* name;
  CommandResult (*install)(const std::string& prefix);
  const char* programs;   // folder of kiv5 and kivq, under the prefix
  const char* libraries;  // folder of kivdao.so, netlnk2.so and the window module
  const char* config;     // folder of the ini files
};

CommandResult InstallFhsWithWindow(const std::string& prefix) {
  return kivtest::InstallFhs(prefix, true);
}

std::ostream& operator<<(std::ostream& out, const Layout& l) { return out << l.name; }

class InstallTwice : public ::testing::TestWithParam<Layout> {
 protected:
  std::string Path(const std::string& folder, const std::string& name) const {
    return prefix_.path() + "/" + folder + "/" + name;
  }
  TempDir prefix_;
};

// True when the ELF file at `path` carries DWARF debug information.
bool HasDebugInfo(const std::string& path) {
  CommandResult r = kivtest::RunCommand({"readelf", "-S", "-W", path});
  return r.output.find(".debug_info") != std::string::npos;
}

TEST_P(InstallTwice, KeepsEditedConfiguration) {
  const Layout& layout = GetParam();
  CommandResult first = layout.install(prefix_.path());
  ASSERT_EQ(first.status, 0) << first.output;

  for (const char* program : {"kiv5", "kivq"}) {
    EXPECT_TRUE(fs::exists(Path(layout.programs, program))) << program;
  }
  for (const char* library : {"kivdao.so", "netlnk2.so"}) {
    EXPECT_TRUE(fs::exists(Path(layout.libraries, library))) << library;
  }
#ifdef KIV_TEST_HAS_WINDOW
  EXPECT_TRUE(fs::exists(Path(layout.libraries, "kiv5window.so")));
#endif
  for (const char* file : {"kiv5.ini", "kiv5err.ini", "kivdao.ini", "netlnk2.ini"}) {
    EXPECT_TRUE(fs::exists(Path(layout.config, file))) << file;
  }
  // Nothing of the developers' own.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(prefix_.path())) {
    EXPECT_NE(e.path().filename(), "kivbench") << e.path();
  }
  if (kivtest::HaveProgram("readelf")) {
    EXPECT_FALSE(HasDebugInfo(Path(layout.programs, "kiv5")));
    EXPECT_FALSE(HasDebugInfo(Path(layout.libraries, "kivdao.so")));
  }

  // The administrator edits two files; the third stays as shipped.
  const std::string net_ini = Path(layout.config, "netlnk2.ini");
  const std::string kiv5_ini = Path(layout.config, "kiv5.ini");
  const std::string shipped_net = ReadAll(net_ini);
  const std::string edited_net = shipped_net + "\n; edited\n[Listen]\nPort=7777\n";
  const std::string edited_kiv5 = "[Sets]\nSaveLog=2\n";
  WriteAll(net_ini, edited_net);
  WriteAll(kiv5_ini, edited_kiv5);

  CommandResult second = layout.install(prefix_.path());
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(ReadAll(net_ini), edited_net);
  EXPECT_EQ(ReadAll(kiv5_ini), edited_kiv5);
  EXPECT_EQ(ReadAll(net_ini + ".new"), shipped_net);
  EXPECT_TRUE(fs::exists(kiv5_ini + ".new"));
  EXPECT_FALSE(fs::exists(Path(layout.config, "kivdao.ini.new")));
  EXPECT_NE(second.output.find("Kept: "), std::string::npos) << second.output;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InstallTwice,
    ::testing::Values(Layout{"Portable", kivtest::InstallPortable, "kiv5", "kiv5", "kiv5"},
                      Layout{"Fhs", InstallFhsWithWindow, "bin", "lib/kiv5", "etc/kiv5"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// The ready-to-run folder's database is its live data: an install puts the demo database there
// once and never again.
TEST(InstallPortable, NeverReplacesTheDatabase) {
  TempDir prefix;
  CommandResult first = kivtest::InstallPortable(prefix.path());
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string db = prefix.File("kiv5/kiv5demo.db");
  if (!fs::exists(db)) GTEST_SKIP() << "the build made no demo database (no sqlite3 shell)";
  WriteAll(db, "the operator's data");
  CommandResult second = kivtest::InstallPortable(prefix.path());
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(ReadAll(db), "the operator's data");
  EXPECT_FALSE(fs::exists(db + ".new"));
}

// The installed layout's configuration names the installed files: libraries under the prefix,
// the database, the logs and the catalogue by absolute paths; the unit runs kiv5 with it.
TEST(InstallFhs, ConfigurationNamesTheInstalledFiles) {
  TempDir prefix;
  CommandResult r = kivtest::InstallFhs(prefix.path());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string p = prefix.path();
  kiv::IniFile ini(prefix.File("etc/kiv5/kiv5.ini"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.ReadString("login", "DB", ""), p + "/var/lib/kiv5/kiv5.db");
  EXPECT_EQ(ini.ReadString("Files", "DBLib", ""), p + "/lib/kiv5/kivdao.so");
  EXPECT_EQ(ini.ReadString("Files", "Trpt", ""), p + "/lib/kiv5/netlnk2.so");
  EXPECT_EQ(ini.ReadString("Files", "Error", ""), p + "/etc/kiv5/kiv5err.ini");
  for (const char* key : {"Log", "ULog", "ELog"}) {
    EXPECT_EQ(ini.ReadString("Files", key, "").rfind(p + "/var/log/kiv5/", 0), 0u) << key;
  }
  // Every comment and key of the shipped file is still there.
  EXPECT_EQ(ini.ReadInteger("Sets", "SaveLog", -1), 1);
  EXPECT_NE(ReadAll(prefix.File("etc/kiv5/kiv5.ini")).find("; Server log: 0 none"),
            std::string::npos);

  kiv::IniFile net(prefix.File("etc/kiv5/netlnk2.ini"));
  ASSERT_TRUE(net.Load());
  EXPECT_EQ(net.ReadString("Log", "File", ""), p + "/var/log/kiv5/netlnk2.log");
  kiv::IniFile dao(prefix.File("etc/kiv5/kivdao.ini"));
  ASSERT_TRUE(dao.Load());
  EXPECT_EQ(dao.ReadString("Log", "File", ""), p + "/var/log/kiv5/daomsg.log");
  EXPECT_EQ(dao.ReadString("Engine", "Synchronous", ""), "FULL");

  const std::string unit = ReadAll(prefix.File("lib/systemd/system/kiv5.service"));
  EXPECT_NE(unit.find("ExecStart=" + p + "/bin/kiv5 --headless --config " + p + "/etc/kiv5\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("ReadWritePaths=" + p + "/var/lib/kiv5 " + p + "/var/log/kiv5\n"),
            std::string::npos);
  EXPECT_NE(ReadAll(prefix.File("etc/logrotate.d/kiv5")).find(p + "/var/log/kiv5/*.log {"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(prefix.File("var/lib/kiv5")));
  EXPECT_TRUE(fs::is_directory(prefix.File("var/log/kiv5")));
  EXPECT_TRUE(fs::exists(prefix.File("share/kiv5/demo.sql")));
  EXPECT_TRUE(fs::exists(prefix.File("share/doc/kiv5/operations.md")));
}

// systemd accepts the unit as installed (it checks that the programs it names exist).
TEST(InstallFhs, SystemdAcceptsTheUnit) {
  if (!kivtest::HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
  TempDir prefix;
  CommandResult r = kivtest::InstallFhs(prefix.path());
  ASSERT_EQ(r.status, 0) << r.output;
  CommandResult verify = kivtest::RunCommand(
      {"systemd-analyze", "verify", prefix.File("lib/systemd/system/kiv5.service")});
  EXPECT_EQ(verify.status, 0) << verify.output;
  // A key systemd does not know is only a warning; there must be none.
  EXPECT_EQ(verify.output, "");
}

}  // namespace
