// kivdao.so's restrictions on what a client's SQL may reach, through the exports on real files:
// inputs that would crash or disable the server are answered with an error while the library
// goes on serving; a refused statement leaves every file as it was and is reported as denied;
// the introspection clients need still works; and nothing of one request's connection state
// reaches the next request on the kept connection.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <utility>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kDenied = 3;

// Every file under `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> Snapshot(
    const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

class KivDaoGuard : public DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    outside_ = dir_.File("outside");
    ASSERT_TRUE(fs::create_directory(outside_));
    WriteAll(outside_ + "/empty", "");
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT(10))"));
    ASSERT_TRUE(Edit("INSERT INTO t VALUES (1, 'one')"));
    lib().free_db();
    ASSERT_EQ(Open(false), 1);
  }

  // Runs `text` as a read, a script or an edit block; the export's result.
  bool Run(char kind, const std::string& text) {
    if (kind == 'r') return Read(text, nullptr);
    return kind == 's' ? Script(text) : Edit(text);
  }

  std::string outside_;
};

struct Refusal {
  const char* name;
  char kind;         // 'r' read, 's' script, 'e' edit block
  std::string text;  // "@" stands for the directory outside the database's
  std::string reason;
};

std::string Expand(std::string text, const std::string& outside) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, outside);
  return text;
}

// Each refused with its reason in daomsg.log, reported as denied, nothing written anywhere, and
// the next request served as before.
TEST_F(KivDaoGuard, RefusedStatementsChangeNoFile) {
  const Refusal cases[] = {
      {"attach a new file", 's', "ATTACH '@/new.db' AS n", "ATTACH is not allowed"},
      {"attach an empty file", 's', "ATTACH '@/empty' AS e", "ATTACH is not allowed"},
      {"detach", 's', "DETACH DATABASE main", "DETACH is not allowed"},
      {"vacuum into a file", 's', "VACUUM INTO '@/copy.db'", "VACUUM INTO is not allowed"},
      {"vacuum into the engine's settings beside the program", 's',
       "VACUUM INTO '" KIV_TEST_DIR "/kivdao.ini'", "VACUUM INTO is not allowed"},
      {"process-wide heap limit", 's', "PRAGMA hard_heap_limit=1",
       "PRAGMA hard_heap_limit is not allowed"},
      {"soft heap limit", 's', "PRAGMA soft_heap_limit=1", "PRAGMA soft_heap_limit is not allowed"},
      {"writable schema", 's', "PRAGMA writable_schema=ON",
       "PRAGMA writable_schema is not allowed"},
      {"journal mode", 's', "PRAGMA journal_mode=DELETE", "PRAGMA journal_mode may be read but"},
      {"durability", 's', "PRAGMA synchronous=OFF", "PRAGMA synchronous may be read but not set"},
      {"memory map", 's', "PRAGMA mmap_size=1048576", "PRAGMA mmap_size is not allowed"},
      {"temporary files elsewhere", 's', "PRAGMA temp_store_directory='@'",
       "PRAGMA temp_store_directory is not allowed"},
      {"cache size", 's', "PRAGMA cache_size=1", "PRAGMA cache_size may be read but not set"},
      {"locking mode", 's', "PRAGMA locking_mode=EXCLUSIVE", "PRAGMA locking_mode may be read"},
      {"busy timeout", 's', "PRAGMA busy_timeout=1", "PRAGMA busy_timeout may be read but"},
      {"checkpoint", 's', "PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA wal_checkpoint is not"},
      {"function in an edit block", 'e',
       "UPDATE t SET b = 'x'\nUPDATE t SET b = hex(fts3_tokenizer('simple'))",
       "The function fts3_tokenizer is not allowed"},
      {"file names through a pragma function", 'r', "SELECT * FROM pragma_database_list",
       "PRAGMA database_list is not allowed"},
      {"tokenizer address", 'r', "SELECT hex(fts3_tokenizer('simple'))",
       "The function fts3_tokenizer is not allowed"},
      {"extension", 'r', "SELECT load_extension('@/x.so')",
       "The function load_extension is not allowed"},
      {"other requests' statements", 'r', "SELECT sql FROM sqlite_stmt",
       "Reading sqlite_stmt is not allowed"},
      // A name of the client's own reaches the log escaped: it cannot forge a line.
      {"pragma name with a line end", 'r', "PRAGMA \"x\r\n18.12.26 00:00:00\"=1",
       "PRAGMA x\\r\\n18.12.26 00:00:00 is not allowed\r\n"},
  };
  const auto before = Snapshot(outside_);
  for (const Refusal& c : cases) {
    std::remove(LogPath().c_str());
    std::string text = Expand(c.text, outside_);
    EXPECT_FALSE(Run(c.kind, text)) << c.name;
    EXPECT_EQ(lib().failure(), kDenied) << c.name;
    EXPECT_NE(Log().find("\r\n Refused : " + c.reason), std::string::npos) << c.name << Log();
    EXPECT_EQ(Column0("SELECT b FROM t"), std::vector<Cell>{Short("one")}) << c.name;
  }
  EXPECT_EQ(Snapshot(outside_), before);
  EXPECT_FALSE(Exists(KIV_TEST_DIR "/kivdao.ini"));
  // The edit block's UPDATE was rolled back with it; the connection still works after it all.
  EXPECT_TRUE(Edit("UPDATE t SET b = 'two'"));
  EXPECT_EQ(Column0("SELECT b FROM t"), std::vector<Cell>{Short("two")});
}

// Inputs that crashed the process or disabled the server for good are answered with an error,
// and the next request is served.
TEST_F(KivDaoGuard, CrashInputsAreAnsweredWithAnError) {
  // A function pointer handed to SQLite as a tokenizer, then a table that would call it.
  EXPECT_FALSE(Read("SELECT fts3_tokenizer('evil', CAST('AAAAAAAA' AS BLOB))", nullptr));
  EXPECT_EQ(lib().failure(), kDenied);
  EXPECT_FALSE(Script("CREATE VIRTUAL TABLE v USING fts3(a, tokenize=evil)"));
  // A heap limit of one byte: every later request would fail until a restart.
  EXPECT_FALSE(Script("PRAGMA hard_heap_limit=1"));
  // A schema written by hand: the file could never be opened again.
  EXPECT_FALSE(Script("PRAGMA writable_schema=ON"));
  EXPECT_FALSE(Edit("UPDATE sqlite_schema SET sql = 'x' WHERE name = 't'"));
  // A view whose column looks itself up through a domain aggregate: each level started the
  // next until the stack ran out.
  ASSERT_TRUE(Script("CREATE TABLE u(d TEXT(10))"));
  ASSERT_TRUE(Edit("INSERT INTO u VALUES ('w')"));
  ASSERT_TRUE(Script("CREATE VIEW w AS SELECT DLookup('n', d) AS n FROM u"));
  EXPECT_FALSE(Read("SELECT * FROM w", nullptr));
  EXPECT_EQ(lib().failure(), 0);
  lib().free_db();
  ASSERT_EQ(Open(false), 1);
  EXPECT_EQ(Column0("SELECT a FROM t"), std::vector<Cell>{I(1)});
  EXPECT_TRUE(Edit("INSERT INTO t VALUES (2, 'two')"));
}

TEST_F(KivDaoGuard, IntrospectionAndPerRequestSettingsStayAllowed) {
  const std::pair<char, const char*> allowed[] = {
      {'r', "PRAGMA table_info(t)"},
      {'r', "SELECT name FROM pragma_table_info('t') ORDER BY cid"},
      {'r', "PRAGMA index_list(t)"},
      {'r', "PRAGMA foreign_key_list(t)"},
      {'r', "PRAGMA integrity_check"},
      {'r', "PRAGMA quick_check"},
      {'r', "PRAGMA user_version"},
      {'r', "PRAGMA schema_version"},
      {'s', "PRAGMA foreign_keys=ON"},
      {'s', "PRAGMA recursive_triggers=OFF"},
      {'s', "VACUUM"},  // copies through a temporary database of SQLite's own
  };
  for (const auto& [kind, text] : allowed) {
    EXPECT_TRUE(Run(kind, text)) << text << "\n" << Log();
  }
  EXPECT_EQ(Column0("SELECT name FROM pragma_table_info('t') ORDER BY cid"),
            (std::vector<Cell>{Long("a"), Long("b")}));
  EXPECT_EQ(Log(), "");
}

// Request A leaves state on its connection; request B, on the same kept connection, sees none.
TEST_F(KivDaoGuard, ConnectionStateDoesNotReachTheNextRequest) {
  ASSERT_TRUE(Edit("INSERT INTO t (b) VALUES ('x')\nINSERT INTO t (b) VALUES ('y')"));
  ASSERT_TRUE(Script("DELETE FROM t WHERE b = 'x'"));
  lib().free_db();
  ASSERT_EQ(Open(false), 1);
  EXPECT_EQ(Column0("SELECT last_insert_rowid()"), std::vector<Cell>{I(0)});
  EXPECT_EQ(Column0("SELECT @@IDENTITY"), std::vector<Cell>{I(0)});
  EXPECT_EQ(Column0("SELECT total_changes()"), std::vector<Cell>{I(0)});
  EXPECT_EQ(Column0("SELECT changes()"), std::vector<Cell>{I(0)});
  // The request's own changes count as before.
  ASSERT_TRUE(Edit("INSERT INTO t (b) VALUES ('z')"));
  EXPECT_EQ(Column0("SELECT total_changes()"), std::vector<Cell>{I(1)});
  EXPECT_EQ(Column0("SELECT changes()"), std::vector<Cell>{I(1)});
  EXPECT_EQ(Column0("SELECT @@IDENTITY"), std::vector<Cell>{I(4)});
  // A temporary virtual table goes with its request's connection.
  ASSERT_TRUE(Script("CREATE VIRTUAL TABLE temp.v USING fts5(a)"));
  ASSERT_EQ(Column0("SELECT count(*) FROM v"), std::vector<Cell>{I(0)});
  lib().free_db();
  ASSERT_EQ(Open(false), 1);
  EXPECT_FALSE(Read("SELECT count(*) FROM v", nullptr));
}

// _FailureDBDAO tells the kind of the last failed call since the opening (0: ordinary); an
// interruption asked for while no request is open reaches nothing, one asked for during a
// request ends it.
TEST_F(KivDaoGuard, FailureKindsAndInterruptions) {
  EXPECT_EQ(lib().failure(), 0);
  EXPECT_FALSE(Script("PRAGMA hard_heap_limit=1"));
  EXPECT_EQ(lib().failure(), kDenied);
  EXPECT_TRUE(Read("SELECT 1", nullptr));  // a success leaves the last failure's kind
  EXPECT_EQ(lib().failure(), kDenied);
  EXPECT_FALSE(Script("INSERT INTO nowhere VALUES (1)"));
  EXPECT_EQ(lib().failure(), 0);
  EXPECT_FALSE(Script("PRAGMA hard_heap_limit=1"));
  lib().free_db();
  lib().interrupt();  // nothing in progress
  ASSERT_EQ(Open(false), 1);
  EXPECT_EQ(lib().failure(), 0);
  EXPECT_TRUE(Read("SELECT count(*) FROM t", nullptr));
  lib().interrupt();  // the open request: it fails from here on
  EXPECT_FALSE(Read("SELECT count(*) FROM t", nullptr));
  EXPECT_EQ(lib().failure(), 1);
  EXPECT_NE(Log().find("\r\n Interrupted : The request was interrupted by the server\r\n"),
            std::string::npos)
      << Log();
  lib().free_db();
  ASSERT_EQ(Open(false), 1);
  EXPECT_TRUE(Read("SELECT count(*) FROM t", nullptr));
}

}  // namespace
}  // namespace kivtest
