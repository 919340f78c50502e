// KivDaoLib: kivdao.so loaded with dlopen from the ready-to-run directory, the way the server
// loads it, with its exports bound; and helpers that drive them as the server does (texts
// with their terminating zero) and decode result sets and "daomsg.log" for the tests.
#ifndef KIV_TESTS_DBLIB_KIVDAO_LIB_H_
#define KIV_TESTS_DBLIB_KIVDAO_LIB_H_

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dblib/kivdao.h"
#include "shared/sql_res.h"
#include "tests/support/crlf_lines.h"
#include "tests/support/temp_dir.h"

namespace kivtest {

struct KivDaoLib {
  void* handle = nullptr;
  KivInitDBDAOFn init = nullptr;
  KivFreeDBDAOFn free_db = nullptr;
  KivScrptRunFn script = nullptr;
  KivEditDateFn edit = nullptr;
  KivReadDateFn read = nullptr;
  KivSetDefaultValueFn set_default = nullptr;
  KivFailureDBDAOFn failure = nullptr;
  KivInterruptDBDAOFn interrupt = nullptr;

  // The library, loaded once per test process.
  static KivDaoLib& Get() {
    static KivDaoLib lib = [] {
      KivDaoLib l;
      l.handle = dlopen(KIV_BIN_DIR "/kivdao.so", RTLD_NOW);
      if (l.handle == nullptr) return l;
      l.init = reinterpret_cast<KivInitDBDAOFn>(dlsym(l.handle, "_InitDBDAO"));
      l.free_db = reinterpret_cast<KivFreeDBDAOFn>(dlsym(l.handle, "_FreeDBDAO"));
      l.script = reinterpret_cast<KivScrptRunFn>(dlsym(l.handle, "_ScrptRun"));
      l.edit = reinterpret_cast<KivEditDateFn>(dlsym(l.handle, "_EditDate"));
      l.read = reinterpret_cast<KivReadDateFn>(dlsym(l.handle, "_ReadDate"));
      l.set_default = reinterpret_cast<KivSetDefaultValueFn>(dlsym(l.handle, "_SetDefaultValue"));
      l.failure = reinterpret_cast<KivFailureDBDAOFn>(dlsym(l.handle, "_FailureDBDAO"));
      l.interrupt = reinterpret_cast<KivInterruptDBDAOFn>(dlsym(l.handle, "_InterruptDBDAO"));
      return l;
    }();
    return lib;
  }
  bool Complete() const {
    return handle && init && free_db && script && edit && read && set_default && failure &&
           interrupt;
  }
};

// One decoded cell: its lead byte and its bytes.
struct Cell {
  int tag = 0;
  std::string bytes;
  bool operator==(const Cell& o) const { return tag == o.tag && bytes == o.bytes; }
};

inline std::ostream& operator<<(std::ostream& os, const Cell& c) {
  os << "{tag " << c.tag << ", ";
  for (unsigned char ch : c.bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ch >= 32 && ch < 127 ? "%c" : "\\x%02x", ch);
    os << buf;
  }
  return os << "}";
}

struct Column {
  int code = 0;
  int size = 0;
  std::string name;
};

// A result set, decoded.
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
};

inline Table Decode(const SqlResTable* t) {
  Table out;
  for (int i = 0; i < t->Fields->Count; ++i) {
    const SqlResValue* v = t->Fields->Values[i];
    out.columns.push_back({v->Tag, v->Size, reinterpret_cast<const char*>(v->Data)});
  }
  for (const SqlResNode* n = t->Head; n != nullptr; n = n->Next) {
    std::vector<Cell> row;
    for (int i = 0; i < n->Row->Count; ++i) {
      const SqlResValue* v = n->Row->Values[i];
      row.push_back({v->Tag, v->Data != nullptr
                                 ? std::string(reinterpret_cast<const char*>(v->Data), v->Size)
                                 : std::string()});
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

inline std::string Int32Bytes(std::int32_t v) {
  return std::string(reinterpret_cast<char*>(&v), 4);
}
inline std::string DoubleBytes(double v) { return std::string(reinterpret_cast<char*>(&v), 8); }
inline Cell I(std::int32_t v) { return {4, Int32Bytes(v)}; }
inline Cell F(double v) { return {8, DoubleBytes(v)}; }
inline Cell B(bool v) { return {1, std::string(1, v ? '\1' : '\0')}; }
inline Cell Short(const std::string& s) { return {static_cast<int>(s.size()), s}; }
inline Cell Long(const std::string& s) {
  return {4, Int32Bytes(static_cast<std::int32_t>(s.size())) + s};
}
inline Cell None() { return {0, ""}; }

// Test fixture: a temp dir with a database path, a cleared "daomsg.log", and the library closed
// again after each test.
class DaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib().Complete()) << dlerror();
    ASSERT_FALSE(dir_.path().empty());
    db_ = dir_.File("test.db");
    std::remove(LogPath().c_str());
  }
  void TearDown() override { lib().free_db(); }

  static KivDaoLib& lib() { return KivDaoLib::Get(); }
  static std::string LogPath() { return KIV_TEST_DIR "/daomsg.log"; }
  static std::string Log() { return ReadAll(LogPath()); }
  // The log's lines, split at CR LF.
  static std::vector<std::string> LogLines() { return CrLfLines(Log()); }
  static bool IsStamp(const std::string& line) {
    // dd.mm.yy HH:MM:SS
    if (line.size() != 17) return false;
    const char* pat = "99.99.99 99:99:99";
    for (int k = 0; k < 17; ++k)
      if (pat[k] == '9' ? !std::isdigit(static_cast<unsigned char>(line[k])) : line[k] != pat[k])
        return false;
    return true;
  }

  int Open(bool create = true) { return lib().init(db_.c_str(), create ? 1 : 0); }
  // Texts go with their terminating zero, as the server sends them.
  bool Script(const std::string& text) {
    std::string t = text + '\0';
    return lib().script(t.data(), static_cast<std::int32_t>(t.size()));
  }
  bool Edit(const std::string& text) {
    std::string t = text + '\0';
    return lib().edit(t.data(), static_cast<std::int32_t>(t.size()));
  }
  bool SetDefault(const std::string& text) {
    return lib().set_default(text.data(), static_cast<std::int32_t>(text.size()));
  }
  // Reads `query`; on success fills *out and releases the result set.
  bool Read(const std::string& query, Table* out) {
    std::string t = query + '\0';
    SqlResTable* table = nullptr;
    if (!lib().read(t.data(), static_cast<std::int32_t>(t.size()), &table)) {
      EXPECT_EQ(table, nullptr);
      return false;
    }
    EXPECT_NE(table, nullptr);
    if (table == nullptr) return false;
    if (out != nullptr) *out = Decode(table);
    FreeSqlResTable(table);
    return true;
  }
  // Reads a one-column query and returns its cells.
  std::vector<Cell> Column0(const std::string& query) {
    Table t;
    std::vector<Cell> out;
    if (!Read(query, &t)) {
      ADD_FAILURE() << "read failed: " << query;
      return out;
    }
    for (auto& r : t.rows) out.push_back(r.at(0));
    return out;
  }

  TempDir dir_;
  std::string db_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_DBLIB_KIVDAO_LIB_H_
