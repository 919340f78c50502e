/*
 * Checks how TKivError turns an error number into a line in the error log and a pending message,
 * with real files in a temporary directory. SetError looks the number up in the catalogue, appends
 * one line and keeps the error pending; GetMessage then hands out its text until Clear is called,
 * and a further SetError before that has no effect. WriteLine appends to the same log but leaves
 * the pending error as it is. Failures of the log are provoked through a replaced open call and
 * observed through the message box hook, which is shared by the whole process and so has to be
 * reset after use.
 */
#include "server/log/kiv_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/sys.h"
#include "tests/core/app_dir.h"

namespace {

using kivtest::CrLfLines;
using kivtest::ReadAll;
using kivtest::TempDir;
using kivtest::WriteAll;

// A number leads through [Cod] to an identifier, which is the key of the message in [Error]; the
// identifier cut at its last underscore is the key in [Group]. So 811 gives DBOPEN_ENGINE, group
// DBOPEN, "Opening the database". Both A_B and A are groups here so that A_B_C shows which
// underscore counts.
const char kCatalogue[] =
    "; test catalogue\r\n"
    "[Cod]\r\n"
    "811=DBOPEN_ENGINE\r\n"
    "21=REQUEST_DBOPEN\r\n"
    "5=PLAIN\r\n"
    "6=GRP_NOMESSAGE\r\n"
    "7=NOGRP_X\r\n"
    "8=A_B_C\r\n"
    "9=_LEAD\r\n"
    "[Error]\r\n"
    "DBOPEN_ENGINE=The engine could not be prepared\r\n"
    "REQUEST_DBOPEN=The database could not be opened\r\n"
    "PLAIN=Plain message\r\n"
    "NOGRP_X=Message without group\r\n"
    "A_B_C=Deep message\r\n"
    "_LEAD=Leading underscore\r\n"
    "[Group]\r\n"
    "DBOPEN=Opening the database\r\n"
    "REQUEST=Request\r\n"
    "GRP=Some group\r\n"
    "A_B=Group A B\r\n"
    "A=Group A\r\n";

// Counts the calls of the message hook and restores the default when the test ends.
class HookRecorder {
 public:
  HookRecorder() {
    // The lambda keeps a plain pointer to this recorder, so the destructor has to remove the hook
    // before the members go away.
    SetKivMessageBoxHook([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
    });
  }
  ~HookRecorder() { SetKivMessageBoxHook(nullptr); }
  // Returns a copy made under the lock, so the caller can compare it while the hook may still be
  // adding texts.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class ErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a directory to write in.
    ASSERT_FALSE(dir_.path().empty());
    WriteAll(CataloguePath(), kCatalogue);
  }
  std::string CataloguePath() const { return dir_.File("kiv5err.ini"); }
  std::string ELogPath() const { return dir_.File("kiv5err.log"); }
  // Reads the file again on every call, so a test can look at the log between two steps.
  std::string ELog() const { return ReadAll(ELogPath()); }

  TempDir dir_;
};

struct CatalogueCase {
  const char* name;
  int code;
  const char* line;  // the error log line without its CR LF
  const char* message;
};

// Lets GoogleTest print the name of a case in a failure instead of the raw bytes of the structure.
std::ostream& operator<<(std::ostream& out, const CatalogueCase& c) { return out << c.name; }

class CatalogueTest : public ErrorTest, public ::testing::WithParamInterface<CatalogueCase> {};

TEST_P(CatalogueTest, LineAndMessage) {
  const CatalogueCase& c = GetParam();
  // The third argument turns the error log on; the fourth suppresses the message box shown when an
  // append raises an exception.
  TKivError error(CataloguePath(), ELogPath(), true, true);
  error.SetError(c.code);
  // Comparing the whole file also proves that one SetError writes exactly one line.
  EXPECT_EQ(ELog(), std::string(c.line) + "\r\n");
  std::string message;
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(error.PendingCode(), c.code);
}

// The log line is identifier, blank, group text, dot, message, and each part has its own fallback.
// A number that is not listed has an empty identifier, so its line begins with the blank. _LEAD
// cut at its last underscore leaves an empty group name, which gives "Unknown source" although its
// message is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueTest,
    ::testing::Values(
        CatalogueCase{"Listed", 811,
                      "DBOPEN_ENGINE Opening the database.The engine could not be prepared",
                      "The engine could not be prepared"},
        CatalogueCase{"NotListed", 999, " Unknown source.Unknown error", "Unknown error"},
        CatalogueCase{"NoUnderscore", 5, "PLAIN Unknown source.Plain message", "Plain message"},
        CatalogueCase{"NoMessage", 6, "GRP_NOMESSAGE Some group.Unknown error", "Unknown error"},
        CatalogueCase{"NoGroup", 7, "NOGRP_X Unknown source.Message without group",
                      "Message without group"},
        CatalogueCase{"GroupUpToLastUnderscore", 8, "A_B_C Group A B.Deep message", "Deep message"},
        CatalogueCase{"EmptyGroup", 9, "_LEAD Unknown source.Leading underscore",
                      "Leading underscore"},
        CatalogueCase{"NegativeNotListed", -1, " Unknown source.Unknown error", "Unknown error"}),
    [](const ::testing::TestParamInfo<CatalogueCase>& info) {
      // The name becomes part of the test's name, so it must be unique and made of letters and
      // digits.
      return std::string(info.param.name);
    });

TEST_F(ErrorTest, AbsentCatalogueStillRecordsTheError) {
  TKivError error(dir_.File("absent.ini"), ELogPath(), true, true);
  error.SetError(811);
  // A catalogue that cannot be read gives the same line as a number that is not listed.
  EXPECT_EQ(ELog(), " Unknown source.Unknown error\r\n");
  EXPECT_EQ(error.PendingCode(), 811);
}

TEST_F(ErrorTest, FirstErrorWinsUntilClear) {
  TKivError error(CataloguePath(), ELogPath(), true, true);
  error.SetError(811);
  error.SetError(21);
  std::string message = "untouched";
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, "The engine could not be prepared");
  // The second SetError not only leaves the message alone, it adds no line to the log either.
  EXPECT_EQ(CrLfLines(ELog()).size(), 1u);
  // The message stays pending after it was handed out.
  ASSERT_TRUE(error.GetMessage(&message));

  error.Clear();
  message = "untouched";
  // With nothing pending, GetMessage returns false and must not write to the caller's string.
  EXPECT_FALSE(error.GetMessage(&message));
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(error.PendingCode(), 0);

  error.SetError(21);
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, "The database could not be opened");
  EXPECT_EQ(CrLfLines(ELog()),
            (std::vector<std::string>{
                "DBOPEN_ENGINE Opening the database.The engine could not be prepared",
                "REQUEST_DBOPEN Request.The database could not be opened"}));
}

TEST_F(ErrorTest, CatalogueIsReadAfreshForEveryError) {
  TKivError error(CataloguePath(), ELogPath(), true, true);
  error.SetError(811);
  error.Clear();
  // The replacement has bare LF line ends, so this also shows that the catalogue need not use CR
  // LF. NEW_ID belongs to group NEW, hence "Fresh".
  WriteAll(CataloguePath(), "[Cod]\n811=NEW_ID\n[Error]\nNEW_ID=Edited\n[Group]\nNEW=Fresh\n");
  error.SetError(811);
  std::string message;
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, "Edited");
  EXPECT_EQ(CrLfLines(ELog()).back(), "NEW_ID Fresh.Edited");
}

TEST_F(ErrorTest, SaveLogErrorOffWritesNothingButKeepsTheError) {
  TKivError error(CataloguePath(), ELogPath(), false, true);
  error.SetError(21);
  // A line dropped because the log is off counts as success; -1 is for an append that raised an
  // exception.
  EXPECT_EQ(error.WriteLine("Out of memory", "General Error"), 0);
  EXPECT_FALSE(kivtest::Exists(ELogPath()));
  std::string message;
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, "The database could not be opened");
}

TEST_F(ErrorTest, WriteLineAppendsAndLeavesThePendingErrorAlone) {
  WriteAll(ELogPath(), "earlier\r\n");
  TKivError error(CataloguePath(), ELogPath(), true, true);
  EXPECT_EQ(error.WriteLine("Out of memory", "General Error"), 0);
  // WriteLine must not make anything pending, or the SetError that follows would be ignored as a
  // second error.
  EXPECT_EQ(error.PendingCode(), 0);
  error.SetError(21);
  EXPECT_EQ(error.WriteLine("text", "Title"), 0);
  EXPECT_EQ(error.PendingCode(), 21);
  EXPECT_EQ(ELog(),
            "earlier\r\nGeneral Error.Out of memory\r\n"
            "REQUEST_DBOPEN Request.The database could not be opened\r\nTitle.text\r\n");
}

// With the time stamp on, both kinds of line begin with the time and a blank, and the rest of
// each line is byte for byte what it is without the stamp (an unlisted error keeps its blank).
TEST_F(ErrorTest, TimeStampBeginsEveryLineOfBothKinds) {
  TKivError error(CataloguePath(), ELogPath(), true, true, /*time_stamp=*/true);
  error.SetError(811);
  error.Clear();
  error.SetError(999);
  EXPECT_EQ(error.WriteLine("Out of memory", "General Error"), 0);
  std::string message;
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, "Unknown error");

  const std::vector<std::string> rest = {
      "DBOPEN_ENGINE Opening the database.The engine could not be prepared",
      " Unknown source.Unknown error", "General Error.Out of memory"};
  const std::string text = ELog();
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  const std::vector<std::string> lines = CrLfLines(text);
  ASSERT_EQ(lines.size(), rest.size()) << text;
  // The stamp takes 18 characters: 8 for the date, a blank, 8 for the time and the closing blank.
  // The cuts at 18 below depend on this.
  const std::regex stamp(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d )");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GT(lines[i].size(), 18u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 18), stamp));
    EXPECT_EQ(lines[i].substr(18), rest[i]);
  }
}

TEST_F(ErrorTest, UnopenableErrorLogLosesTheLineSilently) {
  HookRecorder hook;
  // The message box is not suppressed here, so the empty list of texts proves that an open which
  // merely fails is silent, unlike one that raises.
  TKivError error(CataloguePath(), dir_.File("no/such/dir/kiv5err.log"), true, false);
  error.SetError(21);
  EXPECT_EQ(error.WriteLine("text", "Title"), 0);
  EXPECT_EQ(error.PendingCode(), 21);
  EXPECT_TRUE(hook.Texts().empty());
}

// Fault-injection fixture: opening a file raises, which cannot be caused for real.
int ThrowingOpen(const char*, int, mode_t) { throw std::runtime_error("injected open failure"); }

TEST_F(ErrorTest, FailureRaisedWhileAppendingShowsTheMessageUnlessSuppressed) {
  for (bool suppress : {false, true}) {
    SCOPED_TRACE(suppress);
    HookRecorder hook;
    TKivError error(CataloguePath(), ELogPath(), true, suppress);
    {
      // The override has a block of its own so that it ends before the checks below.
      kiv::sys::ScopedSysOverride override;
      // Reading the catalogue goes through open as well: let that through, fail the append.
      kiv::sys::Api().open = [](const char* path, int flags, mode_t mode) -> int {
        // O_RDONLY is zero on Linux and cannot be tested as a bit, so the access mode is masked
        // out and compared.
        if ((flags & O_ACCMODE) == O_RDONLY) return kiv::sys::RealApi().open(path, flags, mode);
        return ThrowingOpen(path, flags, mode);
      };
      error.SetError(21);
      EXPECT_EQ(error.WriteLine("text", "Title"), -1);
    }
    // The error is kept although its line could not be written, and the exception did not reach
    // the caller.
    EXPECT_EQ(error.PendingCode(), 21);
    std::string message;
    ASSERT_TRUE(error.GetMessage(&message));
    EXPECT_EQ(message, "The database could not be opened");
    if (suppress) {
      EXPECT_TRUE(hook.Texts().empty());
    } else {
      // One text comes from SetError and one from WriteLine.
      EXPECT_EQ(hook.Texts(),
                (std::vector<std::string>{"Cann't save error !", "Cann't save error !"}));
    }
  }
}

TEST(MessageBoxTest, WithoutHookTheTextGoesToStandardError) {
  SetKivMessageBoxHook(nullptr);
  ::testing::internal::CaptureStderr();
  KivShowMessage("Cann't save error !");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cann't save error !\n");
}

TEST_F(ErrorTest, BadCatalogueIsReadWithoutCrashing) {
  std::string junk;
  // Leaves out the line end, the bracket and the equals sign, so that the junk cannot form a
  // section or a key.
  for (int i = 1; i < 256; ++i)
    if (i != '\n' && i != '[' && i != '=') junk += static_cast<char>(i);
  // The letter e is written as \x65 because a plain e after \xe9 would be read as a further hex
  // digit.
  const std::string high_message = "Base de donn\xe9\x65s \xc3\xa9\xff";
  // The damage surrounds usable entries: an unclosed section, lines without a key, a line of one
  // megabyte and an identifier of 100002 characters. The zero byte is added as a std::string
  // because it would end a plain literal early.
  WriteAll(CataloguePath(), junk + "\n[Cod\n=\n=NOKEY\n[Cod]\n" + std::string(1 << 20, 'q') + "\n" +
                                "21=" + std::string(100000, 'I') + "_X\n" + "811=HIGH_ONE\n" +
                                std::string(1, '\0') +
                                "binary\x01\x02\n[Error]\nHIGH_ONE=" + high_message +
                                "\n[Group]\nHIGH=Gr\xfc\x70pe");  // no final line end
  TKivError error(CataloguePath(), ELogPath(), true, true);
  error.SetError(811);
  std::string message;
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, high_message);
  // Bytes above 127 must reach the log unchanged, whether or not they are valid UTF-8.
  EXPECT_EQ(ELog(), "HIGH_ONE Gr\xfc\x70pe." + high_message + "\r\n");

  // A very long identifier with no message or group gives the defaults.
  error.Clear();
  error.SetError(21);
  ASSERT_TRUE(error.GetMessage(&message));
  EXPECT_EQ(message, "Unknown error");
  EXPECT_EQ(CrLfLines(ELog()).back(), std::string(100000, 'I') + "_X Unknown source.Unknown error");
}

TEST_F(ErrorTest, ConcurrentWritersLoseAndInterleaveNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  TKivError error(CataloguePath(), ELogPath(), true, true);
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread repeats its own letter 200 times, so a line mixed from two threads cannot
        // match the expected text.
        error.WriteLine("line " + std::to_string(i) + " " + std::string(200, 'a' + t % 26),
                        "T" + std::to_string(t));
        error.SetError(t % 2 == 0 ? 811 : 21);
        std::string message;
        // The result is not asserted, because another thread may call Clear between SetError and
        // GetMessage.
        if (error.GetMessage(&message)) {
          EXPECT_TRUE(message == "The engine could not be prepared" ||
                      message == "The database could not be opened");
        }
        if (i % 3 == 0) error.Clear();
        recorded.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(recorded.load(), kThreads * kLines);

  const std::set<std::string> error_lines = {
      "DBOPEN_ENGINE Opening the database.The engine could not be prepared",
      "REQUEST_DBOPEN Request.The database could not be opened"};
  // Holds for each thread the line number expected next, which checks order and loss together.
  std::vector<int> next(kThreads, 0);
  int error_count = 0;
  const std::string text = ELog();
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  for (const std::string& line : CrLfLines(text)) {
    // How many error lines there are depends on how the Clear calls fall between the threads, so
    // they are only counted.
    if (error_lines.count(line)) {
      ++error_count;
      continue;
    }
    // A WriteLine line: "T<t>.line <i> <200 letters>", each thread's lines in order.
    ASSERT_EQ(line[0], 'T') << line.substr(0, 40);
    std::size_t dot = line.find('.');
    ASSERT_NE(dot, std::string::npos);
    int t = std::stoi(line.substr(1, dot - 1));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line, "T" + std::to_string(t) + ".line " + std::to_string(next[t]) + " " +
                        std::string(200, 'a' + t % 26));
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
  // The first SetError finds nothing pending, so at least one error line is certain.
  EXPECT_GE(error_count, 1);
}

}  // namespace

namespace {

// The catalogue shipped beside the program names every error the server reports.
TEST(ShippedCatalogueTest, EveryNumberHasIdentifierSourceAndMessage) {
  TempDir dir;
  const std::string catalogue = std::string(KIV_SOURCE_DIR) + "/config/kiv5err.ini";
  for (int code : {14, 21, 22, 110, 111, 210, 211, 500, 600, 811, 812, 813, 814, 830, 910, 920, 930,
                   940, 941}) {
    SCOPED_TRACE(code);
    // A log and a TKivError for each number keep an earlier pending error from hiding the next
    // one.
    const std::string elog = dir.File(std::to_string(code) + ".log");
    TKivError error(catalogue, elog, true, true);
    error.SetError(code);
    const std::string line = ReadAll(elog);
    // A leading blank means that the identifier is empty, so the number is not in [Cod].
    EXPECT_NE(line[0], ' ') << line;
    // One search covers both defaults, "Unknown source" and "Unknown error"; a shipped text for
    // these numbers therefore must not contain the word itself.
    EXPECT_EQ(line.find("Unknown"), std::string::npos) << line;
  }
}

}  // namespace
