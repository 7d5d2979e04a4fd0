// The main window's behaviour: the progress bar's stepping and count, full screen, the
// resize burst with its settling timer, and the close button asking for termination.
#include "app/shell/WindowBehaviour.h"
#include "app/shell/WindowBehaviourPresenter.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>

#include "app/views/VNChatViewPanel.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/LifecycleController.h"
#include "tests/app/ShellTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

using namespace vn::app;

// Each call adds a tenth of the range, here 10. The eleventh call starts from 100 and gives 10,
// not 0, so a wrap lands one step above the bottom.
TEST(ProgressDecisions, StepsATenthAndWrapsFromTheTop) {
  std::vector<double> values;
  double v = 0;
  for (int i = 0; i < 11; ++i) values.push_back(v = NextProgressValue(v, 0, 100));
  EXPECT_EQ(values, (std::vector<double>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 10}));
  EXPECT_EQ(NextProgressValue(95, 0, 100), 10);  // 95 + 10 would pass the top
}

// The results mark the edges of a busy period: start is true only for 0 to 1, and finish only for
// 1 to 0. The inner pair, 1 to 2 and back, returns false, so a caller can show and hide on true
// alone.
TEST(ProgressDecisions, CountNeverWrapsBelowZero) {
  OperationCount c;
  EXPECT_FALSE(c.finish());  // a finish at 0 stays at 0 and ends nothing
  EXPECT_EQ(c.count(), 0u);
  EXPECT_TRUE(c.start());
  EXPECT_FALSE(c.start());
  EXPECT_FALSE(c.finish());
  EXPECT_TRUE(c.finish());
  EXPECT_EQ(c.count(), 0u);
}

class WindowBehaviourTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    window = std::make_unique<QMainWindow>();
    window->setCentralWidget(new QWidget);
    window->resize(900, 600);
    fullscreen = new QAction("Enter Full Screen", window.get());
    app().workspace().useWindow(window.get());
    app().mainMenu().useFullscreenItem(fullscreen);
    app().windowBehaviour().install(window.get());
  }
  // The hook is cleared because a test's lambda may hold a reference to a local that is gone by
  // now. The window goes before the base class takes down the rest of the environment.
  void TearDown() override {
    app().terminateHook = nullptr;
    app().chatPanel().usePanel(nullptr);
    window.reset();
    ShellTest::TearDown();
  }
  std::unique_ptr<QMainWindow> window;
  // Owned by the window as its QObject parent, so it must not be deleted here.
  QAction* fullscreen = nullptr;
};

TEST_F(WindowBehaviourTest, TwoOverlappingOperationsKeepTheBarRunningUntilBothFinish) {
  QProgressBar* bar = app().toolbar().progressIndicator();
  ASSERT_TRUE(bar);
  // A child widget counts as visible only inside a shown window, so the window is shown first. The
  // next check then really tells that the bar itself is hidden.
  window->show();
  EXPECT_FALSE(bar->isVisible());
  RDCWindowDelegate* d = app().windowBehaviour().rdcWindowDelegate();
  d->rdcWindowStartsOperation(nullptr);
  d->rdcWindowStartsOperation(nullptr);
  EXPECT_TRUE(bar->isVisible());
  // The value moves only while events are processed, and WaitFor gives the stepping time to
  // happen.
  ASSERT_TRUE(WaitFor([&] { return bar->value() >= 20; }));
  SaveScreenshot(window.get(), "progress_running");
  d->rdcWindowFinishedOperation(nullptr);
  EXPECT_TRUE(bar->isVisible());
  // One of two operations is still open (count 2 to 1), so the timer must exist and still be
  // running.
  EXPECT_TRUE(app().lifecycle().progressTimer() && app().lifecycle().progressTimer()->isActive());
  d->rdcWindowFinishedOperation(nullptr);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(app().lifecycle().progressTimer());
  EXPECT_EQ(st().progressRequestsCount, 0u);
  // An unexpected extra finish leaves everything idle.
  d->rdcWindowFinishedOperation(nullptr);
  EXPECT_EQ(st().progressRequestsCount, 0u);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(app().lifecycle().progressTimer());
}

TEST_F(WindowBehaviourTest, FullScreenRetitlesTheEntryAndStoresTheDefault) {
  window->show();
  window->showFullScreen();
  // The change of window state may arrive after the call returns, so the title is awaited before
  // the stored default is read.
  ASSERT_TRUE(WaitFor([&] { return fullscreen->text().toStdString() == L("IDS_MENU_FULLSCREEN_EXIT"); }));
  EXPECT_TRUE(services->defaults->boolForKey("FullScreen"));
  window->showNormal();
  ASSERT_TRUE(WaitFor([&] { return fullscreen->text().toStdString() == L("IDS_MENU_FULLSCREEN_ENTER"); }));
  // Leaving full screen must write an explicit false, so the presence of the key is checked apart
  // from its value.
  EXPECT_TRUE(services->defaults->hasStoredValue("FullScreen"));
  EXPECT_FALSE(services->defaults->boolForKey("FullScreen"));
}

TEST_F(WindowBehaviourTest, ResizeBurstFitsTheToolbarEachTimeAndSettlesOnce) {
  auto* bar = new QToolBar;
  window->addToolBar(bar);
  app().workspacePresenter().buildToolbarItems(bar);
  window->show();
  // The chat is laid out again when the resizing settles: count the panel's layouts.
  struct CountingPanel : VNChatViewPanel {
    using VNChatViewPanel::VNChatViewPanel;
    int measured = 0;
    void updateChatLayout() override {
      ++measured;
      VNChatViewPanel::updateChatLayout();
    }
  };
  QWidget page;
  auto* panel = new CountingPanel(&page, {});
  app().chatPanel().usePanel(panel);
  // A reference, so it follows the panel's counter as it grows.
  const int& settled = panel->measured;
  // Every toolbar pass makes a new arrange menu: count them.
  std::set<QMenu*> menus;
  // The widths run 800, 820, 840, 860, 880, each different from the one before and from the
  // starting 900, so every pass is a real resize. No event loop is run in between, so the menu has
  // to be replaced within the resize call itself. The menu pointers are only compared, never
  // followed.
  for (int i = 0; i < 5; ++i) {
    window->resize(800 + 20 * i, 600);
    menus.insert(app().toolbar().splitModeButton()->property("vnMenu").value<QMenu*>());
  }
  EXPECT_EQ(menus.size(), 5u);
  EXPECT_EQ(settled, 0);
  ASSERT_TRUE(WaitFor([&] { return settled > 0; }));
  // One settling may lay the chat out more than once, so the count reached is kept and only has to
  // stay the same for another 250 ms.
  const int once = settled;
  SpinFor(250);
  EXPECT_EQ(settled, once);
}

TEST_F(WindowBehaviourTest, CloseButtonAsksForTerminationAndLeavesTheWindowOpen) {
  int asked = 0;
  app().terminateHook = [&] { ++asked; };
  window->show();
  // QWidget::close returns false when the close event is ignored, which is what keeps the window
  // open.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(WaitFor([&] { return asked == 1; }));
  EXPECT_TRUE(window->isVisible());
  // The frame is saved all the same (the window's own close never comes).
  EXPECT_FALSE(services->defaults->stringForKey("MainWindow-Operator").isEmpty());
}

}  // namespace
}  // namespace vn::test
