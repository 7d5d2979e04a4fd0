// The shell's start-up against the stand-in relay hub and chat server: a launch link given
// as the program's argument logs in to the hub and the chat and the status pages move from
// Loading to Ready; the chat server going away shows the offline page and Retry replays the
// link; quitting tears everything down and leaves no thread of ours behind. On the Ready
// page the chat panel sends a long text in pieces the server decodes whole, shows the
// messages made of them and deletes one. Every test runs in a process of its own (ctest):
// the session and the hub are process-wide.
#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/AppDelegate.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/StatusPagesController.h"
#include "app/SessionInfo.h"
#include "app/views/Controls.h"
#include "app/views/VNChatView.h"
#include "app/views/VNChatViewPanel.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/LifecyclePresenter.h"
#include "app/shell/WorkspacePresenter.h"
#include "chat/Session.h"
#include "chat/UiBridge.h"
#include "hubmodule/hub/JsonText.h"
#include "platform/ui/UserDefaults.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/ChatPeers.h"
#include "tests/support/TestShell.h"
#include "tests/support/Wait.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

using namespace kelmark::vn2;

namespace {

Json::Value J(const char* text) {
  Json::Value v;
  EXPECT_TRUE(hubmodule::json::Parse(text, v)) << text;
  return v;
}

// Threads that outlive the session: before minus after, ignoring the hub module's
// process-wide work loops (they live until exit) and Qt's D-Bus thread.
std::vector<std::string> LeftOver(std::multiset<std::string> before, const std::multiset<std::string>& after) {
  // Process-wide loops kept until exit: the broker's timers, the connector, the probers, the
  // interface monitor and the hardware-change notifier, and Qt's D-Bus thread.
  static const std::set<std::string> kProcessWide = {"chan:timers", "connector", "prober", "net:info",
                                                     "net:info:nl", "usb:notes", "QDBusConnection"};
  std::vector<std::string> left;
  for (const auto& name : after) {
    if (kProcessWide.count(name)) continue;
    if (auto it = before.find(name); it != before.end()) before.erase(it);
    else left.push_back(name);
  }
  return left;
}

class StartupEndToEndTest : public vn::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    shell.make(collaborators());
    // A window of the test's own holding the status pages.
    window = std::make_unique<QMainWindow>();
    auto* pages = new QStackedWidget(window.get());
    window->setCentralWidget(pages);
    window->resize(368, 560);
    app().workspace().useWindow(window.get());
    app().workspacePresenter().buildStatusPages(pages);
    // The permission strip's controls, which start-up names and links.
    app().permissionStrip().build()->setParent(window.get());
    app().permissionStrip().needHelpTextField()->setGeometry(0, 0, 1000, 40);
  }
  void TearDown() override {
    chat::SetUiBridge(nullptr);
    VNSessionInfo::Set(nullptr);
    window.reset();
    shell.reset();
    AppTest::TearDown();
  }
  // The test's shell.
  AppDelegate& app() { return *shell; }
  QString Page() { return app().statusPages().pages()->currentWidget()->objectName(); }
  // Quits: the teardown replies long before the fall-back, once.
  void Quit() {
    int replies = 0;
    ASSERT_TRUE(app().lifecycleFlow().requestTermination([&] { ++replies; }, 60000));
    ASSERT_TRUE(vn::test::WaitFor([&] { return replies == 1; }, 30000));
    app().applicationWillTerminate();
  }
  void ScriptLogin() {
    chat->Reply("hello", J(R"({"_e":"ok","user_id":17,"company_name":"Acme","name":"Op","statuses":{}})"));
    chat->Reply("get_client_info",
                J(R"({"client_id":5,"name":"Cust","nodes_info":[{"nid":99,"user_id":5,"status":"online",)"
                  R"("name":"PC","system":"Linux 6","root":false}],"operators":[]})"));
    chat->Reply("get_history", J(R"({"client_id":5,"messages":[]})"));
  }

  vn::test::ChatPeers peers;
  vn::test::ChatServer* chat = nullptr;
  std::unique_ptr<QMainWindow> window;
  vn::test::TestShell shell;
};

TEST_F(StartupEndToEndTest, LinkReachesReadyOfflineRetriesAndQuitLeavesNoThreads) {
  VN_START_STAND_IN(vn::test::ChatPeers::Unavailable(), peers.Start({{"tok-1", "101"}}), peers.failure);
  const auto threadsBefore = vn::test::ThreadNames();
  chat = peers.chat.get();
  app().userDefaults = platform::ui::UserDefaults::Create((peers.home / "defaults.json").string());
  ScriptLogin();

  app().applicationDidFinishLaunching({"veltrane://?token=tok-1&request_id=7&client_id=5&client_nid=99"});
  EXPECT_EQ(app().st().clientId, "5");
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Ready"; }, 30000)) << Page().toStdString();
  EXPECT_EQ(app().st().status, "idle");
  ASSERT_TRUE(peers.hub->WaitFor([&] { return !peers.hub->Received("login").empty(); }));
  vn::test::SaveScreenshot(window.get(), "status-ready");
  EXPECT_EQ(app().permissionStrip().screenRecordPermissionView()->name().toStdString(), L("IDS_PERMISSION_VIEW"));
  EXPECT_EQ(app().permissionStrip().accessibilityPermissionView()->name().toStdString(), L("IDS_PERMISSION_CTRL"));
  const auto links = app().permissionStrip().needHelpTextField()->hyperlinkInfos();
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links[0].start, 0);
  EXPECT_EQ(links[0].length, static_cast<int>(QString::fromStdString(L("IDS_PERMISSION_NEED_HELP")).size()));
  EXPECT_TRUE(links[0].url.endsWith("/grant-macos-permissions/")) << links[0].url.toStdString();

  // The chat server goes away: the chat turns offline and the offline page offers Retry.
  chat->Kill();
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Error"; }, 30000));
  auto* retry = app().statusPages().pages()->findChild<QPushButton*>("errorButton");
  ASSERT_TRUE(retry && !retry->isHidden());
  ASSERT_TRUE(chat->Restart());
  ScriptLogin();
  retry->click();
  ASSERT_TRUE(chat->WaitForReceived("hello", 1, 30000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Ready"; }, 30000)) << Page().toStdString();

  Quit();
  EXPECT_FALSE(app().userDefaults->boolForKey("FirstRun"));
  // Both servers saw every connection of ours closed.
  EXPECT_TRUE(peers.hub->WaitFor([&] { return peers.hub->Count("close") == peers.hub->Count("connection"); }));
  EXPECT_TRUE(chat->WaitFor([&] { return chat->Count("disconnect") == chat->Count("connection"); }));
  // No thread of the session is left but the resolver threads asio keeps (idle) for each
  // process-wide io_context until exit.
  EXPECT_TRUE(vn::test::WaitFor([&] { return LeftOver(threadsBefore, vn::test::ThreadNames()).size() <= 2; }, 10000))
      << ::testing::PrintToString(LeftOver(threadsBefore, vn::test::ThreadNames()));
}

// A link a second start hands over before the launch (while the terms are shown, before the
// chat session and the hub are in place) waits for the launch, then is processed.
TEST_F(StartupEndToEndTest, ALinkHandedOverBeforeTheLaunchWaitsForIt) {
  VN_START_STAND_IN(vn::test::ChatPeers::Unavailable(), peers.Start({{"tok-1", "101"}}), peers.failure);
  chat = peers.chat.get();
  app().userDefaults = platform::ui::UserDefaults::Create((peers.home / "defaults.json").string());
  ScriptLogin();
  app().session().openUrls({"veltrane://?token=tok-1&request_id=7&client_id=5&client_nid=99"});
  EXPECT_FALSE(vn::test::WaitFor([&] { return !app().st().clientId.empty(); }, 500));
  EXPECT_TRUE(chat->Received("hello").empty());

  app().applicationDidFinishLaunching({});
  ASSERT_TRUE(vn::test::WaitFor([&] { return app().st().clientId == "5"; }, 10000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Ready"; }, 30000)) << Page().toStdString();
  EXPECT_EQ(chat->Received("hello").size(), 1u);
  Quit();
}

TEST_F(StartupEndToEndTest, TeardownWithNothingStartedRepliesAndQuickModeAsksFirst) {
  vn::test::TempDir home;
  app().userDefaults = platform::ui::UserDefaults::Create((home / "defaults.json").string());
  // Quick mode with a customer connected asks; cancelling keeps running.
  app().st().quickMode = true;
  app().st().quickConnectState = vn::app::QuickConnectState::CustomerConnected;
  int asked = 0, replies = 0;
  app().lifecycleFlow().confirmHook = [&] { return ++asked, false; };
  EXPECT_FALSE(app().lifecycleFlow().requestTermination([&] { ++replies; }, 50));
  vn::test::SpinFor(150);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(replies, 0);

  // Outside quick mode nothing is asked; the teardown runs against services never started
  // and the reply comes once although the shortened fall-back fires too.
  app().st().quickMode = false;
  EXPECT_TRUE(app().lifecycleFlow().requestTermination([&] { ++replies; }, 50));
  ASSERT_TRUE(vn::test::WaitFor([&] { return replies == 1; }));
  vn::test::SpinFor(150);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(asked, 1);
  app().applicationWillTerminate();
  EXPECT_FALSE(app().userDefaults->boolForKey("FirstRun"));
  app().lifecycleFlow().confirmHook = nullptr;
}

// Answers the delete confirmation with "Delete".
struct ConfirmingPresenter : VNChatAlertPresenter {
  void present(QWidget*, const Alert&, std::function<void(int, bool)> done) override {
    ++alerts;
    done(1000, false);
  }
  int alerts = 0;
};

TEST_F(StartupEndToEndTest, ChatPanelSendsALongTextInWholePiecesShowsTheRowsAndDeletesOne) {
  VN_START_STAND_IN(vn::test::ChatPeers::Unavailable(), peers.Start({{"tok-1", "101"}}), peers.failure);
  chat = peers.chat.get();
  app().userDefaults = platform::ui::UserDefaults::Create((peers.home / "defaults.json").string());
  app().workspacePresenter().buildChatPanel(app().statusPages().pages()->findChild<QWidget*>("Ready", Qt::FindDirectChildrenOnly));
  window->show();
  ScriptLogin();
  chat->Reply("get_history", J(R"({"client_id":5,"messages":[{"type":"msg","author_id":5,"msg":"hi","msg_id":2,)"
                               R"("nid":99,"ts":1700000001}]})"));
  // The server answers every piece with the message it made of it, written by us.
  ASSERT_TRUE(chat->Command(J(R"({"cmd":"echo","on":true,"author_id":17})")));
  VNChatView* view = app().chatPanel().panel()->chatView();
  auto rowIds = [&] {
    std::vector<std::string> ids;
    for (const auto& item : view->chatModel()->rows())
      if (auto* m = dynamic_cast<VNChatItemMessage*>(item.get())) ids.push_back(m->msgId);
    return ids;
  };
  app().applicationDidFinishLaunching({"veltrane://?token=tok-1&request_id=7&client_id=5&client_nid=99"});
  ASSERT_TRUE(vn::test::WaitFor([&] { return rowIds() == std::vector<std::string>{"2"}; }, 30000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return app().chatPanel().messageTextField()->isEnabled(); }, 20000));

  // 21,999 units: the panel's first cut falls between the halves of a pair (units 4095 and
  // 4096), so does its limit (units 20479 and 20480), and the session's byte cuts fall
  // inside two-, three- and four-byte characters.
  QString text = QString(4095, 'a') + QString::fromUtf8("\U0001F600");
  while (text.size() < 22000) text += QString::fromUtf8("\u6F22\u00E9\U0001F680z");
  text.truncate(21999);
  ASSERT_TRUE(text.at(20479).isHighSurrogate());
  auto* field = app().chatPanel().messageTextField();
  field->setPlainText(text);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(field, &press);
  // The pair at the limit stays whole in the field, with the note beside it.
  EXPECT_TRUE(field->toPlainText() == text.mid(20479)) << field->toPlainText().size();
  EXPECT_FALSE(app().chatPanel().panel()->keptTextField()->isHidden());

  // As the server's socket.io decoded them: no piece empty or with U+FFFD, each within the
  // session's 4096 bytes, and together the first 20,479 units in order.
  const std::string whole = text.left(20479).toStdString();
  std::string got;
  ASSERT_TRUE(chat->WaitFor([&] {
    got.clear();
    for (const auto& piece : chat->Received("send_msg")) got += piece["msg"].asString();
    return got.size() >= whole.size();
  }, 30000)) << got.size() << " of " << whole.size();
  const auto pieces = chat->Received("send_msg");
  EXPECT_GT(pieces.size(), 5u);  // the session cut the panel's five pieces again by bytes
  for (const auto& piece : pieces) {
    const std::string s = piece["msg"].asString();
    EXPECT_EQ(s.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_LE(s.size(), 4096u);
    EXPECT_FALSE(s.empty());
  }
  EXPECT_TRUE(got == whole) << "the pieces as received differ from the text sent";

  // Each echoed piece becomes a row of the panel's chat view, the newest in sight.
  ASSERT_TRUE(vn::test::WaitFor([&] { return rowIds().size() == 1 + pieces.size(); }, 30000))
      << rowIds().size() << " of " << 1 + pieces.size();
  const int last = view->chatModel()->rowCount() - 1;
  EXPECT_TRUE(vn::test::WaitFor(
      [&] { return view->viewport()->rect().intersects(view->visualRect(view->model()->index(last, 0))); }))
      << "the newest row is out of sight";

  // The operator deletes one of them: the server is asked for that id alone, and its
  // deletion notice removes exactly that row.
  auto presenter = std::make_shared<ConfirmingPresenter>();
  view->setAlertPresenter(presenter);
  std::vector<std::string> after = rowIds();
  const auto target = std::find(after.begin(), after.end(), "1002");
  ASSERT_NE(target, after.end());
  after.erase(target);
  int row = -1;  // the view's rows hold the spacer and date rows too
  for (int r = 0; r < view->chatModel()->rowCount(); ++r)
    if (auto* m = dynamic_cast<VNChatItemMessage*>(view->chatModel()->item(r).get()); m && m->msgId == "1002") row = r;
  view->selectRows({row});
  view->deleteSelected();
  EXPECT_EQ(presenter->alerts, 1);
  ASSERT_TRUE(chat->WaitForReceived("delete_msg", 1));
  const Json::Value asked = chat->Received("delete_msg")[0];
  ASSERT_EQ(asked["msgs"].size(), 1u);
  EXPECT_EQ(asked["msgs"][0].asInt(), 1002);
  EXPECT_EQ(asked["client_id"].asInt(), 5);
  ASSERT_TRUE(chat->Push("msg_deleted", J(R"({"_":"msg_deleted","client_id":5,"msgs":[1002]})")));
  EXPECT_TRUE(vn::test::WaitFor([&] { return rowIds() == after; }, 20000)) << rowIds().size();
  vn::test::SpinFor(200);
  EXPECT_EQ(rowIds(), after);
  Quit();
}

}  // namespace
