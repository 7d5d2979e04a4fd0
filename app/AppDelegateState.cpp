/*
 * Loads the shell's view settings from the user defaults and writes each change back.
 * loadViewModes passes the three mode numbers through StoredMode, which replaces what it cannot
 * accept, and reads the two switches as plain booleans. The setters change the member first and
 * then store it under the key that loadViewModes reads, so the key strings must stay the same in
 * both places.
 */
#include "app/AppDelegateState.h"

#include "platform/ui/UserDefaults.h"

using vn::app::DisplayArrangeMode;
using vn::app::DisplayScalingMode;
using vn::app::FrameRateMode;

namespace {
// These equal the member initialisers in AppDelegateState, so a state that has not been loaded
// agrees with one whose keys are missing.
constexpr auto kArrangeDefault = DisplayArrangeMode::SingleView;
constexpr auto kScalingDefault = DisplayScalingMode::FitInside;
constexpr auto kFrameRateDefault = FrameRateMode::High;

// The one place a stored number becomes a mode: numbers past the last mode, and negative
// ones, give the default.
template <class Mode>
Mode StoredMode(platform::ui::UserDefaults& d, const char* key, Mode last, Mode def) {
  if (!d.object(key).isValid()) return def;
  qint64 v = d.integerForKey(key);
  return v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(last) ? def : static_cast<Mode>(v);
}

template <class Mode>
void StoreMode(platform::ui::UserDefaults& d, const char* key, Mode mode) {
  d.setObject(key, qulonglong(static_cast<uint64_t>(mode)));
}
}  // namespace

QVariantMap AppDelegateState::RegisteredDefaults() {
  return {{"FirstRun", true},
          {"DisplayArrangeMode", qulonglong(kArrangeDefault)},
          {"DisplayScalingMode", qulonglong(kScalingDefault)},
          {"FrameRateMode", qulonglong(kFrameRateDefault)}};
}

void AppDelegateState::loadViewModes(platform::ui::UserDefaults& d) {
  // The third argument is the highest number accepted; a mode added beyond it would be saved by
  // its setter but read back as the default until this bound moves.
  displayArrangeMode = StoredMode(d, "DisplayArrangeMode", DisplayArrangeMode::SplitHorizontal, kArrangeDefault);
  displayScalingMode = StoredMode(d, "DisplayScalingMode", DisplayScalingMode::FitInside, kScalingDefault);
  frameRateMode = StoredMode(d, "FrameRateMode", FrameRateMode::High, kFrameRateDefault);
  disableUIEffects = d.boolForKey("DisableUIEffects");
  adjustResolution = d.boolForKey("AdjustResolution");
}

void AppDelegateState::setDisplayArrangeMode(DisplayArrangeMode mode, platform::ui::UserDefaults& d) {
  displayArrangeMode = mode;
  StoreMode(d, "DisplayArrangeMode", mode);
}

void AppDelegateState::setDisplayScalingMode(DisplayScalingMode mode, platform::ui::UserDefaults& d) {
  displayScalingMode = mode;
  StoreMode(d, "DisplayScalingMode", mode);
}

void AppDelegateState::setFrameRateMode(FrameRateMode mode, platform::ui::UserDefaults& d) {
  frameRateMode = mode;
  StoreMode(d, "FrameRateMode", mode);
}

void AppDelegateState::setDisableUIEffects(bool on, platform::ui::UserDefaults& d) {
  disableUIEffects = on;
  d.setObject("DisableUIEffects", on);
}

void AppDelegateState::setAdjustResolution(bool on, platform::ui::UserDefaults& d) {
  adjustResolution = on;
  d.setObject("AdjustResolution", on);
}
