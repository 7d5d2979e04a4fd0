// The operator's own computer is not a host for strangers: with the operator program started
// through its own start-up and logged in to the local service's hub, another node (a hub_node
// process that logs in to the same hub) asks the hub for remote control of the operator's
// node. The hub's broker brings up a relay tunnel between the two and hands the channel to
// both ends with "chan_use" ("nid_to": the operator's node). Nobody at the operator's
// computer granted control of it (the local service's chat only ever allows the operator on
// the customer's node), so the program answers "error", logs the refusal once and shows no
// session; the stranger's keys, clicks and pointer moves reach no part of the operator's X
// server (recorded there through RECORD, which sees input faked through XTest too); the
// program keeps running and quits in order.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/HostProcess.h"
#include "tests/e2e/LocalRoad.h"
#include "tests/support/TempDir.h"
#include "tests/support/XInputRecorder.h"

namespace {

using namespace vn::e2e::road;

// The node ids the local service gives: the operator's login token, and the first token it
// does not know (with --open-login it logs in anyone, with node ids from 1100 up).
constexpr const char* kOperatorNode = "1001";
constexpr const char* kStrangerNode = "1100";
// What the operator's log says once for a refused request to control this computer.
constexpr const char* kRefusedLine = "remote control refused";

class LocalRoadHostGrant : public LocalRoad {
 protected:
  // The stranger's token is none the service issued: the hub lets it in all the same.
  std::string ServiceOptions() const override { return LocalRoad::ServiceOptions() + " --open-login"; }
  void TearDown() override {
    stranger_.reset();
    LocalRoad::TearDown();
  }

  // The operator's node's answer to a "chan_use" that made it the host ("nid_to": its own
  // node), as the service's log records it ("ok", "error", ...); "" while none came. Its
  // answers for the channels of its own sessions (to the customer) are not counted.
  std::string HostUseReply() {
    const auto json = [](const std::string& line, const std::string& what, Json::Value& v) {
      const auto at = line.find(what + " {");
      if (at == std::string::npos) return false;
      Json::CharReaderBuilder b;
      std::istringstream in(line.substr(at + what.size() + 1));
      std::string errors;
      return Json::parseFromStream(b, in, &v, &errors) && v["_"].asString() == "chan_use";
    };
    std::set<std::string> hosted;  // channels handed to the operator's node as the host
    std::istringstream in(ServiceLog());
    for (std::string line; std::getline(in, line);) {
      Json::Value v;
      if (json(line, "hub sent", v) && v["params"]["nid_to"].asString() == kOperatorNode)
        hosted.insert(v["chid"].asString());
      else if (json(line, "hub recv", v) && v["nid"].asString() == kOperatorNode && hosted.count(v["chid"].asString()))
        return v["_e"].asString();
    }
    return {};
  }

  // The stranger: a hub_node process with settings of its own, logged in to the service's hub
  // with a token the service never made; only relay tunnels, so that it needs no address of
  // the operator's node.
  void StartStranger() {
    const Json::Value service = ReadJson(run_ / "service.json");
    const int hubPort = service["ports"]["hub"].asInt();
    ASSERT_GT(hubPort, 0) << ReadText(run_ / "service.json");
    ::setenv("VN_CONFIG_HOME", strangerHome_.path().c_str(), 1);
    stranger_ = std::make_unique<vn::e2e::HostProcess>(VN_HUB_NODE, (run_ / "logs" / "stranger.log").string());
    ASSERT_TRUE(stranger_->Running());
    ASSERT_EQ(stranger_->Command("config " + std::to_string(hubPort) + " " + (run_ / "ca" / "ca.pem").string() +
                                 " 0 force_tunnel=1 stun_addr=127.0.0.1:9"),
              "ok");
    const std::string login = stranger_->Command("login stranger-token-0d3f9a", 30000);
    ASSERT_EQ(login.rfind(std::string("ok ") + kStrangerNode + " ", 0), 0u)
        << login << "\n" << ReadText(run_ / "logs" / "stranger.log");
  }

  // The stranger types, clicks and moves the pointer as a viewer would, a round every
  // 500 ms for about 6 s (the host may still be starting), until the operator's X server
  // took any input in; what it took in.
  std::vector<std::string> StrangerDrives(vn::e2e::XInputRecorder& recorder) {
    std::vector<std::string> seen;
    for (int round = 0; round < 12 && seen.empty(); ++round) {
      const std::string x = std::to_string(100 + 37 * round), y = std::to_string(120 + 23 * round);
      stranger_->Command("key 4");   // "a"
      stranger_->Command("key 40");  // Return
      stranger_->Command("pointer " + x + " " + y + " 0");
      stranger_->Command("pointer " + x + " " + y + " 1");
      stranger_->Command("pointer " + x + " " + y + " 0");
      WaitFor([&] { recorder.Take(seen); return !seen.empty(); }, 500);
    }
    return seen;
  }

  vn::test::TempDir strangerHome_;
  std::unique_ptr<vn::e2e::HostProcess> stranger_;
};

TEST_F(LocalRoadHostGrant, ControlOfThisComputerWithoutTheUsersGrantIsRefusedAndNoInputArrives) {
  // The operator at work: logged in through the launch link, the customer's screen shown
  // (the customer allowed control of its own node, 2050).
  vn::e2e::XScreen screen;
  std::array<Area, 4> seen;
  auto app = ConnectThroughLink(screen, seen);
  ASSERT_TRUE(app) << OperatorLog().substr(0, 8000);
  const auto operatorLoggedIn = [&] {
    std::istringstream in(ServiceLog());
    for (std::string line; std::getline(in, line);)
      if (line.find("hub login ") != std::string::npos &&
          line.find(std::string(R"("nid":")") + kOperatorNode + "\"") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(operatorLoggedIn, 30000)) << "the operator's node is not " << kOperatorNode << "\n" << ServiceLog();

  // Everything the operator's X server takes in from here on.
  vn::e2e::XInputRecorder recorder;
  ASSERT_TRUE(recorder.Start(operatorDisplay_)) << recorder.Failure();

  ASSERT_NO_FATAL_FAILURE(StartStranger());
  const size_t mark = OperatorLog().size();
  ASSERT_EQ(stranger_->Command(std::string("connect ") + kOperatorNode), "ok");

  // The broker hands the channel to both ends; the operator's node answers.
  ASSERT_TRUE(WaitFor([&] { return !HostUseReply().empty(); }, 60000))
      << "the operator's node never answered chan_use\n" << ServiceLog();
  EXPECT_EQ(HostUseReply(), "error") << "the operator's computer took the channel as a host";

  // Whatever the stranger has, it drives with it: a monitor of the operator's screen, if one
  // is announced, then keys, clicks and pointer moves.
  const std::string monitor = stranger_->Command("monitor 8000", 15000);
  std::printf("the stranger's monitor: %s\n", monitor.c_str());
  const std::vector<std::string> injected = StrangerDrives(recorder);
  EXPECT_TRUE(injected.empty()) << "the operator's X server took in the stranger's input: "
                                << ::testing::PrintToString(injected);
  EXPECT_EQ(monitor, "none") << "the stranger was shown the operator's screen";

  // One refusal in the log, and no session of the stranger's node on the operator's screen.
  EXPECT_TRUE(WaitFor([&] { return OperatorLog().find(kRefusedLine, mark) != std::string::npos; }, 30000))
      << OperatorLog().substr(mark, 8000);
  const std::string since = OperatorLog().substr(mark);
  EXPECT_EQ(Count(since, kRefusedLine), 1u) << since.substr(0, 8000);
  std::istringstream lines(since);
  for (std::string line; std::getline(lines, line);)
    if (line.find(std::string(" of node ") + kStrangerNode + ": ") != std::string::npos &&
        line.find(kRefusedLine) == std::string::npos)
      ADD_FAILURE() << "the stranger's node is shown: " << line;

  // The stranger leaves; the operator's program is still running and quits in order.
  stranger_.reset();
  ASSERT_EQ(app->WaitExit(0), -1) << "the operator program ended\n" << OperatorLog().substr(0, 8000);
  ExpectOrderlyQuit(screen, *app);
}

}  // namespace
