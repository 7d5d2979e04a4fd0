// The main window: selection rules, workspace plans, placeholders, menus and set-up.
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/ViewSettingsPresenter.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/StatusPagesController.h"
#include "app/Model.h"
#include "app/SessionPanel.h"
#include "app/shell/Selection.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/Workspace.h"
#include "app/views/Controls.h"
#include "app/views/RemoteDesktopStub.h"
#include "app/views/Selector.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "platform/bundle/Bundle.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/LifecyclePresenter.h"
#include "app/shell/WindowBehaviourPresenter.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/FakeShellServices.h"
#include "tests/support/TestShell.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace {

using namespace vn::app;
using Set = std::set<int64_t>;

// The recording services, with the selection's view of a stream message (the group, the
// frame rate and the monitor set; it changes nothing else).
struct RecordingPeers {
  struct Call {
    std::string group;
    std::optional<uint8_t> frameRate;
    std::optional<std::set<int32_t>> monitors;
    bool operator==(const Call&) const = default;
  };
  std::shared_ptr<vn::test::FakeShellServices> fake = std::make_shared<vn::test::FakeShellServices>();
  std::map<std::string, std::pair<bool, bool>>& permissions = fake->permissions;
  std::map<std::string, int32_t>& rootStates = fake->rights->states;
  std::set<std::pair<std::string, std::string>>& functions = fake->functions;

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& m : fake->stream->sent) {
      EXPECT_EQ(m.settings, vn::app::StreamSettings{.frameRate = m.settings.frameRate});  // nothing else changes
      out.push_back({m.group, m.settings.frameRate, m.monitors});
    }
    return out;
  }
  void clear() { fake->stream->sent.clear(); }
};

// The selection's functions over a state and services of the test's own (the shell's, once
// a test makes one: see MainWindowTest), and the model the test's shells are handed.
class ShellTest : public vn::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    peers = std::make_unique<RecordingPeers>();
    peers->fake->installInto(services_);
    // n1: monitors 10 (index 1), 11 (index 0), 12 (index 2); n2: monitor 20.
    auto user = model->addUserWithId("u1");
    auto n1 = user->addNodeWithId("n1");
    for (auto [id, index] : {std::pair{10, 1}, {11, 0}, {12, 2}}) n1->addMonitorWithId(id)->index = index;
    user->addNodeWithId("n2")->addMonitorWithId(20);
    state_.rdcConnections = {{"g1", "n1"}, {"g2", "n2"}};
  }
  void TearDown() override {
    peers.reset();
    AppTest::TearDown();
  }
  virtual AppDelegateState& st() { return state_; }
  virtual ShellServices& services() { return services_; }
  std::unique_ptr<RecordingPeers> peers;

 private:
  AppDelegateState state_;
  ShellServices services_;
};

// ---- Selection ------------------------------------------------------------------------

TEST_F(ShellTest, SwitchMonitorPicksBySingleOrSplitMode) {
  using A = DisplayArrangeMode;
  struct Case {
    A mode;
    Set before;
    std::string user, node;
    int64_t monitor;
    Set after;
  } cases[] = {
      {A::SingleView, {}, "u1", "n1", -1, {11}},                   // single view: the lowest index
      {A::SplitVertical, {}, "u1", "n1", -1, {10, 11, 12}},           // split: every monitor
      {A::SingleView, {11}, "u1", "n1", 12, {12}},                 // single view: replaces
      {A::SplitHorizontal, {11, 12}, "u1", "n1", 12, {11}},             // split: deselects
      {A::SplitVertical, {11}, "u1", "n1", 11, {11}},                 // split: the last one is kept
      {A::SplitWindow, {11}, "u1", "n1", 10, {10, 11}},             // split: adds
      {A::SingleView, {11}, "", "", -1, {}},                       // nothing selected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " monitor " << c.monitor);
    st().displayArrangeMode = c.mode;
    st().currentUser = "u1";
    st().currentNode = "n1";
    st().currentMonitors = c.before;
    peers->clear();
    SwitchMonitor(st(), *model, services(), c.user, c.node, c.monitor);
    EXPECT_EQ(st().currentMonitors, c.after);
    EXPECT_EQ(st().currentUser, c.user);
    std::set<int32_t> sent(c.after.begin(), c.after.end());
    if (c.node == "n1") {
      EXPECT_EQ(peers->calls(), (std::vector<RecordingPeers::Call>{{"g1", std::nullopt, sent}}));
    } else {
      // Another computer: the old one's sessions want no monitor.
      EXPECT_EQ(peers->calls(), (std::vector<RecordingPeers::Call>{{"g1", std::nullopt, std::set<int32_t>{}}}));
    }
  }
}

TEST_F(ShellTest, NewComputerFirstStopsTheOldOnesStreamsAndHidesItsWindows) {
  RDCWindow window(QRect(0, 0, 200, 100));
  model->userWithId("u1")->nodeWithId("n1")->monitorWithId(11)->window = &window;
  window.show();
  st().currentUser = "u1";
  st().currentNode = "n1";
  st().currentMonitors = {11};
  EXPECT_FALSE(SwitchMonitor(st(), *model, services(), "u1", "n2", -1));
  EXPECT_EQ(peers->calls(), (std::vector<RecordingPeers::Call>{{"g1", std::nullopt, std::set<int32_t>{}},
                                                                {"g2", std::nullopt, std::set<int32_t>{20}}}));
  EXPECT_FALSE(window.isVisible());
  // A new customer: the caller drops the placeholders; unknown ids are kept as given.
  EXPECT_TRUE(SwitchMonitor(st(), *model, services(), "u9", "n9", 3));
  EXPECT_EQ(st().currentMonitors, Set{3});
  EXPECT_EQ(model->userWithId("u9"), nullptr);
}

TEST_F(ShellTest, OrdersAndFrameRates) {
  auto user = model->userWithId("u1");
  std::vector<int64_t> ids;
  for (auto& m : OrderedMonitors(*user->nodeWithId("n1"))) ids.push_back(m->monitorId);
  EXPECT_EQ(ids, (std::vector<int64_t>{11, 10, 12}));

  // Listed computers: named, with a system version, by numeric id.
  for (auto [id, named, versioned] : {std::tuple{"100", true, true}, {"9", true, true}, {"50", false, true}, {"7", true, false}}) {
    auto n = user->addNodeWithId(id);
    if (named) n->nodeName = std::string("pc") + id;
    if (versioned) n->systemVersion = "12";
  }
  std::vector<std::string> listed;
  for (auto& n : ListedNodes(*user)) listed.push_back(n->nodeId);
  EXPECT_EQ(listed, (std::vector<std::string>{"9", "100"}));

  EXPECT_EQ(FrameRateFor(FrameRateMode::High), 30);
  EXPECT_EQ(FrameRateFor(FrameRateMode::Low), 5);
  EXPECT_EQ(FrameRateFor(FrameRateMode::Medium), 10);
  EXPECT_EQ(FrameRateFor(static_cast<FrameRateMode>(7)), 10);
}

TEST_F(ShellTest, MenuTextsAndPopupPositions) {
  EXPECT_EQ(MenuText("Fit && Go"), "Fit && Go");  // shown by Qt as "Fit & Go"
  EXPECT_EQ(MenuText("A & B"), "A && B");
  EXPECT_EQ(MenuText("Plain"), "Plain");
  EXPECT_EQ(SelectorMenuPosition(QSize(120, 30)), QPoint(0, 36));
  EXPECT_EQ(ButtonMenuPosition(QSize(40, 30), QSize(200, 300)), QPoint(-160, 38));
}

TEST_F(ShellTest, ButtonTitlesWithMnemonics) {
  struct {
    const char* text;
    const char* title;
    std::optional<QChar> key;
  } cases[] = {{"&Allow", "Allow", QChar('A')}, {"Deny&", "Deny&", std::nullopt}, {"R&&D", "R&D", QChar('&')},
               {"No mark", "No mark", std::nullopt}};
  for (auto& c : cases) {
    auto m = ParseMnemonic(c.text);
    EXPECT_EQ(m.title, c.title) << c.text;
    EXPECT_EQ(m.key, c.key) << c.text;
  }
  QPushButton button;
  SetTitleWithMnemonic(&button, "&Allow");
  EXPECT_EQ(button.text(), "Allow");
  EXPECT_EQ(button.toolTip(), "Alt+A");
  EXPECT_EQ(button.shortcut(), QKeySequence("Alt+A"));
  SetTitleWithMnemonic(&button, "Deny&");
  EXPECT_EQ(button.text(), "Deny&&");  // shown as "Deny&"
}

TEST_F(ShellTest, CtrlAltDelNeedsASelectedMonitorAndBothFunctions) {
  st().currentNode = "n1";
  st().currentMonitors = {11};
  EXPECT_FALSE(CanSendCtrlAltDel(st(), services()));
  peers->functions = {{"n1", "root"}};
  EXPECT_FALSE(CanSendCtrlAltDel(st(), services()));
  peers->functions = {{"n1", "root"}, {"n1", "win"}};
  EXPECT_TRUE(CanSendCtrlAltDel(st(), services()));
  st().currentMonitors.clear();
  EXPECT_FALSE(CanSendCtrlAltDel(st(), services()));
}

// ---- Workspace plans --------------------------------------------------------------------

TEST_F(ShellTest, ContentByWizardStatePageDemoAndChat) {
  using C = ContentChoice;
  using Q = QuickConnectState;
  struct Case {
    Q state;
    const char* page;
    bool demo, chat;
    C expected;
  } cases[] = {
      {Q::None, "Ready", false, true, {Content::RemoteStack, false, ToolbarItems::Recorded, true}},
      {Q::None, "Ready", true, false, {Content::Demo, true, ToolbarItems::Recorded, true}},
      {Q::CustomerConnected, "Loading", false, false, {Content::RemoteStack, true, ToolbarItems::Recorded, true}},
      {Q::None, "Loading", false, false, {Content::None, false, ToolbarItems::Unchanged, false}},
      {Q::None, "Error", true, true, {Content::None, false, ToolbarItems::Unchanged, false}},
      {Q::Wizard, "Ready", false, true, {Content::QuickConnect, true, ToolbarItems::CaptionOnly, true}},
      {Q::Completed, "Ready", false, true, {Content::QuickConnectCompleted, true, ToolbarItems::CaptionOnly, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << " " << c.page);
    EXPECT_EQ(ChooseContent(c.state, c.page, c.demo, c.chat), c.expected);
  }
}

ScreenState Ready(int64_t id, uint32_t error = 0) { return {id, std::nullopt, true, true, true, error}; }
ScreenState NoWindow(int64_t id) { return {id, std::nullopt, false, false, false, 0}; }

std::vector<SlotKind> Kinds(const StackPlan& plan) {
  std::vector<SlotKind> out;
  for (auto& s : plan.slotPlans) out.push_back(s.kind);
  return out;
}

TEST_F(ShellTest, StackPlanByArrangeModeAndWindowState) {
  using K = SlotKind;
  using A = DisplayArrangeMode;
  const std::vector<ScreenState> three = {Ready(1), Ready(2), Ready(3)};
  struct Case {
    A mode;
    std::vector<ScreenState> screens;
    Set selected;
    bool visible;
    std::vector<K> kinds;
    bool nodePlaceholder;
  } cases[] = {
      {A::SingleView, three, {1, 2, 3}, true, {K::Embedded, K::Hidden, K::Hidden}, false},
      {A::SplitWindow, three, {1, 2, 3}, true, {K::Embedded, K::Detached, K::Detached}, false},
      {A::SplitVertical, three, {1, 2, 3}, true, {K::Embedded, K::Embedded, K::Embedded}, false},
      {A::SplitHorizontal, three, {1, 3}, true, {K::Embedded, K::Hidden, K::Embedded}, false},
      {A::SplitHorizontal, {Ready(1), Ready(2), Ready(3)}, {1, 2}, false, {K::Hidden, K::Hidden, K::Hidden}, true},
      // Split window mode: a later monitor without a window is not shown anywhere.
      {A::SplitWindow, {Ready(1), NoWindow(2), Ready(3)}, {1, 2, 3}, true, {K::Embedded, K::Hidden, K::Detached}, false},
      // Attached without a frame, no window at all: pending; not attached with an error: no slot.
      {A::SplitHorizontal, {{1, {}, true, true, false, 0}, NoWindow(2), {3, {}, true, false, false, 9}}, {1, 2, 3}, true,
       {K::Pending, K::Pending, K::Hidden}, false},
      // An attached window with an error but no frame is embedded (its overlay explains).
      {A::SplitVertical, {{1, {}, true, true, false, 22}}, {1}, true, {K::Embedded}, false},
      {A::SplitVertical, {}, {}, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " screens " << c.screens.size());
    const StackPlan plan = PlanStack(c.mode, c.screens, c.selected, c.visible, std::nullopt);
    EXPECT_EQ(Kinds(plan), c.kinds);
    EXPECT_EQ(plan.nodePlaceholder, c.nodePlaceholder);
    EXPECT_EQ(plan.orientation, c.mode == A::SplitVertical ? Qt::Vertical : Qt::Horizontal);
  }
}

TEST_F(ShellTest, StackOverlaysAndMessages) {
  // The first screen always shows its message; later ones hide it when their session was
  // shut down (57).
  auto plan = PlanStack(DisplayArrangeMode::SplitVertical, {Ready(1, 57), Ready(2, 57), Ready(3, 5)}, {1, 2, 3}, true, std::nullopt);
  EXPECT_TRUE(plan.slotPlans[0].errorVisible);
  EXPECT_FALSE(plan.slotPlans[1].errorVisible);
  EXPECT_TRUE(plan.slotPlans[2].errorVisible);
  EXPECT_FALSE(plan.slotPlans[0].title.has_value());

  ScreenState timeout = Ready(1);
  timeout.errorCode = "capture_timeout";
  plan = PlanStack(DisplayArrangeMode::SingleView, {timeout}, {1}, true, std::nullopt);
  EXPECT_EQ(plan.slotPlans[0].title, QString("The screen does not answer"));
  EXPECT_EQ(plan.slotPlans[0].text, QString("The customer's computer sent no picture in time."));
  EXPECT_TRUE(plan.slotPlans[0].retry);  // a screen that sent no picture offers Retry
  EXPECT_FALSE(PlanStack(DisplayArrangeMode::SingleView, {Ready(1, 57)}, {1}, true, std::nullopt).slotPlans[0].retry);

  // A computer that does not allow viewing says so, whatever the monitor's code.
  // The texts' placeholders name this program and the settings application.
  plan = PlanStack(DisplayArrangeMode::SingleView, {timeout}, {1}, true, false);
  auto [title, text] = SplitTitleAndMessage(QString::fromStdString(L("IDS_ERROR_OP_CAPTURE_FAILED_ON_MAC")));
  EXPECT_EQ(plan.slotPlans[0].title, title);
  EXPECT_FALSE(plan.slotPlans[0].retry);
  EXPECT_EQ(plan.slotPlans[0].text, text.replace("{appname}", "Veltrane Operator").replace("{settings}", "System Settings"));
  EXPECT_FALSE(plan.slotPlans[0].text->contains("{"));
  // Known and allowed: the code's own text; an unknown code: no overlay.
  EXPECT_EQ(PlanStack(DisplayArrangeMode::SingleView, {timeout}, {1}, true, true).slotPlans[0].title, QString("The screen does not answer"));
  timeout.errorCode = "weird";
  EXPECT_FALSE(PlanStack(DisplayArrangeMode::SingleView, {timeout}, {1}, true, true).slotPlans[0].title.has_value());
}

TEST_F(ShellTest, ErrorCodeTexts) {
  EXPECT_EQ(mapErrorCode("no_token"), mapErrorCode("invalid_param"));
  EXPECT_EQ(mapErrorCode("hub/build_outdated"), mapErrorCode("chat/protocol_unknown"));
  EXPECT_EQ(mapErrorCode("hub/protocol_unknown"), mapErrorCode("chat/protocol_unknown"));
  EXPECT_FALSE(mapErrorCode("hub/offline").has_value());
  for (const QString& page : {*mapErrorCode("hub/build_outdated"), ErrorPageFor("hub/build_outdated").message}) {
    EXPECT_TRUE(page.contains("Veltrane Operator")) << page.toStdString();
    EXPECT_FALSE(page.contains("{appname}")) << page.toStdString();
  }
  EXPECT_EQ(errorTextForCode("hub/offline"), QString::fromStdString(L("IDS_ERROR_OP_OFFLINE")));
  EXPECT_EQ(errorTextForCode("hub/already_exists"), "Something went wrong\nError: hub/already_exists");

  VNRemoteDesktopStubViewController stub;
  stub.setError(std::string("capture_timeout"));
  EXPECT_EQ(stub.currentView(), stub.errorView());
  EXPECT_EQ(stub.errorTitleTextField()->text(), "The screen does not answer");
  EXPECT_EQ(stub.errorMessageTextField()->text(), "The customer's computer sent no picture in time.");
}

TEST_F(ShellTest, SizesAndTexts) {
  struct {
    double width, fitting;
    QSizeF expected;
  } overlays[] = {{1000, 100, {414, 229}}, {300, 100, {260, 229}}, {20, 100, {0, 229}}, {500, 300, {414, 340}}};
  for (auto& o : overlays) EXPECT_EQ(OverlaySize(o.width, o.fitting), o.expected) << o.width;

  auto near = [](QSizeF a, QSizeF b) { return std::abs(a.width() - b.width()) < 0.1 && std::abs(a.height() - b.height()) < 0.1; };
  EXPECT_TRUE(near(FitDemo({1920, 1080}, {1000, 1000}), {1000, 562.5}));
  EXPECT_TRUE(near(FitDemo({1920, 1080}, {2000, 500}), {888.9, 500}));
  EXPECT_EQ(FitDemo({0, 1080}, {300, 200}), QSizeF(300, 200));

  EXPECT_EQ(ElapsedText(1000, 1000 + 61), "01:01");
  EXPECT_EQ(ElapsedText(1000, 1000 + 3725), "62:05");
}

TEST_F(ShellTest, PermissionStripShowsForAKnownComputerLackingAPermission) {
  peers->permissions = {{"n1", {true, false}}, {"n2", {true, true}}};
  using Q = QuickConnectState;
  struct {
    const char* node;
    Q state;
    bool shown;
  } cases[] = {{"n1", Q::None, true},   {"n1", Q::CustomerConnected, true}, {"n1", Q::Wizard, false},
               {"n2", Q::None, false}, {"n3", Q::None, false},             {"", Q::None, false}};
  for (auto& c : cases) {
    auto strip = DecidePermissionStrip(c.node, c.state, services());
    EXPECT_EQ(strip.shown, c.shown) << c.node << " " << int(c.state);
  }
  auto strip = DecidePermissionStrip("n1", Q::None, services());
  EXPECT_TRUE(strip.view);
  EXPECT_FALSE(strip.control);
}

// ---- Placeholders -------------------------------------------------------------------------

TEST_F(ShellTest, StatusPaneSpinnerSlotAndTitleAlignment) {
  VNRemoteDesktopStubViewController stub;
  // Nothing shows until a status or an error is set.
  EXPECT_TRUE(stub.statusTitleTextField()->isHidden());
  stub.setStatus("Connecting", "Please wait", true);
  EXPECT_EQ(stub.currentView(), stub.statusView());
  EXPECT_EQ(stub.statusLoadingProgressSlot()->width(), stub.statusLoadingProgress()->progressImage().width());
  EXPECT_GT(stub.statusLoadingProgressSlot()->width(), 0);
  EXPECT_TRUE(stub.statusTitleTextField()->alignment() & Qt::AlignLeading);
  EXPECT_TRUE(stub.statusLoadingProgress()->running());
  stub.setStatus("Waiting", "for the customer", false);
  EXPECT_EQ(stub.statusLoadingProgressSlot()->width(), 0);
  EXPECT_EQ(stub.statusTitleTextField()->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(stub.statusLoadingProgress()->isHidden());
  EXPECT_FALSE(stub.statusLoadingProgress()->running());
  // A wide pane keeps a title on one line; a narrow one wraps it.
  for (int width : {900, 160}) {
    stub.setStatus("Connecting to the screen", "Please wait", true);
    stub.currentView()->resize(width, 400);
    stub.currentView()->show();
    stub.currentView()->layout()->activate();
    QApplication::processEvents();
    const int line = stub.statusTitleTextField()->fontMetrics().lineSpacing();
    if (width > 500)
      EXPECT_LT(stub.statusTitleTextField()->height(), 2 * line) << width;
    else
      EXPECT_GE(stub.statusTitleTextField()->height(), 2 * line) << width;
    stub.currentView()->hide();
  }
  stub.setError("Failed", "because");
  EXPECT_TRUE(stub.statusTitleTextField()->isHidden());
  EXPECT_FALSE(stub.errorTitleTextField()->isHidden());
  stub.currentView()->resize(500, 300);
  vn::test::SaveScreenshot(stub.currentView(), "placeholder-error");
}

TEST_F(ShellTest, SlotWithoutTextsHasNoOverlayAndASlotOutlivesItsWindow) {
  auto* window = new RDCWindow(QRect(0, 0, 400, 300));
  {
    VNRemoteDesktopView plain(window, QString("Title"), std::nullopt);
    EXPECT_EQ(plain.overlay(), nullptr);
    plain.setErrorVisible(true);
    EXPECT_EQ(window->findChild<VNRemoteDesktopStubView*>(), nullptr);
  }
  QWidget host;
  host.resize(600, 400);
  auto* slot = new VNRemoteDesktopView(window, QString("Title"), QString("Text"), &host);
  ASSERT_NE(slot->overlay(), nullptr);
  EXPECT_EQ(slot->overlay()->currentView()->parentWidget(), window);
  slot->setErrorVisible(false);
  EXPECT_TRUE(slot->overlay()->currentView()->isHidden());
  host.show();
  // The viewer session closes its window between a layout pass and the next event.
  delete window;
  slot->resize(300, 200);
  slot->move(10, 10);
  host.move(50, 50);
  vn::test::SpinFor(20);
  slot->setErrorVisible(true);
  EXPECT_EQ(slot->rdcWindow(), nullptr);
}

// ---- The shell's life -----------------------------------------------------------------------

// The main window the shell made goes with it, one handed in stays its maker's, and work the
// shell queued for itself does not run once it is gone.
TEST_F(ShellTest, OwnWindowAndQueuedWorkGoWithTheShell) {
  QPointer<QMainWindow> made;
  int ended = 0;
  {
    vn::test::TestShell shell(collaborators({.userDefaults = peers->fake->defaults, .terminate = [&] { ++ended; }}));
    shell->buildMainWindow();
    made = shell->mainWindow();
    ASSERT_TRUE(made);
    EXPECT_FALSE(shell->windowBehaviour().windowShouldClose());  // quitting is queued
  }
  EXPECT_FALSE(made);
  vn::test::SpinFor(20);
  EXPECT_EQ(ended, 0);

  QMainWindow handed;
  {
    vn::test::TestShell next(collaborators({.userDefaults = peers->fake->defaults}));
    next->workspace().useWindow(&handed);
    EXPECT_EQ(next->mainWindow(), &handed);
  }
  handed.setWindowTitle("still the test's");
}

// Two shells side by side, each with its own state, model, services and user defaults: a
// status, a selection and a view setting chosen through one shell's menu show in that shell
// only.
TEST_F(ShellTest, TwoShellsSideBySideKeepTheirStatusSelectionAndSettingsApart) {
  struct Side {
    std::shared_ptr<Model> model = std::make_shared<Model>();
    vn::test::FakeShellServices fake;
    vn::test::TestShell shell;
  };
  Side a, b;
  for (Side* side : {&a, &b}) {
    side->shell.make(collaborators({.userDefaults = side->fake.defaults, .model = side->model}));
    side->fake.installInto(side->shell->services());
    side->shell->buildMainWindow();
    side->shell->st().rdcConnections = {{"g1", "n1"}};
  }
  auto& one = *a.shell;
  auto& other = *b.shell;
  auto n1 = a.model->addUserWithId("u1")->addNodeWithId("n1");
  n1->addMonitorWithId(10)->index = 0;

  one.status().setStatus("error");
  EXPECT_EQ(one.st().status, "error");
  EXPECT_EQ(other.st().status, "");
  EXPECT_TRUE(one.statusPages().pageIs(vn::app::kPageError));
  EXPECT_FALSE(other.statusPages().pageIs(vn::app::kPageError));

  one.switchMonitor("u1", "n1", -1);
  one.reloadLayout();
  other.reloadLayout();
  EXPECT_EQ(one.st().currentNode, "n1");
  EXPECT_EQ(one.st().currentMonitors, (std::set<int64_t>{10}));
  EXPECT_EQ(other.st().currentNode, "");
  EXPECT_EQ(b.model->userWithId("u1"), nullptr);

  // Low frame rate from the first shell's session menu: its state, its stored setting, its
  // viewer session; the second shell's menu entry stays unchecked.
  QAction* low = one.mainMenu().sessionMenu()->findChild<QAction*>("setFrameRateModeLow");
  ASSERT_NE(low, nullptr);
  a.fake.stream->sent.clear();  // the selection's own message to g1
  low->trigger();
  EXPECT_EQ(one.st().frameRateMode, vn::app::FrameRateMode::Low);
  EXPECT_EQ(other.st().frameRateMode, vn::app::FrameRateMode::High);
  EXPECT_EQ(a.fake.defaults->integerForKey("FrameRateMode"), static_cast<qint64>(vn::app::FrameRateMode::Low));
  EXPECT_FALSE(b.fake.defaults->hasStoredValue("FrameRateMode"));
  ASSERT_EQ(a.fake.stream->sent.size(), 1u);
  EXPECT_EQ(a.fake.stream->sent[0].group, "g1");
  EXPECT_EQ(a.fake.stream->sent[0].settings.frameRate, 5);
  EXPECT_TRUE(b.fake.stream->sent.empty());
  one.viewSettings().validateMenu(one.mainMenu().sessionMenu());
  other.viewSettings().validateMenu(other.mainMenu().sessionMenu());
  EXPECT_TRUE(low->isChecked());
  QAction* otherLow = other.mainMenu().sessionMenu()->findChild<QAction*>("setFrameRateModeLow");
  ASSERT_NE(otherLow, nullptr);
  EXPECT_FALSE(otherLow->isChecked());
  for (Side* side : {&a, &b}) side->shell->workspace().clearNodePlaceholders();
}

// ---- The window ---------------------------------------------------------------------------

class MainWindowTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    defaults = platform::ui::UserDefaults::Create((dir / "defaults.ini").string());
    auto connections = ShellTest::st().rdcConnections;
    shell.make(collaborators({.userDefaults = defaults}));
    peers->fake->installInto(app().services());
    app().st().rdcConnections = connections;
  }
  void TearDown() override {
    auto& a = app();
    a.workspace().clearNodePlaceholders();
    delete a.mainWindow();
    delete a.workspace().demoPlayerView();
    shell.reset();
    ShellTest::TearDown();
  }
  // The test's shell, whose state and services the selection's functions use meanwhile.
  AppDelegate& app() { return *shell; }
  AppDelegateState& st() override { return app().st(); }
  ShellServices& services() override { return app().services(); }

  // The window with a few toolbar items and the status pages the column shows.
  void Build() {
    auto& a = app();
    a.buildMainWindow();
    // (the toolbar's builder made the title item "caption" already)
    // The stand-in items and buttons are not drawn: screenshots show the program's own.
    for (const char* id : {"split", "selector", "settings"}) {
      auto* action = a.toolbar().toolbar()->addAction(id);
      action->setObjectName(id);
      action->setVisible(false);
    }
    for (const char* page : {"Loading", "Ready", "Error"}) {
      auto* w = new QWidget;
      w->setObjectName(page);
      a.statusPages().pages()->addWidget(w);
    }
    a.statusPages().pages()->setCurrentIndex(1);
    standIns_.clear();
    standIns_.push_back(std::make_unique<QPushButton>("settings"));
    standIns_.push_back(std::make_unique<QPushButton>("chat"));
    a.toolbar().useSettingsButton(standIns_[0].get());
    a.toolbar().useChatSwitch(standIns_[1].get());
    a.toolbar().switchChatButton()->setCheckable(true);
  }
  // The toolbar's items among the few this fixture adds (the toolbar's own builder adds
  // its buttons too).
  static QStringList Own(const QStringList& ids) {
    QStringList out;
    for (const auto& id : ids)
      if (QStringList{"split", "caption", "selector", "settings"}.contains(id)) out << id;
    return out;
  }
  QStringList ToolbarIds() {
    QStringList ids;
    for (auto* a : app().toolbar().toolbar()->actions()) ids << a->objectName();
    return Own(ids);
  }
  static QStringList Entries(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions())
      out << (a->isSeparator() ? QString("-") : a->objectName() + (a->isChecked() ? "*" : ""));
    return out;
  }
  QWidget* Content() {
    auto kids = app().workspace().remoteDesktopPlaceholderView()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (auto* k : kids)
      if (!k->isHidden()) return k;
    return nullptr;
  }

  vn::test::TempDir dir;
  std::shared_ptr<platform::ui::UserDefaults> defaults;
  std::vector<std::unique_ptr<QPushButton>> standIns_;
  vn::test::TestShell shell;
};

// About names the build's one version (the install folder's and the feed's, "1.0.1"), with
// the commit it was built from.
TEST_F(MainWindowTest, AboutShowsTheBuildsVersionWithItsCommit) {
  Build();
  QString shown;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        shown = box->text();
        box->done(0);
      }
  });
  app().windowBehaviour().showAbout();
  EXPECT_TRUE(shown.contains(" " VN_BUILD_VERSION)) << shown.toStdString();
  const std::string commit = platform::bundle::Get().commit;
  if (!commit.empty()) EXPECT_TRUE(shown.contains(QString::fromStdString(" (commit " + commit + ")"))) << shown.toStdString();
}

TEST_F(MainWindowTest, SetUpStylesRecordsToolbarAndFillsTheScreenOnFirstRun) {
  defaults->setObject("ChatEnabled", 1);
  defaults->setObject("FullScreen", false);
  Build();
  app().tuneControls();
  auto* w = app().mainWindow();
  EXPECT_EQ(w->windowTitle(), "Veltrane Operator");
  EXPECT_EQ(w->minimumSize(), QSize(674, 510));
  EXPECT_EQ(w->palette().color(QPalette::Window), VNColor::colorWithInt(0xF1F3F4));
  EXPECT_EQ(app().workspace().remoteDesktopPlaceholderView()->palette().color(QPalette::Window), VNColor::colorWithInt(0xF1F3F4));
  EXPECT_EQ(w->findChild<QWidget*>("statusColumn")->width(), 368);
  EXPECT_EQ(Own(app().toolbar().recordedItems()), (QStringList{"split", "selector", "settings"}));
  EXPECT_EQ(ToolbarIds(), (QStringList{"split", "selector", "settings"}));
  EXPECT_TRUE(app().toolbar().switchChatButton()->isChecked());
  EXPECT_EQ(w->geometry(), w->screen()->availableGeometry());
  EXPECT_FALSE(w->windowState() & Qt::WindowFullScreen);
  EXPECT_TRUE(app().toolbar().progressIndicator()->isHidden());
  EXPECT_TRUE(st().currentMonitors.empty());

  // The view menu: arrange, scaling and chat entries with the current modes checked.
  EXPECT_EQ(Entries(app().mainMenu().viewMenu()).mid(0, 11),
            (QStringList{"setArrangeModeSingleView*", "setArrangeModeSplitHorz", "setArrangeModeSplitVert", "-",
                         "setDisplayScalingModeOriginalSize", "setDisplayScalingModeFitWidth",
                         "setDisplayScalingModeFitHeight", "setDisplayScalingModeScaledSize*", "-", "switchChatFromMenu",
                         "-"}));
  EXPECT_TRUE(app().mainMenu().checkUpdatesMenuItem()->isVisible());
  EXPECT_EQ(app().mainMenu().checkUpdatesMenuItem()->text(), QString::fromUtf8("Check for Updates…"));
  // The entry asks the updater for a foreground check, once per click.
  std::vector<bool> checks;
  app().updateCheckHook = [&checks](bool foreground) { checks.push_back(foreground); };
  app().mainMenu().checkUpdatesMenuItem()->trigger();
  app().updateCheckHook = nullptr;
  EXPECT_EQ(checks, std::vector<bool>{true});
  EXPECT_EQ(app().mainMenu().sessionMenuItem()->text(), "Session");
}

TEST_F(MainWindowTest, LaterRunsRestoreTheSavedFrameAndFullScreen) {
  Build();
  app().mainWindow()->setGeometry(100, 120, 800, 600);
  app().saveWindowFrame();
  delete app().mainWindow();

  defaults->setObject("FirstRun", false);
  defaults->setObject("FullScreen", true);
  Build();
  app().tuneControls();
  EXPECT_EQ(app().mainWindow()->geometry().size(), QSize(800, 600));
  EXPECT_TRUE(app().mainWindow()->windowState() & Qt::WindowFullScreen);
  EXPECT_FALSE(app().toolbar().switchChatButton()->isChecked());  // "ChatEnabled" absent
}

TEST_F(MainWindowTest, WorkspaceContentPerState) {
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  app().mainWindow()->show();
  app().toolbar().switchChatButton()->setChecked(true);
  using Q = QuickConnectState;
  struct Case {
    Q state;
    int page;
    bool demo;
    const char* content;  // null: no content, workspace hidden
    QStringList toolbar;
  } cases[] = {
      {Q::None, 1, false, "rcWindowStackView", {"split", "selector", "settings"}},
      {Q::None, 1, true, "demoPlayerContainerView", {"split", "selector", "settings"}},
      {Q::Wizard, 1, false, "QuickConnectViewController", {"caption"}},
      {Q::Completed, 0, false, "quickConnectCompletedView", {"caption"}},
      {Q::None, 0, false, nullptr, {"caption"}},  // toolbar unchanged
      {Q::CustomerConnected, 0, false, "rcWindowStackView", {"split", "selector", "settings"}},
      {Q::Completed, 0, false, "quickConnectCompletedView", {"caption"}},  // after a session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "none");
    st().quickConnectState = c.state;
    st().demoMode = c.demo;
    app().statusPages().pages()->setCurrentIndex(c.page);
    app().reloadLayout();
    EXPECT_EQ(app().workspace().remoteDesktopPlaceholderView()->isHidden(), c.content == nullptr);
    // No computer lacks a permission here: the strip takes no room under the toolbar.
    EXPECT_TRUE(app().permissionStrip().permissionsStackView()->isHidden());
    if (c.content) {
      ASSERT_NE(Content(), nullptr);
      EXPECT_EQ(Content()->objectName(), c.content);
    }
    EXPECT_EQ(ToolbarIds(), c.toolbar);
    if (c.toolbar == QStringList{"caption"}) {
      // The wizard's toolbar is not an empty strip: its one item shows the window's title,
      // also when a screen that left it out came before.
      QApplication::processEvents();
      auto* caption = app().toolbar().toolbar()->findChild<QLabel*>("captionTextField");
      ASSERT_NE(caption, nullptr);
      EXPECT_EQ(caption->text(), "Veltrane Operator");
      EXPECT_TRUE(caption->isVisible());
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The permission strip under the toolbar takes room only while it has something to show.
TEST_F(MainWindowTest, PermissionStripOnlyForAComputerLackingAPermission) {
  peers->permissions = {{"n1", {true, false}}, {"n2", {true, true}}};
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  app().mainWindow()->show();
  for (auto [node, shown] : {std::pair{"n1", true}, {"n2", false}, {"n1", true}, {"", false}}) {
    app().switchMonitor(*node ? "u1" : "", node, -1);
    app().reloadLayout();
    EXPECT_EQ(app().permissionStrip().permissionsStackView()->isVisible(), shown) << node;
  }
}

TEST_F(MainWindowTest, SessionAndSettingsMenus) {
  // A customer with two listed computers; n1 selected, rights known for n1 only.
  auto user = model->userWithId("u1");
  for (auto id : {"n1", "n2"}) {
    user->nodeWithId(id)->nodeName = std::string("PC ") + id;
    user->nodeWithId(id)->systemVersion = "12";
  }
  user->addNodeWithId("n3")->nodeName = "unlisted";
  peers->rootStates = {{"n1", 1}, {"n2", 0}};
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  app().switchMonitor("u1", "n1", -1);
  app().reloadLayout();

  QMenu* session = app().mainMenu().sessionMenu();
  EXPECT_EQ(app().mainMenu().sessionMenuItem()->menu(), session);
  EXPECT_EQ(Entries(session), (QStringList{"node-n1*", "node-n2", "-", "setFrameRateModeHigh*", "setFrameRateModeMedium",
                                           "setFrameRateModeLow", "-", "switchDisableUIEffects"}));
  EXPECT_EQ(Entries(session->actions()[0]->menu()),
            (QStringList{"monitor-11*", "monitor-10", "monitor-12", "-", "requestAdminRights"}));
  EXPECT_EQ(Entries(session->actions()[1]->menu()), (QStringList{"monitor-20"}));
  EXPECT_EQ(Entries(app().toolbar().settingsMenu()),
            (QStringList{"setDisplayScalingModeOriginalSize", "setDisplayScalingModeFitWidth",
                         "setDisplayScalingModeFitHeight", "setDisplayScalingModeScaledSize*", "-",
                         "setFrameRateModeHigh*", "setFrameRateModeMedium", "setFrameRateModeLow", "-",
                         "switchDisableUIEffects"}));
  // The selector offers the computers (two listed).
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* selector = app().toolbar().switchNodePlaceholderView()->findChild<VNCustomMenuButtonView*>("selector");
  ASSERT_NE(selector, nullptr);
  EXPECT_TRUE(selector->expandable());
  ASSERT_NE(selector->menu(), nullptr);
  EXPECT_EQ(Entries(selector->menu()), (QStringList{"node-n1*", "node-n2"}));
  EXPECT_EQ(selector->viewController()->name, "PC n1");
  // The entries are the selector's own: computer and monitor views, the computer with its
  // monitors expandable; the rights entry is validated as it is made.
  auto* n1 = dynamic_cast<VNCustomMenuItem*>(session->actions()[0]);
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(n1->itemView()->name, "PC n1");
  EXPECT_TRUE(n1->itemView()->expandable());
  EXPECT_TRUE(n1->itemView()->checked());
  EXPECT_FALSE(dynamic_cast<VNCustomMenuItem*>(selector->menu()->actions()[0])->itemView()->expandable());
  auto* screen = dynamic_cast<VNCustomMenuItem*>(n1->menu()->actions()[0]);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->itemView()->name.toStdString(), "Screen 1");
  EXPECT_NE(dynamic_cast<VNSelectorMenu*>(n1->menu()), nullptr);
  EXPECT_EQ(n1->menu()->actions()[4]->text().toStdString(), L("IDS_MENU_ROOT_REQUEST"));

  // Picking a monitor entry selects it and lays out again; the replaced menus go later.
  QPointer<QMenu> oldSession = session;
  session->actions()[0]->menu()->actions()[1]->trigger();
  EXPECT_EQ(st().currentMonitors, Set{10});
  EXPECT_NE(app().mainMenu().sessionMenu(), oldSession.data());
  EXPECT_TRUE(oldSession);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(oldSession);

  // Ctrl-Alt-Del only when the computer allows it; the wizard leaves only stream entries.
  peers->functions = {{"n1", "win"}, {"n1", "root"}};
  st().quickConnectState = QuickConnectState::Wizard;
  app().reloadLayout();
  EXPECT_EQ(Entries(app().mainMenu().sessionMenu()), (QStringList{"setFrameRateModeHigh*", "setFrameRateModeMedium",
                                                     "setFrameRateModeLow", "-", "switchDisableUIEffects", "-",
                                                     "sendCtrlAltDel"}));
  EXPECT_EQ(Entries(app().toolbar().settingsMenu()).mid(9), (QStringList{"switchDisableUIEffects", "-", "sendCtrlAltDel"}));
}

// Every menu that shows the view settings agrees with them: after an action taken from
// another menu or the toolbar, after a layout pass, and each time the menu opens.
TEST_F(MainWindowTest, MenusFollowTheSettingsWhereverTheyChanged) {
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  QMenu* view = app().mainMenu().viewMenu();
  auto entry = [](QMenu* menu, const char* action) { return menu->findChild<QAction*>(action); };
  auto checked = [&](QMenu* menu, std::initializer_list<const char*> actions) {
    QStringList out;
    for (const char* a : actions)
      if (QAction* e = entry(menu, a); e && e->isChecked()) out << a;
    return out;
  };
  const auto scaling = {"setDisplayScalingModeOriginalSize", "setDisplayScalingModeFitWidth",
                        "setDisplayScalingModeFitHeight", "setDisplayScalingModeScaledSize"};
  const auto arrange = {"setArrangeModeSingleView", "setArrangeModeSplitHorz", "setArrangeModeSplitVert"};

  // Split vertically from the toolbar's arrange menu: the View menu ticks it at once.
  app().switchMonitor("u1", "n1", -1);
  app().reloadLayout();
  app().viewSettings().setArrangeMode(vn::app::DisplayArrangeMode::SplitVertical);
  EXPECT_EQ(checked(view, arrange), QStringList{"setArrangeModeSplitVert"});

  // A scaling mode picked in the View menu: as each menu opens again, one tick there and
  // the same in the gear menu.
  entry(view, "setDisplayScalingModeFitWidth")->trigger();
  for (QMenu* menu : {view, app().toolbar().settingsMenu()}) {
    emit menu->aboutToShow();
    EXPECT_EQ(checked(menu, scaling), QStringList{"setDisplayScalingModeFitWidth"}) << menu->objectName().toStdString();
  }
  // Picking the ticked entry again leaves it ticked.
  entry(view, "setDisplayScalingModeFitWidth")->trigger();
  emit view->aboutToShow();
  EXPECT_EQ(checked(view, scaling), QStringList{"setDisplayScalingModeFitWidth"});

  // The chat entry says what it does while the menu opens.
  for (bool on : {true, false}) {
    app().toolbar().switchChatButton()->setChecked(on);
    emit view->aboutToShow();
    EXPECT_EQ(entry(view, "switchChatFromMenu")->text().toStdString(), L(on ? "IDS_MENU_CHAT_HIDE" : "IDS_MENU_CHAT_SHOW"));
  }

  // A computer of one monitor: the split entries disabled and unticked, single view ticked,
  // whatever the stored mode.
  app().switchMonitor("u1", "n2", -1);
  app().reloadLayout();
  emit view->aboutToShow();
  EXPECT_EQ(checked(view, arrange), QStringList{"setArrangeModeSingleView"});
  for (const char* a : {"setArrangeModeSplitHorz", "setArrangeModeSplitVert"}) EXPECT_FALSE(entry(view, a)->isEnabled()) << a;
  EXPECT_EQ(st().displayArrangeMode, DisplayArrangeMode::SplitVertical);
}

// The program's own entries: their keys, and what each does.
TEST_F(MainWindowTest, FileViewAndHelpEntries) {
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  auto& a = app();
  EXPECT_EQ(a.mainMenu().quitMenuItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(a.mainMenu().fullscreenMenuItem()->shortcut(), QKeySequence(Qt::Key_F11));
  // The File menu names the one combination the picture never takes, beside Quit.
  EXPECT_EQ(a.mainMenu().takeKeysBackMenuItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Home));
  EXPECT_EQ(a.mainMenu().takeKeysBackMenuItem()->text().toStdString(), L("IDS_MENU_TAKE_KEYS_BACK"));
  EXPECT_NE(a.mainMenu().takeKeysBackMenuItem()->toolTip().indexOf("Ctrl+Q"), -1);
  EXPECT_EQ(a.mainMenu().userGuideMenuItem()->text().toStdString(), L("IDS_MENU_HELP_GUIDE"));
  EXPECT_EQ(a.mainMenu().checkUpdatesMenuItem()->text().toStdString(), L("IDS_MENU_CHECK_UPDATES"));
  EXPECT_FALSE(a.mainMenu().aboutMenuItem()->text().isEmpty());

  std::vector<std::string> opened;
  int terminations = 0;
  a.openUrlHook = [&](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
  a.terminateHook = [&] { ++terminations; };

  // Quit and End Session outside quick mode end the program as closing the window does.
  a.mainMenu().quitMenuItem()->trigger();
  a.mainMenu().endSessionMenuItem()->trigger();
  ASSERT_TRUE(vn::test::WaitFor([&] { return terminations == 2; }));

  // The user guide; the update check without an updater opens the last server's download
  // page (and quits, as the page's update button does), with one the updater checks.
  a.mainMenu().userGuideMenuItem()->trigger();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("/operator-application/"), std::string::npos) << opened[0];
  st().lastUsedUrl = "veltrane://server=my.veltrane.net&token=t0k&client_id=7&request_id=1";
  a.mainMenu().checkUpdatesMenuItem()->trigger();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], "https://my.veltrane.net/builds/?token=t0k");
  std::vector<bool> checks;
  a.updateCheckHook = [&](bool foreground) { checks.push_back(foreground); };
  a.mainMenu().checkUpdatesMenuItem()->trigger();
  EXPECT_EQ(checks, std::vector<bool>{true});
  EXPECT_EQ(opened.size(), 2u);
  a.updateCheckHook = nullptr;

  // Full screen and back; the entry says which way it goes.
  a.mainWindow()->show();
  a.mainMenu().fullscreenMenuItem()->trigger();
  EXPECT_TRUE(vn::test::WaitFor([&] { return a.mainMenu().fullscreenMenuItem()->text().toStdString() == L("IDS_MENU_FULLSCREEN_EXIT"); }));
  a.mainMenu().fullscreenMenuItem()->trigger();
  EXPECT_TRUE(vn::test::WaitFor([&] { return a.mainMenu().fullscreenMenuItem()->text().toStdString() == L("IDS_MENU_FULLSCREEN_ENTER"); }));
  a.openUrlHook = nullptr;
  a.terminateHook = nullptr;
}

// End Session in quick mode with a customer: asks first; once confirmed, the completed
// screen instead of the customer's screens, and the program goes on.
TEST_F(MainWindowTest, EndSessionInQuickModeAsksThenShowsTheCompletedScreen) {
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  auto& a = app();
  int terminations = 0, asked = 0;
  bool confirm = false;
  a.terminateHook = [&] { ++terminations; };
  a.lifecycleFlow().confirmHook = [&] {
    ++asked;
    return confirm;
  };
  st().quickMode = true;
  st().quickConnectState = QuickConnectState::CustomerConnected;
  a.reloadLayout();
  a.toolbar().endSessionButton()->click();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(st().quickConnectState, QuickConnectState::CustomerConnected);
  confirm = true;
  a.mainMenu().endSessionMenuItem()->trigger();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(st().quickConnectState, QuickConnectState::Completed);
  ASSERT_NE(Content(), nullptr);
  EXPECT_EQ(Content()->objectName(), "QuickConnectCompletedViewController");
  vn::test::SpinFor(50);
  EXPECT_EQ(terminations, 0);
  a.terminateHook = nullptr;
  a.lifecycleFlow().confirmHook = nullptr;
}

// An update's relaunch resumes an ordinary session and a quick-connect session whose customer
// is there from the last link; a quick-connect wizard still waiting for its customer is not
// resumed (the new process starts its wizard afresh).
TEST_F(MainWindowTest, AnUpdatesRelaunchResumesOnlyASessionWithItsCustomer) {
  defaults->setObject("FirstRun", false);
  Build();
  auto& a = app();
  struct Case {
    bool quick;
    QuickConnectState state;
    bool resumed;
  } cases[] = {
      {false, QuickConnectState::None, true},
      {true, QuickConnectState::CustomerConnected, true},
      {true, QuickConnectState::Wizard, false},
      {true, QuickConnectState::None, false},
  };
  for (const auto& c : cases) {
    st().lastUsedUrl = "veltrane://?token=T&request_id=0&client_id=5";
    st().quickMode = c.quick;
    st().quickConnectState = c.state;
    a.lifecycleFlow().updaterWillRelaunch();
    EXPECT_EQ(defaults->hasStoredValue("RelaunchWithUrl"), c.resumed) << int(c.state);
    a.lifecycleFlow().updaterRelaunchFailed();
  }
  st().quickMode = false;
  st().quickConnectState = QuickConnectState::None;
}

TEST_F(MainWindowTest, KeyboardMovesDoNotHighlightACustomEntry) {
  auto user = model->userWithId("u1");
  for (auto id : {"n1", "n2"}) {
    user->nodeWithId(id)->nodeName = std::string("PC ") + id;
    user->nodeWithId(id)->systemVersion = "12";
  }
  defaults->setObject("FirstRun", false);
  Build();
  QMenu* menu = app().workspacePresenter().nodesMenuForUser(*user, "Nodes", false, app().mainWindow());
  menu->popup(QPoint(300, 300));
  ASSERT_TRUE(vn::test::WaitFor([&] { return menu->isVisible(); }));
  auto* first = dynamic_cast<VNCustomMenuItem*>(menu->actions()[0]);
  auto* second = dynamic_cast<VNCustomMenuItem*>(menu->actions()[1]);
  ASSERT_TRUE(first && second);
  QCursor::setPos(menu->mapToGlobal(menu->actionGeometry(first).center()));
  menu->setActiveAction(first);
  EXPECT_TRUE(first->itemView()->highlighted());
  // The keyboard moves on while the pointer stays over the first entry.
  menu->setActiveAction(second);
  EXPECT_FALSE(first->itemView()->highlighted());
  EXPECT_FALSE(second->itemView()->highlighted());
  delete menu;
}

TEST_F(MainWindowTest, DoubledAmpersandShowsOnce) {
  vn::test::WriteFile(dir / "en.strings", "\"IDS_MENU_FIT_WIDTH\" = \"Fit && Go\";\n\"IDS_MENU_SESSION\" = \"R&D\";\n");
  Localizer::setStringsFolder(dir.path().string());
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  auto shown = [](QAction* a) { return QAction(a->text()).iconText(); };
  for (QMenu* menu : {app().toolbar().settingsMenu(), app().mainMenu().viewMenu()}) {
    auto* fit = menu->findChild<QAction*>("setDisplayScalingModeFitWidth");
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(shown(fit), "Fit & Go");
  }
  EXPECT_EQ(shown(app().mainMenu().sessionMenuItem()), "R&D");
  Localizer::setStringsFolder(":/strings");
}

TEST_F(MainWindowTest, StackSlotsAndPlaceholdersOffscreen) {
  defaults->setObject("FirstRun", false);
  Build();
  app().tuneControls();
  app().mainWindow()->resize(1200, 700);
  app().mainWindow()->show();
  // No monitor yet: the computer's placeholder; in quick mode the waiting one is made.
  st().quickMode = true;
  app().switchMonitor("u1", "n2", -1);
  model->userWithId("u1")->nodeWithId("n2")->removeMonitorWithId(20);
  app().reloadLayout();
  auto stub = app().workspace().nodePlaceholders().at("n2");
  EXPECT_EQ(stub->statusTitleTextField()->text(), QString::fromStdString(L("IDS_STATUS_TITLE_QC_WAIT_CLIENT")));
  EXPECT_EQ(stub->currentView()->parentWidget()->objectName(), "rcWindowStackView");
  vn::test::SaveScreenshot(app().mainWindow(), "quick-mode-waiting");

  // Monitors without windows: one pending placeholder each (split vertical: top to bottom).
  st().displayArrangeMode = DisplayArrangeMode::SplitVertical;
  app().switchMonitor("u1", "n1", -1);
  app().reloadLayout();
  auto* stack = Content();
  ASSERT_NE(stack, nullptr);
  auto panes = stack->findChildren<VNRemoteDesktopStubView*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(panes.size(), 3);
  vn::test::WaitFor([&] { return panes[2]->y() > panes[0]->y(); });
  EXPECT_GT(panes[2]->y(), panes[0]->y());
  vn::test::SaveScreenshot(app().mainWindow(), "pending-placeholders");

  // The node placeholder is kept across passes, the pending ones are not.
  app().reloadLayout();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(stub->currentView() != nullptr);
}

}  // namespace
