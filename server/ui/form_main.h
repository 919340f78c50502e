// The operator's window: TFormMain_Template holds every control and handler, TFormMain is the form
// the program creates, specialised for this server's engine.
//
// The form owns the one server controller for its lifetime: it creates and starts it when it is
// created (and publishes it through Server), shows what the start-up produced, lets the operator
// change the log levels and run the self-tests, and stops it when it is closed; destroying the form
// releases the controller and clears Server. What the widgets show is decided by form_model.h; the
// widgets only copy it.
//
// Everything here runs on the main (GUI) thread. The message-box hook the form installs for the
// error catalogue may be called from any thread; it queues the box to the main thread.
#ifndef KIV_SERVER_UI_FORM_MAIN_H_
#define KIV_SERVER_UI_FORM_MAIN_H_

#include <QMainWindow>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <functional>
#include <memory>
#include <vector>

#include "server/ui/form_model.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QTreeWidget;
class TKiv;

namespace kiv::status {
class TKivProcessWatch;
}

namespace kiv::ui {

// A status bar of fixed-width panels, drawn by the bar itself; an owner-drawn panel is painted by
// DrawPanel. The last panel takes the rest of the width.
class TKivStatusBar : public QStatusBar {
  Q_OBJECT

 public:
  struct Panel {
    int width = 50;
    bool raised = false;
    bool owner_draw = false;
    QString text;
  };
  using DrawPanelFn =
      std::function<void(TKivStatusBar* bar, QPainter& painter, int panel, const QRect& rect)>;

  explicit TKivStatusBar(std::vector<Panel> panels, QWidget* parent = nullptr);

  void SetPanelText(int panel, const QString& text);
  QString PanelText(int panel) const;
  QRect PanelRect(int panel) const;
  int PanelCount() const { return static_cast<int>(panels_.size()); }

  int Tag = 0;
  DrawPanelFn DrawPanel;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<Panel> panels_;
};

// A tab bar whose tabs are all the same width (icons only).
class TKivIconTabBar : public QTabBar {
  Q_OBJECT

 public:
  explicit TKivIconTabBar(int tab_width, QWidget* parent = nullptr)
      : QTabBar(parent), tab_width_(tab_width) {}

 protected:
  QSize tabSizeHint(int index) const override;

 private:
  int tab_width_;
};

// A page control whose tabs show only icons, each tab_width wide.
class TKivIconPageControl : public QTabWidget {
  Q_OBJECT

 public:
  explicit TKivIconPageControl(int tab_width, QWidget* parent = nullptr);
};

class TFormMain_Template : public QMainWindow {
  Q_OBJECT

 public:
  // Makes the controller; may return null (the window then shows that nothing could be loaded).
  using ControllerFactory = std::function<TKiv*()>;
  // Shows a message to the operator; tests replace it to record the messages instead.
  using MessageFn = std::function<void(const QString& text)>;

  // Runs FormCreate: builds the controls, creates and starts the controller, adds the tray icon.
  // Without a factory the controller is a plain TKiv; without `messages`, messages are shown in
  // message boxes (messages raised during the start-up already go to `messages`).
  explicit TFormMain_Template(ControllerFactory factory = {}, MessageFn messages = {},
                              QWidget* parent = nullptr);
  // Runs FormDestroy: releases the controller, clears Server, removes the tray icon.
  ~TFormMain_Template() override;

  // Where the form's messages go; null (the default) shows a message box.
  MessageFn MessageHook;
  // Run once when the window closes, before its own server stops: the program stops the other
  // worker processes there, so that their ends are still written to the server log.
  std::function<void()> BeforeStop;

  // The controller this form made; null when making it failed (or after FormDestroy).
  TKiv* Controller() const { return controller_; }
  bool MinimizedToTray() const { return tray_.MinimizedToTray(); }
  // Whether FormCanResize is asked on resizing; it refuses every change.
  bool FormCanResize(const QSize& new_size) const;

  // Controls, by their place on the window.
  TKivStatusBar* StatusBar1 = nullptr;
  TKivIconPageControl* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet4 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* LabelDB = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* LabelType = nullptr;
  QFrame* Image1Frame = nullptr;
  QLabel* Image1 = nullptr;
  TKivStatusBar* StatusBar3 = nullptr;
  TKivStatusBar* StatusBar4 = nullptr;
  QLabel* Label10 = nullptr;
  QLabel* LabelNET = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* LabelDBE = nullptr;
  // The worker processes (on the status page, below its two lines): shown only for a server
  // that runs several.
  QLabel* ProcessSummary = nullptr;
  QTreeWidget* ProcessList = nullptr;
  QTabWidget* PageControl2 = nullptr;
  QWidget* TabSheet5 = nullptr;
  QWidget* TabSheet7 = nullptr;
  QWidget* TabSheet6 = nullptr;
  QComboBox* ComboBoxSLog = nullptr;
  QLabel* LabelSrvLog = nullptr;
  QComboBox* ComboBoxULog = nullptr;
  QLabel* LabelUserLog = nullptr;
  QCheckBox* CheckBoxELog = nullptr;
  QLabel* LabelErrLog = nullptr;
  QCheckBox* CheckBoxDLog = nullptr;
  QLabel* LabelDataErr = nullptr;
  QPushButton* ButtonApply = nullptr;
  QMenu* PopupMenu2 = nullptr;
  QAction* Test1 = nullptr;
  QAction* Test2 = nullptr;
  QAction* ETests1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* Restore1 = nullptr;
  QAction* N1 = nullptr;
  QAction* Exit1 = nullptr;
  std::vector<QPixmap> ImageList1;
  QSystemTrayIcon* TrayIcon = nullptr;

 signals:
  // The window accepted closing (the server is stopped); the program may end.
  void Closed();

 public slots:
  void FormShow();
  void StatusBar1DrawPanel(TKivStatusBar* bar, QPainter& painter, int panel, const QRect& rect);
  void StatusBar2DrawPanel(TKivStatusBar* bar, QPainter& painter, int panel, const QRect& rect);
  void ButtonApplyClick();
  // SIGHUP: the controller reads the log levels of kiv5.ini again; the settings page shows them.
  void ReloadLogSettings();
  void Test1Click() { RunTests(TestMode::kSingle); }
  void Test2Click() { RunTests(TestMode::kCycle); }
  void ETests1Click() { RunTests(TestMode::kExtCycle); }
  void Restore1Click();
  void Exit1Click();
  void ApplicationMinimize();
  void TrayIconMessage(QSystemTrayIcon::ActivationReason reason);
  void ShowTrayMenu();
  // Shows the last figures of every worker process (a timer's slot while there are several).
  void ShowProcesses();
  // Copies `view` into the process list.
  void ShowProcessTable(const ProcessTableView& view);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

  void ShowMessage(const QString& text);
  void RunTests(TestMode mode);

 private:
  void FormCreate();
  void FormCloseQuery();
  void FormDestroy();
  void BuildControls();
  void ShowView(const FormView& view);

  ControllerFactory factory_;
  TKiv* controller_ = nullptr;
  TrayModel tray_;
  bool shown_ = false;
  // The settings problems found at start, as the box shows them; empty when there are none.
  std::string settings_message_;
  // How often the processes' figures are gathered.
  static constexpr int kProcessEveryMs = 1000;
  std::unique_ptr<kiv::status::TKivProcessWatch> process_watch_;
  QTimer* process_timer_ = nullptr;
};

class TFormMain : public TFormMain_Template {
  Q_OBJECT

 public:
  explicit TFormMain(ControllerFactory factory = {}, MessageFn messages = {},
                     QWidget* parent = nullptr);
};

}  // namespace kiv::ui

#endif  // KIV_SERVER_UI_FORM_MAIN_H_
