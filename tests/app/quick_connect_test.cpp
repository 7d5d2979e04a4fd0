// The quick-connect wizard screens on the offscreen platform (texts, buttons, the link
// shown and the launch link handed on, copy and its title back after 2.5 s, completed and
// denied screens) and the shell's quick-connect states with a recording target.
#include "app/views/QuickConnectViews.h"

#include <QLabel>
#include <QTextDocumentFragment>
#include <QTimer>

#include "app/AppDelegateState.h"
#include "app/shell/QuickConnectFlow.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

using vn::app::QuickConnectState;

QString Text(QObject* root, const char* name) {
  if (auto* l = Find<QLabel>(root, name)) return l->text();
  if (auto* b = Find<QPushButton>(root, name)) return b->text();
  return "<none: " + QString(name) + ">";
}
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The screens under test reach the outside only through QuickConnectActions, and each callback
// here leaves its trace in a field of the fixture. The callbacks capture this, so a screen must
// not outlive the fixture; the tests keep theirs as locals.
class QuickConnectTest : public AppTest {
 protected:
  QuickConnectActions Actions() {
    QuickConnectActions a;
    // The token holds "&client_id=9" on purpose: the launch link must carry it as
    // op%26client_id%3D9 while its own client_id stays 7.
    a.operatorToken = [] { return std::string("op&client_id=9"); };
    a.clientId = [] { return 7; };
    a.requestId = [] { return 0; };
    a.refreshLink = [this] { ++refreshes; };
    a.processUrl = [this](const QString& url) { launched.push_back(url); };
    a.openUrl = [this](const QString& url) { opened.push_back(url); };
    a.showWizard = [this] { ++wizards; };
    // The screen and the fixture share one pasteboard, which lets a test read back with Peek what
    // the copy button wrote.
    a.pasteboard = pasteboard;
    return a;
  }
  std::shared_ptr<platform::pasteboard::MemoryPasteboard> pasteboard = platform::pasteboard::CreateMemoryPasteboard();
  std::vector<QString> launched, opened;
  int refreshes = 0, wizards = 0;
};

TEST_F(QuickConnectTest, FirstScreenShowsTheLinkAndStartsTheSession) {
  QuickConnectViewController screen(Actions());
  // The wide window comes first, so that the 420 limit checked below comes from the form and not
  // from a narrow window.
  screen.resize(1200, 900);
  screen.show();
  // The header wraps within the form and gets the height of all its lines.
  auto* header = Find<QLabel>(&screen, "header");
  ASSERT_TRUE(header);
  EXPECT_LE(header->width(), 420);
  // heightForWidth gives the height the wrapped text needs at the present width; a lower label
  // would cut off its last lines.
  EXPECT_GE(header->height(), header->heightForWidth(header->width()));
  screen.resize(700, 600);
  EXPECT_EQ(Text(&screen, "header"), Q(L("IDS_QCW_SHARE")));
  EXPECT_EQ(Text(&screen, "subHeader"), Q(L("IDS_QCW_SHARE2")));
  EXPECT_EQ(Text(&screen, "linkButton"), Q(L("IDS_QCW_COPY")));
  EXPECT_EQ(Text(&screen, "needHelpButton"), Q(L("IDS_QCW_NEED_HELP")));
  // No link has been set yet, so the field holds the loading text.
  EXPECT_EQ(Text(&screen, "urlTextField"), Q(L("IDS_QCW_LOADING")));
  // The footer links exactly the register text, where "{url}" was.
  auto* footer = Find<HyperlinkTextField>(&screen, "bottomLink");
  const auto links = footer->hyperlinkInfos();
  // links[0] is read next, so an empty list has to end the test here.
  ASSERT_FALSE(links.empty());
  // The link starts one character after the footer text: a footer of 10 characters, at positions 0
  // to 9, is followed by one separator at 10 and the link at 11.
  EXPECT_EQ(links[0].start, static_cast<int>(Q(L("IDS_QCW_FOOTER")).size()) + 1);
  EXPECT_EQ(links[0].length, static_cast<int>(Q(L("IDS_QCW_REGISTER")).size()));
  EXPECT_TRUE(links[0].url.endsWith("?screen_hint=signUp&utm_source=veltrane&utm_medium=software&utm_campaign=quick_start"));
  SaveScreenshot(&screen, "quick_connect_loading");

  // One accepted link has three effects: the short form is shown, the copy button is enabled and
  // the launch link goes to processUrl once. The launch link takes its token from operatorToken,
  // so the customer's cust-7 does not appear in it.
  screen.setUrl("https://my.veltrane.net/builds/?token=cust-7");
  EXPECT_EQ(Text(&screen, "urlTextField"), "my.veltrane.net/cust-7");
  EXPECT_TRUE(Find(&screen, "linkButton")->isEnabled());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], "veltrane://server=my.veltrane.net&token=op%26client_id%3D9&client_id=7&request_id=0&quick=1");

  // Copy: the full link on the pasteboard, "copied" until 2.5 s after the last copy.
  Find<QPushButton>(&screen, "linkButton")->click();
  // The field shows only the short form, but the pasteboard must get the link as it was set, with
  // scheme and path, or the customer could not open it.
  EXPECT_EQ(pasteboard->Peek().text, "https://my.veltrane.net/builds/?token=cust-7");
  EXPECT_EQ(Text(&screen, "linkButton"), Q(L("IDS_QCW_COPIED")));
  SaveScreenshot(&screen, "quick_connect_link_copied");
  auto* timer = Find<QTimer>(&screen, "linkButtonTimer");
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->interval(), 2500);
  // A single shot puts the title back once per copy; a repeating timer would keep firing
  // afterwards.
  EXPECT_TRUE(timer->isSingleShot());
  // The timer fires only while events are processed, which WaitFor does. The limit of 6000 ms
  // leaves room above the 2500 ms on a slow machine.
  EXPECT_TRUE(WaitFor([&] { return Text(&screen, "linkButton") == Q(L("IDS_QCW_COPY")); }, 6000));

  // This click has to come before the refused links below: they disable the button, and click() on
  // a disabled button does nothing.
  Find<QPushButton>(&screen, "regenButton")->click();
  EXPECT_EQ(refreshes, 1);
  Find<QPushButton>(&screen, "needHelpButton")->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].endsWith("/getting-started/?utm_source=veltrane&utm_medium=software&utm_campaign=quick_start"));

  // Lookalike, unanchored or empty: loading text, buttons off, nothing launched.
  for (const char* bad : {"https://my-veltrane.net/builds/?token=x", "https://evil.example/my.veltrane.net/builds/?token=x", ""}) {
    // The same screen has just shown a valid link, so each pass also proves that a refused link
    // takes back the earlier text and enabled buttons.
    screen.setUrl(bad);
    EXPECT_EQ(Text(&screen, "urlTextField"), Q(L("IDS_QCW_LOADING"))) << bad;
    EXPECT_FALSE(Find(&screen, "linkButton")->isEnabled());
    EXPECT_FALSE(Find(&screen, "regenButton")->isEnabled());
  }
  // The one entry is still that of the valid link.
  EXPECT_EQ(launched.size(), 1u);
}

// One screen serves both outcomes: it starts as completed, and setDenied(true) swaps the header
// and image in place. The link on it and the register button use the quick_finished campaign,
// where the first screen uses quick_start.
TEST_F(QuickConnectTest, CompletedAndDeniedScreens) {
  QuickConnectCompletedViewController screen(Actions());
  screen.resize(700, 700);
  screen.show();
  EXPECT_EQ(Text(&screen, "text"), Q(L("IDS_QCW_COMPLETE_TEXT")));
  EXPECT_EQ(Text(&screen, "registerButton"), Q(L("IDS_QCW_COMPLETE_REGISTER")));
  EXPECT_EQ(Text(&screen, "skipButton"), Q(L("IDS_QCW_COMPLETE_CLOSE")));
  EXPECT_EQ(Text(&screen, "f1"), QString::fromUtf8("\u2726 ") + Q(L("IDS_QCW_COMPLETE_FEATURE1")));
  EXPECT_EQ(Text(&screen, "f5"), QString::fromUtf8("\u2726 ") + Q(L("IDS_QCW_COMPLETE_FEATURE5")));
  EXPECT_EQ(Find(&screen, "f3")->palette().color(QPalette::WindowText), VNColor::colorWithInt(0xABD8FF));
  auto* more = Find<HyperlinkTextField>(&screen, "more");
  ASSERT_EQ(more->hyperlinkInfos().size(), 1u);
  EXPECT_TRUE(more->hyperlinkInfos()[0].url.endsWith("/features/?utm_source=veltrane&utm_medium=software&utm_campaign=quick_finished"));
  // The header label holds HTML, so its markup is stripped before comparing. The lambda reads the
  // label at each call and therefore also sees the text that setDenied puts there.
  auto plain = [&] { return QTextDocumentFragment::fromHtml(Text(&screen, "header")).toPlainText(); };
  EXPECT_EQ(plain(), Q(L("IDS_QCW_COMPLETE_HEADER") + " " + L("IDS_QCW_COMPLETE_HEADER_GRAY")));
  EXPECT_EQ(Find(&screen, "image")->property("imageName").toString(), "quick_connect_complete");
  SaveScreenshot(&screen, "quick_connect_completed");
  screen.setDenied(true);
  EXPECT_EQ(plain(), Q(L("IDS_QCW_COMPLETE_HEADER_DENIED")));
  // The image is recognised by the property that names it, which spares a comparison of pixels.
  EXPECT_EQ(Find(&screen, "image")->property("imageName").toString(), "quick_connect_denied");
  SaveScreenshot(&screen, "quick_connect_denied");
  Find<QPushButton>(&screen, "skipButton")->click();
  // The skip button goes through showWizard and opens no page, which is why opened holds just one
  // entry after the register click.
  EXPECT_EQ(wizards, 1);
  Find<QPushButton>(&screen, "registerButton")->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].endsWith("?screen_hint=signUp&utm_source=veltrane&utm_medium=software&utm_campaign=quick_finished"));
}

// Stands in for the shell. Methods that act append a short text to one shared list, so a single
// comparison checks both what was called and in which order. The queries return fields that the
// test sets beforehand; of these, confirmEnd is also recorded, because it matters when the
// operator is asked.
class RecordingTarget : public vn::app::QuickConnectTarget {
 public:
  void reloadLayout() override { calls.push_back("reload"); }
  void startBackend(std::function<void(int, const std::string&)> cb) override {
    calls.push_back("start");
    // Kept so that the test can play the backend and report statuses whenever it likes.
    callback = std::move(cb);
  }
  // Work is only stored here and runs in RunQueue, which lets a test look at the state between a
  // backend status and its effect.
  void post(std::function<void()> work) override { queue.push_back(std::move(work)); }
  std::string currentLink() override { return link; }
  void setWizardUrl(const std::string& l) override { calls.push_back("url " + l); }
  void showError(const std::string& code) override { calls.push_back("error " + code); }
  void showCompletedScreen(bool d) override { calls.push_back(d ? "completed denied" : "completed"); }
  bool chatDenied() override { return denied; }
  std::string chatStatus() override { return status; }
  void reloadStatus() override { calls.push_back("status step"); }
  bool confirmEnd() override {
    calls.push_back("confirm");
    return confirmed;
  }
  void endChatSession() override { calls.push_back("end session"); }
  void terminate() override { calls.push_back("terminate"); }
  void RunQueue() {
    // The queue is moved out before it runs. Work that posts more work then adds to a fresh list,
    // which waits for the next RunQueue, and does not grow the vector being iterated, which would
    // invalidate the loop.
    auto q = std::move(queue);
    for (auto& w : q) w();
  }
  std::vector<std::string> calls;
  std::vector<std::function<void()>> queue;
  std::function<void(int, const std::string&)> callback;
  std::string link;
  bool denied = false;
  std::string status;
  bool confirmed = true;
};

TEST_F(QuickConnectTest, FlowStatesAndBackendStatuses) {
  AppDelegateState state;
  RecordingTarget t;
  // Starting sets quick mode and the Wizard state, reloads the layout and then starts the backend,
  // in that order.
  vn::app::StartQuickConnectWizard(state, t);
  EXPECT_TRUE(state.quickMode);
  EXPECT_EQ(state.quickConnectState, QuickConnectState::Wizard);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"reload", "start"}));
  // Statuses act on the main queue, the link read at that turn: two in a row see the newer.
  t.link = "L1";
  t.callback(1, "");
  t.link = "L2";
  t.callback(1, "");
  // Status 0 passes its text on as an error code, status 1 sends the current link to the wizard,
  // and status 5 has no effect at all.
  t.callback(0, "backend/reconnect");
  t.callback(5, "x");
  // Still only "reload" and "start": a status does nothing before its turn on the queue.
  EXPECT_EQ(t.calls.size(), 2u);
  t.RunQueue();
  // Both statuses of 1 give "url L2", because the link is read when the work runs and L2 had
  // replaced L1 by then.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"reload", "start", "url L2", "url L2", "error backend/reconnect"}));
  // The completed screen once; again after the wizard came back.
  t.calls.clear();
  t.denied = true;
  vn::app::ShowQuickConnectCompleteWizard(state, t);
  // The state is already Completed, so this call adds nothing. ShowQuickConnectWizard then leaves
  // that state, and the third call shows the screen again.
  vn::app::ShowQuickConnectCompleteWizard(state, t);
  EXPECT_EQ(state.quickConnectState, QuickConnectState::Completed);
  vn::app::ShowQuickConnectWizard(state, t);
  vn::app::ShowQuickConnectCompleteWizard(state, t);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"completed denied", "reload", "completed denied"}));
}

// Ending a session: quitting outside quick mode; in quick mode the completed screen and the
// quick session's end once confirmed, nothing when the operator cancels.
TEST_F(QuickConnectTest, EndSessionByMode) {
  using S = QuickConnectState;
  // One row holds the mode, state and answer before EndSession, then the state and the exact calls
  // expected after it.
  struct Case {
    bool quickMode;
    S state;
    bool confirmed;
    S stateAfter;
    std::vector<std::string> calls;
  };
  // Outside quick mode nobody is asked and the program ends. In quick mode the question comes
  // first: a refusal stops there with the state unchanged, while a yes shows the completed screen,
  // ends the chat session and reloads last. The Wizard state takes the same path as
  // CustomerConnected.
  const Case cases[] = {
      {false, S::None, true, S::None, {"terminate"}},
      {true, S::CustomerConnected, false, S::CustomerConnected, {"confirm"}},
      {true, S::CustomerConnected, true, S::Completed, {"confirm", "completed", "end session", "reload"}},
      {true, S::Wizard, true, S::Completed, {"confirm", "completed", "end session", "reload"}},
  };
  for (const Case& c : cases) {
    // EndSession changes the state, so each row needs a fresh one.
    AppDelegateState state;
    state.quickMode = c.quickMode;
    state.quickConnectState = c.state;
    RecordingTarget t;
    t.confirmed = c.confirmed;
    vn::app::EndSession(state, t);
    EXPECT_EQ(state.quickConnectState, c.stateAfter) << int(c.state) << c.confirmed;
    EXPECT_EQ(t.calls, c.calls) << int(c.state) << c.confirmed;
  }
}

// The completed screen's close shows the wizard; a customer whose chat is already ready
// (joined meanwhile) is taken up by a status step at once, a chat that ended is not.
TEST_F(QuickConnectTest, ClosingTheCompletedScreenTakesUpACustomerAlreadyThere) {
  for (const std::string status : {"ready", "rc", "away", ""}) {
    AppDelegateState state;
    state.quickMode = true;
    state.quickConnectState = QuickConnectState::Completed;
    RecordingTarget t;
    t.status = status;
    // With a link present the backend is not started again; the last part of this test leaves the
    // link empty and expects "start".
    t.link = "https://my.veltrane.net/builds/?token=cust-7-1";
    vn::app::CloseQuickConnectCompleted(state, t);
    EXPECT_EQ(state.quickConnectState, QuickConnectState::Wizard);
    // "ready" and "rc" both count as a customer being there. The status step comes after the
    // reload, once the state is Wizard again.
    const bool active = status == "ready" || status == "rc";
    const std::vector<std::string> expected =
        active ? std::vector<std::string>{"reload", "status step"} : std::vector<std::string>{"reload"};
    EXPECT_EQ(t.calls, expected) << status;
  }
  // A session resumed after an update's relaunch has no link yet: the backend starts for one.
  AppDelegateState state;
  state.quickMode = true;
  state.quickConnectState = QuickConnectState::Completed;
  RecordingTarget t;
  vn::app::CloseQuickConnectCompleted(state, t);
  EXPECT_EQ(state.quickConnectState, QuickConnectState::Wizard);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"reload", "start"}));
}

}  // namespace
}  // namespace vn::test
