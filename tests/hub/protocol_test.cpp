// The hub message protocol with the connection replaced by a recording fake: requests and
// their replies, the hub's commands and the answers they get, hub events, bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using namespace kelmark::vn2::hubmodule;

namespace {

// Feeds JSON text straight into the protocol object and checks what comes out through its hooks
// and hub events, so no connection is needed. Hooks and the event handler append to vectors under
// one mutex, and a test compares those vectors after each call. To answer a request, a test first
// reads the transaction id from the last message sent, then passes a reply with the same id to
// process(). Loops over cases share one fixture, so they empty the recordings before each case.
// The last tests use threads to pin down when unsubscribing may return.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Protocol::Hooks hooks;
    hooks.send = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(m);
      sent.push_back(text);
      // The text is recorded before the result is given, so a refused message still shows up in
      // the sent list; only the caller learns of the refusal.
      return accept;
    };
    hooks.schedule_ping = [this](int s) {
      std::lock_guard<std::mutex> lock(m);
      pings.push_back(s);
    };
    protocol().set_hooks(hooks);
    protocol().drop_pending();
    Nodes::instance().reset();
    // An event becomes one string, code and node id joined by a bar; with no node id the bar
    // stays, as in "hub/offline|".
    sub = protocol().subscribe_hub_events([this](const std::string& code, const std::string& nid) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(code + "|" + nid);
    });
  }
  // The handler captures the fixture, so it is removed here, while the vectors and the mutex it
  // uses still exist.
  void TearDown() override { protocol().unsubscribe(sub); }

  static Protocol& protocol() { return Protocol::instance(); }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(m);
    return sent;
  }
  Json::Value LastSent() {
    Json::Value v;
    // Needs at least one recorded message, since back() on an empty vector is undefined. Tests
    // assert that the request was accepted before they come here.
    EXPECT_TRUE(json::Parse(Sent().back(), v));
    return v;
  }
  // Gives the id of the newest message only, so it must be read before anything else is sent, a
  // login that follows a hello reply included.
  std::string LastId() { return json::Text(LastSent(), "_t"); }

  vn::test::TempDir home;
  // Members are built in declaration order and destroyed in reverse: the directory must exist
  // before its path goes into the environment, and the module below must come after both.
  vn::test::ScopedEnv env{"VN_CONFIG_HOME", home.path().string()};
  std::mutex m;
  std::vector<std::string> sent, events;
  std::vector<int> pings;
  bool accept = true;
  int sub = -1;
  // The test's own, made after its settings home and gone before what its hooks use; the
  // accessors serve it.
  HubModule module;
};

}  // namespace

TEST(ResultCodes, OnlyEmptyZeroAndOkAreSuccess) {
  // The comparison is exact: another case or a leading space makes an error. "ack" counts as an
  // error here too, although a request treats it as an interim answer and goes on waiting.
  for (const char* ok : {"", "0", "ok"}) EXPECT_FALSE(is_error(ok)) << ok;
  for (const char* bad : {"ack", "error", "OK", "hub/offline", " ok"}) EXPECT_TRUE(is_error(bad)) << bad;
}

TEST(LogRedaction, TheTokenNeverAppears) {
  EXPECT_EQ(redacted_for_log(R"({"_":"login","key":"s3cret","name":"h"})"), R"({"_":"login","key":"***","name":"h"})");
  EXPECT_EQ(redacted_for_log(R"({"_":"hello"})"), R"({"_":"hello"})");
  // Text that does not parse comes back unchanged, even when it contains the word "key".
  EXPECT_EQ(redacted_for_log("not json \"key\""), "not json \"key\"");
}

TEST_F(ProtocolTest, TransactionIdsCountUpFromTheFixedPrefix) {
  const std::string prefix = protocol().transaction_prefix();
  EXPECT_EQ(prefix.rfind("hub-", 0), 0u);
  const std::string a = protocol().next_transaction_id(), b = protocol().next_transaction_id();
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is an
  // ASSERT because the substr below relies on this layout.
  ASSERT_EQ(a.rfind(prefix + "-", 0), 0u);
  // The extra 1 skips the dash between prefix and counter, leaving digits only for stoull.
  EXPECT_EQ(std::stoull(b.substr(prefix.size() + 1)), std::stoull(a.substr(prefix.size() + 1)) + 1);
}

TEST_F(ProtocolTest, HelloReplyStartsPingingAndLogsIn) {
  struct Case {
    const char* token;
    const char* reply;  // members after "_" and "_t"
    // An empty list means the ping hook was not called at all, as after a refused hello; {0} means
    // it was called with zero, which turns pinging off.
    std::vector<int> pings;
    const char* event;  // "" when a login was sent instead
  } cases[] = {
      {"tok", R"("_e":"ok","ping":30)", {30}, ""},
      {"tok", R"("_e":"","ping":0)", {0}, ""},
      {"tok", R"("_e":"0")", {0}, ""},
      {"tok", R"("_e":"ok","ping":"30")", {0}, ""},  // not a number: pinging off
      {"tok", R"("_e":"ok","ping":-5)", {0}, ""},
      {"tok", R"("_e":"ok","ping":1.5)", {0}, ""},
      {"tok", R"("_e":"ok","ping":99999999999)", {0}, ""},
      {"", R"("_e":"ok","ping":10)", {10}, "no_token|"},
      {"tok", R"("_e":"hub/version","ping":10)", {}, "hub/version|"},
  };
  for (const auto& c : cases) {
    sent.clear(), pings.clear(), events.clear();
    ASSERT_TRUE(protocol().hello(c.token, false));
    ASSERT_EQ(json::Text(LastSent(), "_"), "hello");
    // The id is taken while the hello is still the last message. For the first case the text ends
    // in "_e":"ok","ping":30}, with the case's members pasted in before the closing brace.
    protocol().process(R"({"_":"hello","_t":")" + LastId() + "\"," + c.reply + "}");
    EXPECT_EQ(pings, c.pings) << c.reply;
    // An event and a login exclude each other. With an empty token the ping is still scheduled,
    // but "no_token" is raised and the hello stays the only message sent.
    if (*c.event) {
      EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.reply;
      EXPECT_EQ(Sent().size(), 1u);
    } else {
      EXPECT_TRUE(events.empty()) << c.reply;
      ASSERT_EQ(Sent().size(), 2u);
      EXPECT_EQ(json::Text(LastSent(), "_"), "login");
      EXPECT_EQ(json::Text(LastSent(), "key"), c.token);
    }
  }
}

TEST_F(ProtocolTest, LoginReplySetsOwnNodeAndRaisesTheResult) {
  ASSERT_TRUE(protocol().login("tok", true));
  EXPECT_EQ(json::Text(LastSent(), "kind"), "client");
  protocol().process(R"({"_":"login","_t":")" + LastId() + R"(","_e":"ok","nid":"101"})");
  EXPECT_EQ(Nodes::instance().own_node_id(), "101");
  ASSERT_TRUE(protocol().login("tok", false));
  EXPECT_EQ(json::Text(LastSent(), "kind"), "operator");
  protocol().process(R"({"_":"login","_t":")" + LastId() + R"(","_e":"hub/invalid_key","nid":""})");
  // A refused login leaves the node id from the earlier success in place, although its reply
  // carries an empty one; the event passes on the empty id.
  EXPECT_EQ(Nodes::instance().own_node_id(), "101");
  EXPECT_EQ(events, (std::vector<std::string>{"ok|101", "hub/invalid_key|"}));
}

TEST_F(ProtocolTest, AckKeepsARequestWaitingUntilItsFinalReply) {
  int calls = 0;
  ASSERT_TRUE(protocol().request(Json::Value(Json::objectValue), [&](const Json::Value&) { ++calls; }));
  const std::string id = LastId();
  EXPECT_EQ(protocol().pending_count(), 1u);
  protocol().process(R"({"_":"x","_t":")" + id + R"(","_e":"ack"})");
  EXPECT_EQ(protocol().pending_count(), 1u);
  protocol().process(R"({"_":"x","_t":")" + id + R"(","_e":"ok"})");
  EXPECT_EQ(protocol().pending_count(), 0u);
  // The handler runs for the ack as well as for the final reply, so a handler must be able to cope
  // with more than one call.
  EXPECT_EQ(calls, 2);

  // A refused send keeps nothing; a dropped connection forgets every waiting request.
  accept = false;
  EXPECT_FALSE(protocol().request(Json::Value(Json::objectValue), [&](const Json::Value&) { ++calls; }));
  EXPECT_EQ(protocol().pending_count(), 0u);
  accept = true;
  ASSERT_TRUE(protocol().hello("tok", false));
  const std::string hello = LastId();
  protocol().drop_pending();
  EXPECT_EQ(protocol().pending_count(), 0u);
  vn::test::LogCapture log;
  // With its request forgotten, the late reply matches no waiting id and is handled as a command
  // from the hub, which has no "hello". The ping hook therefore stays untouched.
  protocol().process(R"({"_":"hello","_t":")" + hello + R"(","_e":"ok"})");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(pings.empty());
  EXPECT_TRUE(log.Contains("unknown command 'hello'"));
}

TEST_F(ProtocolTest, ChannelCommandsWithoutNumericIdsOrAddressesAreRefused) {
  // Replies are compared as whole strings, so member order counts. A missing "_t" is answered as
  // an empty string, an id that is an object is echoed as it came, and "tid" appears only where
  // the command had one.
  struct Case {
    const char* in;
    const char* reply;  // "" for none
  } cases[] = {
      {R"({"_":"chan_accept","_t":"h1","chid":"c1","peer_nid":"5"})",
       R"({"_":"chan_accept","_e":"error","_t":"h1","chid":"c1"})"},
      {R"({"_":"chan_tcp","_t":"h2","chid":7,"peer_nid":"5","addr":[]})", R"({"_":"chan_tcp","_e":"error","_t":"h2","chid":7})"},
      {R"({"_":"chan_tcp","_t":"h3","chid":"c3","peer_nid":"5","addr":["10.0.0.5:5000"]})",
       R"({"_":"chan_tcp","_e":"error","_t":"h3","chid":"c3"})"},
      {R"({"_":"chan_tunnel","_t":"h4","chid":"c4","tid":"t4","addr":"relay:443"})",
       R"({"_":"chan_tunnel","_e":"error","_t":"h4","chid":"c4","tid":"t4"})"},
      {R"({"_":"chan_udp_start","_t":"h5","chid":"c5","peer_nid":"5"})",
       R"({"_":"chan_udp_start","_e":"error","_t":"h5","chid":"c5"})"},
      {R"({"_":"chan_udp","_t":"h6","chid":"c6","addr":"1.2.3.4:9"})",
       R"({"_":"chan_udp","_e":"error","_t":"h6","chid":"c6"})"},
      {R"({"_":"chan_use","_t":"h7","chid":"c7","gid":"g","use":"rc","params":{"a":1}})",
       R"({"_":"chan_use","_e":"error","_t":"h7","chid":"c7"})"},
      {R"({"_":"chan_stop","_t":"h8","chid":"c8","st":"revoke"})", R"({"_":"chan_stop","_e":"error","_t":"h8","chid":"c8"})"},
      {R"({"_":"chan_stop","chid":{"x":1}})", R"({"_":"chan_stop","_e":"error","_t":"","chid":{"x":1}})"},
      {R"({"_":"hs_info","_t":"h9","info":{"nodes":{}}})", ""},
      {R"({"_":"no_such","_t":"h10"})", ""},
  };
  for (const auto& c : cases) {
    sent.clear();
    protocol().process(c.in);
    if (*c.reply) {
      ASSERT_EQ(Sent().size(), 1u) << c.in;
      EXPECT_EQ(Sent()[0], c.reply);
    } else {
      EXPECT_TRUE(Sent().empty()) << c.in;
    }
  }
}

// Every reply echoes the command's ids, so a hub could make each reply as large as its
// command: only ids of up to kMaxIdLength bytes (in JSON form) are echoed.
TEST_F(ProtocolTest, RepliesEchoOnlyShortIds) {
  const std::string at(kMaxIdLength - 2, '9'), over(kMaxIdLength - 1, '9');  // quoted: 128 and 129
  // Grows by two characters from a length of 1 and stops at 129, the first odd length above 128;
  // the brackets make it 131. This shows that the limit covers arrays as well as strings.
  std::string list = "1";
  while (list.size() <= kMaxIdLength) list += ",1";
  // An id over the limit is left out whole, not shortened, and the other ids are still echoed. In
  // the last case the inner string alone is 129 bytes with its quotes, so the object around it is
  // too long as well.
  struct Case {
    std::string in, reply;
  } cases[] = {
      {R"({"_":"chan_stop","_t":")" + at + R"(","chid":"c"})", R"({"_":"chan_stop","_e":"error","_t":")" + at + R"(","chid":"c"})"},
      {R"({"_":"chan_stop","_t":"h","chid":")" + at + R"("})", R"({"_":"chan_stop","_e":"error","_t":"h","chid":")" + at + R"("})"},
      {R"({"_":"chan_stop","_t":"h","chid":")" + over + R"("})", R"({"_":"chan_stop","_e":"error","_t":"h"})"},
      {R"({"_":"chan_stop","_t":"h","chid":[)" + list + "]}", R"({"_":"chan_stop","_e":"error","_t":"h"})"},
      {R"({"_":"chan_stop","_t":"h","chid":5,"tid":")" + over + R"("})", R"({"_":"chan_stop","_e":"error","_t":"h","chid":5})"},
      {R"({"_":"chan_tunnel","_t":"h","chid":5,"tid":{"a":")" + over + R"("}})", R"({"_":"chan_tunnel","_e":"error","_t":"h","chid":5})"},
  };
  for (const auto& c : cases) {
    sent.clear();
    protocol().process(c.in);
    ASSERT_EQ(Sent().size(), 1u) << c.in;
    EXPECT_EQ(Sent()[0], c.reply);
  }
}

TEST_F(ProtocolTest, HsInfoFeedsTheDirectory) {
  // The "direct" member below is keyed by node id, so "1" must be our own id for node 5 to count
  // as reachable. No addresses are listed, so there are no probes to wait for.
  Nodes::instance().set_own_node_id("1");
  protocol().process(R"({"_":"hs_info","info":{"nodes":{"5":{"st":"onl","func":["quic"],"direct":{"1":true}},"6":{"st":"off"}}}})");
  EXPECT_TRUE(Nodes::instance().is_online("5"));
  EXPECT_TRUE(Nodes::instance().is_reachable("5", 1));
  EXPECT_TRUE(Nodes::instance().has_function("5", "quic"));
  EXPECT_FALSE(Nodes::instance().is_online("6"));
}

TEST_F(ProtocolTest, BadInputIsLoggedAndDropped) {
  vn::test::LogCapture log;
  // Nesting this deep must end as an ordinary parse failure; a parser that recursed without a
  // limit could exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {"not json", "", "{\"_\":", deep, "[1,2]", "\"hs_info\"", R"({"_":5,"_t":[1]})",
                               R"({"_":"hs_info","info":{"nodes":[1]}})", R"({"_":"hs_info","info":7})",
                               R"({"_":"hs_info","info":{"nodes":{"5":7,"6":[1],"7":{"addr":7,"func":{}}}}})"};
  for (const auto& c : cases) protocol().process(c);
  EXPECT_TRUE(Sent().empty());
  // The four are "not json", the empty text, the cut-off object and the deep nesting. The
  // remaining inputs are valid JSON of the wrong shape and take other paths.
  EXPECT_EQ(log.Count("failed to parse message"), 4u);
  EXPECT_TRUE(log.Contains("unknown command ''"));
  EXPECT_TRUE(log.Contains("hs_info without nodes"));
  EXPECT_TRUE(log.Contains("record of node '5' is not an object"));
}

TEST_F(ProtocolTest, OfflineForgetsTheDirectoryAndTellsSubscribersInOrder) {
  std::vector<int> order;
  const int a = protocol().subscribe_hub_events([&](const std::string&, const std::string&) { order.push_back(1); });
  const int b = protocol().subscribe_hub_events([&](const std::string&, const std::string&) { order.push_back(2); });
  Nodes::instance().set_own_node_id("1");
  protocol().on_offline();
  EXPECT_EQ(Nodes::instance().own_node_id(), "");
  EXPECT_EQ(events, std::vector<std::string>{"hub/offline|"});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  protocol().unsubscribe(a);
  protocol().unsubscribe(b);
  // The fixture's own subscription is still active for this second event; only the two handlers
  // removed above must stay silent.
  protocol().on_offline();
  EXPECT_EQ(order.size(), 2u);
}

// A subscriber may free what its handler uses once unsubscribe returns: a call running on
// another thread is waited for, and a handler that unsubscribes itself does not wait for
// itself.
TEST_F(ProtocolTest, UnsubscribeReturnsOnlyAfterACallRunningElsewhereEnds) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // Captured by reference because the id exists only once subscribe_hub_events has returned, while
  // the handler needs it later.
  int self = -1;
  const int slow = protocol().subscribe_hub_events([&](const std::string& code, const std::string&) {
    // Other codes must leave before the promise is touched, since setting a promise twice throws.
    if (code != "slow") return;
    entered.set_value();
    released.wait();
    finished = true;
  });
  self = protocol().subscribe_hub_events([&](const std::string& code, const std::string&) {
    if (code == "self") protocol().unsubscribe(self);
  });
  std::thread raiser([&] { protocol().raise_hub_event("slow", ""); });
  entered.get_future().wait();
  auto unsubscribed = std::async(std::launch::async, [&] { protocol().unsubscribe(slow); });
  // Here the timeout is the expected result: the handler is known to have been entered and is held
  // until release is set, so unsubscribe must still be waiting.
  EXPECT_EQ(unsubscribed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  unsubscribed.wait();
  // The flag is set as the handler's last step, so seeing it true right after unsubscribe returned
  // proves that the call was waited for.
  EXPECT_TRUE(finished);
  raiser.join();

  // Runs on a thread of its own so that the wait can have a limit; a handler waiting for itself
  // would never return.
  auto raised = std::async(std::launch::async, [&] { protocol().raise_hub_event("self", ""); });
  ASSERT_EQ(raised.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Unsubscribing without waiting (the hub connection's own thread does so, and a handler
// running on the "hub" loop may be waiting for that thread) returns while a call runs
// elsewhere; no later event reaches the handler.
TEST_F(ProtocolTest, UnsubscribeWithoutWaitingReturnsWhileACallRunsElsewhere) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  const int slow = protocol().subscribe_hub_events([&](const std::string& code, const std::string&) {
    // Only "slow" events are counted, because the first test stops the rest. A wrongly delivered
    // second one would leave early with the count at 2, which the check below catches, instead of
    // setting the promise again.
    if (code != "slow" || ++calls > 1) return;
    entered.set_value();
    released.wait();
  });
  std::thread raiser([&] { protocol().raise_hub_event("slow", ""); });
  entered.get_future().wait();
  auto unsubscribed = std::async(std::launch::async, [&] { protocol().unsubscribe_now(slow); });
  // The handler is still held at this point, so being ready shows that the call did not wait for
  // it.
  EXPECT_EQ(unsubscribed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  protocol().raise_hub_event("slow", "");
  EXPECT_EQ(calls.load(), 1);
  // Released only after the checks, so the first call is still running when the second event is
  // raised. The join then keeps the locals captured by the handler alive until it has ended.
  release.set_value();
  raiser.join();
}
