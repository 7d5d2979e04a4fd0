// The quick-connect request chain as a state machine: the step taken for each reply, by
// what the client holds, without a connection.
#include <gtest/gtest.h>

#include "chat/BackendChain.h"
#include "deps/socketio/sio_json.h"

using namespace kelmark::vn2::chat;

namespace {

// A function that returns a value cannot use ASSERT_TRUE, so a text that does not parse is
// reported as a failure and the null pointer is still returned.
sio::message::ptr J(const char* text) {
  auto m = sio::parse_json(text);
  EXPECT_TRUE(m) << text;
  return m;
}

// The rows fill these fields by position, so a field moved or inserted here needs the same change
// in every row.
struct Case {
  const char* name;
  BackendState before;
  const char* event;
  const char* reply;
  // The client id from the settings, as opposed to the one in the state. A hello for a known
  // account takes it over: 7 leads to refresh_token with client 7. A fresh account ignores it: 5
  // still leads to create_company, with the client left at 0.
  int32_t stored_client_id;
  // expected
  std::string send;
  // -1 means nothing is reported, 0 a failure with its code, and 1 that the link is ready.
  int status;
  std::string code;
  // An empty string is not the same as nullptr: it means that an empty token is written over the
  // stored one, as after a failed create_company.
  const char* saved_token;  // nullptr: none written
  bool saved_client_id;
  std::string token_after;
  int32_t client_after;
  std::string link_after;
};

BackendState S(std::string token, int32_t client, bool fresh = false) {
  BackendState s;
  s.token = std::move(token);
  s.client_id = client;
  s.fresh_account = fresh;
  return s;
}

TEST(BackendChainTest, RepliesTable) {
  // A hello without an error needs a token on exactly one side, in the state or in the reply; both
  // or neither give bad_state. Errors are looked at first, so backend/busy with a token X reports
  // backend/busy and keeps T. A missing _e, 0 and "ok" all count as success, and a reply that is
  // not an object acts like an empty one. The user id 4294967296 is 2 to the power 32, too large
  // for the 32-bit client id, and gives no_info.
  const Case cases[] = {
      {"new account", S("", 0), "hello", R"({"_e":"ok","token":"T1"})", 0, "hello", -1, "", "T1", false, "T1", 0, ""},
      {"fresh account makes its company", S("T1", 0, true), "hello", R"({"_e":"ok"})", 5, "create_company", -1, "",
       nullptr, false, "T1", 0, ""},
      {"known account without client", S("T", 0), "hello", R"({"_e":0})", 0, "create_client", -1, "", nullptr, false,
       "T", 0, ""},
      {"known account with client 7", S("T", 0), "hello", R"({})", 7, "refresh_token", -1, "", nullptr, false, "T", 7,
       ""},
      {"both tokens set", S("T", 0), "hello", R"({"token":"U"})", 0, "", 0, "bad_state", nullptr, false, "T", 0, ""},
      {"both tokens empty", S("", 0), "hello", R"({"_e":"ok"})", 0, "", 0, "bad_state", nullptr, false, "", 0, ""},
      {"no user forgets the token, reports nothing", S("T", 3), "hello", R"({"_e":"backend/no_user"})", 0, "", -1, "",
       nullptr, false, "", 3, ""},
      {"hello error", S("T", 0), "hello", R"({"_e":"backend/busy","token":"X"})", 0, "", 0, "backend/busy", nullptr,
       false, "T", 0, ""},
      {"integer error code", S("T", 0), "hello", R"({"_e":12})", 0, "", 0, "12", nullptr, false, "T", 0, ""},
      {"company made", S("T", 0, true), "create_company", R"({"_e":"ok"})", 0, "create_client", -1, "", nullptr,
       false, "T", 0, ""},
      {"company failed forgets the token everywhere", S("T", 0, true), "create_company", R"({"_e":"denied"})", 0, "",
       0, "denied", "", false, "", 0, ""},
      {"client made", S("T", 0), "create_client", R"({"_e":"ok","info":{"user_id":9,"link":"L"}})", 0, "", 1, "",
       nullptr, true, "T", 9, "L"},
      {"client with user 0", S("T", 0), "create_client", R"({"info":{"user_id":0,"link":"L"}})", 0, "", 0, "no_info",
       nullptr, false, "T", 0, ""},
      {"client without link", S("T", 0), "create_client", R"({"info":{"user_id":9}})", 0, "", 0, "no_info", nullptr,
       false, "T", 0, ""},
      {"client with empty link", S("T", 0), "create_client", R"({"info":{"user_id":9,"link":""}})", 0, "", 0,
       "no_info", nullptr, false, "T", 0, ""},
      {"client info not an object", S("T", 0), "create_client", R"({"info":[9,"L"]})", 0, "", 0, "no_info", nullptr,
       false, "T", 0, ""},
      {"client user id past 32 bits", S("T", 0), "create_client",
       R"({"info":{"user_id":4294967296,"link":"L"}})", 0, "", 0, "no_info", nullptr, false, "T", 0, ""},
      {"client error", S("T", 0), "create_client", R"({"_e":"limit"})", 0, "", 0, "limit", nullptr, false, "T", 0,
       ""},
      {"refreshed link", S("T", 7), "refresh_token", R"({"_e":"ok","link":"L2"})", 0, "", 1, "", nullptr, false, "T",
       7, "L2"},
      {"refresh without link reports nothing", S("T", 7), "refresh_token", R"({"_e":"ok"})", 0, "", -1, "", nullptr,
       false, "T", 7, ""},
      {"refresh error", S("T", 7), "refresh_token", R"({"_e":"gone"})", 0, "", 0, "gone", nullptr, false, "T", 7, ""},
      {"unknown event", S("T", 7), "new_msg", R"({"_e":"x"})", 0, "", -1, "", nullptr, false, "T", 7, ""},
      {"reply not an object", S("T", 0), "hello", R"("text")", 0, "create_client", -1, "", nullptr, false, "T", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply changes the state in place, so each row works on a copy.
    BackendState s = c.before;
    const BackendStep step = BackendApplyReply(s, c.event, J(c.reply), c.stored_client_id);
    EXPECT_EQ(step.send, c.send);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.code, c.code);
    EXPECT_EQ(step.save_token.has_value(), c.saved_token != nullptr);
    // EXPECT_EQ above does not stop the test, so the optional is checked again before it is read;
    // reading an empty one would be undefined.
    if (c.saved_token && step.save_token) {
      EXPECT_EQ(*step.save_token, c.saved_token);
    }
    EXPECT_EQ(step.save_client_id, c.saved_client_id);
    EXPECT_EQ(s.token, c.token_after);
    EXPECT_EQ(s.client_id, c.client_after);
    EXPECT_EQ(s.link, c.link_after);
  }
}

// One state is carried through three replies to check the two flags the table does not compare. A
// token in the hello reply sets fresh_account and the company made clears it. The no_user flag
// matters because that step sends nothing and reports nothing.
TEST(BackendChainTest, FlagsAcrossTheFirstRun) {
  BackendState s;
  BackendApplyReply(s, "hello", J(R"({"token":"T"})"), 0);
  EXPECT_TRUE(s.fresh_account);
  BackendApplyReply(s, "create_company", J("{}"), 0);
  EXPECT_FALSE(s.fresh_account);
  BackendApplyReply(s, "hello", J(R"({"_e":"backend/no_user"})"), 0);
  EXPECT_TRUE(s.no_user);
}

// The requests are compared as written text, which fixes the order of the keys too. An empty token
// is sent as "anonymous". The same state is then given a token and a client id, and only hello
// carries the one and only refresh_token the other.
TEST(BackendChainTest, Requests) {
  BackendState s;
  EXPECT_EQ(sio::write_json(BackendRequest(s, "hello")), R"({"auth":"anonymous","ver":1})");
  s.token = "T";
  s.client_id = 7;
  EXPECT_EQ(sio::write_json(BackendRequest(s, "hello")), R"({"auth":"T","ver":1})");
  EXPECT_EQ(sio::write_json(BackendRequest(s, "create_company")), R"({"name":""})");
  EXPECT_EQ(sio::write_json(BackendRequest(s, "create_client")), "{}");
  EXPECT_EQ(sio::write_json(BackendRequest(s, "refresh_token")), R"({"client_id":7})");
}

}  // namespace
