// The node directory: merging "hs_info" records, address probes and the reachability
// notices they cause, with probes and notices replaced by fakes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "tests/support/LogCapture.h"

using kelmark::vn2::hubmodule::Nodes;
using kelmark::vn2::hubmodule::kMaxNodeAddresses;
using kelmark::vn2::hubmodule::kMaxNodes;
using kelmark::vn2::hubmodule::kMaxProbes;
using kelmark::vn2::hubmodule::kMaxNodeFunctions;
namespace json = kelmark::vn2::hubmodule::json;

namespace {

Json::Value J(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(json::Parse(text, v)) << text;
  return v;
}

// Probes answer from a table (host:port -> TCP ok, QUIC ok); notices are recorded. A gate
// can hold every probe until it is opened.
struct Fakes {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::pair<bool, bool>> answers;
  std::vector<std::string> tcp_calls, quic_calls;
  std::vector<std::tuple<std::string, int, bool>> notices;
  bool gate_open = true;

  Nodes::Hooks Hooks() {
    Nodes::Hooks h;
    h.probe_tcp = [this](const std::string& host, const std::string& port, const std::string&) {
      std::unique_lock<std::mutex> lock(m);
      tcp_calls.push_back(host + ":" + port);
      cv.wait(lock, [this] { return gate_open; });
      return answers[host + ":" + port].first;
    };
    h.probe_quic = [this](const std::string& host, const std::string& port, const std::string&) {
      std::lock_guard<std::mutex> lock(m);
      quic_calls.push_back(host + ":" + port);
      return answers[host + ":" + port].second;
    };
    h.reach = [this](const std::string& nid, int mask, bool up) {
      std::lock_guard<std::mutex> lock(m);
      notices.emplace_back(nid, mask, up);
    };
    return h;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    gate_open = true;
    cv.notify_all();
  }
  std::vector<std::tuple<std::string, int, bool>> Notices() {
    std::lock_guard<std::mutex> lock(m);
    return notices;
  }
};

class NodesTest : public ::testing::Test {
 protected:
  NodesTest() : nodes(fakes.Hooks()) { nodes.set_own_node_id("1"); }
  void Update(const std::string& nid, const std::string& record) {
    nodes.update(nid, J(record));
    nodes.wait_idle();
  }
  Fakes fakes;
  Nodes nodes;
};

using Notice = std::tuple<std::string, int, bool>;

}  // namespace

TEST_F(NodesTest, FirstRecordStoresNodeAndProbesOnlyAnnouncedAddresses) {
  Update("7", R"({"st":"onl","func":["quic","root"],"addr":{"10.0.0.7:5000":{},"10.0.0.8:5000":null},"x":1})");
  EXPECT_TRUE(nodes.is_online("7"));
  EXPECT_EQ(fakes.tcp_calls, std::vector<std::string>{"10.0.0.7:5000"});
  EXPECT_EQ(json::Write(nodes.record("7")["addr"]), R"({"10.0.0.7:5000":{}})");
  EXPECT_EQ(nodes.record("7")["nid"].asString(), "7");
  EXPECT_TRUE(nodes.has_function("7", "root"));
  EXPECT_FALSE(nodes.is_reachable("7", 3));  // the probe failed
  EXPECT_TRUE(fakes.Notices().empty());
}

TEST_F(NodesTest, ReachabilityFollowsProbesFlagsAndWithdrawals) {
  struct Step {
    const char* record;
    std::vector<Notice> notices;  // the notices this step adds
    bool direct, quic;            // is_reachable afterwards for masks 1 and 2
  };
  fakes.answers = {{"10.0.0.1:5000", {true, true}}, {"10.0.0.2:5000", {true, false}}, {"10.0.0.3:5000", {false, false}}};
  const Step steps[] = {
      // the node itself says it reaches us directly: reachable before any probe succeeded
      {R"({"st":"onl","direct":{"1":true,"9":false}})", {}, true, false},
      {R"({"direct":{"1":false}})", {}, false, false},
      // a first confirmed address: up for direct only (the node does not list "quic")
      {R"({"addr":{"10.0.0.2:5000":{}}})", {{"5", 1, true}}, true, false},
      // a second confirmed address sends nothing; a failed one neither
      {R"({"addr":{"10.0.0.1:5000":{},"10.0.0.3:5000":{}}})", {}, true, false},
      // now "quic" is listed: the address probed again also confirms QUIC
      {R"({"func":["quic"],"addr":{"10.0.0.1:5000":{}}})", {{"5", 2, true}}, true, true},
      // withdrawing one of two direct addresses keeps direct; the only QUIC one goes
      {R"({"addr":{"10.0.0.1:5000":null}})", {{"5", 2, false}}, true, false},
      {R"({"addr":{"10.0.0.2:5000":null}})", {{"5", 1, false}}, false, false},
      // "del" always tells the hub, even with nothing confirmed
      {R"({"st":"del"})", {{"5", 3, false}}, false, false},
  };
  std::vector<Notice> expected;
  for (const auto& s : steps) {
    Update("5", s.record);
    expected.insert(expected.end(), s.notices.begin(), s.notices.end());
    EXPECT_EQ(fakes.Notices(), expected) << s.record;
    EXPECT_EQ(nodes.is_reachable("5", 1), s.direct) << s.record;
    EXPECT_EQ(nodes.is_reachable("5", 2), s.quic) << s.record;
  }
  EXPECT_FALSE(nodes.is_online("5"));
  EXPECT_EQ(json::Text(nodes.record("5"), "st"), "del");
}

TEST_F(NodesTest, ConfirmedAddressesByKindAndFunctionsUntilOffline) {
  fakes.answers = {{"10.0.0.1:5000", {true, true}}, {"fe80::1%eth0:5000", {true, false}}};
  Update("5", R"({"st":"onl","func":["quic",7],"addr":{"10.0.0.1:5000":{},"[fe80::1%eth0]:5000":{}}})");
  // The prober's threads take the two addresses in either order.
  {
    std::lock_guard<std::mutex> lock(fakes.m);
    EXPECT_EQ(std::set<std::string>(fakes.quic_calls.begin(), fakes.quic_calls.end()),
              (std::set<std::string>{"10.0.0.1:5000", "fe80::1%eth0:5000"}));
    EXPECT_EQ(fakes.quic_calls.size(), 2u);
  }
  std::set<std::string> direct, quic, unknown;
  EXPECT_TRUE(nodes.get_addresses("5", 1, direct));
  EXPECT_TRUE(nodes.get_addresses("5", 2, quic));
  EXPECT_FALSE(nodes.get_addresses("6", 3, unknown));
  EXPECT_EQ(direct, (std::set<std::string>{"10.0.0.1:5000", "[fe80::1%eth0]:5000"}));
  EXPECT_EQ(quic, std::set<std::string>{"10.0.0.1:5000"});
  EXPECT_TRUE(unknown.empty());

  // Functions are only added by later records, and all go when the node goes offline.
  Update("5", R"({"func":["root"]})");
  EXPECT_TRUE(nodes.has_function("5", "quic"));
  EXPECT_TRUE(nodes.has_function("5", "7"));
  Update("5", R"({"st":"off"})");
  EXPECT_FALSE(nodes.has_function("5", "quic"));
  EXPECT_FALSE(nodes.is_reachable("5", 3));
  EXPECT_EQ(json::Write(nodes.record("5")["addr"]), "{}");

  // An unknown node going offline is created empty and still reported lost.
  Update("8", R"({"st":"off","addr":{"10.0.0.9:1":{}}})");
  EXPECT_FALSE(nodes.is_online("8"));
  EXPECT_EQ(fakes.Notices().back(), Notice("8", 3, false));
  EXPECT_EQ(fakes.tcp_calls.size(), 2u);
}

TEST_F(NodesTest, AnAddressAnnouncedAgainWhileProbedIsNotQueuedAgain) {
  fakes.gate_open = false;
  for (int i = 0; i < 200; ++i) nodes.update("5", J(R"({"st":"onl","addr":{"10.0.0.1:5000":{},"10.0.0.2:5000":{}}})"));
  fakes.Open();
  nodes.wait_idle();
  EXPECT_EQ(fakes.tcp_calls.size(), 2u);
  // Once the probe has finished, a new announcement is probed again.
  Update("5", R"({"addr":{"10.0.0.1:5000":{}}})");
  EXPECT_EQ(fakes.tcp_calls.size(), 3u);
}

TEST_F(NodesTest, AFloodOfNodesAndAddressesStaysWithinTheDirectorysBounds) {
  vn::test::LogCapture log;
  // More nodes than the directory holds, each with more addresses than a node keeps, while
  // no probe finishes.
  fakes.gate_open = false;
  Json::Value record = J(R"({"st":"onl","addr":{}})");
  for (size_t a = 0; a < kMaxNodeAddresses + 4; ++a) record["addr"]["10.0." + std::to_string(a) + ".1:5000"] = J("{}");
  for (size_t n = 0; n < kMaxNodes + 50; ++n) nodes.update(std::to_string(1000 + n), record);
  EXPECT_EQ(nodes.record("1000")["addr"].size(), kMaxNodeAddresses);
  EXPECT_TRUE(nodes.is_online(std::to_string(1000 + kMaxNodes - 1)));
  EXPECT_TRUE(nodes.record(std::to_string(1000 + kMaxNodes)).isNull());
  fakes.Open();
  nodes.wait_idle();
  EXPECT_EQ(fakes.tcp_calls.size(), static_cast<size_t>(kMaxProbes));
  // Each kind of drop is logged, throttled.
  for (const char* text : {"the directory holds", "addresses already", "probes wait already"})
    EXPECT_TRUE(log.Contains(text)) << text;
  EXPECT_LT(log.Count("dropped") + log.Count("no probe"), 100u);

  // With room again, an address announced anew is probed; a withdrawn one makes room for
  // another.
  const size_t before = fakes.tcp_calls.size();
  Update(std::to_string(1000 + kMaxNodes - 1), R"({"addr":{"10.0.0.1:5000":{}}})");
  Update("1000", R"({"addr":{"10.0.0.1:5000":null,"10.9.9.9:5000":{}}})");
  EXPECT_EQ(fakes.tcp_calls.size(), before + 2);
  EXPECT_EQ(fakes.tcp_calls.back(), "10.9.9.9:5000");
  EXPECT_EQ(nodes.record("1000")["addr"].size(), kMaxNodeAddresses);
}

// A record may be as large as a hub message: the directory keeps only the short fields it
// reads, at most kMaxNodeFunctions function names, and no address longer than a host and port.
TEST_F(NodesTest, ALargeRecordIsKeptOnlyInWhatTheDirectoryReads) {
  Json::Value record = J(R"({"st":"onl","udp":7,"addr":{}})");
  const std::string big(1 << 20, 'x');
  record["name"] = big;
  record["addr"][big] = J("{}");
  record["addr"]["10.0.0.1:5000"] = Json::Value(big);
  for (size_t f = 0; f < kMaxNodeFunctions + 10; ++f) record["func"].append("f" + std::to_string(f));
  record["func"].append(big);
  nodes.update("5", record);
  nodes.wait_idle();
  const Json::Value kept = nodes.record("5");
  EXPECT_EQ(json::Write(kept), R"({"addr":{"10.0.0.1:5000":{}},"nid":"5","st":"onl","udp":7})");
  EXPECT_TRUE(nodes.has_function("5", "f0"));
  EXPECT_FALSE(nodes.has_function("5", "f" + std::to_string(kMaxNodeFunctions)));
  EXPECT_FALSE(nodes.has_function("5", big));
  EXPECT_EQ(fakes.tcp_calls.size(), 1u);
  // A long status is not kept; the node stays as it was.
  Update("5", R"({"st":")" + big + R"("})");
  EXPECT_TRUE(nodes.is_online("5"));
}

TEST_F(NodesTest, RecordsOfUnexpectedKindsAreIgnoredPiecewise) {
  for (const char* r : {R"("text")", "[1,2]", "null", "7"}) nodes.update("9", J(r));
  EXPECT_TRUE(nodes.record("9").isNull());
  Update("9", R"({"st":5,"func":"quic","addr":[1],"direct":{"1":"yes"},"quic":[true]})");
  EXPECT_FALSE(nodes.is_online("9"));
  EXPECT_FALSE(nodes.has_function("9", "quic"));
  EXPECT_FALSE(nodes.is_reachable("9", 3));
  Update("9", R"({"st":"onl","func":[{"a":1},["b"],null,"c"],"addr":{"x":{}},"direct":{"1":1}})");
  EXPECT_TRUE(nodes.is_online("9"));
  EXPECT_TRUE(nodes.has_function("9", "c"));
  EXPECT_TRUE(nodes.is_reachable("9", 1));
}

TEST_F(NodesTest, ResetForgetsEverythingWhileProbesFinishSafely) {
  fakes.answers = {{"10.0.0.1:5000", {true, false}}};
  fakes.gate_open = false;
  nodes.update("5", J(R"({"st":"onl","addr":{"10.0.0.1:5000":{}}})"));
  nodes.set_own_udp(0x0100007f);
  nodes.reset();
  EXPECT_EQ(nodes.own_node_id(), "");
  EXPECT_FALSE(nodes.is_online("5"));
  fakes.Open();
  nodes.wait_idle();
  EXPECT_FALSE(nodes.is_reachable("5", 1));  // the old node's result does not come back
}
