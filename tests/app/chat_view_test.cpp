// The chat view, its cells and the chat panel on the offscreen platform, found by
// objectName: cell colours and radii, instruction collapse and expand, the context menu's
// validation and copies, the delete alert and "DeleteMsgWithoutAlert", sending from the
// message field; screenshots of a chat with every row kind.
#include "app/views/VNChatView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QVBoxLayout>

#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/shell/ChatPanelController.h"
#include "app/views/VNChatViewPanel.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/WorkspacePresenter.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "platform/ui/UserDefaults.h"
#include "tests/app/AppTestEnv.h"
#include "tests/app/ChatTestItems.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestShell.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

// A widget that painted nothing gives a picture of one colour, so a blank screenshot fails the
// test.
void Shot(QWidget* w, const QString& name) { EXPECT_TRUE(HasMoreThanOneColour(SaveScreenshot(w, name))) << name.toStdString(); }


// Takes the place of the real alert. It records what would be shown and keeps the answer callback
// without calling it, so a test can look at the state before the user answers and then choose the
// answer itself.
class FakePresenter : public VNChatAlertPresenter {
 public:
  void present(QWidget*, const Alert& a, std::function<void(int, bool)> d) override {
    alerts.push_back(a);
    done = std::move(d);
  }
  std::vector<Alert> alerts;
  // Takes the button's code and whether the suppression box is ticked. The tests use 1000 for the
  // first button, Delete, and 1001 for the second, Cancel. It is empty until an alert is
  // presented, and each new alert replaces it.
  std::function<void(int, bool)> done;
};

class ChatViewTest : public AppTest {
 protected:
  // Joins the view to test doubles: defaults in a temporary file, a pasteboard in memory, the
  // recording presenter and a deletion callback that only notes the ids. The window owns the view,
  // so the raw pointer is never deleted here.
  void SetUp() override {
    AppTest::SetUp();
    session->userId = "op1";
    session->userNames = {{"op1", "Me"}, {"5", "Bob"}};
    view = new VNChatView(&window);
    window.resize(368, 600);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(view);
    defaults = platform::ui::UserDefaults::Create((home / "defaults.ini").string());
    view->setUserDefaults(defaults);
    view->setPasteboard(pasteboard);
    view->setAlertPresenter(presenter);
    view->setDeleteMessages([this](const std::vector<std::string>& ids) { deleted.push_back(ids); });
  }

  // Eight items, so the view shows nine rows with the spacer. Row 1 is the greeting, row 2 the
  // date, and rows 3 and 4 are the client's and the operator's messages.
  std::vector<VNChatItemPtr> EveryKind() {
    auto instruction = std::make_shared<VNChatItemInstruction>("7", "5", "op1", kT, std::nullopt, "view");
    return {std::make_shared<VNChatItemGreeting>(nullptr, kT),
            std::make_shared<VNChatItemDate>(kT),
            Msg("1", "5", "Hello, my screen is frozen."),
            Msg("2", "op1", "Let me look at it. https://example.com/help"),
            std::make_shared<VNChatItemBotMessage>("3", "5", "op1", kT, "I am the <b>assistant</b>.", std::nullopt),
            std::make_shared<VNChatItemInfo>("4", "service", kT),
            std::make_shared<VNChatItemConnection>("5", "rc_connect", "n", "p", kT),
            instruction};
  }

  // Declared first and therefore destroyed last, after the window and the defaults whose file lies
  // in it.
  TempDir home;
  QWidget window;
  VNChatView* view = nullptr;
  std::shared_ptr<platform::ui::UserDefaults> defaults;
  std::shared_ptr<platform::pasteboard::MemoryPasteboard> pasteboard = platform::pasteboard::CreateMemoryPasteboard();
  std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>();
  std::vector<std::vector<std::string>> deleted;
};

TEST_F(ChatViewTest, CellLooksByObjectName) {
  std::unique_ptr<VNChatCellView> bot(VNChatMakeCell("ChatMessage"));
  bot->setObjectValue(std::make_shared<VNChatItemBotMessage>("3", "5", "op1", kT, "hi", std::nullopt));
  // This pointer is used again after the cell is given another item, so the cell has to keep its
  // subviews and only restyle them.
  auto* container = Find(bot.get(), "messageContainerView");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->property("cornerRadius").toDouble(), 8.0);
  // The bubble has the colour of the bot's name at a tenth of its opacity.
  EXPECT_EQ(container->property("backgroundColor").value<QColor>(), VNColor::colorWithInt(0x27C1B6, 0.1));
  EXPECT_EQ(Find(bot.get(), "nameTextField")->property("textColor").value<QColor>(), VNColor::colorWithInt(0x27C1B6));
  // The same cell showing a plain message loses the bubble.
  bot->setObjectValue(Msg("1", "5", "plain"));
  // An invalid variant means the property is gone altogether. A cell reused for a plain message
  // must not keep the colour of the bot message it showed before.
  EXPECT_FALSE(container->property("backgroundColor").isValid());
  EXPECT_EQ(Find(bot.get(), "nameTextField")->property("textColor").value<QColor>(), VNColor::colorWithInt(0x2E2F30));

  std::unique_ptr<VNChatCellView> info(VNChatMakeCell("ChatInfo"));
  // The first pair spells out its type because the list's element type is deduced from it; the
  // second, in bare braces, is converted to that type. One cell shows both items in turn, so the
  // second pass also checks that the colour is replaced.
  for (auto [item, colour] : {std::pair<VNChatItemPtr, uint32_t>{std::make_shared<VNChatItemConnection>("5", "rc_connect", "n", "p", kT), 0xE3F7F6},
                              {std::make_shared<VNChatItemInfo>("4", "service", kT), 0xF1F3F4}}) {
    info->setObjectValue(item);
    auto* bg = Find(info.get(), "backgroundView");
    EXPECT_EQ(bg->property("backgroundColor").value<QColor>(), VNColor::colorWithInt(colour));
    EXPECT_EQ(bg->property("cornerRadius").toDouble(), 6.0);
  }

  std::unique_ptr<VNChatCellView> cell(VNChatMakeCell("ChatInstruction"));
  // Both types go through the same cell. The first pass leaves it expanded, so the second also
  // checks that a new, collapsed item closes it again.
  for (auto [type, accent] : {std::pair<const char*, uint32_t>{"view", 0xFA5F55}, {"control", 0x1C88FF}}) {
    auto item = std::make_shared<VNChatItemInstruction>("7", "5", "op1", kT, std::nullopt, type);
    cell->setObjectValue(item);
    EXPECT_EQ(Find(cell.get(), "instructionInfoTextField")->property("textColor").value<QColor>(),
              VNColor::colorWithInt(accent))
        << type;
    // Collapsed: details hidden, one line; expanded through the disclosure button.
    EXPECT_FALSE(cell->property("expanded").toBool());
    EXPECT_EQ(cell->property("messageTrailingConstraint").toInt(), -42);
    EXPECT_TRUE(Find(cell.get(), "instructionDetails")->isHidden());
    // The measurement gets only the item and a width, not this cell. The expanded state must
    // therefore live in the item, or the row would keep its collapsed height after the click.
    const double collapsed = VNChatView::measure(item, 360);
    Find<QPushButton>(cell.get(), "disclosureButton")->click();
    EXPECT_TRUE(item->isExpanded());
    // Opening moves the trailing constraint from -42 to -12, which gives the message 30 more units
    // of width.
    EXPECT_EQ(cell->property("messageTrailingConstraint").toInt(), -12);
    EXPECT_FALSE(Find(cell.get(), "instructionDetails")->isHidden());
    EXPECT_GT(VNChatView::measure(item, 360), collapsed);
  }
}

TEST_F(ChatViewTest, RowsHeightsAndScreenshot) {
  view->setMessages(EveryKind());
  window.show();
  // Row heights depend on the viewport's width, so nothing is checked before the window has been
  // laid out.
  ASSERT_TRUE(WaitFor([&] { return view->viewport()->width() > 0; }));
  EXPECT_EQ(view->model()->rowCount(), 9);
  // A short chat sits at the bottom: the spacer takes the rest of the visible height.
  double rows = 0;
  for (int r = 1; r < 9; ++r) rows += view->rowHeight(r);
  // The same rule as VNChatFreeSpace: visible height less the rows less 1, but never under 0.1.
  // The rows are summed from 1 so that the spacer does not count itself.
  EXPECT_NEAR(view->rowHeight(0), std::max(view->viewport()->height() - rows - 1, 0.1), 0.01);
  EXPECT_EQ(view->heights().width(), static_cast<uint64_t>(view->viewport()->width()));
  // Selects the client's and the operator's messages so that the picture shows selected rows too.
  view->selectRows({3, 4});
  Shot(view, "chat_every_row_kind");
}

TEST_F(ChatViewTest, CommandsCopiesAndDeletion) {
  auto mine1 = Msg("1", "op1", "one"), mine2 = Msg("2", "op1", "two"), theirs = Msg("3", "5", "three");
  view->setMessages({mine1, mine2, theirs});
  window.show();
  view->selectAllRows();
  // Row 0, the spacer, is left out although everything was selected.
  EXPECT_EQ(view->selectedRows(), (std::set<int>{1, 2, 3}));
  view->copy();
  EXPECT_EQ(pasteboard->Peek().text, *mine1->textForClipboard() + "\n" + *mine2->textForClipboard() + "\n" +
                                         *theirs->textForClipboard() + "\n");
  // The client's message in the selection disables deletion.
  QMenu* menu = view->menuForRow(-1);
  EXPECT_FALSE(view->deleteAction()->isEnabled());
  // A right click outside the selection targets that row alone.
  view->selectRows({1});
  view->menuForRow(3);
  // The copy takes no row. It uses the one last given to menuForRow, here row 3, although row 1 is
  // the selected one.
  view->copyMessageBody();
  EXPECT_EQ(pasteboard->Peek().text, "three");
  // Equal pointers show that the menu is reused, and the count of four that asking for it again
  // adds no entries.
  EXPECT_EQ(view->menuForRow(2), menu);  // built once
  EXPECT_EQ(menu->actions().size(), 4);
  EXPECT_EQ(view->deleteAction()->text().toStdString(), L("IDS_CHAT_DELETE_MY_MSG"));
  view->menuForRow(-1);
  view->selectRows({1, 2});
  // Title and enabled state are worked out when the menu is asked for, so it is requested again
  // after the selection changes. Two own messages then give the plural title.
  view->menuForRow(-1);
  EXPECT_EQ(view->deleteAction()->text().toStdString(), L("IDS_CHAT_DELETE_MY_MSGS"));
  EXPECT_TRUE(view->deleteAction()->isEnabled());

  // The alert: texts from the Localizer, Cancel does nothing.
  view->deleteSelected();
  ASSERT_EQ(presenter->alerts.size(), 1u);
  // A reference into the presenter's list, good only until the next alert is added; the later
  // checks read the presenter afresh.
  const auto& alert = presenter->alerts[0];
  // Title and explanation joined by a line break must give back the localized text, which shows
  // that nothing was lost in splitting it.
  EXPECT_EQ(alert.messageText.toStdString() + "\n" + alert.informativeText.toStdString(), L("IDS_DELETE_MSG_N"));
  EXPECT_EQ(alert.buttons, (QStringList{"Delete", "Cancel"}));
  EXPECT_TRUE(alert.showsSuppressionButton);
  // Cancel with the box ticked: neither the deletion nor the choice to skip later alerts may take
  // effect.
  presenter->done(1001, true);
  EXPECT_TRUE(deleted.empty());
  EXPECT_FALSE(defaults->hasStoredValue("DeleteMsgWithoutAlert"));
  // Delete with the box ticked: sent, and later deletions need no alert.
  view->deleteSelected();
  // This answers the second alert, whose callback has replaced the first one's.
  presenter->done(1000, true);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0], (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(defaults->boolForKey("DeleteMsgWithoutAlert"));
  view->selectRows({2});
  view->deleteSelected();
  // Still two alerts, so the third deletion went straight to the callback.
  EXPECT_EQ(presenter->alerts.size(), 2u);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[1], (std::vector<std::string>{"2"}));
}

TEST_F(ChatViewTest, PanelSendsFromTheField) {
  QWidget page;
  std::vector<std::string> sent;
  int layouts = 0;
  VNChatViewPanel::Actions actions;
  // Records the piece and answers true through the comma operator.
  actions.send = [&](const std::string& piece) { return sent.push_back(piece), true; };
  actions.updateChatLayout = [&] { ++layouts; };
  auto* panel = new VNChatViewPanel(&page, actions);
  page.resize(368, 500);
  page.show();
  auto* field = Find<VNTextField>(&page, "messageTextField");
  ASSERT_TRUE(field && Find(&page, "sendView") && Find(&page, "sendButton") && Find(&page, "chatView"));
  // The event is delivered directly to the field and handled before the call returns, so the test
  // needs no keyboard focus.
  auto key = [&](Qt::KeyboardModifiers m) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, m);
    QApplication::sendEvent(field, &press);
  };
  field->setPlainText("  hello");
  // Setting the text leaves the cursor at the start; without this move the line break would go in
  // front of the words.
  field->moveCursor(QTextCursor::End);
  key(Qt::ShiftModifier);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(field->toPlainText(), "  hello\n");
  // Return alone sends. The leading blanks and the trailing break are trimmed, and the field is
  // emptied afterwards.
  key(Qt::NoModifier);
  EXPECT_EQ(sent, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(field->toPlainText(), "");
  // Waits, because the layout request may come only once the event loop runs.
  EXPECT_TRUE(WaitFor([&] { return layouts > 0; }));
  // Past 20,480 units: five pieces go, the rest stays with a note.
  sent.clear();
  field->setPlainText(QString(30000, 'x'));
  panel->sendMessage();
  EXPECT_EQ(sent.size(), 5u);
  // 30,000 less five pieces of 4096 units leaves 9,520 in the field.
  EXPECT_EQ(field->toPlainText().size(), 9520);
  EXPECT_FALSE(panel->keptTextField()->isHidden());
  // Focus colours on the container's border.
  panel->textFieldDidBecomeFirstResponder(field);
  EXPECT_EQ(panel->sendView()->property("borderColor").value<QColor>(), VNColor::colorWithInt(0x606367));
  EXPECT_TRUE(panel->sendButton()->isEnabled());
  panel->textFieldDidResignFirstResponder(field);
  EXPECT_EQ(panel->sendView()->property("borderColor").value<QColor>(), VNColor::colorWithInt(0xDADCDF));
  EXPECT_FALSE(panel->sendButton()->isEnabled());
}

// The shell asks the panel to lay the chat out: the view keeps the size its page gives it,
// and a short chat stays at the bottom as the field grows line by line.
TEST_F(ChatViewTest, ChatLayoutFollowsTheGrowingField) {
  vn::test::TestShell shell(AppDelegate::Collaborators{});
  QWidget page;
  auto* panel = new VNChatViewPanel(&page, {});
  auto& d = *shell;
  d.chatPanel().usePanel(panel);
  page.resize(368, 500);
  page.show();
  auto* chat = panel->chatView();
  chat->setMessages({Msg("1", "5", "Hello"), Msg("2", "op1", "Hi, how can I help?")});
  // QRect::bottom() is the last row of pixels inside the rectangle, so 1 is added to compare it
  // with the viewport's height.
  auto lastRowBottom = [&] {
    return chat->visualRect(chat->model()->index(chat->model()->rowCount() - 1, 0)).bottom() + 1;
  };
  auto atBottom = [&] { return std::abs(lastRowBottom() - chat->viewport()->height()) <= 1; };
  ASSERT_TRUE(WaitFor(atBottom)) << lastRowBottom() << " in " << chat->viewport()->height();

  const QRect placed = chat->geometry();
  // A layout request with nothing changed must leave the view's geometry as it was.
  d.workspacePresenter().updateChatLayout();
  EXPECT_EQ(chat->geometry(), placed);
  EXPECT_TRUE(atBottom());

  // Four more lines: the field grows, the chat view gives up the room, the rows follow.
  panel->messageTextField()->setPlainText("one\ntwo\nthree\nfour\nfive");
  // Both conditions have to hold at the same moment: the view has become shorter and the last row
  // has moved to its new lower edge.
  EXPECT_TRUE(WaitFor([&] { return chat->height() < placed.height() && atBottom(); }))
      << chat->height() << " " << lastRowBottom() << " in " << chat->viewport()->height();
  // The page was declared after the shell and is destroyed first, together with the panel, so the
  // shell has to let go of the panel before that.
  d.chatPanel().usePanel(nullptr);
}

TEST_F(ChatViewTest, ChatToggleIsStoredAndTheMarkerDropped) {
  // Keeps the stored setting inside the test's own directory. It is declared before the shell and
  // so outlasts it.
  ScopedEnv config("VN_CONFIG_HOME", home.path().string());
  vn::test::TestShell shell(AppDelegate::Collaborators{});
  auto& d = *shell;
  QPushButton button;
  button.setCheckable(true);
  d.toolbar().useChatSwitch(&button);
  // The test supplies its own button, so it also makes the connection through which a click
  // reaches the toolbar.
  QObject::connect(&button, &QPushButton::clicked, [&d] { d.toolbar().switchChat(); });
  // The image name starts with the "_2" ending; the first click has to remove it as well as store
  // the switch as 1. The second click stores 0.
  button.setProperty("imageName", "button_chat_unchecked_2");
  d.toolbar().clickChatSwitch();
  EXPECT_EQ(platform::ui::UserDefaults::Shared()->integerForKey("ChatEnabled"), 1);
  EXPECT_EQ(button.property("imageName").toString(), "button_chat_unchecked");
  d.toolbar().clickChatSwitch();
  EXPECT_EQ(platform::ui::UserDefaults::Shared()->integerForKey("ChatEnabled"), 0);
  // The button is destroyed before the shell, so the toolbar must give it up first.
  d.toolbar().useChatSwitch(nullptr);
}

}  // namespace
}  // namespace vn::test
