// FakeProgramAt: makes the code under test believe its program is the file `path`, so that it
// looks for its configuration, catalogue and libraries and writes its logs next to that file.
// Works through the system seam: call it while a kiv::sys::ScopedSysOverride is alive, which
// puts the real entry back. Test support only; one fake path per process at a time.
#ifndef KIV_TESTS_SUPPORT_FAKE_PROGRAM_H_
#define KIV_TESTS_SUPPORT_FAKE_PROGRAM_H_

#include <string>

#include "shared/sys.h"

namespace kivtest {

inline std::string& FakeProgramPathValue() {
  static std::string path;
  return path;
}

inline std::string FakeProgramPath() { return FakeProgramPathValue(); }

inline void FakeProgramAt(const std::string& path) {
  FakeProgramPathValue() = path;
  kiv::sys::Api().program_path = &FakeProgramPath;
}

}  // namespace kivtest

#endif  // KIV_TESTS_SUPPORT_FAKE_PROGRAM_H_
