// The data worker through the real kivdao.so on real SQLite databases: the request payloads
// (user field, keywords, stored reads, scripts, unknown requests, refused statements) give the
// replies and the log lines they must, at every server-log and user-log level. Loads kivdao.so into
// the test process, so daomsg.log lands beside the test binary (hence the suite's resource lock).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/data_worker.h"
#include "server/exec/result_builder.h"
#include "shared/kiv_alloc.h"
#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::ErrLogCodes;
using kivtest::MatchLines;
using kivtest::Payload;
using kivtest::ServerDir;
using kivtest::ServerSetup;
using kivtest::TableReply;
using kivtest::TextReply;
using kivtest::Tick;

const std::string kTime = kivtest::kTimePattern;
const std::string kAllOk = TextReply('S', "All Ok");

// Orders(id INTEGER) holding the one row 7.
const std::string kOrdersReply =
    TableReply(std::string("xxx.id i\x12\x14"), std::string("\x04\x07\0\0\0", 5), 1, 1);

class DataWorkerDao : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::RealEngineBuilt()) GTEST_SKIP() << "kivdao.so is not built";
  }
  void Start(int save_log, int save_user_log) {
    server_.reset();
    ServerSetup setup;
    setup.engine = kivtest::BinDir() + "kivdao.so";
    setup.net = false;
    setup.save_log = save_log;
    setup.save_user_log = save_user_log;
    setup.schema =
        "create table t (a INTEGER, b INTEGER);"
        "insert into t values (5, 6);"
        "create table Orders (id INTEGER);"
        "insert into Orders values (7);";
    server_ = std::make_unique<ServerDir>(setup);
    ASSERT_TRUE(server_->Start());
    ASSERT_STREQ(server_->kiv().StateText(), "Only test");
    server_->ClearLogs();
    worker_ = server_->registry()->DataWorker();
  }
  // The reply bytes for `payload`; the result of Process in *result.
  std::string Run(const std::string& payload, std::int32_t* result = nullptr) {
    ReplyDescriptor* reply = nullptr;
    std::int32_t r = worker_->Process(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                      static_cast<std::int32_t>(payload.size()), &reply);
    if (result != nullptr) *result = r;
    if (reply == nullptr) return "(none)";
    std::string bytes(reinterpret_cast<const char*>(reply->buffer),
                      static_cast<std::size_t>(reply->length));
    if (r == 1) FreeReply(reply);
    return bytes;
  }

  std::unique_ptr<ServerDir> server_;
  TKivDataWorker* worker_ = nullptr;
};

struct PayloadCase {
  const char* name;
  std::string payload;
  std::string reply;               // expected reply bytes; empty: a table reply
  std::vector<std::string> lines;  // the server log at level 1
};

TEST_F(DataWorkerDao, PayloadsGiveTheirRepliesAndLines) {
  const std::string alice = std::string("alice") + std::string(5, '\0');
  const std::vector<PayloadCase> cases = {
      {"no user field",
       Payload("select * from t"),
       "",
       {"", kTime, "select * from t", "Read = Success"}},
      {"user field",
       Payload("alice", "update t set a=1"),
       kAllOk,
       {"", kTime, "User = " + alice, "update t set a=1", "Edit = Success"}},
      // The bytes from offset 10 begin with "delete": the first ten are taken as a user name.
      {"false user field",
       Payload("select 1; delete from t"),
       kAllOk,
       {"", kTime, "User = select 1; ", "delete from t", "Edit = Success"}},
      {"stored", Payload("stored Orders"), kOrdersReply, {"", kTime, "Orders", "Read = Success"}},
      {"stored with blanks",
       Payload("  stored Orders"),
       kOrdersReply,
       {"", kTime, "Orders", "Read = Success"}},
      {"script any case",
       Payload("SCRIPT create table s1 (a INTEGER)"),
       kAllOk,
       {"", kTime, "create table s1 (a INTEGER)", "Script = Success"}},
      {"script six letters",
       Payload("scripts create table s2 (a INTEGER)"),
       kAllOk,
       {"", kTime, " create table s2 (a INTEGER)", "Script = Success"}},
      {"unknown", Payload("hello"), TextReply('E', "message 22"), {""}},
      {"failed read",
       Payload("select * from nowhere"),
       TextReply('E', "message 500\nno such table: nowhere"),
       {"", kTime, "select * from nowhere", "Read = Error"}},
      {"failed edit",
       Payload("update nowhere set a=1"),
       TextReply('E', "message 600\nno such table: nowhere"),
       {"", kTime, "update nowhere set a=1", "Edit = Error"}},
      // A statement the engine refuses is told apart from an ordinary failure.
      {"refused read",
       Payload("select hex(fts3_tokenizer('simple'))"),
       TextReply('E', "message 512\nThe function fts3_tokenizer is not allowed"),
       {"", kTime, "select hex(fts3_tokenizer('simple'))", "Read = Error"}},
      {"refused script",
       Payload("script PRAGMA hard_heap_limit=1"),
       TextReply('E', "message 512\nPRAGMA hard_heap_limit is not allowed"),
       {"", kTime, "PRAGMA hard_heap_limit=1", "Script = Error"}},
      {"refused edit",
       Payload("update t set a = length(fts3_tokenizer('simple'))"),
       TextReply('E', "message 512\nThe function fts3_tokenizer is not allowed"),
       {"", kTime, "update t set a = length(fts3_tokenizer('simple'))", "Edit = Error"}},
      {"ordinary failure after a refusal",
       Payload("select * from nowhere"),
       TextReply('E', "message 500\nno such table: nowhere"),
       {"", kTime, "select * from nowhere", "Read = Error"}},
  };
  Start(1, 0);
  for (const PayloadCase& c : cases) {
    server_->ClearLogs();
    std::int32_t result = 0;
    std::string reply = Run(c.payload, &result);
    EXPECT_EQ(result, 1) << c.name;
    if (c.reply.empty()) {
      ASSERT_GE(reply.size(), 17u) << c.name;
      EXPECT_EQ(reply[4], 'S') << c.name;
    } else {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
    EXPECT_EQ(MatchLines(server_->LogLines(), c.lines), "") << c.name;
  }
  const std::string db = server_->db_path();
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from t"), 0);  // the delete ran as an edit
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from s1"), 0);
  EXPECT_EQ(kivtest::QueryInt(db, "select count(*) from s2"), 0);
}

// The log lines of a read with a user field, an edit with one and a script without, at every
// combination of the two levels, line for line.
TEST_F(DataWorkerDao, LogLinesAtEveryLevel) {
  struct Request {
    const char* kind;  // "Read", "Edit", "Script"
    const char* word;  // the user-log word
    std::string user;
    std::string text;     // what the library gets, without its zero
    std::string payload;  // what the client sends
  };
  const std::string alice = std::string("alice") + std::string(5, '\0');
  const std::string bob = std::string("bob") + std::string(7, '\0');
  const std::vector<Request> requests = {
      {"Read", "read", alice, "select a from t", Payload("alice", "select a from t")},
      {"Edit", "edit", bob, "update t set b=2", Payload("bob", "update t set b=2")},
      {"Script", "scpt", "", "create table s (a INTEGER)",
       Payload("script create table s (a INTEGER)")},
  };
  for (int save_log : {0, 1, 2}) {
    for (int save_user_log : {0, 1, 2}) {
      Start(save_log, save_user_log);
      std::vector<std::string> srv, user;
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        ASSERT_NE(Run(r.payload).substr(4, 1), "E") << r.text;
        const std::string n = std::to_string(i);
        const std::string kind = r.kind;
        if (save_log != 0) {
          srv.push_back("");
          if (save_log == 2) srv.push_back("** Start Proc " + n);
          if (save_log == 2) srv.push_back(Tick("Start " + kind + " = "));
          srv.push_back(kTime);
          if (!r.user.empty()) srv.push_back("User = " + r.user);
          srv.push_back(r.text);
          if (kind == "Read" && save_log == 2) srv.push_back(Tick("Receive data = "));
          srv.push_back(kind + " = Success");
          if (save_log == 2) srv.push_back(Tick("End " + kind + " = "));
          if (save_log == 2) srv.push_back("** End Proc " + n);
        }
        bool to_user = kind == "Read" ? save_user_log == 2 : save_user_log != 0;
        if (to_user) {
          user.insert(user.end(), {"#<", n + " " + r.word, kTime});
          if (!r.user.empty()) user.push_back("User=" + r.user);
          user.insert(user.end(), {r.text, "#>"});
        }
      }
      std::string where =
          "SaveLog " + std::to_string(save_log) + " SaveUserLog " + std::to_string(save_user_log);
      EXPECT_EQ(MatchLines(server_->LogLines(), srv), "") << where;
      EXPECT_EQ(MatchLines(kivtest::CrLfLines(server_->UserLog()), user), "") << where;
    }
  }
}

// Line ends and backslashes in a client's user field and text are escaped in the server log and
// the user protocol, so that no client can write a line of its own ("User = admin") into them.
TEST_F(DataWorkerDao, ClientTextsCannotForgeLogLines) {
  Start(1, 2);
  const std::string user = "\r\nUser = a";  // the ten bytes of the user field
  const std::string text = "update t set b=2 where 'x\r\nEdit = Success\n' <> '\\'";
  ASSERT_EQ(Run(Payload(user, text)), kAllOk);
  const std::string logged_user = "\\r\\nUser = a";
  const std::string logged_text = "update t set b=2 where 'x\\r\\nEdit = Success\\n' <> '\\\\'";
  EXPECT_EQ(MatchLines(server_->LogLines(),
                       {"", kTime, "User = " + logged_user, logged_text, "Edit = Success"}),
            "");
  EXPECT_EQ(MatchLines(kivtest::CrLfLines(server_->UserLog()),
                       {"#<", "0 edit", kTime, "User=" + logged_user, logged_text, "#>"}),
            "");
}

// A text sent without its terminating zero is logged whole, as the engine runs it whole.
TEST_F(DataWorkerDao, TextWithoutItsZeroIsLoggedWhole) {
  Start(1, 0);
  ASSERT_EQ(Run("update t set b=15"), kAllOk);
  EXPECT_EQ(MatchLines(server_->LogLines(), {"", kTime, "update t set b=15", "Edit = Success"}),
            "");
}

// Levels stored while the server runs take effect with the next request.
TEST_F(DataWorkerDao, LevelsAreReadAtEachRequest) {
  Start(1, 0);
  server_->registry()->CFG()->SaveUserLog.store(2);
  ASSERT_TRUE(server_->kiv().RenewFlags());
  Run(Payload("select a from t"));
  EXPECT_EQ(MatchLines(kivtest::CrLfLines(server_->UserLog()),
                       {"#<", "0 read", kTime, "select a from t", "#>"}),
            "");
}

// When the table reply cannot be built the client gets the standing reply, the error log the
// "General Error" line, and the result set is still released.
TEST_F(DataWorkerDao, TableReplyFailureGivesTheStandingReply) {
  Start(1, 0);
  std::int32_t result = 0;
  kiv::alloc_testing::FailAt(1);
  std::string reply = Run(Payload("select * from t"), &result);
  kiv::alloc_testing::Reset();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reply, TextReply('E', "Out of memory"));
  EXPECT_EQ(MatchLines(server_->LogLines(), {"", kTime, "select * from t", "Read = Error"}), "");
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{0});
  EXPECT_NE(Run(Payload("select * from t")).substr(4, 1), "E");  // and the next read works
}

// A database that can no longer be opened (its directory is gone, so it cannot be created
// either): the engine raises out of the opening, which records no number of its own; the reply
// carries error 21. (The numbered results 0 to -3 are shown with the stub engine.)
TEST_F(DataWorkerDao, DatabaseThatCannotBeOpened) {
  Start(1, 0);
  server_->registry()->CFG()->DBConnect.DB = server_->File("gone/kiv5demo.db");
  EXPECT_EQ(Run(Payload("select * from t")), TextReply('E', "message 21"));
  EXPECT_EQ(ErrLogCodes(server_->ErrLog()), std::vector<int>{21});
  EXPECT_EQ(MatchLines(server_->LogLines(), {""}), "");
}

}  // namespace
