// End to end on PostgreSQL: the real kiv5 --headless with kivpg.so as its engine library and
// the real kivq, against a PostgreSQL the test started: requests of every kind, the engine
// kind in the information reply, two servers serving one database, a restart of PostgreSQL
// under a running server, and a password in the database path never shown.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "e2e/e2e_server.h"
#include "pg/pg_fixture.h"

namespace {

namespace fs = std::filesystem;
using kivtest::e2e::HaveServer;
using kivtest::e2e::Server;

// A kiv5 whose engine is kivpg.so on `conninfo`.
std::unique_ptr<Server> PgServerFor(const std::string& conninfo) {
  auto s = std::make_unique<Server>();
  fs::copy_file(KIV_BIN_DIR "/kivpg.so", s->dir().File("kivpg.so"));
  kivtest::WriteAll(s->dir().File("kiv5.ini"),
                    "[login]\nDB=" + conninfo +
                        "\n"
                        "[Sets]\nNet=1\nSaveLog=2\nSaveUserLog=2\nSaveLogError=1\nSuppressMsg=1\n"
                        "[Files]\nDBLib=kivpg.so\nTrpt=netlnk2.so\nError=kiv5err.ini\n"
                        "Log=kiv5.log\nULog=kiv5user.log\nELog=kiv5err.log\n"
                        "[comments]\nDB=pg shop\n");
  return s;
}

class PgEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer() || !fs::exists(KIV_BIN_DIR "/kivpg.so"))
      GTEST_SKIP() << "kiv5 or kivpg.so not built";
    KIV_NEED_POSTGRES(pg_);
    db_ = pg_->NewDatabase();
    ASSERT_EQ(pg_->Exec(db_,
                        "CREATE TABLE item (id int4 PRIMARY KEY, name varchar(20), "
                        "price numeric(10,2), stock int4);"
                        "INSERT INTO item VALUES (1, 'Green tea', 3.50, 10), "
                        "(2, 'Black tea', 4.25, 0);"
                        "CREATE VIEW item_list AS SELECT id, name FROM item;"),
              "");
  }
  void TearDown() override {
    for (auto* s : {a_.get(), b_.get()}) {
      if (s != nullptr && HasFailure())
        std::cerr << s->Diagnostics() << "\nSQLmsg.log:\n" << s->Log("SQLmsg.log");
    }
  }
  Server& StartA() {
    a_ = PgServerFor(pg_->ConnInfo(db_));
    EXPECT_TRUE(a_->Start()) << a_->Diagnostics();
    return *a_;
  }

  kivtest::pg::PgTestServer* pg_ = nullptr;
  std::string db_;
  std::unique_ptr<Server> a_, b_;
};

TEST_F(PgEndToEnd, RequestsOfEveryKind) {
  Server& s = StartA();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"select",
       {"--csv", "select id, name, price from item order by id"},
       "",
       0,
       {"1,Green tea,3.50\r\n", "2,Black tea,4.25\r\n"}},
      {"stored read of a view", {"stored item_list"}, "", 0, {"Green tea", "(2 rows)"}},
      {"edit", {"update item set stock = 7 where id = 2"}, "", 0, {"All Ok"}},
      {"edit visible", {"--csv", "select stock from item where id = 2"}, "", 0, {"7\r\n"}},
      {"script",
       {},
       "script\ninsert into item values (3, 'Oolong', 6, 1)\nGO\n"
       "update item set stock = 2 where id = 3\nGO\n",
       0,
       {"All Ok"}},
      {"script visible", {"--csv", "select stock from item where id = 3"}, "", 0, {"2\r\n"}},
      {"failing edit", {"update item set stock = 'x' where id = 1"}, "", 1, {}},
      {"error reply", {"select * from no_such_table"}, "", 1, {}},
  };
  for (const Case& c : cases) {
    auto r = s.Kivq(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const std::string& want : c.out)
      EXPECT_NE(r.out.find(want), std::string::npos) << c.name << ": " << want << "\n" << r.out;
  }
  // The information reply carries the engine kind "1".
  auto info = s.Kivq({"--raw", "--info"});
  EXPECT_EQ(info.out, std::string("1DB=pg shop\0", 12));
  // The failures are in the engine's log beside the library, with PostgreSQL's reason.
  const std::string log = s.Log("SQLmsg.log");
  EXPECT_NE(log.find(" Bad update script : \r\nupdate item set stock = 'x' where id = 1\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("relation \"no_such_table\" does not exist"), std::string::npos) << log;
}

TEST_F(PgEndToEnd, TwoServersServeOneDatabase) {
  Server& a = StartA();
  b_ = PgServerFor(pg_->ConnInfo(db_));
  ASSERT_TRUE(b_->Start()) << b_->Diagnostics();
  auto r = a.Kivq({"update item set stock = 42 where id = 1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = b_->Kivq({"--csv", "select stock from item where id = 1"});
  EXPECT_NE(r.out.find("42\r\n"), std::string::npos) << r.out << r.err;
  r = b_->Kivq({"insert into item values (9, 'Mate', 2, 5)"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = a.Kivq({"--csv", "select count(*) from item"});
  EXPECT_NE(r.out.find("3\r\n"), std::string::npos) << r.out << r.err;
}

// Blocks through two servers moving amounts between two rows in opposite orders (so that they
// deadlock now and then): each block is applied whole or not at all, and every one acknowledged
// is there.
TEST_F(PgEndToEnd, EditBlocksStayAtomicUnderConcurrentServers) {
  ASSERT_EQ(pg_->Exec(db_,
                      "CREATE TABLE acct (id int4 PRIMARY KEY, bal int4);"
                      "INSERT INTO acct VALUES (1, 1000), (2, 1000);"),
            "");
  Server& a = StartA();
  b_ = PgServerFor(pg_->ConnInfo(db_));
  ASSERT_TRUE(b_->Start()) << b_->Diagnostics();
  constexpr int kBlocks = 20;
  std::atomic<int> ok_a{0}, ok_b{0};
  auto run = [](Server* s, const char* block, std::atomic<int>* ok) {
    for (int k = 0; k < kBlocks; ++k) {
      auto r = s->Kivq({block});
      if (r.status == 0 && r.out.find("All Ok") != std::string::npos) ++*ok;
    }
  };
  std::thread ta(run, &a,
                 "update acct set bal = bal - 1 where id = 1\n"
                 "update acct set bal = bal + 1 where id = 2",
                 &ok_a);
  std::thread tb(run, b_.get(),
                 "update acct set bal = bal - 1 where id = 2\n"
                 "update acct set bal = bal + 1 where id = 1",
                 &ok_b);
  ta.join();
  tb.join();
  EXPECT_GT(ok_a.load() + ok_b.load(), 0);
  EXPECT_EQ(pg_->Value(db_, "SELECT bal FROM acct WHERE id = 1"),
            std::to_string(1000 - ok_a.load() + ok_b.load()));
  EXPECT_EQ(pg_->Value(db_, "SELECT bal FROM acct WHERE id = 2"),
            std::to_string(1000 + ok_a.load() - ok_b.load()));
}

TEST_F(PgEndToEnd, PostgresRestartedUnderARunningServer) {
  Server& s = StartA();
  auto r = s.Kivq({"update item set stock = 5 where id = 1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string error;
  ASSERT_TRUE(pg_->Restart(&error)) << error;
  // The request that finds the connection gone fails cleanly; the next one reconnects.
  r = s.Kivq({"update item set stock = 6 where id = 1"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  r = s.Kivq({"--csv", "select stock from item where id = 1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("5\r\n"), std::string::npos) << r.out;  // the acknowledged edit stays
  EXPECT_NE(s.Log("SQLmsg.log").find(" Connection lost : "), std::string::npos)
      << s.Log("SQLmsg.log");
  r = s.Kivq({"update item set stock = 6 where id = 1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The demo database moved with kivmigrate: the same requests get the same reply bytes from the
// SQLite engine and from the PostgreSQL engine.
TEST_F(PgEndToEnd, MigratedDatabaseGivesTheSameReplies) {
  b_ = std::make_unique<Server>();  // kivdao.so on the demo database
  ASSERT_TRUE(b_->Start()) << b_->Diagnostics();
  const std::string moved = pg_->NewDatabase();
  auto script =
      kivtest::RunProcess({KIV_SOURCE_DIR "/scripts/kivmigrate", b_->dir().File("e2e.db")});
  ASSERT_EQ(script.status, 0) << script.err;
  kivtest::WriteAll(b_->dir().File("moved.sql"), script.out);
  std::string psql = kivbench::FindPgBinDir() + "/psql";
  auto load =
      kivtest::RunProcess({psql, "-X", "-q", "-h", "127.0.0.1", "-p", std::to_string(pg_->port()),
                           "-U", "kivbench", "-d", moved, "-f", b_->dir().File("moved.sql")});
  ASSERT_EQ(load.status, 0) << load.out << load.err;
  // A view in SQLite's own SQL that PostgreSQL refuses is reported, not loaded half-way.
  EXPECT_NE(load.err.find("view item_list not created"), std::string::npos) << load.err;
  a_ = PgServerFor(pg_->ConnInfo(moved));
  ASSERT_TRUE(a_->Start()) << a_->Diagnostics();
  for (const char* query :
       {"select * from param", "select * from customer order by id",
        "select * from item order by id", "select * from orders order by id",
        "select * from order_line order by order_id, item_id",
        "update item set stock = 7 where id = 3", "select id, stock from item where id = 3",
        "select * from no_such_table"}) {
    auto sqlite_reply = b_->Kivq({"--raw", query});
    auto pg_reply = a_->Kivq({"--raw", query});
    EXPECT_EQ(pg_reply.status, sqlite_reply.status) << query;
    if (sqlite_reply.status == 0) {
      EXPECT_EQ(pg_reply.out, sqlite_reply.out) << query;
    }
  }
}

// Values that are easy to get wrong on the way: quotes, backslashes, line ends, Cyrillic, nulls,
// Access's -1 for True, blobs, a date stored as an OLE number, names in mixed case or with
// blanks (kept exactly, the others lower case), an autoincrement key that goes on counting.
TEST_F(PgEndToEnd, MigrationKeepsEveryValue) {
  kivtest::TempDir dir;
  const std::string file = dir.File("tricky.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE \"Odd Name\" (Id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "Txt TEXT(50), Memo MEMO, Flag BIT, Amount CURRENCY, When_ DATETIME, "
                         "Raw BLOB, Ratio DOUBLE);"
                         "INSERT INTO \"Odd Name\" (Txt, Memo, Flag, Amount, When_, Raw, Ratio) "
                         "VALUES ('it''s \\ \"q\"', 'line1' || char(13, 10) || 'жук', -1, "
                         "12.3456, '2024-02-29 13:14:15', x'00ff10', 0.1),"
                         "(NULL, NULL, 0, NULL, 45351.5, NULL, NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto script = kivtest::RunProcess({KIV_SOURCE_DIR "/scripts/kivmigrate", file});
  ASSERT_EQ(script.status, 0) << script.err;
  kivtest::WriteAll(dir.File("tricky.sql"), script.out);
  const std::string moved = pg_->NewDatabase();
  auto load = kivtest::RunProcess({kivbench::FindPgBinDir() + "/psql", "-X", "-q", "-h",
                                   "127.0.0.1", "-p", std::to_string(pg_->port()), "-U", "kivbench",
                                   "-d", moved, "-f", dir.File("tricky.sql")});
  ASSERT_EQ(load.status, 0) << load.out << load.err;
  const struct {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT txt FROM \"Odd Name\" WHERE id = 1", "it's \\ \"q\""},
      {"SELECT memo = 'line1' || chr(13) || chr(10) || 'жук' FROM \"Odd Name\" WHERE id = 1", "t"},
      {"SELECT flag::text || '/' || amount::text FROM \"Odd Name\" WHERE id = 1", "true/12.3456"},
      {"SELECT when_ FROM \"Odd Name\" WHERE id = 1", "2024-02-29 13:14:15"},
      {"SELECT encode(raw, 'hex') FROM \"Odd Name\" WHERE id = 1", "00ff10"},
      {"SELECT ratio FROM \"Odd Name\" WHERE id = 1", "0.1"},
      {"SELECT flag::text || coalesce(txt, '-') FROM \"Odd Name\" WHERE id = 2", "false-"},
      {"SELECT when_ FROM \"Odd Name\" WHERE id = 2", "2024-02-29 12:00:00"},
      {"SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
       "'\"Odd Name\"'::regclass AND attname = 'txt'",
       "character varying(50)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_->Value(moved, c.sql), c.want) << c.sql;
  // The key goes on from where the rows left it.
  EXPECT_EQ(pg_->Exec(moved, "INSERT INTO \"Odd Name\" (txt) VALUES ('new')"), "");
  EXPECT_EQ(pg_->Value(moved, "SELECT max(id) FROM \"Odd Name\""), "3");
}

TEST_F(PgEndToEnd, PasswordInThePathIsNeverShown) {
  const std::string secret = "Very-Secret-42";
  a_ = PgServerFor(pg_->ConnInfo(db_) + " password=" + secret);
  a_->Start();  // the check opening fails; the server may or may not go on
  auto info = a_->Kivq({"--raw", "--info"});
  EXPECT_EQ(info.out.find(secret), std::string::npos);
  for (const auto& e : fs::directory_iterator(a_->dir().path())) {
    const std::string name = e.path().filename().string();
    if (name == "kiv5.ini" || !e.is_regular_file()) continue;
    EXPECT_EQ(kivtest::ReadAll(e.path().string()).find(secret), std::string::npos) << name;
  }
  EXPECT_NE(a_->Log("SQLmsg.log").find(" Refused : the database path holds a password"),
            std::string::npos)
      << a_->Log("SQLmsg.log");
}

}  // namespace
