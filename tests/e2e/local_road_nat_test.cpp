// The road through two NATs: the operator program in one private network, the customer
// stand-in in another, each behind a masquerading NAT, and the local service (hub with its
// relay, chat server, backend, coturn as the STUN server) on the public side between them
// (tests/support/NatLab.h). Asked for a UDP link, the hub brokers a hole-punched channel:
// both ends learn their public endpoint from the STUN server, punch toward each other's and
// run QUIC over the hole, the only way from one private network to the other. The
// customer's picture reaches the operator's screen, a key reaches the customer's X server,
// and the program quits in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/NatLab.h"
#include "tests/support/xtest_driver.h"

namespace {

using namespace vn::e2e::road;
using vn::test::NatLab;

class LocalRoadThroughNats : public LocalRoad {
 protected:
  void SetUp() override {
    if (const std::string why = NatLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NatLab>();
    ASSERT_EQ(lab_->failure(), "");
    operatorNetns_ = lab_->Ns("lanA");
    LocalRoad::SetUp();
  }
  void TearDown() override {
    LocalRoad::TearDown();
    lab_.reset();
  }
  // The services listen on the public address in "pub" and are named by it; the customer
  // runs in the other private network.
  std::string ServiceOptions() const override {
    return LocalRoad::ServiceOptions() + " --host " + NatLab::kPublic + " --netns " + lab_->Ns("pub") +
           " --customer-netns " + lab_->Ns("lanB");
  }

  std::unique_ptr<NatLab> lab_;
};

TEST_F(LocalRoadThroughNats, HolePunchedQuicChannelCarriesTheSession) {
  ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << "the customer stand-in never logged in\n" << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  Json::Value extra(Json::objectValue);
  extra["force_udp"] = 1;
  PrepareOperator(extra);
  auto app = StartOperator(Link());
  ASSERT_TRUE(app->Running());

  // Hub login through the NAT, chat, control allowed, a group of one UDP link.
  EXPECT_TRUE(LogHas(R"("nid":"1001")")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("name":"hello")")) << ServiceLog();
  EXPECT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("link":["udp"])")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("kind":"udp","ok":true)")) << ServiceLog();
  // Each end learnt its own NAT's public address from the STUN server, not its private one.
  const std::string log = ServiceLog();
  for (const char* nat : {"198.18.1.1:", "198.18.2.1:"})
    EXPECT_NE(log.find(std::string(R"("_e":"ok","addr":{")") + nat), std::string::npos) << nat << "\n" << log;

  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen, "road-connected-NatTraversalQuic"));

  // A key typed with the pointer over the customer's picture reaches a window of the
  // customer's X server there.
  const int px = cw_ / 4, py = ch_ / 4;
  const unsigned long target = customer_->Window(px - 100, py - 100, 200, 200, colours_[0]);
  customer_->Listen(target);
  ASSERT_TRUE(WaitForPicture(screen, seen));
  Display* op = XOpenDisplay(operatorDisplay_.c_str());
  ASSERT_NE(op, nullptr);
  ASSERT_TRUE(vn::test::xtest::Available(op));
  const unsigned a = vn::test::xtest::Keycode(op, XK_a);
  vn::test::xtest::MovePointer(op, int(seen[0].x) + 20, int(seen[0].y) + 20);
  vn::test::xtest::Sync(op);
  vn::test::xtest::MovePointer(op, int(seen[0].x), int(seen[0].y));
  vn::test::xtest::Key(op, a, true);
  vn::test::xtest::Key(op, a, false);
  vn::test::xtest::Sync(op);
  std::vector<std::string> events;
  const std::string pressed = "key+" + std::to_string(a);
  EXPECT_TRUE(WaitFor(
      [&] {
        customer_->TakeEvents(events);
        return std::find(events.begin(), events.end(), pressed) != events.end();
      },
      20000))
      << "customer saw " << ::testing::PrintToString(events);
  XCloseDisplay(op);

  ExpectOrderlyQuit(screen, *app);
}

}  // namespace
