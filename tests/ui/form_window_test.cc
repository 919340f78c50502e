// The real window on Qt's offscreen platform, against a real server start: a server directory
// with the engine library copied from the build, kiv5.ini, the catalogue and an SQLite database.
// The program appears to lie in that directory (its path is overridden), and the test works in it,
// so the self-tests' result files land there too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/log/kiv_error.h"
#include "server/status/processes.h"
#include "server/ui/form_main.h"
#include "server/ui/form_model.h"
#include "shared/ini_file.h"
#include "shared/sys.h"
#include "tests/support/fake_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::ui::ShortenPath;
using kiv::ui::TFormMain;
using kivtest::ReadAll;

// The build passes KIV_BIN_DIR in as a string literal. Keeping it as a std::string lets the tests
// join file names to it with plus.
const std::string kBinDir = KIV_BIN_DIR;

// Asked at run time, so one test binary serves builds with and without the engine. Tests that need
// a database skip themselves when this is false, and the others run without the library.
bool EngineBuilt() { return fs::exists(kBinDir + "/kivdao.so"); }

// ASSERT_EQ returns from Exec only. After a failed statement the test is marked as failed, but the
// caller goes on with its next line, which is why callers still reach sqlite3_close.
void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// A server directory with long, mixed-case names so that the labels show shortened, lowered
// paths.
class WindowTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The platform variable has to be set before
  // QApplication is constructed, since Qt picks its platform plugin there; the last argument 0
  // keeps a value that the caller's environment already holds. argc and argv are static because
  // QApplication keeps referring to them for as long as it lives, and the one instance serves
  // every test of this fixture.
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "ui_window_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) {
      new QApplication(argc, argv);
      QApplication::setApplicationName(kiv::ui::kApplicationTitle);
    }
  }

  // Prepares the directory and the database but neither the settings nor the window. A test calls
  // CopyEngine if it wants the engine, then WriteIni, and Open last, because opening the window
  // starts the server from what is then on disk. A failed ASSERT here keeps the test body from
  // running, yet TearDown still runs.
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    app_dir_ = temp_.path() + "/Kivane Server/";
    data_dir_ = temp_.path() + "/Kivane Server/Data Files/Databases/";
    fs::create_directories(data_dir_);
    db_path_ = data_dir_ + "Shop.db";
    kivtest::FakeProgramAt(app_dir_ + "kiv5");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Kept before the chdir so that TearDown can go back. It stays empty when set-up failed
    // earlier, and TearDown then leaves the working directory alone.
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(app_dir_.c_str()), 0);
    if (fs::exists(kBinDir + "/kiv5err.ini")) {
      fs::copy_file(kBinDir + "/kiv5err.ini", app_dir_ + "kiv5err.ini");
    }
    MakeDatabase();
  }

  // The window goes first, while the server directory still exists and is still the working
  // directory, so that shutting down works on the same files as the run did. Leaving the directory
  // comes next, before temp_ is destroyed with the fixture.
  void TearDown() override {
    form_.reset();
    if (!old_cwd_.empty()) (void)chdir(old_cwd_.c_str());
  }

  // Copies what the build has and passes over what is missing, so a test that depends on the
  // engine has to check with REQUIRE_ENGINE first. fs::copy_file throws when the target exists, so
  // call this once per test.
  void CopyEngine() {
    for (const char* f : {"kivdao.so", "kivdao.ini"}) {
      if (fs::exists(kBinDir + "/" + f)) fs::copy_file(kBinDir + "/" + f, app_dir_ + f);
    }
  }

  // The Orders rows are what the [Test] and check.sql queries bring back; the word coffee in the
  // second row is how EachTestEntryWritesItsResultFiles recognises them.
  void MakeDatabase() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    Exec(db,
         "CREATE TABLE param (id INTEGER, name TEXT(20), val TEXT(40));"
         "INSERT INTO param VALUES (1, 'version', '5.0'), (2, 'owner', 'Kivane');"
         "CREATE TABLE Orders (id INTEGER, item TEXT(30), qty INTEGER);"
         "INSERT INTO Orders VALUES (1, 'tea', 3), (2, 'coffee', 1);");
    sqlite3_close(db);
  }

  void WriteIni(int save_log, int save_user_log, bool save_log_error,
                const std::string& extra = std::string()) {
    std::string ini = "[login]\nDB=" + db_path_ + "\n" +
                      "[Sets]\nNet=0\nSaveLog=" + std::to_string(save_log) +
                      "\nSaveUserLog=" + std::to_string(save_user_log) +
                      "\nSaveLogError=" + (save_log_error ? "1" : "0") + "\nSuppressMsg=1\n" +
                      "[Files]\nDBLib=kivdao.so\nError=kiv5err.ini\nLog=kiv5.log\n"
                      "ULog=kiv5user.log\nELog=kiv5err.log\n" +
                      "[Test]\nParam=2\nq1=Orders\nq2=\nCount=3\n" +
                      "[ETests]\nParam=1\nq1=check\nCount=2\n" + extra;
    kivtest::WriteAll(app_dir_ + "kiv5.ini", ini);
  }

  // Creates the window, which starts the server, shows it and lets queued work run.
  void Open(TFormMain::ControllerFactory factory = {}) {
    // The second argument takes the messages that would otherwise go to the operator, so no box
    // blocks the test. An empty factory leaves the choice of controller to the window. The new
    // window is built before the assignment lets go of an old one, so a test that opens twice
    // resets form_ in between to avoid two servers at once.
    form_ = std::make_unique<TFormMain>(std::move(factory), [this](const QString& text) {
      messages_.push_back(text.toStdString());
    });
    form_->show();
    Settle();
  }

  // Several rounds, because handling one event may post another that only a later round delivers.
  // This does not wait for time to pass: work that arrives from elsewhere after a delay needs a
  // loop with a deadline, as in StatusPageListsEveryWorkerProcess.
  static void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }

  // Null when there is no controller or when the controller has no registry, as after Stop or
  // Exit. Tests that use the result directly must have made sure that the server object is up.
  TKivCFG* Cfg() const {
    TKiv* kiv = form_->Controller();
    return kiv && kiv->Registry() ? kiv->Registry()->CFG() : nullptr;
  }

  // Reads the file again on each call, so it shows what Apply has just written and not what the
  // running server holds; Cfg gives the latter. The default "<absent>" tells a missing key from an
  // empty value.
  std::string Sets(const char* key) const {
    kiv::IniFile ini(app_dir_ + "kiv5.ini");
    ini.Load();
    return ini.ReadString("Sets", key, "<absent>");
  }

  std::string Text(QLabel* label) const { return label->text().toStdString(); }

  kivtest::TempDir temp_;
  kiv::sys::ScopedSysOverride override_;
  std::string app_dir_;
  std::string data_dir_;
  std::string db_path_;
  std::string old_cwd_;
  // Its message callback writes to messages_, which is declared later and therefore destroyed
  // earlier. TearDown resets the window explicitly so that a message sent during shut-down still
  // finds the vector alive.
  std::unique_ptr<TFormMain> form_;
  // Texts in the order they arrived. A start without the engine already leaves "Error loading !"
  // here, so tests clear the vector after Open when they care only about what follows.
  std::vector<std::string> messages_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper only and the test would run on. The do-while makes it one
// statement that takes a semicolon.
#define REQUIRE_ENGINE()                                                         \
  do {                                                                           \
    if (!EngineBuilt()) GTEST_SKIP() << "kivdao.so is not built in " << kBinDir; \
  } while (0)

TEST_F(WindowTest, WindowIsFixedWithItsCaptionsAndPages) {
  WriteIni(1, 0, true);
  Open();
  EXPECT_EQ(form_->windowTitle().toStdString(), "Kivane Server");
  EXPECT_EQ(form_->size(), QSize(340, 210));
  // The size is fixed at 340 by 210, so a programmatic resize must have no lasting effect, and
  // FormCanResize must refuse the same size when asked directly.
  form_->resize(500, 400);
  Settle();
  EXPECT_EQ(form_->size(), QSize(340, 210));
  EXPECT_FALSE(form_->FormCanResize(QSize(500, 400)));

  // The order of the pages differs from the numbers in their names: TabSheet4 is the second tab
  // and TabSheet2 the third. Code that goes by index has to follow this order.
  ASSERT_EQ(form_->PageControl1->count(), 4);
  EXPECT_EQ(form_->PageControl1->widget(0), form_->TabSheet1);
  EXPECT_EQ(form_->PageControl1->widget(1), form_->TabSheet4);
  EXPECT_EQ(form_->PageControl1->widget(2), form_->TabSheet2);
  EXPECT_EQ(form_->PageControl1->widget(3), form_->TabSheet3);
  EXPECT_EQ(form_->PageControl1->currentWidget(), form_->TabSheet1);
  for (int i = 0; i < 4; ++i) {
    // The main tabs carry only an icon, so the text must be empty and the icon present.
    EXPECT_TRUE(form_->PageControl1->tabText(i).isEmpty());
    EXPECT_FALSE(form_->PageControl1->tabIcon(i).isNull());
    EXPECT_EQ(form_->PageControl1->tabBar()->tabRect(i).width(), 30);
  }
  ASSERT_EQ(form_->PageControl2->count(), 3);
  // The captions are compared exactly, including the trailing blank in two of them.
  EXPECT_EQ(form_->PageControl2->tabText(0).toStdString(), "Server Log ");
  EXPECT_EQ(form_->PageControl2->tabText(1).toStdString(), "Users protocol");
  EXPECT_EQ(form_->PageControl2->tabText(2).toStdString(), "Error Logs ");
  EXPECT_EQ(form_->PageControl2->currentWidget(), form_->TabSheet5);

  EXPECT_EQ(Text(form_->Label1), "Database :");
  EXPECT_EQ(Text(form_->Label7), "Type :");
  EXPECT_EQ(Text(form_->LabelType), kiv::ui::kEngineTypeText);
  EXPECT_EQ(Text(form_->Label10), "NET DLL :");
  EXPECT_EQ(Text(form_->Label9), "DBE DLL :");
  EXPECT_EQ(form_->Image1Frame->size(), QSize(49, 49));
  EXPECT_FALSE(form_->Image1->pixmap().isNull());
  EXPECT_EQ(form_->ImageList1.size(), 10u);
  for (const QPixmap& icon : form_->ImageList1) EXPECT_EQ(icon.size(), QSize(16, 16));

  std::vector<std::string> slog, ulog;
  for (int i = 0; i < form_->ComboBoxSLog->count(); ++i)
    slog.push_back(form_->ComboBoxSLog->itemText(i).toStdString());
  for (int i = 0; i < form_->ComboBoxULog->count(); ++i)
    ulog.push_back(form_->ComboBoxULog->itemText(i).toStdString());
  // The position in each list is the number stored in the settings, so SaveLog=2 selects
  // "extended" and SaveUserLog=1 selects "data change". Changing the order would change what
  // stored settings mean.
  EXPECT_EQ(slog, (std::vector<std::string>{"none", "typical", "extended"}));
  EXPECT_EQ(ulog, (std::vector<std::string>{"none", "data change", "all query"}));
  EXPECT_EQ(form_->CheckBoxELog->text().toStdString(), "Server :");
  EXPECT_EQ(form_->CheckBoxDLog->text().toStdString(), "Data :");
  EXPECT_EQ(form_->ButtonApply->text().toStdString(), "Apply");

  ASSERT_EQ(form_->PopupMenu2->actions().size(), 3);
  EXPECT_EQ(form_->Test1->text().toStdString(), "Test");
  EXPECT_EQ(form_->Test1->toolTip().toStdString(), "Symply test");
  EXPECT_EQ(form_->Test2->text().toStdString(), "Tests");
  EXPECT_EQ(form_->Test2->toolTip().toStdString(), "Cycle tests");
  EXPECT_EQ(form_->ETests1->text().toStdString(), "ExtTests");
  EXPECT_EQ(form_->ETests1->toolTip().toStdString(), "Cycle external tests");
  ASSERT_EQ(form_->PopupMenu1->actions().size(), 3);
  EXPECT_EQ(form_->Restore1->text().toStdString(), "&Restore");
  EXPECT_TRUE(form_->N1->isSeparator());
  EXPECT_EQ(form_->Exit1->text().toStdString(), "E&xit");
  EXPECT_EQ(form_->StatusBar3->Tag, 22);
  EXPECT_EQ(form_->StatusBar4->Tag, 23);
}

TEST_F(WindowTest, MissingEngineLibraryShowsErrorLoadingButKeepsTheSettings) {
  WriteIni(2, 1, true);  // no kivdao.so in the server directory
  Open();
  EXPECT_EQ(form_->Controller()->Status(0), -1);
  EXPECT_EQ(form_->StatusBar1->PanelText(1).toStdString(), "Error loading");
  EXPECT_EQ(form_->TrayIcon->toolTip().toStdString(), "KIV DAO Error loading");
  // Exactly one message: the failed start is told once, and the settings themselves give no
  // complaint.
  EXPECT_EQ(messages_, (std::vector<std::string>{"Error loading !"}));
  EXPECT_EQ(form_->StatusBar3->PanelText(2).toStdString(), "DB access denied");
  EXPECT_EQ(form_->StatusBar4->PanelText(2).toStdString(), "Net error");
  EXPECT_EQ(Text(form_->LabelDB), "");
  // The library's path comes from the settings and is shown even though the library could not be
  // loaded, so the operator can see which file was wanted. The database label stays empty in this
  // state.
  EXPECT_EQ(Text(form_->LabelDBE), ShortenPath(app_dir_ + "kivdao.so"));
  EXPECT_EQ(Text(form_->LabelNET), "");  // Net=0: no transport library
  EXPECT_EQ(form_->ComboBoxSLog->currentText().toStdString(), "extended");
  EXPECT_EQ(form_->ComboBoxULog->currentText().toStdString(), "data change");
  EXPECT_TRUE(form_->ComboBoxSLog->isEnabled());
  EXPECT_TRUE(form_->ButtonApply->isEnabled());
  EXPECT_TRUE(form_->CheckBoxDLog->isChecked());
  EXPECT_FALSE(form_->CheckBoxDLog->isEnabled());
}

// Without the engine the data worker still answers each test, with an error reply, so every
// entry of the test menu writes its result files.
TEST_F(WindowTest, TestEntriesWriteErrorRepliesWithoutTheEngine) {
  WriteIni(1, 0, true);
  kivtest::WriteAll(app_dir_ + "check.sql", "select * from Orders");
  Open();
  ASSERT_EQ(form_->Controller()->Status(0), -1);
  // Drops the "Error loading !" from the start, so that the last check of this test sees only what
  // the test entries themselves say, which must be nothing.
  messages_.clear();
  form_->Test1->trigger();
  EXPECT_GT(fs::file_size(app_dir_ + "tres.d"), 0u);
  form_->Test2->trigger();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(kivtest::Exists(app_dir_ + "tres" + std::to_string(i) + ".d")) << i;
  }
  // Count=3 numbers the files 0, 1 and 2. A file with number 3 would mean one run too many.
  EXPECT_FALSE(kivtest::Exists(app_dir_ + "tres3.d"));
  // Without this the files left by Test2 would satisfy the next two checks, and its tres2.d would
  // break the third, since ETests1 with Count=2 writes only numbers 0 and 1.
  for (int i = 0; i < 3; ++i) fs::remove(app_dir_ + "tres" + std::to_string(i) + ".d");
  form_->ETests1->trigger();
  EXPECT_TRUE(kivtest::Exists(app_dir_ + "tres0.d"));
  EXPECT_TRUE(kivtest::Exists(app_dir_ + "tres1.d"));
  EXPECT_FALSE(kivtest::Exists(app_dir_ + "tres2.d"));
  EXPECT_TRUE(messages_.empty());
}

// A server of three processes whose others are not there (no channel to them): the status page
// lists all three, the window's own with its state and the others as down. One process: no list.
TEST_F(WindowTest, StatusPageListsEveryWorkerProcess) {
  REQUIRE_ENGINE();
  CopyEngine();
  WriteIni(1, 0, false);
  Open();
  EXPECT_TRUE(form_->ProcessList->isHidden());
  // Ends the first window and its server before the second Open, which must start with the new
  // process count.
  form_.reset();

  // The count is shared by the whole test program and not held by the window, so it has to be set
  // before Open and put back afterwards.
  kiv::status::SetProcessCount(3);
  Open();
  // The list fills while events are handled, so the loop handles events and sleeps in turn. The
  // thirty seconds are an upper limit; normally the loop ends as soon as three rows are there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (form_->ProcessList->topLevelItemCount() < 3 && std::chrono::steady_clock::now() < until) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Put back before the ASSERT below, which may leave the function: otherwise later tests in this
  // program would also run as a server of three.
  kiv::status::SetProcessCount(1);
  ASSERT_EQ(form_->ProcessList->topLevelItemCount(), 3);
  EXPECT_FALSE(form_->ProcessList->isHidden());
  // Three in all: none is Ready, the window's own counts as not Ready because it is in "Only
  // test", and the two without a channel are down.
  EXPECT_EQ(form_->ProcessSummary->text().toStdString(),
            "Processes: 0 of 3 Ready, 1 not Ready, 2 down");
  EXPECT_EQ(form_->ProcessList->topLevelItem(0)->text(1).toStdString(), "Only test");
  EXPECT_EQ(form_->ProcessList->topLevelItem(1)->text(1).toStdString(), "down");
  EXPECT_EQ(form_->ProcessList->topLevelItem(2)->text(2).toStdString(), "-");
  EXPECT_EQ(form_->ProcessList->columnCount(),
            static_cast<int>(std::size(kiv::ui::kProcessHeadings)));
  form_->PageControl1->setCurrentWidget(form_->TabSheet4);
  Settle();
  fs::create_directories(KIV_SCREENSHOT_DIR);
  EXPECT_TRUE(form_->grab().save(KIV_SCREENSHOT_DIR "/tab-2-status-processes.png", "PNG"));
  EXPECT_LE(form_->ProcessSummary->sizeHint().width(), form_->ProcessSummary->width());
  // Closing ends the watch before the server stops.
  form_->close();
  EXPECT_EQ(form_->Controller()->Status(0), -1);
}

TEST_F(WindowTest, RealDatabaseRunsOnlyTestWithEveryLabel) {
  REQUIRE_ENGINE();
  CopyEngine();
  WriteIni(2, 1, true);
  Open();
  // Status 0 is "Only test": the database is open, but Net=0 leaves the transport out. Without the
  // engine the status is -1, and with engine and transport it is 1, "Ready".
  ASSERT_EQ(form_->Controller()->Status(0), 0) << "messages: " << messages_.size();
  EXPECT_EQ(form_->StatusBar1->PanelText(1).toStdString(), "Only test");
  EXPECT_EQ(form_->TrayIcon->toolTip().toStdString(), "KIV DAO Only test");
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(form_->StatusBar3->PanelText(2).toStdString(), "DB authorized access");
  EXPECT_EQ(form_->StatusBar4->PanelText(2).toStdString(), "Net error");

  EXPECT_EQ(Text(form_->LabelDB), ShortenPath(db_path_));
  // rfind with position 0 can only match at the very start, so this tests for a prefix. It shows
  // that the long path really was shortened, which the comparison above could not show if
  // ShortenPath returned its input.
  EXPECT_EQ(Text(form_->LabelDB).rfind("../", 0), 0u) << Text(form_->LabelDB);
  EXPECT_EQ(Text(form_->LabelDBE), ShortenPath(app_dir_ + "kivdao.so"));
  EXPECT_EQ(Text(form_->LabelSrvLog), ShortenPath(app_dir_ + "kiv5.log"));
  EXPECT_EQ(Text(form_->LabelUserLog), ShortenPath(app_dir_ + "kiv5user.log"));
  EXPECT_EQ(Text(form_->LabelErrLog), ShortenPath(app_dir_ + "kiv5err.log"));
  EXPECT_EQ(Text(form_->LabelDataErr), ShortenPath(app_dir_ + "daomsg.log"));
  // The label is shortened, so the full path with its original upper and lower case is kept in the
  // tool tip.
  EXPECT_EQ(form_->LabelDB->toolTip().toStdString(), db_path_);
  EXPECT_EQ(form_->ComboBoxSLog->currentText().toStdString(), "extended");
  EXPECT_EQ(form_->ComboBoxULog->currentText().toStdString(), "data change");
  EXPECT_TRUE(form_->CheckBoxELog->isChecked());
  EXPECT_TRUE(form_->CheckBoxDLog->isChecked());
  EXPECT_FALSE(form_->CheckBoxDLog->isEnabled());
  EXPECT_FALSE(form_->CheckBoxDLog->isHidden());
}

// Settings problems found at start reach the operator in a box once the window is up, before
// "Error loading !" when the start failed too: a misspelt key and a value out of its range.
TEST_F(WindowTest, SettingsProblemsAreShownBeforeTheStartsOutcome) {
  WriteIni(1, 0, true, "[Pipeline]\nWorkerSpinn=5\nGroupCommit=5000\n");
  Open();
  EXPECT_EQ(form_->StatusBar1->PanelText(1).toStdString(), "Error loading");
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1], "Error loading !");
  const std::string& box = messages_[0];
  EXPECT_EQ(box.rfind("The settings have problems (kiv5 --check-config lists them all):\n", 0), 0u)
      << box;
  const std::string ini = app_dir_ + "kiv5.ini";
  // The second expected text stops after the value, so the wording of the reason can change
  // without breaking this test. Each begins with a line break, which shows that every problem has
  // a line of its own in the box.
  for (const std::string& line :
       {"\nwarning: " + ini + ":25: [Pipeline] WorkerSpinn=5: no such key in this section",
        "\nwarning: " + ini + ":26: [Pipeline] GroupCommit=5000: "}) {
    EXPECT_NE(box.find(line), std::string::npos) << line << "\n" << box;
  }
}

TEST_F(WindowTest, ApplyWritesSetsAndTheNewLevelsTakeEffect) {
  REQUIRE_ENGINE();
  CopyEngine();
  WriteIni(2, 0, true, "[Other]\nKeep=me\n");
  Open();
  ASSERT_GE(form_->Controller()->Status(0), 0);
  ASSERT_EQ(form_->ComboBoxSLog->currentText().toStdString(), "extended");
  // The section no part of the server reads is told at start; Apply must keep it all the same.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("[Other] Keep=me: no such section in this file"), std::string::npos)
      << messages_[0];
  messages_.clear();

  form_->ComboBoxSLog->setCurrentIndex(0);  // "none"
  form_->ComboBoxULog->setCurrentIndex(2);  // "all query"
  form_->CheckBoxELog->setChecked(false);
  form_->ButtonApply->click();
  EXPECT_TRUE(messages_.empty());
  // Apply has to reach two places: the configuration that the running server reads, checked here,
  // and the file, checked through Sets below. Either alone would leave the server and its next
  // start in disagreement.
  EXPECT_EQ(Cfg()->SaveLog.load(), 0);
  EXPECT_EQ(Cfg()->SaveUserLog.load(), 2);
  EXPECT_FALSE(Cfg()->SaveLogError.load());
  EXPECT_EQ(Sets("SaveLog"), "0");
  EXPECT_EQ(Sets("SaveUserLog"), "2");
  EXPECT_EQ(Sets("SaveLogError"), "0");
  // Apply changes three keys only. The other keys of [Sets] and the unknown section must come
  // through the rewriting of the file.
  EXPECT_EQ(Sets("Net"), "0");
  EXPECT_EQ(Sets("SuppressMsg"), "1");
  EXPECT_NE(ReadAll(app_dir_ + "kiv5.ini").find("Keep=me"), std::string::npos);
  std::string log = ReadAll(app_dir_ + "kiv5.log");
  // The change is still logged although the new level is "none", so the size is taken after this
  // line has been written. Taken before Apply, it would make the next check fail.
  ASSERT_NE(log.find("Flags get renewed"), std::string::npos);

  // With the server log off a test adds nothing to it; with "all query" the read reaches the
  // user protocol.
  std::size_t log_size = log.size();
  std::string user_before = ReadAll(app_dir_ + "kiv5user.log");
  form_->Test1->trigger();
  EXPECT_EQ(ReadAll(app_dir_ + "kiv5.log").size(), log_size);
  EXPECT_GT(ReadAll(app_dir_ + "kiv5user.log").size(), user_before.size());

  // Back to "typical": the next test is logged again.
  form_->ComboBoxSLog->setCurrentIndex(1);
  form_->ButtonApply->click();
  EXPECT_EQ(Sets("SaveLog"), "1");
  form_->Test1->trigger();
  // The search begins at the size noted while the log was off, so an earlier test's line cannot
  // satisfy it; only text added since then counts.
  EXPECT_NE(ReadAll(app_dir_ + "kiv5.log").find("**Start test", log_size), std::string::npos);
}

TEST_F(WindowTest, ApplyWithAnUnknownStoredLevelKeepsIt) {
  // Level 7 has no entry in the list of three, so the box shows no selection and its index is -1.
  // Apply must treat that as unchanged and must not store -1 or a default over the operator's
  // value.
  WriteIni(7, 1, true);
  Open();
  // The configuration exists even though the engine is missing here. The check is an ASSERT
  // because the lines below use the pointer directly.
  ASSERT_NE(Cfg(), nullptr);
  EXPECT_EQ(form_->ComboBoxSLog->currentIndex(), -1);
  form_->ButtonApply->click();
  EXPECT_EQ(Cfg()->SaveLog.load(), 7);
  EXPECT_EQ(Sets("SaveLog"), "7");
  EXPECT_EQ(Sets("SaveUserLog"), "1");
}

TEST_F(WindowTest, EachTestEntryWritesItsResultFiles) {
  REQUIRE_ENGINE();
  CopyEngine();
  WriteIni(1, 0, true);
  kivtest::WriteAll(app_dir_ + "check.sql", "select * from Orders");
  Open();
  ASSERT_GE(form_->Controller()->Status(0), 0);

  form_->Test1->trigger();
  EXPECT_GT(fs::file_size(app_dir_ + "tres.d"), 0u);

  form_->Test2->trigger();  // Param=2 (Orders, default), Count=3
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(kivtest::Exists(app_dir_ + "tres" + std::to_string(i) + ".d"));
  EXPECT_FALSE(kivtest::Exists(app_dir_ + "tres3.d"));
  std::string orders = ReadAll(app_dir_ + "tres0.d");
  EXPECT_NE(orders.find("coffee"), std::string::npos);
  // The second query, q2, is empty, and the result then has to be the same as that of the plain
  // Test entry, byte for byte.
  EXPECT_EQ(ReadAll(app_dir_ + "tres1.d"), ReadAll(app_dir_ + "tres.d"));

  for (int i = 0; i < 3; ++i) fs::remove(app_dir_ + "tres" + std::to_string(i) + ".d");
  form_->ETests1->trigger();  // Param=1 (check.sql), Count=2
  // check.sql holds the same select on Orders as q1 stands for, so the external test must give an
  // identical file. With Param=1 there is just one query, and both runs repeat it.
  EXPECT_EQ(ReadAll(app_dir_ + "tres0.d"), orders);
  EXPECT_EQ(ReadAll(app_dir_ + "tres1.d"), orders);
  EXPECT_FALSE(kivtest::Exists(app_dir_ + "tres2.d"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(WindowTest, TestsWithoutConfigurationOrControllerSayWhatIsMissing) {
  WriteIni(1, 0, true);
  Open();
  messages_.clear();
  form_->Controller()->Stop();  // the registry and its configuration are gone
  form_->Test1->trigger();
  // The controller still exists after Stop, so the entry gets as far as looking for its
  // configuration and reports that. With no controller at all it stays silent, as the next test
  // shows.
  EXPECT_EQ(messages_, (std::vector<std::string>{"TKivCFG not exists !"}));
  EXPECT_FALSE(kivtest::Exists(app_dir_ + "tres.d"));
}

TEST_F(WindowTest, WithoutControllerEverythingIsEmptyAndDisabled) {
  WriteIni(1, 0, true);
  // The factory yields no controller, so everything the window normally asks of it has to have an
  // answer for null. The window must still open, say that loading failed and close.
  Open([]() -> TKiv* { return nullptr; });
  EXPECT_EQ(Server.load(), nullptr);
  EXPECT_EQ(form_->StatusBar1->PanelText(1).toStdString(), "Error loading");
  EXPECT_EQ(messages_, (std::vector<std::string>{"Error loading !"}));
  EXPECT_EQ(Text(form_->LabelDB), "");
  EXPECT_EQ(Text(form_->LabelDBE), "");
  EXPECT_FALSE(form_->ComboBoxSLog->isEnabled());
  EXPECT_FALSE(form_->ComboBoxULog->isEnabled());
  EXPECT_FALSE(form_->CheckBoxELog->isEnabled());
  EXPECT_TRUE(form_->CheckBoxDLog->isHidden());
  EXPECT_FALSE(form_->ButtonApply->isEnabled());
  messages_.clear();
  form_->Test1->trigger();  // nothing to test with: nothing happens
  form_->ButtonApply->click();
  EXPECT_TRUE(messages_.empty());
  form_->close();  // closing still works
}

TEST_F(WindowTest, TrayAnswersOnlyAfterTheFirstMinimise) {
  WriteIni(1, 0, true);
  Open();
  // Before the first minimise the tray icon ignores both the context click and the double click:
  // no menu opens, and the state does not change.
  form_->TrayIconMessage(QSystemTrayIcon::Context);
  EXPECT_FALSE(form_->PopupMenu1->isVisible());
  form_->TrayIconMessage(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(form_->MinimizedToTray());

  form_->showMinimized();
  Settle();
  EXPECT_TRUE(form_->MinimizedToTray());
  // Restoring by the menu and by a double click, further down, must both bring the window back
  // from the minimised state.
  form_->Restore1->trigger();
  Settle();
  EXPECT_FALSE(form_->isMinimized());

  form_->TrayIconMessage(QSystemTrayIcon::Context);
  EXPECT_TRUE(form_->PopupMenu1->isVisible());
  form_->PopupMenu1->hide();

  form_->showMinimized();
  Settle();
  form_->TrayIconMessage(QSystemTrayIcon::DoubleClick);
  Settle();
  EXPECT_FALSE(form_->isMinimized());
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(form_->MinimizedToTray());  // never reset
}

TEST_F(WindowTest, ExitStopsTheServerAndEndsTheWindow) {
  WriteIni(1, 0, true);
  Open();
  ASSERT_EQ(Server.load(), form_->Controller());
  bool closed = false;
  QObject::connect(form_.get(), &kiv::ui::TFormMain_Template::Closed, [&closed] { closed = true; });
  // Exit does the whole shut-down by itself: the window reports Closed and hides, and the server
  // loses its registry. The controller object lives on, with status -1, until the window is
  // destroyed; only then does the global Server become null.
  form_->Exit1->trigger();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(form_->Controller()->Registry(), nullptr);
  EXPECT_EQ(form_->Controller()->Status(0), -1);
  form_.reset();
  EXPECT_EQ(Server.load(), nullptr);
}

TEST_F(WindowTest, CatalogueMessagesFromAnyThreadReachTheMainThread) {
  WriteIni(1, 0, true);
  Open();
  messages_.clear();
  std::thread other([] { KivShowMessage("from the worker"); });
  // Joining does not handle events, so the message is certain to have been posted and still not
  // shown when the next line looks. Settle then delivers it on the main thread.
  other.join();
  EXPECT_TRUE(messages_.empty());  // queued, not shown on the other thread
  Settle();
  EXPECT_EQ(messages_, (std::vector<std::string>{"from the worker"}));
  KivShowMessage("from the main thread");
  // No Settle is needed here: a call from the main thread shows its message before it returns.
  EXPECT_EQ(messages_.back(), "from the main thread");
}

// Every caption and shortened path fits its control at the machine's default font, and a
// screenshot of every page lands in the build directory.
TEST_F(WindowTest, ScreenshotsOfEveryPageAndTextFits) {
  // Optional on purpose: the texts have to fit in either state, with the error panels when the
  // engine is missing and with the database path when it is there.
  if (EngineBuilt()) CopyEngine();
  WriteIni(2, 1, true);
  Open();
  fs::create_directories(KIV_SCREENSHOT_DIR);
  struct Page {
    QWidget* outer;
    // The settings page has tabs of its own, so it appears three times with a different inner
    // page. For the other pages this is null and the outer page is what gets measured.
    QWidget* inner;
    const char* name;
  } pages[] = {
      {form_->TabSheet1, nullptr, "tab-1-database"},
      {form_->TabSheet4, nullptr, "tab-2-status"},
      {form_->TabSheet2, nullptr, "tab-3-libraries"},
      {form_->TabSheet3, form_->TabSheet5, "tab-4-settings-server-log"},
      {form_->TabSheet3, form_->TabSheet7, "tab-4-settings-users-protocol"},
      {form_->TabSheet3, form_->TabSheet6, "tab-4-settings-error-logs"},
  };
  for (const Page& page : pages) {
    form_->PageControl1->setCurrentWidget(page.outer);
    if (page.inner != nullptr) form_->PageControl2->setCurrentWidget(page.inner);
    Settle();
    std::string file = std::string(KIV_SCREENSHOT_DIR) + "/" + page.name + ".png";
    EXPECT_TRUE(form_->grab().save(QString::fromStdString(file), "PNG")) << file;

    QWidget* shown = page.inner != nullptr ? page.inner : page.outer;
    for (QWidget* w : shown->findChildren<QWidget*>()) {
      // Widgets that are hidden in this state take no room on the page, so their size says nothing
      // about whether a text fits.
      if (!w->isVisible()) continue;
      if (qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w)) {
        // sizeHint is the width the control would like for its text in the current font. A control
        // narrower than that would cut the text off.
        EXPECT_LE(w->sizeHint().width(), w->width())
            << page.name << ": " << w->metaObject()->className() << " "
            << w->property("text").toString().toStdString();
        EXPECT_LE(w->geometry().right(), shown->width()) << page.name;
      }
    }
  }
  // The three settings tabs and Apply share one row without scrolling.
  QTabBar* bar = form_->PageControl2->tabBar();
  EXPECT_LE(bar->sizeHint().width(), bar->width());
  QPushButton* apply = form_->ButtonApply;
  // The twelve pixels leave room for the button's frame and padding around the text. The state
  // panel below gets six for the same reason.
  EXPECT_LE(apply->fontMetrics().horizontalAdvance(apply->text()) + 12, apply->width());
  // The state panel's text fits its panel.
  QRect panel = form_->StatusBar1->PanelRect(1);
  EXPECT_LE(form_->StatusBar1->fontMetrics().horizontalAdvance(form_->StatusBar1->PanelText(1)) + 6,
            panel.width());
  std::string bottom = std::string(KIV_SCREENSHOT_DIR) + "/window.png";
  form_->PageControl1->setCurrentWidget(form_->TabSheet1);
  Settle();
  EXPECT_TRUE(form_->grab().save(QString::fromStdString(bottom), "PNG"));
}

// The window of a server that comes up "Ready". The transport library reads its settings beside
// the program, so this case runs in a copy of this test program inside the server directory
// (WindowInServerDir below starts it); run directly, it is skipped.
TEST(ReadyWindow, ShowsReadyWithTheTransport) {
  // The variable is set only by WindowInServerDirShowsReady when it starts the copy. Returning
  // here also avoids constructing a second QApplication, which Qt does not allow while the one
  // from WindowTest exists.
  if (std::getenv("KIV_UI_READY_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "ui_window_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(kiv::ui::kApplicationTitle);
  std::vector<std::string> messages;
  std::string dir = kiv::sys::ProgramDir();
  {
    // The block around the window makes it go before the application object does, since widgets
    // must not outlive their QApplication.
    TFormMain form({},
                   [&messages](const QString& text) { messages.push_back(text.toStdString()); });
    form.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    ASSERT_EQ(form.Controller()->Status(0), 1);
    EXPECT_EQ(form.StatusBar1->PanelText(1).toStdString(), "Ready");
    EXPECT_EQ(form.TrayIcon->toolTip().toStdString(), "KIV DAO Ready");
    EXPECT_EQ(form.StatusBar3->PanelText(2).toStdString(), "DB authorized access");
    EXPECT_EQ(form.StatusBar4->PanelText(2).toStdString(), "Net activated");
    EXPECT_EQ(form.LabelNET->text().toStdString(), ShortenPath(dir + "netlnk2.so"));
    EXPECT_EQ(form.LabelDBE->text().toStdString(), ShortenPath(dir + "kivdao.so"));
    EXPECT_TRUE(messages.empty());
    const char* shots = std::getenv("KIV_UI_SCREENSHOT_DIR");
    if (shots != nullptr) {
      for (QWidget* page : {form.TabSheet1, form.TabSheet4, form.TabSheet2}) {
        form.PageControl1->setCurrentWidget(page);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        // The number in the file name is the tab's position plus one, not the number in the
        // sheet's name: TabSheet4 at index 1 gives ready-tab-2.png.
        std::string file = std::string(shots) + "/ready-tab-" +
                           std::to_string(form.PageControl1->currentIndex() + 1) + ".png";
        EXPECT_TRUE(form.grab().save(QString::fromStdString(file), "PNG")) << file;
      }
    }
    form.close();
  }
}

// Without a display the program says so, points to --headless and ends with status 2: when no
// display is named, and when the named one cannot be reached.
class NoDisplay : public ::testing::TestWithParam<const char*> {};

TEST_P(NoDisplay, ProgramSuggestsHeadless) {
  std::string kiv5 = kBinDir + "/kiv5";
  if (!fs::exists(kiv5)) GTEST_SKIP() << "kiv5 is not built";
  kivtest::TempDir dir;
  std::string err = dir.File("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {kiv5.data(), nullptr};
  char path_env[] = "PATH=/usr/bin:/bin";
  std::string display = GetParam();
  // The child gets this environment in place of the test's own. It matters because WindowTest sets
  // QT_QPA_PLATFORM to offscreen in this process, and a child that inherited it would need no
  // display and never report the lack of one.
  std::vector<char*> envp = {path_env};
  // An empty parameter stands for the case without any display variable, and a non-empty one is
  // the complete entry, name and value together.
  if (!display.empty()) envp.push_back(display.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kiv5.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string text = ReadAll(err);
  // WEXITSTATUS means something only for a process that ended by itself, so a death by signal has
  // to be ruled out first. The child's error output is attached to show the cause.
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(text.find("no display"), std::string::npos) << text;
  EXPECT_NE(text.find("--headless"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Program, NoDisplay,
                         ::testing::Values("", "DISPLAY=unix:/nonexistent/kiv5-no-x-server:0"));

// The real program with its window on the offscreen platform, in a server directory of its own.
class ProgramTest : public ::testing::Test {
 protected:
  // Each test runs a private copy, so the settings, logs and port files that appear beside the
  // program cannot mix with those of the build directory or of another test. Skipping here also
  // skips the test body.
  void SetUp() override {
    built_ = kBinDir + "/kiv5";
    if (!fs::exists(built_)) GTEST_SKIP() << "kiv5 is not built";
    kiv5_ = dir_.File("kiv5");
    fs::copy_file(built_, kiv5_);
    fs::permissions(kiv5_, fs::perms::owner_all);
    // The window is a module beside the program.
    Copy("kiv5window.so");
    Copy("kiv5err.ini");
  }

  // A missing file is passed over without a failure. Tests that cannot do without a library check
  // for it themselves before they call this.
  void Copy(const char* name) {
    if (fs::exists(kBinDir + "/" + name)) fs::copy_file(kBinDir + "/" + name, dir_.File(name));
  }

  // Starts kiv5, waits until `marker` is in its server log (at most ten seconds) and a little
  // longer for the window, sends SIGTERM and waits for the end. False when it never started.
  bool RunUntil(const std::string& marker, int* status) {
    std::string err = dir_.File("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {kiv5_.data(), nullptr};
    std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path();
    char qpa[] = "QT_QPA_PLATFORM=offscreen";
    char path_env[] = "PATH=/usr/bin:/bin";
    std::vector<std::string> sanitizer_env;
    // The child's environment is built from nothing, so the sanitizer options of the test run have
    // to be handed on by name for the child to follow the same settings.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        sanitizer_env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp = {qpa, path_env, runtime.data()};
    // Pointers are taken only after the vector is complete. Adding a string could move the others
    // and leave earlier pointers dangling.
    for (std::string& e : sanitizer_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, kiv5_.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    bool started = false;
    // 200 rounds of 50 ms make the ten seconds. The log may not exist yet in the first rounds, and
    // that simply counts as the marker not being there.
    for (int i = 0; i < 200 && !started; ++i) {
      started = ReadAll(dir_.File("kiv5.log")).find(marker) != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    pid_t done = 0;
    // With WNOHANG waitpid returns 0 while the child is still running, so done stays 0 only if it
    // outlives another ten seconds. The child's id then leads to the SIGKILL below, and the
    // blocking waitpid after it collects the process.
    for (int i = 0; i < 200 && done == 0; ++i) {
      done = waitpid(pid, status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      // ADD_FAILURE and not FAIL, because FAIL returns without a value and cannot be used in a
      // function that returns bool.
      ADD_FAILURE() << "kiv5 did not end after SIGTERM";
    }
    return started;
  }

  kivtest::TempDir dir_;
  std::string built_;
  std::string kiv5_;
};

// Without the engine the server stays "Not ready" (and the window shows "Error loading !"); SIGTERM
// closes the window like its close box, so the server is still shut down properly.
TEST_F(ProgramTest, SigtermShutsTheServerDownBehindAnErrorBox) {
  kivtest::WriteAll(dir_.File("kiv5.ini"), "[Sets]\nNet=0\nSaveLog=1\n");
  int status = 0;
  ASSERT_TRUE(RunUntil("*** KIV start", &status)) << ReadAll(dir_.File("stderr.txt"));
  ASSERT_TRUE(WIFEXITED(status)) << ReadAll(dir_.File("stderr.txt"));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadAll(dir_.File("kiv5.log")).find("*** KIV down"), std::string::npos);
}

// With the engine and the transport the window's server comes up "Ready" and listens.
TEST_F(ProgramTest, WindowServerComesUpReadyAndListens) {
  // Both libraries are needed: the engine for the database and the transport for listening.
  // Without either the server could not become Ready, and the wait for the marker would only run
  // out.
  if (!EngineBuilt() || !fs::exists(kBinDir + "/netlnk2.so")) {
    GTEST_SKIP() << "kivdao.so or netlnk2.so is not built";
  }
  Copy("kivdao.so");
  Copy("netlnk2.so");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("shop.db").c_str(), &db), SQLITE_OK);
    Exec(db, "CREATE TABLE param (id INTEGER, name TEXT(20));");
    sqlite3_close(db);
  }
  kivtest::WriteAll(dir_.File("kiv5.ini"),
                    "[login]\nDB=shop.db\n[Sets]\nNet=1\nSaveLog=1\n"
                    "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\n");
  // Port 0 lets the system choose a free port, so test runs side by side do not collide. The port
  // file is then the sign that the transport really got as far as listening.
  kivtest::WriteAll(dir_.File("netlnk2.ini"), "[Listen]\nPort=0\nPortFile=port.txt\n");
  int status = 0;
  ASSERT_TRUE(RunUntil(" WQ Thread = ", &status)) << ReadAll(dir_.File("kiv5.log"));
  EXPECT_TRUE(kivtest::Exists(dir_.File("port.txt")));
  ASSERT_TRUE(WIFEXITED(status)) << ReadAll(dir_.File("stderr.txt"));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = ReadAll(dir_.File("kiv5.log"));
  // The shut-down has to pass through the work queue's end as well as the server's own last line;
  // an exit status of 0 alone would not show that.
  EXPECT_NE(log.find(" WQ down"), std::string::npos);
  EXPECT_NE(log.find("*** KIV down"), std::string::npos);
}

// With Processes=3 the window's process starts the other two once it is Ready; SIGTERM closes
// the window and ends all three, each with its shut-down lines, the others first.
TEST_F(ProgramTest, WindowStartsAndStopsTheOtherWorkerProcesses) {
  if (!EngineBuilt() || !fs::exists(kBinDir + "/netlnk2.so")) {
    GTEST_SKIP() << "kivdao.so or netlnk2.so is not built";
  }
  Copy("kivdao.so");
  Copy("netlnk2.so");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("shop.db").c_str(), &db), SQLITE_OK);
    Exec(db, "CREATE TABLE param (id INTEGER, name TEXT(20));");
    sqlite3_close(db);
  }
  kivtest::WriteAll(dir_.File("kiv5.ini"),
                    "[login]\nDB=shop.db\n[Sets]\nNet=1\nSaveLog=1\n"
                    "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\n[Pipeline]\nProcesses=3\n");
  kivtest::WriteAll(dir_.File("netlnk2.ini"), "[Listen]\nPort=0\nPortFile=port.txt\n");
  int status = 0;
  // The last one's banner line: written once it takes its signals.
  ASSERT_TRUE(RunUntil(" Process 3 of 3\r\n", &status)) << ReadAll(dir_.File("kiv5.log"));
  ASSERT_TRUE(WIFEXITED(status)) << ReadAll(dir_.File("stderr.txt"));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadAll(dir_.File("kiv5.log"));
  int down = 0;
  // All three processes write to the same server log, so the line is counted and not just looked
  // for. Each search goes on one character after the last hit, which keeps the loop from finding
  // the same place again.
  for (auto at = log.find("*** KIV down"); at != std::string::npos;
       at = log.find("*** KIV down", at + 1))
    ++down;
  EXPECT_EQ(down, 3) << log;
  EXPECT_NE(log.find(" Process 1 of 3\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Process 2 of 3\r\n"), std::string::npos) << log;
  // The others are stopped first: how each ended is in the server log, before the window's own
  // server goes down (its " WQ down" is the log's last).
  const std::size_t own_down = log.rfind(" WQ down");
  for (const char* k : {"2", "3"}) {
    // The text with "(pid " picks the line about the process's end and not its banner, which has a
    // line break after "of 3". The exit status is searched for from there onwards, and the guard
    // gives npos when the first text is missing.
    const std::size_t ended =
        log.find(std::string("Process ") + k + " of 3 (pid ") != std::string::npos
            ? log.find(" ended with exit status 0",
                       log.find(std::string("Process ") + k + " of 3 (pid "))
            : std::string::npos;
    // Checked apart from the order, so that a missing line is reported as such and not as a wrong
    // sequence.
    EXPECT_NE(ended, std::string::npos) << k << "\n" << log;
    EXPECT_LT(ended, own_down) << k << "\n" << log;
  }
  EXPECT_NE(ReadAll(dir_.File("netlnk2.log")).find("Listening on"), std::string::npos);
}

// Starts ReadyWindow.ShowsReadyWithTheTransport in a copy of this program inside a server
// directory with the engine, the transport (on a free port) and a database.
TEST_F(ProgramTest, WindowInServerDirShowsReady) {
  if (!EngineBuilt() || !fs::exists(kBinDir + "/netlnk2.so")) {
    GTEST_SKIP() << "kivdao.so or netlnk2.so is not built";
  }
  Copy("kivdao.so");
  Copy("netlnk2.so");
  std::string self = dir_.File("Kivane Window Test Program");
  // /proc/self/exe is Linux's link to the running program, so reading it gives the real file
  // however the test was started. The copy has to be a real file in the directory, since the
  // transport looks for its settings beside the program.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), self);
  fs::permissions(self, fs::perms::owner_all);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("shop.db").c_str(), &db), SQLITE_OK);
    Exec(db, "CREATE TABLE param (id INTEGER, name TEXT(20));");
    sqlite3_close(db);
  }
  kivtest::WriteAll(dir_.File("kiv5.ini"),
                    "[login]\nDB=shop.db\n[Sets]\nNet=1\nSaveLog=1\n"
                    "[Files]\nDBLib=kivdao.so\nTrpt=netlnk2.so\n");
  kivtest::WriteAll(dir_.File("netlnk2.ini"), "[Listen]\nPort=0\n");
  fs::create_directories(KIV_SCREENSHOT_DIR);
  std::string err = dir_.File("child.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order counts: output 1 must already point to the file when 2 is made a copy of it. Both
  // then share one file position, so the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string filter = "--gtest_filter=ReadyWindow.ShowsReadyWithTheTransport";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // KIV_UI_READY_CHILD is what lets the chosen test run and not skip. The offscreen platform is
  // missing here because the child sets it itself.
  std::vector<std::string> env = {"KIV_UI_READY_CHILD=1", "PATH=/usr/bin:/bin",
                                  "XDG_RUNTIME_DIR=" + dir_.path(),
                                  std::string("KIV_UI_SCREENSHOT_DIR=") + KIV_SCREENSHOT_DIR};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  pid_t done = 0;
  // 600 rounds of 50 ms allow thirty seconds, more than RunUntil gives, as the child here starts a
  // server, takes screenshots and shuts down again by itself.
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end: " << ReadAll(err);
  }
  std::string out = ReadAll(err);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // A test program also ends with status 0 when its only test was skipped or the filter matched
  // nothing. The count of one passed test shows that the window's checks really ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
