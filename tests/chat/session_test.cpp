// The chat session's handlers, records and requests with a fake emitter and a fake hub:
// the events of the chat server fed in directly, what the session sends, asks of the hub
// and tells the recording UI bridge.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>

#include "chat/SessionImpl.h"
#include "deps/socketio/sio_json.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/FakeUiBridge.h"
#include "tests/support/TempDir.h"

using namespace kelmark::vn2::chat;
using Impl = Session::Impl;

namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
    SetUiBridge(bridge);
    Impl::Hooks h;
    h.hub_login = [this](const std::string& t, bool c) { return Hub("login " + t + " " + (c ? "1" : "0")), true; };
    h.hub_close = [this] { Hub("close"); };
    h.hub_connect = [this](const std::string& r, const std::string& u, const std::string& n) {
      return Hub("connect " + r + " " + u + " " + n), true;
    };
    h.hub_disconnect_all = [this] { return Hub("disconnect_all"), true; };
    h.subscribe_hub_events = [this](kelmark::vn2::hubmodule::HubEventHandler handler) {
      std::lock_guard<std::mutex> lock(m);
      hub_handler = std::move(handler);
      return 3;
    };
    h.unsubscribe = [this](int id) { Hub("unsubscribe " + std::to_string(id)); };
    h.emit = [this](const std::string& event, const sio::message::ptr& obj) {
      std::lock_guard<std::mutex> lock(m);
      sent.push_back(event + " " + sio::write_json(obj));
    };
    h.open = [this] { return open.load(); };
    s = std::make_unique<Impl>(h);
  }
  void TearDown() override { SetUiBridge(nullptr); }

  void Hub(const std::string& call) {
    std::lock_guard<std::mutex> lock(m);
    hub.push_back(call);
  }
  // Logs in as operator of client 5 (node 99) with own node 42 and request id rid.
  void LoginAs(const std::string& rid = "7", bool quick = false, const std::string& client_node = "99") {
    s->Login("tok", "42", rid, "5", client_node, quick);
    Clear();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m);
    hub.clear();
    sent.clear();
    bridge->Clear();
  }
  void Ev(const std::string& event, const std::string& json) {
    auto msg = sio::parse_json(json);
    ASSERT_TRUE(msg) << json;
    s->Dispatch(s->CurrentContext(), event, msg);
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(m);
    return sent;
  }
  // The sent requests of one event, with "_t" removed.
  std::vector<std::string> SentOf(const std::string& event) {
    std::vector<std::string> out;
    for (auto& line : Sent())
      if (line.rfind(event + " ", 0) == 0)
        out.push_back(std::regex_replace(line.substr(event.size() + 1), std::regex(R"("_t":"[^"]*",?)"), ""));
    return out;
  }
  std::vector<std::string> Hub() {
    std::lock_guard<std::mutex> lock(m);
    return hub;
  }
  ChatNodeRecord Node(const std::string& id) { return s->Nodes()[id]; }

  vn::test::TempDir home;
  std::shared_ptr<vn::test::FakeUiBridge> bridge = std::make_shared<vn::test::FakeUiBridge>();
  std::atomic<bool> open{true};
  std::mutex m;
  std::vector<std::string> hub, sent;
  kelmark::vn2::hubmodule::HubEventHandler hub_handler;
  std::unique_ptr<Impl> s;
};

TEST_F(SessionTest, TagsNameUserAndNodeOnlyOnceKnownAndCountFromOne) {
  const std::string first = s->MakeTag();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(chat-\d+-1)"))) << first;
  LoginAs();
  EXPECT_TRUE(std::regex_match(s->MakeTag(), std::regex(R"(chat-\d+-42-2)")));
  Ev("hello", R"({"_e":"ok","user_id":17})");
  EXPECT_TRUE(std::regex_match(s->MakeTag(), std::regex(R"(chat-\d+-17-42-\d+)")));
}

TEST_F(SessionTest, LoginChainThroughHubEvents) {
  vn::test::LogCapture log;
  ASSERT_TRUE(s->Startup("tok", "7", "5", "99", false));
  EXPECT_EQ(Hub(), (std::vector<std::string>{"close", "login tok 0"}));
  EXPECT_EQ(bridge->Status("5"), "connecting");
  // A hub login names the node: a chat Login with a pending connect for the client node.
  hub_handler("ok", "42");
  EXPECT_EQ(Hub(), (std::vector<std::string>{"close", "login tok 0", "disconnect_all", "connect 7 5 99"}));
  EXPECT_TRUE(log.Contains("old session: ***  7 5 99 0"));
  EXPECT_TRUE(log.Contains("new session: *** 42 7 5 99 0"));
  EXPECT_FALSE(log.Contains("tok "));
  // The hub lost: "login_error" and the chat logged out.
  hub_handler("hub/offline", "");
  EXPECT_EQ(tarvik::Config::GetString("login_error", "", tarvik::Platform::IsRoot()), "hub/offline");
  EXPECT_EQ(bridge->Status("5"), "offline");
  // A new Startup drops the earlier listener; a request id "0" or empty records no pending connect.
  Clear();
  s->Startup("tok", "", "6", "98", false);
  EXPECT_EQ(Hub(), (std::vector<std::string>{"unsubscribe 3", "close", "login tok 1"}));
  hub_handler("0", "42");
  // The session going away stops the hub's events to it before anything of it is freed.
  Clear();
  s.reset();
  EXPECT_EQ(Hub(), (std::vector<std::string>{"unsubscribe 3"}));
}

// The hub logs in again by itself after it lost its connection: the chat logs in for the
// client of the last Relogin (another link of the same account), not for Startup's.
TEST_F(SessionTest, AHubLoginAfterAReloginKeepsTheNewClient) {
  ASSERT_TRUE(s->Startup("tok", "7", "5", "99", false));
  hub_handler("ok", "42");
  ASSERT_TRUE(s->Relogin("8", "6", "98", false));
  Clear();
  hub_handler("hub/offline", "");
  hub_handler("ok", "42");
  EXPECT_EQ(s->CurrentContext().client_id, "6");
  EXPECT_EQ(s->RequestId(), "8");
  EXPECT_EQ(Hub(), (std::vector<std::string>{"disconnect_all", "connect 8 6 98"}));
  EXPECT_TRUE(bridge->Calls("ResetChatModel").empty());
}

TEST_F(SessionTest, PendingConnectOnlyForARealRequestAndAClientNode) {
  const std::string cases[][2] = {{"0", "99"}, {"", "99"}, {"7", ""}};
  for (const auto& c : cases) {
    s->Login("tok", "42", c[0], "5", c[1], false);
    EXPECT_TRUE(s->PendingConnects().empty()) << c[0] << "/" << c[1];
  }
  s->Login("tok", "42", "7", "5", "99", false);
  EXPECT_EQ(s->PendingConnects().size(), 1u);
}

TEST_F(SessionTest, AwayIsKeptByStartupLoginAndLogoutButNotByTheConnectionListeners) {
  bridge->SetChatStatus("5", "away");
  s->Startup("tok", "7", "5", "99", false);
  hub_handler("ok", "42");
  s->Logout(true);
  EXPECT_EQ(bridge->StatusHistory("5"), std::vector<std::string>{"away"});
}

TEST_F(SessionTest, LoginForAnotherClientDropsQueueAndPendingAndResetsTheModel) {
  LoginAs();
  s->SendMessage("one");
  s->Login("tok", "42", "7", "5", "99", false);
  EXPECT_EQ(s->QueuedTexts(), std::vector<std::string>{"one"});
  EXPECT_TRUE(bridge->Calls("ResetChatModel").empty());
  s->Login("tok", "42", "8", "6", "98", false);
  EXPECT_TRUE(s->QueuedTexts().empty());
  EXPECT_EQ(bridge->Calls("ResetChatModel").size(), 1u);
  EXPECT_EQ(s->PendingConnects().size(), 1u);
  EXPECT_EQ(s->PendingConnects().begin()->first, "98");
  EXPECT_FALSE(s->Relogin("1", "2", "3", false) == false);  // token and node stored: a Login
}

TEST_F(SessionTest, ReloginWithoutStoredTokenDoesNothing) {
  EXPECT_FALSE(s->Relogin("7", "5", "99", false));
  EXPECT_TRUE(Hub().empty());
}

TEST_F(SessionTest, HelloIsByteExactAndItsReplyStartsTheChat) {
  vn::test::LogCapture log;
  LoginAs("7", false, "0");
  s->OnOpen(s->CurrentContext());
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      Sent()[0], std::regex(R"(hello \{"_":"hello","_t":"chat-\d+-42-1","client_id":5,"demo":true,"kind":"operator",)"
                            R"("nid":42,"token":"tok","ui":"native","ver":5\})")))
      << Sent()[0];
  EXPECT_TRUE(std::regex_search(log.Lines().back(), std::regex(R"(Chat: sent: '\{.*"token":"\*\*\*".*\}')")));

  Ev("hello", R"({"_e":"ok","user_id":17,"company_name":"A &amp; B","company_logo":"https://l","name":"Op &lt;1&gt;",)"
              R"("avatar":"https://a","parent":true,"statuses":{"17":"allowed"}})");
  EXPECT_EQ(s->GetUserId(), "17");
  EXPECT_EQ(SentOf("get_client_info"),
            std::vector<std::string>{R"({"_":"get_client_info","client_id":5,"client_info":"short","node_info":"detailed","nodes":"online"})"});
  EXPECT_EQ(SentOf("get_history"), std::vector<std::string>{R"({"_":"get_history","client_id":5,"count":100})"});
  EXPECT_EQ(bridge->Status("5"), "ready");
  auto info = bridge->Calls("AddUserInfo");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].args, (std::vector<std::string>{"5", "17", "Op <1>", "https://a", "A & B", "https://l", "1"}));
  EXPECT_EQ(s->GetNodeOperators("42", kAllowed), std::set<std::string>{"17"});
  EXPECT_TRUE(log.Contains("Chat: Requested history"));
}

TEST_F(SessionTest, HelloWithRequestIdZeroAndInQuickMode) {
  LoginAs("0", true);
  Ev("hello", R"({"_e":"","user_id":17})");
  EXPECT_EQ(s->RequestId(), "17");
  EXPECT_EQ(Hub(), std::vector<std::string>{"connect 17 5 99"});
  EXPECT_EQ(s->PendingConnects().at("99").request_id, "17");
  EXPECT_EQ(SentOf("get_client_info").size(), 1u);
  EXPECT_TRUE(SentOf("get_history").empty());
  EXPECT_TRUE(bridge->Calls("SetChatStatus").empty());
}

TEST_F(SessionTest, HelloAnsweredWithAnErrorCannotChat) {
  LoginAs();
  Ev("hello", R"({"_e":"chat/bad_token"})");
  EXPECT_EQ(bridge->Status("5"), "cant_chat");
  EXPECT_EQ(Hub(), std::vector<std::string>{"close"});
  EXPECT_EQ(tarvik::Config::GetString("login_error", "", tarvik::Platform::IsRoot()), "chat/bad_token");
  EXPECT_TRUE(SentOf("get_client_info").empty());
}

TEST_F(SessionTest, EventsAreDroppedWithoutAnOpenConnection) {
  LoginAs();
  open = false;
  Ev("hello", R"({"_e":"ok","user_id":17})");
  EXPECT_EQ(s->GetUserId(), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(s->DeleteMessages({"1"}));
  EXPECT_FALSE(s->EndSession());
  EXPECT_FALSE(s->AnswerRemoteRequest("17", true));
}

TEST_F(SessionTest, NodeDescriptionsMergeByKind) {
  LoginAs();
  struct Step {
    const char* node;
    const char* reply;
    int root;
    bool online;
    const char* name;
    int permissions;
  } steps[] = {
      {R"({"nid":9,"status":"online","name":"PC","root":false})", "{}", 1, true, "PC", 0},
      {R"({"nid":9,"status":"online"})", R"({"root":true})", 3, true, "PC", 0},   // the reply supplies "root"
      {R"({"nid":9,"status":"offline","name":"Other"})", "{}", 3, false, "PC", 0},  // offline keeps name and root
      {R"({"nid":9,"status":"online"})", "{}", 0, true, "PC", 0},                 // no "root" anywhere
      {R"({"nid":9,"permit":{"new":{"view":true}}})", "{}", 0, true, "PC", 0},   // only "view": nothing
      {R"({"nid":9,"permit":{"new":{"view":true,"ctrl":false}}})", "{}", 0, true, "PC", 1},
      {R"({"status":"busy","name":"N"})", R"({"nid":9})", 0, true, "N", 1},       // "nid" from the reply
  };
  for (const auto& st : steps) {
    auto n = sio::parse_json(st.node), r = sio::parse_json(st.reply);
    s->OnNodeInfo(n, r);
    auto rec = Node("9");
    EXPECT_EQ(rec.root_state, st.root) << st.node;
    EXPECT_EQ(rec.online, st.online) << st.node;
    EXPECT_EQ(rec.name, st.name) << st.node;
    EXPECT_EQ(rec.permissions, st.permissions) << st.node;
  }
  EXPECT_EQ(bridge->Calls("RefreshChat").size(), 1u);
  // Displays: keys that are not 32-bit decimals are skipped; the lowest id answers -1.
  s->OnNodeInfo(sio::parse_json(R"({"nid":9,"client_id":5,"system":{"ver":"14","os":"mac"},)"
                                R"("display":{"3":{"name":"B","w":10,"h":20},"1":{"name":"A","w":1,"h":2},)"
                                R"("x":{},"99999999999":{},"-0":{}}})"),
                sio::parse_json("{}"));
  int32_t id = -1, w = 0, h = 0;
  std::string name;
  ASSERT_TRUE(s->GetNodeDisplay("9", id, name, w, h));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(Node("9").displays.size(), 2u);
  id = 2;
  EXPECT_FALSE(s->GetNodeDisplay("9", id, name, w, h));
  std::string ver, os, vnum;
  ASSERT_TRUE(s->GetNodeSystem("9", ver, os, vnum));
  EXPECT_EQ(ver + "/" + os + "/" + vnum, "14/mac/");
  EXPECT_EQ(s->GetUserNodeCount("5"), 1u);
  EXPECT_EQ(s->GetOnlineNodes("5"), std::set<std::string>{"9"});
  // Without a usable "nid" the data is filed under "0".
  s->OnNodeInfo(sio::parse_json(R"({"nid":"9","name":"Z","status":"online"})"), sio::parse_json("{}"));
  EXPECT_EQ(Node("0").name, "Z");
  // An allowed node that comes online with no pending connect is connected through the hub.
  Clear();
  s->OnNodeInfo(sio::parse_json(R"({"nid":11,"status":"online","rc_status":"allowed"})"), sio::parse_json("{}"));
  EXPECT_EQ(Hub(), std::vector<std::string>{"connect  5 11"});
}

TEST_F(SessionTest, OperatorStatusesCountRcReportsAndMarkWithdrawals) {
  LoginAs();
  struct Step {
    const char* statuses;
    int state;
  } steps[] = {
      {R"({"8":"allowed"})", kAllowed}, {R"({"8":"no_access"})", kWithdrawn}, {R"({"8":"rc"})", kRc},
      {R"({"8":"rc"})", kRc},           {R"({"8":"pending"})", kRc},          {R"({"8":"pending"})", kPending},
      {R"({"8":"bogus"})", kNotRequested},
  };
  for (const auto& st : steps) {
    s->ApplyOperatorStatuses("5", "9", sio::parse_json(st.statuses));
    EXPECT_EQ(Node("9").operator_states["8"], st.state) << st.statuses;
  }
  EXPECT_TRUE(Hub().empty());
  // "allowed" for this launch's request on the client's node asks the hub, once per report.
  s->ApplyOperatorStatuses("5", "12", sio::parse_json(R"({"7":"allowed","8":"allowed"})"));
  EXPECT_EQ(Hub(), std::vector<std::string>{"connect 7 5 12"});
  // "no_access" forgets the pending connect of the node.
  s->ApplyOperatorStatuses("5", "99", sio::parse_json(R"({"7":"no_access"})"));
  EXPECT_TRUE(s->PendingConnects().empty());
}

TEST_F(SessionTest, HistoryMarkersRecordsAndNodesToAsk) {
  LoginAs();
  // Newest first in the list the handler builds: the reply itself is oldest first.
  Ev("get_history", R"({"client_id":5,"messages":[
      {"type":"session_start","msg_id":1},
      {"type":"msg","author_id":5,"msg":"hi &amp; bye","msg_id":2},
      {"type":"instruction","msg":"{\"nid\":31}","msg_id":3},
      {"type":"permit","msg":"not json","msg_id":4},
      {"type":"ra_request","msg":"{\"req\":\"r\",\"nid\":null}","msg_id":5},
      {"type":"ra_granted","msg":"{\"req\":\"r\",\"nid\":32}","msg_id":6},
      {"type":"service","msg":"session_start","msg_id":7},
      {"type":"session_stop","msg_id":8}]})");
  auto h = bridge->Calls("SetChatHistory");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].args, (std::vector<std::string>{"5", "away"}));
  ASSERT_EQ(h[0].json.size(), 8u);
  EXPECT_EQ(h[0].json[0]["msg_id"].asString(), "1");
  EXPECT_EQ(h[0].json[7]["msg_id"].asString(), "8");
  EXPECT_EQ(h[0].json[1]["msg"].asString(), "hi & bye");
  // The client's message without "nid" files node "0" owned by the client.
  EXPECT_EQ(Node("0").owner, "5");
  EXPECT_EQ(SentOf("get_nodes_info"),
            std::vector<std::string>{R"({"_":"get_nodes_info","client_id":5,"node_info":"short","nodes":[31,32]})"});

  // Not a list, or an error: "ready" with nothing, and no nodes asked for after an error.
  Clear();
  Ev("get_history", R"({"client_id":5,"messages":{}})");
  EXPECT_EQ(bridge->Calls("SetChatHistory")[0].args[1], "ready");
  EXPECT_EQ(bridge->Calls("SetChatHistory")[0].json.size(), 0u);
  Clear();
  Ev("get_history", R"({"_e":"chat/err","client_id":5,"messages":[{"type":"msg"}]})");
  EXPECT_TRUE(bridge->Calls("SetChatHistory").empty());
  EXPECT_TRUE(SentOf("get_nodes_info").empty());
}

TEST_F(SessionTest, QueuedPiecesAreResentAfterHistoryAndAnEchoRemovesOneCopy) {
  LoginAs();
  open = false;
  s->SendMessage("same");
  s->SendMessage("same");
  EXPECT_TRUE(Sent().empty());
  open = true;
  Ev("get_history", R"({"_e":"chat/err"})");
  EXPECT_EQ(SentOf("send_msg").size(), 2u);
  EXPECT_EQ(SentOf("send_msg")[0], R"({"_":"send_msg","client_id":5,"msg":"same"})");
  Ev("new_msg", R"({"client_id":5,"type":"msg","msg":"same","author_id":17})");
  EXPECT_EQ(s->QueuedTexts(), std::vector<std::string>{"same"});
  EXPECT_EQ(bridge->Calls("AddChatMessage").size(), 1u);
  // Messages of other chats and unknown types change nothing.
  Ev("new_msg", R"({"client_id":6,"type":"msg","msg":"same"})");
  Ev("new_msg", R"({"client_id":5,"type":"weird","msg":"same"})");
  EXPECT_EQ(s->QueuedTexts(), std::vector<std::string>{"same"});
  EXPECT_EQ(bridge->Calls("AddChatMessage").size(), 1u);
  EXPECT_FALSE(s->SendMessage(""));
  // The session ending empties the queue.
  Ev("session_status", R"({"client_id":6,"status":"end"})");
  EXPECT_EQ(s->QueuedTexts().size(), 1u);
  Ev("session_status", R"({"client_id":5,"status":"end"})");
  EXPECT_TRUE(s->QueuedTexts().empty());
  EXPECT_EQ(bridge->Status("5"), "away");
  Ev("session_status", R"({"client_id":5,"status":"start"})");
  EXPECT_EQ(bridge->Status("5"), "ready");
}

TEST_F(SessionTest, RemoteControlAnswersAndTheirSettlement) {
  LoginAs();
  Ev("operator_has_joined", R"({"user_id":20,"name":"A"})");
  Ev("operator_has_joined", R"({"user_id":21,"name":"B"})");
  Clear();
  // A grant for an id no user has goes to nobody.
  EXPECT_FALSE(s->AnswerRemoteRequest("77", true));
  EXPECT_TRUE(Sent().empty());
  // A denial for such an id withdraws every known user's, each with its own tag.
  EXPECT_TRUE(s->AnswerRemoteRequest("77", false));
  EXPECT_EQ(SentOf("remote_request_choice"),
            (std::vector<std::string>{R"({"_":"remote_request_choice","enable":false,"func":"rc","operator_id":20,"req_id":"77"})",
                                      R"({"_":"remote_request_choice","enable":false,"func":"rc","operator_id":21,"req_id":"77"})"}));
  auto answered = s->AnsweredChoices();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_NE(answered[0].tag, answered[1].tag);
  // The reply carrying a tag settles that answer; "ra_denied" for the request settles the rest.
  Ev("remote_request_choice", R"({"_t":")" + answered[0].tag + R"(","func":"rc"})");
  EXPECT_EQ(s->AnsweredChoices().size(), 1u);
  s->AnswerRemoteRequest("20", true);
  Ev("new_msg", R"({"client_id":5,"type":"ra_denied","msg":"{\"req\":\"77\",\"nid\":99}"})");
  ASSERT_EQ(s->AnsweredChoices().size(), 1u);
  EXPECT_EQ(s->AnsweredChoices()[0].request_id, "20");
  EXPECT_TRUE(s->PendingConnects().empty());
}

// Control of this computer (own node 42) stands while an operator the user here allowed is
// "allowed" or "rc" there and the user has not denied it since; the chat server's report
// alone opens nothing; a denial counts at once, also while the chat server is not reached;
// once the server took the control back, only a new grant of the user here opens it again.
// Another node's grants never count.
TEST_F(SessionTest, HostControlStandsOnlyWhileAnOperatorIsAllowedHere) {
  LoginAs();
  Ev("operator_has_joined", R"({"user_id":20,"name":"A"})");
  EXPECT_FALSE(s->HostControlAllowed());
  // Each step: a report of operator 20's state on a node ("node:state"), or an answer of the
  // user here ("grant", "deny", "deny offline"); then whether control stands.
  struct Step {
    const char* what;
    bool allowed;
  } steps[] = {
      {"99:allowed", false}, {"42:pending", false},
      {"42:allowed", false},  // the chat server's word alone: nobody here allowed it
      {"grant", true},
      {"deny offline", false},
      {"42:allowed", false},  // the server still reports the old state: the denial holds
      {"grant", true},       {"deny", false},
      {"42:no_access", false},  // the server took it back: a later "allowed" is a new grant
      {"42:allowed", false}, {"grant", true}, {"42:rc", true},
      // A "pending" still on its way while the user answered does not take the grant back.
      {"42:pending", false}, {"42:allowed", true},
      {"42:no_access", false}, {"42:rc", false},
  };
  for (const auto& st : steps) {
    const std::string what = st.what;
    if (const auto colon = what.find(':'); colon != std::string::npos) {
      s->ApplyOperatorStatuses("5", what.substr(0, colon),
                               sio::parse_json(R"({"20":")" + what.substr(colon + 1) + R"("})"));
    } else {
      open = what != "deny offline";
      s->AnswerRemoteRequest("20", what == "grant");
      open = true;
    }
    EXPECT_EQ(s->HostControlAllowed(), st.allowed) << st.what;
  }
}

// A node asking to drive this computer gets in only as a node of an allowed operator: with
// operator 20 allowed here, 20's node does; another operator's node, a node whose owner the
// chat server never named, and an unknown node do not.
TEST_F(SessionTest, HostControlIsForTheAllowedOperatorsNodesOnly) {
  LoginAs();
  Ev("operator_has_joined", R"({"user_id":20,"name":"A"})");
  Ev("operator_has_joined", R"({"user_id":21,"name":"B"})");
  s->OnNodeInfo(sio::parse_json(R"({"nid":77,"status":"online","client_id":20})"), sio::parse_json("{}"));
  s->OnNodeInfo(sio::parse_json(R"({"nid":78,"status":"online","client_id":21})"), sio::parse_json("{}"));
  s->OnNodeInfo(sio::parse_json(R"({"nid":80,"status":"online"})"), sio::parse_json("{}"));
  EXPECT_FALSE(s->HostControlAllowedFor("77"));
  s->ApplyOperatorStatuses("5", "42", sio::parse_json(R"({"20":"allowed","21":"pending"})"));
  EXPECT_FALSE(s->HostControlAllowedFor("77"));  // until the person here allows it
  s->AnswerRemoteRequest("20", true);
  EXPECT_TRUE(s->HostControlAllowedFor("77"));
  for (const char* node : {"78", "80", "79", ""}) EXPECT_FALSE(s->HostControlAllowedFor(node)) << node;
  s->AnswerRemoteRequest("20", false);
  EXPECT_FALSE(s->HostControlAllowedFor("77"));
}

TEST_F(SessionTest, AdministratorRightsStates) {
  LoginAs();
  s->OnNodeInfo(sio::parse_json(R"({"nid":42,"status":"online","root":false})"), sio::parse_json("{}"));
  Ev("remote_request", R"({"func":"rc"})");
  EXPECT_EQ(Node("42").root_state, 1);
  Ev("remote_request", R"({"func":"root"})");
  EXPECT_EQ(Node("42").root_state, 2);
  s->DenyRootAccess();
  EXPECT_EQ(Node("42").root_state, 1);
  EXPECT_EQ(SentOf("remote_request_choice"),
            std::vector<std::string>{R"({"_":"remote_request_choice","enable":false,"func":"root","nid":42,"operator_id":0})"});
  s->SendRootRequest("42");
  EXPECT_EQ(Node("42").root_state, 2);
  EXPECT_EQ(SentOf("remote_request"),
            std::vector<std::string>{R"({"_":"remote_request","client_id":5,"func":"root","nid":42})"});
  Ev("remote_request_choice", R"({"func":"root","nid":42,"enable":true})");
  EXPECT_EQ(Node("42").root_state, 3);
  Ev("remote_request", R"({"func":"root"})");
  EXPECT_EQ(Node("42").root_state, 3);
  s->SendRootRequest("42");  // only from state 1
  EXPECT_EQ(SentOf("remote_request").size(), 1u);
}

TEST_F(SessionTest, QuickModeAsksForControlOnceThenConnects) {
  LoginAs("7", true);
  const char* online = R"({"nid":99,"status":"online","rc_status":"not_requested"})";
  s->OnNodeInfo(sio::parse_json(online), sio::parse_json("{}"));
  EXPECT_EQ(SentOf("remote_request"),
            std::vector<std::string>{R"({"_":"remote_request","client_id":5,"func":"rc","nid":99,"req_id":"7"})"});
  EXPECT_TRUE(Hub().empty());
  s->OnNodeInfo(sio::parse_json(online), sio::parse_json("{}"));
  EXPECT_EQ(SentOf("remote_request").size(), 1u);
  EXPECT_EQ(Hub(), std::vector<std::string>{"connect 7 5 99"});
  EXPECT_EQ(bridge->Status("5"), "ready");
  // A refusal for this launch ends the session.
  Ev("remote_request_choice", R"({"func":"rc","req_id":"7","client_id":5,"enable":false})");
  EXPECT_EQ(SentOf("end_session"), std::vector<std::string>{R"({"_":"end_session","client_id":5})"});
}

TEST_F(SessionTest, MessagesAndDeletionsReachTheBridge) {
  LoginAs();
  Ev("new_msg", R"({"client_id":5,"type":"bot","msg":"&lt;b&gt;","author_id":1,"msg_id":3,"ts":10,"nid":"x"})");
  auto add = bridge->Calls("AddChatMessage");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(kelmark::vn2::hubmodule::json::Write(add[0].json),
            R"({"author":"1","client":"5","kind":"bot","msg":"<b>","msg_id":"3","nid":"x","ts":10})");
  Ev("msg_deleted", R"({"msgs":[3,"4",5]})");
  auto del = bridge->Calls("DeleteChatMessage");
  ASSERT_EQ(del.size(), 2u);
  EXPECT_EQ(del[1].args, (std::vector<std::string>{"5", "5"}));
  // Ids the server gave outside 0 .. 2^32-1 or not as integers are left out, never sent as 0;
  // a deletion of nothing but such ids sends nothing.
  for (const char* msg : {R"({"client_id":5,"type":"msg","msg_id":99999999999})", R"({"client_id":5,"type":"msg","msg_id":-4})",
                          R"({"client_id":5,"type":"msg","msg_id":1.5})", R"({"client_id":5,"type":"msg","msg_id":"x"})",
                          R"({"client_id":5,"type":"msg","msg_id":4294967295})"})
    Ev("new_msg", msg);
  std::vector<std::string> ids;
  for (const auto& call : bridge->Calls("AddChatMessage")) ids.push_back(call.json["msg_id"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "99999999999", "-4", "", "x", "4294967295"}));
  EXPECT_TRUE(s->DeleteMessages(ids));
  EXPECT_FALSE(s->DeleteMessages({"99999999999", "-4", "", "x", "1.5"}));
  EXPECT_EQ(SentOf("delete_msg"),
            std::vector<std::string>{R"({"_":"delete_msg","client_id":5,"msgs":[3,4294967295]})"});
  // Payloads that are not objects read as empty member maps: nothing breaks.
  for (const char* ev : {"hello", "get_client_info", "get_history", "node_changed", "get_nodes_info", "new_msg",
                         "msg_deleted", "remote_request", "remote_request_choice", "session_status", "status_changed"})
    Ev(ev, "[1,{\"a\":2}]");
}

}  // namespace
