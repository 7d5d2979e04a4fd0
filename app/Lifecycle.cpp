/*
 * Detects that the process stood still by comparing clock readings between ticks, and separately
 * fills the program's name into menu titles.
 */
#include "app/Lifecycle.h"

#include <QMenu>

#include <time.h>

namespace vn::app {

// The clock must be callable, since reset() calls it at once to make construction the first
// reference.
ContinuityMonitor::ContinuityMonitor(Clock clock) : clock_(std::move(clock)) { reset(); }

void ContinuityMonitor::reset() { last_ = clock_(); }

bool ContinuityMonitor::tick() {
  auto now = clock_();
  auto gap = now > last_ ? now - last_ : last_ - now;  // the absolute time since the last tick
  last_ = now;
  // A gap of exactly 30 s does not count.
  return gap > kMaxGap;
}

std::chrono::nanoseconds ContinuityMonitor::BootTime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void ReplaceAppnameInMenu(QMenu* menu, const QString& appName) {
  if (!menu) return;
  for (QAction* item : menu->actions()) {
    if (QMenu* sub = item->menu()) {
      ReplaceAppnameInMenu(sub, appName);
      sub->setTitle(sub->title().replace("{appname}", appName));
    }
    if (item->text().contains("{appname}")) item->setText(item->text().replace("{appname}", appName));
  }
}

}  // namespace vn::app
