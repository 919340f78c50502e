// What a reply tells beyond its fixed text, through the real programs: kiv5 --headless with
// kivdao.so and netlnk2.so, and kivq.
//  - The engine's own reason for a failed request follows the catalogue's text in the error
//    reply, kivq shows both on one line, "daomsg.log" ends the failure's entry with it, and the
//    setting Replies/EngineReason=0 gives the replies of old.
//  - With Replies/RowsChanged=1, "All Ok" carries the rows an edit or script changed; without it
//    the reply stays "All Ok" byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kiv5_process.h"
#include "client/run_process.h"  // tests/client
#include "support/crlf_lines.h"

namespace {

const char kReadFailed[] = "The read request failed in the database engine";
const char kEditFailed[] = "The edit or script request failed in the database engine";

kivtest::ProcessResult Kivq(const kivtest::Kiv5Process& server, std::vector<std::string> args) {
  std::vector<std::string> argv = {KIV_BIN_DIR "/kivq", "-p", std::to_string(server.port())};
  argv.insert(argv.end(), args.begin(), args.end());
  return kivtest::RunProcess(argv, "", 20000, {"LC_ALL=C.UTF-8"});
}

TEST(EngineReason, FailuresSayWhyInTheReplyAndTheEngineLog) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::Kiv5Process server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  struct Case {
    const char* name;
    std::string request;
    std::string text;    // the catalogue's text
    std::string reason;  // the engine's
  } cases[] = {
      {"missing table", "select * from nope", kReadFailed, "no such table: nope"},
      {"missing column", "select nope from item", kReadFailed, "no such column: nope"},
      {"unique violated", "insert into customer (id, name) values (1, 'Twin')", kEditFailed,
       "UNIQUE constraint failed: customer.id"},
      {"not null violated", "update customer set name = null where id = 2", kEditFailed,
       "NOT NULL constraint failed: customer.name"},
      {"script statement", "script create table customer (x integer)", kEditFailed,
       "table customer already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::ProcessResult plain = Kivq(server, {c.request});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "kivq: error reply: " + c.text + ": " + c.reason + "\n");
    kivtest::ProcessResult json = Kivq(server, {"--json", c.request});
    EXPECT_EQ(json.out, "{\"error\":\"" + c.text + "\",\"reason\":\"" + c.reason + "\"}\n");
    // The reply's bytes: the catalogue's text, a line feed, the reason; no directory of the
    // server in it.
    kivtest::ProcessResult raw = Kivq(server, {"--raw", c.request});
    const std::string text = c.text + "\n" + c.reason;
    const std::string length(1, static_cast<char>(text.size() + 5));
    EXPECT_EQ(raw.out, length + std::string(3, '\0') + "E" + text);
    EXPECT_EQ(raw.out.find(server.dir().path()), std::string::npos);
    // The engine's entry for the failure ends with the same reason.
    std::vector<std::string> lines = kivtest::CrLfLines(server.Log("daomsg.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), " Reason : " + c.reason);
  }
  // A success after a failure carries nothing of it.
  kivtest::ProcessResult ok = Kivq(server, {"update customer set city = 'Hull' where id = 3"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "All Ok\n");
}

TEST(EngineReason, SwitchedOffGivesTheCataloguesTextAlone) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::Kiv5Process server("", "[Replies]\nEngineReason=0\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  kivtest::ProcessResult raw = Kivq(server, {"--raw", "select * from nope"});
  const std::string text = kReadFailed;
  EXPECT_EQ(raw.out,
            std::string(1, static_cast<char>(text.size() + 5)) + std::string(3, '\0') + "E" + text);
  EXPECT_EQ(Kivq(server, {"select * from nope"}).err, "kivq: error reply: " + text + "\n");
  // The engine's log keeps the reason all the same.
  std::vector<std::string> lines = kivtest::CrLfLines(server.Log("daomsg.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), " Reason : no such table: nope");
}

TEST(RowsChanged, EditsAndScriptsTellTheRowsTheyChanged) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::Kiv5Process server("", "[Replies]\nRowsChanged=1\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  struct Case {
    const char* name;
    std::string request;
    std::int64_t rows;
  } cases[] = {
      {"update of several", "update item set stock = stock + 1 where active = 1", 3},
      {"update of none", "update item set stock = 0 where id = 99", 0},
      {"insert", "insert into customer (id, name) values (10, 'Dora')", 1},
      {"edit block",
       "insert into customer (id, name) values (11, 'Eve')\n"
       "delete from customer where id >= 10",
       3},
      {"schema script", "script create table log_t (id integer)", 0},
      {"script",
       "script insert into log_t values (1)\nGO\ninsert into log_t values (2)\nGO\n"
       "delete from log_t",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "All Ok\nRows changed: " + std::to_string(c.rows);
    kivtest::ProcessResult raw = Kivq(server, {"--raw", c.request});
    EXPECT_EQ(raw.out, std::string(1, static_cast<char>(text.size() + 5)) + std::string(3, '\0') +
                           "S" + text);
    EXPECT_EQ(raw.status, 0);
  }
  // kivq's own forms of it.
  const char kOne[] = "update item set note = 'x' where id = 4";
  EXPECT_EQ(Kivq(server, {kOne}).out, "All Ok (1 row changed)\n");
  EXPECT_EQ(Kivq(server, {"update item set note = 'x' where id > 2"}).out,
            "All Ok (2 rows changed)\n");
  EXPECT_EQ(Kivq(server, {"--json", kOne}).out, "{\"message\":\"All Ok\",\"rows_changed\":1}\n");
}

TEST(RowsChanged, OffByDefaultTheReplyIsAllOkAlone) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::Kiv5Process server;
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  EXPECT_EQ(Kivq(server, {"--raw", "update item set stock = 1"}).out,
            std::string("\x0B\0\0\0SAll Ok", 11));
  EXPECT_EQ(Kivq(server, {"update item set stock = 1"}).out, "All Ok\n");
}

}  // namespace
