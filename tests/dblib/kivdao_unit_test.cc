// The engine library's parts linked statically: buffers, the per-thread initialisation, the
// translator under allocation failures, type mapping, SQL text rewriting and the engine layer's
// connection cache.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dblib/dao/com.h"
#include "dblib/dao/engine.h"
#include "dblib/dao/sql_text.h"
#include "dblib/dao/types.h"
#include "dblib/dao_buffer.h"
#include "dblib/dao_tran.h"
#include "dblib/dao_worker.h"
#include "dblib/kivdao.h"
#include "gtest/gtest.h"
#include "shared/kiv_alloc.h"
#include "shared/sql_res.h"
#include "tests/support/temp_dir.h"

namespace {

// Drives the library's layers directly, from splitting a client's text into statements up to
// reopening and rebuilding database files. Texts go to the buffers and exports as a pointer and a
// length, and Z adds the terminating zero that the length then counts. Tests of the exports open
// with _InitDBDAO, run scripts or reads, and release with _FreeDBDAO; engine tests initialise the
// thread first and give that back last. The initialisation count, the allocation counters and the
// connection cache outlive a single call, so tests reset them or work on a thread of their own.
std::string Z(const std::string& s) { return s + '\0'; }

// The engine layer's own tests give SQLite's SQL as it is; the dialect has tests of its own.
dao::Settings PlainSql() {
  dao::Settings s;
  s.jet_dialect = false;
  return s;
}

// Drains a buffer: NextStatement moves to the next statement, leaves its text in Statement and
// gives 0 at the end. A buffer without lines answers -1, which this loop would take for a
// statement; the zero added by Z keeps the length at 1 or more, so that case does not arise here.
template <class Buf>
std::vector<std::string> Statements(const std::string& text) {
  std::string z = Z(text);
  Buf buf(z.data(), static_cast<std::int32_t>(z.size()));
  std::vector<std::string> out;
  while (buf.NextStatement() != 0) out.push_back(buf.Statement);
  return out;
}

TEST(Buffers, ScriptStatements) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Statements<TDSCRBuf>("A\nGO\nB"), (V{"A", "B"}));
  // Lines keep their ends (CR LF between them, none after the last), empty lines are dropped.
  EXPECT_EQ(Statements<TDSCRBuf>("SELECT a\nFROM t\nGO"), (V{"SELECT a\r\nFROM t"}));
  // The two leading GO lines give no empty statements, the empty line after A is dropped, and the
  // lone CR after B ends its line, so the GO behind it is recognised. One statement is left.
  EXPECT_EQ(Statements<TDSCRBuf>("GO\nGO\nA\r\n\r\nB\rGO\r\n"), (V{"A\r\nB"}));
  // A separator is exactly the two capitals GO on a line of their own. A blank before it, small
  // letters or a semicolon make it ordinary text.
  EXPECT_EQ(Statements<TDSCRBuf>(" GO\ngo\nGO;"), (V{" GO\r\ngo\r\nGO;"}));
  EXPECT_EQ(Statements<TDSCRBuf>(""), V{});
}

TEST(Buffers, EditStatements) {
  using V = std::vector<std::string>;
  // Here a new statement starts at a line that begins with one of the edit words, without any
  // separator. Unlike in a script, every line gets CR LF, the last one of a statement too.
  EXPECT_EQ(Statements<TDEDTBuf>("INSERT INTO t VALUES (1)\nINSERT INTO t\nVALUES (2)"),
            (V{"INSERT INTO t VALUES (1)\r\n", "INSERT INTO t\r\nVALUES (2)\r\n"}));
  // The edit word is compared as a prefix in any case, so "Updated_at" opens a second statement.
  // The line " delete" begins with a blank and therefore continues it.
  EXPECT_EQ(Statements<TDEDTBuf>("update t\nset a=1\n\nUpdated_at = 2\n delete"),
            (V{"update t\r\nset a=1\r\n", "Updated_at = 2\r\n delete\r\n"}));
  EXPECT_EQ(Statements<TDEDTBuf>("\n\n\nDELETE FROM t"), (V{"DELETE FROM t\r\n"}));
  EXPECT_TRUE(TDEDTBuf::IsEditStatement("insert"));
  EXPECT_FALSE(TDEDTBuf::IsEditStatement("inser"));
  EXPECT_FALSE(TDEDTBuf::IsEditStatement(" INSERT"));
}

TEST(Buffers, LinesFromBytes) {
  // LF followed by CR counts as two line ends and gives the empty line after "a", while CR LF
  // after "b" counts as one. The LF after "c" does not produce a further empty line.
  std::string z = Z("a\n\rb\r\nc\n");
  TDSCRBuf buf(z.data(), static_cast<std::int32_t>(z.size()));
  ASSERT_NE(buf.Lines, nullptr);
  EXPECT_EQ(*buf.Lines, (std::vector<std::string>{"a", "", "b", "c"}));
  // A length of zero or less gives no line list at all, and NextStatement answers -1 to tell this
  // from 0, the normal end of a text.
  TDSCRBuf none("abc", 0);
  EXPECT_EQ(none.Lines, nullptr);
  EXPECT_EQ(none.NextStatement(), -1);
  TDEDTBuf neg("abc", -1);
  EXPECT_EQ(neg.NextStatement(), -1);
  // Only a zero is taken for the terminating zero; any other last byte is text.
  TDSCRBuf unterminated("ab\nc", 4);
  EXPECT_EQ(*unterminated.Lines, (std::vector<std::string>{"ab", "c"}));
  TDSCRBuf one("x", 1);
  EXPECT_EQ(*one.Lines, (std::vector<std::string>{"x"}));
}

TEST(UseComTest, SameModelCountsOtherModelIsRefused) {
  // The initialisation belongs to a thread, so a fresh thread starts the count at zero and keeps
  // the multithreaded model away from the other tests.
  std::thread([] {
    {
      TDAOWorker a;
      EXPECT_EQ(a.Com.InitResult, dao::kOk);
      TDAOWorker b;
      EXPECT_EQ(b.Com.InitResult, dao::kFalse);  // already initialised: still success
      EXPECT_EQ(dao::ThreadInitCount(), 2);
    }
    // Both workers are gone at the end of the block, and each gave back its initialisation,
    // including the one that had been answered with kFalse.
    EXPECT_EQ(dao::ThreadInitCount(), 0);
    // The thread now has the other model, which a worker cannot share. The constructor throws,
    // while the exports below answer with 0 and false and let no exception out.
    ASSERT_EQ(dao::InitThread(dao::ThreadModel::kMultithreaded), dao::kOk);
    EXPECT_THROW(TDAOWorker w, std::runtime_error);
    EXPECT_EQ(_InitDBDAO("/nonexistent/x.db", 0), 0);
    EXPECT_FALSE(_ScrptRun("x", 2));
    dao::UninitThread();
    _FreeDBDAO();
  }).join();
}

TEST(UseComTest, ReplacedWorkerIsClosedAndServesAgain) {
  kivtest::TempDir dir;
  std::string db = dir.File("r.db");
  std::thread([&] {
    EXPECT_EQ(_InitDBDAO(db.c_str(), 1), 1);
    // The second opening comes without a release in between, so it has to replace a worker that is
    // still in use.
    EXPECT_EQ(_InitDBDAO(db.c_str(), 1), 1);
    // The previous worker was closed and serves the new opening: one initialisation, not two.
    EXPECT_EQ(dao::ThreadInitCount(), 1);
    _FreeDBDAO();
    // Released, the worker is kept for the thread's next request with its initialisation; the
    // exports have no worker until the next opening.
    EXPECT_EQ(dao::ThreadInitCount(), 1);
    EXPECT_FALSE(_ScrptRun("x", 2));
  }).join();
}

TEST(UseComTest, EngineNotRegisteredGivesZero) {
  kivtest::TempDir dir;
  std::string db = dir.File("n.db");
  // This switch is not tied to the test object. It must be set back before any other test opens a
  // database, which is why it is restored right after the one call that needs it.
  dao::testing::SetEngineRegistered(false);
  EXPECT_EQ(_InitDBDAO(db.c_str(), 1), 0);
  dao::testing::SetEngineRegistered(true);
  // The opening has to fail before it creates the database file, so that a refused request leaves
  // nothing on disk.
  EXPECT_FALSE(kivtest::Exists(db));
  _FreeDBDAO();
}

class TranTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.File("t.db");
    ASSERT_EQ(_InitDBDAO(db_.c_str(), 1), 1);
    // The rows mix numbers, short texts, memos, dates and NULLs, so that one read goes through
    // different value conversions and makes many allocations.
    std::string s =
        Z("CREATE TABLE t(a INTEGER, b TEXT(3), c MEMO, d DATETIME)\nGO\n"
          "INSERT INTO t VALUES (1, 'x', 'yy', '2000-01-01'), (2, NULL, 'zz', NULL), "
          "(3, 'q', NULL, NULL), (4, 'r', 's', '2001-02-03'), (5, 't', 'u', NULL), "
          "(6, 'v', 'w', NULL)");
    ASSERT_TRUE(_ScrptRun(s.data(), static_cast<std::int32_t>(s.size())));
  }
  void TearDown() override {
    // Clears a failure that a test stopped halfway may have left armed, before the release runs.
    kiv::alloc_testing::Reset();
    _FreeDBDAO();
  }
  kivtest::TempDir dir_;
  std::string db_;
};

// A first, undisturbed read counts the allocations it needs. The read is then repeated once for
// each of them with that allocation failing, and each time the number of live blocks must return
// to its starting value.
TEST_F(TranTest, EveryAllocationFailureReleasesEverything) {
  std::string q = Z("SELECT * FROM t");
  SqlResTable* table = nullptr;
  std::int64_t before = kiv::alloc_testing::LiveBlocks();
  std::int64_t calls0 = kiv::alloc_testing::Calls();
  ASSERT_TRUE(_ReadDate(q.data(), static_cast<std::int32_t>(q.size()), &table));
  std::int64_t needed = kiv::alloc_testing::Calls() - calls0;
  FreeSqlResTable(table);
  EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), before);
  // Guards the loop below: with a count near zero it would pass while testing hardly anything.
  ASSERT_GT(needed, 50);
  for (std::int64_t n = 1; n <= needed; ++n) {
    SCOPED_TRACE(n);
    // A marker that is neither null nor a real table. It is only compared, never followed or
    // freed, and shows that a failing read leaves the caller's pointer untouched.
    table = reinterpret_cast<SqlResTable*>(0x3);
    kiv::alloc_testing::FailAt(n);
    EXPECT_FALSE(_ReadDate(q.data(), static_cast<std::int32_t>(q.size()), &table));
    kiv::alloc_testing::Reset();
    EXPECT_EQ(table, reinterpret_cast<SqlResTable*>(0x3));
    EXPECT_EQ(kiv::alloc_testing::LiveBlocks(), before);
  }
}

// For text (type 10) the code carries the declared size: 1 to 9 give the digit, 10 to 35 a letter
// counted from 'A', so 12 gives 'C' and 20 gives 'K'. Size 36 no longer fits and becomes 's', and
// size 0 becomes '?'. Code 0 stands for a type that has no translation.
TEST(TranUnit, TypeCodes) {
  struct C {
    int type, size;
    std::uint8_t code;
  };
  for (C c :
       std::vector<C>{{1, 1, 'b'},   {3, 2, 'i'},   {4, 4, 'i'},   {5, 8, 'c'},   {20, 16, 'c'},
                      {6, 4, 'f'},   {7, 8, 'f'},   {19, 8, 'f'},  {21, 8, 'f'},  {8, 8, 'd'},
                      {12, 0, 'm'},  {10, 0, '?'},  {10, 1, '1'},  {18, 9, '9'},  {10, 10, 'A'},
                      {10, 12, 'C'}, {10, 20, 'K'}, {10, 35, 'Z'}, {10, 36, 's'}, {2, 1, 'i'},
                      {9, 0, 'm'},   {11, 0, 'm'},  {15, 38, 's'}, {13, 0, 0},    {0, 0, 0}})
    EXPECT_EQ(TDAOTran::TypeCode(c.type, c.size), c.code) << c.type << "/" << c.size;
}

TEST(TranUnit, ConvertValue) {
  // The conversions tested here need neither of the two constructor arguments, so null is enough.
  TDAOTran tran(nullptr, nullptr);
  SqlResRow* row = NewSqlResRow(1);
  auto conv = [&](std::uint8_t code, const dao::Variant& v) {
    // Each case starts from an empty value: the previous one is freed and a new one put in its
    // place. The row owns it, so FreeSqlResRow at the end releases the last one. The block comes
    // from KivAlloc because the library's own free functions release it.
    FreeSqlResValue(row->Values[0]);
    row->Values[0] = static_cast<SqlResValue*>(KivAlloc(sizeof(SqlResValue)));
    *row->Values[0] = SqlResValue{0, 0, nullptr};
    return tran.ConvertValue(code, row->Values[0], v);
  };
  EXPECT_TRUE(conv('c', dao::Variant::Decimal(2.5)));
  EXPECT_EQ(row->Values[0]->Size, 8);
  // A currency value counts ten-thousandths, so 12345 is stored as the double 1.2345.
  EXPECT_TRUE(conv('c', dao::Variant::Cy(12345)));
  double d;
  std::memcpy(&d, row->Values[0]->Data, 8);
  EXPECT_EQ(d, 1.2345);
  // A code takes only matching variant types: a plain double is refused for 'c' and a 64-bit
  // integer for 'i', instead of being converted silently.
  EXPECT_FALSE(conv('c', dao::Variant::R8(1)));
  EXPECT_FALSE(conv('i', dao::Variant::I8(1)));
  // Smaller integers are widened, so the value is read back as four bytes.
  EXPECT_TRUE(conv('i', dao::Variant::UI1(200)));
  std::int32_t byte_value;
  std::memcpy(&byte_value, row->Values[0]->Data, 4);
  EXPECT_EQ(byte_value, 200);
  dao::Variant bytes;
  bytes.vt = dao::kBytes;
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string.
  bytes.s = std::string("\x00\xAB\x7F", 3);
  EXPECT_TRUE(conv('m', bytes));
  // Bytes are written as hexadecimal text behind a four-byte prefix: 3 bytes give 6 digits, and 4
  // + 6 = 10.
  EXPECT_EQ(row->Values[0]->Size, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row->Values[0]->Data) + 4, 6), "00AB7F");
  EXPECT_FALSE(conv('A', bytes));
  EXPECT_TRUE(conv('i', dao::Variant::I2(-3)));
  EXPECT_TRUE(conv('A', dao::Variant::Bstr(std::string(10, 'a'))));
  EXPECT_EQ(row->Values[0]->Tag, 10);
  EXPECT_FALSE(conv('A', dao::Variant::Bstr(std::string(11, 'a'))));  // never wrapped or cut
  EXPECT_TRUE(conv('s', dao::Variant::Bstr(std::string(300, 'a'))));
  // The same prefix again: 4 + 300 = 304. For a text under a letter code, Tag was the text's
  // length instead, 10 above.
  EXPECT_EQ(row->Values[0]->Size, 304);
  EXPECT_EQ(row->Values[0]->Tag, 4);
  // An empty text converts successfully but has no data block.
  EXPECT_TRUE(conv('s', dao::Variant::Bstr("")));
  EXPECT_EQ(row->Values[0]->Data, nullptr);
  // The first four bytes hold the day, counted 693594 higher than the date value: 36526 + 693594 =
  // 730120. The fraction 0.4375 of a day is 10.5 hours.
  EXPECT_TRUE(conv('d', dao::Variant::Date(36526.4375)));  // 2000-01-01 10:30
  std::int32_t day;
  std::memcpy(&day, row->Values[0]->Data, 4);
  EXPECT_EQ(day, 730120);
  // Rounding must come before the split into day and time. Cutting off the fraction first would
  // leave day 0, that is 693594, instead of 693594 - 1 = 693593.
  EXPECT_TRUE(conv('d', dao::Variant::Date(-0.9999999999)));  // rounds to -1 day exactly
  std::memcpy(&day, row->Values[0]->Data, 4);
  EXPECT_EQ(day, 693593);
  EXPECT_FALSE(conv('d', dao::Variant::Date(1e300)));
  // Null succeeds even with a code that the type table above does not give, whereas a real value
  // with code 0 is refused.
  EXPECT_TRUE(conv('x', dao::Variant::Null()));
  EXPECT_FALSE(conv(0, dao::Variant::I4(1)));
  FreeSqlResRow(row);
}

TEST(Types, DeclaredTypes) {
  struct C {
    const char* decl;
    int type, size;
  };
  // The size found here is what TypeCode later turns into a letter: TEXT(20) gives type 10 and
  // size 20, hence 'K'. Blanks around the parentheses do not matter, and the digits of
  // DECIMAL(10,2) do not change its size. A length too large for a 32-bit integer turns the column
  // into type 12 instead of wrapping around.
  for (C c : std::vector<C>{{"TEXT(20)", 10, 20},
                            {"varchar ( 36 )", 10, 36},
                            {"TEXT", 10, 0},
                            {"CHAR(1)", 10, 1},
                            {"MEMO", 12, 0},
                            {"LONGTEXT", 12, 0},
                            {"INTEGER", 4, 4},
                            {"COUNTER", 4, 4},
                            {"SHORT", 3, 2},
                            {"TINYINT", 2, 1},
                            {"BIT", 1, 1},
                            {"MONEY", 5, 8},
                            {"DECIMAL(10,2)", 20, 16},
                            {"REAL", 6, 4},
                            {"FLOAT", 7, 8},
                            {"TIMESTAMP", 8, 8},
                            {"GUID", 15, 16},
                            {"BLOB", 11, 0},
                            {"", 0, 0},
                            {"WHATEVER", 0, 0},
                            {"TEXT(99999999999)", 12, 0}}) {
    dao::ColumnType ct = dao::MapDeclaredType(c.decl);
    EXPECT_EQ(ct.type, c.type) << c.decl;
    EXPECT_EQ(ct.size, c.size) << c.decl;
  }
}

TEST(Types, IsoDates) {
  EXPECT_EQ(dao::ParseIsoDate("1899-12-30"), 0.0);
  EXPECT_EQ(dao::ParseIsoDate("2000-01-01 12:00:00"), 36526.5);
  // Before day zero the time is still added away from zero: day -1 at 06:00 is -1.25, not -0.75.
  EXPECT_EQ(dao::ParseIsoDate("1899-12-29 06:00"), -1.25);
  EXPECT_EQ(dao::ParseIsoDate("12:00"), 0.5);
  // An impossible date gives an empty result rather than 0, because 0 is itself a valid date, as
  // the first case shows.
  EXPECT_FALSE(dao::ParseIsoDate("2001-02-29"));
  EXPECT_FALSE(dao::ParseIsoDate("2000-01-01 25:00"));
  EXPECT_FALSE(dao::ParseIsoDate("yesterday"));
}

TEST(SqlText, ReplaceColumnDefault) {
  struct C {
    const char* sql;
    const char* column;
    const char* clause;
    const char* want;
  };
  // The old clause is cut out and the new one goes behind the column's last token, which leaves
  // two blanks where "DEFAULT 'o'" stood. It goes before a trailing comment, which would otherwise
  // swallow it. Names match in any case, an empty clause only removes, and a comma inside quotes
  // or parentheses does not end the column.
  for (C c : std::vector<C>{
           {"CREATE TABLE t(a TEXT, b INT)", "a", "'x'",
            "CREATE TABLE t(a TEXT DEFAULT 'x', b INT)"},
           {"CREATE TABLE t(a TEXT DEFAULT 'o' NOT NULL)", "A", "'n'",
            "CREATE TABLE t(a TEXT  NOT NULL DEFAULT 'n')"},
           {"CREATE TABLE t(\"my col\" INT DEFAULT (1+2), c CHECK (c > 0))", "my col", "",
            "CREATE TABLE t(\"my col\" INT , c CHECK (c > 0))"},
           {"CREATE TABLE t(a INT DEFAULT -5 -- note\n, b)", "a", "7",
            "CREATE TABLE t(a INT  DEFAULT 7 -- note\n, b)"},
           {"CREATE TABLE t(x TEXT DEFAULT 'a,b', PRIMARY KEY (x))", "x", "NULL",
            "CREATE TABLE t(x TEXT  DEFAULT NULL, PRIMARY KEY (x))"},
       }) {
    auto got = dao::ReplaceColumnDefault(c.sql, c.column, c.clause);
    ASSERT_TRUE(got) << c.sql;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(dao::ReplaceColumnDefault("CREATE TABLE t(a)", "b", "1"));
  EXPECT_FALSE(dao::ReplaceColumnDefault("CREATE TABLE t(a TEXT DEFAULT 'x)", "a", "1"));
}

TEST(SqlText, DefaultClause) {
  EXPECT_EQ(dao::DefaultClause("new", dao::kFtText), "'new'");
  // The outer double quotes are taken off and the doubled one inside becomes single. In the next
  // case an apostrophe is doubled, as an SQL literal requires.
  EXPECT_EQ(dao::DefaultClause("\"it\"\"s\"", dao::kFtText), "'it\"s'");
  EXPECT_EQ(dao::DefaultClause("O'Brien", dao::kFtMemo), "'O''Brien'");
  EXPECT_EQ(dao::DefaultClause("=Now()", dao::kFtDate), "CURRENT_TIMESTAMP");
  EXPECT_EQ(dao::DefaultClause("-1.5e3", dao::kFtDouble), "-1.5e3");
  EXPECT_EQ(dao::DefaultClause("Yes", dao::kFtBoolean), "1");
  // An empty default gives an empty clause, which ReplaceColumnDefault takes as a plain removal.
  // That differs from the refusal below, where there is no result at all.
  EXPECT_EQ(dao::DefaultClause("", dao::kFtLong), "");
  EXPECT_FALSE(dao::DefaultClause("1; DROP TABLE t", dao::kFtLong));
}

// The connection cache: a closed connection comes back for the same file, but never for a file
// that was replaced, and never with anything of the last request's transaction.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dao::InitThread(dao::ThreadModel::kApartment), dao::kOk);
    // Connections kept from earlier tests would spoil the counts. Creating and closing the
    // database afterwards leaves exactly one connection in the cache, and the tests start from
    // there.
    dao::testing::DropConnectionCache();
    path_ = dir_.File("c.db");
    engine_ = dao::Engine::Create(PlainSql());
    auto db = engine_->CreateDatabase(path_, "");
    dao::As<dao::Database>(db).Execute("CREATE TABLE t(a INTEGER)");
    dao::As<dao::Database>(db).Close();
  }
  void TearDown() override {
    dao::testing::DropConnectionCache();
    dao::UninitThread();
  }
  dao::Variant Open() {
    return dao::As<dao::Workspace>(engine_->Workspaces(0)).OpenDatabase(path_);
  }
  std::int32_t Count(dao::Variant& db) {
    auto rs = dao::As<dao::Database>(db).OpenRecordset("SELECT count(*) FROM t");
    auto rows = dao::As<dao::Recordset>(rs).GetRows(1);
    return rows.arr->At(0, 0).ToInt32();
  }
  kivtest::TempDir dir_;
  std::string path_;
  std::shared_ptr<dao::Engine> engine_;
};

// The opening's look at the database file gives what a stat gives now, whether the path is
// watched (a plain path) or looked at every time (through a symbolic link): after a write in
// place, a file renamed over it, a change of its permissions and its removal.
TEST(WatchedStatPath, AnswersAsAStatDoes) {
  kivtest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
  // Both paths lead to the same file, one directly and one through the link, so each round ends
  // with the file removed and the next one creates it again.
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  for (const std::string& path : {dir.File("real/a.db"), dir.File("link/a.db")}) {
    SCOPED_TRACE(path);
    auto same = [&path] {
      const dao::FileState w = dao::WatchedStatPath(path);
      const dao::FileState s = dao::StatPath(path);
      return w.regular == s.regular && w.dev == s.dev && w.ino == s.ino && w.size == s.size &&
             w.mode == s.mode && w.mtime.tv_sec == s.mtime.tv_sec &&
             w.mtime.tv_nsec == s.mtime.tv_nsec && w.ctime.tv_sec == s.ctime.tv_sec &&
             w.ctime.tv_nsec == s.ctime.tv_nsec;
    };
    kivtest::WriteAll(dir.File("real/a.db"), "one");
    EXPECT_TRUE(same());
    // Asked again without a change in between, a remembered answer must still equal a fresh stat.
    EXPECT_TRUE(same());
    // The new text is longer, so the size differs even if both writes fall on the same time stamp.
    kivtest::WriteAll(dir.File("real/a.db"), "three");
    EXPECT_TRUE(same());
    kivtest::WriteAll(dir.File("real/b.db"), "other file");
    // The rename puts another inode under the same name.
    ASSERT_EQ(std::rename(dir.File("real/b.db").c_str(), dir.File("real/a.db").c_str()), 0);
    EXPECT_TRUE(same());
    ASSERT_EQ(::chmod(dir.File("real/a.db").c_str(), 0444), 0);
    EXPECT_TRUE(same());
    std::remove(dir.File("real/a.db").c_str());
    EXPECT_TRUE(same());
    EXPECT_FALSE(dao::WatchedStatPath(path).regular);
  }
}

TEST_F(CacheTest, ReusedForTheSameFile) {
  EXPECT_EQ(dao::testing::CachedConnections(), 1);
  long hits = dao::testing::CacheHits();
  auto db = Open();
  EXPECT_EQ(dao::testing::CacheHits(), hits + 1);
  // A hit takes the connection out of the cache, so two openings cannot share it; closing puts it
  // back.
  EXPECT_EQ(dao::testing::CachedConnections(), 0);
  dao::As<dao::Database>(db).Close();
  EXPECT_EQ(dao::testing::CachedConnections(), 1);
}

TEST_F(CacheTest, UncommittedTransactionDoesNotReachTheNextOpen) {
  auto ws = engine_->Workspaces(0);
  auto db = Open();
  dao::As<dao::Workspace>(ws).BeginTrans();
  dao::As<dao::Database>(db).Execute("INSERT INTO t VALUES (1)", dao::kFailOnError);
  // Closed without commit or rollback on purpose: the insert must be undone before the connection
  // can serve again. The autocommit check below shows that no transaction is still open on it.
  dao::As<dao::Database>(db).Close();
  auto again = Open();
  EXPECT_EQ(Count(again), 0);
  EXPECT_TRUE(sqlite3_get_autocommit(dao::As<dao::Database>(again).Handle()));
  dao::As<dao::Database>(again).Close();
}

TEST_F(CacheTest, TemporaryObjectsAndPragmasAreNotHandedOn) {
  auto db = Open();
  dao::As<dao::Database>(db).Execute("CREATE TEMP TABLE tmp(x)");
  dao::As<dao::Database>(db).Close();
  EXPECT_EQ(dao::testing::CachedConnections(), 0);
  db = Open();
  dao::As<dao::Database>(db).Execute("PRAGMA foreign_keys=ON");
  dao::As<dao::Database>(db).Close();
  EXPECT_EQ(dao::testing::CachedConnections(), 0);
}

TEST_F(CacheTest, FileWrittenInPlaceIsOpenedAfresh) {
  auto db = Open();
  dao::As<dao::Database>(db).Close();
  ASSERT_EQ(dao::testing::CachedConnections(), 1);
  // Another connection writes the file while the request's connection sits in the cache; after
  // its checkpoint the file's size and times differ, so the cached connection is not used.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &h), SQLITE_OK);
  // The checkpoint moves the insert out of a write-ahead log into the database file itself, where
  // the cache's comparison can see it.
  ASSERT_EQ(sqlite3_exec(h, "INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  long hits = dao::testing::CacheHits();
  db = Open();
  EXPECT_EQ(dao::testing::CacheHits(), hits);
  EXPECT_EQ(Count(db), 1);
  dao::As<dao::Database>(db).Close();
}

TEST_F(CacheTest, ReplacedFileIsOpenedAfresh) {
  {
    auto db = Open();
    dao::As<dao::Database>(db).Execute("INSERT INTO t VALUES (1)");
    dao::As<dao::Database>(db).Close();
  }
  // Another file, with a table t of two rows, is moved over the path.
  std::string other = dir_.File("o.db");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  // These side files belong to the old database and must not be left beside the new one, as SQLite
  // finds them by name.
  std::filesystem::remove(path_ + "-wal");
  std::filesystem::remove(path_ + "-shm");
  std::filesystem::rename(other, path_);
  long hits = dao::testing::CacheHits();
  auto db = Open();
  EXPECT_EQ(dao::testing::CacheHits(), hits);
  EXPECT_EQ(Count(db), 2);
  dao::As<dao::Database>(db).Close();
  // A removed file is missing, cache or not.
  std::filesystem::remove(path_);
  EXPECT_THROW(Open(), dao::Error);
}

TEST(EngineTest, ExecuteRefusals) {
  kivtest::TempDir dir;
  ASSERT_GE(dao::InitThread(dao::ThreadModel::kApartment), 0);
  {
    auto engine = dao::Engine::Create(PlainSql());
    auto v = engine->CreateDatabase(dir.File("e.db"), "");
    auto& db = dao::As<dao::Database>(v);
    EXPECT_THROW(db.Execute(""), dao::Error);
    EXPECT_THROW(db.Execute("  \r\n"), dao::Error);
    EXPECT_THROW(db.Execute("SELECT 1"), dao::Error);
    EXPECT_THROW(db.Execute("  select 1"), dao::Error);
    db.Execute("\n  PRAGMA user_version");               // a pragma may return rows and still run
    db.Execute("CREATE TABLE a(x); CREATE TABLE b(y)");  // several statements run as one
    // The first insert is valid, but the failure of the second undoes it as well, so the count
    // below is 0.
    EXPECT_THROW(db.Execute("INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (2)"),
                 dao::Error);
    auto rs = db.OpenRecordset("SELECT count(*) FROM a");
    EXPECT_EQ(dao::As<dao::Recordset>(rs).GetRows(5).arr->At(0, 0).ToInt32(), 0);
    EXPECT_THROW(engine->CreateDatabase(dir.File("e.db"), ""), dao::Error);
    EXPECT_THROW(dao::As<dao::Workspace>(engine->Workspaces(0)).CommitTrans(), dao::Error);
    EXPECT_THROW(engine->Workspaces(1), dao::Error);
    db.Close();
    EXPECT_THROW(db.Close(), dao::Error);
    dao::Variant empty;
    EXPECT_THROW(dao::As<dao::Database>(empty), dao::Error);
  }
  // The block above has already released the engine and its objects. Cached connections go next,
  // and the thread's initialisation is given back last.
  dao::testing::DropConnectionCache();
  dao::UninitThread();
}

}  // namespace

namespace {

// Rebuilding a table for a new default keeps what SQLite keeps in and around the table.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(dao::InitThread(dao::ThreadModel::kApartment), 0);
    engine_ = dao::Engine::Create(PlainSql());
    db_ = engine_->CreateDatabase(dir_.File("r.db"), "");
  }
  void TearDown() override {
    // Released from the inside out: the database, the engine, the cached connections, then the
    // thread.
    db_.Clear();
    engine_.reset();
    dao::testing::DropConnectionCache();
    dao::UninitThread();
  }
  dao::Database& Db() { return dao::As<dao::Database>(db_); }
  // Gives the first column of a query as text, up to 1000 rows, with a null shown as "NULL". The
  // column is the first index of At and the row the second.
  std::vector<std::string> Column(const std::string& sql) {
    auto rs = Db().OpenRecordset(sql);
    auto rows = dao::As<dao::Recordset>(rs).GetRows(1000);
    std::vector<std::string> out;
    for (std::int32_t r = 0; r < rows.arr->Rows(); ++r) {
      const auto& v = rows.arr->At(0, r);
      out.push_back(v.vt == dao::kNull ? "NULL" : v.ToText());
    }
    return out;
  }
  kivtest::TempDir dir_;
  std::shared_ptr<dao::Engine> engine_;
  dao::Variant db_;
};

TEST_F(RebuildTest, WithoutRowidGeneratedColumnsViewsAndForeignKeys) {
  Db().Execute(
      "CREATE TABLE p(k TEXT PRIMARY KEY, a INTEGER DEFAULT 1, twice INTEGER AS (a * 2)) "
      "WITHOUT ROWID");
  Db().Execute("CREATE TABLE c(id INTEGER PRIMARY KEY, k TEXT REFERENCES p(k) ON DELETE CASCADE)");
  Db().Execute("CREATE VIEW v AS SELECT k, twice FROM p");
  Db().Execute("INSERT INTO p(k) VALUES ('x')");
  Db().Execute("INSERT INTO c(k) VALUES ('x')");
  // Switched on only now, so that the rebuild below runs with enforcement active and has to deal
  // with the reference from c.
  Db().Execute("PRAGMA foreign_keys=ON");
  Db().SetColumnDefault("p", "A", "5");
  Db().Execute("INSERT INTO p(k) VALUES ('y')");
  // The old row keeps its stored 1 and shows 2, while the new row takes the default 5 and shows
  // 10. This also proves that the view and the generated column survived the rebuild.
  EXPECT_EQ(Column("SELECT twice FROM v ORDER BY k"), (std::vector<std::string>{"2", "10"}));
  // The child row was not deleted by dropping the parent during the rebuild, and foreign keys
  // are on again afterwards.
  EXPECT_EQ(Column("SELECT k FROM c"), std::vector<std::string>{"x"});
  EXPECT_EQ(Column("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_THROW(Db().Execute("INSERT INTO c(k) VALUES ('nope')"), dao::Error);
  // Inside a transaction enforcement cannot be switched off: refused, the child row stays.
  auto ws = engine_->Workspaces(0);
  dao::As<dao::Workspace>(ws).BeginTrans();
  EXPECT_THROW(Db().SetColumnDefault("p", "a", "6"), dao::Error);
  dao::As<dao::Workspace>(ws).CommitTrans();
  EXPECT_EQ(Column("SELECT k FROM c"), std::vector<std::string>{"x"});
}

TEST_F(RebuildTest, RowidsAndFailuresChangeNothing) {
  Db().Execute("CREATE TABLE t(a TEXT, b INTEGER)");
  Db().Execute("INSERT INTO t VALUES ('one', 1), ('two', 2)");
  // Leaves a gap, so the remaining row has rowid 2. A copy that numbered its rows afresh would
  // give it 1.
  Db().Execute("DELETE FROM t WHERE a = 'one'");
  Db().SetColumnDefault("t", "a", "'q'");
  EXPECT_EQ(Column("SELECT rowid FROM t"), std::vector<std::string>{"2"});
  EXPECT_THROW(Db().SetColumnDefault("t", "b", "not a number"), dao::Error);
  EXPECT_THROW(Db().SetColumnDefault("t", "nosuch", "1"), dao::Error);
  EXPECT_THROW(Db().SetColumnDefault("nosuch", "a", "1"), dao::Error);
  // Run after the three refused changes: the new row still gets 'q', so the earlier default is in
  // force and the table is usable.
  Db().Execute("INSERT INTO t(b) VALUES (3)");
  EXPECT_EQ(Column("SELECT a FROM t ORDER BY b"), (std::vector<std::string>{"two", "q"}));
  // Nothing created in the temporary schema during the rebuilds may stay behind.
  EXPECT_EQ(Column("SELECT count(*) FROM temp.sqlite_schema"), std::vector<std::string>{"0"});
}

TEST_F(RebuildTest, InsideAWorkspaceTransactionRollsBackWithIt) {
  Db().Execute("CREATE TABLE t(a TEXT DEFAULT 'old')");
  auto ws = engine_->Workspaces(0);
  dao::As<dao::Workspace>(ws).BeginTrans();
  Db().SetColumnDefault("t", "a", "new");
  dao::As<dao::Workspace>(ws).Rollback();
  // The rollback undid the whole rebuild, so a row made of defaults gets the old text again.
  Db().Execute("INSERT INTO t DEFAULT VALUES");
  EXPECT_EQ(Column("SELECT a FROM t"), std::vector<std::string>{"old"});
}

}  // namespace
