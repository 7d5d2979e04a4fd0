// The whole road against the local service (scripts/local-service): the operator program on
// an X server of its own, started with a launch link, logs in to the stand-in hub, meets the
// customer's side of the chat, gets remote control allowed, and shows the customer stand-in's
// screen (a second private X server) in its workspace over each kind of channel the hub
// brokers (the customer stand-in's log names the kinds its channels to the operator had);
// closing its window ends it in order. Afterwards no log and no standard error holds the
// login token.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/xtest_driver.h"

namespace {

using namespace vn::e2e::road;

// The channel kinds of the road: the operator's settings that ask for one, how the service
// plays the customer, the kind the hub's broker then reports, and the transport that the
// first channel of the group runs on.
struct ChannelKind {
  const char* name;
  const char* setting;  // "" for none
  const char* service;  // more options of the local service
  const char* kind;
  const char* carried;
};

class LocalRoadChannel : public LocalRoad, public ::testing::WithParamInterface<ChannelKind> {
 protected:
  std::string ServiceOptions() const override { return LocalRoad::ServiceOptions() + " " + GetParam().service; }
  // Each set of channel kinds the customer had to the operator's node, in order (see the
  // customer stand-in's --peer).
  std::vector<std::string> CustomerChannelKinds() {
    std::vector<std::string> out;
    std::istringstream in(ReadText(run_ / "logs" / "customer-50.log"));
    const std::string needle = "channels to node 1001: ";
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find(needle); at != std::string::npos) out.push_back(line.substr(at + needle.size()));
    return out;
  }
};

bool HasWord(const std::string& words, const std::string& word) {
  std::istringstream in(words);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

TEST_P(LocalRoadChannel, LaunchLinkToCustomerScreenAndOrderlyQuit) {
  const std::string link = Link();
  const std::string token = link.substr(link.find("token=") + 6, link.find('&', link.find("token=")) - link.find("token=") - 6);
  ASSERT_GE(token.size(), 16u);
  ASSERT_TRUE(LogHas(R"("nid":"2050"})", 60000)) << "the customer stand-in never logged in\n" << ServiceLog();

  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());

  Json::Value extra(Json::objectValue);
  if (*GetParam().setting) extra[GetParam().setting] = 1;
  PrepareOperator(extra);
  auto app = StartOperator(link);
  ASSERT_TRUE(app->Running());

  // Hub login, chat hello, the customer's greeting and its answer, the channel group.
  EXPECT_TRUE(LogHas(R"(hub login {"connection":)") && LogHas(R"("nid":"1001")")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("name":"hello")")) << ServiceLog();
  EXPECT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("_":"uchannel_open")")) << ServiceLog();
  EXPECT_TRUE(LogHas(std::string(R"("kind":")") + GetParam().kind + R"(","ok":true)")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("_":"chan_use")")) << ServiceLog();

  // The group's first channel runs on the transport of its kind; a QUIC group needs no TLS
  // channel beside it to start (the program may add one later).
  const std::string carried = GetParam().carried;
  std::vector<std::string> kinds;
  EXPECT_TRUE(WaitFor([&] { return !(kinds = CustomerChannelKinds()).empty() && kinds[0] != "none"; }, 30000))
      << "the customer reported no channel\n" << ReadText(run_ / "logs" / "customer-50.log");
  if (!kinds.empty()) {
    EXPECT_TRUE(HasWord(kinds[0], carried)) << "first channels: " << kinds[0];
    if (carried.find("quic") != std::string::npos) {
      EXPECT_FALSE(HasWord(kinds[0], "direct")) << kinds[0];
    }
  }

  // The customer's quarters on the operator's screen, in their places.
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  const bool shown = WaitForPicture(screen, seen, std::string("road-connected-") + GetParam().name);

  // The customer's chat reaches the operator's session: the greeting, then a message sent
  // while the session runs.
  const auto customerMessages = [&](size_t n) { return WaitFor([&] { return CustomerMessages() >= n; }, 20000); };
  EXPECT_TRUE(customerMessages(1)) << "the greeting never reached the operator";
  EXPECT_TRUE(Control("say Can you see my screen"));
  EXPECT_TRUE(customerMessages(2)) << "the customer's message never reached the operator";

  // A click and a key on the customer's picture reach a window of the customer's X server
  // at that place.
  if (shown) {
    const int px = cw_ / 4, py = ch_ / 4;  // the middle of the top left quarter
    const unsigned long target = customer_->Window(px - 100, py - 100, 200, 200, colours_[0]);
    customer_->Listen(target);
    // Where the picture is now: the chat's messages may have moved the workspace since.
    ASSERT_TRUE(WaitForPicture(screen, seen));
    const double sx = (seen[3].x - seen[0].x) / (cw_ / 2.0), sy = (seen[3].y - seen[0].y) / (ch_ / 2.0);
    const int ox = int(seen[0].x), oy = int(seen[0].y);
    Display* op = XOpenDisplay(operatorDisplay_.c_str());
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(vn::test::xtest::Available(op));
    const unsigned a = vn::test::xtest::Keycode(op, XK_a);
    std::vector<std::string> events;
    const auto got = [&](const std::string& e) {
      return WaitFor(
          [&] {
            customer_->TakeEvents(events);
            return std::find(events.begin(), events.end(), e) != events.end();
          },
          20000);
    };
    // The pointer enters the remote picture first (the window takes keys while it is inside).
    vn::test::xtest::MovePointer(op, ox + int(20 * sx), oy + int(20 * sy));
    vn::test::xtest::Sync(op);
    vn::test::xtest::MovePointer(op, ox, oy);
    vn::test::xtest::Button(op, 1, true);
    vn::test::xtest::Button(op, 1, false);
    vn::test::xtest::Sync(op);
    const bool clicked = got("button-1");
    EXPECT_TRUE(clicked) << "customer saw " << ::testing::PrintToString(events);
    if (!clicked)
      vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(),
                                 std::string("road-click-lost-") + GetParam().name);
    vn::test::xtest::Key(op, a, true);
    vn::test::xtest::Key(op, a, false);
    vn::test::xtest::Sync(op);
    EXPECT_TRUE(got("key-" + std::to_string(a))) << "customer saw " << ::testing::PrintToString(events);
    XCloseDisplay(op);
  }

  // The transport that carried the picture is still there.
  kinds = CustomerChannelKinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_TRUE(HasWord(kinds.back(), carried)) << "channels now: " << kinds.back();

  // Closing the window quits in order within the termination bound.
  ExpectOrderlyQuit(screen, *app);
  EXPECT_TRUE(LogHas(R"(hub close {"connection":)", 10000));

  customer_.reset();
  Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
  started_ = false;
  size_t files = 0;
  for (const auto& f : LogFiles()) {
    ++files;
    EXPECT_EQ(ReadText(f).find(token), std::string::npos) << "the login token is in " << f;
  }
  EXPECT_GE(files, 4u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocalRoadChannel,
                         ::testing::Values(ChannelKind{"DirectTls", "", "", "direct", "direct"},
                                           ChannelKind{"RelayTunnel", "force_tunnel", "", "tunnel", "tunnel"},
                                           ChannelKind{"DirectQuic", "", "--customer-quic", "direct", "direct-quic"},
                                           ChannelKind{"NatTraversalQuicLoopback", "force_udp", "", "udp",
                                                       "natt-quic"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quick connect with no link: the wizard's backend makes a customer link, the customer stand-in
// opens it, the operator's own session starts, asks for control by itself, and shows the
// customer's screen. The operator token of the backend appears in no log.
TEST_F(LocalRoad, QuickConnectShowsTheCustomerWhoOpensTheLink) {
  PrepareOperator();
  auto app = StartOperator("");
  ASSERT_TRUE(app->Running());
  ASSERT_TRUE(LogHas("customer link made")) << ServiceLog();
  {
    // The wizard with the customer link, before the customer opens it.
    vn::e2e::XScreen wizard;
    if (wizard.Open(operatorDisplay_))
      vn::e2e::SaveScreenPicture(wizard.Grab(), wizard.Width(), wizard.Height(), "road-quick-connect-wizard");
  }
  EXPECT_TRUE(LogHas(R"("nid":"2007"})")) << "the customer of client 7 never logged in\n" << ServiceLog();
  EXPECT_TRUE(LogHas(R"("name":"remote_request")")) << ServiceLog();
  EXPECT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  WaitForPicture(screen, seen, "road-quick-connect-connected");

  app.reset();  // quick mode asks before quitting a connected session: ended here
  customer_.reset();
  Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
  started_ = false;
  // The backend's operator tokens read "op-" and a number.
  const auto hasOperatorToken = [](const std::string& text) {
    for (size_t at = text.find("op-"); at != std::string::npos; at = text.find("op-", at + 1))
      if (at + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 3])) &&
          (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))))
        return true;
    return false;
  };
  for (const auto& f : LogFiles()) EXPECT_FALSE(hasOperatorToken(ReadText(f))) << "an operator token is in " << f;
}

// The hub restarts mid-session: both nodes log in again, the operator's session asks for the
// channel again, and the customer's screen comes back.
TEST_F(LocalRoad, HubRestartMidSessionBringsTheScreenBack) {
  vn::e2e::XScreen screen;
  std::array<Area, 4> seen;
  auto app = ConnectThroughLink(screen, seen);
  ASSERT_TRUE(app);
  const size_t uses = LogCount(R"("_":"chan_use")");

  ASSERT_TRUE(Control("restart-hub"));
  ASSERT_TRUE(LogHas(R"(restarted {"name":"hub"})", 30000)) << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return LogCount(R"("nid":"1001"})") >= 2 && LogCount(R"("nid":"2050"})") >= 2; }, 60000))
      << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return LogCount(R"("_":"chan_use")") > uses; }, 60000)) << ServiceLog();
  EXPECT_TRUE(WaitForPicture(screen, seen));
  EXPECT_EQ(app->WaitExit(0), -1) << "the operator program ended";
}

// The message ids of each history the operator's chat received, in the order of the reply
// (its log shows every received object, the texts masked).
std::vector<std::vector<long long>> HistoryReplies(const std::string& log) {
  std::vector<std::vector<long long>> out;
  std::istringstream in(log);
  const std::string head = "Chat: recv: '";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(head);
    if (at == std::string::npos || line.find(R"("_":"get_history")") == std::string::npos) continue;
    const std::string text = line.substr(at + head.size(), line.rfind('\'') - at - head.size());
    Json::Value reply;
    Json::CharReaderBuilder b;
    std::istringstream json(text);
    std::string errors;
    if (!Json::parseFromStream(b, json, &reply, &errors)) continue;
    std::vector<long long> ids;
    for (const auto& m : reply["messages"]) ids.push_back(m["msg_id"].asInt64());
    out.push_back(std::move(ids));
  }
  return out;
}

// The chat server restarts mid-session: the operator's chat connects and says "hello" again,
// the history comes again oldest first (the order the panel shows it in), the customer's
// messages reach it again, the remote screen stays and the program keeps running.
TEST_F(LocalRoad, ChatRestartMidSessionReconnectsTheChat) {
  vn::e2e::XScreen screen;
  std::array<Area, 4> seen;
  auto app = ConnectThroughLink(screen, seen);
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitFor([&] { return CustomerMessages() >= 1; }, 20000)) << "the greeting never reached the operator";
  ASSERT_TRUE(Control("say Before the outage"));
  ASSERT_TRUE(WaitFor([&] { return CustomerMessages() >= 2; }, 20000)) << "the customer's message never arrived";
  const size_t hellos = LogCount(R"("name":"hello")");
  const size_t messages = CustomerMessages();
  const size_t histories = HistoryReplies(OperatorLog()).size();

  ASSERT_TRUE(Control("restart-chat"));
  ASSERT_TRUE(LogHas(R"(restarted {"name":"chat"})", 30000)) << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return LogCount(R"("name":"hello")") > hellos; }, 60000)) << ServiceLog();
  // The history after the reconnection holds both messages of before, oldest first.
  std::vector<std::vector<long long>> replies;
  ASSERT_TRUE(WaitFor([&] { return (replies = HistoryReplies(OperatorLog())).size() > histories; }, 30000))
      << "no history after the reconnection";
  const std::vector<long long>& ids = replies.back();
  EXPECT_GE(ids.size(), 2u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << ::testing::PrintToString(ids);
  // The customer greets the operator who came back, then writes.
  EXPECT_TRUE(Control("say Are you still there"));
  EXPECT_TRUE(WaitFor([&] { return CustomerMessages() >= messages + 2; }, 30000))
      << "customer messages after the restart: " << CustomerMessages() - messages;
  EXPECT_TRUE(WaitForPicture(screen, seen));
  EXPECT_EQ(app->WaitExit(0), -1) << "the operator program ended";
}

}  // namespace
