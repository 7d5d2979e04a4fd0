// Channel-group requests against the stand-in relay hub: the messages byte for byte, the
// delays, the replies the hub is scripted to give, follow-up links, ends of groups and the
// connection events in order with all four texts.
#include "hubmodule/hub/Nodes.h"
#include "tests/hub/HubSession.h"

using namespace kelmark::vn2::hubmodule;
using namespace vn::test;

namespace {

std::string Request(const std::string& command, const std::string& tid, const std::string& node,
                    const std::string& link) {
  return R"({"_":")" + command + R"(","_t":")" + tid + R"(","link":)" + link + R"(,"nid_from":101,"nid_to":)" + node +
         R"(,"req_id":"r","uid_to":301,"use":"rc"})";
}

class RequestsTest : public HubSession {
 protected:
  bool LoginWith(const std::vector<std::string>& online) {
    if (!Login()) return false;
    return hub->WaitFor([&] {
      for (auto& n : online)
        if (!Nodes::instance().is_online(n)) return false;
      return true;
    });
  }
  static void Connect(const std::string& node) { Hub::instance().connect("r", "301", node); }
  // The requests of one command that named the node, in order.
  std::vector<Json::Value> Sent(const std::string& command, const std::string& node) {
    std::vector<Json::Value> out;
    for (auto& e : hub->ReceivedEvents(command))
      if (e["text"].asString().find("\"nid_to\":" + node + ",") != std::string::npos) out.push_back(e);
    return out;
  }
  bool WaitSent(const std::string& command, const std::string& node, size_t n) {
    return hub->WaitFor([&] { return Sent(command, node).size() >= n; });
  }
  // The hub answers the request with the given members; returns the hub's clock then.
  int64_t Reply(const Json::Value& request, const std::string& members) {
    Json::Value m;
    json::Parse(request["text"].asString(), m);
    const std::string text = R"({"cmd":"send","json":{"_":")" + json::Text(m, "_") + R"(","_t":")" +
                             json::Text(m, "_t") + "\"," + members + "}}";
    EXPECT_TRUE(Command(text));
    return hub->Events("done").back()["ms"].asInt64();
  }
  size_t Count(const std::string& event) {
    auto v = Events();
    return std::count(v.begin(), v.end(), event);
  }
  bool WaitEvent(const std::string& event, size_t n = 1) {
    return hub->WaitFor([&] { return Count(event) >= n; });
  }
  static std::string Text(const Json::Value& e) { return e["text"].asString(); }
  static int64_t Ms(const Json::Value& e) { return e["ms"].asInt64(); }
  Records records_;
};

}  // namespace

TEST_F(RequestsTest, RequestsCollapseAndChooseTheirLinks) {
  records_.channels = {{"204", {"tunnel"}}};
  START_HUB(records_, R"({"201":{"st":"onl"},"202":{"st":"onl","direct":{"101":true}},"203":{"st":"onl"},
                         "204":{"st":"onl"},"205":{"st":"onl"}})");
  ASSERT_TRUE(LoginWith({"201", "202", "203", "204", "205"}));

  struct Case {
    const char* node;
    bool force;
    const char* link;  // nullptr: nothing is sent
  } cases[] = {
      {"201", false, R"(["tunnel"])"},        // asked for twice within 250 ms: one request
      {"202", false, R"(["direct"])"},        // reports reaching us
      {"203", true, R"(["tunnel","udp"])"},   // forced links
      {"204", true, nullptr},                 // forced, and the node has channels already
      {"205", true, R"(["tunnel","udp"])"},   // sent after 204's request ran
  };
  const bool root = tarvik::Platform::IsRoot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    tarvik::Config::SetInt("force_tunnel", c.force, root);
    tarvik::Config::SetInt("force_udp", c.force, root);
    Connect(c.node);
    if (std::string(c.node) == "201") Connect(c.node);
    if (!c.link) continue;  // the next case's request shows this one has run
    ASSERT_TRUE(WaitSent("uchannel_open", c.node, 1));
    const auto sent = Sent("uchannel_open", c.node);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Text(sent[0]), Request("uchannel_open", Tid(Text(sent[0])), c.node, c.link));
  }
  EXPECT_TRUE(Sent("uchannel_open", "204").empty());
  EXPECT_TRUE(hub->ReceivedEvents("uchannel_add").empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{"pending||301|201", "pending||301|201", "pending||301|202",
                                                "pending||301|203", "pending||301|205"}));
}

TEST_F(RequestsTest, AnOfflineNodeIsRequestedOnceTheDirectoryShowsItOnline) {
  START_HUB(records_, R"({"206":{"st":"off"},"207":{"st":"off"}})");
  ASSERT_TRUE(LoginWith({}));
  ASSERT_TRUE(hub->WaitFor([] { return !Nodes::instance().record("207").isNull(); }));
  Connect("207");
  ASSERT_TRUE(WaitEvent("hub/node_offline||301|207"));
  Connect("206");
  ASSERT_TRUE(WaitEvent("hub/node_offline||301|206"));
  EXPECT_TRUE(Protocol::instance().is_scheduled("207") == false);

  // 207 comes online: its request waits 1000 ms. 206 comes online and reaches us: its
  // request runs at once, so it is sent first.
  ASSERT_TRUE(Command(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"207":{"st":"onl"}}}}})"));
  const int64_t pushed = hub->Events("done").back()["ms"].asInt64();
  ASSERT_TRUE(Command(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"206":{"st":"onl","direct":{"101":true}}}}}})"));
  ASSERT_TRUE(WaitSent("uchannel_open", "207", 1));
  const auto all = hub->ReceivedEvents("uchannel_open");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Text(all[0]), Request("uchannel_open", Tid(Text(all[0])), "206", R"(["direct"])"));
  EXPECT_EQ(Text(all[1]), Request("uchannel_open", Tid(Text(all[1])), "207", R"(["tunnel"])"));
  EXPECT_GE(Ms(all[1]) - pushed, 950);
  EXPECT_EQ(Events(), (std::vector<std::string>{"pending||301|207", "hub/node_offline||301|207", "pending||301|206",
                                                "hub/node_offline||301|206"}));
}

// A probe reaches the node before the directory shows it online: the request keeps waiting
// and goes once the node is online.
TEST_F(RequestsTest, ANodeReachedWhileOfflineIsRequestedOnceOnline) {
  START_HUB(records_, R"({"208":{"st":"off"}})");
  ASSERT_TRUE(LoginWith({}));
  ASSERT_TRUE(hub->WaitFor([] { return !Nodes::instance().record("208").isNull(); }));
  Connect("208");
  ASSERT_TRUE(WaitEvent("hub/node_offline||301|208"));
  Protocol::instance().node_info_reach("208", kReachQuic, true);
  ASSERT_TRUE(Command(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"208":{"st":"onl"}}}}})"));
  ASSERT_TRUE(WaitSent("uchannel_open", "208", 1));
  EXPECT_EQ(Count("hub/node_offline||301|208"), 1u);
}

TEST_F(RequestsTest, AGrantAsksOnceForEachMissingLink) {
  START_HUB(records_, R"({"208":{"st":"onl"},"209":{"st":"onl","direct":{"101":true}},"210":{"st":"onl"}})");
  ASSERT_TRUE(LoginWith({"208", "209", "210"}));

  // A tunnel-only group to a node we cannot reach directly: one "udp" link, 250 ms later.
  Connect("208");
  ASSERT_TRUE(WaitSent("uchannel_open", "208", 1));
  records_.channels["208"] = {"tunnel"};
  Connections::instance().set_records(records_);
  Reply(Sent("uchannel_open", "208")[0], R"("_e":"ack","gid":"g1")");
  const int64_t granted = Reply(Sent("uchannel_open", "208")[0], R"("_e":"ok","gid":"g1")");
  ASSERT_TRUE(WaitSent("uchannel_add", "208", 1));
  const auto add = Sent("uchannel_add", "208")[0];
  EXPECT_EQ(Text(add), Request("uchannel_add", Tid(Text(add)), "208", R"("udp")"));
  EXPECT_GE(Ms(add) - granted, 240);
  // The UDP link failed and the hub grants the group again: no second "udp" request.
  Reply(add, R"("_e":"ok","gid":"g1")");
  ASSERT_TRUE(WaitEvent("ok|g1|301|208", 2));

  // A node that reaches us: one "direct" link for its tunnel-only group.
  Connect("209");
  ASSERT_TRUE(WaitSent("uchannel_open", "209", 1));
  records_.channels["209"] = {"tunnel"};
  Connections::instance().set_records(records_);
  Reply(Sent("uchannel_open", "209")[0], R"("_e":"ok","gid":"g2")");
  ASSERT_TRUE(WaitSent("uchannel_add", "209", 1));
  const auto direct = Sent("uchannel_add", "209")[0];
  EXPECT_EQ(Text(direct), Request("uchannel_add", Tid(Text(direct)), "209", R"("direct")"));
  Reply(direct, R"("_e":"ok","gid":"g2")");
  ASSERT_TRUE(WaitEvent("ok|g2|301|209", 2));

  // A later request shows that no further follow-up was queued before it.
  Connect("210");
  ASSERT_TRUE(WaitSent("uchannel_open", "210", 1));
  EXPECT_EQ(Sent("uchannel_add", "208").size(), 1u);
  EXPECT_EQ(Sent("uchannel_add", "209").size(), 1u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"pending||301|208", "ack|g1|301|208", "ok|g1|301|208",
                                                "ok|g1|301|208", "pending||301|209", "ok|g2|301|209",
                                                "ok|g2|301|209", "pending||301|210"}));
}

TEST_F(RequestsTest, EndingGroupsKeepsOrForgetsThem) {
  records_.groups = {{"g9", "212"}};
  START_HUB(records_, R"({"211":{"st":"onl"},"213":{"st":"onl"}})");
  ASSERT_TRUE(LoginWith({"211", "213"}));
  auto& protocol = Protocol::instance();

  Connect("211");
  ASSERT_TRUE(WaitSent("uchannel_open", "211", 1));
  Reply(Sent("uchannel_open", "211")[0], R"("_e":"ok","gid":"g3")");
  ASSERT_TRUE(WaitEvent("ok|g3|301|211"));
  EXPECT_TRUE(protocol.disconnect("g3", true));
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Received("uchannel_gend").size() == 1; }));
  const auto gend = hub->Received("uchannel_gend")[0];
  EXPECT_EQ(gend, R"({"_":"uchannel_gend","_t":")" + Tid(gend) + R"(","gid":"g3"})");
  // Kept: asked for again, as a new group (the final reply ended the pending request).
  EXPECT_TRUE(protocol.rerequest("g3"));
  EXPECT_FALSE(protocol.rerequest("g3"));
  ASSERT_TRUE(WaitSent("uchannel_open", "211", 2));
  Reply(Sent("uchannel_open", "211")[1], R"("_e":"ok","gid":"g4")");
  ASSERT_TRUE(WaitEvent("ok|g4|301|211"));
  EXPECT_TRUE(protocol.disconnect("g4", false));
  EXPECT_FALSE(protocol.rerequest("g4"));

  // Ending everything: the broker's groups end (g9, known only to the broker), and a
  // request still waiting for its reply no longer makes the next one an addition.
  Connect("213");
  ASSERT_TRUE(WaitSent("uchannel_open", "213", 1));
  EXPECT_TRUE(Hub::instance().disconnect_all());
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Received("uchannel_gend").size() == 3; }));
  Connect("213");
  ASSERT_TRUE(WaitSent("uchannel_open", "213", 2));
  EXPECT_TRUE(hub->ReceivedEvents("uchannel_add").empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{"pending||301|211", "ok|g3|301|211", "disconnected|g3|301|211",
                                                "pending||301|211", "ok|g4|301|211", "disconnected|g4|301|211",
                                                "pending||301|213", "disconnected|g9||212", "pending||301|213"}));
}

TEST_F(RequestsTest, AHubLossForgetsRequestsWaitingForReplies) {
  START_HUB(records_, R"({"214":{"st":"onl"}})");
  ASSERT_TRUE(LoginWith({"214"}));
  Connect("214");
  ASSERT_TRUE(WaitSent("uchannel_open", "214", 1));
  EXPECT_TRUE(Protocol::instance().is_requested("214"));
  // The hub goes away before answering; at the next login its directory shows the node
  // online again, and the waiting request opens a group anew.
  ASSERT_TRUE(Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(WaitSent("uchannel_open", "214", 2));
  const auto again = Sent("uchannel_open", "214")[1];
  EXPECT_EQ(Text(again), Request("uchannel_open", Tid(Text(again)), "214", R"(["tunnel"])"));
  EXPECT_TRUE(hub->ReceivedEvents("uchannel_add").empty());
}

TEST_F(RequestsTest, NodeOfflineRepliesBackOffAndStop) {
  START_HUB(records_, R"({"215":{"st":"onl"}})");
  ASSERT_TRUE(LoginWith({"215"}));
  ASSERT_TRUE(Command(R"({"cmd":"reply","to":"uchannel_open","json":[{"_e":"hub/node_offline"}],"keep":true})"));
  auto& impl = Protocol::instance();
  const std::string offline = "hub/node_offline||301|215";

  Connect("215");
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(WaitEvent(offline, n));
    EXPECT_EQ(impl.is_scheduled("215"), n < 5) << n;
  }
  const auto sent = Sent("uchannel_open", "215");
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(Ms(sent[i]) - Ms(sent[i - 1]), (250 << (i - 1)) - 10) << i;
  EXPECT_FALSE(impl.is_requested("215"));

  // The entry waits as an offline node's does: news of the node runs it again.
  ASSERT_TRUE(Command(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"215":{"st":"off"}}}}})"));
  ASSERT_TRUE(Command(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"215":{"st":"onl"}}}}})"));
  ASSERT_TRUE(WaitEvent(offline, 6));
  EXPECT_FALSE(impl.is_scheduled("215"));
  // A new request from the chat session starts the count afresh.
  Connect("215");
  ASSERT_TRUE(WaitEvent(offline, 7));
  EXPECT_TRUE(impl.is_scheduled("215"));
  const std::string pending = "pending||301|215";
  EXPECT_EQ(Events(), (std::vector<std::string>{pending, pending, offline, pending, offline, pending, offline, pending,
                                                offline, offline, offline, pending, pending, offline}));
}
