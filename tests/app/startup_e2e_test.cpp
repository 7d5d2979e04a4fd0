// The shell's start-up against the stand-in relay hub and chat server: a launch link given
// as the program's argument logs in to the hub and the chat and the status pages move from
// Loading to Ready; the chat server going away shows the offline page and Retry replays the
// link; quitting tears everything down and leaves no thread of ours behind. Every test runs
// in a process of its own (ctest): the session and the hub are process-wide.
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <vector>

#include "app/AppDelegate.h"
#include "app/SessionInfo.h"
#include "app/views/Controls.h"
#include "chat/Session.h"
#include "chat/UiBridge.h"
#include "hubmodule/hub/JsonText.h"
#include "platform/ui/UserDefaults.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/ChatPeers.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

using namespace kelmark::vn2;

namespace {

Json::Value J(const char* text) {
  Json::Value v;
  EXPECT_TRUE(hubmodule::json::Parse(text, v)) << text;
  return v;
}

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// Threads that outlive the session: before minus after, ignoring the hub module's
// process-wide work loops (they live until exit) and Qt's D-Bus thread.
std::vector<std::string> LeftOver(std::multiset<std::string> before, const std::multiset<std::string>& after) {
  static const std::set<std::string> kProcessWide = {"chan:timers", "connector", "prober", "net:info",
                                                     "net:info:nl", "QDBusConnection"};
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
    // A window of the test's own holding the status pages.
    window = std::make_unique<QMainWindow>();
    auto* pages = new QStackedWidget(window.get());
    window->setCentralWidget(pages);
    window->resize(368, 560);
    app().window = window.get();
    app().buildStatusPages(pages);
    // The permission strip's controls, which start-up names and links.
    app().screenRecordPermissionView = new PermissionStatusView(window.get());
    app().accessibilityPermissionView = new PermissionStatusView(window.get());
    app().needHelpTextField = new HyperlinkTextField(window.get());
    app().needHelpTextField->setGeometry(0, 0, 1000, 40);
  }
  void TearDown() override {
    chat::SetUiBridge(nullptr);
    VNSessionInfo::Set(nullptr);
    window.reset();
    AppTest::TearDown();
  }
  static AppDelegate& app() { return AppDelegate::Shared(); }
  QString Page() { return app().tabView->currentWidget()->objectName(); }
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
};

TEST_F(StartupEndToEndTest, LinkReachesReadyOfflineRetriesAndQuitLeavesNoThreads) {
  if (!peers.Start({{"tok-1", "101"}})) GTEST_SKIP() << peers.failure;
  const auto threadsBefore = ThreadNames();
  chat = peers.chat.get();
  app().userDefaults = platform::ui::UserDefaults::Create((peers.home / "defaults.json").string());
  ScriptLogin();

  app().applicationDidFinishLaunching({"veltrane://?token=tok-1&request_id=7&client_id=5&client_nid=99"});
  EXPECT_EQ(app().st().clientId, "5");
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Ready"; }, 30000)) << Page().toStdString();
  EXPECT_EQ(app().st().status, "idle");
  ASSERT_TRUE(peers.hub->WaitFor([&] { return !peers.hub->Received("login").empty(); }));
  vn::test::SaveScreenshot(window.get(), "status-ready");
  EXPECT_EQ(app().screenRecordPermissionView->name().toStdString(), L("IDS_PERMISSION_VIEW"));
  EXPECT_EQ(app().accessibilityPermissionView->name().toStdString(), L("IDS_PERMISSION_CTRL"));
  const auto links = app().needHelpTextField->hyperlinkInfos();
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links[0].start, 0);
  EXPECT_EQ(links[0].length, static_cast<int>(QString::fromStdString(L("IDS_PERMISSION_NEED_HELP")).size()));
  EXPECT_TRUE(links[0].url.endsWith("/grant-macos-permissions/")) << links[0].url.toStdString();

  // The chat server goes away: the chat turns offline and the offline page offers Retry.
  chat->Kill();
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Error"; }, 30000));
  auto* retry = app().tabView->findChild<QPushButton*>("errorButton");
  ASSERT_TRUE(retry && !retry->isHidden());
  ASSERT_TRUE(chat->Restart());
  ScriptLogin();
  retry->click();
  ASSERT_TRUE(chat->WaitForReceived("hello", 1, 30000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Ready"; }, 30000)) << Page().toStdString();

  // Quitting: the teardown replies long before the fall-back, once.
  int replies = 0;
  ASSERT_TRUE(app().requestTermination([&] { ++replies; }, 60000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return replies == 1; }, 30000));
  app().applicationWillTerminate();
  EXPECT_FALSE(app().userDefaults->boolForKey("FirstRun"));
  // Both servers saw every connection of ours closed.
  EXPECT_TRUE(peers.hub->WaitFor([&] { return peers.hub->Count("close") == peers.hub->Count("connection"); }));
  EXPECT_TRUE(chat->WaitFor([&] { return chat->Count("disconnect") == chat->Count("connection"); }));
  // No thread of the session is left but the resolver threads asio keeps (idle) for each
  // process-wide io_context until exit.
  EXPECT_TRUE(vn::test::WaitFor([&] { return LeftOver(threadsBefore, ThreadNames()).size() <= 2; }, 10000))
      << ::testing::PrintToString(LeftOver(threadsBefore, ThreadNames()));
}

TEST_F(StartupEndToEndTest, TeardownWithNothingStartedRepliesAndQuickModeAsksFirst) {
  vn::test::TempDir home;
  app().userDefaults = platform::ui::UserDefaults::Create((home / "defaults.json").string());
  // Quick mode with a customer connected asks; cancelling keeps running.
  app().st().quickMode = true;
  app().st().quickConnectState = 3;
  int asked = 0, replies = 0;
  app().confirmHook = [&] { return ++asked, false; };
  EXPECT_FALSE(app().requestTermination([&] { ++replies; }, 50));
  vn::test::SpinFor(150);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(replies, 0);

  // Outside quick mode nothing is asked; the teardown runs against services never started
  // and the reply comes once although the shortened fall-back fires too.
  app().st().quickMode = false;
  EXPECT_TRUE(app().requestTermination([&] { ++replies; }, 50));
  ASSERT_TRUE(vn::test::WaitFor([&] { return replies == 1; }));
  vn::test::SpinFor(150);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(asked, 1);
  app().applicationWillTerminate();
  EXPECT_FALSE(app().userDefaults->boolForKey("FirstRun"));
  app().confirmHook = nullptr;
}

}  // namespace
