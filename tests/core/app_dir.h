// AppDirTest: a fixture whose program appears to lie in a fresh temporary directory, so that the
// configuration, the catalogue and the logs of the code under test are that directory's files.
#ifndef KIV_TESTS_CORE_APP_DIR_H_
#define KIV_TESTS_CORE_APP_DIR_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/sys.h"
#include "tests/support/crlf_lines.h"
#include "tests/support/fake_program.h"
#include "tests/support/temp_dir.h"

namespace kivtest {

class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    FakeProgramAt(dir_.File("kiv5"));
  }

  // The program's directory, with its trailing "/".
  std::string AppDir() const { return dir_.path() + "/"; }
  void WriteIni(const std::string& text) const { WriteAll(dir_.File("kiv5.ini"), text); }

  TempDir dir_;
  kiv::sys::ScopedSysOverride override_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_CORE_APP_DIR_H_
