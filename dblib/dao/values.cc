#include "dblib/dao/values.h"

#include <cstdio>
#include <cstdlib>

namespace dao {

std::string FormatReal(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  if (std::strtod(buf, nullptr) != d) std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

}  // namespace dao
