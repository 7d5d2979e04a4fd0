// The chat view and the wizard's link button on a real X server (the private Xvfb), driven by
// the real pointer and keyboard through XTest, with xclip as the other program reading the
// X clipboard: a drag selects rows, Ctrl+C puts the message on the clipboard, the context
// menu deletes an own message through the delete alert, the copied customer link. The chat
// view also where the program shows it, on the main window's "Ready" page below the toolbar
// and the chat header: each row drawn where clicks, selection and the context menu find it.
#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QStackedWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppDelegate.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/ChatPanelController.h"
#include "app/views/QuickConnectViews.h"
#include "app/views/VNChatViewPanel.h"
#include "app/views/VNChatView.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/UserDefaults.h"
#include "tests/app/X11InputTest.h"
#include "tests/support/FakeShellServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestShell.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

// Key symbols (X11/keysymdef.h).
constexpr unsigned long kControl = 0xffe3, kLetterC = 0x63;
constexpr uint64_t kT = 1700000000;

class ChatViewX11 : public X11InputTest {
 protected:
  void SetUp() override {
    X11InputTest::SetUp();
    session->userId = "op1";
    session->userNames = {{"op1", "Me"}, {"5", "Bob"}};
  }
  // What another program reads from the X clipboard (the event loop serves it meanwhile).
  static std::string ReadClipboard() {
    QProcess xclip;
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    if (!xclip.waitForStarted(10000)) return "<xclip did not start>";
    if (!WaitFor([&] { return xclip.state() == QProcess::NotRunning; })) return "<xclip did not finish>";
    return xclip.readAllStandardOutput().toStdString();
  }
};

std::shared_ptr<VNChatItemMessage> Msg(const std::string& id, const std::string& author, const std::string& text) {
  return std::make_shared<VNChatItemMessage>(id, std::string("5"), author, kT, text, std::nullopt);
}

TEST_F(ChatViewX11, PointerSelectsCopiesAndDeletesThroughTheMenuAndAlert) {
  TempDir home;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new VNChatView(&window);
  layout->addWidget(view);
  view->setPasteboard(platform::pasteboard::SystemPasteboard());
  view->setUserDefaults(platform::ui::UserDefaults::Create((home / "defaults.ini").string()));
  std::vector<std::vector<std::string>> deleted;
  view->setDeleteMessages([&](const std::vector<std::string>& ids) { deleted.push_back(ids); });
  view->setMessages({Msg("1", "5", "Hello, my screen is frozen."), Msg("2", "op1", "Let me look at it."),
                     Msg("3", "5", "Thank you."), Msg("4", "op1", "Please restart the program.")});
  Show(window, {368, 600});
  auto rowCentre = [&](int row) {
    return view->viewport()->mapToGlobal(view->visualRect(view->chatModel()->index(row)).center());
  };

  // A drag from the first message to the third selects the three rows.
  Move(rowCentre(1));
  SpinFor(20);
  Button(true);
  for (int row : {2, 3}) {
    Move(rowCentre(row));
    SpinFor(30);
  }
  Button(false);
  ASSERT_TRUE(WaitFor([&] { return view->selectedRows() == std::set<int>{1, 2, 3}; }))
      << ::testing::PrintToString(view->selectedRows());
  SpinFor(100);
  SaveScreenshot(&window, "chat_drag_selection_x11");

  // A plain click clears the selection; a short drag inside one row selects that message,
  // and Ctrl+C puts its text where xclip reads it.
  Click(rowCentre(2));
  ASSERT_TRUE(WaitFor([&] { return view->selectedRows().empty(); }));
  Move(rowCentre(2));
  Button(true);
  Move(rowCentre(2) + QPoint(0, 6));
  SpinFor(30);
  Button(false);
  ASSERT_TRUE(WaitFor([&] { return view->selectedRows() == std::set<int>{2}; }))
      << ::testing::PrintToString(view->selectedRows());
  Key(kControl, true);
  Key(kLetterC, true);
  Key(kLetterC, false);
  Key(kControl, false);
  const std::string expected = VNChatCopyText({view->chatModel()->item(2)});
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(WaitFor([&] { return ReadClipboard() == expected; })) << ReadClipboard();

  // The context menu of an own message; its delete entry asks first.
  Click(rowCentre(4), 3);
  QMenu* menu = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
  ASSERT_TRUE(view->deleteAction()->isEnabled());
  SpinFor(100);
  EXPECT_TRUE(HasMoreThanOneColour(SaveScreenshot(menu, "chat_context_menu")));
  Click(menu->mapToGlobal(menu->actionGeometry(view->deleteAction()).center()));
  QMessageBox* alert = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    alert = window.findChild<QMessageBox*>("deleteAlert");
    return alert && alert->isVisible() && alert->windowHandle() && alert->windowHandle()->isExposed();
  }));
  SpinFor(150);
  EXPECT_TRUE(HasMoreThanOneColour(SaveScreenshot(alert, "chat_delete_alert")));
  EXPECT_TRUE(deleted.empty()) << "nothing goes before the answer";
  QAbstractButton* confirm = nullptr;
  for (QAbstractButton* b : alert->buttons())
    if (b->text() == Localizer::text("IDS_CHAT_DELETE")) confirm = b;
  ASSERT_NE(confirm, nullptr);
  Click(confirm->mapToGlobal(confirm->rect().center()));
  ASSERT_TRUE(WaitFor([&] { return !deleted.empty(); }));
  EXPECT_EQ(deleted, (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(ChatViewX11, CopiedCustomerLinkReachesTheClipboard) {
  QuickConnectActions actions;
  actions.operatorToken = [] { return std::string("op"); };
  actions.clientId = [] { return 7; };
  actions.pasteboard = platform::pasteboard::SystemPasteboard();
  QuickConnectViewController screen(actions);
  const QString link = "https://my.veltrane.net/builds/?token=cust-7";
  screen.setUrl(link);
  Show(screen, {700, 600});
  auto* button = screen.findChild<QPushButton*>("linkButton");
  ASSERT_NE(button, nullptr);
  Click(button->mapToGlobal(button->rect().center()));
  ASSERT_TRUE(WaitFor([&] { return button->text() == Localizer::text("IDS_QCW_COPIED"); }));
  EXPECT_TRUE(WaitFor([&] { return ReadClipboard() == link.toStdString(); })) << ReadClipboard();
}

// The chat view on the "Ready" page of the real main window, some 100 px below the window's
// top and beside nothing at its left: the rows as the program places them.
class ChatInMainWindowX11 : public ChatViewX11 {
 protected:
  void SetUp() override {
    ChatViewX11::SetUp();
    if (IsSkipped()) return;
    services_ = std::make_shared<FakeShellServices>();
    defaults_ = platform::ui::UserDefaults::Create((home_ / "defaults.ini").string());
    defaults_->setObject("FirstRun", false);
    defaults_->setObject("ChatEnabled", 1);
    auto& a = shell_.make({.userDefaults = defaults_});
    services_->installInto(a.services());
    a.buildMainWindow();
    a.tuneControls();
    a.status().setStatus("idle");
    a.reloadLayout();
    Show(*a.mainWindow(), {1000, 700});
    view = a.chatPanel().panel()->chatView();
  }
  void TearDown() override {
    shell_.reset();  // with the main window it made
    services_.reset();
    ChatViewX11::TearDown();
  }

  QRect GlobalRow(int row) const {
    const QRect r = view->visualRect(view->chatModel()->index(row));
    return QRect(view->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  // Pixels of text (dark) in a rectangle of the screen as it is shown.
  static int Ink(const QRect& global) {
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), global.width(),
                                                                    global.height()).toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() < 0x90 && c.green() < 0x90 && c.blue() < 0x90) ++n;
      }
    return n;
  }
  static uint32_t PixelAt(const QPoint& global) {
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
    return img.isNull() ? 0 : (img.pixel(0, 0) & 0xFFFFFF);
  }

  VNChatView* view = nullptr;

 protected:
  TempDir home_;
  std::shared_ptr<platform::ui::UserDefaults> defaults_;
  std::shared_ptr<FakeShellServices> services_;
  vn::test::TestShell shell_;
};

TEST_F(ChatInMainWindowX11, RowsAreDrawnWhereThePointerFindsThem) {
  // Row 1 the day, then the customer's and the operator's messages by turns.
  view->setMessages({std::make_shared<VNChatItemDate>(kT), Msg("1", "5", "Hello, my screen is frozen."),
                     Msg("2", "op1", "Let me look at it."), Msg("3", "5", "Thank you."),
                     Msg("4", "op1", "Please restart the program.")});
  ASSERT_TRUE(WaitFor([&] { return GlobalRow(5).bottom() <= view->viewport()->mapToGlobal(QPoint(0, view->viewport()->height())).y(); }));
  SpinFor(150);
  ASSERT_GT(view->mapTo(view->window(), QPoint(0, 0)).y(), 60) << "the view lies below the toolbar and header";

  // The date row has the height of its line, and every row's text lies inside its row:
  // the free space above the first row is blank.
  EXPECT_GE(GlobalRow(1).height(), 16);
  EXPECT_EQ(Ink(GlobalRow(0)), 0) << "text drawn above its rows";
  for (int row = 1; row <= 5; ++row) EXPECT_GT(Ink(GlobalRow(row)), 20) << "row " << row;

  // The context menu at the operator's own message offers its deletion, at the customer's
  // message below it not.
  struct Case {
    int row;
    bool deletable;
  };
  for (const Case& c : {Case{3, true}, Case{4, false}, Case{5, true}, Case{2, false}}) {
    Click(GlobalRow(c.row).center(), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
    EXPECT_EQ(view->deleteAction()->isEnabled(), c.deletable) << "row " << c.row;
    menu->close();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activePopupWidget() == nullptr; }));
  }

  // A drag from the first message to the second selects those two; the selection's band
  // lies under their text and no further.
  Move(GlobalRow(2).center());
  SpinFor(20);
  Button(true);
  Move(GlobalRow(3).center());
  SpinFor(30);
  Button(false);
  ASSERT_TRUE(WaitFor([&] { return view->selectedRows() == std::set<int>{2, 3}; }))
      << ::testing::PrintToString(view->selectedRows());
  SpinFor(100);
  const uint32_t band = 0xE3E6E8;
  for (int row : {2, 3}) {
    EXPECT_EQ(PixelAt(GlobalRow(row).topLeft() + QPoint(2, 2)), band) << "row " << row;
    EXPECT_GT(Ink(GlobalRow(row)), 20) << "row " << row;
  }
  for (int row : {1, 4}) EXPECT_NE(PixelAt(GlobalRow(row).topLeft() + QPoint(2, 2)), band) << "row " << row;
  SaveScreenshot(shell_->mainWindow(), "chat_in_main_window_x11");
}

}  // namespace
}  // namespace vn::test
