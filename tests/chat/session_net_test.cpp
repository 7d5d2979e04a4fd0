// The chat session's login chain against the stand-in relay hub and the stand-in chat
// server (the real socket.io server): hub login, "hello" byte for byte, the requests that
// follow, statuses in the recording bridge, chat texts in pieces, hub loss and return.
// Every test runs in a process of its own (ctest): the session and the hub are process-wide.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "chat/SessionImpl.h"
#include "chat/UiBridge.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ChatPeers.h"
#include "tests/support/FakeUiBridge.h"
#include "tests/support/RelayHub.h"

using namespace kelmark::vn2;
using chat::Session;
using vn::test::ChatServer;
using vn::test::RelayHub;

namespace {

Json::Value J(const char* text) {
  Json::Value v;
  EXPECT_TRUE(hubmodule::json::Parse(text, v)) << text;
  return v;
}

class ChatSessionNetTest : public ::testing::Test {
 protected:
  bool Start() {
    if (!peers.Start({{"tok-1", "101"}})) return skip = peers.failure, false;
    hub = peers.hub.get();
    chat = peers.chat.get();
    chat::SetUiBridge(bridge);
    // The test's own hub module and chat session, made once the stand-ins are configured.
    module = std::make_unique<hubmodule::HubModule>();
    session = std::make_unique<Session>(*module);
    hubmodule::Hub::instance().start();
    started = true;
    chat->Reply("hello", J(R"({"_e":"ok","user_id":17,"company_name":"A &amp; B","company_logo":"https://l/x.png",)"
                           R"("name":"Op","statuses":{}})"));
    chat->Reply("get_client_info",
                J(R"({"client_id":5,"name":"Cust","nodes_info":[{"nid":99,"status":"online","name":"PC","root":false}],)"
                  R"("operators":[{"user_id":20,"name":"Other op"}]})"));
    chat->Reply("get_history", J(R"({"client_id":5,"messages":[{"type":"session_start","msg_id":1},)"
                                 R"({"type":"msg","author_id":5,"msg":"hello","msg_id":2,"nid":99}]})"));
    return true;
  }
  void TearDown() override {
    if (started) {
      Session::Instance().Logout();
      hubmodule::Hub::instance().join();
    }
    session.reset();
    module.reset();
    chat::SetUiBridge(nullptr);
  }
  // Startup as operator of client 5 (node 99), request 7, and wait for the chat's history.
  bool LoggedIn(size_t connections = 1) {
    return chat->WaitForCount("connection", connections) && bridge->WaitForCall("SetChatHistory", connections);
  }

  vn::test::ChatPeers peers;
  std::string skip;
  RelayHub* hub = nullptr;
  ChatServer* chat = nullptr;
  std::shared_ptr<vn::test::FakeUiBridge> bridge = std::make_shared<vn::test::FakeUiBridge>();
  bool started = false;
  std::unique_ptr<hubmodule::HubModule> module;
  std::unique_ptr<Session> session;
};

#define START() VN_START_STAND_IN(vn::test::ChatPeers::Unavailable(), Start(), skip)

TEST_F(ChatSessionNetTest, LoginChainFromHubToHistory) {
  vn::test::LogCapture log;
  START();
  auto& s = Session::Instance();
  ASSERT_TRUE(s.Startup("tok-1", "7", "5", "0", false));
  ASSERT_TRUE(LoggedIn());
  // The hub login, then the chat's "hello": members in byte order, the node from the hub.
  ASSERT_TRUE(hub->WaitForCount("recv", 2));
  ASSERT_TRUE(chat->WaitFor([&] { return chat->RawTexts().size() >= 3; }));
  const auto raw = chat->RawTexts();
  ASSERT_GE(raw.size(), 3u) << ::testing::PrintToString(raw) << ::testing::PrintToString(chat->Events("connection").size());
  EXPECT_TRUE(std::regex_match(raw[0], std::regex(R"(2\["hello",\{"_":"hello","_t":"chat-\d+-101-1","client_id":5,)"
                                                  R"("demo":true,"kind":"operator","nid":101,"token":"tok-1",)"
                                                  R"("ui":"native","ver":5\}\])")))
      << raw[0];
  EXPECT_TRUE(std::regex_match(raw[1], std::regex(R"(2\["get_client_info",\{"_":"get_client_info","_t":"chat-\d+-17-101-2",)"
                                                  R"("client_id":5,"client_info":"short","node_info":"detailed","nodes":"online"\}\])")))
      << raw[1];
  EXPECT_TRUE(std::regex_match(raw[2], std::regex(R"(2\["get_history",\{"_":"get_history","_t":"chat-\d+-17-101-3",)"
                                                  R"("client_id":5,"count":100\}\])")))
      << raw[2];
  ASSERT_TRUE(chat->WaitForReceived("get_nodes_info", 1));
  // (The hub reports itself offline when a login starts: the chat is offline until the login result.)
  auto statuses = bridge->StatusHistory("5");
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "connecting");
  EXPECT_EQ(std::vector<std::string>(statuses.end() - 3, statuses.end()),
            (std::vector<std::string>{"connecting", "ready", "ready"}));
  auto history = bridge->Calls("SetChatHistory")[0];
  EXPECT_EQ(history.json.size(), 2u);
  std::string owner, name, sys;
  ASSERT_TRUE(s.GetNodeInfo("99", owner, name, sys));
  EXPECT_EQ(name, "PC");
  std::string op;
  EXPECT_TRUE(s.GetUserName("20", op));
  EXPECT_EQ(op, "Other op");
  EXPECT_TRUE(s.IsConnected());
  // Log lines: the token never in clear, chat texts as "...".
  EXPECT_TRUE(log.Contains("new session: *** 101 7 5 0 0"));
  EXPECT_TRUE(log.Contains(R"("token":"***")"));
  EXPECT_FALSE(log.Contains("tok-1"));
  EXPECT_TRUE(log.Contains(R"(Chat: recv: '{"_":"get_history")"));
  EXPECT_TRUE(log.Contains(R"({"author_id":5,"msg":"...","msg_id":2,"nid":99,"type":"msg"})"));
  EXPECT_TRUE(log.Contains("Chat: History downloaded (5)"));
}

TEST_F(ChatSessionNetTest, ChatTextsGoInPiecesAndQueuedPiecesFollowTheHistory) {
  START();
  auto& s = Session::Instance();
  s.Startup("tok-1", "7", "5", "99", false);
  ASSERT_TRUE(LoggedIn());
  // (A piece may arrive twice: the history's re-send of the queue may still be running.)
  auto pieces = [&] {
    std::set<std::string> got;
    for (auto& piece : chat->Received("send_msg"))
      got.insert(piece["msg"].asString().substr(0, 1) + std::to_string(piece["msg"].asString().size()));
    return got;
  };
  ASSERT_TRUE(s.SendMessage(std::string(20480, 'a')));
  ASSERT_TRUE(chat->WaitForReceived("send_msg", 5));
  EXPECT_EQ(pieces(), std::set<std::string>{"a4096"});
  // A three-byte character across byte 4096 arrives whole; the connection stays.
  const std::string euro = "\xE2\x82\xAC";
  ASSERT_TRUE(s.SendMessage(std::string(4095, 'b') + euro + "c"));
  ASSERT_TRUE(chat->WaitFor([&] { return pieces().size() == 3; }));
  EXPECT_EQ(pieces(), (std::set<std::string>{"a4096", "b4095", "\xE2" "4"}));
  // A request after them arrives on the same connection (a refused frame would have ended it).
  ASSERT_TRUE(s.DeleteMessages({"1"}));
  ASSERT_TRUE(chat->WaitForReceived("delete_msg", 1));
  EXPECT_EQ(chat->Count("disconnect"), 0u);
  EXPECT_EQ(chat->Count("connection"), 1u);
  EXPECT_EQ(s.impl().QueuedTexts().size(), 7u);

  // The same client again: the queue stays and goes again after the new history.
  ASSERT_TRUE(s.Relogin("7", "5", "99", false));
  ASSERT_TRUE(LoggedIn(2));
  ASSERT_TRUE(chat->WaitForReceived("send_msg", 14));
  EXPECT_EQ(pieces().size(), 3u);
  // Echoes remove the queued copies.
  ASSERT_TRUE(chat->Command(J(R"({"cmd":"echo","on":true,"author_id":17})")));
  ASSERT_TRUE(s.SendMessage("ping"));
  ASSERT_TRUE(bridge->WaitFor([&] {
    auto q = s.impl().QueuedTexts();
    return q.size() == 7u && std::find(q.begin(), q.end(), "ping") == q.end();
  }));
  // A grant for an unknown operator sends nothing; one for a known operator goes.
  EXPECT_FALSE(s.GrantRemoteControl("555"));
  EXPECT_TRUE(s.GrantRemoteControl("20"));
  ASSERT_TRUE(chat->WaitForReceived("remote_request_choice", 1));
  EXPECT_EQ(chat->Received("remote_request_choice").size(), 1u);
  EXPECT_EQ(chat->Received("remote_request_choice")[0]["operator_id"].asInt(), 20);
}

TEST_F(ChatSessionNetTest, HubLossLogsOutAndTheHubsReturnLogsInAgain) {
  START();
  auto& s = Session::Instance();
  s.Startup("tok-1", "7", "5", "99", false);
  ASSERT_TRUE(LoggedIn());
  ASSERT_TRUE(hub->Command(J(R"({"cmd":"drop"})")));
  ASSERT_TRUE(bridge->WaitForStatus("5", "offline"));
  EXPECT_EQ(tarvik::Config::GetString("login_error", "", tarvik::Platform::IsRoot()), "hub/offline");
  // The hub client reconnects by itself; its login runs the chat Login again.
  ASSERT_TRUE(chat->WaitForCount("connection", 2, 30000));
  ASSERT_TRUE(bridge->WaitForCall("SetChatHistory", 2));
  EXPECT_EQ(bridge->Status("5"), "ready");
}

TEST_F(ChatSessionNetTest, ServerEventsSetAwayAndAnErrorHelloCannotChat) {
  START();
  auto& s = Session::Instance();
  s.Startup("tok-1", "7", "5", "99", false);
  ASSERT_TRUE(LoggedIn());
  ASSERT_TRUE(chat->Push("session_status", J(R"({"client_id":5,"status":"end"})")));
  ASSERT_TRUE(bridge->WaitForStatus("5", "away"));
  // The server's "disconnect" event logs out; "away" stays.
  ASSERT_TRUE(chat->Raw(R"(2["disconnect",{"_e":""}])"));
  ASSERT_TRUE(chat->WaitForCount("disconnect", 1));
  EXPECT_EQ(bridge->Status("5"), "away");

  chat->Reply("hello", J(R"({"_e":"chat/denied"})"));
  ASSERT_TRUE(s.Startup("tok-1", "7", "6", "99", false));
  ASSERT_TRUE(bridge->WaitForStatus("6", "cant_chat"));
  EXPECT_EQ(tarvik::Config::GetString("login_error", "", tarvik::Platform::IsRoot()), "chat/denied");
  EXPECT_TRUE(chat->Received("get_client_info").size() == 1u);
}

TEST_F(ChatSessionNetTest, ServerEndingTheSocketSetsOfflineAndARestartedServerIsReached) {
  START();
  auto& s = Session::Instance();
  s.Startup("tok-1", "7", "5", "99", false);
  ASSERT_TRUE(LoggedIn());
  // The chat server lost and back on the same port: the client reconnects by itself.
  chat->Kill();
  ASSERT_TRUE(bridge->WaitForStatus("5", "offline"));
  ASSERT_TRUE(chat->Restart());
  chat->Reply("hello", J(R"({"_e":"ok","user_id":17})"));
  chat->Reply("get_history", J(R"({"client_id":5,"messages":[]})"));
  ASSERT_TRUE(chat->WaitForReceived("get_history", 1, 30000));
  ASSERT_TRUE(bridge->WaitForStatus("5", "ready"));
  // "41": the socket closes, the chat is offline.
  ASSERT_TRUE(chat->Command(J(R"({"cmd":"disconnect"})")));
  ASSERT_TRUE(bridge->WaitForStatus("5", "offline"));
  EXPECT_TRUE(bridge->WaitFor([&] { return !s.IsConnected(); }));
}

TEST_F(ChatSessionNetTest, TheLaunchedNodeIsRequestedFromTheHubOnceOnline) {
  START();
  auto& s = Session::Instance();
  // Request 7 for node 99 of client 5: the connect waits for the node to come online.
  ASSERT_TRUE(s.Startup("tok-1", "7", "5", "99", false));
  ASSERT_TRUE(LoggedIn());
  EXPECT_EQ(s.impl().PendingConnects().count("99"), 1u);
  ASSERT_TRUE(hub->Command(J(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"99":{"st":"onl"}}}}})")));
  ASSERT_TRUE(hub->WaitFor([&] { return !hub->ReceivedEvents("uchannel_open").empty(); }));
  Json::Value open;
  ASSERT_TRUE(hubmodule::json::Parse(hub->ReceivedEvents("uchannel_open")[0]["text"].asString(), open));
  EXPECT_EQ(open["nid_to"].asString(), "99");
  EXPECT_EQ(open["uid_to"].asString(), "5");
  EXPECT_EQ(open["req_id"].asString(), "7");
  EXPECT_EQ(open["use"].asString(), "rc");
}

TEST_F(ChatSessionNetTest, TheLaunchedNodeIsRequestedAgainWhenItIsOnlineAfterTheHubReturns) {
  START();
  auto& s = Session::Instance();
  ASSERT_TRUE(s.Startup("tok-1", "7", "5", "99", false));
  ASSERT_TRUE(LoggedIn());
  const Json::Value online = J(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"99":{"st":"onl"}}}}})");
  ASSERT_TRUE(hub->Command(online));
  ASSERT_TRUE(hub->WaitFor([&] { return hub->ReceivedEvents("uchannel_open").size() == 1; }));
  // The hub goes while the request waits for its answer; the client comes back by itself and
  // logs in to the chat again. The node is not known online on the new connection yet.
  ASSERT_TRUE(hub->Command(J(R"({"cmd":"drop"})")));
  ASSERT_TRUE(chat->WaitForCount("connection", 2, 30000));
  ASSERT_TRUE(bridge->WaitForCall("SetChatHistory", 2));
  EXPECT_EQ(hub->ReceivedEvents("uchannel_open").size(), 1u);
  // Once the new connection lists the node online, the request goes again as a new group.
  ASSERT_TRUE(hub->Command(online));
  ASSERT_TRUE(hub->WaitFor([&] { return hub->ReceivedEvents("uchannel_open").size() == 2; }));
  Json::Value again;
  ASSERT_TRUE(hubmodule::json::Parse(hub->ReceivedEvents("uchannel_open")[1]["text"].asString(), again));
  EXPECT_EQ(again["nid_to"].asString(), "99");
  EXPECT_EQ(again["req_id"].asString(), "7");
  EXPECT_TRUE(hub->ReceivedEvents("uchannel_add").empty());
}

}  // namespace
