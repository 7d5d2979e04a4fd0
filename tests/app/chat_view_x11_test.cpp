// The chat view and the wizard's link button on a real X server (the private Xvfb), driven by
// the real pointer and keyboard through XTest, with xclip as the other program reading the
// X clipboard: a drag selects rows, Ctrl+C puts the message on the clipboard, the context
// menu deletes an own message through the delete alert, the copied customer link.
#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/QuickConnectViews.h"
#include "app/views/VNChatView.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/UserDefaults.h"
#include "tests/app/X11InputTest.h"
#include "tests/support/TempDir.h"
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

}  // namespace
}  // namespace vn::test
