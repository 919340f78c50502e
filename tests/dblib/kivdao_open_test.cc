// kivdao.so through its exports: what is exported, opening and creating, the order of calls.
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "tests/dblib/kivdao_lib.h"

namespace kivtest {
namespace {

TEST(KivDaoExports, OnlyTheEntriesAreExported) {
  // Without -D, nm would list the ordinary symbol table instead of the dynamic one that dlsym
  // searches; --defined-only drops the symbols the library merely imports.
  std::string cmd = "nm -D --defined-only " KIV_BIN_DIR "/kivdao.so";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // An nm line reads "address type name", so the text after the last space is the symbol.
    std::size_t sp = l.rfind(' ');
    names.insert(sp == std::string::npos ? l : l.substr(sp + 1));
  }
  // popen succeeds once the shell starts, even if nm is not found, so the exit status is what
  // shows that the list is real.
  ASSERT_EQ(pclose(p), 0);
  std::set<std::string> want = {"_InitDBDAO",    "_FreeDBDAO",      "_ScrptRun",
                                "_EditDate",     "_ReadDate",       "_SetDefaultValue",
                                "_FailureDBDAO", "_InterruptDBDAO", "_GroupDBDAO",
                                "_MessageDBDAO", "_ChangesDBDAO",   "_BackupDBDAO"};
  // Sets are compared whole: a missing export fails the test, and so does an extra one, so a new
  // entry has to be added to the list above.
  EXPECT_EQ(names, want);
}

using KivDaoOpen = DaoTest;

TEST_F(KivDaoOpen, CreatesAMissingFileAndOpensItAgain) {
  ASSERT_FALSE(Exists(db_));
  EXPECT_EQ(Open(true), 1);
  EXPECT_TRUE(Exists(db_));
  EXPECT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  lib().free_db();
  EXPECT_EQ(Open(false), 1);
  EXPECT_TRUE(Edit("INSERT INTO t VALUES (7)"));
  EXPECT_EQ(Column0("SELECT a FROM t"), std::vector<Cell>{I(7)});
  // The locale given at creation is recorded in the file.
  Table t;
  ASSERT_TRUE(Read("SELECT Value FROM MSysKivInfo WHERE Name='Locale'", &t));
  ASSERT_EQ(t.rows.size(), 1u);
  // Long() builds tag 4 and a 4-byte length before the text, here 32 for the 32 characters.
  EXPECT_EQ(t.rows[0][0], Long(";LANGID=0x0419;CP=1251;COUNTRY=0"));
}

TEST_F(KivDaoOpen, MissingFileWithoutCreateGivesMinusOneAndReadsFail) {
  EXPECT_EQ(Open(false), -1);
  EXPECT_FALSE(Exists(db_));
  // A marker address that is never dereferenced. The Read helper starts from null, so only a
  // direct call can tell a slot left alone from one set to null.
  SqlResTable* slot = reinterpret_cast<SqlResTable*>(0x1);
  std::string q = std::string("SELECT 1") + '\0';
  EXPECT_FALSE(lib().read(q.data(), static_cast<int>(q.size()), &slot));
  EXPECT_EQ(slot, reinterpret_cast<SqlResTable*>(0x1));
  auto lines = LogLines();
  // One failed read gives five lines: stamp, heading, query label, query and reason. The log is
  // counted before the Script call below can add to it.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(IsStamp(lines[0])) << lines[0];
  EXPECT_EQ(lines[1], " Cann't open recordset !");
  EXPECT_EQ(lines[2], " Query : ");
  EXPECT_EQ(lines[3], q);  // the query with its terminating zero, as it came
  EXPECT_EQ(lines[4].rfind(" Reason : ", 0), 0u) << lines[4];
  EXPECT_FALSE(Script("SELECT 1"));
  lib().free_db();
  lib().free_db();  // a second free does nothing
}

TEST_F(KivDaoOpen, DirectoryCountsAsMissing) {
  std::string sub = dir_.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(lib().init(sub.c_str(), 0), -1);
  EXPECT_THROW(lib().init(sub.c_str(), 1), std::exception);  // creation attempted and raised
}

TEST_F(KivDaoOpen, FileThatIsNoDatabaseRaises) {
  // A SQLite file begins with a fixed header text, which a run of x cannot match.
  WriteAll(db_, std::string(4096, 'x'));
  EXPECT_THROW(Open(false), std::exception);
  EXPECT_EQ(ReadAll(db_), std::string(4096, 'x'));  // left as it was
}

TEST_F(KivDaoOpen, CallsBeforeInitAndAfterFreeReturnFalse) {
  lib().free_db();  // no worker: nothing happens
  std::string q = std::string("SELECT 1") + '\0';
  SqlResTable* slot = reinterpret_cast<SqlResTable*>(0x2);
  auto all_false = [&] {
    EXPECT_FALSE(lib().script(q.data(), static_cast<int>(q.size())));
    EXPECT_FALSE(lib().edit(q.data(), static_cast<int>(q.size())));
    EXPECT_FALSE(lib().read(q.data(), static_cast<int>(q.size()), &slot));
    // The length 5 covers "t:a=1" without its terminating zero, unlike the other texts here.
    EXPECT_FALSE(lib().set_default("t:a=1", 5));
    EXPECT_EQ(slot, reinterpret_cast<SqlResTable*>(0x2));
  };
  all_false();
  ASSERT_EQ(Open(), 1);
  lib().free_db();
  all_false();
  // Differs from an opening that gave -1, after which a failed read is still logged.
  EXPECT_EQ(Log(), "");  // nothing reached the worker, nothing was logged
}

TEST_F(KivDaoOpen, ASecondInitReplacesTheFirstWorker) {
  ASSERT_EQ(Open(), 1);
  ASSERT_TRUE(Script("CREATE TABLE t(a INTEGER)"));
  std::string other = dir_.File("other.db");
  // No free_db comes before this call, so the first worker is still open when the second path
  // arrives.
  ASSERT_EQ(lib().init(other.c_str(), 1), 1);
  EXPECT_TRUE(Script("CREATE TABLE u(b INTEGER)"));  // runs on the second database
  lib().free_db();
  ASSERT_EQ(Open(false), 1);
  Table t;
  // Table u missing here and t present show that the second script left the first file alone.
  EXPECT_FALSE(Read("SELECT * FROM u", &t));
  EXPECT_TRUE(Read("SELECT * FROM t", &t));
}

TEST_F(KivDaoOpen, NullPathRaisesNoCrash) {
  EXPECT_THROW(lib().init(nullptr, 1), std::exception);
  // Without the create flag a null path gives the same -1 as a missing file.
  EXPECT_EQ(lib().init(nullptr, 0), -1);
}

}  // namespace
}  // namespace kivtest
