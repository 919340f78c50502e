// The Debian packages, built by CPack from this build into a temporary folder and looked at with
// dpkg-deb: the files of each package, the configuration files dpkg keeps (conffiles), the
// dependencies dpkg-shlibdeps found (no Qt for the server), the maintainer scripts and the unit.
// Skipped where dpkg-deb or dpkg-shlibdeps is missing. Building both takes some seconds (most
// of it dpkg-shlibdeps), so one test builds them once and looks at everything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/service/installed.h"

namespace {

namespace fs = std::filesystem;
using kivtest::CommandResult;
using kivtest::ReadAll;
using kivtest::RunCommand;
using kivtest::TempDir;

// With one field name, dpkg-deb prints the bare value and a newline, so exact comparisons must
// include "\n". A failed call gives an empty string.
std::string Field(const std::string& deb, const char* name) {
  CommandResult r = RunCommand({"dpkg-deb", "-f", deb, name});
  return r.status == 0 ? r.output : std::string();
}

// One line for each entry, in the style of a tar listing, with the path last and written as
// "./usr/bin/kiv5".
std::string Contents(const std::string& deb) {
  CommandResult r = RunCommand({"dpkg-deb", "-c", deb});
  return r.status == 0 ? r.output : std::string();
}

// The space and "./" in front and the newline behind make the whole path match: "usr/bin/kiv5" is
// not found in "./usr/bin/kiv5x". A directory is listed with a final slash, so its entry needs one
// too.
bool Lists(const std::string& contents, const std::string& entry) {
  return contents.find(" ./" + entry + "\n") != std::string::npos;
}

// Matches <name>_<version>_ at the start of the file name and leaves the architecture open. The
// underscore after the name keeps "kiv5" from matching the "kiv5-window" package. Empty when
// nothing fits.
std::string FindPackage(const std::string& dir, const std::string& name) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(name + "_" KIV_TEST_VERSION "_", 0) == 0 && e.path().extension() == ".deb")
      return e.path().string();
  }
  return std::string();
}

TEST(Package, ServerAndWindowPackages) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps"}) {
    if (!kivtest::HaveProgram(tool))
      GTEST_SKIP() << tool << " is missing (Debian package dpkg-dev)";
  }
  TempDir out;
  // One CPack run writes all packages into this folder; the window block below searches it again.
  CommandResult made = RunCommand({KIV_CPACK_COMMAND, "-G", "DEB", "--config",
                                   KIV_BUILD_DIR "/CPackConfig.cmake", "-B", out.path()});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string server = FindPackage(out.path(), "kiv5");
  ASSERT_FALSE(server.empty()) << made.output;

  {
    SCOPED_TRACE("kiv5");
    EXPECT_EQ(Field(server, "Package"), "kiv5\n");
    const std::string depends = Field(server, "Depends");
    EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libsqlite3-0"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    // An empty field would pass this check too; the three finds above rule that out.
    EXPECT_EQ(depends.find("qt"), std::string::npos) << depends;
    const std::string contents = Contents(server);
    // The two entries ending in a slash are directories, which the package must bring along
    // itself.
    for (const char* entry :
         {"usr/bin/kiv5", "usr/bin/kivq", "usr/lib/kiv5/kivdao.so", "usr/lib/kiv5/netlnk2.so",
          "etc/kiv5/kiv5.ini", "etc/kiv5/kiv5err.ini", "etc/kiv5/kivdao.ini",
          "etc/kiv5/netlnk2.ini", "etc/logrotate.d/kiv5", "usr/lib/systemd/system/kiv5.service",
          "usr/share/kiv5/kiv5demo.db", "usr/share/kiv5/demo.sql",
          "usr/share/doc/kiv5/operations.md", "var/lib/kiv5/", "var/log/kiv5/"}) {
      EXPECT_TRUE(Lists(contents, entry)) << entry << "\n" << contents;
    }
    EXPECT_EQ(contents.find("kiv5window.so"), std::string::npos);
    EXPECT_EQ(contents.find("kivbench"), std::string::npos);

    // Given a control file's name, -I prints that file. The comparison is exact, so an extra,
    // missing or reordered entry fails.
    CommandResult conffiles = RunCommand({"dpkg-deb", "-I", server, "conffiles"});
    EXPECT_EQ(conffiles.output,
              "/etc/kiv5/kiv5.ini\n/etc/kiv5/kiv5err.ini\n/etc/kiv5/kivdao.ini\n"
              "/etc/kiv5/netlnk2.ini\n/etc/logrotate.d/kiv5\n");
    TempDir control;
    ASSERT_EQ(RunCommand({"dpkg-deb", "-e", server, control.File("DEBIAN")}).status, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
      const fs::path path = control.File(std::string("DEBIAN/") + script);
      ASSERT_TRUE(fs::exists(path)) << script;
      EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
      // With -n the shell only parses the script, so nothing is changed on the machine running the
      // test.
      EXPECT_EQ(RunCommand({"sh", "-n", path.string()}).status, 0) << script;
    }
    EXPECT_NE(ReadAll(control.File("DEBIAN/postinst")).find("adduser --quiet --system"),
              std::string::npos);

    TempDir root;
    // Unpacks the files without installing: no maintainer script runs.
    ASSERT_EQ(RunCommand({"dpkg-deb", "-x", server, root.path()}).status, 0);
    const std::string unit = ReadAll(root.File("usr/lib/systemd/system/kiv5.service"));
    // The newline ends each value, so "User=kiv5" cannot match a longer name. ProtectSystem=strict
    // makes nearly the whole file system read-only for the service, so ReadWritePaths must cover
    // the folders of the database and the log that kiv5.ini names below.
    for (const char* line :
         {"Type=notify\n", "ExecStart=/usr/bin/kiv5 --headless --config /etc/kiv5\n", "User=kiv5\n",
          "Restart=on-failure\n", "ProtectSystem=strict\n",
          "ReadWritePaths=/var/lib/kiv5 /var/log/kiv5\n", "NoNewPrivileges=yes\n",
          "PrivateTmp=yes\n", "ProtectHome=yes\n"}) {
      EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    }
    const std::string ini = ReadAll(root.File("etc/kiv5/kiv5.ini"));
    // Newlines on both sides pin the complete line, so a commented-out or longer setting does not
    // count.
    EXPECT_NE(ini.find("\nDB=/var/lib/kiv5/kiv5.db\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nDBLib=/usr/lib/kiv5/kivdao.so\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nLog=/var/log/kiv5/kiv5.log\n"), std::string::npos) << ini;
    if (kivtest::HaveProgram("readelf")) {
      // A program with its debug information left in would list a .debug_info section; -W keeps
      // long lines unbroken.
      CommandResult sections = RunCommand({"readelf", "-S", "-W", root.File("usr/bin/kiv5")});
      EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos);
    }
  }

#ifdef KIV_TEST_HAS_WINDOW
  {
    SCOPED_TRACE("kiv5-window");
    const std::string window = FindPackage(out.path(), "kiv5-window");
    ASSERT_FALSE(window.empty()) << made.output;
    const std::string depends = Field(window, "Depends");
    // The exact version ties the window module to the server package built with it.
    EXPECT_NE(depends.find("kiv5 (= " KIV_TEST_VERSION ")"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libqt6widgets6"), std::string::npos) << depends;
    const std::string contents = Contents(window);
    EXPECT_TRUE(Lists(contents, "usr/lib/kiv5/kiv5window.so")) << contents;
    // The program itself comes from the kiv5 package; this one adds only the module.
    EXPECT_EQ(contents.find("usr/bin/"), std::string::npos) << contents;
  }
#endif
}

}  // namespace
