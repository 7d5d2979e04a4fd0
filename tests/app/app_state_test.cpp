// The shell's shared state: view modes from the user's defaults and written back.
#include "app/AppDelegateState.h"

#include <fstream>

#include "platform/ui/UserDefaults.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/TempDir.h"

namespace vn::test {
namespace {

using vn::app::DisplayArrangeMode;
using vn::app::DisplayScalingMode;
using vn::app::FrameRateMode;

TEST(AppDelegateState, ViewModesComeFromTheDefaultsAndGoBack) {
  TempDir dir;
  auto d = platform::ui::UserDefaults::Create((dir.path() / "d.ini").string());
  d->registerDefaults(AppDelegateState::RegisteredDefaults());
  AppDelegateState s;
  s.loadViewModes(*d);
  EXPECT_EQ(s.displayArrangeMode, DisplayArrangeMode::SingleView);
  EXPECT_EQ(s.displayScalingMode, DisplayScalingMode::FitInside);
  EXPECT_EQ(s.frameRateMode, FrameRateMode::High);
  EXPECT_FALSE(s.disableUIEffects);
  EXPECT_TRUE(d->boolForKey("FirstRun"));

  s.setDisplayArrangeMode(DisplayArrangeMode::SplitVertical, *d);
  s.setFrameRateMode(FrameRateMode::Low, *d);
  s.setAdjustResolution(true, *d);
  d->setObject("DisplayScalingMode", 9);  // not a mode: the default
  AppDelegateState t;
  t.loadViewModes(*d);
  EXPECT_EQ(t.displayArrangeMode, DisplayArrangeMode::SplitVertical);
  EXPECT_EQ(t.frameRateMode, FrameRateMode::Low);
  EXPECT_EQ(t.displayScalingMode, DisplayScalingMode::FitInside);
  EXPECT_TRUE(t.adjustResolution);
}

// A defaults file as any version writes it holds each mode as its number: the numbers of
// the modes read as themselves, numbers past the last mode or below 0 as the default.
TEST(AppDelegateState, StoredModeNumbersReadAsTheirModeOrTheDefault) {
  struct Row {
    const char* line;  // as the file holds it
    uint64_t arrange, scaling, frameRate;
  };
  const Row rows[] = {
      {"", 0, 3, 2},
      {"DisplayArrangeMode=3\nDisplayScalingMode=0\nFrameRateMode=0", 3, 0, 0},
      {"DisplayArrangeMode=1\nDisplayScalingMode=2\nFrameRateMode=1", 1, 2, 1},
      {"DisplayArrangeMode=4\nDisplayScalingMode=4\nFrameRateMode=3", 0, 3, 2},  // past the last: stretch is no choice
      {"DisplayArrangeMode=-1\nDisplayScalingMode=-3\nFrameRateMode=-1", 0, 3, 2},
  };
  for (const Row& r : rows) {
    TempDir dir;
    const std::string path = (dir.path() / "d.ini").string();
    {
      std::ofstream file(path);
      file << "[General]\n" << r.line << "\n";
    }
    auto d = platform::ui::UserDefaults::Create(path);
    d->registerDefaults(AppDelegateState::RegisteredDefaults());
    AppDelegateState s;
    s.loadViewModes(*d);
    EXPECT_EQ(static_cast<uint64_t>(s.displayArrangeMode), r.arrange) << r.line;
    EXPECT_EQ(static_cast<uint64_t>(s.displayScalingMode), r.scaling) << r.line;
    EXPECT_EQ(static_cast<uint64_t>(s.frameRateMode), r.frameRate) << r.line;
  }
}

}  // namespace
}  // namespace vn::test
