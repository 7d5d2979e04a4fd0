// Selector menus and the file-transfer hint on a real X server, driven by the real
// pointer (XTest): a click on a computer entry with a monitors submenu, the highlight that
// follows the pointer, and the hint: clicks beside its dialog reach the content, and a quick
// first click on its Close closes it, even when the dialog moves before the release.
#include <QCheckBox>
#include <QCursor>
#include <QWindow>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>

#include "app/views/FileTransferHint.h"
#include "app/views/Selector.h"
#include "app/shell/WorkspaceController.h"
#include "platform/x11/EventSink.h"
#include "tests/app/ShellTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

// Qt's xcb platform opens a session-bus connection for menus and check boxes whose buffer
// libdbus keeps until exit; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace vn::test {
namespace {

using namespace vn::app;

class ToolbarX11Test : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    pointer = platform::x11::CreateXTestSink();
    ASSERT_TRUE(pointer);
  }
  void MoveTo(QPoint p) {
    pointer->MoveTo(p.x(), p.y());
    pointer->Flush();
    WaitFor([&] { return QCursor::pos() == p; }, 2000);
    SpinFor(50);
  }
  void Click(QPoint p) {
    MoveTo(p);
    pointer->Button(1, true);
    pointer->Flush();
    SpinFor(30);
    pointer->Button(1, false);
    pointer->Flush();
  }
  std::shared_ptr<platform::x11::EventSink> pointer;
};

TEST_F(ToolbarX11Test, ClickOnAComputerWithMonitorsSelectsItAndClosesTheMenus) {
  auto n1 = AddComputer("u1", "n1", {0, 1});
  auto n2 = AddComputer("u1", "n2", {0}, "Laptop", "Linux 5");
  VNSelectorMenu menu;
  auto* e1 = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithNode(*n1), &menu);
  auto* e2 = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithNode(*n2), &menu);
  auto* monitors = new VNSelectorMenu(&menu);
  for (auto& m : n1->monitors()) monitors->addAction(new VNCustomMenuItem(VNCustomMenuItemViewController::initWithMonitor(*m), monitors));
  e1->setMenu(monitors);
  e1->itemView()->setExpandable(true);
  e1->itemView()->setChecked(true);
  menu.addAction(e1);
  menu.addAction(e2);
  int picked = 0;
  QObject::connect(e1, &QAction::triggered, [&] { ++picked; });
  // The pointer starts away from where the menu opens: a program run before may have left
  // it on the entry (Qt then opens no submenu for that entry on hover).
  MoveTo(QPoint(5, 5));
  menu.popup(QPoint(200, 200));
  ASSERT_TRUE(WaitFor([&] { return menu.isVisible(); }));

  // Hovering: the entry under the pointer only.
  const QPoint c1 = menu.mapToGlobal(menu.actionGeometry(e1).center());
  const QPoint c2 = menu.mapToGlobal(menu.actionGeometry(e2).center());
  MoveTo(c2);
  EXPECT_TRUE(WaitFor([&] { return e2->itemView()->highlighted(); }));
  EXPECT_FALSE(e1->itemView()->highlighted());
  MoveTo(c1);
  EXPECT_TRUE(WaitFor([&] { return e1->itemView()->highlighted() && !e2->itemView()->highlighted(); }));
  // The monitors submenu opens on hover; both menus are on screen.
  EXPECT_TRUE(WaitFor([&] { return monitors->isVisible(); }));
  SaveScreenshot(&menu, "selector_menus_open");
  SaveScreenshot(monitors, "selector_monitors_menu_open");

  Click(c1);
  EXPECT_TRUE(WaitFor([&] { return picked == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !menu.isVisible() && !monitors->isVisible(); }));
  EXPECT_EQ(picked, 1);
}

TEST_F(ToolbarX11Test, ContentStaysClickableAndTheFirstClickOnCloseCloses) {
  QMainWindow window;
  auto* content = new QWidget;
  auto* below = new QPushButton("below", content);
  below->setGeometry(420, 260, 120, 40);
  window.setCentralWidget(content);
  window.resize(800, 500);
  window.move(0, 0);
  window.show();
  ASSERT_TRUE(WaitFor([&] { return window.isVisible() && window.windowHandle()->isExposed(); }));
  app().workspace().useWindow(&window);
  app().workspace().showFileTransferHintAtLayoutPosition();
  QPointer<FileTransferHintWC> hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  ASSERT_TRUE(WaitFor([&] { return hint->fileTransferHintDialogView()->isVisible(); }));
  SpinFor(200);
  int clicked = 0;
  QObject::connect(below, &QPushButton::clicked, [&] { ++clicked; });
  Click(below->mapToGlobal(below->rect().center()));
  EXPECT_TRUE(WaitFor([&] { return clicked == 1; }));

  QCheckBox* box = hint->dontRemindCheckbox();
  Click(box->mapToGlobal(QPoint(8, box->height() / 2)));
  EXPECT_TRUE(WaitFor([&] { return box->isChecked(); }));
  box->setChecked(false);
  SaveScreenshot(&window, "file_transfer_hint_x11");

  // The press on Close, then the window moves (a layout pass places the dialog anew) before
  // the release: one click, and the hint is closed.
  QPushButton* close = hint->confirmButton();
  MoveTo(close->mapToGlobal(close->rect().center()));
  pointer->Button(1, true);
  pointer->Flush();
  SpinFor(30);
  window.move(60, 60);
  hint->setOrigin(QPoint(200, 200));
  SpinFor(100);
  pointer->Button(1, false);
  pointer->Flush();
  EXPECT_TRUE(WaitFor([&] { return hint && !hint->isVisible(); }));
  EXPECT_TRUE(WaitFor([&] { return hint && !hint->fileTransferHintDialogView()->isVisible(); }));
  EXPECT_FALSE(services->defaults->hasStoredValue("DontRemindFileTransfer"));
  delete hint.data();
}

}  // namespace
}  // namespace vn::test
