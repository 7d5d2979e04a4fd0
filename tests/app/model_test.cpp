// The UI model: chats, user information, the user/node/monitor tree and route tags.
#include "app/Model.h"

#include <thread>

#include "app/VNChat.h"
#include "tests/app/AppTestEnv.h"

namespace vn::test {
namespace {

// The tests share the model, session, chatSession and hubModule that AppTest provides; filling the
// session's maps decides what an update finds.
class ModelTest : public AppTest {};

TEST_F(ModelTest, ChatsAreMadeOnceAndResetDropsChatsAndUsersButKeepsUserInfo) {
  auto chat = model->chatForUser();
  EXPECT_EQ(chat, model->chatForUser(""));  // no id and the empty id are the same chat
  EXPECT_EQ(chat->status(), "");
  chat->setStatus("ready");
  model->addUserWithId("7");
  model->addUserInfo("7", "Ann", "Acme", "7", false);

  // The test still holds chat across the reset, so the new chat cannot reuse its address and the
  // inequality below really shows a second object.
  model->reset();
  EXPECT_TRUE(model->users().empty());
  auto again = model->chatForUser("");
  EXPECT_NE(again, chat);
  EXPECT_EQ(again->status(), "");
  ASSERT_TRUE(model->userInfo("7"));
  EXPECT_EQ(model->userInfo("7")->name, "Ann");
  // What a caller held before the reset is still valid.
  EXPECT_EQ(chat->status(), "ready");
}

TEST_F(ModelTest, UserInfoPrefersTheParentRecord) {
  // All three records share the fourth argument "1", and only the middle one has the last argument
  // true. A lookup that simply took the first or the last record would therefore fail.
  model->addUserInfo("ui-a", "A", "", "1", false);
  model->addUserInfo("ui-b", "B", "", "1", true);
  model->addUserInfo("ui-c", "C", "", "1", false);
  ASSERT_TRUE(model->userInfo());
  EXPECT_TRUE(model->userInfo()->parent);
  EXPECT_EQ(model->userInfo("nobody"), nullptr);
}

TEST_F(ModelTest, UpdateUserInfoReplacesOnlyGivenFieldsOfKnownRecords) {
  model->addUserInfo("u1", "Ann", "Acme", "u1", false);
  QImage avatar(4, 4, QImage::Format_ARGB32);
  avatar.fill(Qt::red);
  // A nullopt argument means leave that field alone: only the avatar is given, so name and company
  // keep their values and the logo stays null.
  model->updateUserInfo("u1", std::nullopt, avatar, std::nullopt, std::nullopt);
  auto info = model->userInfo("u1");
  EXPECT_EQ(info->name, "Ann");
  EXPECT_EQ(info->company, "Acme");
  EXPECT_FALSE(info->avatar.isNull());
  EXPECT_TRUE(info->logo.isNull());
  // Updating an unknown id must not create a record, even when a name is given.
  model->updateUserInfo("u-unknown", std::string("X"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(model->userInfo("u-unknown"), nullptr);
}

TEST_F(ModelTest, RouteTagsFollowThePreferenceOrder) {
  // The order of the list does not matter, the rank of the types does: direct, direct-quic, tunnel
  // gives "[DQ] " although direct comes first. An empty list or an unknown type gives no tag at
  // all.
  struct Case {
    std::vector<std::string> types;
    std::optional<std::string> tag;
  } cases[] = {
      {{"tunnel", "direct"}, "[DT] "},
      {{"natt-quic", "tunnel"}, "[NQ] "},
      {{"direct", "direct-quic", "tunnel"}, "[DQ] "},
      {{"tunnel"}, "[T] "},
      {{}, std::nullopt},
      {{"carrier-pigeon"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VNRouteTag(c.types), c.tag);
}

TEST_F(ModelTest, UpdatesTakeNamesFromTheSessionWithoutBlankingKnownOnes) {
  session->userNames["5"] = "Bob";
  session->nodes["n1"] = {"5", "Office", "macOS 13"};
  session->channels["n1"] = {"tunnel", "direct"};
  // The key pairs node id and monitor id, so this entry is found only by the monitor added with id
  // 2 below.
  session->displays[{"n1", 2}] = {"Built-in", 1920, 1080};

  auto user = model->addUserWithId("5");
  user->update();
  EXPECT_EQ(user->userName, "Bob");
  auto node = user->addNodeWithId("n1");  // updated once on creation
  EXPECT_EQ(node->nodeName, "Office");
  EXPECT_EQ(node->systemVersion, "macOS 13");
  EXPECT_EQ(node->link, "[DT] ");
  auto monitor = node->addMonitorWithId(2);
  EXPECT_EQ(monitor->monitorName, "Built-in");
  EXPECT_EQ(monitor->width, 1920);
  // The index is not derived from the id: monitor 2 still has index 0.
  EXPECT_EQ(monitor->index, 0);

  // The session forgets the names or gives empty ones: nothing is blanked.
  session->userNames["5"] = "";
  session->nodes["n1"] = {"5", "", ""};
  // Unlike the names, the link is not kept from earlier: each update works it out from the current
  // channels, so it goes from "[DT] " to nullopt.
  session->channels.clear();
  user->update();
  node->update();
  EXPECT_EQ(user->userName, "Bob");
  EXPECT_EQ(node->nodeName, "Office");
  EXPECT_EQ(node->link, std::nullopt);  // no channels, no tag

  // Unknown to the session: nothing changes.
  auto stranger = model->addUserWithId("99");
  stranger->update();
  EXPECT_EQ(stranger->userName, std::nullopt);
}

// With no session registered nothing is known, and no hub module is asked: none need be alive.
TEST_F(ModelTest, WithNoSessionRegisteredNothingIsKnownAndNoHubIsAsked) {
  chatSession.reset();
  hubModule.reset();
  session.reset();  // the stand-in answers from here on
  auto info = VNSessionInfo::Get();
  EXPECT_EQ(info->OwnNodeId(), "");
  EXPECT_TRUE(info->ChannelTypes("n1").empty());
  auto node = std::make_shared<Node>("n1", "5");
  node->update();
  EXPECT_EQ(node->nodeName, std::nullopt);
  EXPECT_EQ(node->link, std::nullopt);
}

TEST_F(ModelTest, AddMonitorTwiceReturnsTheSameMonitorAndUpdatesOnce) {
  auto node = std::make_shared<Node>("n2", "5");
  auto a = node->addMonitorWithId(1);
  // Counted after the first add, which may query the display itself; an unchanged count then shows
  // that the second add asked nothing.
  int calls = session->displayCalls;
  auto b = node->addMonitorWithId(1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(session->displayCalls, calls);
  // Added after monitor 1 on purpose, so that insertion order would put it last and only sorting
  // by id puts it first.
  node->addMonitorWithId(0);
  ASSERT_EQ(node->monitors().size(), 2u);
  EXPECT_EQ(node->monitors()[0]->monitorId, 0);  // ascending ids
  node->removeMonitorWithId(1);
  EXPECT_EQ(node->monitorWithId(1), nullptr);
}

TEST_F(ModelTest, AMonitorDoesNotKeepItsWindowAlive) {
  Monitor monitor(1, "n", "u");
  auto* window = new RDCWindow(QRect(0, 0, 10, 10));
  monitor.window = window;
  EXPECT_EQ(monitor.window.data(), window);
  // The test owns the window and deletes it; the monitor's pointer turns null by itself and must
  // not delete it again.
  delete window;
  EXPECT_TRUE(monitor.window.isNull());
}

TEST_F(ModelTest, ResetOnAnotherThreadFreesNothingTheReaderHolds) {
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop) {
      // Both threads use chat "c", so the reader often holds the very chat that the reset drops.
      model->chatForUser("c")->setStatus("ready");
      model->addUserWithId("u");
      model->reset();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto chat = model->chatForUser("c");
    (void)chat->status();
    // The loop walks the result of users() while the other thread adds and resets, so that result
    // must not be a view of the live container. There is nothing to assert: a failure would show
    // as a crash or a sanitizer report.
    for (const auto& u : model->users()) (void)u->userId;
  }
  // Must come before the join, since the resetter loops until it sees the flag.
  stop = true;
  resetter.join();
}

}  // namespace
}  // namespace vn::test
