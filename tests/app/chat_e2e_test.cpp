// The shell over the real chat session against the stand-in relay hub and the stand-in
// chat server (the real socket.io server): history, a live message, a deletion and user
// information reach the UI model and the client's timeline, and the UI's user and node
// information comes from the session. Every test runs in a process of its own (ctest): the
// session and the hub are process-wide.
#include <gtest/gtest.h>

#include "app/ChatUiShell.h"
#include "app/Model.h"
#include "app/SessionInfo.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "chat/Session.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/JsonText.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/ChatPeers.h"
#include "tests/support/qt/QtTestSupport.h"

using namespace kelmark::vn2;
using vn::test::ChatServer;

namespace {

Json::Value J(const char* text) {
  Json::Value v;
  EXPECT_TRUE(hubmodule::json::Parse(text, v)) << text;
  return v;
}

class ChatEndToEndTest : public vn::test::AppTest {
 protected:
  bool Start() {
    if (!peers.Start({{"tok-1", "101"}})) return skip = peers.failure, false;
    chat = peers.chat.get();
    bridge = ChatUiShell::Install(model, *chatSession, *hubModule, [this](uint32_t f) { flags.push_back(f); });
    hubmodule::Hub::instance().start();
    started = true;
    chat->Reply("hello", J(R"({"_e":"ok","user_id":17,"company_name":"Acme","name":"Op","statuses":{}})"));
    chat->Reply("get_client_info",
                J(R"({"client_id":5,"name":"Cust","nodes_info":[{"nid":99,"user_id":5,"status":"online",)"
                  R"("name":"PC","system":"Linux 6","root":false}],)"
                  R"("operators":[{"user_id":20,"name":"Other op"}]})"));
    chat->Reply("get_history", J(R"({"client_id":5,"messages":[{"type":"session_start","msg_id":1,"ts":1700000000},)"
                                 R"({"type":"msg","author_id":5,"msg":"hello","msg_id":2,"nid":99,"ts":1700000001}]})"));
    return true;
  }
  void TearDown() override {
    if (started) {
      chatSession->Logout();
      hubmodule::Hub::instance().join();
    }
    chat::SetUiBridge(nullptr);
    VNSessionInfo::Set(nullptr);
    AppTest::TearDown();
  }
  std::shared_ptr<VNChat> Chat() { return model->chatForUser("5"); }
  bool Has(const std::string& messageId) { return Chat()->message(messageId) != nullptr; }

  vn::test::ChatPeers peers;
  std::string skip;
  ChatServer* chat = nullptr;
  std::shared_ptr<kelmark::vn2::chat::SessionUiBridge> bridge;
  std::vector<uint32_t> flags;  // main thread only
  bool started = false;
};

#define START() VN_START_STAND_IN(vn::test::ChatPeers::Unavailable(), Start(), skip)

TEST_F(ChatEndToEndTest, HistoryLiveMessageDeletionAndUserInformationReachTheTimeline) {
  START();
  ASSERT_TRUE(chatSession->Startup("tok-1", "7", "5", "99", false));
  // The history: the client's timeline fills and is ready.
  ASSERT_TRUE(vn::test::WaitFor([&] { return Has("2"); }, 30000)) << ::testing::PrintToString(chat->RawTexts());
  ASSERT_TRUE(vn::test::WaitFor([&] { return Chat()->status() == "ready"; }, 20000));

  // The UI's user and node information now comes from the chat session and the hub.
  auto info = VNSessionInfo::Get();
  EXPECT_EQ(info->UserId(), "17");
  EXPECT_EQ(VNUserName("20"), "Other op");
  EXPECT_EQ(VNNodeName("99"), "PC");
  VNNodeInfo node;
  ASSERT_TRUE(info->NodeInfo("99", node));
  EXPECT_EQ(node.owner, "5");
  EXPECT_EQ(info->OwnNodeId(), "101");
  EXPECT_EQ(info->UserNodeCount("5"), 1);
  EXPECT_FALSE(info->NodeInfo("404", node));
  VNNodeDisplay display;
  EXPECT_FALSE(info->NodeDisplay("99", -1, display));  // never "any display"

  // User information: the operator listed by the client information, and one who joins.
  ASSERT_TRUE(vn::test::WaitFor([&] { return model->userInfo("20") != nullptr; }, 20000));
  ASSERT_TRUE(chat->Push("operator_has_joined", J(R"({"_":"operator_has_joined","user_id":21,"name":"New &amp; op"})")));
  ASSERT_TRUE(vn::test::WaitFor([&] { return model->userInfo("21") != nullptr; }, 20000));
  EXPECT_EQ(model->userInfo("21")->name, "New & op");
  EXPECT_EQ(VNUserName("21"), "New & op");

  // A live message from the client: a row, and the window told to draw attention.
  flags.clear();
  ASSERT_TRUE(chat->Push("new_msg", J(R"({"_":"new_msg","client_id":5,"type":"msg","msg":"live one",)"
                                      R"("author_id":5,"msg_id":3,"nid":99,"ts":1700000100})")));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Has("3"); }, 20000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return !flags.empty(); }));
  EXPECT_EQ(flags.back(), 0x80000004u);

  // A deletion by the server: the row goes, the others stay.
  ASSERT_TRUE(chat->Push("msg_deleted", J(R"({"_":"msg_deleted","client_id":5,"msgs":[3]})")));
  ASSERT_TRUE(vn::test::WaitFor([&] { return !Has("3"); }, 20000));
  EXPECT_TRUE(Has("2"));
}

// The chat server lost and back: the client loads the history again (the server sends it
// oldest first) and the timeline shows it oldest first again, the earlier rows replaced.
TEST_F(ChatEndToEndTest, HistoryReloadedAfterAReconnectionIsOldestFirst) {
  START();
  ASSERT_TRUE(chatSession->Startup("tok-1", "7", "5", "99", false));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Has("2"); }, 30000));
  chat->Kill();
  ASSERT_TRUE(vn::test::WaitFor([&] { return Chat()->status() == "offline"; }, 20000));
  ASSERT_TRUE(chat->Restart());
  chat->Reply("hello", J(R"({"_e":"ok","user_id":17,"company_name":"Acme","name":"Op","statuses":{}})"));
  chat->Reply("get_history", J(R"({"client_id":5,"messages":[)"
                               R"({"type":"msg","author_id":5,"msg":"msg01","msg_id":11,"nid":99,"ts":1700000001},)"
                               R"({"type":"msg","author_id":17,"msg":"msg02","msg_id":12,"nid":99,"ts":1700000002}]})"));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Has("12") && !Has("2"); }, 30000));
  std::vector<std::string> ids;
  for (const auto& item : Chat()->messages())
    if (auto message = std::dynamic_pointer_cast<VNChatItemMessage>(item)) ids.push_back(message->msgId);
  EXPECT_EQ(ids, (std::vector<std::string>{"11", "12"}));
}

}  // namespace
