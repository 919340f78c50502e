// kivq against the real server: the real kiv5 --headless with kivdao.so and netlnk2.so on a fresh
// demo database, and the real kivq, run with arguments and standard input or on a
// pseudo-terminal as an interactive shell. Skipped while the build has no server yet.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv5_process.h"
#include "client/pty_process.h"
#include "client/run_process.h"  // tests/client
#include "client/shell.h"
#include "client/user_field.h"
#include "support/temp_dir.h"
#include "transport/user_list.h"

namespace {

const std::vector<std::string> kUtf8 = {"LC_ALL=C.UTF-8"};

class KivqServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
    ASSERT_TRUE(server_.Start()) << server_.Diagnostics();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Diagnostics();
  }

  kivtest::ProcessResult Kivq(std::vector<std::string> args, const std::string& input = "",
                              const std::vector<std::string>& env = kUtf8) {
    std::vector<std::string> argv = {KIV_BIN_DIR "/kivq", "-p", std::to_string(server_.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivtest::RunProcess(argv, input, 20000, env);
  }

  // kivq as a shell on a terminal `columns` wide, with its history in the test's directory.
  std::unique_ptr<kivtest::PtyProcess> Shell(int columns = 120) {
    return std::make_unique<kivtest::PtyProcess>(
        std::vector<std::string>{KIV_BIN_DIR "/kivq", "-p", std::to_string(server_.port())},
        std::vector<std::string>{"TERM=xterm", "LC_ALL=C.UTF-8", "HOME=" + dir_.path(),
                                 "KIVQ_HISTORY=" + History()},
        columns);
  }
  std::string History() const { return dir_.File("history"); }
  std::string Prompt() const { return "kivq 127.0.0.1:" + std::to_string(server_.port()) + "> "; }

  // Each of `lines` typed and answered: what the terminal showed up to the next prompt.
  std::string Answer(kivtest::PtyProcess& shell, const std::string& line) {
    shell.Type(line + "\r");
    bool found = false;
    std::string shown = shell.Expect(Prompt(), &found);
    EXPECT_TRUE(found) << "no prompt after " << line << ":\n" << shown;
    return shown;
  }

  kivtest::TempDir dir_;
  kivtest::Kiv5Process server_;
};

void ExpectShows(const std::string& shown, const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    EXPECT_NE(shown.find(p), std::string::npos) << "missing: " << p << "\nin:\n" << shown;
  }
}

// The three texts that the server misread while kivq sent them without a user field.
TEST_F(KivqServer, TheTextsOnceMisreadAreAnsweredAsWritten) {
  ASSERT_EQ(
      Kivq({"script\ncreate table note (id integer)\nGO\ninsert into note values (7)"}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"a subquery at offset 10",
       {"--csv", "select id, (select count(*) from note) as n from item where id < 3"},
       "",
       0,
       "id,n\r\n1,1\r\n2,1\r\n"},
      {"a select that is no edit",
       {"--csv", "SELECT id, updated FROM (select 1 as id, 2 as updated)"},
       "",
       0,
       "id,updated\r\n1,2\r\n"},
      // One request from all of standard input: two statements are refused whole, not half run.
      {"two statements piped", {"--csv"}, "select 1;\nselect 2;\n", 1, ""},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  std::string field = kiv::client::LoginName();
  field.resize(10, ' ');
  EXPECT_NE(server_.Log("kiv5user.log").find("User=" + field + "\r\n"), std::string::npos)
      << server_.Log("kiv5user.log");
}

// --no-user sends the bare bytes, and the server reads them by its rule, as old clients are read:
// with WITH and EXPLAIN now words of a read, a whole word at offset 10 marks a user field too.
TEST_F(KivqServer, NoUserSendsTheBareTextAsOldClientsDo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"the old misreading",
       {"--no-user", "--csv"},
       "select 1;\nselect 2 as b;\n",
       0,
       "b\r\n2\r\n"},
      {"WITH at offset 10",
       {"--no-user", "--csv", "select 1; with q as (select 2 as v) select v from q"},
       "",
       0,
       "v\r\n2\r\n"},
      {"a name beginning with WITH at offset 10",
       {"--no-user", "--csv", "select 1, withdrawn from (select 2 as withdrawn)"},
       "",
       0,
       "Expr1000,withdrawn\r\n1,2\r\n"},
      {"WITH at offset 10 with a user field",
       {"--csv", "select 1; with q as (select 2 as v) select v from q"},
       "",
       1,
       ""},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  const std::string users = server_.Log("kiv5user.log");
  // The line end inside the user field is escaped in the log, as in every client text.
  EXPECT_NE(users.find("User=select 1;\\n"), std::string::npos) << users;
  EXPECT_NE(users.find("User=select 1; \r\n"), std::string::npos) << users;
}

TEST_F(KivqServer, ShortTextsKeepTheirClass) {
  ASSERT_EQ(Kivq({"script create table t (a integer)"}).status, 0);
  const std::string read_failed = "error reply: The read request failed";
  const std::string no_request = "error reply: The request must begin with";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, or part of standard error for status 1
  };
  const Case cases[] = {
      {{"select"}, 1, read_failed},  // a read the engine refuses, not "no request"
      {{"with"}, 1, read_failed},
      {{"--csv", "stored t"}, 0, "a\r\n"},
      {{"--csv", "--user", "s", "stored t"}, 0, "a\r\n"},
      {{"--csv", "--user", "selectuser", "stored t"}, 0, "a\r\n"},
      {{"selec"}, 1, no_request},
      {{"--user", "deleteme", "from item"}, 1, no_request},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args);
    const std::string what = c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out) << what;
    } else {
      EXPECT_NE(r.err.find(c.out), std::string::npos) << what << ": " << r.err;
    }
  }
  EXPECT_EQ(Kivq({"--csv", "select count(*) as n from item"}).out, "n\r\n4\r\n");
}

TEST_F(KivqServer, WithAndExplainAreReads) {
  auto with = Kivq({"--csv", "WITH q AS (select 2 as v) select v from q"});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, "v\r\n2\r\n");
  auto plan = Kivq({"explain query plan select * from item where id = 1"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  ExpectShows(plan.out, {"detail", "SEARCH item"});
  auto program = Kivq({"--csv", "EXPLAIN select 1"});
  EXPECT_EQ(program.status, 0) << program.err;
  ExpectShows(program.out, {"addr,opcode", "Halt"});
  // WITH ... DELETE is no query: the read fails and nothing is deleted.
  auto del = Kivq({"with q as (select 1 as v) delete from item where id in (select v from q)"});
  EXPECT_EQ(del.status, 1);
  EXPECT_NE(del.err.find("error reply: The read request failed"), std::string::npos) << del.err;
  EXPECT_EQ(Kivq({"--csv", "select count(*) as n from item"}).out, "n\r\n4\r\n");
}

TEST_F(KivqServer, ValuesStayInTheirCellsAndOffTheTerminalsControls) {
  const std::string sql =
      "select 'a' || char(10) || 'b' as v, '\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E' as w, "
      "char(27) || '[31mred' as e";
  auto table = Kivq({sql});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "v    | w      | e\n"
            "-----+--------+------------\n"
            "a\\nb | \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E | \\x1B[31mred\n"
            "(1 row)\n");
  auto lines = Kivq({"--line", sql});
  EXPECT_EQ(lines.out,
            "v = a\\nb\n"
            "w = \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n"
            "e = \\x1B[31mred\n\n"
            "(1 row)\n");
  // Without a UTF-8 locale the bytes above 127 are shown, not written.
  auto plain = Kivq({"--line", "select '\xE6\x97\xA5' as w"}, "", {"LC_ALL=C"});
  EXPECT_EQ(plain.out, "w = \\xE6\\x97\\xA5\n\n(1 row)\n");
}

TEST_F(KivqServer, CommandsFromTheCommandLine) {
  auto r = Kivq({"-c", ".mode csv", "-c", ".tables", "-c", ".schema param", "-c",
                 "select count(*) as n from item"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectShows(r.out, {"name,type\r\ncustomer,table\r\nitem,table\r\nitem_list,view\r\n",
                      "CREATE TABLE param (", ");\nn\r\n4\r\n"});
  auto missing = Kivq({"-c", ".schema nosuch", "-c", "select 1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("kivq: .schema: nothing named nosuch"), std::string::npos)
      << missing.err;
}

TEST_F(KivqServer, ShellCommandsAndModes) {
  auto shell = Shell(50);
  ASSERT_TRUE(shell->started());
  bool found = false;
  std::string greeting = shell->Expect(Prompt(), &found);
  ASSERT_TRUE(found) << greeting;
  ExpectShows(greeting, {std::string("kivq ") + kiv::kivq::Version() +
                             ", server 127.0.0.1:" + std::to_string(server_.port()) + ": test shop",
                         ".help"});
  std::string tables = Answer(*shell, ".tables");
  ExpectShows(tables, {"item_list   | view", "param       | table", "(7 rows)"});
  EXPECT_EQ(tables.find("sqlite_"), std::string::npos) << tables;
  ExpectShows(Answer(*shell, ".schema item"), {"CREATE TABLE item (", "  note   MEMO\r\n);\r\n"});
  ExpectShows(Answer(*shell, ".schema item_list"), {"CREATE VIEW item_list AS"});
  ExpectShows(Answer(*shell, ".help"),
              {".tables", ".schema", ".mode", ".timer", ".read", ".output", ".quit"});
  // A statement over two lines: the continuation prompt, then the result.
  Answer(*shell, ".mode csv");
  shell->Type("select id, name from item\r");
  ExpectShows(shell->Expect("...> "), {"select id, name from item"});
  ExpectShows(Answer(*shell, "  where id < 3;"), {"id,name\r\r\n1,Green tea\r\r\n2,Coffee beans"});
  Answer(*shell, ".mode line");
  ExpectShows(Answer(*shell, "select * from param where name = 'version';"),
              {"   name = version\r\n", "  value = 5.0\r\n", "(1 row)"});
  Answer(*shell, ".mode table");
  // Wider than the terminal's 50 columns: the table, and the way to read it.
  shell->Type("select * from item\r");
  shell->Expect("...> ");
  ExpectShows(Answer(*shell, "GO"), {"Green tea", "(4 rows)", "kivq: the table is",
                                     "the terminal 50; .mode line or --line"});
  ExpectShows(Answer(*shell, ".mode"), {"table"});
  ExpectShows(Answer(*shell, ".mode fancy"), {"kivq: .mode takes table, line, csv or json"});
  ExpectShows(Answer(*shell, ".frobnicate"), {"kivq: unknown command .frobnicate"});
  shell->Type(".quit\r");
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(KivqServer, ShellErrorsReadOutputInterruptAndHistory) {
  kivtest::WriteAll(dir_.File("setup.sql"),
                    "-- made by the test\n"
                    ".mode csv\n"
                    "select name from customer where id = 1;\n"
                    "script\n"
                    "insert into customer (id, name) values (20, 'Zoe')\n"
                    "GO\n"
                    "update customer set city = 'Ely' where id = 20;\n"
                    "select city from customer where id = 20\n");
  {
    auto shell = Shell();
    ASSERT_TRUE(shell->started());
    bool found = false;
    shell->Expect(Prompt(), &found);
    ASSERT_TRUE(found);
    ExpectShows(Answer(*shell, "selec nothing;"), {"kivq: error reply: The request must begin"});
    ExpectShows(Answer(*shell, "select * from nosuch;"),
                {"kivq: error reply: The read request failed"});
    ExpectShows(Answer(*shell, ".read " + dir_.File("setup.sql")),
                {"name\r\r\nAnn Baker\r\r\n", "All Ok", "city\r\r\nEly\r\r\n"});
    ExpectShows(Answer(*shell, ".read " + dir_.File("missing.sql")),
                {"kivq: .read: cannot read", "No such file"});
    Answer(*shell, ".output " + dir_.File("out.csv"));
    const std::string to_file = Answer(*shell, "select 7 as seven;");
    EXPECT_EQ(to_file.find("seven\r\r\n7"), std::string::npos) << to_file;
    Answer(*shell, ".output");
    EXPECT_EQ(kivtest::ReadAll(dir_.File("out.csv")), "seven\r\n7\r\n");
    ExpectShows(Answer(*shell, ".output /nonexistent/dir/x"), {"kivq: .output: cannot write"});
    Answer(*shell, ".timer on");
    ExpectShows(Answer(*shell, "select 1 as one;"), {"one\r\r\n1\r\r\n", "Time: ", " ms"});
    Answer(*shell, ".timer off");
    // Ctrl+C abandons the statement being typed: it is never sent.
    shell->Type("update customer set name = 'X'\r");
    shell->Expect("...> ");
    shell->Type("\x03");
    ExpectShows(shell->Expect(Prompt()), {"^C"});
    ExpectShows(Answer(*shell, "select count(*) as x from customer where name = 'X';"),
                {"x\r\r\n0\r\r\n"});
    shell->Type("\x04");  // Ctrl+D on an empty line
    EXPECT_EQ(shell->Wait(), 0);
  }
  const std::string history = kivtest::ReadAll(History());
  ExpectShows(history, {"selec nothing;\n", ".read " + dir_.File("setup.sql") + "\n",
                        "update customer set name = 'X'\n"});
  struct stat st {};
  ASSERT_EQ(::stat(History().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new shell has the history: the Up key brings back the last line.
  auto again = Shell();
  bool found = false;
  again->Expect(Prompt(), &found);
  ASSERT_TRUE(found);
  again->Type("\x1b[A");
  ExpectShows(again->Expect("where name = 'X';"), {});
  ExpectShows(Answer(*again, ""), {"x\r\n-\r\n0\r\n(1 row)"});
  again->Type(".exit\r");
  EXPECT_EQ(again->Wait(), 0);
}

// The server closes a connection idle for IdleTimeout seconds; the shell's next request opens a
// new one without a word.
TEST(KivqIdle, TheShellReconnectsAfterTheServerClosedAnIdleConnection) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::Kiv5Process server("IdleTimeout=1\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const std::string port = std::to_string(server.port());
  kivtest::PtyProcess shell({KIV_BIN_DIR "/kivq", "-p", port},
                            {"TERM=xterm", "KIVQ_HISTORY=", "HOME=/nonexistent"});
  const std::string prompt = "kivq 127.0.0.1:" + port + "> ";
  bool found = false;
  shell.Expect(prompt, &found);
  ASSERT_TRUE(found);
  // The condition waited for is the server's own clock: past its idle timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  shell.Type("select 1 as one;\r");
  const std::string shown = shell.Expect(prompt, &found);
  EXPECT_TRUE(found) << shown;
  EXPECT_NE(shown.find("(1 row)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("kivq: "), std::string::npos) << shown;
  shell.Type(".quit\r");
  EXPECT_EQ(shell.Wait(), 0);
}

}  // namespace

// kivq against the real server on a port that takes TLS only and logins of listed users.
TEST(KivqSecure, TlsAndLoginWithTheRealServer) {
  if (!kivtest::Kiv5Process::Built()) GTEST_SKIP() << "kiv5 or kivdao.so not built yet";
  kivtest::TempDir dir;
  ASSERT_EQ(std::system((std::string(KIV_SOURCE_DIR) + "/scripts/make-test-certs '" + dir.path() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string error;
  ASSERT_TRUE(
      kiv::net::UserList::AddUser(dir.File("users"), "alice", "alice pw", false, 4096, &error));
  ASSERT_TRUE(
      kiv::net::UserList::AddUser(dir.File("users"), "reader", "reader pw", true, 4096, &error));
  kivtest::Kiv5Process server("\n[TLS]\nMode=required\nCertificate=" + dir.File("server.pem") +
                              "\nKey=" + dir.File("server.key") + "\n[Login]\nUsers=" +
                              dir.File("users") + "\nRequired=*\nFailDelay=1\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  auto kivq = [&](std::vector<std::string> args, const std::string& password) {
    std::vector<std::string> argv = {KIV_BIN_DIR "/kivq", "--host", "localhost", "-p",
                                     std::to_string(server.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = kUtf8;
    env.push_back("KIVQ_PASSWORD=" + password);
    return kivtest::RunProcess(argv, "", 20000, env);
  };
  const std::string ca = dir.File("ca.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* password;
    int status;
    const char* shown;  // in standard output (status 0) or standard error
  };
  const Case cases[] = {
      {"logged in over TLS",
       {"--ca", ca, "--login", "alice", "--csv", "select count(*) as n from item"},
       "alice pw",
       0,
       "n\r\n4\r\n"},
      {"edit by a user who may edit",
       {"--ca", ca, "--login", "alice", "update param set value = value where 1 = 0"},
       "alice pw",
       0,
       ""},
      {"edit by a read-only user",
       {"--ca", ca, "--login", "reader", "update param set value = value where 1 = 0"},
       "reader pw",
       2,
       "the user may only read"},
      {"claiming another user's name",
       {"--ca", ca, "--login", "alice", "-u", "mallory", "--csv", "select 7 as x"},
       "alice pw",
       0,
       "x\r\n7\r\n"},
      {"wrong password", {"--ca", ca, "--login", "alice", "select 1"}, "alice", 2, "Login failed"},
      {"no TLS", {"--login", "alice", "select 1"}, "alice pw", 2, "TLS required"},
      {"no login", {"--ca", ca, "select 1"}, "", 2, "Login required"},
      {"untrusted server",
       {"--ca", dir.File("other-ca.pem"), "--login", "alice", "select 1"},
       "alice pw",
       2,
       "not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kivq(c.args, c.password);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.shown), std::string::npos) << r.out << r.err;
  }
  // Without $KIVQ_PASSWORD and without a terminal the password is standard input's first line,
  // and the request the rest of it.
  const auto piped = kivtest::RunProcess(
      {"/usr/bin/setsid", "-w", KIV_BIN_DIR "/kivq", "-p", std::to_string(server.port()), "--ca",
       ca, "--host", "localhost", "--login", "alice", "--csv"},
      "alice pw\nselect 9 as y\n", 20000, kUtf8);
  EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(piped.out, "y\r\n9\r\n");
  // The user protocol names the logged-in user; the server log never shows a password.
  EXPECT_NE(server.Log("kiv5user.log").find("alice"), std::string::npos)
      << server.Log("kiv5user.log");
  EXPECT_EQ(server.Log("kiv5user.log").find("mallory"), std::string::npos)
      << server.Log("kiv5user.log");
  EXPECT_EQ(server.Log("netlnk2.log").find("pw"), std::string::npos);
}
