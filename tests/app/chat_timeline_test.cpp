// The chat timeline: dispatch by kind, day separators, replacement, session markers,
// denial in quick mode, deletion, the item records, the palette and hostile records.
#include "app/VNChat.h"

#include "hubmodule/hub/JsonText.h"
#include "tests/app/AppTestEnv.h"

namespace vn::test {
namespace {

namespace hjson = kelmark::vn2::hubmodule::json;

constexpr int64_t kDay = 86400;
// Midnight UTC is 6400 seconds later, so the small offsets used below, up to 99 seconds, stay
// within the same day.
constexpr int64_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// A parse failure is recorded but the value is returned anyway. The ASSERT macros return from the
// function without a value, so they cannot be used in one that returns something.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(hjson::Parse(text, v)) << text;
  return v;
}

// Author and client are both "5" by default, which makes the record one of the client's own. There
// is no top-level "nid"; tests that need one add it. For kinds with details, msg holds JSON as
// text.
Json::Value Record(const std::string& id, const std::string& kind, int64_t ts, const std::string& msg = "hi",
                   const std::string& author = "5", const std::string& client = "5") {
  Json::Value r(Json::objectValue);
  r["msg_id"] = id;
  r["kind"] = kind;
  r["ts"] = Json::Int64(ts);
  r["author"] = author;
  r["client"] = client;
  r["msg"] = msg;
  return r;
}

// Gives null both for a null row and for a row of another type, so the tests check the result
// before they rely on it.
template <class T>
std::shared_ptr<T> As(const VNChatItemPtr& p) {
  return std::dynamic_pointer_cast<T>(p);
}

// Sets up one chat over the test's model, with "100" as the own node and a fixed clock. The chat
// is a member, so it is built before SetUp runs and needs the model to exist by then.
class TimelineTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    session->ownNodeId = "100";
    session->userId = "op1";
    // Five days past the base time, so that a separator stamped with the current time cannot be
    // mistaken for one stamped with a record's time.
    VNChat::setClock([] { return kT0 + 5 * kDay; });
  }
  void TearDown() override {
    // The clock is set through a static function and is not tied to this chat, so it is put back
    // before the next test.
    VNChat::setClock(nullptr);
    AppTest::TearDown();
  }
  VNChat chat{model};
};

TEST_F(TimelineTest, KindsDispatchToTheirItems) {
  struct Case {
    Json::Value record;
    // A null here covers details that are missing, are not JSON or are not an object, and a
    // disconnection whose operator node is not the own "100".
    const char* type;  // nullptr: no item
  } cases[] = {
      {Record("1", "msg", kT0), "VNChatItemMessage"},
      {Record("2", "demo_msg", kT0), "VNChatItemMessage"},
      {Record("3", "bot", kT0), "VNChatItemBotMessage"},
      {Record("4", "instruction", kT0, R"({"nid":7,"permit":"view"})"), "VNChatItemInstruction"},
      {Record("5", "permit", kT0, R"({"nid":"7","permit":"control"})"), "VNChatItemPermit"},
      {Record("6", "ra_granted", kT0, R"({"nid":"7","req":"op1"})"), "VNChatItemRequest"},
      {Record("7", "root_denied", kT0, R"({"nid":"7"})"), "VNChatItemRootRequest"},
      {Record("8", "rc_connect", kT0, R"({"operator_nid":100})"), "VNChatItemConnection"},
      {Record("9", "rc_disconnect", kT0, R"({"operator_nid":"101"})"), nullptr},  // another operator
      {Record("10", "session_stop", kT0), "VNChatItemSessionStatus"},
      {Record("11", "service", kT0, "maintenance at noon"), "VNChatItemInfo"},
      {Record("12", "weird_kind", kT0), "VNChatItemInfo"},
      {Record("13", "ra_request", kT0, R"({"req":"op1"})"), nullptr},  // no "nid"
      {Record("14", "permit", kT0, "not json"), nullptr},
      {Record("15", "instruction", kT0, R"(["nid"])"), nullptr},
  };
  // All records go into the same chat, and their ids differ so that none replaces an earlier row.
  // Node ids are accepted as numbers or as strings.
  for (auto& c : cases) {
    VNChatItemPtr item = chat.updateMessageFromJson(c.record);
    std::string id = c.record["msg_id"].asString();
    if (!c.type) {
      EXPECT_EQ(item, nullptr) << id;
      continue;
    }
    ASSERT_NE(item, nullptr) << id;
    // Through a reference to a polymorphic object, typeid gives the row's real class rather than
    // the base class. The name's spelling depends on the compiler, hence the search for a part of
    // it.
    const auto& object = *item;
    std::string name = typeid(object).name();
    EXPECT_NE(name.find(c.type), std::string::npos) << id << ": " << name;
  }
  // The records after "weird_kind" make no rows, so that one is still the last.
  auto info = As<VNChatItemInfo>(chat.timeline().back());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message, "weird_kind");  // an unknown kind shows itself
}

// A "msg" record without a client makes no row, while a session marker does without one.
TEST_F(TimelineTest, MessageKindsNeedClientAndMessage) {
  Json::Value noClient = Record("1", "msg", kT0);
  noClient.removeMember("client");
  EXPECT_EQ(chat.updateMessageFromJson(noClient), nullptr);
  Json::Value stop = Record("2", "session_stop", kT0);
  stop.removeMember("client");
  EXPECT_NE(chat.updateMessageFromJson(stop), nullptr);
}

TEST_F(TimelineTest, ConnectionItemsTakeTheTopLevelNode) {
  Json::Value r = Record("1", "rc_connect", kT0, R"({"operator_nid":"100"})");
  // The node comes from the record itself, as a number turned into "42", and the peer from the
  // details in msg. The row is local because the peer is the own node.
  r["nid"] = 42;
  auto item = As<VNChatItemConnection>(chat.updateMessageFromJson(r));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->node, "42");
  EXPECT_EQ(item->peer, "100");
  EXPECT_TRUE(item->local());
}

TEST_F(TimelineTest, DaySeparatorsComeBeforeTheFirstRowOfEachDay) {
  chat.updateMessageFromJson(Record("1", "msg", kT0));
  ASSERT_EQ(chat.timeline().size(), 2u);  // separator and message
  EXPECT_TRUE(As<VNChatItemDate>(chat.timeline()[0]));
  chat.updateMessageFromJson(Record("2", "msg", kT0 + 60));
  EXPECT_EQ(chat.timeline().size(), 3u);  // same day
  // The next day adds two rows, a separator at index 3 and the message at index 4.
  chat.updateMessageFromJson(Record("3", "msg", kT0 + kDay));
  ASSERT_EQ(chat.timeline().size(), 5u);
  auto sep = As<VNChatItemDate>(chat.timeline()[3]);
  ASSERT_TRUE(sep);
  // The separator carries the time of the record that caused it, not midnight. Its id is that time
  // with a minus sign, "-1700086400" here.
  EXPECT_EQ(sep->timestamp, uint64_t(kT0 + kDay));
  EXPECT_EQ(sep->itemId(), "-" + std::to_string(kT0 + kDay));
  EXPECT_EQ(sep->displayedTimestamp(), "15/11/2023");
  // An older record of another day adds a separator too.
  chat.updateMessageFromJson(Record("4", "msg", kT0 - kDay));
  // Rows keep their order of arrival: the record from the day before goes to the end with a
  // separator of its own, and 5 rows become 7.
  EXPECT_EQ(chat.timeline().size(), 7u);
}

TEST_F(TimelineTest, ASameIdReplacesInPlaceWithoutASeparator) {
  chat.updateMessageFromJson(Record("1", "msg", kT0, "first"));
  chat.updateMessageFromJson(Record("2", "msg", kT0 + 10, "second"));
  // The new time is three days later, yet the count stays at 3, because a known id takes over the
  // existing row and skips the day check. Index 0 is the separator, so the edited row is at 1, and
  // the returned pointer is the row in the timeline itself.
  auto item = chat.updateMessageFromJson(Record("1", "msg", kT0 + 3 * kDay, "edited"));
  ASSERT_EQ(chat.timeline().size(), 3u);
  EXPECT_EQ(chat.timeline()[1], item);
  EXPECT_EQ(As<VNChatItemMessage>(item)->message, "edited");
}

TEST_F(TimelineTest, SessionMarkersStayOutOfMessagesAndARestartGetsASeparator) {
  chat.updateMessageFromJson(Record("1", "msg", kT0));
  chat.updateMessageFromJson(Record("2", "session_stop", kT0 + 1));
  chat.updateMessageFromJson(Record("3", "session_start", kT0 + 2));
  // The rows are now date, message, stop, date, start. The second date comes from the restart and
  // not from a change of day, since all three records fall within two seconds.
  auto rows = chat.timeline();
  ASSERT_EQ(rows.size(), 5u);
  auto restart = As<VNChatItemDate>(rows[3]);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->timestamp, uint64_t(kT0 + 5 * kDay));  // the current time
  EXPECT_EQ(chat.messages().size(), 3u);                    // date, message, date
  for (const auto& m : chat.messages()) EXPECT_FALSE(As<VNChatItemSessionStatus>(m));
}

TEST_F(TimelineTest, HistoryMarkersOnlyClearTheDenialInQuickMode) {
  // The first flag is quick mode, the one mode in this test where a denied request marks the chat
  // as denied.
  model->setSessionModes(true, false);
  chat.updateMessageFromJson(Record("1", "ra_denied", kT0, R"({"nid":"7","req":"op1"})"));
  EXPECT_TRUE(chat.isReqDenied());
  Json::Value history(Json::arrayValue);
  history.append(Record("2", "msg", kT0));
  history.append(Record("3", "session_stop", kT0 + 1));
  chat.clearMessages();
  chat.setHistory(history);
  EXPECT_FALSE(chat.isReqDenied());
  // The two rows are the day separator and the message. In history loaded in quick mode, the stop
  // marker acts on the chat's state without becoming a row.
  EXPECT_EQ(chat.timeline().size(), 2u);  // no row for the marker
  chat.setHistory(Json::Value(Json::objectValue));  // not an array: ignored
  EXPECT_EQ(chat.timeline().size(), 2u);

  model->setSessionModes(false, false);
  // A fresh chat, so that nothing from the quick session above can affect the result.
  VNChat other{model};
  other.updateMessageFromJson(Record("1", "ra_denied", kT0, R"({"nid":"7","req":"op1"})"));
  EXPECT_FALSE(other.isReqDenied());
}

// Each chat's rows read the model that made the chat: two models side by side keep their
// own session modes and user records, and a row outliving its model reads as a plain session.
TEST_F(TimelineTest, RowsReadTheModelOfTheirChat) {
  auto quick = std::make_shared<Model>(), demo = std::make_shared<Model>();
  quick->setSessionModes(true, false);
  demo->setSessionModes(false, true);
  // Only the quick model learns the name, so the same record must show "Bobby" in one chat and the
  // general client label in the other.
  quick->addUserInfo("5", "Bobby", "", "5", false);
  auto quickChat = quick->chatForUser("5"), demoChat = demo->chatForUser("5");
  EXPECT_EQ(quickChat->greeting()->message, L("IDS_CHAT_WELCOME_MESSAGE_QC"));
  EXPECT_EQ(demoChat->greeting()->message, L("IDS_CHAT_WELCOME_MESSAGE"));

  // Both chats get the same records, so any difference between their rows comes from their models.
  const auto message = Record("1", "msg", kT0), granted = Record("2", "ra_granted", kT0, R"({"nid":"7","req":"op2"})"),
             stop = Record("3", "session_stop", kT0);
  auto quickMessage = As<VNChatItemMessage>(quickChat->updateMessageFromJson(message));
  auto demoMessage = As<VNChatItemMessage>(demoChat->updateMessageFromJson(message));
  ASSERT_TRUE(quickMessage && demoMessage);
  EXPECT_EQ(quickMessage->displayedName(), "Bobby");
  EXPECT_EQ(demoMessage->displayedName(), L("IDS_CHAT_AUTHOR_CLIENT"));
  auto quickGrant = As<VNChatItemRequest>(quickChat->updateMessageFromJson(granted));
  auto demoGrant = As<VNChatItemRequest>(demoChat->updateMessageFromJson(granted));
  ASSERT_TRUE(quickGrant && demoGrant);
  EXPECT_NE(quickGrant->info(), L("IDS_CHAT_RCRQ_DEMO_ALLOWED"));
  EXPECT_EQ(demoGrant->info(), L("IDS_CHAT_RCRQ_DEMO_ALLOWED"));
  auto quickStop = As<VNChatItemSessionStatus>(quickChat->updateMessageFromJson(stop));
  auto demoStop = As<VNChatItemSessionStatus>(demoChat->updateMessageFromJson(stop));
  ASSERT_TRUE(quickStop && demoStop);
  EXPECT_EQ(quickStop->info(), VNReplace(L("IDS_CHAT_QC_END"), "{reason}", L("IDS_CHAT_QC_REASON_ENDED")));
  EXPECT_EQ(demoStop->info(), L("IDS_CHAT_SESSION_END"));

  // The chat and its rows are still held here, so the fallback below also shows that neither keeps
  // the model alive. Without the model, a row returns to the general label and to the end text
  // without a reason.
  quick.reset();
  EXPECT_EQ(quickMessage->displayedName(), L("IDS_CHAT_AUTHOR_CLIENT"));
  EXPECT_EQ(quickStop->info(), L("IDS_CHAT_SESSION_END"));
}

TEST_F(TimelineTest, DeleteRemovesOnlyMessageRows) {
  chat.updateMessageFromJson(Record("r", "ra_request", kT0, R"({"nid":"7","req":"op1"})"));
  chat.updateMessageFromJson(Record("b", "bot", kT0));
  // Three rows at this point: the separator, the request and the bot message. Deletion by id takes
  // out the bot message but leaves the request, and an unknown id changes nothing.
  size_t before = chat.timeline().size();
  chat.deleteMessage("r");
  EXPECT_EQ(chat.timeline().size(), before);
  chat.deleteMessage("b");
  EXPECT_EQ(chat.timeline().size(), before - 1);
  chat.deleteMessage("nothing");
  EXPECT_EQ(chat.timeline().size(), before - 1);
}

TEST_F(TimelineTest, GreetingIsNeverARowAndFollowsTheFirstRecordsTime) {
  model->setSessionModes(true, false);
  // The pointer is kept for the whole test: the first record changes the time of this same
  // greeting object, so a holder sees the update without asking again.
  auto greeting = chat.greeting();
  EXPECT_EQ(greeting->message, L("IDS_CHAT_WELCOME_MESSAGE_QC"));
  EXPECT_EQ(greeting->msgId, "-0");
  chat.loadHistoryFromFile("ignored");
  EXPECT_TRUE(chat.timeline().empty());  // the greeting's record has no author
  chat.updateMessageFromJson(Record("1", "msg", kT0));
  EXPECT_EQ(greeting->timestamp, uint64_t(kT0));
  chat.updateMessageFromJson(Record("2", "msg", kT0 + 99));
  EXPECT_EQ(greeting->timestamp, uint64_t(kT0));  // only while the timeline is empty
}

TEST_F(TimelineTest, DemoMessagesMapExactWords) {
  // The match is on the exact word, case included: "hello" becomes a table text, and "Hello"
  // passes through as written.
  auto hello = As<VNChatItemMessage>(chat.updateMessageFromJson(Record("1", "demo_msg", kT0, "hello")));
  auto capital = As<VNChatItemMessage>(chat.updateMessageFromJson(Record("2", "demo_msg", kT0, "Hello")));
  EXPECT_EQ(hello->message, L("IDS_DEMOCLIENT_HELLO"));
  EXPECT_EQ(capital->message, "Hello");
}

TEST_F(TimelineTest, ItemsTurnBackIntoRecords) {
  struct Case {
    Json::Value record;
    const char* json;
  } cases[] = {
      {Record("1", "msg", kT0, "hi"), R"({"author":"5","client":"5","kind":"msg","msg":"hi","msg_id":"1","nid":null,"ts":1700000000})"},
      {Record("2", "bot", kT0, "x"), R"({"author":"5","client":"5","kind":"bot","msg":"x","msg_id":"2","nid":null,"ts":1700000000})"},
      {Record("3", "ra_granted", kT0, R"({"nid":7,"req":"op1"})"), R"({"author":"5","kind":"ra_granted","msg":"{\"nid\":\"7\",\"req\":\"op1\"}","msg_id":"3","ts":1700000000})"},
      {Record("4", "permit", kT0, R"({"nid":"7","permit":"view"})"), R"({"author":"5","kind":"permit","msg":"{\"nid\":\"7\",\"permit\":\"view\"}","msg_id":"4","ts":1700000000})"},
      {Record("5", "root_request", kT0, R"({"nid":"7"})"), R"({"author":"5","client":"5","kind":"root_request","msg":"{\"nid\":\"7\"}","msg_id":"5","ts":1700000000})"},
      {Record("6", "instruction", kT0, R"({"nid":"7","permit":"control"})"), R"({"author":"5","client":"5","kind":"instruction","msg":"{\"nid\":\"7\",\"permit\":\"control\"}","msg_id":"6","ts":1700000000})"},
  };
  // The number 7 comes back as the string "7", so one trip settles the form of a node id. Messages
  // without a node write a null "nid", and the request and permission rows leave out the client.
  for (auto& c : cases) {
    auto item = chat.updateMessageFromJson(c.record);
    ASSERT_TRUE(item);
    auto json = item->json();
    ASSERT_TRUE(json);
    // This compares whole texts, so key order matters. The JSON library keeps object keys sorted,
    // and the expected strings list them alphabetically.
    EXPECT_EQ(hjson::Write(*json), c.json);
    // A record of the item makes the same item again.
    EXPECT_EQ(chat.updateMessageFromJson(*json) != nullptr, true);
  }
  Json::Value withNid = Record("7", "msg", kT0);
  withNid["nid"] = "12";
  EXPECT_EQ((*chat.updateMessageFromJson(withNid)->json())["nid"].asString(), "12");
}

// The color follows the id's magnitude modulo 8: 9 and -9 both give 1, Orange, and 8 gives 0,
// Yellow. Text that is not a number counts as 0. The lowest 32-bit value has no positive
// counterpart in 32 bits, so negating it there would overflow; its magnitude also gives 0.
TEST_F(TimelineTest, PaletteByUserId) {
  struct Case {
    const char* id;
    const char* color;
  } cases[] = {{"9", "Orange"}, {"8", "Yellow"}, {"abc", "Yellow"}, {"7", "Gray"}, {"-9", "Orange"}, {"-2147483648", "Yellow"}};
  for (const auto& c : cases) EXPECT_EQ(VNChatUserInfo::colorForUserId(c.id), c.color) << c.id;
}

TEST_F(TimelineTest, HostileRecordsMakeNoItemAndDoNotThrow) {
  // 5000 open brackets and no closing one: a reader that recurses once per level would go very
  // deep before it found the error.
  std::string deep(5000, '[');
  const char* records[] = {
      R"({"msg_id":1,"author":"5","ts":1,"kind":"msg","client":"5","msg":"x"})",
      R"({"msg_id":"1","author":["5"],"ts":1,"kind":"msg","client":"5","msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":1e300,"kind":"msg","client":"5","msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":-5,"kind":"msg","client":"5","msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":"99999999999999999999999","kind":"msg","client":"5","msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":{},"kind":"msg","client":"5","msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":1,"kind":7,"client":"5","msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":1,"kind":"msg","client":5,"msg":"x"})",
      R"({"msg_id":"1","author":"5","ts":1,"kind":"msg","client":"5","msg":{"a":1}})",
      R"({"msg_id":"1","author":"5","ts":1,"kind":"permit","msg":"{\"nid\":{\"x\":1}}"})",
      R"({"msg_id":"1","author":"5","ts":1,"kind":"permit","msg":"{\"nid\":1.5}"})",
      R"(["not","an","object"])",
      R"(12)",
  };
  // Nearly every record has one field of a wrong type or out of range, and the last two are not
  // objects at all. Parse checks that each text is valid JSON, so the refusal comes from the chat
  // and not from the parser.
  for (const char* text : records) EXPECT_EQ(chat.updateMessageFromJson(Parse(text)), nullptr) << text;
  // The record itself is well formed; the nesting is in msg, which a "permit" row reads as JSON of
  // its own.
  Json::Value deepRecord = Record("1", "permit", kT0, deep);
  EXPECT_EQ(chat.updateMessageFromJson(deepRecord), nullptr);
  Json::Value history(Json::arrayValue);
  history.append(Json::Value(3));
  history.append(Json::Value(Json::nullValue));
  chat.setHistory(history);
  // Refused records must leave nothing behind, not even a day separator.
  EXPECT_TRUE(chat.timeline().empty());
  // Numeric text times are read.
  EXPECT_NE(chat.updateMessageFromJson(Parse(R"({"msg_id":"1","author":"5","ts":"1700000000","kind":"x"})")), nullptr);
}

}  // namespace
}  // namespace vn::test
