#include "app/AppDelegateState.h"

#include "platform/ui/UserDefaults.h"

namespace {
constexpr uint64_t kArrangeDefault = 0, kScalingDefault = 3, kFrameRateDefault = 2;

uint64_t Mode(platform::ui::UserDefaults& d, const char* key, uint64_t max, uint64_t def) {
  if (!d.object(key).isValid()) return def;
  qint64 v = d.integerForKey(key);
  return v < 0 || static_cast<uint64_t>(v) > max ? def : static_cast<uint64_t>(v);
}
}  // namespace

AppDelegateState& AppDelegateState::Current() {
  static AppDelegateState state;
  return state;
}

QVariantMap AppDelegateState::RegisteredDefaults() {
  return {{"FirstRun", true},
          {"DisplayArrangeMode", qulonglong(kArrangeDefault)},
          {"DisplayScalingMode", qulonglong(kScalingDefault)},
          {"FrameRateMode", qulonglong(kFrameRateDefault)}};
}

void AppDelegateState::loadViewModes(platform::ui::UserDefaults& d) {
  displayArrangeMode = Mode(d, "DisplayArrangeMode", 3, kArrangeDefault);
  displayScalingMode = Mode(d, "DisplayScalingMode", 3, kScalingDefault);
  frameRateMode = Mode(d, "FrameRateMode", 2, kFrameRateDefault);
  disableUIEffects = d.boolForKey("DisableUIEffects");
  adjustResolution = d.boolForKey("AdjustResolution");
}

void AppDelegateState::setDisplayArrangeMode(uint64_t mode, platform::ui::UserDefaults& d) {
  displayArrangeMode = mode;
  d.setObject("DisplayArrangeMode", qulonglong(mode));
}

void AppDelegateState::setDisplayScalingMode(uint64_t mode, platform::ui::UserDefaults& d) {
  displayScalingMode = mode;
  d.setObject("DisplayScalingMode", qulonglong(mode));
}

void AppDelegateState::setFrameRateMode(uint64_t mode, platform::ui::UserDefaults& d) {
  frameRateMode = mode;
  d.setObject("FrameRateMode", qulonglong(mode));
}

void AppDelegateState::setDisableUIEffects(bool on, platform::ui::UserDefaults& d) {
  disableUIEffects = on;
  d.setObject("DisableUIEffects", on);
}

void AppDelegateState::setAdjustResolution(bool on, platform::ui::UserDefaults& d) {
  adjustResolution = on;
  d.setObject("AdjustResolution", on);
}
