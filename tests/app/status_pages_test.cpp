// The status pages, the request banner and the strip as widgets, found by objectName: the
// status and error codes select pages and texts, a reload burst runs one step, the banner
// and strip follow the operators and their buttons answer, and the terms gate.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/AccessPresenter.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/QuickConnectController.h"
#include "app/shell/StatusPagesController.h"
#include "app/Model.h"
#include "app/SessionPanel.h"
#include "app/shell/Selection.h"
#include "app/shell/StartupTerms.h"
#include "app/views/Controls.h"
#include "app/views/QuickConnectViews.h"
#include "app/views/RemoteDesktopStub.h"
#include "app/VNChat.h"
#include "app/views/VNChatView.h"
#include "app/views/VNChatViewPanel.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/LifecyclePresenter.h"
#include "platform/ui/UserDefaults.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/ShellRecorders.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestShell.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

using namespace vn::app;
using vn::test::RecordingAccess;

namespace {

class StatusPagesTest : public vn::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    shell.make(collaborators({
        .openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); },
        .terminate = [this] { ++terminated; },
        .updateCheck = [this](bool fg) { updateChecks.push_back(fg); },
    }));
    pages = std::make_unique<QStackedWidget>();
    pages->resize(368, 560);
    app().workspacePresenter().buildStatusPages(pages.get());
    // The toolbar's settings button stands apart, not on the page the screenshots show.
    settingsButton_ = std::make_unique<QPushButton>();
    settings = settingsButton_.get();
    app().toolbar().useSettingsButton(settings);
    access = std::make_shared<RecordingAccess>();
    app().access().useTarget(access);
  }
  void TearDown() override {
    app().workspace().clearNodePlaceholders();
    app().st().lastUsedUrl.clear();
    pages.reset();
    settingsButton_.reset();
    shell.reset();
    AppTest::TearDown();
  }
  // The test's shell.
  AppDelegate& app() { return *shell; }
  QString Page() const { return pages->currentWidget()->objectName(); }
  template <typename W>
  W* Find(const char* name) const {
    W* w = pages->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString Text(const char* name) const { return Find<QLabel>(name)->text(); }
  bool Shown(const char* name) const { return !Find<QWidget>(name)->isHidden(); }
  // A client whose chat has the status; the reload's flags then decide what changes.
  void Chat(const std::string& status) {
    app().st().clientId = "5";
    model->chatForUser("5")->setStatus(status);
  }

  std::unique_ptr<QStackedWidget> pages;
  std::unique_ptr<QPushButton> settingsButton_;
  QPointer<QPushButton> settings;
  std::shared_ptr<RecordingAccess> access;
  std::vector<std::string> opened;
  std::vector<bool> updateChecks;
  int terminated = 0;
  vn::test::TestShell shell;
};

TEST_F(StatusPagesTest, StatusSelectsThePageAndTheReadyControls) {
  struct Case {
    std::string status;
    const char* page;
  } cases[] = {{"logging", "Loading"}, {"idle", "Ready"},     {"unknown", "Ready"},
               {"connecting", "Loading"}, {"error", "Error"}, {"connected", "Ready"}};
  for (const auto& c : cases) {
    app().status().setStatus(c.status);
    EXPECT_EQ(Page(), c.page) << c.status;
    EXPECT_EQ(app().st().status, c.status);
    // The spinner turns exactly while the Loading page shows; Ready's controls only there.
    EXPECT_EQ(Find<VNProgress>("statusLoadingProgress")->running(), Page() == "Loading") << c.status;
    EXPECT_EQ(!settings->isHidden(), Page() == "Ready") << c.status;
  }
  app().status().setStatus("logging");
  EXPECT_EQ(Text("statusTitleTextField"), QString::fromStdString(L("IDS_STATUS_TITLE_CONNECTING")));
  EXPECT_EQ(Text("statusMessageTextField"), QString::fromStdString(L("IDS_STATUS_TEXT_CONNECTING")));
  vn::test::SaveScreenshot(pages.get(), "status-loading");
}

TEST_F(StatusPagesTest, ErrorPagesAndTheirButtons) {
  struct Case {
    std::string code;
    const char* button;  // nullptr: hidden
  } cases[] = {{"hub/permission_denied", nullptr},
               {"hub/offline", "IDS_BUTTON_RETRY"},
               {"invalid_param", "IDS_BUTTON_OPEN_ACCOUNT"},
               {"hub/build_outdated", "IDS_BUTTON_CHECK_UPDATES"},
               {"weird/thing", "IDS_BUTTON_COPY_TO_CB"}};
  for (const auto& c : cases) {
    app().status().setStatus("idle");
    app().status().setError(c.code);
    EXPECT_EQ(Page(), "Error") << c.code;
    EXPECT_EQ(app().st().status, "idle") << "the status stays";
    EXPECT_TRUE(settings->isHidden()) << c.code;
    const ErrorPage page = ErrorPageFor(c.code);
    EXPECT_EQ(Text("errorTitleTextField"), page.title) << c.code;
    EXPECT_EQ(Text("errorMessageTextField"), page.message) << c.code;
    auto* button = Find<QPushButton>("errorButton");
    EXPECT_EQ(!button->isHidden(), c.button != nullptr) << c.code;
    if (c.button) {
      EXPECT_EQ(button->text().toStdString(), L(c.button)) << c.code;
    }
    vn::test::SaveScreenshot(pages.get(), "status-error-" + QString::fromStdString(c.code).replace('/', '-'));
  }

  // The buttons' actions: copy the message; check for updates (and one in the background
  // when the page was shown); open the account page and quit.
  Find<QPushButton>("errorButton")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), Text("errorMessageTextField"));
  EXPECT_TRUE(Text("errorTitleTextField").contains("weird/thing") ||
              Text("errorMessageTextField").contains("weird/thing"));
  app().status().setError("hub/build_outdated");
  Find<QPushButton>("errorButton")->click();
  // One background check when the page was shown in the loop above, one now, then the click.
  EXPECT_EQ(updateChecks, (std::vector<bool>{false, false, true}));
  app().status().setError("no_token");
  Find<QPushButton>("errorButton")->click();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(terminated, 1);

  // Retry replays the last link.
  auto target = std::make_shared<vn::test::RecordingTarget>();
  app().session().useLaunchTarget(target);
  app().st().lastUsedUrl = "veltrane://?token=T&request_id=7&client_id=12";
  app().status().setError("hub/offline");
  Find<QPushButton>("errorButton")->click();
  EXPECT_NE(std::find(target->calls.begin(), target->calls.end(), "startup T 7 12 "), target->calls.end())
      << ::testing::PrintToString(target->calls);
}

TEST_F(StatusPagesTest, ReloadBurstRunsOneStatusStepWithTheUnionOfFlags) {
  Chat("offline");
  app().status().setStatus("idle");
  // Flag 1 alone counts messages but leaves the status; 2 in the same burst maps the chat's
  // "offline" to the offline error page.
  app().status().reloadData(1);
  app().status().reloadData(2);
  EXPECT_EQ(Page(), "Ready");
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Error"; }));
  EXPECT_EQ(Find<QPushButton>("errorButton")->text().toStdString(), L("IDS_BUTTON_RETRY"));

  // A reload without bit 2 does not touch the page.
  Chat("connecting");
  app().status().setStatus("idle");
  app().status().reloadData(4);
  vn::test::SpinFor(100);
  EXPECT_EQ(Page(), "Ready");
  app().status().reloadData(2);
  ASSERT_TRUE(vn::test::WaitFor([&] { return Page() == "Loading"; }));
  EXPECT_EQ(app().st().status, "logging");
}

TEST_F(StatusPagesTest, MessageCounterCountsOnReloadWithMessageFlags) {
  app().workspacePresenter().buildChatPanel(app().statusPages().readyPage());
  QLabel* counter = app().chatPanel().msgCountTextField();
  Chat("ready");
  app().status().reloadData(1);
  ASSERT_TRUE(vn::test::WaitFor([&] { return !counter->text().isEmpty(); }));
  EXPECT_EQ(counter->text(), MessageCountText(0));
}

TEST_F(StatusPagesTest, BannerFollowsThePendingOperatorsAndAnswersThoseShown) {
  Chat("ready");
  access->states[kRcPending] = {"a"};
  app().status().reloadData(1);
  ASSERT_TRUE(vn::test::WaitFor([&] { return Shown("reqRCView"); }));
  EXPECT_FALSE(Shown("statusRCView"));
  EXPECT_EQ(Text("reqRCMsgTextField").toStdString(), L("IDS_RCRQ_TEXT"));
  auto* allow = Find<QPushButton>("reqRCAcceptButton");
  auto* deny = Find<QPushButton>("reqRCDenyButton");
  // "&Allow": the title without the marker, Alt+A presses it.
  EXPECT_EQ(allow->text(), "Allow");
  EXPECT_EQ(allow->shortcut(), QKeySequence("Alt+A"));
  EXPECT_EQ(allow->toolTip(), "Alt+A");
  EXPECT_EQ(deny->shortcut(), QKeySequence("Alt+D"));
  pages->setCurrentWidget(Find<QWidget>("Ready"));
  vn::test::SaveScreenshot(pages.get(), "banner-one");

  // One who asks after the banner was drawn waits for the next banner.
  access->states[kRcPending] = {"a", "late"};
  allow->click();
  EXPECT_EQ(access->calls, (std::vector<std::string>{"grant a"}));

  access->calls.clear();
  access->states[kRcPending] = {"a", "b", "c"};
  app().status().reloadData(4);
  ASSERT_TRUE(vn::test::WaitFor([&] { return allow->text() == "Allow (3)"; }));
  EXPECT_EQ(Text("reqRCMsgTextField").toStdString(), "3 operators ask to control this computer.");
  vn::test::SaveScreenshot(pages.get(), "banner-three");
  deny->click();
  EXPECT_EQ(access->calls, (std::vector<std::string>{"deny a", "deny b", "deny c"}));

  // Without an active chat neither banner nor strip shows.
  Chat("away");
  access->states[kRcAllowed] = {"x"};
  app().status().reloadData(1);
  ASSERT_TRUE(vn::test::WaitFor([&] { return !Shown("reqRCView"); }));
  vn::test::SpinFor(60);
  EXPECT_FALSE(Shown("statusRCView"));
}

TEST_F(StatusPagesTest, ReadyPageKeepsBannerAndStripCompactAboveTheChat) {
  Chat("ready");
  access->states[kRcPending] = {"a", "b", "c"};
  auto* ready = Find<QWidget>("Ready");
  pages->setCurrentWidget(ready);
  pages->show();
  auto* banner = Find<QWidget>("reqRCView");
  auto compact = [&](const char* when) {
    ready->layout()->activate();
    // At the top, as high as its text and buttons need, never the whole column.
    EXPECT_GT(banner->height(), 0) << when;
    EXPECT_LE(banner->height(), banner->heightForWidth(banner->width())) << when;
    EXPECT_LT(banner->height(), pages->height() / 3) << when;
  };
  app().status().reloadData(1);
  ASSERT_TRUE(vn::test::WaitFor([&] { return Shown("reqRCView"); }));
  compact("status pages alone");
  EXPECT_EQ(banner->y(), 0);

  // With the chat panel: header and counter, banner, chat view, message row, top to bottom,
  // and the chat view takes the rest of the column.
  app().workspacePresenter().buildChatPanel(ready);
  app().status().reloadData(1);
  vn::test::SpinFor(80);
  compact("with the chat panel");
  const char* order[] = {"headerView", "msgCountView", "reqRCView", "chatView", "sendView"};
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_LE(Find<QWidget>(order[i - 1])->geometry().bottom(), Find<QWidget>(order[i])->geometry().top())
        << order[i - 1] << " above " << order[i];
  EXPECT_GT(Find<QWidget>("chatView")->height(), pages->height() / 3);
  vn::test::SaveScreenshot(pages.get(), "ready-banner-and-chat");
}

TEST_F(StatusPagesTest, ReloadFillsTheChatPanel) {
  auto* ready = Find<QWidget>("Ready");
  app().workspacePresenter().buildChatPanel(ready);
  pages->setCurrentWidget(ready);
  pages->show();
  Chat("ready");
  auto chat = model->chatForUser("5");
  int next = 0;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i, ++next)
      chat->addMessage(std::make_shared<VNChatItemMessage>(std::to_string(100 + next), std::string("5"), std::string("5"),
                                                           1700000000, "Message " + std::to_string(next), std::nullopt));
  };
  auto* view = app().chatPanel().panel()->chatView();
  auto* bar = view->verticalScrollBar();
  auto reloadUntilRows = [&](int32_t flags, int rows) {
    app().status().reloadData(flags);
    return vn::test::WaitFor([&] { return view->chatModel()->rowCount() == rows; });
  };

  // Rows: the spacer, then the messages; the end of the chat in view.
  add(40);
  ASSERT_TRUE(reloadUntilRows(4, 41));
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Scrolled up, the reading position and the selection stay when a message arrives.
  bar->setValue(0);
  view->selectRows({3});
  add(1);
  ASSERT_TRUE(reloadUntilRows(4, 42));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(view->selectedRows(), std::set<int>{3});
  // At the end, the new last row comes into view.
  bar->setValue(bar->maximum());
  add(1);
  ASSERT_TRUE(reloadUntilRows(4, 43));
  EXPECT_EQ(bar->value(), bar->maximum());

  // Header: without user information the first colour's face; a logo wins over the avatar.
  auto avatar = [&] { return app().chatPanel().avatarImageView()->pixmap().toImage().convertToFormat(QImage::Format_ARGB32); };
  EXPECT_EQ(avatar(), QPixmap::fromImage(VNImageNamed("faceChatYellow")).toImage().convertToFormat(QImage::Format_ARGB32));
  model->addUserInfo("op", "Ann", "Acme", "", true);
  QImage face(8, 8, QImage::Format_ARGB32), logo(8, 8, QImage::Format_ARGB32);
  face.fill(Qt::blue);
  logo.fill(Qt::red);
  model->updateUserInfo("op", std::nullopt, face, std::nullopt, std::nullopt);
  app().status().reloadData(0);
  ASSERT_TRUE(vn::test::WaitFor([&] { return app().chatPanel().nameTextField()->text() == "Acme"; }));
  EXPECT_EQ(avatar(), face);
  EXPECT_EQ(app().chatPanel().descriptionTextField()->text().toStdString(), L("IDS_OPERATOR_COMPANY_PREFIX") + "Ann");
  model->updateUserInfo("op", std::nullopt, std::nullopt, std::nullopt, logo);
  app().status().reloadData(0);
  ASSERT_TRUE(vn::test::WaitFor([&] { return avatar() == logo; }));

  // The send button follows the chat's state as well as the text; the insertion point stays.
  auto* field = app().chatPanel().messageTextField();
  field->setPlainText("hello");
  QTextCursor cursor = field->textCursor();
  cursor.setPosition(2);
  field->setTextCursor(cursor);
  app().chatPanel().nameTextField()->clear();
  app().status().reloadData(0);
  ASSERT_TRUE(vn::test::WaitFor([&] { return app().chatPanel().nameTextField()->text() == "Acme"; }));
  EXPECT_TRUE(app().chatPanel().sendButton()->isEnabled());
  EXPECT_EQ(field->textCursor().position(), 2);
  Chat("away");
  app().status().reloadData(0);
  ASSERT_TRUE(vn::test::WaitFor([&] { return !field->isEnabled(); }));
  EXPECT_FALSE(app().chatPanel().sendButton()->isEnabled());
  field->setPlainText("more text");
  EXPECT_FALSE(app().chatPanel().sendButton()->isEnabled()) << "a chat that is not ready sends nothing";

  // While the chat is down and coming back the field takes no text, and the panel says why;
  // a customer who is away is no reconnection.
  QLabel* note = Find<QLabel>("chatReconnectingTextField");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isHidden());
  for (const char* status : {"offline", "connecting"}) {
    SCOPED_TRACE(status);
    Chat(status);
    app().status().reloadData(0);
    ASSERT_TRUE(vn::test::WaitFor([&] { return !note->isHidden(); }));
    EXPECT_FALSE(field->isEnabled());
    EXPECT_EQ(note->text().toStdString(), L("IDS_CHAT_RECONNECTING"));
    Chat("ready");
    app().status().reloadData(0);
    ASSERT_TRUE(vn::test::WaitFor([&] { return note->isHidden(); }));
    EXPECT_TRUE(field->isEnabled());
  }
}

TEST_F(StatusPagesTest, HubEventsSetTheNodePlaceholderTexts) {
  // The computer is already selected (a new selection starts with no placeholders).
  app().st().currentUser = "u1";
  app().st().currentNode = "n1";
  auto title = [&] {
    auto it = app().workspace().nodePlaceholders().find("n1");
    return it == app().workspace().nodePlaceholders().end() ? QString() : it->second->statusTitleTextField()->text();
  };
  struct Case {
    const char* status;
    const char* title;
  } cases[] = {{"ack", "IDS_STATUS_TITLE_CONNECTING"}, {"disconnected", "IDS_STATUS_TITLE_DISCONNECTED"}};
  for (const auto& c : cases) {
    app().session().onConnectionEvent(c.status, "g1", "u1", "n1");
    EXPECT_TRUE(vn::test::WaitFor([&] { return title().toStdString() == L(c.title); })) << c.status;
  }
  app().session().onConnectionEvent("hub/node_offline", "g2", "u1", "n1");
  ASSERT_TRUE(vn::test::WaitFor([&] {
    auto& stub = app().workspace().nodePlaceholders().at("n1");
    return stub->currentView() == stub->errorView();
  }));
  app().workspace().setNodePlaceholdersAway();
  EXPECT_EQ(title().toStdString(), L("IDS_STATUS_TITLE_AWAY"));
}

TEST_F(StatusPagesTest, DownloadPageOfTheLastLink) {
  struct Case {
    const char* last;
    const char* opened;  // nullptr: nothing opened, no quit
  } cases[] = {{"veltrane://?token=a%26b&server=dl.example.net:8443", "https://dl.example.net:8443/builds/?token=a%26b"},
               {"", nullptr},
               {"veltrane://?token=T", nullptr},
               {"veltrane://?token=T&server=evil.example%2Fx%3F", nullptr}};
  for (const auto& c : cases) {
    opened.clear();
    terminated = 0;
    app().st().lastUsedUrl = c.last;
    app().status().openDownloadUrl();
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u) << c.last;
      EXPECT_EQ(opened[0], c.opened);
      EXPECT_EQ(terminated, 1);
    } else {
      EXPECT_TRUE(opened.empty()) << c.last;
      EXPECT_EQ(terminated, 0) << c.last;
    }
  }
}

TEST_F(StatusPagesTest, QuickConnectLinkStartsTheOperatorsSession) {
  auto target = std::make_shared<vn::test::RecordingTarget>();
  app().session().useLaunchTarget(target);
  QWidget parent;
  QuickConnectViewController* screen = app().quickConnect().wizard(&parent);
  // The wizard's launch link reaches the launch flow (the backend gave no operator token
  // here, so the flow answers with its error).
  screen->setUrl("https://my.veltrane.net/builds/?token=cust-7");
  EXPECT_FALSE(target->calls.empty());
}

TEST_F(StatusPagesTest, StripStylesAndDisconnectRevokesEveryone) {
  Chat("rc");
  pages->setCurrentWidget(Find<QWidget>("Ready"));
  struct Case {
    std::set<std::string> allowed, connected;
    const char* icon;
    const char* description;
  } cases[] = {{{"b"}, {}, "rc_granted", "IDS_RC_STATUS_GRANTED"},
               {{"b"}, {"c"}, "rc_connected", "IDS_RC_STATUS_CONNECTED"}};
  for (const auto& c : cases) {
    access->states[kRcAllowed] = c.allowed;
    access->states[kRcConnected] = c.connected;
    app().status().reloadData(1);
    ASSERT_TRUE(vn::test::WaitFor([&] {
      return Shown("statusRCView") && Find<QLabel>("statusRCIconImageView")->property("iconName") == c.icon;
    })) << c.icon;
    EXPECT_EQ(Text("statusRCDescriptionTextField").toStdString(), L(c.description));
    EXPECT_FALSE(Find<QLabel>("statusRCIconImageView")->pixmap().isNull()) << c.icon << ": no such image";
    EXPECT_FALSE(Shown("reqRCView"));
    vn::test::SaveScreenshot(pages.get(), QString("strip-") + c.icon);
  }
  access->states[kRcPending] = {"a"};
  Find<QPushButton>("disconnectButton")->click();
  EXPECT_EQ(access->calls, (std::vector<std::string>{"deny a", "deny b", "deny c", "disconnect_all"}));
}

TEST_F(StatusPagesTest, SleepClosesTheSessionAndWakeReplaysTheLastLink) {
  auto target = std::make_shared<vn::test::RecordingTarget>();
  app().session().useLaunchTarget(target);
  app().st().lastUsedUrl = "veltrane://?token=T&request_id=7&client_id=12";
  app().lifecycleFlow().willSleep();
  EXPECT_EQ(app().lifecycle().continuityTimer(), nullptr);
  app().lifecycleFlow().didWake();
  EXPECT_TRUE(target->calls.empty()) << "the replay waits a second";
  ASSERT_TRUE(vn::test::WaitFor([&] { return !target->calls.empty(); }, 5000));
  EXPECT_NE(std::find(target->calls.begin(), target->calls.end(), "startup T 7 12 "), target->calls.end());
  ASSERT_NE(app().lifecycle().continuityTimer(), nullptr);
  EXPECT_TRUE(app().lifecycle().continuityTimer()->isActive());

  // Without a link (quick mode never given one) the timer stays stopped after a wake.
  target->calls.clear();
  app().st().lastUsedUrl.clear();
  app().lifecycleFlow().willSleep();
  app().lifecycleFlow().didWake();
  vn::test::SpinFor(1300);
  EXPECT_TRUE(target->calls.empty());
  EXPECT_EQ(app().lifecycle().continuityTimer(), nullptr);
}

TEST(StartupControls, TitleWithMnemonic) {
  struct Case {
    QString title, text, shortcut;
  } cases[] = {{"&Allow", "Allow", "Alt+A"},
               {"Deny (3)", "Deny (3)", ""},
               {"Save&", "Save&", ""},  // a trailing marker marks nothing
               {"R&D &Go", "RD &Go", "Alt+D"}};
  for (const auto& c : cases) {
    QPushButton button;
    SetTitleWithMnemonic(&button, c.title);
    // Qt shows "&&" as one "&" and makes no mnemonic of its own.
    EXPECT_EQ(button.text().replace("&&", "&"), c.text) << c.title.toStdString();
    EXPECT_EQ(button.shortcut(), QKeySequence(c.shortcut)) << c.title.toStdString();
  }
}

TEST(TermsGate, DeclineQuitsAgreeIsRemembered) {
  vn::test::TempDir dir;
  auto defaults = platform::ui::UserDefaults::Create((dir / "defaults.json").string());
  std::vector<QUrl> opened;
  auto answer = [&](const char* button) {
    QTimer::singleShot(0, [button] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      EXPECT_FALSE(dialog->findChild<QWidget*>("licenseTextView") == nullptr);
      vn::test::SaveScreenshot(dialog, "terms");
      dialog->findChild<QPushButton*>(button)->click();
    });
  };
  answer("declineButton");
  EXPECT_FALSE(TermsDialog::Accept(defaults, [&](const QUrl& u) { opened.push_back(u); }));
  EXPECT_FALSE(defaults->hasStoredValue("TosAccepted"));

  answer("agreeButton");
  EXPECT_TRUE(TermsDialog::Accept(defaults, [&](const QUrl& u) { opened.push_back(u); }));
  EXPECT_TRUE(defaults->boolForKey("TosAccepted"));
  // Once accepted, no dialog: nothing answers it, so a dialog would block here.
  EXPECT_TRUE(TermsDialog::Accept(defaults, nullptr));
}

}  // namespace
