// Faults of the customer's side on the road against the local service: the customer stand-in
// killed while its screen is shown, and a hostile customer stand-in that answers the channel
// handshake in another node's name and sends oversized and malformed messages over the
// hub-brokered channel. Each ends with the error on the operator's screen (its log names the
// title the user reads), the program still running, and an orderly quit. The run with the
// killed customer has a proxy with a password in the operator's settings, and the customer is
// listed under a name that only the proxy resolves, so that its channel goes through the
// proxy: afterwards neither the password nor the login token is in any log or standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/e2e/LocalRoad.h"

namespace {

using namespace vn::e2e::road;

// A free TCP port on loopback.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class LocalRoadFaults : public LocalRoad {
 protected:
  // The lines of the operator's log that tell what the customer's computer shows the user
  // in an error state: the error pane of its screen or its placeholder.
  size_t ErrorsShown() {
    const std::string log = OperatorLog();
    return Count(log, "of node 2050: error: ") + Count(log, "placeholder of node 2050: Disconnected");
  }
  // Prints the operator's lines that tell what its screen shows for the customer's computer.
  void PrintShown() {
    std::istringstream in(OperatorLog());
    for (std::string line; std::getline(in, line);)
      if (line.find("of node 2050: ") != std::string::npos) std::printf("shown: %s\n", line.c_str());
  }
  bool OperatorLogHas(const std::string& needle, int ms) {
    return WaitFor([&] { return OperatorLog().find(needle) != std::string::npos; }, ms);
  }
  // Closing the main window ends the program in order within the termination bound.
  void QuitInOrder(std::unique_ptr<Child>& app, vn::e2e::XScreen& screen) {
    ASSERT_EQ(app->WaitExit(0), -1) << "the operator program ended on its own\n" << OperatorLog().substr(0, 4000);
    EXPECT_GE(screen.CloseWindows("Veltrane Operator"), 1);
    EXPECT_EQ(app->WaitExit(12000), 0) << OperatorLog().substr(0, 4000);
    app.reset();
  }
  void StopService() {
    customer_.reset();
    Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
    started_ = false;
  }
};

// The customer listed as customer.road.invalid (see --customer-host), a name this computer
// cannot resolve. A SOCKS5 proxy that reads its own hosts file (a mount namespace of its
// own) resolves it, so the operator's direct attempt fails and its channel goes through the
// proxy. Where that proxy cannot run, the customer is listed at its address as usual.
class LocalRoadBehindProxy : public LocalRoadFaults {
 protected:
  static constexpr const char* kCustomerHost = "customer.road.invalid";
  static bool ProxyResolves() {
    static const bool can = ::geteuid() == 0 && Shell("test -x /usr/bin/microsocks") &&
                            Shell("unshare -m --propagation private true 2>/dev/null");
    return can;
  }
  std::string ServiceOptions() const override {
    return LocalRoadFaults::ServiceOptions() + (ProxyResolves() ? std::string(" --customer-host ") + kCustomerHost : "");
  }
  // microsocks on loopback port, asking for user "road" and password; with its own hosts
  // file where the customer's name is this computer.
  std::unique_ptr<Child> StartProxy(int port, const std::string& password) {
    if (!ProxyResolves()) {
      std::printf("no root, microsocks or mount namespace: the customer is reached directly\n");
      if (!Shell("test -x /usr/bin/microsocks")) return nullptr;
      return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                                              std::to_string(port), "-u", "road", "-P", password},
                                     std::map<std::string, std::string>{}, dir_.path() / "proxy.log");
    }
    const fs::path hosts = dir_.path() / "proxy-hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << kCustomerHost << "\n";
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /etc/hosts && exec /usr/bin/microsocks \"$@\"", hosts.string(),
                                 "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "road", "-P", password},
        std::map<std::string, std::string>{}, dir_.path() / "proxy.log");
  }
};

// The customer's program dies (SIGKILL) while its screen is shown: the operator's screen
// shows the error, the program keeps running and quits in order. The operator's settings
// name a SOCKS5 proxy with a password (written in the clear, as an older version did), which
// the program moves into its secret store; the channel to the customer goes through that
// proxy; no log and no standard error holds the password or the login token afterwards.
TEST_F(LocalRoadBehindProxy, CustomerKilledMidSessionShowsTheErrorAndNoSecretIsLogged) {
  const std::string link = Link();
  const auto at = link.find("token=") + 6;
  const std::string token = link.substr(at, link.find('&', at) - at);
  ASSERT_GE(token.size(), 16u);
  const std::string password = "pw-" + token.substr(0, 8) + "-Road-Secret";

  // A real SOCKS5 proxy asking for that password.
  const int proxyPort = FreePort();
  std::unique_ptr<Child> proxy = StartProxy(proxyPort, password);
  if (!proxy) std::printf("microsocks is not installed: the proxy settings name a port nobody listens on\n");

  ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << "the customer stand-in never logged in\n" << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  const fs::path settings = fs::path(ReadEnv(run_ / "operator.env")["VN_CONFIG_HOME"]) / "com.veltrane.operator.json";
  {
    Json::Value s = ReadJson(settings);
    s["proxy_settings"] = R"({"enabled":true,"type":"socks5","host":"127.0.0.1","port":)" +
                          std::to_string(proxyPort) + R"(,"dns":true})";
    s["proxy_auth"] = R"({"enabled":true,"user":"road","passwd":")" + password + R"("})";
    std::ofstream(settings) << s.toStyledString();
  }
  auto app = StartOperator(link);
  ASSERT_TRUE(app->Running());
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen));
  EXPECT_TRUE(OperatorLogHas("Moved the proxy password from the settings into the secret store", 10000));
  if (ProxyResolves()) {
    // The proxy took the password and carried the channel to the customer's name.
    EXPECT_NE(ReadText(dir_.path() / "proxy.log").find(std::string(": connected to ") + kCustomerHost + ":"),
              std::string::npos)
        << "proxy: " << ReadText(dir_.path() / "proxy.log");
    EXPECT_NE(OperatorLog().find("Connected via SOCKS5 proxy to '[customer.road.invalid]:"), std::string::npos);
  }

  // The customer's desktop ticks every second: frames are flowing when it dies. Its screen
  // then carries an error pane, and once the hub has stopped the channels the computer's
  // placeholder says the connection was lost (or that the computer is offline).
  const size_t mark = OperatorLog().size();
  const auto since = [&](const std::string& needle) { return OperatorLog().find(needle, mark) != std::string::npos; };
  ASSERT_TRUE(Control("kill-customer"));
  ASSERT_TRUE(LogHas(R"(exit {"name":"customer-50","code":null,"signal":"SIGKILL"})", 20000)) << ServiceLog();
  const auto screenError = [&] {
    std::istringstream in(OperatorLog().substr(mark));
    for (std::string line; std::getline(in, line);)
      if (line.find(" screen ") != std::string::npos && line.find(" of node 2050: error: ") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(WaitFor(screenError, 60000))
      << "no error on the lost customer's screen\n" << OperatorLog().substr(mark, 8000);
  EXPECT_TRUE(WaitFor(
      [&] { return since("placeholder of node 2050: Disconnected") || since("placeholder of node 2050: error: "); },
      60000))
      << "the session with the lost customer never ended\n" << OperatorLog().substr(mark, 8000);
  PrintShown();
  vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(), "road-customer-lost");
  QuitInOrder(app, screen);

  proxy.reset();
  StopService();
  EXPECT_EQ(ReadText(settings).find(password), std::string::npos) << "the password stayed in the settings file";
  size_t files = 0;
  for (const auto& f : LogFiles()) {
    ++files;
    const std::string text = ReadText(f);
    EXPECT_EQ(text.find(password), std::string::npos) << "the proxy password is in " << f;
    EXPECT_EQ(text.find(token), std::string::npos) << "the login token is in " << f;
  }
  EXPECT_GE(files, 4u);
}

// A launch link whose token the service never issued (a wrong or expired link): the hub
// refuses the login as the real one does ("hub/invalid_key"), the operator's screen says so,
// and the program quits in order.
TEST_F(LocalRoadFaults, ALinkWithATokenTheServiceNeverIssuedIsRefusedAndShown) {
  PrepareOperator();
  std::string link = Link();
  const auto at = link.find("token=") + 6;
  link.replace(at, link.find('&', at) - at, "0123456789abcdef0123456789abcdef");
  auto app = StartOperator(link);
  ASSERT_TRUE(app->Running());
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  EXPECT_TRUE(OperatorLogHas(R"("_e":"hub/invalid_key")", 60000)) << OperatorLog().substr(0, 8000);
  // The status page of the refusal, once it has been drawn.
  EXPECT_TRUE(OperatorLogHas("status=offline, error=hub/invalid_key", 30000)) << OperatorLog().substr(0, 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Before, any token logged in, with a node id from 1100 up.
  EXPECT_EQ(ServiceLog().find(R"("nid":"1100")"), std::string::npos) << "the wrong token logged in\n" << ServiceLog();
  vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(), "road-token-refused");
  QuitInOrder(app, screen);
}

// The customer stand-in as a hostile peer (see tests/services/customer/HostileChannels.h).
class LocalRoadHostileCustomer : public LocalRoadFaults {
 protected:
  std::string ServiceOptions() const override { return LocalRoadFaults::ServiceOptions() + " --hostile"; }
  void Mode(const std::string& mode) { std::ofstream(run_ / "customer-50" / "hostile") << mode << "\n"; }
};

// A channel whose peer answers the handshake in another node's name is closed and logged,
// and the operator is told; a customer that then sends an oversized message, and one that
// sends a malformed one, over a channel in use is cut off, and the operator is told; the
// program keeps running and quits in order.
TEST_F(LocalRoadHostileCustomer, WrongNodeOversizedAndMalformedMessagesAreRefusedAndShown) {
  ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << "the customer stand-in never logged in\n" << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));

  // The handshake answered by node 9999 instead of 2050.
  Mode("wrong-node");
  auto app = StartOperator(Link());
  ASSERT_TRUE(app->Running());
  EXPECT_TRUE(OperatorLogHas("the peer answered as node '9999', not 2050", 60000)) << OperatorLog().substr(0, 8000);
  EXPECT_TRUE(LogHas(R"("kind":"direct","ok":false)", 30000)) << ServiceLog();
  // Told after the refusal (before it, the placeholder may show that the computer is offline).
  const size_t refused = OperatorLog().find("the peer answered as node '9999'");
  EXPECT_TRUE(WaitFor(
      [&] {
        return OperatorLog().find("placeholder of node 2050: error: Could not connect", refused) != std::string::npos;
      },
      30000))
      << "the operator was not told\n" << OperatorLog().substr(0, 8000);
  EXPECT_EQ(Count(ServiceLog(), R"("_":"chan_use")"), 0u) << "a channel of the wrong node was used";
  PrintShown();
  vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(), "road-wrong-node");
  QuitInOrder(app, screen);

  // A well-behaved channel first, then a message far beyond what the viewer takes.
  Mode("none");
  app = StartOperator(Link());
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen));
  size_t shown = ErrorsShown();
  Mode("oversized");
  EXPECT_TRUE(OperatorLogHas("refused ClipboardText (type 3) from the host: text length 4294967295", 30000))
      << OperatorLog().substr(0, 8000);
  EXPECT_TRUE(OperatorLogHas("refused: closing the connection", 10000));
  EXPECT_TRUE(WaitFor([&] { return ErrorsShown() > shown; }, 30000))
      << "the operator was not told\n" << OperatorLog().substr(0, 8000);
  PrintShown();
  QuitInOrder(app, screen);

  // And a frame update whose sizes contradict each other.
  Mode("none");
  app = StartOperator(Link());
  ASSERT_TRUE(WaitForPicture(screen, seen));
  shown = ErrorsShown();
  Mode("malformed");
  EXPECT_TRUE(OperatorLogHas("refused FrameUpdate (type 0) from the host: raw rectangle data length 100,", 30000))
      << OperatorLog().substr(0, 8000);
  EXPECT_TRUE(WaitFor([&] { return ErrorsShown() > shown; }, 30000))
      << "the operator was not told\n" << OperatorLog().substr(0, 8000);
  PrintShown();
  QuitInOrder(app, screen);
}

}  // namespace
