/*
 * Finds the mode in one pass, keeping the index of the smallest area that passes the filters: from
 * 3840 × 2160 at 59.94 Hz, 2560 × 1440 at 60 Hz beats 3200 × 1800, while 1920 × 1080 is below the
 * bound.
 */
#include <cmath>

#include "platform/x11/Desktop.h"

namespace platform::x11 {

std::optional<size_t> ChooseSmallerMode(const DisplayMode& current, const std::vector<DisplayMode>& modes) {
  const int64_t area = int64_t(current.width) * current.height;
  int64_t lower;
  if (area >= int64_t(3840) * 2160)
    lower = int64_t(2560) * 1440;
  else if (area >= int64_t(2560) * 1440)
    lower = int64_t(1920) * 1080;
  else
    return std::nullopt;
  if (current.height <= 0) return std::nullopt;
  const float aspect = float(current.width) / float(current.height);
  const long hz = std::lround(current.refresh);

  std::optional<size_t> chosen;
  int64_t chosenArea = 0;
  for (size_t i = 0; i < modes.size(); ++i) {
    const DisplayMode& m = modes[i];
    if (!m.usable || m.width <= 0 || m.height <= 0) continue;
    const int64_t a = int64_t(m.width) * m.height;
    if (a < lower || a >= area) continue;
    // Exact comparison works because equal ratios round to the same float; 1366 × 768 gives
    // 1.7786, not 1.7778.
    if (float(m.width) / float(m.height) != aspect) continue;
    if (std::lround(m.refresh) != hz) continue;
    if (!chosen || a < chosenArea) {
      chosen = i;
      chosenArea = a;
    }
  }
  return chosen;
}

}  // namespace platform::x11
