#pragma once
// Pieces of the application's life that need no running services.
//
// ContinuityMonitor notices that the process stood still: a tick more than 30 s after the previous one
// (stopped, suspended or starved). Time is read from CLOCK_BOOTTIME, which keeps counting
// through a suspend and ignores wall-clock steps; tests inject their own clock.
//
// Threads: one thread (the main thread's continuity timer).
#include <QString>

#include <chrono>
#include <functional>

class QMenu;

namespace vn::app {

class ContinuityMonitor {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;
  static constexpr std::chrono::seconds kMaxGap{30};

  explicit ContinuityMonitor(Clock clock = BootTime);
  // Starts counting from now.
  void reset();
  // True when more than kMaxGap passed since the previous tick or reset; the tick
  // becomes the new reference either way.
  bool tick();

  static std::chrono::nanoseconds BootTime();

 private:
  Clock clock_;
  std::chrono::nanoseconds last_{};
};

// Replaces every "{appname}" in the titles of the menu's entries and submenus, at any depth.
void ReplaceAppnameInMenu(QMenu* menu, const QString& appName);

}  // namespace vn::app
