// The client library and kivq against the real transport on loopback. A test callback plays the
// server: it answers each request with reply bytes built by the reply format.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kiv_client.h"
#include "client/pty_process.h"
#include "client/run_process.h"  // tests/client
#include "client/shell.h"
#include "support/temp_dir.h"
#include "transport/transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 730120 (0x0B2408) becomes 08 24 0B 00.
void PutI32(Bytes* b, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutText(Bytes* b, const std::string& s) { b->insert(b->end(), s.begin(), s.end()); }

// Message ("S") or error ("E") reply.
Bytes TextReply(char tag, const std::string& text) {
  Bytes b;
  // The length counts itself (4 bytes) and the tag (1 byte) as well as the text, so "All Ok" gives
  // 11.
  PutI32(&b, static_cast<std::int32_t>(text.size() + 5));
  b.push_back(static_cast<std::uint8_t>(tag));
  PutText(&b, text);
  return b;
}

// A table reply from (name, type text) columns and already encoded row bytes.
Bytes TableReply(const std::vector<std::pair<std::string, std::string>>& columns, std::int32_t rows,
                 const Bytes& row_bytes) {
  std::string header;
  // Each column reads like "xxx.ID i" and ends with \x12; a single \x14 closes the whole header.
  for (const auto& [name, type] : columns) header += "xxx." + name + " " + type + "\x12";
  header += "\x14";
  Bytes b;
  // 17 is the length field (4), the tag (1) and three counts (12). For kPeopleReply the header has
  // 21 bytes and the rows 15, which makes 53.
  PutI32(&b, static_cast<std::int32_t>(17 + header.size() + row_bytes.size()));
  b.push_back('S');
  PutI32(&b, rows);
  PutI32(&b, static_cast<std::int32_t>(columns.size()));
  PutI32(&b, static_cast<std::int32_t>(header.size()));
  PutText(&b, header);
  b.insert(b.end(), row_bytes.begin(), row_bytes.end());
  return b;
}

// The example of the reply format: columns ID ("i") and Name (text of size 20, "K"), rows
// (1, 'Ann') and (2, null): 53 bytes.
const Bytes kPeopleReply = [] {
  // Each row starts with one size byte per column, followed by the values. The second row has
  // sizes 4 and 0: the ID takes four bytes and the null name takes none.
  Bytes rows = {4, 3, 1, 0, 0, 0, 'A', 'n', 'n', 4, 0, 2, 0, 0, 0};
  return TableReply({{"ID", "i"}, {"Name", "K"}}, 2, rows);
}();

// Every kind of value: ID i, Name s40, Price c, Sold d, Ok b, Rate f.
const Bytes kItemsReply = [] {
  Bytes r;
  // Appends the eight bytes of the double as they lie in memory.
  auto dbl = [&](double d) {
    std::uint8_t x[8];
    std::memcpy(x, &d, 8);
    r.insert(r.end(), x, x + 8);
  };
  // Row 1: 1, 'Tea, "green"', 2.5, 2000-01-01 (day 730120), true, 0.125
  r.insert(r.end(), {4, 4, 8, 4, 1, 8});
  PutI32(&r, 1);
  // This text column differs from the one in kPeopleReply: its size byte is 4, for this length
  // field, and the 13 bytes of text follow. The 13 include the space added after the closing
  // quote, which the expected outputs must keep.
  PutI32(&r, 13);
  PutText(&r, "Tea, \"green\"");
  r.push_back(' ');
  dbl(2.5);
  PutI32(&r, 730120);
  r.push_back(1);
  dbl(0.125);
  // Row 2: 22, null, null, null, false, null
  r.insert(r.end(), {4, 0, 0, 0, 1, 0});
  // Only the ID and the false flag have bytes in this row. False is a stored 0 with size 1, which
  // keeps it apart from a null with size 0.
  PutI32(&r, 22);
  r.push_back(0);
  return TableReply(
      {{"ID", "i"}, {"Name", "s40"}, {"Price", "c"}, {"Sold", "d"}, {"Ok", "b"}, {"Rate", "f"}}, 2,
      r);
}();

// Unlike the other replies this one has no length field: one engine character, then text ended by
// a NUL. The JSON case of OutputFormats expects the two parts as "2" and "Test database".
const Bytes kInfoReply = [] {
  Bytes b = {'2'};
  PutText(&b, "DB=Test database");
  b.push_back(0);
  return b;
}();

// The test's stand-in for the server: answers by the request text (after an optional user
// field), on a worker thread of its own, like the server's worker.
class ReplyServer {
 public:
  // current_ is set before the transport starts, because Callback finds the object only through
  // it. Requests that arrive before the worker runs simply wait in queue_.
  ReplyServer() {
    current_ = this;
    kiv::net::Settings s;
    // Port 0 lets the system choose a free port; the tests ask port() for the real one.
    s.port = 0;
    s.log_file = dir_.File("netlnk2.log");
    transport_ = std::make_unique<kiv::net::Transport>(s, &Callback);
    std::string error;
    EXPECT_TRUE(transport_->Start(&error)) << error;
    worker_ = std::thread([this] { Work(); });
  }
  ~ReplyServer() {
    // The transport stops while the queue, the mutex and current_ still exist, so a callback still
    // under way finds them. current_ is cleared last.
    transport_->Stop();
    {
      // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    current_ = nullptr;
  }
  std::uint16_t port() const { return transport_->port(); }

  // The payload of the last request, as received.
  Bytes last_payload() {
    // Returns a copy made under the lock, since Callback may replace last_ at any moment.
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  // A request as it waits for the worker. r1, r2 and type are not interpreted for routing here;
  // they go back to Send unchanged with the reply.
  struct Req {
    Bytes data;
    std::uint16_t r1, r2;
    std::uint8_t type;
  };

  // Queues a request and returns 1, or returns 0 to turn it away. A refused request leaves last_
  // untouched, and ExitStatusForErrorsAndFailures expects kivq to report it as transport error 4.
  static std::int32_t Callback(const std::uint8_t* data, std::int32_t len, std::uint16_t r1,
                               std::uint16_t r2, std::uint8_t type) {
    ReplyServer* s = current_;
    // The bytes are copied because the reply is built later, on the worker thread.
    Req q{Bytes(data, data + len), r1, r2, type};
    std::string text(q.data.begin(), q.data.end());
    if (text.find("refuse") != std::string::npos) return 0;
    {
      std::lock_guard<std::mutex> l(s->mu_);
      // Must come before the move on the next line, which gives q.data away.
      s->last_ = q.data;
      s->queue_.push_back(std::move(q));
    }
    s->cv_.notify_all();
    return 1;
  }

  // Picks the reply by the first match, so the order of the tests counts: a text with both
  // "update" and "echo" gets "All Ok". The words are searched for anywhere, so a user field in
  // front does not matter.
  static Bytes ReplyFor(const Req& q) {
    if (q.type == 'R') return kInfoReply;
    std::string text(q.data.begin(), q.data.end());
    // Drops the NUL that ends a query payload, so that an echo returns the text alone.
    if (!text.empty() && text.back() == 0) text.pop_back();
    if (text.find("from people") != std::string::npos) return kPeopleReply;
    if (text.find("from item") != std::string::npos) return kItemsReply;
    if (text.find("update") != std::string::npos) return TextReply('S', "All Ok");
    if (text.find("echo") != std::string::npos) return TextReply('S', text);
    // The length field claims 9 bytes but only 5 are there, which makes the reply undecodable.
    if (text.find("broken") != std::string::npos) return Bytes{9, 0, 0, 0, 'S'};
    return TextReply('E', "Request not recognised");
  }

  // Takes requests one at a time in arrival order; the pipelining test depends on this for the
  // order of its replies. The lock is held only around the queue and the flag.
  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over requests still in the queue, which are then left unanswered.
      if (stop_) return;
      Req q = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while the reply is built and sent, so that Callback can queue further requests
      // meanwhile.
      l.unlock();
      std::string text(q.data.begin(), q.data.end());
      if (text.find("sleep") == std::string::npos) {  // "sleep" is never answered
        Bytes r = ReplyFor(q);
        transport_->Send(r.data(), static_cast<std::int32_t>(r.size()), q.r1, q.r2, q.type);
      }
      l.lock();
    }
  }

  // Callback is a plain function without a context argument, so it needs this pointer. Only one
  // ReplyServer may exist at a time.
  static inline ReplyServer* current_ = nullptr;
  // Declared before transport_ and so destroyed after it, because the transport's log file lies in
  // this directory.
  kivtest::TempDir dir_;
  std::unique_ptr<kiv::net::Transport> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Req> queue_;
  Bytes last_;
  bool stop_ = false;
  std::thread worker_;
};

// Runs the real kivq program against a ReplyServer. GoogleTest builds a new fixture for each test,
// so no payload or queue carries over between tests.
class KivqTest : public ::testing::Test {
 protected:
  kivtest::ProcessResult Kivq(std::vector<std::string> args, const std::string& input = "") {
    // args follow the server's port, so the "bad port" case passes a second --port after this one.
    std::vector<std::string> argv = {KIV_BIN_DIR "/kivq", "--port", std::to_string(server_.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return kivtest::RunProcess(argv, input);
  }
  ReplyServer server_;
};

// A null shows as the word NULL here, while the CSV cases expect an empty field and the JSON case
// expects null.
TEST_F(KivqTest, TableIsAlignedWithNumbersToTheRight) {
  auto r = Kivq({"select * from people"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID | Name\n"
            "---+-----\n"
            " 1 | Ann\n"
            " 2 | NULL\n"
            "(2 rows)\n");
}

// Sends one reply with all column types through CSV and JSON. Day 730120 must print as 2000-01-01
// and the price 2.5 as 2.50. CSV doubles the quotes inside a field and ends lines with CRLF; the
// second row, "22,,,,false,", has four empty fields for its nulls.
TEST_F(KivqTest, OutputFormats) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"csv",
       {"--csv", "select * from item"},
       "ID,Name,Price,Sold,Ok,Rate\r\n"
       "1,\"Tea, \"\"green\"\" \",2.50,2000-01-01,true,0.125\r\n"
       "22,,,,false,\r\n"},
      {"json",
       {"--json", "select * from item"},
       "{\"columns\":[{\"name\":\"ID\",\"type\":\"i\"},{\"name\":\"Name\",\"type\":\"s40\"},"
       "{\"name\":\"Price\",\"type\":\"c\"},{\"name\":\"Sold\",\"type\":\"d\"},"
       "{\"name\":\"Ok\",\"type\":\"b\"},{\"name\":\"Rate\",\"type\":\"f\"}],"
       "\"rows\":[[1,\"Tea, \\\"green\\\" \",2.50,\"2000-01-01\",true,0.125],"
       "[22,null,null,null,false,null]]}\n"},
      {"message", {"update item set price = 1"}, "All Ok\n"},
      {"message json", {"--json", "update item set price = 1"}, "{\"message\":\"All Ok\"}\n"},
      {"info", {"--info"}, "DB=Test database\n"},
      {"info json", {"--info", "--json"}, "{\"engine\":\"2\",\"database\":\"Test database\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// An error reply also goes to standard output unchanged in raw mode, and only the status 1 tells
// it apart.
TEST_F(KivqTest, RawWritesTheExactReplyBytes) {
  auto r = Kivq({"--raw", "select * from people"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size(), 53u);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), kPeopleReply);
  auto e = Kivq({"--raw", "select nonsense"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(Bytes(e.out.begin(), e.out.end()), TextReply('E', "Request not recognised"));
  auto i = Kivq({"--raw", "--info"});
  EXPECT_EQ(Bytes(i.out.begin(), i.out.end()), kInfoReply);
}

// Checks the payload byte for byte: a user field of exactly 10 bytes unless --no-user is given,
// the request text, then a NUL. From a file or standard input the last line end is dropped but
// inner ones stay, so "script echo\r\nGO\r\n" arrives as "script echo\r\nGO".
TEST_F(KivqTest, RequestTextSourcesAndTheUserField) {
  kivtest::TempDir dir;
  kivtest::WriteAll(dir.File("q.sql"), "select echo from file\n");
  std::string login = kiv::client::LoginName();  // the default user field
  // Pads a short name with spaces and cuts a long one, giving the fixed width of 10.
  login.resize(10, ' ');
  const std::string z(1, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string payload;  // what the server must receive
  };
  const Case cases[] = {
      {"argument", {"select echo"}, "", login + "select echo" + z},
      {"file", {"-f", dir.File("q.sql")}, "", login + "select echo from file" + z},
      {"stdin", {}, "script echo\r\nGO\r\n", login + "script echo\r\nGO" + z},
      {"stdin dash", {"-f", "-"}, "select echo 2", login + "select echo 2" + z},
      {"command", {"-c", "select echo 3"}, "", login + "select echo 3" + z},
      {"user", {"--user", "ann", "select echo"}, "", "ann       select echo" + z},
      {"user of 10", {"-u", "0123456789", "select echo"}, "", "0123456789select echo" + z},
      {"no user field", {"--no-user", "select echo"}, "", "select echo" + z},
      {"no user field, two statements",
       {"--no-user", "select 1;\nselect echo;"},
       "",
       "select 1;\nselect echo;" + z},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // No wait is needed: every case gets an answer, and Callback stores the payload before the
    // worker can reply.
    Bytes got = server_.last_payload();
    EXPECT_EQ(std::string(got.begin(), got.end()), c.payload) << c.name;
  }
}

// Several -c options run in one process and share its state: ".mode csv" changes how the next
// request prints. After an error reply, a bad command or .quit the rest must not run, which shows
// as a missing "All Ok".
TEST_F(KivqTest, CommandsRunInTurnUpToTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    const char* err;  // part of standard error, "" for none
  };
  const Case cases[] = {
      {"two requests", {"-c", "update a", "--command", "update b"}, 0, "All Ok\nAll Ok\n", ""},
      {"a mode, then a request",
       {"-c", ".mode csv", "-c", "select * from people"},
       0,
       "ID,Name\r\n1,Ann\r\n2,\r\n",
       ""},
      {"line output",
       {"--line", "-c", "select * from people"},
       0,
       "  ID = 1\nName = Ann\n\n  ID = 2\nName = NULL\n\n(2 rows)\n",
       ""},
      {"an error reply stops",
       {"-c", "select nonsense", "-c", "update b"},
       1,
       "",
       "error reply: Request not recognised"},
      {"a bad command stops", {"-c", ".mode fancy", "-c", "update b"}, 64, "", ".mode takes"},
      {"an unknown command", {"-c", ".bogus"}, 64, "", "unknown command .bogus"},
      {".quit ends", {"-c", "update a", "-c", ".quit", "-c", "update b"}, 0, "All Ok\n", ""},
      {"-c and REQUEST", {"-c", "update a", "update b"}, 64, "", "excludes"},
      {"--user and --no-user", {"--user", "ann", "--no-user", "update b"}, 64, "", "excludes"},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // For usage errors only the status and the message on standard error are checked.
    if (c.status != 64) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
}

// Ctrl+C while the shell waits for a reply gives the prompt back at once; the next request is
// sent on a new connection.
TEST_F(KivqTest, CtrlCWhileWaitingGivesThePromptBack) {
  const std::string port = std::to_string(server_.port());
  kivtest::PtyProcess shell({KIV_BIN_DIR "/kivq", "--port", port},
                            {"TERM=xterm", "KIVQ_HISTORY=", "HOME=/nonexistent"});
  ASSERT_TRUE(shell.started());
  const std::string prompt = "kivq 127.0.0.1:" + port + "> ";
  bool found = false;
  shell.Expect(prompt, &found);
  ASSERT_TRUE(found);
  shell.Type("select sleep;\r");  // never answered
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ctrl+C must come only after the request has reached the server; sent earlier, it would not
  // interrupt a wait for a reply. Polling last_payload shows when that is so, for at most 10
  // seconds.
  for (;;) {
    const Bytes got = server_.last_payload();
    if (std::string(got.begin(), got.end()).find("sleep") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the request did not arrive";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The byte a terminal sends for Ctrl+C.
  shell.Type("\x03");
  std::string shown = shell.Expect(prompt, &found);
  EXPECT_TRUE(found) << shown;
  EXPECT_NE(shown.find("kivq: interrupted: the reply is not awaited"), std::string::npos) << shown;
  // The worker skips a "sleep" request without blocking, so this one is answered at once and shows
  // that the shell is still usable.
  shell.Type("update x;\r");
  shown = shell.Expect(prompt, &found);
  EXPECT_NE(shown.find("All Ok"), std::string::npos) << shown;
  shell.Type(".quit\r");
  EXPECT_EQ(shell.Wait(), 0);
}

TEST(KivqVersion, PrintsTheVersion) {
  auto r = kivtest::RunProcess({KIV_BIN_DIR "/kivq", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("kivq ") + kiv::kivq::Version() + "\n");
  // The comparison above would also hold if both sides said "unknown", so that value is ruled out
  // separately.
  EXPECT_NE(std::string(kiv::kivq::Version()), "unknown");
}

// Three failure statuses are kept apart: 1 when the server answers with an error, 2 when no usable
// reply is obtained or it cannot be written, and 64 when the command line is wrong.
TEST_F(KivqTest, ExitStatusForErrorsAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;  // part of standard error
  };
  const Case cases[] = {
      {"error reply", {"select nonsense"}, 1, "error reply: Request not recognised"},
      {"refused by the server", {"select refuse"}, 2, "transport error 4"},
      {"reply that does not decode", {"select broken"}, 2, "malformed reply"},
      {"no answer in time", {"--timeout", "0.3", "select sleep"}, 2, "timed out"},
      {"two formats", {"--csv", "--json", "select 1"}, 64, "excludes"},
      {"request and --info", {"--info", "select 1"}, 64, "excludes"},
      {"user name too long", {"--user", "elevenbytes", "select 1"}, 64, "1 to 10 bytes"},
      {"empty user name", {"--user", "", "select 1"}, 64, "1 to 10 bytes"},
      {"unknown option", {"--bogus"}, 64, "bogus"},
      {"bad port", {"--port", "70000", "select 1"}, 64, "port"},
      {"missing file", {"-f", "/nonexistent/q.sql"}, 64, "cannot read"},
  };
  for (const Case& c : cases) {
    auto r = Kivq(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  // Every write to /dev/full fails for lack of space, so the reply arrives but cannot be printed.
  // A shell is used for the redirection.
  auto full = kivtest::RunProcess({"/bin/sh", "-c",
                                   KIV_BIN_DIR "/kivq --port " + std::to_string(server_.port()) +
                                       " 'select * from people' "
                                       ">/dev/full"});
  EXPECT_EQ(full.status, 2) << full.err;
  EXPECT_NE(full.err.find("cannot write the reply"), std::string::npos) << full.err;
  // Relies on nothing listening on port 1 of the local machine.
  auto none = kivtest::RunProcess({KIV_BIN_DIR "/kivq", "--port", "1", "select 1"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("cannot connect"), std::string::npos) << none.err;
}

// Looks only for single words, so the help text can be reworded as long as these stay in it.
TEST(KivqHelp, ExplainsOptionsAndExitStatus) {
  auto r = kivtest::RunProcess({KIV_BIN_DIR "/kivq", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"--host", "--port", "--info", "--file", "--user", "--csv", "--json",
                           "--raw", "--timeout", "7405", "Exit status", "64"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

// Sends all 200 requests before reading the first reply, so many are outstanding on one
// connection. Every third one, starting with 0, asks for information: 67 of them, mixed with 133
// queries.
TEST(KivClient, PipelinedRequestsComeBackInOrderWithTheirIds) {
  ReplyServer server;
  kiv::client::KivClient c(5000);
  kiv::client::CallError error;
  ASSERT_TRUE(c.Connect("localhost", server.port(), &error)) << error.text;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 200; ++i) {
    std::uint32_t id = 0;
    bool ok = i % 3 == 0 ? c.SendInfo(&id, &error)
                         : c.SendQuery("select echo " + std::to_string(i),
                                       kiv::client::UserField::None(), &id, &error);
    ASSERT_TRUE(ok) << error.text;
    ids.push_back(id);
  }
  for (int i = 0; i < 200; ++i) {
    kiv::client::ReplyFrame f;
    ASSERT_TRUE(c.Receive(&f, &error)) << error.text;
    // Reply i must carry the id that was given out for request i.
    EXPECT_EQ(f.id, ids[i]);
    kiv::client::Result r;
    ASSERT_TRUE(kiv::client::KivClient::Decode(f, &r, &error)) << error.text;
    if (i % 3 == 0) {
      EXPECT_EQ(r.kind, kiv::client::Result::Kind::kInfo);
      EXPECT_EQ(r.info.description, "Test database");
    } else {
      auto* m = std::get_if<kiv::client::Message>(&r.reply);
      ASSERT_NE(m, nullptr);
      // The number in the echoed text shows that the content, not just the id, belongs to request
      // i.
      EXPECT_EQ(m->text, "select echo " + std::to_string(i));
    }
  }
  // With all 200 replies read, the same connection must still serve an ordinary query, and its
  // frame must hold the exact bytes sent.
  kiv::client::Result r;
  ASSERT_TRUE(c.Query("select * from people", &r, &error));
  EXPECT_EQ(r.frame.payload, kPeopleReply);
  ASSERT_TRUE(std::holds_alternative<kiv::client::Table>(r.reply));
  EXPECT_EQ(std::get<kiv::client::Table>(r.reply).rows.size(), 2u);
}

// Payloads that must be rejected before anything is sent: a name of 11 bytes, one over the limit,
// an empty name, and an empty request with or without a user field. No server is needed.
TEST(KivClient, BuildQueryPayloadFailures) {
  Bytes out;
  kiv::client::CallError error;
  using kiv::client::UserField;
  EXPECT_FALSE(
      kiv::client::BuildQueryPayload("select 1", UserField::Named("12345678901"), &out, &error));
  EXPECT_EQ(error.failure, kiv::client::Failure::kUsage);
  EXPECT_FALSE(kiv::client::BuildQueryPayload("select 1", UserField::Named(""), &out, &error));
  EXPECT_FALSE(kiv::client::BuildQueryPayload("", UserField::Login(), &out, &error));
  EXPECT_FALSE(kiv::client::BuildQueryPayload("", UserField::None(), &out, &error));
}

}  // namespace
