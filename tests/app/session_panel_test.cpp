// Session state panel decisions: pages by status, the error-page table, the status step,
// the message counter and the coalesced reload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/SessionPanel.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"

using namespace vn::app;

namespace {

class SessionPanelTest : public vn::test::AppTest {};

// A null page means that the status leaves the present page alone, as an unknown or empty status
// does.
TEST_F(SessionPanelTest, PageForStatus) {
  struct Case {
    const char* status;
    const char* page;
  } cases[] = {{"logging", kPageLoading}, {"connecting", kPageLoading}, {"idle", kPageReady},
               {"connected", kPageReady}, {"error", kPageError},         {"bogus", nullptr}, {"", nullptr}};
  // Turns the names into strings so that their contents are compared and not their addresses. Null
  // gets a text of its own because a std::string must not be built from it.
  auto text = [](const char* page) { return std::string(page ? page : "(unchanged)"); };
  for (const auto& c : cases) EXPECT_EQ(text(PageForStatus(c.status)), text(c.page)) << c.status;
}

// Codes are matched whole, so "hub/offline " with its trailing space gets the generic page. The
// exception is server_not_allowed, where the part after the first colon names the server and goes
// into the message. Only the pages that ask for an update also start a check in the background.
TEST_F(SessionPanelTest, ErrorPageTable) {
  struct Case {
    const char* code;
    const char* title;
    ErrorAction action;
    const char* button;
    bool updateCheck;
  } cases[] = {
      {"hub/node_offline", "The computer is offline", ErrorAction::None, "", false},
      {"hub/connect_error", "Could not connect", ErrorAction::None, "", false},
      {"hub/permission_denied", "Access denied", ErrorAction::None, "", false},
      {"hub/offline", "You are offline", ErrorAction::RetryConnect, "Retry", false},
      {"invalid_param", "Invalid link", ErrorAction::OpenAccountAndQuit, "Open My Account", false},
      {"no_token", "Invalid link", ErrorAction::OpenAccountAndQuit, "Open My Account", false},
      {"server_not_allowed:evil.test:8443", "Link refused", ErrorAction::OpenAccountAndQuit, "Open My Account", false},
      {"chat/protocol_unknown", "Update needed", ErrorAction::CheckForUpdates, "Check for Updates", true},
      {"hub/protocol_unknown", "Update needed", ErrorAction::CheckForUpdates, "Check for Updates", true},
      {"hub/build_outdated", "Update needed", ErrorAction::CheckForUpdates, "Check for Updates", true},
      {"hub/offline ", "Something went wrong", ErrorAction::CopyToClipboard, "Copy to Clipboard", false},
      // The host's capture codes have texts of their own for the remote-screen placeholders
      // only: the error page shows them with the generic text.
      {"capture_timeout", "Something went wrong", ErrorAction::CopyToClipboard, "Copy to Clipboard", false},
  };
  for (const auto& c : cases) {
    ErrorPage page = ErrorPageFor(c.code);
    EXPECT_EQ(page.title, c.title) << c.code;
    EXPECT_EQ(page.action, c.action) << c.code;
    EXPECT_EQ(page.buttonTitle, c.button) << c.code;
    EXPECT_EQ(page.backgroundUpdateCheck, c.updateCheck) << c.code;
    EXPECT_FALSE(page.message.isEmpty()) << c.code;
  }
  // The generic message carries the code itself, so that an unknown error can still be told apart.
  EXPECT_EQ(ErrorPageFor("cant_chat").message, "Error: cant_chat");
  EXPECT_TRUE(ErrorPageFor("server_not_allowed:evil.test:8443").message.contains("evil.test:8443"));
}

// The text is cut at its first line break, which may be LF, CR, CR LF, U+2028 or U+0085. The rest
// is trimmed: "T\r\n  m  \n" gives "T" and "m". Later breaks stay in the message, as in "m\nmore",
// and a text without a break is all title.
TEST_F(SessionPanelTest, TitleAndMessageSplit) {
  struct Case {
    QString text, title, message;
  } cases[] = {
      {"One line", "One line", ""},
      {"T\nm", "T", "m"},
      {"T\r\n  m  \n", "T", "m"},
      {"T\rm", "T", "m"},
      {QString("T") + QChar(0x2028) + "m", "T", "m"},
      {QString("T") + QChar(0x85) + "m\nmore", "T", "m\nmore"},
  };
  for (const auto& c : cases) {
    auto [title, message] = SplitTitleAndMessage(c.text);
    EXPECT_EQ(title, c.title) << c.text.toStdString();
    EXPECT_EQ(message, c.message) << c.text.toStdString();
  }
}

// The exact number is shown up to 99, and from 100 on the text stays "99+ messages". Only 1 takes
// the singular.
TEST_F(SessionPanelTest, MessageCounter) {
  struct Case {
    long long count;
    const char* text;
  } cases[] = {{0, "0 messages"}, {1, "1 message"}, {99, "99 messages"}, {100, "99+ messages"}, {250, "99+ messages"}};
  for (const auto& c : cases) EXPECT_EQ(MessageCountText(c.count), c.text) << c.count;
}

// An empty optional means that the step leaves that value unchanged. A login error replaces
// "hub/offline" when the chat is offline; with a ready chat it is only passed on in loginError,
// and the status still becomes idle. Quick mode suppresses "logging" while connecting, and
// quickReady needs both quick mode and "ready"; "rc" and "away" give idle as well.
TEST_F(SessionPanelTest, StatusStep) {
  struct Case {
    const char* chat;
    const char* loginError;
    bool quick;
    std::optional<std::string> status, error, login;
    bool quickReady, away;
  } cases[] = {
      {"connecting", "", false, "logging", {}, {}, false, false},
      {"connecting", "", true, {}, {}, {}, false, false},
      {"ready", "", true, "idle", {}, {}, true, false},
      {"rc", "", false, "idle", {}, {}, false, false},
      {"away", "", false, "idle", {}, {}, false, true},
      {"offline", "", false, {}, "hub/offline", {}, false, false},
      {"offline", "hub/permission_denied", false, {}, "hub/permission_denied", "hub/permission_denied", false, false},
      {"cant_chat", "", false, {}, "cant_chat", {}, false, false},
      {"", "", false, {}, {}, {}, false, false},
      {"ready", "no_token", false, "idle", {}, "no_token", false, false},
  };
  for (const auto& c : cases) {
    StatusStep s = DecideStatusStep(c.chat, c.loginError, c.quick);
    EXPECT_EQ(s.status, c.status) << c.chat;
    EXPECT_EQ(s.error, c.error) << c.chat;
    // The login error is reported apart from error, since "ready" with "no_token" sets this one
    // alone.
    EXPECT_EQ(s.loginError, c.login) << c.chat;
    EXPECT_EQ(s.quickReady, c.quickReady) << c.chat;
    EXPECT_EQ(s.away, c.away) << c.chat;
  }
}

// Calls within one window are joined by OR into a single step: 1, 2 and 0x80000004 give
// 0x80000007. The highest bit makes the value negative as an int32_t, and it must survive the
// joining like the others.
TEST_F(SessionPanelTest, ReloadBurstGivesOneStepWithTheUnion) {
  std::vector<int32_t> steps;
  // A long interval keeps the burst inside one window however slow the build is.
  ReloadCoalescer reload([&](int32_t flags) { steps.push_back(flags); }, 200);
  reload.reloadData(1);
  reload.reloadData(2);
  reload.reloadData(static_cast<int32_t>(0x80000004u));
  // The step runs from the event loop, so none may be expected before WaitFor has processed
  // events.
  ASSERT_TRUE(vn::test::WaitFor([&] { return !steps.empty(); }));
  EXPECT_EQ(steps, (std::vector<int32_t>{static_cast<int32_t>(0x80000007u)}));
  // Flags of 0 still cause a step, so a reload without flags is not dropped.
  reload.reloadData(0);
  ASSERT_TRUE(vn::test::WaitFor([&] { return steps.size() == 2; }));
  EXPECT_EQ(steps.back(), 0);  // a new burst carries only its own flags
}

}  // namespace
