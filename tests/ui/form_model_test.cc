// What the window decides to show, without a display and without a server.
#include "server/ui/form_model.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace kiv::ui;

// One row of the table below: the path handed to ShortenPath and the exact text it must return.
struct ShortenCase {
  std::string path;
  std::string shown;
};

// An empty fixture: it exists only so that the test body below can be run once for each
// ShortenCase.
class ShortenPathTest : public ::testing::TestWithParam<ShortenCase> {};

TEST_P(ShortenPathTest, ShowsThePathShortened) {
  EXPECT_EQ(ShortenPath(GetParam().path), GetParam().shown);
}

// 39 characters.
const std::string k39 = "/srv/Kiv/Data/Databases/Shop/Orders.mdb";
// 40 characters.
const std::string k40 = "/srv/Kiv/Data/Databases/Shop/Orders1.mdb";
// A file name of 37 characters.
const std::string k37Name = "AVeryLongDatabaseFileNameOfOrders.mdb";

// The first rows sit on both sides of the limit. At 39 characters k39 is only lowered; at 40, k40
// loses "/srv/" (5 characters) and gains "../" (3), which gives 38. In the last row 57 characters
// lose the 21 of "/a/" to "j/" and gain 3, which is exactly 39; stopping one folder earlier would
// leave 41.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortenPathTest,
    ::testing::Values(ShortenCase{"", ""}, ShortenCase{"/opt/kiv/KIV5.LOG", "/opt/kiv/kiv5.log"},
                      ShortenCase{k39, "/srv/kiv/data/databases/shop/orders.mdb"},
                      ShortenCase{k40, "../kiv/data/databases/shop/orders1.mdb"},
                      // 45 characters, file name of 8: folders go until "../" + rest fits 39 - 8.
                      ShortenCase{"/Program Files/Server/Data/Databases/shop.mdb",
                                  "../server/data/databases/shop.mdb"},
                      ShortenCase{"/mnt/c/Program Files/Server/Data/Databases/shop.mdb",
                                  "../server/data/databases/shop.mdb"},
                      // The file name alone leaves no room: only "../" and the name, 40 characters.
                      ShortenCase{"/data/" + k37Name, "../averylongdatabasefilenameoforders.mdb"},
                      ShortenCase{"/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/" + k37Name + "x",
                                  "../averylongdatabasefilenameoforders.mdbx"},
                      // No folder at all: nothing to drop.
                      ShortenCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn",
                                  "../abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
                      // Many short folders: dropped one by one.
                      ShortenCase{"/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/f.db",
                                  "../k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/f.db"}));

// Grows one path folder by folder, so that the step from unshortened to shortened is crossed and
// then passed by far.
TEST(ShortenPath, ResultFitsTheBudgetWheneverTheFileNameAllows) {
  std::string path = "/";
  for (int i = 0; i < 200; ++i) {
    path += "folder" + std::to_string(i) + "/";
    std::string shown = ShortenPath(path + "kiv5.log");
    // The 8 is the length of "kiv5.log". The folders take 9, 17, 25 and then 33 characters, so the
    // condition first holds at i = 3, where the whole path has 41.
    if (path.size() + 8 >= 40) {
      EXPECT_LE(shown.size(), 39u) << path;
      // rfind with position 0 can match only at the very start, so this is a "starts with" check.
      EXPECT_EQ(shown.rfind("../", 0), 0u) << path;
    }
    // Checked for short paths too: whatever is dropped in front, the file name stays whole.
    EXPECT_EQ(shown.substr(shown.size() - 8), "kiv5.log");
  }
}

// The expected values follow from the same rule at its extremes. Each separator ends a folder,
// even an empty one, so of 100 separators 64 go and 36 stay: 3 + 36 = 39.
TEST(ShortenPath, EndsForHugeAndOddPaths) {
  // Only separators, a trailing separator, a very long name: each ends with a result.
  EXPECT_EQ(ShortenPath(std::string(100, '/')), "../" + std::string(36, '/'));
  // Very many separators: one pass per folder, each cheap.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "/d";
  // 14 of the folders survive: 3 for "../", 14 times 2 for "d/" and 8 for the name make 39.
  EXPECT_EQ(ShortenPath(many + "/kiv5.log").size(), 39u);
  // With a trailing separator the file name is empty, so the one huge folder is dropped and
  // nothing follows the "../".
  EXPECT_EQ(ShortenPath("/" + std::string(100000, 'A') + "/"), "../");
  std::string huge(100000, 'b');
  // A file name is not cut, however long, so this result is 100003 characters and goes over the
  // budget.
  EXPECT_EQ(ShortenPath("/x/" + huge), "../" + huge);
}

TEST(ShortenPath, CountsCharactersNotBytesAndKeepsThemWhole) {
  // "ä" is two bytes: 28 characters in 45 bytes is still "fewer than 40 characters".
  std::string umlauts = "/data/";
  while (umlauts.size() < 40) umlauts += "\xC3\xA4";
  // The loop stops at exactly 40 bytes, 6 for "/data/" and 17 letters of 2 bytes; this suffix
  // makes it 45 bytes but 28 characters.
  umlauts += "/x.db";
  // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. The ASSERT
  // after it guards the test's own premise: at 40 characters or more the path would rightly be
  // shortened.
  std::size_t chars = 0;
  for (unsigned char c : umlauts)
    if ((c & 0xC0) != 0x80) ++chars;
  ASSERT_LT(chars, 40u);
  EXPECT_EQ(ShortenPath(umlauts), umlauts);
  // Upper-case non-ASCII bytes pass unchanged; ASCII letters are lowered.
  EXPECT_EQ(ShortenPath("/\xC3\x84X"), "/\xC3\x84x");
}

// Builds the snapshot that most display tests start from. State 1 sets both flags, 0 sets only the
// database flag, and a negative state sets neither. The remaining parts are present in every
// state, so a test can take away one and know that it caused the difference.
ServerSnapshot Running(std::int32_t state) {
  ServerSnapshot s;
  s.has_controller = true;
  s.state = state;
  s.db_flag = state >= 0 ? 1 : 0;
  s.net_flag = state == 1 ? 1 : 0;
  // The text for a negative state differs on purpose from what the panel shows: StatePanelText
  // must give "Error loading" there, not this string.
  s.state_text = state == 1 ? "Ready" : state == 0 ? "Only test" : "Not ready";
  s.db_flag_text = s.db_flag == 1 ? "DB authorized access" : "DB access denied";
  s.net_flag_text = s.net_flag == 1 ? "Net activated" : "Net error";
  // The kind is a character, not a number; '2' makes DataLogPath choose daomsg.log.
  s.engine_kind = '2';
  s.has_cfg = true;
  s.has_data_worker = true;
  s.trpt_path = "/opt/kiv5/netlnk2.so";
  s.dblib_path = "/opt/kiv5/kivdao.so";
  s.log_path = "/opt/kiv5/kiv5.log";
  s.ulog_path = "/opt/kiv5/kiv5user.log";
  s.elog_path = "/opt/kiv5/kiv5err.log";
  // The capital letter matters: the form tests expect "shop.db", which shows that labels are
  // lowered.
  s.db_path = "/var/lib/kiv5/Shop.db";
  s.ini_path = "/opt/kiv5/kiv5.ini";
  // The two levels differ, so a view that mixed up the two boxes would fail.
  s.save_log = 2;
  s.save_user_log = 1;
  s.save_log_error = true;
  return s;
}

// The last row has state 1 and the text "Ready" but no controller, so it shows that a missing
// controller outweighs a good state.
TEST(StateDisplay, PanelTipAndIconFollowTheState) {
  struct Case {
    bool controller;
    std::int32_t state;
    const char* panel;
    int icon;
  } cases[] = {
      {true, 1, "Ready", kIconStateGood},
      {true, 0, "Only test", kIconStateTestOnly},
      {true, -1, "Error loading", kIconStateFailed},
      {false, 1, "Error loading", kIconStateFailed},
  };
  for (const Case& c : cases) {
    ServerSnapshot s = Running(c.state);
    s.has_controller = c.controller;
    EXPECT_EQ(StatePanelText(s), c.panel);
    EXPECT_EQ(StateIcon(s), c.icon);
    EXPECT_EQ(TrayTip(kApplicationTitle, StatePanelText(s)), std::string("KIV DAO ") + c.panel);
  }
}

TEST(StateDisplay, TrayTipIsCutTo63Characters) {
  // Title, space and "Ready" would be 76 characters; the cut falls inside the title, so nothing of
  // the state is left.
  std::string tip = TrayTip(std::string(70, 't'), "Ready");
  EXPECT_EQ(tip, std::string(63, 't'));
  // 57 + 1 + 5 is exactly 63, the longest tip that needs no cut.
  EXPECT_EQ(TrayTip(std::string(57, 't'), "Ready").size(), 63u);
}

// The second argument picks the icon: 0 gives the line's own symbol, 1 gives good or failed
// according to that line's flag.
TEST(StateDisplay, StatusLineIconsByTagAndFlag) {
  ServerSnapshot ready = Running(1);
  ServerSnapshot only_test = Running(0);
  EXPECT_EQ(StatusLineIcon(kTagDatabaseLine, 0, ready), kIconDatabase);
  EXPECT_EQ(StatusLineIcon(kTagTransportLine, 0, ready), kIconTransport);
  EXPECT_EQ(StatusLineIcon(kTagDatabaseLine, 1, ready), kIconStateGood);
  EXPECT_EQ(StatusLineIcon(kTagTransportLine, 1, ready), kIconStateGood);
  // In state 0 the database flag is 1 and the network flag 0, so the two lines must differ; one
  // icon taken from the state would fail here.
  EXPECT_EQ(StatusLineIcon(kTagDatabaseLine, 1, only_test), kIconStateGood);
  EXPECT_EQ(StatusLineIcon(kTagTransportLine, 1, only_test), kIconStateFailed);
  // An unknown tag gives the failed icon for both values of the second argument, even when the
  // server is ready.
  EXPECT_EQ(StatusLineIcon(99, 0, ready), kIconStateFailed);
  EXPECT_EQ(StatusLineIcon(99, 1, ready), kIconStateFailed);
  ServerSnapshot none;
  EXPECT_EQ(StatusLineIcon(kTagDatabaseLine, 1, none), kIconStateFailed);
}

// The log lies in the folder of the data library, and the engine kind gives its name. The case is
// kept ("SQLmsg.log"), unlike in the labels of the form.
TEST(DataLog, PathByEngineKind) {
  EXPECT_EQ(DataLogPath('2', "/opt/kiv5/kivdao.so"), "/opt/kiv5/daomsg.log");
  EXPECT_EQ(DataLogPath('1', "/opt/kiv5/kivdao.so"), "/opt/kiv5/SQLmsg.log");
  // This is the number zero, not the character '0'; like any kind without a known log it gives an
  // empty path.
  EXPECT_EQ(DataLogPath(0, "/opt/kiv5/kivdao.so"), "");
  EXPECT_EQ(DataLogPath('3', "/opt/kiv5/kivdao.so"), "");
  EXPECT_EQ(DataLogPath('2', "kivdao.so"), "daomsg.log");
  // The log kivdao.ini names wins for the SQLite engine; the other engine keeps its own.
  EXPECT_EQ(DataLogPath('2', "/usr/lib/kiv5/kivdao.so", "/var/log/kiv5/daomsg.log"),
            "/var/log/kiv5/daomsg.log");
  // Same third argument as above, but kind '1' ignores it and still derives the path from the
  // library's folder.
  EXPECT_EQ(DataLogPath('1', "/usr/lib/kiv5/kivpg.so", "/var/log/kiv5/daomsg.log"),
            "/usr/lib/kiv5/SQLmsg.log");
}

TEST(FormView, WithConfigurationEverythingIsShownAndEnabled) {
  FormView v = ComposeFormView(Running(1));
  EXPECT_EQ(v.db_line, "DB authorized access");
  EXPECT_EQ(v.net_line, "Net activated");
  EXPECT_EQ(v.label_db, "/var/lib/kiv5/shop.db");
  EXPECT_EQ(v.label_net, "/opt/kiv5/netlnk2.so");
  EXPECT_EQ(v.label_dbe, "/opt/kiv5/kivdao.so");
  EXPECT_EQ(v.label_srv_log, "/opt/kiv5/kiv5.log");
  EXPECT_EQ(v.label_user_log, "/opt/kiv5/kiv5user.log");
  EXPECT_EQ(v.label_err_log, "/opt/kiv5/kiv5err.log");
  // This path is not in the snapshot: it is derived from the engine kind and the folder of
  // dblib_path.
  EXPECT_EQ(v.label_data_err, "/opt/kiv5/daomsg.log");
  EXPECT_EQ(v.server_log_index, 2);
  EXPECT_EQ(v.user_log_index, 1);
  EXPECT_TRUE(v.err_log_checked);
  EXPECT_TRUE(v.settings_enabled);
  EXPECT_TRUE(v.data_log_checked);
  EXPECT_TRUE(v.data_log_visible);
  EXPECT_TRUE(v.apply_enabled);
  EXPECT_FALSE(v.show_error_loading);
}

// The snapshot still holds db_path, so the empty label is a decision of ComposeFormView and not a
// lack of data.
TEST(FormView, FailedStartKeepsTheSettingsButNotTheDatabase) {
  FormView v = ComposeFormView(Running(-1));
  EXPECT_EQ(v.db_line, "DB access denied");
  EXPECT_EQ(v.net_line, "Net error");
  EXPECT_EQ(v.label_db, "");
  EXPECT_EQ(v.label_dbe, "/opt/kiv5/kivdao.so");
  EXPECT_TRUE(v.settings_enabled);
  EXPECT_TRUE(v.apply_enabled);
  EXPECT_TRUE(v.show_error_loading);
}

// All the paths in the snapshot remain filled, so only has_cfg can empty the labels.
TEST(FormView, WithoutConfigurationTheSettingsAreOff) {
  ServerSnapshot s = Running(-1);
  s.has_cfg = false;
  FormView v = ComposeFormView(s);
  // The list holds pointers, so the loop reads the labels of v itself without copying them.
  for (const std::string* label : {&v.label_db, &v.label_net, &v.label_dbe, &v.label_srv_log,
                                   &v.label_user_log, &v.label_err_log, &v.label_data_err}) {
    EXPECT_EQ(*label, "");
  }
  EXPECT_FALSE(v.settings_enabled);
  EXPECT_FALSE(v.data_log_checked);
  EXPECT_FALSE(v.data_log_visible);
  EXPECT_FALSE(v.apply_enabled);
  // The state is -1 here as well, so this line does not show that a missing configuration alone
  // raises the error.
  EXPECT_TRUE(v.show_error_loading);
}

// State 1 and the configuration are left in place, so the empty view and the error come from the
// missing controller alone.
TEST(FormView, WithoutControllerNothingIsShown) {
  ServerSnapshot s = Running(1);
  s.has_controller = false;
  FormView v = ComposeFormView(s);
  EXPECT_EQ(v.db_line, "");
  EXPECT_EQ(v.label_db, "");
  EXPECT_EQ(v.label_dbe, "");
  EXPECT_FALSE(v.settings_enabled);
  EXPECT_FALSE(v.data_log_visible);
  EXPECT_FALSE(v.apply_enabled);
  EXPECT_TRUE(v.show_error_loading);
}

// A stored level outside the list becomes index -1, no selection. ComposeApply takes -1 to mean
// "keep the stored level", so opening the form and applying it does not overwrite a level such as
// 7.
TEST(FormView, LevelWithoutItemSelectsNothing) {
  ServerSnapshot s = Running(1);
  s.save_log = 7;
  s.save_user_log = -1;
  FormView v = ComposeFormView(s);
  EXPECT_EQ(v.server_log_index, -1);
  EXPECT_EQ(v.user_log_index, -1);
}

TEST(Apply, StoresTheSelectedLevels) {
  // The arguments are the selected server and user log indexes, the error box, then the two stored
  // levels. Index 0 is a real choice and must replace the stored 2; only a missing selection keeps
  // the old value.
  AppliedLevels a = ComposeApply(0, 2, false, 2, 0);
  EXPECT_EQ(a.save_log, 0);
  EXPECT_EQ(a.save_user_log, 2);
  EXPECT_FALSE(a.save_log_error);
}

TEST(Apply, BoxWithoutSelectionKeepsTheStoredLevel) {
  AppliedLevels a = ComposeApply(-1, -1, true, 7, 1);
  EXPECT_EQ(a.save_log, 7);
  EXPECT_EQ(a.save_user_log, 1);
  EXPECT_TRUE(a.save_log_error);
}

// The parts are taken away one after another and stay away, so each step also checks the order:
// with both the configuration and the data worker gone, the configuration is the one named.
TEST(Tests, GateNamesTheMissingPart) {
  ServerSnapshot s = Running(0);
  EXPECT_EQ(GateTests(s), TestGate::kRun);
  s.has_data_worker = false;
  EXPECT_EQ(GateTests(s), TestGate::kNoDataWorker);
  EXPECT_STREQ(GateMessage(GateTests(s)), "TKivDataWorker not exists !");
  s.has_cfg = false;
  EXPECT_EQ(GateTests(s), TestGate::kNoCfg);
  EXPECT_STREQ(GateMessage(GateTests(s)), "TKivCFG not exists !");
  s.has_controller = false;
  // Without a controller there is neither a test run nor a message, hence the null text below;
  // kRun has none either.
  EXPECT_EQ(GateTests(s), TestGate::kNothing);
  EXPECT_EQ(GateMessage(TestGate::kNothing), nullptr);
  EXPECT_EQ(GateMessage(TestGate::kRun), nullptr);
}

// The model keeps one fact, whether the window was ever minimised, and until then both mouse
// events give kNone.
TEST(Tray, EventsAreIgnoredUntilTheFirstMinimise) {
  TrayModel tray;
  EXPECT_FALSE(tray.MinimizedToTray());
  EXPECT_EQ(tray.OnIconEvent(TrayEvent::kRightButton), TrayAction::kNone);
  EXPECT_EQ(tray.OnIconEvent(TrayEvent::kLeftDoubleClick), TrayAction::kNone);

  EXPECT_TRUE(tray.OnMinimize(/*tray_available=*/true));
  EXPECT_TRUE(tray.MinimizedToTray());
  EXPECT_EQ(tray.OnIconEvent(TrayEvent::kRightButton), TrayAction::kShowMenu);
  EXPECT_EQ(tray.OnIconEvent(TrayEvent::kLeftDoubleClick), TrayAction::kRestoreAndRaise);
  EXPECT_EQ(tray.OnIconEvent(TrayEvent::kOther), TrayAction::kNone);
}

// The return value of OnMinimize and the remembered state are separate: false says there is no
// tray to go to, yet the minimise is still recorded.
TEST(Tray, WithoutATrayTheWindowStaysInTheTaskbar) {
  TrayModel tray;
  EXPECT_FALSE(tray.OnMinimize(/*tray_available=*/false));
  // Still counts as minimised once: the icon answers if a tray appears later.
  EXPECT_TRUE(tray.MinimizedToTray());
  EXPECT_EQ(tray.OnIconEvent(TrayEvent::kRightButton), TrayAction::kShowMenu);
}

TEST(SettingsMessageTest, NothingToTellGivesNoBox) { EXPECT_EQ(SettingsMessage({}), ""); }

// The flag of each note chooses the word: false gives "warning", true gives "error". Lines are
// joined by line breaks with none at the end.
TEST(SettingsMessageTest, OneLinePerProblemAfterTheHeading) {
  EXPECT_EQ(SettingsMessage({{false, "/etc/kiv5/kiv5.ini:3: [Sets] SaveLogg=1: no such key"},
                             {true, "/etc/kiv5/netlnk2.ini:2: [Listen] Port=74o7: not a number"}}),
            "The settings have problems (kiv5 --check-config lists them all):\n"
            "warning: /etc/kiv5/kiv5.ini:3: [Sets] SaveLogg=1: no such key\n"
            "error: /etc/kiv5/netlnk2.ini:2: [Listen] Port=74o7: not a number");
}

// A file full of mistakes must not give a box taller than the screen.
TEST(SettingsMessageTest, ManyProblemsAreCountedBeyondTheShownOnes) {
  std::vector<SettingsNote> notes;
  for (std::size_t i = 0; i < kSettingsNotesShown + 2; ++i)
    notes.push_back({false, "line " + std::to_string(i)});
  const std::string text = SettingsMessage(notes);
  // Numbering starts at 0, so the last note shown is kSettingsNotesShown - 1 and the first one
  // left out is kSettingsNotesShown.
  const std::string last = "warning: line " + std::to_string(kSettingsNotesShown - 1);
  // The line breaks on both sides pin the place: the count must follow directly after the last
  // note shown.
  EXPECT_NE(text.find("\n" + last + "\n... and 2 more"), std::string::npos) << text;
  EXPECT_EQ(text.find("line " + std::to_string(kSettingsNotesShown)), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 14), "... and 2 more");
}

// The process list: hidden for one process; a row per process, "-" for the figures of one
// that is down, and a summary that counts each kind.
TEST(ProcessTableTest, RowsAndSummary) {
  ProcessLine ready;
  ready.number = 1;
  ready.reachable = true;
  ready.state = 1;
  ready.state_text = "Ready";
  ready.requests = 1200;
  ready.errors = 3;
  ready.queued = 2;
  ready.has_connections = true;
  ready.connections = 17;
  // 303 seconds is 5 times 60 plus 3, the "5 min 3 s" in the expected tip.
  ready.uptime_s = 303;
  EXPECT_FALSE(ComposeProcessTable({ready}).visible);
  EXPECT_FALSE(ComposeProcessTable({}).visible);

  // Only the number and the restarts are set; reachable keeps its default, which makes the row
  // "down" with "-" for every figure.
  ProcessLine down;
  down.number = 2;
  down.restarts = 3;
  // Copied from ready, so connections still holds 17; the "-" expected in that cell shows that
  // has_connections decides, not the value.
  ProcessLine testing = ready;
  testing.number = 3;
  testing.state = 0;
  testing.state_text = "Only test";
  testing.has_connections = false;
  const ProcessTableView v = ComposeProcessTable({ready, down, testing});
  ASSERT_TRUE(v.visible);
  EXPECT_EQ(v.summary, "Processes: 1 of 3 Ready, 1 not Ready, 1 down");
  // Must be an ASSERT: the loop below indexes three rows and would read past the end if there were
  // fewer.
  ASSERT_EQ(v.rows.size(), 3u);
  const struct {
    std::vector<std::string> cells;
    int icon;
    std::string tip;
  } expected[] = {
      {{"1", "Ready", "1200", "3", "2", "17"}, kIconStateGood, "Process 1: up 5 min 3 s"},
      {{"2", "down", "-", "-", "-", "-"},
       kIconStateFailed,
       "Process 2: down, started again 3 time(s)"},
      {{"3", "Only test", "1200", "3", "2", "-"}, kIconStateTestOnly, "Process 3: up 5 min 3 s"},
  };
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(v.rows[r].cells, expected[r].cells) << r;
    // Ties each row to the column headings, so a column added to only one of them fails here.
    EXPECT_EQ(v.rows[r].cells.size(), std::size(kProcessHeadings));
    EXPECT_EQ(v.rows[r].icon, expected[r].icon) << r;
    EXPECT_EQ(v.rows[r].tip, expected[r].tip) << r;
  }
  // With nothing down or unready, those parts are left out of the summary instead of being shown
  // as 0.
  EXPECT_EQ(ComposeProcessTable({ready, ready}).summary, "Processes: 2 of 2 Ready");
}

}  // namespace
