// The chat records and the readers of the chat server's objects: unescaping, message
// records, request infos, the log form and the cutting of chat texts.
#include <gtest/gtest.h>

#include "chat/ChatRecords.h"
#include "deps/socketio/sio_json.h"
#include "hubmodule/hub/JsonText.h"

using namespace kelmark::vn2::chat;

namespace {
sio::message::ptr P(const std::string& json) {
  auto m = sio::parse_json(json);
  EXPECT_TRUE(m) << json;
  return m;
}
std::string W(const Json::Value& v) { return kelmark::vn2::hubmodule::json::Write(v); }
}  // namespace

TEST(ChatRecords, HtmlUnescapeOnePassPerEntityInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"&amp;lt;b&amp;gt;", "<b>"},  // "&amp;" goes first, so the entities it leaves are replaced
      {"&amp;amp;", "&amp;"},         // one pass per entity
      {"&#039;&quot;x&quot;", "'\"x\""},
      {"&lt;&lt;&gt;", "<<>"},
      {"a & b &am", "a & b &am"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HtmlUnescape(in), out) << in;
}

TEST(ChatRecords, MessageRecordReadsEveryMemberByKind) {
  struct Case {
    const char* message;
    const char* record;
  } cases[] = {
      {R"({"author_id":5,"msg":"a &amp; b","msg_id":12,"type":"msg","ts":1700000000,"nid":42})",
       R"({"author":"5","client":"5","kind":"msg","msg":"a & b","msg_id":"12","nid":42,"ts":1700000000})"},
      {R"({"nid":"abc"})", R"({"author":"0","client":"5","kind":"","msg":"","msg_id":"","nid":"abc","ts":0})"},
      // Wrong kinds and out-of-range integers read as empty values; a "nid" of another kind is
      // absent. A message id keeps what the server sent, so no stand-in names another row.
      {R"({"author_id":"5","msg":7,"msg_id":99999999999,"type":[],"ts":1e3,"nid":true})",
       R"({"author":"0","client":"5","kind":"","msg":"","msg_id":"99999999999","ts":0})"},
      {R"({"nid":-9999999999,"msg_id":"x7"})",
       R"({"author":"0","client":"5","kind":"","msg":"","msg_id":"x7","nid":0,"ts":0})"},
      {R"({"msg_id":2.5})", R"({"author":"0","client":"5","kind":"","msg":"","msg_id":"","ts":0})"},
      {"[1,2]", R"({"author":"0","client":"5","kind":"","msg":"","msg_id":"","ts":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(MakeMessageRecord(P(c.message), "5")), c.record) << c.message;
}

TEST(ChatRecords, MessageIdsNameOnlyUnsigned32BitDecimals) {
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"0", 0u},
      {"12", 12u},
      {"007", 7u},
      {"2147483648", 2147483648u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"x7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(MessageIdValue(text), value) << text;
}

TEST(ChatRecords, RequestInfoFromTheMessageText) {
  struct Case {
    std::string msg;
    bool ok;
    const char* req;
    const char* nid;
  } cases[] = {
      {R"({"req":"r1","nid":42})", true, "r1", "42"},
      {R"({"req":7,"nid":"9"})", true, "7", "9"},
      {R"({"req":true,"nid":null})", true, "true", ""},
      {R"({})", true, "", ""},
      {"not json", false, "", ""},
      {"[1]", false, "", ""},
      {std::string(100000, '[') + std::string(100000, ']'), false, "", ""},  // deep: refused, no throw
  };
  for (const auto& c : cases) {
    auto obj = std::make_shared<sio::object_message>();
    obj->insert("msg", c.msg);
    std::string req = "x", nid = "x";
    EXPECT_EQ(ParseRequestInfo(obj, req, nid), c.ok) << c.msg.substr(0, 30);
    EXPECT_EQ(req, c.req);
    EXPECT_EQ(nid, c.nid);
  }
}

TEST(ChatRecords, LogTextHidesChatTextsAndTokens) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"_":"send_msg","msg":"secret","client_id":5})", R"({"_":"send_msg","client_id":5,"msg":"..."})"},
      {R"({"type":"msg","msg":"secret"})", R"({"msg":"...","type":"msg"})"},
      {R"({"type":"","msg":"secret"})", R"({"msg":"...","type":""})"},
      {R"({"type":3,"msg":"secret"})", R"({"msg":"...","type":3})"},
      {R"({"type":"permit","msg":"{\"nid\":1}"})", R"({"msg":"{\"nid\":1}","type":"permit"})"},
      // Nested objects are judged by their own "type".
      {R"({"type":"permit","msg":"keep","messages":[{"type":"msg","msg":"hide"},{"type":"bot","msg":"b"}]})",
       R"({"messages":[{"msg":"...","type":"msg"},{"msg":"b","type":"bot"}],"msg":"keep","type":"permit"})"},
      {R"({"_":"hello","token":"tok-1","ver":5,"x":{"token":7}})",
       R"({"_":"hello","token":"***","ver":5,"x":{"token":"***"}})"},
      {R"("text")", R"("text")"},
      // A customer's link from the quick-connect backend carries its login token.
      {R"({"_e":"ok","info":{"link":"https://my.veltrane.net/builds/?token=cust-7-1","user_id":7}})",
       R"({"_e":"ok","info":{"link":"https://my.veltrane.net/builds/?token=***","user_id":7}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(P(c.in)), c.out) << c.in;
}

TEST(ChatRecords, ChatTextIsCutOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {std::string(20480, 'a'), {4096, 4096, 4096, 4096, 4096}},
      {std::string(20481, 'a'), {4096, 4096, 4096, 4096, 4096}},
      {std::string(4097, 'a'), {4096, 1}},
      {std::string(4096, 'a'), {4096}},
      {"x", {1}},
      // A character across byte 4096 goes whole into the second piece.
      {std::string(4095, 'a') + euro + "b", {4095, 4}},
      // ... and one across the 20480 total is left out whole.
      {std::string(20479, 'a') + euro, {4096, 4096, 4096, 4096, 4095}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto pieces = CutMessage(c.text);
    std::vector<size_t> sizes;
    std::string joined;
    for (auto& p : pieces) sizes.push_back(p.size()), joined += p;
    EXPECT_EQ(sizes, c.sizes) << c.text.size();
    EXPECT_EQ(c.text.compare(0, joined.size(), joined), 0);
  }
  auto split = CutMessage(std::string(4095, 'a') + euro);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1], euro);
}
