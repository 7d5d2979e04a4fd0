// Our connections outlive their X server: losing it marks them dead instead of ending the
// process, whether the loss shows in a round trip or only when the connection is closed.
#include <gtest/gtest.h>

#include "platform/x11/X11Display.h"
#include "tests/support/PrivateXvfb.h"

namespace {

TEST(XServerLoss, ConnectionsGoDeadAndTheProcessLivesOn) {
  if (const std::string missing = vn::test::PrivateXvfb::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  vn::test::PrivateXvfb server(320, 240);
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  auto noticed = platform::x11::Connection::Open(server.Display());
  auto unnoticed = platform::x11::Connection::Open(server.Display());
  ASSERT_TRUE(noticed && unnoticed);
  ASSERT_EQ(noticed->SyncAndTakeError(), 0);
  EXPECT_FALSE(noticed->IsDead());

  server.Kill();
  noticed->SyncAndTakeError();
  EXPECT_TRUE(noticed->IsDead());
  noticed.reset();
  unnoticed.reset();  // closing finds the server gone
  SUCCEED() << "still running";
}

}  // namespace
