// Hub events in the shell: monitor error codes, the replacement selection and connection
// events against the group map, placeholder texts and stream settings.
#include <gtest/gtest.h>

#include "app/HubEvents.h"
#include "app/Model.h"
#include "tests/app/AppTestEnv.h"

using namespace vn::app;

namespace {

// Feeds three pure decision functions with hand-made input and compares what they return. Monitor
// error codes and connection events run as tables, while the replacement choice works on users,
// nodes and monitors built in the fixture's model. DecideConnectionEvent has two results to check,
// the returned decision and the group map, which it edits in place.
class HubEventsTest : public vn::test::AppTest {};

// An empty code has two meanings, told apart by the changes flag. Error 0 expects changes with no
// code, so a shown error is cleared, while 45 expects no change at all.
TEST_F(HubEventsTest, MonitorErrorCodes) {
  struct Case {
    int32_t error;
    bool changes;
    std::optional<std::string> code;
  } cases[] = {{0, true, std::nullopt},         {1, true, "capture_failed"},   {22, true, "capture_failed"},
               {57, true, "hub/connect_error"}, {60, true, "capture_timeout"}, {45, false, std::nullopt}};
  for (const auto& c : cases) {
    auto u = MonitorErrorFor(c.error);
    EXPECT_EQ(u.changes, c.changes) << c.error;
    EXPECT_EQ(u.code, c.code) << c.error;
  }
}

TEST_F(HubEventsTest, ReplacementStaysWithTheSameUser) {
  // Another customer, first in the model's order, with a monitor.
  model->addUserWithId("1")->addNodeWithId("5")->addMonitorWithId(7);
  // The three nodes are added in an order that is neither numeric nor textual, and "30" has no
  // monitor at first, so the choice has to move to another node of user "2".
  auto user = model->addUserWithId("2");
  auto gone = user->addNodeWithId("30");
  auto far = user->addNodeWithId("100");  // sorts before "30" as text
  auto near = user->addNodeWithId("9");
  far->addMonitorWithId(1);
  auto second = near->addMonitorWithId(4);
  // Index runs against id and insertion order: monitor 4 comes first by both but has index 1,
  // monitor 8 has index 0. Picking by id or by insertion would return the wrong one.
  second->index = 1;
  auto first = near->addMonitorWithId(8);
  first->index = 0;

  EXPECT_EQ(ReplacementMonitor(*model, "2", "30"), first);  // node 9 before 100, lowest index
  // The same node keeps the selection when it still has monitors.
  auto own = gone->addMonitorWithId(3);
  EXPECT_EQ(ReplacementMonitor(*model, "2", "30"), own);
  // User "3" was never added to the model, so an unknown user yields null just as a user without
  // screens does.
  EXPECT_EQ(ReplacementMonitor(*model, "3", "1"), nullptr);
  // A user without monitors gets nothing, not another customer's screen.
  model->addUserWithId("4")->addNodeWithId("1");
  EXPECT_EQ(ReplacementMonitor(*model, "4", "1"), nullptr);
}

TEST_F(HubEventsTest, ConnectionEvents) {
  using P = PlaceholderText;
  using Q = QuickConnectState;
  // The map goes from group to node: an "ok" for group g and node n turns an empty map into {g:
  // n}, and "disconnected" empties it again. An empty event code counts as "ok", as the row for
  // node m shows.
  struct Case {
    const char* name;
    ConnectionEvent event;
    ShellSelection sel;
    std::map<std::string, std::string> before, after;
    P placeholder;
    // Expected flags of the decision. The frame rate goes out on "ok" even for a node that is not
    // selected, but effects and monitors are expected in just one row, whose selection also fills
    // the monitor set and the last flag.
    bool frameRate, effects, monitors, select, reload;
  } cases[] = {
      {"pending", {"pending", "g", "u", "n"}, {"u", "n"}, {}, {}, P::Connecting, false, false, false, false, true},
      {"ok records and pushes", {"ok", "g", "u", "n"}, {"u", "n", "u", {1}, false, Q::None, true}, {}, {{"g", "n"}},
       P::Pending, true, true, true, false, true},
      {"ok other node", {"", "g", "u", "m"}, {"u", "n"}, {}, {{"g", "m"}}, P::Pending, true, false, false, false,
       false},
      {"ack records only", {"ack", "g", "u", "n"}, {"u", "n"}, {}, {{"g", "n"}}, P::Connecting, false, false, false,
       false, true},
      {"disconnected", {"disconnected", "g", "u", "n"}, {"u", "n"}, {{"g", "n"}}, {}, P::Disconnected, false, false,
       false, false, true},
      {"disconnected while away", {"disconnected", "g", "u", "n"}, {"u", "n", "u", {}, true}, {{"g", "n"}}, {},
       P::Unchanged, false, false, false, false, true},
      {"denied in quick wait", {"hub/permission_denied", "", "u", "n"}, {"u", "n", "u", {}, false, Q::CustomerConnected}, {}, {},
       P::WaitForClient, false, false, false, false, true},
      {"denied otherwise", {"hub/permission_denied", "", "u", "n"}, {"u", "n", "u", {}, false, Q::Wizard}, {}, {}, P::Error,
       false, false, false, false, true},
      {"exists with other group", {"hub/already_exists", "h", "u", "n"}, {"u", "n"}, {{"g", "n"}}, {{"g", "n"}},
       P::Pending, false, false, false, false, true},
      {"exists alone", {"hub/already_exists", "h", "u", "n"}, {"u", "n"}, {}, {}, P::Error, false, false, false,
       false, true},
      {"nothing selected", {"pending", "g", "u", "n"}, {}, {}, {}, P::Connecting, false, false, false, true, true},
      {"client's node while another selected", {"pending", "g", "c", "n2"}, {"o", "n", "c"}, {}, {}, P::Connecting,
       false, false, false, true, true},
      {"third user's node", {"pending", "g", "x", "n2"}, {"o", "n", "c"}, {}, {}, P::Connecting, false, false, false,
       false, false},
  };
  for (auto& c : cases) {
    // Works on a copy because the call below changes the map, and "exists with other group" needs
    // to show that its entry for g survives an event for group h.
    auto groups = c.before;
    ConnectionDecision d = DecideConnectionEvent(groups, c.event, c.sel);
    EXPECT_EQ(groups, c.after) << c.name;
    EXPECT_EQ(d.placeholder, c.placeholder) << c.name;
    EXPECT_EQ(d.pushFrameRate, c.frameRate) << c.name;
    EXPECT_EQ(d.pushEffects, c.effects) << c.name;
    EXPECT_EQ(d.pushMonitors, c.monitors) << c.name;
    EXPECT_EQ(d.select, c.select) << c.name;
    EXPECT_EQ(d.reloadLayout, c.reload) << c.name;
  }
}

}  // namespace
