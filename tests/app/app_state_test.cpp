// The shell's shared state: view modes from the user's defaults and written back.
#include "app/AppDelegateState.h"

#include "platform/ui/UserDefaults.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/TempDir.h"

namespace vn::test {
namespace {

TEST(AppDelegateState, ViewModesComeFromTheDefaultsAndGoBack) {
  TempDir dir;
  auto d = platform::ui::UserDefaults::Create((dir.path() / "d.ini").string());
  d->registerDefaults(AppDelegateState::RegisteredDefaults());
  AppDelegateState s;
  s.loadViewModes(*d);
  EXPECT_EQ(s.displayArrangeMode, 0u);
  EXPECT_EQ(s.displayScalingMode, 3u);
  EXPECT_EQ(s.frameRateMode, 2u);
  EXPECT_FALSE(s.disableUIEffects);
  EXPECT_TRUE(d->boolForKey("FirstRun"));

  s.setDisplayArrangeMode(2, *d);
  s.setFrameRateMode(0, *d);
  s.setAdjustResolution(true, *d);
  d->setObject("DisplayScalingMode", 9);  // not a mode: the default
  AppDelegateState t;
  t.loadViewModes(*d);
  EXPECT_EQ(t.displayArrangeMode, 2u);
  EXPECT_EQ(t.frameRateMode, 0u);
  EXPECT_EQ(t.displayScalingMode, 3u);
  EXPECT_TRUE(t.adjustResolution);
}

}  // namespace
}  // namespace vn::test
