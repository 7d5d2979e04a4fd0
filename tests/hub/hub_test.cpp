// The hub connection against the stand-in relay hub (tests/services/relay-hub.js): the
// opening exchange byte for byte, certificate checks, pings, reconnects, closing, sending
// and bad input. Every test runs in a process of its own (ctest), since the connection is
// process-wide and join ends its working life.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hubmodule/hub/CityHash.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RelayHub.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/Wait.h"

using namespace kelmark::vn2::hubmodule;
using vn::test::RelayHub;

#if defined(VN_TEST_ASAN)
// The sanitizer build keeps freed memory aside (256 MiB by default) to catch late uses: a
// small reserve lets the memory test below see what the hub client holds, not what the
// sanitizer keeps of the many texts it handled and freed.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }
#endif

#if defined(VN_TEST_TSAN)
// The thread sanitizer backs each byte the process touches with twice as much shadow memory,
// and heap blocks with more: the same holdings take about three times the resident memory.
constexpr long kResidentScale = 3;
#else
constexpr long kResidentScale = 1;
#endif

namespace {

// A value of /proc/self/status in KiB: "VmRSS" the resident memory now, "VmHWM" its peak
// since ResetPeakMemory.
long StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}
bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

std::string Tid(const std::string& text) {
  Json::Value v;
  json::Parse(text, v);
  return json::Text(v, "_t");
}

std::string Setting(const char* key) { return tarvik::Config::GetString(key, "<unset>", tarvik::Platform::IsRoot()); }
void SetSetting(const char* key, const std::string& v) { tarvik::Config::SetString(key, v, tarvik::Platform::IsRoot()); }

class HubTest : public ::testing::Test {
 protected:
  // Starts the stand-in and the hub client's threads; false when the stand-in did not start.
  bool Start(RelayHub::Options options = {}, bool withCa = true) {
    if (options.tokens.empty()) options.tokens = {{"tok-1", "101"}};
    hub = std::make_unique<RelayHub>(options);
    if (!hub->failure().empty()) return false;
    vn::test::ConfigureHubClient(*hub, home, withCa);
    sub = Protocol::instance().subscribe_hub_events([this](const std::string& code, const std::string& nid) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(code + "|" + nid);
    });
    Hub::instance().start();
    started = true;
    return true;
  }
  void TearDown() override {
    if (started) Hub::instance().join();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
  // The hub events other than the loss of the hub (raised at every login too).
  std::vector<std::string> LoginResults() {
    std::vector<std::string> out;
    for (auto& e : Events())
      if (e != "hub/offline|") out.push_back(e);
    return out;
  }
  bool HasEvent(const std::string& e) {
    auto v = Events();
    return std::find(v.begin(), v.end(), e) != v.end();
  }
  // Waits for the n-th hub connection and its login ("hello" and "login" received, the
  // result raised).
  bool WaitLoggedIn(size_t connection) {
    return hub->WaitFor([&] { return hub->Count("connection") >= connection && hub->Count("recv") >= 2 * connection; }) &&
           hub->WaitFor([&] { return LoginResults().size() >= connection; });
  }
  // The hub's clock, in ms, when it reported the event.
  static int64_t Ms(const Json::Value& e) { return e["ms"].asInt64(); }
  static Json::Value Cmd(const char* text) {
    Json::Value v;
    EXPECT_TRUE(json::Parse(text, v)) << text;
    return v;
  }

  vn::test::TempDir home;
  vn::test::ScopedEnv env{"VN_CONFIG_HOME", home.path().string()};
  std::unique_ptr<RelayHub> hub;
  std::mutex m;
  std::vector<std::string> events;
  int sub = -1;
  bool started = false;
  // The test's own, made in the test's settings home and gone before what its handlers
  // use; the accessors serve it.
  HubModule module;
};

#define START(...) VN_START_STAND_IN(RelayHub::Unavailable(), Start(__VA_ARGS__), hub->failure())

}  // namespace

TEST_F(HubTest, OpeningExchangeIsByteExactAndIdsNeverRestart) {
  const auto before = std::time(nullptr);
  START();
  SetSetting("login_error", "hub/offline");
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"config","nodes":{"201":{"st":"onl","func":["quic"]}}})")));
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(WaitLoggedIn(1));

  const std::string prefix = Protocol::instance().transaction_prefix();
  const std::string hashed = "hub-" + std::to_string(CityHash64(tarvik::Platform::GetSystemHID())) + "-";
  ASSERT_EQ(prefix.rfind(hashed, 0), 0u);
  const long long started_at = std::stoll(prefix.substr(hashed.size()));
  EXPECT_GE(started_at, before - 1);
  EXPECT_LE(started_at, std::time(nullptr));

  const auto conn = hub->Events("connection").at(0);
  EXPECT_EQ(conn["url"].asString(), "/internal/hub/");
  EXPECT_EQ(conn["host"].asString(), "localhost");
  const auto received = hub->Received();
  EXPECT_EQ(received.at(0), R"({"_":"hello","_t":")" + prefix + R"(-0","supported":[],"ver":6})");
  EXPECT_EQ(received.at(1),
            R"({"_":"login","_t":")" + prefix + R"(-1","build":")" + tarvik::Platform::GetProductVersion() +
                R"(","hid":")" + tarvik::Platform::GetSystemHID() + R"(","key":"tok-1","kind":"operator","lang":"en","name":")" +
                tarvik::Platform::GetHostname() + R"(","system":{"arch":")" + tarvik::Platform::GetArch() +
                R"(","metal":")" + tarvik::Core::GetHypervisorName() + R"(","os":"Linux","ver":")" +
                tarvik::Platform::GetOSMarketingName() + R"(","vnum":")" + tarvik::Platform::GetOSVersion() + R"("}})");
  EXPECT_EQ(LoginResults().at(0), "ok|101");
  EXPECT_TRUE(hub->WaitFor([] { return Setting("node_id") == "101"; }));
  EXPECT_EQ(Setting("login_error"), "");
  EXPECT_EQ(Nodes::instance().own_node_id(), "101");
  EXPECT_TRUE(hub->WaitFor([] { return Nodes::instance().is_online("201"); }));
  // The node information published after the login takes -2.
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Received("node_info").size() >= 1; }));

  // The hub drops the TCP connection: the offline event, then a new login 3 s later whose
  // ids go on counting.
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"drop"})")));
  ASSERT_TRUE(WaitLoggedIn(2));
  EXPECT_TRUE(HasEvent("hub/offline|"));
  const auto again = hub->Received();
  EXPECT_NE(again.at(3).find(R"("_t":")" + prefix + "-3\""), std::string::npos) << again.at(3);
  EXPECT_NE(again.at(4).find(R"("_t":")" + prefix + "-4\""), std::string::npos) << again.at(4);
  EXPECT_GE(Ms(hub->Events("connection").at(1)) - Ms(hub->Events("close").at(0)), 2900);
}

TEST_F(HubTest, UnverifiedHubReceivesNothingAndAttemptsRepeat) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool with_ca;
  } cases[] = {
      {"no CA file", {"DNS:localhost", "IP:127.0.0.1"}, false},
      {"certificate for another name", {"DNS:hub.example.org"}, true},
  };
  vn::test::LogCapture log;
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHub::Options o;
    o.names = c.names;
    if (first) {
      START(o, c.with_ca);
      first = false;
    } else {
      hub = std::make_unique<RelayHub>(o);
      ASSERT_EQ(hub->failure(), "");
      vn::test::ConfigureHubClient(*hub, home, c.with_ca);
    }
    ASSERT_TRUE(Hub::instance().login("tok-1", false));
    ASSERT_TRUE(hub->WaitForCount("tcp", 3, 30000));
    EXPECT_EQ(hub->Count("connection"), 0u);
    EXPECT_EQ(hub->Count("recv"), 0u);
    EXPECT_GE(hub->Count("tls_error"), 2u);
    const auto tcp = hub->Events("tcp");
    for (size_t i = 1; i < tcp.size(); ++i) EXPECT_GE(Ms(tcp[i]) - Ms(tcp[i - 1]), 2900);
    Hub::instance().close();
  }
  EXPECT_TRUE(log.Contains("ssl handshake failed"));
  EXPECT_TRUE(log.Contains("verifyCertificate: [0]"));
  EXPECT_TRUE(log.Contains("host name mismatch"));
}

// A hub that cannot be reached: the log names the host, the port and the system's reason,
// for a port nobody listens on and for a name that does not resolve (both are "offline"
// to the operator).
TEST_F(HubTest, UnreachableHubIsLoggedWithHostPortAndReason) {
  // A loopback port that was free a moment ago: nobody listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ::close(fd);

  vn::test::LogCapture log;
  ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
  const bool root = tarvik::Platform::IsRoot();
  tarvik::Config::SetString("server_host", "127.0.0.1", root);
  tarvik::Config::SetString("hub_port", port, root);
  Hub::instance().start();
  started = true;
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  const auto waitFor = [&](const std::string& text) {
    return vn::test::Eventually([&] { return log.Contains(text); }, 30000, 20);
  };
  EXPECT_TRUE(waitFor("connect to 127.0.0.1:" + port + " failed: Connection refused")) << log.All();

  // The next attempt goes to a name no resolver knows.
  tarvik::Config::SetString("server_host", "no-such-hub.invalid", root);
  Hub::instance().close();
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  EXPECT_TRUE(waitFor("resolve of no-such-hub.invalid:" + port + " failed: ")) << log.All();
}

TEST_F(HubTest, NoLogFileHoldsTheToken) {
  const std::string token = "tok-SECRET-4711";
  RelayHub::Options o;
  o.tokens = {{token, "101"}};
  // Every category at its most verbose, the traffic log on, all into files.
  vn::test::TempDir logs;
  auto main_log = tarvik::Core::Logging::CreateRotatingFileWriter(logs.path().string(), "main", ".log", 1 << 20, 3);
  auto traffic_log = tarvik::Core::Logging::CreateRotatingFileWriter(logs.path().string(), "hub", ".log", 1 << 20, 3);
  tarvik::Core::Logging::SetLevel(tarvik::Core::Logging::kVerbose, 0);
  tarvik::Core::Logging::SetLevel(tarvik::Core::Logging::kVerbose, 7);
  tarvik::Core::Logging::AddWriter(main_log.get(), 0);
  tarvik::Core::Logging::AddWriter(traffic_log.get(), 7);
  START(o);
  ASSERT_TRUE(Hub::instance().login(token, false));
  ASSERT_TRUE(WaitLoggedIn(1));
  EXPECT_EQ(LoginResults().at(0), "ok|101");
  EXPECT_NE(hub->Received().at(1).find(token), std::string::npos);  // the hub got it
  Hub::instance().close();
  tarvik::Core::Logging::RemoveWriter(main_log.get(), 0);
  tarvik::Core::Logging::RemoveWriter(traffic_log.get(), 7);

  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(logs.path())) all += vn::test::ReadFile(f.path());
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_NE(all.find(R"("key":"***")"), std::string::npos);
  EXPECT_NE(vn::test::ReadFile(logs / "hub.log").find("sent: '{\"_\":\"login\""), std::string::npos);
}

TEST_F(HubTest, PingsKeepTheConnectionAndTheirLossTearsItDown) {
  RelayHub::Options o;
  o.ping = 1;
  START(o);
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(WaitLoggedIn(1));
  // Answered pings: the connection stays.
  ASSERT_TRUE(hub->WaitForCount("ping", 5));
  EXPECT_EQ(hub->Count("close"), 0u);
  EXPECT_EQ(hub->Count("tcp"), 1u);

  // Unanswered: three more pings at the interval, torn down at the fourth expiry.
  Json::Value off;
  off["cmd"] = "pong";
  off["on"] = false;
  ASSERT_TRUE(hub->Command(off));
  const size_t answered = hub->Count("pong_sent");
  ASSERT_TRUE(hub->WaitForCount("close", 1, 30000));
  const auto close = hub->Events("close").at(0);
  size_t unanswered = 0;
  for (const auto& p : hub->Events("ping"))
    if (p["id"].asInt() == 1 && Ms(p) <= Ms(close)) ++unanswered;
  unanswered -= answered;
  EXPECT_GE(unanswered, 3u);
  EXPECT_LE(unanswered, 5u);

  // The next attempt 3 s later starts with no misses counted: it also gets its four pings.
  ASSERT_TRUE(WaitLoggedIn(2));
  EXPECT_GE(Ms(hub->Events("connection").at(1)) - Ms(close), 2900);
  ASSERT_TRUE(hub->WaitForCount("close", 2, 30000));
  size_t second = 0;
  for (const auto& p : hub->Events("ping")) second += p["id"].asInt() == 2;
  EXPECT_GE(second, 3u);
}

TEST_F(HubTest, HubClosingOrVanishingBringsTheConnectionBack) {
  START();
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(WaitLoggedIn(1));
  const char* commands[] = {R"({"cmd":"close","code":1000})", R"({"cmd":"close","code":4001})", R"({"cmd":"drop"})"};
  size_t n = 1;
  for (const char* c : commands) {
    SCOPED_TRACE(c);
    const size_t offline = Events().size() - LoginResults().size();
    ASSERT_TRUE(hub->Command(Cmd(c)));
    ASSERT_TRUE(WaitLoggedIn(++n));
    EXPECT_GT(Events().size() - LoginResults().size(), offline);
    EXPECT_TRUE(hub->WaitFor([] { return Setting("node_id") == "101"; }));
  }
}

TEST_F(HubTest, CloseWhileReadingAndFromTheHubLoopThenJoin) {
  START();
  SetSetting("login_error", "hub/invalid_key");
  // The hub leaves "hello" unanswered: a request waits, a read is pending.
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"silence","on":true})")));
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(hub->WaitForCount("recv", 1));
  EXPECT_EQ(Protocol::instance().pending_count(), 1u);
  Hub::instance().close();
  ASSERT_TRUE(hub->WaitForCount("close", 1));
  EXPECT_EQ(hub->Events("close").at(0)["code"].asInt(), 1000);
  EXPECT_EQ(Protocol::instance().pending_count(), 0u);
  EXPECT_FALSE(Hub::instance().send("{}"));
  EXPECT_EQ(Setting("node_id"), "");

  // A refused login closes from the "hub" work loop, where the protocol raises the event.
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"silence","on":false})")));
  ASSERT_TRUE(Hub::instance().login("unknown-token", false));
  ASSERT_TRUE(hub->WaitForCount("close", 2));
  EXPECT_EQ(hub->Events("close").at(1)["code"].asInt(), 1000);
  EXPECT_TRUE(HasEvent("hub/invalid_key|"));
  EXPECT_FALSE(Hub::instance().send("{}"));

  // Closed stays closed: once nothing is pending (no reconnect wait either), no attempt
  // followed.
  ASSERT_TRUE(hub->WaitFor([] { return Hub::instance().idle(); }));
  EXPECT_EQ(hub->Count("tcp"), 2u);

  Hub::instance().join();
  started = false;
  EXPECT_EQ(Setting("login_error"), "");
}

// A hub that accepts the WebSocket and then leaves "hello" unanswered, or answers it (with
// no pings) and leaves "login" unanswered: the connection ends at the login's time limit
// and is made again 3 s later, with no login result raised.
TEST_F(HubTest, AnUnansweredLoginEndsTheConnectionAtItsTimeLimit) {
  START();
  Hub::instance().set_login_timeout_ms(500);
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"silence","on":true})")));
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(hub->WaitForCount("close", 1, 10000));
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"reply","to":"login","json":[],"keep":true})")));
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"silence","on":false})")));
  ASSERT_TRUE(hub->WaitForCount("close", 2, 10000));
  ASSERT_TRUE(hub->WaitForCount("connection", 3, 10000));

  EXPECT_EQ(hub->Received("hello").size(), 2u);
  EXPECT_EQ(hub->Received("login").size(), 1u);
  const auto connections = hub->Events("connection");
  const auto closes = hub->Events("close");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "hello unanswered" : "login unanswered");
    EXPECT_GE(Ms(closes[i]) - Ms(connections[i]), 450);
    EXPECT_LT(Ms(closes[i]) - Ms(connections[i]), 2500);
    EXPECT_GE(Ms(connections[i + 1]) - Ms(closes[i]), 2900);
  }
  EXPECT_TRUE(LoginResults().empty());
  EXPECT_TRUE(HasEvent("hub/offline|"));
}

TEST_F(HubTest, SendsLeaveInOrderOnlyWhileOpen) {
  START({}, false);
  // Logged in but no connection open (the hub's certificate cannot be verified yet):
  // accepted, nothing sent.
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(hub->WaitForCount("tls_error", 1));
  EXPECT_TRUE(Hub::instance().send(R"({"early":1})"));
  vn::test::ConfigureHubClient(*hub, home, true);
  ASSERT_TRUE(WaitLoggedIn(1));
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        Hub::instance().send(R"({"s":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}");
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(hub->WaitForCount("recv", 302));
  std::map<int, int> next;
  for (const auto& text : hub->Received()) {
    Json::Value v;
    ASSERT_TRUE(json::Parse(text, v));
    EXPECT_FALSE(v.isMember("early"));
    if (!v.isMember("s")) continue;
    EXPECT_EQ(v["i"].asInt(), next[v["s"].asInt()]++) << text;
  }
  EXPECT_EQ(next, (std::map<int, int>{{0, 100}, {1, 100}, {2, 100}}));
  Hub::instance().close();
  EXPECT_FALSE(Hub::instance().send("{}"));
}

TEST_F(HubTest, BadInputIsDroppedAndAnOversizeFrameEndsTheConnection) {
  START();
  vn::test::LogCapture log;
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(WaitLoggedIn(1));
  Json::Value send;
  send["cmd"] = "send";
  for (const std::string& text : {std::string("not json"), std::string(R"({"_":7})"), std::string(R"([1,{"_":"x"}])"),
                                 std::string(5000, '[') + std::string(5000, ']'), std::string(R"({"_":"hs_info","info":{"nodes":[1]}})"),
                                 std::string("\xFF\xFE")}) {
    send["text"] = text;
    ASSERT_TRUE(hub->Command(send));
  }
  ASSERT_TRUE(hub->WaitFor([&] { return log.Count("failed to parse message") >= 2 && log.Contains("hs_info without nodes"); }));
  EXPECT_EQ(hub->Count("close"), 0u);

  // One byte over the 16 MiB read bound: the connection ends and comes back.
  Json::Value fill;
  fill["cmd"] = "send";
  fill["fill"] = 16 * 1024 * 1024 + 1;
  ASSERT_TRUE(hub->Command(fill));
  ASSERT_TRUE(hub->WaitForCount("close", 1, 30000));
  ASSERT_TRUE(WaitLoggedIn(2));
}

TEST_F(HubTest, AHubThatReadsNothingCannotGrowTheClientAndCountsAsDead) {
  START();
  vn::test::LogCapture log;
  // The stand-in sends a "chan_stop" n times; each is answered (with "error": no such
  // channel) under its "_t".
  auto chan_stop = [this](const std::string& tid, const Json::Value& chid, int n, const Json::Value& extra = {}) {
    Json::Value c;
    c["cmd"] = "send";
    c["repeat"] = n;
    Json::Value& m = c["json"] = extra.isObject() ? extra : Json::Value(Json::objectValue);
    m["_"] = "chan_stop";
    m["_t"] = tid;
    m["chid"] = chid;
    return hub->Command(c);
  };
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(WaitLoggedIn(1));

  // A transaction id one byte longer than any taken is refused unanswered; the longest
  // taken is echoed.
  const std::string longest(kMaxIdLength, 'S'), over(kMaxIdLength + 1, 'L');
  ASSERT_TRUE(chan_stop(over, 5, 1));
  ASSERT_TRUE(chan_stop(longest, 5, 1));
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Received("chan_stop").size() >= 1; }));
  const auto echoed = hub->Received("chan_stop");
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(Tid(echoed[0]), longest);
  EXPECT_TRUE(log.Contains("refused 'chan_stop' with a transaction id of 129 bytes"));

  // The hub stops reading and sends commands with 1 MiB ids (three dozen of each kind),
  // then enough with the longest id taken for the replies it leaves unread to pass the
  // bound (some megabytes of them fit in the sockets' buffers first).
  ASSERT_TRUE(ResetPeakMemory());
  const long before = StatusKiB("VmRSS");
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"read","on":false})")));
  const std::string big(1 << 20, '7');
  Json::Value big_tid;
  big_tid["tid"] = big;
  ASSERT_TRUE(chan_stop(big, 5, 36));
  ASSERT_TRUE(chan_stop("t", big, 36));
  ASSERT_TRUE(chan_stop("t", 5, 36, big_tid));
  ASSERT_TRUE(chan_stop(longest, 5, 200000));
  const bool dead = hub->WaitFor([&] { return log.Contains("counts as dead"); }, 60000);
  EXPECT_LT(StatusKiB("VmHWM") - before, 64 * 1024 * kResidentScale) << "peak resident memory grew by KiB";
  ASSERT_TRUE(dead);
  EXPECT_EQ(log.Count("counts as dead"), 1u);

  // The existing reconnect rules apply: a new connection logs in.
  ASSERT_TRUE(hub->WaitForCount("login", 2, 30000));
  EXPECT_TRUE(HasEvent("hub/offline|"));
}

TEST_F(HubTest, AFloodOfJunkLeavesTheLogSmall) {
  START();
  vn::test::TempDir logs;
  // The application's log: information level, into rotated files.
  auto file = tarvik::Core::Logging::CreateRotatingFileWriter(logs.path().string(), "main", ".log", 10 << 20, 5);
  tarvik::Core::Logging::SetLevel(tarvik::Core::Logging::kInfo, 0);
  tarvik::Core::Logging::AddWriter(file.get(), 0);
  ASSERT_TRUE(Hub::instance().login("tok-1", false));
  ASSERT_TRUE(WaitLoggedIn(1));

  // 1 MiB texts that are no JSON, then many short ones; a command behind them tells when
  // all were handled.
  Json::Value fill;
  fill["cmd"] = "send";
  fill["fill"] = 1 << 20;
  fill["repeat"] = 64;
  ASSERT_TRUE(hub->Command(fill));
  fill["fill"] = 1000;
  fill["repeat"] = 5000;
  ASSERT_TRUE(hub->Command(fill));
  ASSERT_TRUE(hub->Command(Cmd(R"({"cmd":"send","json":{"_":"chan_stop","_t":"last","chid":5}})")));
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Received("chan_stop").size() >= 1; }, 60000));
  Hub::instance().close();
  tarvik::Core::Logging::RemoveWriter(file.get(), 0);

  // 69 MiB in 5064 texts, each logged in full up to 16 KiB, twice, before: more than 10 MiB.
  uintmax_t written = 0;
  for (const auto& f : std::filesystem::directory_iterator(logs.path())) written += f.file_size();
  EXPECT_LT(written, 256u * 1024);
  std::istringstream lines(vn::test::ReadFile(logs / "main.log"));
  size_t big = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), kLogHead + 300) << line.substr(0, 300);
    big += line.find("'... (1048576 bytes)") != std::string::npos;
  }
  EXPECT_GE(big, 2u);  // a received text and its parse failure, each with its head and length
}
