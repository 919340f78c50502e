// Until the dialect's translator exists, texts pass to SQLite as they are.
#include "dblib/jet/jet.h"

#include <sqlite3.h>

namespace jet {

Translation Translate(sqlite3*, std::string_view text) {
  Translation t;
  t.ok = true;
  t.sql = std::string(text);
  return t;
}

int RegisterFunctions(sqlite3*) { return SQLITE_OK; }

}  // namespace jet
