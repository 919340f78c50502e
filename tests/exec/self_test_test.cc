// kiv5 --self-test single|cycle|ext, run as a program: a copy of kiv5 and kivdao.so in a
// directory of its own with kiv5.ini, the catalogue, the database and the ".sql" files, started
// with that directory as its working directory (where the result files land). The result files
// are compared byte for byte with the replies the requests must give.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/stubs/server_fixture.h"

namespace {

using kivtest::ErrLogCodes;
using kivtest::Le32;
using kivtest::MatchLines;
using kivtest::TableReply;
using kivtest::TempDir;

// param(id INTEGER, name TEXT(20)) with (1, 'Ann') and (2, null): the reply the single test
// writes to tres.d.
const std::string kParamReply = TableReply(
    std::string("xxx.id i\x12xxx.name K\x12\x14"),
    std::string("\x04\x03\x01\0\0\0Ann", 9) + std::string("\x04\x00\x02\0\0\0", 6), 2, 2);
// Orders(id INTEGER) with (7).
const std::string kOrdersReply =
    TableReply(std::string("xxx.id i\x12\x14"), std::string("\x04\x07\0\0\0", 5), 1, 1);

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::RealEngineBuilt()) GTEST_SKIP() << "kivdao.so is not built";
    namespace fs = std::filesystem;
    fs::copy_file(kivtest::BinDir() + "kiv5", dir_.File("kiv5"));
    fs::copy_file(kivtest::BinDir() + "kivdao.so", dir_.File("kivdao.so"));
    kivtest::WriteAll(dir_.File("kiv5err.ini"), kivtest::TestCatalogue());
    ASSERT_TRUE(kivtest::MakeDatabase(dir_.File("kiv5demo.db"),
                                      "create table param (id INTEGER, name TEXT(20));"
                                      "insert into param values (1, 'Ann');"
                                      "insert into param values (2, null);"
                                      "create table Orders (id INTEGER);"
                                      "insert into Orders values (7);"));
  }

  void WriteIni(const std::string& sections, bool net = false,
                const std::string& db_lib = "kivdao.so") {
    kivtest::WriteAll(dir_.File("kiv5.ini"),
                      "[login]\nDB=kiv5demo.db\n[Sets]\nNet=" + std::string(net ? "1" : "0") +
                          "\nSaveLog=1\n[Files]\nDBLib=" + db_lib + "\n" + sections);
  }

  // Runs kiv5 --self-test `mode` in the directory; its exit status.
  int Run(const std::string& mode) {
    std::string command =
        "cd '" + dir_.path() + "' && ./kiv5 --self-test " + mode + " >stdout.txt 2>stderr.txt";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Result(const std::string& name) { return kivtest::ReadAll(dir_.File(name)); }
  bool Has(const std::string& name) { return kivtest::Exists(dir_.File(name)); }

  TempDir dir_;
};

TEST_F(SelfTest, SingleWritesTheDefaultReadsReply) {
  WriteIni("");
  ASSERT_EQ(Run("single"), 0) << Result("stderr.txt");
  EXPECT_EQ(Result("tres.d"), kParamReply);
  EXPECT_EQ(
      MatchLines(kivtest::CrLfLines(Result("kiv5.log")),
                 {"~\\*\\*\\* KIV start .*", "~ Main Thread = \\d+", " DB authorized access", "",
                  "**Start test", kivtest::kTimePattern, "select * from param", "Read = Success",
                  "**End test", "", " WQ down", " DB close", "~\\*\\*\\* KIV down .*", ""}),
      "");
}

TEST_F(SelfTest, CycleRunsTheItemsInTurn) {
  WriteIni("[Test]\nParam=2\nq1=Orders\nq2=\nCount=5\n");
  ASSERT_EQ(Run("cycle"), 0);
  const std::vector<std::string> expected = {kOrdersReply, kParamReply, kOrdersReply, kParamReply,
                                             kOrdersReply};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Result("tres" + std::to_string(i) + ".d"), expected[static_cast<std::size_t>(i)])
        << i;
  }
  EXPECT_FALSE(Has("tres5.d"));
}

TEST_F(SelfTest, ExternalRunsTheFileBytes) {
  const std::string query = "select id from Orders where 1 ";  // 30 bytes
  ASSERT_EQ(query.size(), 30u);
  kivtest::WriteAll(dir_.File("check.sql"), query);
  WriteIni("[ETests]\nParam=1\nq1=check\nCount=2\n");
  ASSERT_EQ(Run("ext"), 0);
  EXPECT_EQ(Result("tres0.d"), kOrdersReply);
  EXPECT_EQ(Result("tres1.d"), kOrdersReply);
  EXPECT_FALSE(Has("tres2.d"));
}

TEST_F(SelfTest, ExternalEmptyNameRunsDefaultAndMissingFileRecords14) {
  WriteIni("[ETests]\nParam=2\nq1=\nq2=absent\nCount=4\n");
  EXPECT_EQ(Run("ext"), 1);  // the runs of the missing file had no request
  EXPECT_EQ(Result("tres0.d"), kParamReply);
  EXPECT_FALSE(Has("tres1.d"));
  EXPECT_EQ(Result("tres2.d"), kParamReply);
  EXPECT_FALSE(Has("tres3.d"));
  // The self-test starts no transport, so nothing is recorded for it.
  EXPECT_EQ(ErrLogCodes(Result("kiv5err.log")), (std::vector<int>{14, 14}));
  EXPECT_EQ(Result("stdout.txt"),
            "tres0.d: select * from param: table of 2 rows, 2 columns\n"
            "tres1.d: (no request): failed: no request (a missing or empty .sql file)\n"
            "tres2.d: select * from param: table of 2 rows, 2 columns\n"
            "tres3.d: (no request): failed: no request (a missing or empty .sql file)\n"
            "4 runs, 2 failed\n");
}

TEST_F(SelfTest, NoItemsRunsNothing) {
  WriteIni("[Test]\nParam=0\nCount=3\n");
  EXPECT_EQ(Run("cycle"), 0);
  EXPECT_FALSE(Has("tres0.d"));
}

TEST_F(SelfTest, ListThatCannotBeMadeGivesFiveDefaultRuns) {
  WriteIni("[Test]\nParam=-1\nCount=2\n");
  EXPECT_EQ(Run("cycle"), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Result("tres" + std::to_string(i) + ".d"), kParamReply);
  EXPECT_FALSE(Has("tres5.d"));
}

// An existing result file is replaced. A request that fails in the database writes its error
// reply like any reply, and the run counts as failed: status 1.
TEST_F(SelfTest, FailedRequestWritesItsErrorReply) {
  kivtest::WriteAll(dir_.File("tres0.d"), "old bytes that must go");
  WriteIni("[Test]\nParam=1\nq1=nowhere\nCount=1\n");
  EXPECT_EQ(Run("cycle"), 1);
  EXPECT_EQ(Result("stdout.txt"),
            "tres0.d: select * from nowhere: failed: error reply: message 500: no such table: "
            "nowhere\n1 run, 1 failed\n");
  EXPECT_EQ(Result("tres0.d"), kivtest::TextReply('E', "message 500\nno such table: nowhere"));
}

// The [Test] example of docs/selftest.md runs as written.
TEST_F(SelfTest, TheManualsExampleRunsAsWritten) {
  const std::string manual = kivtest::ReadAll(KIV_SOURCE_DIR "/docs/selftest.md");
  const std::size_t start = manual.find("```\n[Test]\n");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = manual.find("```", start + 4);
  ASSERT_NE(end, std::string::npos);
  WriteIni(manual.substr(start + 4, end - start - 4));
  EXPECT_EQ(Run("cycle"), 0) << Result("stderr.txt");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Result("tres" + std::to_string(i) + ".d"), i % 2 == 0 ? kOrdersReply : kParamReply)
        << i;
  }
  EXPECT_FALSE(Has("tres5.d"));
  // The example as it once stood, with comments after the values, is refused by name.
  WriteIni("[Test]\nParam=2        ; number of items\nq1=Orders\nCount=5\n");
  EXPECT_EQ(Run("cycle"), 2);
  EXPECT_NE(Result("stderr.txt")
                .find("kiv5.ini:9: [Test] Param=2        ; number of items: not "
                      "a whole number"),
            std::string::npos)
      << Result("stderr.txt");
}

// The self-test runs without the transport: a missing transport library is never looked for.
TEST_F(SelfTest, WorksWithoutTheTransport) {
  kivtest::WriteAll(dir_.File("kiv5.ini"),
                    "[login]\nDB=kiv5demo.db\n[Sets]\nNet=1\n[Files]\nDBLib=kivdao.so\n"
                    "Trpt=no-such-transport.so\n");
  EXPECT_EQ(Run("single"), 0);
  EXPECT_EQ(Result("tres.d"), kParamReply);
  EXPECT_EQ(Result("stdout.txt"),
            "tres.d: select * from param: table of 2 rows, 2 columns\n1 run, 0 failed\n");
  EXPECT_EQ(ErrLogCodes(Result("kiv5err.log")), std::vector<int>{});
}

// A server that runs on this configuration keeps its port: the self-test never binds it, even
// with the transport configured and its port taken (by this test, standing in for the server).
TEST_F(SelfTest, NeverTakesTheLivePort) {
  if (!kivtest::Exists(kivtest::BinDir() + "netlnk2.so")) GTEST_SKIP() << "netlnk2.so not built";
  std::filesystem::copy_file(kivtest::BinDir() + "netlnk2.so", dir_.File("netlnk2.so"));
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  kivtest::WriteAll(dir_.File("netlnk2.ini"),
                    "[Listen]\nPort=" + std::to_string(ntohs(at.sin_port)) + "\n");
  WriteIni("[Test]\nParam=2\nq1=Orders\nq2=param\nCount=2\n", true);
  EXPECT_EQ(Run("cycle"), 0) << Result("stderr.txt");
  ::close(held);
  EXPECT_EQ(Result("stdout.txt"),
            "tres0.d: select * from Orders: table of 1 row, 1 column\n"
            "tres1.d: select * from param: table of 2 rows, 2 columns\n2 runs, 0 failed\n");
  // No transport start, so no error 910 for the port in use, and no transport log.
  EXPECT_EQ(ErrLogCodes(Result("kiv5err.log")), std::vector<int>{});
  EXPECT_FALSE(Has("netlnk2.log"));
}

TEST_F(SelfTest, ServerThatCannotStartExitsOne) {
  WriteIni("", false, "missing-engine.so");
  EXPECT_EQ(Run("single"), 1);
  EXPECT_FALSE(Has("tres.d"));
  EXPECT_EQ(ErrLogCodes(Result("kiv5err.log")), std::vector<int>{210});
}

// The database side starts for real: the headless server reaches "Only test" without a
// transport, its log shows the database line, and since no client can reach such a server it
// shuts down at once with status 4 and the reason.
TEST_F(SelfTest, HeadlessServerReachesOnlyTest) {
  WriteIni("");
  const std::string program = dir_.File("kiv5");
  const std::string out = dir_.File("headless.txt");
  const std::string err = dir_.File("headless-err.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char arg0[] = "kiv5";
  char arg1[] = "--headless";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  bool ended = kivtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  EXPECT_EQ(Result("headless.txt"), "Only test\n");
  EXPECT_NE(Result("headless-err.txt").find("kiv5: the server is \"Only test\""), std::string::npos)
      << Result("headless-err.txt");
  EXPECT_EQ(MatchLines(kivtest::CrLfLines(Result("kiv5.log")),
                       {"~\\*\\*\\* KIV start .*", "~ Main Thread = \\d+", " DB authorized access",
                        "", " WQ down", " DB close", "~\\*\\*\\* KIV down .*", ""}),
            "");
}

TEST_F(SelfTest, UnknownModeIsAUsageError) {
  WriteIni("");
  EXPECT_NE(Run("bogus"), 0);
  EXPECT_FALSE(Has("tres.d"));
}

}  // namespace
