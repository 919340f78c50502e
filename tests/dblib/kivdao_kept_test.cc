// What kivdao.so keeps between requests (its worker, the connection with its kept statements
// and translations, the dialect's view of the schema) never shows a request anything but the
// database as it is now: a schema changed by this library, by another connection or by another
// process, and a database file replaced in between, are all seen by the next request.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

class KivDaoKept : public DaoTest {
 protected:
  // One request as the server makes it: open, the call, close.
  bool ReadOnce(const std::string& query, Table* out) {
    if (Open(false) != 1) return false;
    bool ok = Read(query, out);
    lib().free_db();
    return ok;
  }
  bool EditOnce(const std::string& text) {
    if (Open(false) != 1) return false;
    bool ok = Edit(text);
    lib().free_db();
    return ok;
  }
  bool ScriptOnce(const std::string& text) {
    if (Open(false) != 1) return false;
    bool ok = Script(text);
    lib().free_db();
    return ok;
  }
  // The names and type codes of the columns a read gives.
  std::vector<std::string> Shape(const std::string& query) {
    Table t;
    std::vector<std::string> out;
    if (!ReadOnce(query, &t)) return {"read failed"};
    for (const Column& c : t.columns) out.push_back(c.name + ":" + static_cast<char>(c.code));
    return out;
  }
  // Runs SQL on a connection of its own in this process.
  void OtherConnection(const std::string& sql) const {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(h);
  }
  // Runs SQL in another process: the sqlite3 shell.
  void OtherProcess(const std::string& sql) const {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execlp("sqlite3", "sqlite3", "-bail", db_.c_str(), sql.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A change made by this library (a script of its own), another connection or another process.
  struct Changer {
    const char* who;
    std::function<void(KivDaoKept*, const std::string&)> run;
  };
  static std::vector<Changer> Changers() {
    return {
        {"this library",
         [](KivDaoKept* t, const std::string& sql) {
           std::string script;
           std::size_t start = 0;
           while (start < sql.size()) {  // one statement per GO block
             std::size_t end = sql.find(';', start);
             if (end == std::string::npos) end = sql.size();
             script += sql.substr(start, end - start) + "\nGO\n";
             start = end + 1;
           }
           EXPECT_TRUE(t->ScriptOnce(script));
         }},
        {"another connection",
         [](KivDaoKept* t, const std::string& sql) { t->OtherConnection(sql); }},
        {"another process", [](KivDaoKept* t, const std::string& sql) { t->OtherProcess(sql); }}};
  }
  // A database of its own for each case (a file deleted and made again at the same path would
  // be refused: the library takes it for one deleted under it).
  void MakeDatabase(const std::string& sql) {
    db_ = dir_.File("k" + std::to_string(++made_) + ".db");
    ASSERT_EQ(Open(true), 1);
    ASSERT_TRUE(Script(sql));
    lib().free_db();
  }
  int made_ = 0;
};

using V = std::vector<std::string>;

// Each read runs three times before the change, so that its statement and translation are kept.
TEST_F(KivDaoKept, ReadsFollowSchemaChangesByAnyone) {
  struct Case {
    const char* change;
    const char* query;
    V before;
    V after;
  };
  const Case cases[] = {
      {"ALTER TABLE t ADD COLUMN b INTEGER", "SELECT * FROM t", V{"a:5"}, V{"a:5", "b:i"}},
      {"DROP TABLE t; CREATE TABLE t(a MEMO, c DATETIME)", "SELECT * FROM t", V{"a:5"},
       V{"a:m", "c:d"}},
      {"DROP TABLE t; CREATE VIEW t AS SELECT 1 AS one", "t", V{"a:5"}, V{"one:i"}},
      {"CREATE TABLE u(x TEXT(3))", "u", V{"read failed"}, V{"x:3"}},
  };
  for (const Changer& changer : Changers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(changer.who) + ": " + c.change);
      MakeDatabase("CREATE TABLE t(a TEXT(5))");
      for (int k = 0; k < 3; ++k) EXPECT_EQ(Shape(c.query), c.before);
      changer.run(this, c.change);
      EXPECT_EQ(Shape(c.query), c.after);
    }
  }
}

// Texts that differ only in the integers they compare run through one kept statement with the
// values bound; what they give is what each text gives on its own: the rows in the order of the
// plan its own value would choose (here a partial index for a = 1 only), its column names, and
// row changes of the rows it names.
TEST_F(KivDaoKept, TextsOfOneShapeGiveWhatEachGivesAlone) {
  MakeDatabase(
      "CREATE TABLE t(a INTEGER, b INTEGER, c TEXT(1))\nGO\n"
      "INSERT INTO t VALUES (1, 30, 'x'), (1, 10, 'x'), (1, 20, 'x'), (2, 30, 'x'), (2, 10, "
      "'x')");
  OtherConnection("CREATE INDEX p ON t(b) WHERE a = 1");  // SQLite's own, beyond the dialect
  const std::vector<Cell> one{I(10), I(20), I(30)}, two{I(30), I(10)};
  for (int k = 0; k < 6; ++k) {
    const bool odd = k % 2 == 0;
    ASSERT_EQ(Open(false), 1);
    EXPECT_EQ(Column0("SELECT b FROM t WHERE a = " + std::string(odd ? "1" : "2")), odd ? one : two)
        << k;
    lib().free_db();
  }
  Table first, later;
  ASSERT_TRUE(
      ReadOnce("SELECT a = 1, b BETWEEN 10 AND 20 FROM t WHERE b BETWEEN 10 AND 20", &first));
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(
        ReadOnce("SELECT a = 1, b BETWEEN 10 AND 20 FROM t WHERE b BETWEEN 10 AND 15", &later));
  ASSERT_EQ(first.columns.size(), 2u);
  ASSERT_EQ(later.columns.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(later.columns[c].name, first.columns[c].name);
  EXPECT_EQ(first.rows.size(), 3u);
  EXPECT_EQ(later.rows.size(), 2u);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(EditOnce("UPDATE t SET c = '" + std::to_string(k) +
                         "' WHERE b = " + std::to_string(k * 10)));
  ASSERT_EQ(Open(false), 1);
  EXPECT_EQ(Column0("SELECT c FROM t ORDER BY rowid"),
            (std::vector<Cell>{Short("3"), Short("1"), Short("2"), Short("3"), Short("1")}));
  lib().free_db();
}

// An edit's values are converted by the written field's type (a number into a Yes/No field
// becomes -1): the types the dialect keeps follow the schema.
TEST_F(KivDaoKept, EditsFollowChangedFieldTypes) {
  for (const Changer& changer : Changers()) {
    SCOPED_TRACE(changer.who);
    MakeDatabase("CREATE TABLE t(a INTEGER)");
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(EditOnce("INSERT INTO t VALUES (5)"));
    changer.run(this, "DROP TABLE t; CREATE TABLE t(a YESNO)");
    EXPECT_TRUE(EditOnce("INSERT INTO t VALUES (5)"));
    ASSERT_EQ(Open(false), 1);
    EXPECT_EQ(Column0("SELECT a FROM t"), std::vector<Cell>{B(true)});
    EXPECT_EQ(Column0("SELECT CAST(a AS INTEGER) FROM t"), std::vector<Cell>{I(-1)});
    lib().free_db();
  }
}

// The connection kept for a path is never handed a different file: a file moved away with
// another put in its place, and a file overwritten in place, are read anew.
TEST_F(KivDaoKept, ReplacedDatabaseFileIsReadAnew) {
  const std::string other = dir_.File("other.db");
  auto make = [](const std::string& path, int value) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    std::string sql =
        "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (" + std::to_string(value) + ")";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  };
  make(db_, 1);
  Table t;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(ReadOnce("SELECT a FROM t", &t));
    EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{{I(1)}}));
  }
  // Moved away, another copied in.
  ASSERT_EQ(std::rename(db_.c_str(), dir_.File("moved.db").c_str()), 0);
  make(other, 2);
  WriteAll(db_, ReadAll(other));
  ASSERT_TRUE(ReadOnce("SELECT a FROM t", &t));
  EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{{I(2)}}));
  // Overwritten in place (same file, new bytes).
  std::remove(other.c_str());
  make(other, 3);
  {
    std::FILE* f = std::fopen(db_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::string bytes = ReadAll(other);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  ASSERT_TRUE(ReadOnce("SELECT a FROM t", &t));
  EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{{I(3)}}));
  // Renamed over: another file moved onto the name.
  std::remove(other.c_str());
  make(other, 4);
  ASSERT_EQ(std::rename(other.c_str(), db_.c_str()), 0);
  ASSERT_TRUE(ReadOnce("SELECT a FROM t", &t));
  EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{{I(4)}}));
  // Removed: missing, and not created without the create flag.
  std::remove(db_.c_str());
  EXPECT_EQ(Open(false), -1);
}

// Nothing of one request reaches the next through the kept worker: not its recordset, its
// failures, its transaction level, nor a connection it changed for good.
TEST_F(KivDaoKept, EveryRequestStartsClean) {
  MakeDatabase("CREATE TABLE t(a INTEGER)");
  // A failed edit block rolls back; the next one starts a transaction of its own.
  EXPECT_FALSE(EditOnce("INSERT INTO t VALUES (1)\nINSERT INTO nowhere VALUES (2)"));
  EXPECT_TRUE(EditOnce("INSERT INTO t VALUES (3)"));
  Table t;
  ASSERT_TRUE(ReadOnce("SELECT a FROM t", &t));
  EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{{I(3)}}));
  // A setting a request changes for itself does not outlive it, and the statements kept before
  // the change follow it: with recursive triggers on, the trigger fires for its own rows too.
  OtherConnection(
      "CREATE TABLE u(a INTEGER); CREATE TRIGGER more AFTER INSERT ON u WHEN new.a < 3 BEGIN "
      "INSERT INTO u VALUES (new.a + 1); END");
  auto count = [&](const std::string& insert) {
    std::vector<Cell> out;
    if (Open(false) != 1) return out;
    EXPECT_TRUE(Edit("DELETE FROM u"));
    EXPECT_TRUE(Edit(insert));
    out = Column0("SELECT count(*) FROM u");
    lib().free_db();
    return out;
  };
  for (int k = 0; k < 3; ++k) EXPECT_EQ(count("INSERT INTO u VALUES (1)"), std::vector<Cell>{I(2)});
  EXPECT_EQ(count("INSERT INTO u VALUES (1)"), std::vector<Cell>{I(2)});
  ASSERT_EQ(Open(false), 1);
  EXPECT_TRUE(Script("PRAGMA recursive_triggers=1"));
  EXPECT_TRUE(Edit("INSERT INTO u VALUES (1)"));
  EXPECT_EQ(Column0("SELECT count(*) FROM u"), std::vector<Cell>{I(5)});  // 2 before, 1, 2, 3
  lib().free_db();
  EXPECT_EQ(count("INSERT INTO u VALUES (1)"), std::vector<Cell>{I(2)});
  // A read that is refused leaves nothing for the next one.
  ASSERT_EQ(Open(false), 1);
  EXPECT_FALSE(Read("SELECT * FROM nowhere", &t));
  EXPECT_TRUE(Read("SELECT count(*) FROM t", &t));
  lib().free_db();
}

}  // namespace
}  // namespace kivtest
