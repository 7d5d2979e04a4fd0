// The capture kit's interfaces: the monitor choice of a configuration, callbacks swapped
// while capturing, and what happens without an installed kit.
#include <gtest/gtest.h>

#include "platform/capture/ScreenCapture.h"
#include "tests/support/FakeCaptureKit.h"

namespace sc = SL::Screen_Capture;


TEST(ScreenCapture, IdOnlyMonitorRecord) {
  const auto m = sc::MonitorWithId(9);
  EXPECT_EQ(m.Id, 9);
  EXPECT_EQ(m.Index, 0x7FFFFFFF);
  EXPECT_EQ(m.Adapter, 0x7FFFFFFF);
  EXPECT_FLOAT_EQ(m.Scaling, 1.0f);
  EXPECT_EQ(m.Width, 0);
  EXPECT_EQ(m.Name[0], 0);
}

TEST(ScreenCapture, ConfigurationWithAndWithoutKit) {
  auto config = sc::CreateCaptureConfiguration(
      [] { return std::vector<sc::Monitor>{sc::MonitorWithId(1), sc::MonitorWithId(2), sc::MonitorWithId(3)}; },
      [](const sc::Monitor& m) { return m.Id != 2; });
  // The filter drops Id 2 and keeps the order of the rest, 1 then 3, so index 1 holds Id 3.
  auto wanted = config->WantedMonitors();
  ASSERT_EQ(wanted.size(), 2u);
  EXPECT_EQ(wanted[1].Id, 3);

  // Clears whatever kit is installed, so the empty list and the null manager below come from
  // having none.
  sc::SetKit(nullptr);
  EXPECT_TRUE(sc::GetMonitors().empty());
  EXPECT_FALSE(config->StartCapturing());

  // The configuration that just failed to start is started again, now with a kit to hand it to.
  auto kit = std::make_shared<vn::test::FakeCaptureKit>(std::vector<sc::Monitor>{sc::MonitorWithId(5)});
  sc::SetKit(kit);
  ASSERT_EQ(sc::GetMonitors().size(), 1u);
  auto manager = config->StartCapturing();
  ASSERT_TRUE(manager);
  EXPECT_EQ(kit->config, config);

  int changed = 0, failed = 0;
  // Adds 1 for a false flag and 100 for a true one, so the total of 1 below means a single report,
  // with the flag false; a call after the callback was cleared would raise it.
  config->SetOnFrameChanged([&](const sc::Image&, const sc::Monitor&, bool flag) { changed += flag ? 100 : 1; });
  config->SetOnCaptureFailed([&](const sc::Monitor&, int64_t code) { failed = static_cast<int>(code); });
  config->NotifyFrameChanged(sc::Image{}, sc::MonitorWithId(1));
  config->NotifyCaptureFailed(sc::MonitorWithId(1), -7);
  config->SetOnFrameChanged(nullptr);  // change reports off while capturing
  EXPECT_FALSE(config->HasFrameChangedCallback());
  config->NotifyFrameChanged(sc::Image{}, sc::MonitorWithId(1));
  config->NotifyNewFrame(sc::Image{}, sc::MonitorWithId(1));  // no callback: nothing happens
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(failed, -7);
  // The kit is shared by the whole program, so it must not stay installed for later tests.
  sc::SetKit(nullptr);

  auto timer = sc::MakeTimer(33);
  // 33 milliseconds counted in microseconds: 33 * 1000.
  EXPECT_EQ(timer->Duration.count(), 33000);
  EXPECT_GT(timer->Deadline, std::chrono::steady_clock::now());
}
