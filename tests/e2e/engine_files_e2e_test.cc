// End to end, the engine's text rules and file faults: the real kiv5 --headless with the real
// kivdao.so, driven with kivq (and the wire client for a text sent without its zero), with the
// database file and daomsg.log looked at afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_server.h"
#include "support/crlf_lines.h"
#include "transport/wire_client.h"

namespace {

namespace fs = std::filesystem;
using kivtest::e2e::HaveServer;
using kivtest::e2e::Server;

// The user the server runs as for the permission test when the tests run as root ("nobody").
constexpr uid_t kUnprivileged = 65534;

// Each test gets its own server object and directory. SetUp does not start the server, because a
// test may first have to prepare the files, as the permission test does with their owner; so each
// test calls Start itself.
class EngineFilesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServer()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    server_ = std::make_unique<Server>();
  }
  // Runs after a skip in SetUp too, when server_ is still null.
  void TearDown() override {
    if (server_ && HasFailure()) std::cerr << server_->Diagnostics() << DaoLog();
  }
  std::string Db() const { return server_->dir().File("e2e.db"); }
  std::string DaoLog() const { return server_->Log("daomsg.log"); }
  // The stock of each item, in the order of their ids, as kivq prints it in CSV.
  std::string Stocks() {
    auto r = server_->Kivq({"--csv", "select id, stock from item order by id"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static constexpr const char* kStocksAsMade = "id,stock\r\n1,120\r\n2,40\r\n3,5\r\n4,0\r\n";

  std::unique_ptr<Server> server_;
};

TEST_F(EngineFilesE2e, CommentAtTheEndOfALineEndsThere) {
  ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  // The line feed must end the comment. Were the rest of the text swallowed, the update would lose
  // its where clause and set all four stocks to 0, not just that of item 2.
  auto r =
      server_->Kivq({}, "script\nupdate item set stock = 0 -- only the second\nwhere id = 2\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The same rule for a plain edit with CR LF line ends: without its second line it would set
  // every stock to 6.
  r = server_->Kivq({"update item set stock = 6 -- only the third\r\nwhere id = 3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Stocks(), "id,stock\r\n1,120\r\n2,0\r\n3,6\r\n4,0\r\n");
}

TEST_F(EngineFilesE2e, TextSentWithoutItsZeroRunsWhole) {
  ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  kivtest::WireClient c(server_->port());
  // The text goes out with no closing zero byte. If the last byte were cut off as though it were
  // the zero, the statement would end at "id = " and fail.
  ASSERT_TRUE(c.Send('Q', 1, "update item set stock = 15 where id = 1"));
  kivtest::WireFrame f;
  ASSERT_TRUE(c.Read(&f));
  // The length is given because the literal holds zero bytes. The first four bytes are 11, low
  // byte first, and count themselves: 4 + 1 for 'S' + 6 for "All Ok".
  EXPECT_EQ(f.Text(), std::string("\x0B\0\0\0SAll Ok", 11));
  EXPECT_EQ(Stocks(), "id,stock\r\n1,15\r\n2,40\r\n3,5\r\n4,0\r\n");
}

TEST_F(EngineFilesE2e, ScriptLeavingATransactionOpenFailsAndChangesNothing) {
  ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  // The update is valid and would set item 1 to 99; only the missing COMMIT makes the script fail.
  auto r = server_->Kivq({}, "script\nBEGIN\nGO\nupdate item set stock = 99 where id = 1\nGO\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Stocks(), kStocksAsMade);
  EXPECT_NE(DaoLog().find(" Not committed : the script left a transaction open; it was rolled "
                          "back\r\n"),
            std::string::npos)
      << DaoLog();
}

TEST_F(EngineFilesE2e, ClientTextCannotForgeDaoLogLines) {
  ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  // The text carries a backslash and line ends, so that written raw it would put a date line of
  // its own into the log.
  auto r = server_->Kivq({"update nowhere set a = 1 -- \\\r\n01.01.99 00:00:00\r\n Bad script : "});
  EXPECT_EQ(r.status, 1);
  auto lines = kivtest::CrLfLines(DaoLog());
  ASSERT_GE(lines.size(), 3u) << DaoLog();
  EXPECT_EQ(lines[1], " Bad update script : ");
  // The backslash is doubled and CR and LF become \r and \n, so the whole text stays on one log
  // line and an escape can be told from a typed backslash.
  EXPECT_EQ(lines[2],
            "update nowhere set a = 1 -- \\\\\\r\\n01.01.99 00:00:00\\r\\n Bad script : ");
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_NE(lines[k], "01.01.99 00:00:00");
}

TEST_F(EngineFilesE2e, DatabaseDeletedWhileServingIsAnErrorNotANewFile) {
  ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  // This edit makes the server use the file before it is deleted.
  ASSERT_EQ(server_->Kivq({"update item set stock = 1 where id = 1"}).status, 0);
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(Db() + side);
  auto r = server_->Kivq({"update item set stock = 2 where id = 1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("The database could not be opened for this request"), std::string::npos)
      << r.err;
  EXPECT_EQ(server_->Kivq({"select * from item"}).status, 1);
  EXPECT_FALSE(fs::exists(Db()));  // nothing was created in its place
  EXPECT_NE(server_->Log("kiv5err.log").find("The database file does not exist"), std::string::npos)
      << server_->Log("kiv5err.log");
  EXPECT_NE(DaoLog().find(" Database missing : \r\n"), std::string::npos) << DaoLog();
  EXPECT_EQ(server_->Kivq({"--info"}).status, 0);  // the server itself goes on
}

TEST_F(EngineFilesE2e, ReadOnlyDatabaseRecoversOnceWritableWithoutARestart) {
  uid_t as_user = 0;
  // Root is not held back by file modes, so mode 0444 would not stop its writes.
  if (::geteuid() == 0) {
    as_user = kUnprivileged;
    for (const auto& e : fs::recursive_directory_iterator(server_->dir().path()))
      ASSERT_EQ(::chown(e.path().c_str(), as_user, as_user), 0);
    // The iterator yields what is in the directory, not the directory itself, where SQLite must be
    // able to create its side files.
    ASSERT_EQ(::chown(server_->dir().path().c_str(), as_user, as_user), 0);
  }
  if (!server_->Start(as_user)) GTEST_SKIP() << "cannot run kiv5 as an unprivileged user here";
  // Shows that this user can write, so the refusals below come from the mode alone.
  ASSERT_EQ(server_->Kivq({"update item set stock = 1 where id = 1"}).status, 0);
  ASSERT_EQ(::chmod(Db().c_str(), 0444), 0);
  EXPECT_EQ(server_->Kivq({"update item set stock = 2 where id = 1"}).status, 1);
  EXPECT_EQ(server_->Kivq({}, "script\nupdate item set stock = 3 where id = 1\n").status, 1);
  EXPECT_EQ(server_->Kivq({"select * from item"}).status, 0);  // reads go on
  EXPECT_NE(DaoLog().find(" Read only : the database file "), std::string::npos) << DaoLog();
  ASSERT_EQ(::chmod(Db().c_str(), 0644), 0);
  EXPECT_EQ(server_->Kivq({"update item set stock = 4 where id = 1"}).status, 0);
  // Stock 4 comes from the last edit; the refused 2 and 3 left no trace.
  EXPECT_EQ(Stocks(), "id,stock\r\n1,4\r\n2,40\r\n3,5\r\n4,0\r\n");
}

}  // namespace
