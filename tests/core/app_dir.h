// AppDirTest: a fixture whose program appears to lie in a fresh temporary directory, so that the
// configuration, the catalogue and the logs of the code under test are that directory's files.
#ifndef KIV_TESTS_CORE_APP_DIR_H_
#define KIV_TESTS_CORE_APP_DIR_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/sys.h"
#include "tests/support/temp_dir.h"

namespace kivtest {

inline std::string& FakeProgramPathValue() {
  static std::string path;
  return path;
}

inline std::string FakeProgramPath() { return FakeProgramPathValue(); }

class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    FakeProgramPathValue() = dir_.File("kiv5");
    kiv::sys::Api().program_path = FakeProgramPath;
  }

  // The program's directory, with its trailing "/".
  std::string AppDir() const { return dir_.path() + "/"; }
  void WriteIni(const std::string& text) const { WriteAll(dir_.File("kiv5.ini"), text); }

  TempDir dir_;
  kiv::sys::ScopedSysOverride override_;
};

// The file's lines, split at CR LF; a last line without its end is kept as it is.
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace kivtest

#endif  // KIV_TESTS_CORE_APP_DIR_H_
