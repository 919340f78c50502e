/*
 * Shows the server controller's state in a small fixed-size Qt window with a tray icon, and owns
 * that controller from the form's construction to its destruction. The constructor builds the
 * widgets, then creates and starts the controller; the first show fills the pages. Data for the
 * pages goes one way: ReadServer takes a snapshot, ComposeFormView turns it into texts and flags,
 * and ShowView puts those into the widgets. The status icons are instead worked out from a new
 * snapshot at each paint. Closing stops the process watch before the controller, and destruction
 * then deletes the controller.
 */
#include "server/ui/form_main.h"

#include <qdrawutil.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <memory>
#include <new>

#include "server/core/kiv.h"
#include "server/core/kiv_cfg.h"
#include "server/core/kiv_collection.h"
#include "server/exec/worker_test.h"
#include "server/log/kiv_error.h"
#include "server/status/process_watch.h"
#include "server/ui/icons.h"
#include "server/ui/server_snapshot.h"

namespace kiv::ui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A label for a shortened path: one line, the full path as its tool tip.
QLabel* PathLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Plain text keeps Qt from reading a path that holds '<' or '&' as markup.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setContextMenuPolicy(Qt::NoContextMenu);  // the form's test menu stays reachable
  return label;
}

// The tool tip depends on the shortened text: when that is empty there is no tip either, even if
// `full` holds a path.
void SetPath(QLabel* label, const std::string& shortened, const std::string& full) {
  label->setText(Q(shortened));
  label->setToolTip(shortened.empty() ? QString() : Q(full));
}

// The settings page's tabs with less padding beside their texts, so that the three tabs and Apply
// share one row at the default font.
class CompactTabStyle : public QProxyStyle {
 public:
  // Only the horizontal tab padding is replaced; the remaining metrics come from the proxied
  // style, so the tabs otherwise keep the desktop's look.
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_TabBarTabHSpace) return 8;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

}  // namespace

// ---- TKivStatusBar ----

TKivStatusBar::TKivStatusBar(std::vector<Panel> panels, QWidget* parent)
    : QStatusBar(parent), panels_(std::move(panels)) {
  setSizeGripEnabled(false);
}

// A panel number out of range is ignored. The text is painted only for a panel without owner_draw;
// update() merely schedules the repaint.
void TKivStatusBar::SetPanelText(int panel, const QString& text) {
  if (panel < 0 || panel >= PanelCount()) return;
  panels_[panel].text = text;
  update();
}

QString TKivStatusBar::PanelText(int panel) const {
  if (panel < 0 || panel >= PanelCount()) return QString();
  return panels_[panel].text;
}

// Walks the panels from the left with a gap of 2 pixels between them; the last one takes what is
// left, whatever its own width says. In a bar 200 pixels wide, panels of 20 and 50 become x 0 with
// width 20 and x 22 with width 178. A bar too narrow gives the last panel width 0, and an unknown
// number gives a null rectangle.
QRect TKivStatusBar::PanelRect(int panel) const {
  int x = 0;
  for (int i = 0; i < PanelCount(); ++i) {
    bool last = i + 1 == PanelCount();
    int w = last ? std::max(0, width() - x) : panels_[i].width;
    if (i == panel) return QRect(x, 0, w, height());
    x += w + 2;
  }
  return QRect();
}

QSize TKivStatusBar::sizeHint() const {
  // Room for a 16 pixel icon 3 pixels in from the corner, and for one line of text.
  int h = std::max(22, fontMetrics().height() + 8);
  // The last panel counts with its set width here, and so does the gap after it: 25, 25 and 50
  // give 106.
  int w = 0;
  for (const Panel& p : panels_) w += p.width + 2;
  return QSize(w, h);
}

void TKivStatusBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  for (int i = 0; i < PanelCount(); ++i) {
    const Panel& p = panels_[i];
    QRect r = PanelRect(i);
    // Draws a frame 1 pixel thick; the rectangle handed to DrawPanel below is smaller by that
    // pixel on each side, so the callback does not paint over the frame.
    qDrawShadePanel(&painter, r, palette(), /*sunken=*/!p.raised, 1);
    if (p.owner_draw) {
      if (DrawPanel) {
        // Whatever pen, font or clipping the callback sets is undone, so it cannot leak into the
        // panels painted after it.
        painter.save();
        DrawPanel(this, painter, i, r.adjusted(1, 1, -1, -1));
        painter.restore();
      }
    } else {
      painter.setPen(palette().color(QPalette::WindowText));
      painter.drawText(r.adjusted(4, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, p.text);
    }
  }
}

// ---- TKivIconTabBar, TKivIconPageControl ----

QSize TKivIconTabBar::tabSizeHint(int index) const {
  // Only the width is forced; the height still follows the style, the icon size and the font.
  QSize size = QTabBar::tabSizeHint(index);
  size.setWidth(tab_width_);
  return size;
}

TKivIconPageControl::TKivIconPageControl(int tab_width, QWidget* parent) : QTabWidget(parent) {
  // QTabWidget wants its tab bar replaced before the first tab is added, so this belongs in the
  // constructor.
  setTabBar(new TKivIconTabBar(tab_width, this));
  setIconSize(QSize(16, 16));
}

// ---- TFormMain_Template ----

TFormMain_Template::TFormMain_Template(ControllerFactory factory, MessageFn messages,
                                       QWidget* parent)
    : QMainWindow(parent), MessageHook(std::move(messages)), factory_(std::move(factory)) {
  // When the body of a derived constructor runs, the widgets exist and the controller has been
  // started; TFormMain relies on this to fill LabelType and Image1.
  FormCreate();
}

TFormMain_Template::~TFormMain_Template() { FormDestroy(); }

bool TFormMain_Template::FormCanResize(const QSize&) const { return false; }

// Runs once, from FormCreate. ImageList1 must be filled first, because the window and the tabs
// take their icons from it by index. No step here reads the controller, which is created only
// after this returns; the drawing callbacks read it when they paint.
void TFormMain_Template::BuildControls() {
  ImageList1 = PaintImageList();
  setWindowTitle(kApplicationTitle);
  setWindowIcon(QIcon(ImageList1[kIconApplication]));

  auto* central = new QWidget(this);
  auto* central_layout = new QVBoxLayout(central);
  central_layout->setContentsMargins(2, 2, 2, 0);

  // The pages, with icon-only tabs 30 pixels wide.
  PageControl1 = new TKivIconPageControl(30, central);
  central_layout->addWidget(PageControl1);
  setCentralWidget(central);

  // TabSheet1: the database and its engine.
  TabSheet1 = new QWidget;
  {
    auto* grid = new QGridLayout(TabSheet1);
    grid->setContentsMargins(6, 6, 6, 6);
    Label1 = new QLabel("Database :", TabSheet1);
    LabelDB = PathLabel(TabSheet1);
    Label7 = new QLabel("Type :", TabSheet1);
    LabelType = new QLabel("???", TabSheet1);
    Image1Frame = new QFrame(TabSheet1);
    Image1Frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Image1Frame->setLineWidth(1);
    Image1Frame->setFixedSize(49, 49);
    Image1 = new QLabel(Image1Frame);
    // The frame's 49 pixels less 2 on each side leave 45 for the picture.
    Image1->setGeometry(2, 2, 45, 45);
    Image1->setAlignment(Qt::AlignCenter);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(LabelDB, 1, 0, 1, 3);
    grid->addWidget(Label7, 2, 0);
    grid->addWidget(LabelType, 2, 1);
    grid->addWidget(Image1Frame, 2, 2, 2, 1, Qt::AlignRight | Qt::AlignTop);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(3, 1);
  }

  // TabSheet4: the two status lines.
  TabSheet4 = new QWidget;
  {
    auto* box = new QVBoxLayout(TabSheet4);
    box->setContentsMargins(6, 6, 6, 6);
    auto make_line = [this](int tag) {
      auto* bar = new TKivStatusBar(
          {{25, false, true, {}}, {25, true, true, {}}, {50, false, false, {}}}, TabSheet4);
      // StatusBar2DrawPanel serves both lines; this tag is how it tells StatusLineIcon which of
      // them it is painting.
      bar->Tag = tag;
      bar->DrawPanel = [this](TKivStatusBar* b, QPainter& p, int panel, const QRect& r) {
        StatusBar2DrawPanel(b, p, panel, r);
      };
      return bar;
    };
    StatusBar3 = make_line(kTagDatabaseLine);
    StatusBar4 = make_line(kTagTransportLine);
    box->addWidget(StatusBar3);
    box->addWidget(StatusBar4);
    // The worker processes of a server that runs several; hidden for one.
    ProcessSummary = new QLabel(TabSheet4);
    ProcessList = new QTreeWidget(TabSheet4);
    ProcessList->setRootIsDecorated(false);
    ProcessList->setUniformRowHeights(true);
    ProcessList->setSelectionMode(QAbstractItemView::NoSelection);
    ProcessList->setFocusPolicy(Qt::NoFocus);
    QStringList headings;
    for (const char* h : kProcessHeadings) headings << QString::fromUtf8(h);
    ProcessList->setHeaderLabels(headings);
    ProcessList->header()->setStretchLastSection(false);
    ProcessList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ProcessList->setIndentation(0);
    QFont small = ProcessList->font();
    // 9 points become 8, while 7 stay 7. A font sized in pixels reports -1 point, fails the test
    // too and is left as it is.
    if (small.pointSizeF() > 7) small.setPointSizeF(small.pointSizeF() - 1);
    ProcessList->setFont(small);
    // Both stay hidden until ShowProcessTable gets a visible view; for a single process FormCreate
    // does not start the timer that leads there.
    ProcessSummary->hide();
    ProcessList->hide();
    box->addWidget(ProcessSummary);
    box->addWidget(ProcessList, 1);
    box->addStretch(0);
  }

  // TabSheet2: the two libraries.
  TabSheet2 = new QWidget;
  {
    auto* box = new QVBoxLayout(TabSheet2);
    box->setContentsMargins(6, 6, 6, 6);
    Label10 = new QLabel("NET DLL :", TabSheet2);
    LabelNET = PathLabel(TabSheet2);
    Label9 = new QLabel("DBE DLL :", TabSheet2);
    LabelDBE = PathLabel(TabSheet2);
    box->addWidget(Label10);
    box->addWidget(LabelNET);
    box->addSpacing(6);
    box->addWidget(Label9);
    box->addWidget(LabelDBE);
    box->addStretch(1);
  }

  // TabSheet3: the log settings and Apply.
  TabSheet3 = new QWidget;
  {
    auto* box = new QVBoxLayout(TabSheet3);
    box->setContentsMargins(2, 4, 2, 2);
    PageControl2 = new QTabWidget(TabSheet3);
    PageControl2->setUsesScrollButtons(true);
    auto* compact = new CompactTabStyle;
    // QWidget::setStyle does not take ownership, so the tab widget is made the parent and deletes
    // the style with itself.
    compact->setParent(PageControl2);
    PageControl2->tabBar()->setStyle(compact);
    // Apply sits in the top right corner, beside the settings' tabs.
    auto* corner = new QWidget(PageControl2);
    auto* corner_layout = new QHBoxLayout(corner);
    corner_layout->setContentsMargins(2, 0, 0, 2);
    ButtonApply = new QPushButton("Apply", corner);
    // Wide enough for the text in the current font plus 18 pixels, but at least 48: a text of 25
    // pixels gives 48, one of 40 gives 58.
    ButtonApply->setFixedWidth(
        std::max(48, ButtonApply->fontMetrics().horizontalAdvance(ButtonApply->text()) + 18));
    corner_layout->addWidget(ButtonApply);
    PageControl2->setCornerWidget(corner, Qt::TopRightCorner);
    box->addWidget(PageControl2);

    TabSheet5 = new QWidget;
    {
      auto* page = new QVBoxLayout(TabSheet5);
      page->setContentsMargins(6, 6, 6, 6);
      ComboBoxSLog = new QComboBox(TabSheet5);
      // An item's position is the number ShowView selects and ButtonApplyClick passes to
      // ComposeApply, so reordering kServerLogLevels changes what a choice means. The same holds
      // for kUserLogLevels below.
      for (const char* item : kServerLogLevels) ComboBoxSLog->addItem(item);
      LabelSrvLog = PathLabel(TabSheet5);
      page->addWidget(ComboBoxSLog, 0, Qt::AlignLeft);
      page->addWidget(LabelSrvLog);
      page->addStretch(1);
    }
    TabSheet7 = new QWidget;
    {
      auto* page = new QVBoxLayout(TabSheet7);
      page->setContentsMargins(6, 6, 6, 6);
      ComboBoxULog = new QComboBox(TabSheet7);
      for (const char* item : kUserLogLevels) ComboBoxULog->addItem(item);
      LabelUserLog = PathLabel(TabSheet7);
      page->addWidget(ComboBoxULog, 0, Qt::AlignLeft);
      page->addWidget(LabelUserLog);
      page->addStretch(1);
    }
    TabSheet6 = new QWidget;
    {
      auto* page = new QVBoxLayout(TabSheet6);
      page->setContentsMargins(6, 4, 6, 4);
      page->setSpacing(2);
      CheckBoxELog = new QCheckBox("Server :", TabSheet6);
      LabelErrLog = PathLabel(TabSheet6);
      CheckBoxDLog = new QCheckBox("Data :", TabSheet6);
      CheckBoxDLog->setChecked(true);
      // This box only displays: ShowView sets it from the view, and ButtonApplyClick does not read
      // it.
      CheckBoxDLog->setEnabled(false);
      LabelDataErr = PathLabel(TabSheet6);
      page->addWidget(CheckBoxELog);
      page->addWidget(LabelErrLog);
      page->addSpacing(4);
      page->addWidget(CheckBoxDLog);
      page->addWidget(LabelDataErr);
      page->addStretch(1);
    }
    // The tab order is 5, 7, 6, not the order of the numbers; index 0, which TFormMain selects, is
    // the server log.
    PageControl2->addTab(TabSheet5, "Server Log ");
    PageControl2->addTab(TabSheet7, "Users protocol");
    PageControl2->addTab(TabSheet6, "Error Logs ");
    connect(ButtonApply, &QPushButton::clicked, this, &TFormMain_Template::ButtonApplyClick);
  }

  PageControl1->addTab(TabSheet1, QIcon(ImageList1[kIconTabDatabase]), QString());
  PageControl1->addTab(TabSheet4, QIcon(ImageList1[kIconTabStatus]), QString());
  PageControl1->addTab(TabSheet2, QIcon(ImageList1[kIconTabLibraries]), QString());
  PageControl1->addTab(TabSheet3, QIcon(ImageList1[kIconTabSettings]), QString());
  // The tips are assigned by index and must follow the order of the addTab calls above. The tabs
  // carry no text, so the tip is what names a page in words.
  PageControl1->setTabToolTip(0, "Database");
  PageControl1->setTabToolTip(1, "Status");
  PageControl1->setTabToolTip(2, "Libraries");
  PageControl1->setTabToolTip(3, "Settings");

  // The server state, at the bottom.
  StatusBar1 = new TKivStatusBar({{20, true, true, {}}, {50, false, false, {}}}, this);
  StatusBar1->DrawPanel = [this](TKivStatusBar* b, QPainter& p, int panel, const QRect& r) {
    StatusBar1DrawPanel(b, p, panel, r);
  };
  setStatusBar(StatusBar1);

  // The form's pop-up menu: the self-tests.
  PopupMenu2 = new QMenu(this);
  // QMenu does not show the tool tips of its actions unless this is switched on.
  PopupMenu2->setToolTipsVisible(true);
  Test1 = PopupMenu2->addAction("Test");
  Test1->setToolTip("Symply test");
  Test1->setStatusTip("Symply test");
  Test2 = PopupMenu2->addAction("Tests");
  Test2->setToolTip("Cycle tests");
  Test2->setStatusTip("Cycle tests");
  ETests1 = PopupMenu2->addAction("ExtTests");
  ETests1->setToolTip("Cycle external tests");
  ETests1->setStatusTip("Cycle external tests");
  connect(Test1, &QAction::triggered, this, &TFormMain_Template::Test1Click);
  connect(Test2, &QAction::triggered, this, &TFormMain_Template::Test2Click);
  connect(ETests1, &QAction::triggered, this, &TFormMain_Template::ETests1Click);

  // The tray icon's menu.
  PopupMenu1 = new QMenu(this);
  Restore1 = PopupMenu1->addAction("&Restore");
  N1 = PopupMenu1->addSeparator();
  Exit1 = PopupMenu1->addAction("E&xit");
  connect(Restore1, &QAction::triggered, this, &TFormMain_Template::Restore1Click);
  connect(Exit1, &QAction::triggered, this, &TFormMain_Template::Exit1Click);

  // Fixed size: every resize is refused.
  setFixedSize(kFormWidth, kFormHeight);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
  // With no screen reported, the window system chooses the position.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kFormWidth / 2, kFormHeight / 2));
  }
}

// The order matters: the widgets come first because the later steps write to them, and the message
// hook is set before the controller starts, so that messages raised during the start reach the
// operator. The settings notes are read before the start as well, but are kept for FormShow.
void TFormMain_Template::FormCreate() {
  BuildControls();
  PageControl1->setCurrentWidget(TabSheet1);
  PageControl2->setCurrentWidget(TabSheet5);

  // Messages of the error catalogue reach the operator as message boxes on the main thread.
  QPointer<TFormMain_Template> self(this);
  SetKivMessageBoxHook([self](const std::string& text) {
    QString message = QString::fromStdString(text);
    auto show = [self, message]() {
      if (self) self->ShowMessage(message);
    };
    if (QThread::currentThread() == qApp->thread()) {
      show();
    } else {
      // Queued on qApp, so the calling thread does not wait for the box and does not touch the
      // form. `self` is tested when the call runs on the main thread, by which time the form may
      // be gone.
      QMetaObject::invokeMethod(qApp, show, Qt::QueuedConnection);
    }
  });

  // The settings as the start reads them: their problems are shown once the window is up.
  settings_message_ = SettingsMessage(ReadSettingsNotes());

  if (factory_) {
    // The form takes over the factory's controller: FormDestroy deletes it, so the factory must
    // return one made with new, or null.
    controller_ = factory_();
  } else {
    // A failed allocation gives null, and the form then comes up without a controller; the methods
    // that call it test for that.
    controller_ = new (std::nothrow) TKiv;
  }
  // Published before Start, so that code looking the controller up through Server during the start
  // finds it. FormDestroy clears it again before the delete.
  Server.store(controller_);
  if (controller_ != nullptr) controller_->Start();

  ServerSnapshot snapshot = ReadServer(controller_);
  QString state = Q(StatePanelText(snapshot));
  // ShowView does not rewrite this text; it repaints the bar, whose icon is read anew.
  StatusBar1->SetPanelText(1, state);

  TrayIcon = new QSystemTrayIcon(QIcon(ImageList1[kIconApplication]), this);
  TrayIcon->setToolTip(Q(TrayTip(QGuiApplication::applicationName().isEmpty()
                                     ? std::string(kApplicationTitle)
                                     : QGuiApplication::applicationName().toStdString(),
                                 state.toStdString())));
  connect(TrayIcon, &QSystemTrayIcon::activated, this, &TFormMain_Template::TrayIconMessage);
  if (QSystemTrayIcon::isSystemTrayAvailable()) TrayIcon->show();

  // Several worker processes: their figures are gathered off this thread and shown from it.
  if (controller_ != nullptr && controller_->Registry() != nullptr &&
      kiv::status::ProcessCount() > 1) {
    process_watch_ =
        std::make_unique<kiv::status::TKivProcessWatch>(std::chrono::milliseconds(kProcessEveryMs));
    process_timer_ = new QTimer(this);
    connect(process_timer_, &QTimer::timeout, this, &TFormMain_Template::ShowProcesses);
    // Ticks twice in each interval given to the watch, so new figures wait about half an interval
    // at most before they are shown.
    process_timer_->start(kProcessEveryMs / 2);
  }
}

void TFormMain_Template::ShowProcesses() {
  if (process_watch_ == nullptr) return;
  ShowProcessTable(ComposeProcessTable(ReadProcesses(process_watch_->Latest())));
}

void TFormMain_Template::ShowProcessTable(const ProcessTableView& view) {
  ProcessSummary->setVisible(view.visible);
  ProcessList->setVisible(view.visible);
  if (!view.visible) return;
  ProcessSummary->setText(Q(view.summary));
  // Rows are kept and only their texts change, so the list does not flicker.
  while (ProcessList->topLevelItemCount() > static_cast<int>(view.rows.size()))
    delete ProcessList->takeTopLevelItem(ProcessList->topLevelItemCount() - 1);
  // At most one of the two loops does anything: going from 4 rows to 2 deletes two from the end,
  // going from 2 to 4 appends two empty items, which the loop below fills.
  while (ProcessList->topLevelItemCount() < static_cast<int>(view.rows.size()))
    ProcessList->addTopLevelItem(new QTreeWidgetItem);
  for (std::size_t r = 0; r < view.rows.size(); ++r) {
    QTreeWidgetItem* item = ProcessList->topLevelItem(static_cast<int>(r));
    const ProcessTableView::Row& row = view.rows[r];
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      item->setText(static_cast<int>(c), Q(row.cells[c]));
      item->setToolTip(static_cast<int>(c), Q(row.tip));
      if (c >= 2) item->setTextAlignment(static_cast<int>(c), Qt::AlignRight | Qt::AlignVCenter);
    }
    // An icon number outside the list, such as -1, leaves the cell's icon as it is.
    if (row.icon >= 0 && row.icon < static_cast<int>(ImageList1.size()))
      item->setIcon(1, QIcon(ImageList1[static_cast<std::size_t>(row.icon)]));
  }
}

void TFormMain_Template::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The start-up's outcome is filled in once; showing the window again after it was hidden to
  // the tray changes nothing.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

// The view is composed from a snapshot taken now. The message boxes are put off with a zero timer
// because they are modal: opened here, they would hold up the show event itself.
void TFormMain_Template::FormShow() {
  ServerSnapshot snapshot = ReadServer(controller_);
  snapshot.engine_log_path = EngineLogPath();
  FormView view = ComposeFormView(snapshot);
  ShowView(view);
  if (!settings_message_.empty()) {
    // Before "Error loading !": a setting may be why the start failed.
    QPointer<TFormMain_Template> self(this);
    QTimer::singleShot(0, this, [self]() {
      if (self) self->ShowMessage(Q(self->settings_message_));
    });
  }
  if (view.show_error_loading) {
    // After the window has appeared, so that the operator sees what failed behind the box.
    QPointer<TFormMain_Template> self(this);
    QTimer::singleShot(0, this, [self]() {
      if (self) self->ShowMessage(kMsgErrorLoading);
    });
  }
}

// The texts and flags come from `v`, but the full paths for the tool tips come from a snapshot
// read here. The settings' widgets keep their present values when the view disables them.
void TFormMain_Template::ShowView(const FormView& v) {
  ServerSnapshot s = ReadServer(controller_);
  StatusBar3->SetPanelText(2, Q(v.db_line));
  StatusBar4->SetPanelText(2, Q(v.net_line));
  SetPath(LabelDB, v.label_db, s.db_path);
  SetPath(LabelNET, v.label_net, s.trpt_path);
  SetPath(LabelDBE, v.label_dbe, s.dblib_path);
  SetPath(LabelSrvLog, v.label_srv_log, s.log_path);
  SetPath(LabelUserLog, v.label_user_log, s.ulog_path);
  SetPath(LabelErrLog, v.label_err_log, s.elog_path);
  SetPath(LabelDataErr, v.label_data_err,
          DataLogPath(s.engine_kind, s.dblib_path, EngineLogPath()));
  if (v.settings_enabled) {
    ComboBoxSLog->setCurrentIndex(v.server_log_index);
    ComboBoxULog->setCurrentIndex(v.user_log_index);
    CheckBoxELog->setChecked(v.err_log_checked);
  }
  ComboBoxSLog->setEnabled(v.settings_enabled);
  ComboBoxULog->setEnabled(v.settings_enabled);
  CheckBoxELog->setEnabled(v.settings_enabled);
  CheckBoxDLog->setChecked(v.data_log_checked);
  CheckBoxDLog->setEnabled(false);
  CheckBoxDLog->setVisible(v.data_log_visible);
  ButtonApply->setEnabled(v.apply_enabled);
  // The view carries no icons for these bars; a repaint makes their drawing callbacks read the
  // state again.
  StatusBar1->update();
  StatusBar3->update();
  StatusBar4->update();
}

void TFormMain_Template::StatusBar1DrawPanel(TKivStatusBar*, QPainter& painter, int panel,
                                             const QRect& rect) {
  if (panel != 0) return;
  // Read at each paint, so no one has to pass the icon in. StateIcon must return a valid index of
  // ImageList1.
  int icon = StateIcon(ReadServer(controller_));
  painter.drawPixmap(rect.topLeft() + QPoint(1, 1), ImageList1[icon]);
}

void TFormMain_Template::StatusBar2DrawPanel(TKivStatusBar* bar, QPainter& painter, int panel,
                                             const QRect& rect) {
  int icon = StatusLineIcon(bar->Tag, panel, ReadServer(controller_));
  // `rect` starts 1 pixel inside the panel, so a 16 pixel icon covers rows 4 to 19. At sizeHint's
  // least height of 22 the frame's bottom row is 21, and the icon stays clear of it.
  painter.drawPixmap(rect.topLeft() + QPoint(3, 3), ImageList1[icon]);
}

void TFormMain_Template::ButtonApplyClick() {
  if (controller_ == nullptr) return;
  TKivCollection* registry = controller_->Registry();
  TKivCFG* cfg = registry != nullptr ? registry->CFG() : nullptr;
  if (cfg == nullptr) return;
  AppliedLevels levels =
      ComposeApply(ComboBoxSLog->currentIndex(), ComboBoxULog->currentIndex(),
                   CheckBoxELog->isChecked(), cfg->SaveLog.load(), cfg->SaveUserLog.load());
  // The three levels are stored one after the other, so a thread reading meanwhile can see a new
  // one beside an old one. They must be stored before RenewFlags, which writes the settings file.
  cfg->SaveLog.store(levels.save_log);
  cfg->SaveLogError.store(levels.save_log_error);
  cfg->SaveUserLog.store(levels.save_user_log);
  // The new levels are in force either way; only a failed write of kiv5.ini is worth a word.
  if (!controller_->RenewFlags()) ShowMessage(kMsgSaveFailed);
}

// Refreshes the page after the reload, so the widgets show the levels now in force; a choice not
// yet applied is overwritten when the settings are enabled.
void TFormMain_Template::ReloadLogSettings() {
  if (controller_ == nullptr) return;
  controller_->ReloadLogSettings();
  ServerSnapshot snapshot = ReadServer(controller_);
  snapshot.engine_log_path = EngineLogPath();
  ShowView(ComposeFormView(snapshot));
}

void TFormMain_Template::RunTests(TestMode mode) {
  ServerSnapshot s = ReadServer(controller_);
  TestGate gate = GateTests(s);
  if (gate == TestGate::kNothing) return;
  // Past this test controller_ and its registry are used without a further check, so GateTests may
  // answer kRun only when both exist.
  if (gate != TestGate::kRun) {
    ShowMessage(GateMessage(gate));
    return;
  }
  std::unique_ptr<TKivWorkerTest> test(new (std::nothrow)
                                           TKivWorkerTest(controller_->Registry()->DataWorker()));
  if (test == nullptr) {
    ShowMessage(kMsgNoWorkerTest);
    return;
  }
  // The runs keep the main thread busy until the last has ended; the cursor says so.
  struct WaitCursor {
    // The destructor restores the cursor however the function is left, by an exception too. The
    // object is created after the checks above, so their message boxes appear with the normal
    // cursor.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  } wait_cursor;
  switch (mode) {
    case TestMode::kSingle:
      test->RunDefault();
      break;
    case TestMode::kCycle:
      test->RunCycleTests(s.ini_path);
      break;
    case TestMode::kExtCycle:
      test->RunExtCycleTests(s.ini_path);
      break;
  }
}

void TFormMain_Template::contextMenuEvent(QContextMenuEvent* event) {
  PopupMenu2->popup(event->globalPos());
  event->accept();
}

void TFormMain_Template::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Only the step into the minimized state counts; a change while the window is already minimized
  // is passed over.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
      !(static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized)) {
    ApplicationMinimize();
  }
}

void TFormMain_Template::ApplicationMinimize() {
  // tray_ is told whether an icon is really on display, since a window hidden without one would
  // leave the operator nothing to restore it from.
  if (tray_.OnMinimize(QSystemTrayIcon::isSystemTrayAvailable() && TrayIcon != nullptr &&
                       TrayIcon->isVisible())) {
    // Hidden after the state change has been handled; only the tray icon is left.
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

void TFormMain_Template::TrayIconMessage(QSystemTrayIcon::ActivationReason reason) {
  // A single click or any other activation stays kOther; tray_ decides what each event leads to.
  TrayEvent event = TrayEvent::kOther;
  if (reason == QSystemTrayIcon::DoubleClick) event = TrayEvent::kLeftDoubleClick;
  if (reason == QSystemTrayIcon::Context) event = TrayEvent::kRightButton;
  switch (tray_.OnIconEvent(event)) {
    case TrayAction::kRestoreAndRaise:
      showNormal();
      raise();
      activateWindow();
      break;
    case TrayAction::kShowMenu:
      ShowTrayMenu();
      break;
    case TrayAction::kNone:
      break;
  }
}

void TFormMain_Template::ShowTrayMenu() { PopupMenu1->popup(QCursor::pos()); }

void TFormMain_Template::Restore1Click() { showNormal(); }

// Goes through closeEvent, so leaving by the menu stops the server the same way as closing the
// window.
void TFormMain_Template::Exit1Click() { close(); }

// The close is never refused. The controller's Stop has returned before Closed is emitted, so a
// receiver finds that step done.
void TFormMain_Template::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
  emit Closed();
}

void TFormMain_Template::FormCloseQuery() {
  // The watch reads the controller's registry: it ends before anything stops.
  if (process_timer_ != nullptr) process_timer_->stop();
  if (process_watch_ != nullptr) process_watch_->Stop();
  if (BeforeStop) {
    // Moved out and cleared before the call, so it runs once at most, even if it leads to another
    // close. The explicit null is needed because a moved-from std::function has no specified
    // content.
    std::function<void()> before = std::move(BeforeStop);
    BeforeStop = nullptr;
    before();
  }
  if (controller_ != nullptr) controller_->Stop();
}

void TFormMain_Template::FormDestroy() {
  // The hook goes first, so messages raised by the stop below no longer come to this form.
  SetKivMessageBoxHook(KivMessageBoxHook());
  if (process_watch_ != nullptr) process_watch_->Stop();
  if (controller_ != nullptr) {
    controller_->Stop();  // a no-op when closing already stopped it
    // Cleared between the stop and the delete, so Server does not hold a pointer to a deleted
    // controller.
    Server.store(nullptr);
    delete controller_;
    controller_ = nullptr;
  } else {
    Server.store(nullptr);
  }
  if (TrayIcon != nullptr) TrayIcon->hide();
}

// For the main thread only. A MessageHook given to the constructor replaces the box; otherwise the
// call returns when the operator has closed it. A hidden window is not used as the parent, so the
// box stands alone when the form is in the tray.
void TFormMain_Template::ShowMessage(const QString& text) {
  if (MessageHook) {
    MessageHook(text);
    return;
  }
  QString title = QGuiApplication::applicationName();
  if (title.isEmpty()) title = kApplicationTitle;
  QMessageBox::critical(isVisible() ? this : nullptr, title, text);
}

// ---- TFormMain ----

TFormMain::TFormMain(ControllerFactory factory, MessageFn messages, QWidget* parent)
    : TFormMain_Template(std::move(factory), std::move(messages), parent) {
  setWindowTitle(kFormCaption);
  LabelType->setText(kEngineTypeText);
  Image1->setPixmap(PaintEnginePicture());
  PageControl2->setCurrentIndex(0);
}

}  // namespace kiv::ui
