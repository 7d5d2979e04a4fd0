// Request banner and strip by operator states; grant, deny and revoke orders.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/RequestBanner.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/ShellRecorders.h"

using namespace vn::app;
using vn::test::RecordingAccess;

namespace {

class RequestBannerTest : public vn::test::AppTest {};

// The three sets of NodeOperators are the pending, allowed and connected operators, in that order.
// Pending ones alone decide the banner; the strip follows the other two, and connected wins over
// allowed. An inactive chat hides both, even with an operator in each set.
TEST_F(RequestBannerTest, BannerAndStripByStates) {
  struct Case {
    const char* name;
    bool active;
    NodeOperators ops;
    bool banner;
    const char* message;
    const char* allow;
    StripStyle strip;
  } cases[] = {
      {"one pending", true, {{"a"}, {}, {}}, true, "An operator asks to control this computer.", "&Allow",
       StripStyle::Hidden},
      {"three pending", true, {{"a", "b", "c"}, {}, {}}, true, "3 operators ask to control this computer.",
       "&Allow (3)", StripStyle::Hidden},
      {"chat away", false, {{"a"}, {"b"}, {"c"}}, false, "", "", StripStyle::Hidden},
      {"allowed", true, {{}, {"b"}, {}}, false, "", "", StripStyle::Granted},
      {"allowed and connected", true, {{}, {"b"}, {"c"}}, false, "", "", StripStyle::Connected},
      {"pending and connected", true, {{"a"}, {}, {"c"}}, true, "An operator asks to control this computer.",
       "&Allow", StripStyle::Connected},
  };
  for (const auto& c : cases) {
    ReqViewState s = DecideReqView(c.active, c.ops);
    EXPECT_EQ(s.banner, c.banner) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.allowTitle, c.allow) << c.name;
    EXPECT_EQ(s.strip, c.strip) << c.name;
    // The operators behind the banner are handed out with it, so that an answer can later be
    // limited to them; without a banner the set is empty.
    EXPECT_EQ(s.shownOperators, c.banner ? c.ops.pending : std::set<std::string>{}) << c.name;
  }
  EXPECT_EQ(DecideReqView(true, {{"a", "b", "c"}, {}, {}}).denyTitle, "&Deny (3)");
  EXPECT_EQ(LookOf(StripStyle::Connected).background, 0xE3F7F6u);
  EXPECT_STREQ(LookOf(StripStyle::Granted).icon, "rc_granted");
}


TEST_F(RequestBannerTest, AnswersOnlyTheOperatorsShown) {
  RecordingAccess access;
  access.states[kRcPending] = {"a", "b"};
  // The set is copied while a and b are pending, so the two changes below do not reach it.
  auto shown = DecideReqView(true, {access.states[kRcPending], {}, {}}).shownOperators;
  access.states[kRcPending].insert("late");  // asked after the banner was drawn
  access.states[kRcPending].erase("b");      // withdrew meanwhile
  // Only operators both shown and still pending are answered: shown {a, b} and pending {a, late}
  // leave a.
  GrantShown(access, shown);
  DenyShown(access, shown);
  EXPECT_EQ(access.calls, (std::vector<std::string>{"grant a", "deny a"}));

  access.calls.clear();
  // Nobody was shown, so nobody is answered, although a and late are pending.
  GrantShown(access, {});
  EXPECT_TRUE(access.calls.empty());
}

TEST_F(RequestBannerTest, RevokeOrderThenDisconnectAll) {
  RecordingAccess access;
  access.states[kRcConnected] = {"c"};
  access.states[kRcAllowed] = {"b"};
  access.states[kRcPending] = {"a"};
  RevokeRemoteAccess(access);
  // The sets were filled in the reverse order, which shows that the order pending, allowed,
  // connected comes from RevokeRemoteAccess. Disconnecting follows once each permission has been
  // withdrawn.
  EXPECT_EQ(access.calls, (std::vector<std::string>{"deny a", "deny b", "deny c", "disconnect_all"}));

  RecordingAccess none;
  RevokeRemoteAccess(none);
  // The disconnect is sent even when no operator is known.
  EXPECT_EQ(none.calls, (std::vector<std::string>{"disconnect_all"}));
}

}  // namespace
