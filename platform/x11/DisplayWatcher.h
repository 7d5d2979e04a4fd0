#pragma once
// Watches the X server's RandR configuration (screen size, CRTCs, outputs) on a connection
// and thread of its own ("x11:randr") and calls onChange for every change event. The
// callback runs on that thread. Stopping (or destroying the watcher) joins the thread.
//
// This header includes no X11 header, so it can sit beside Qt.
#include <functional>
#include <memory>
#include <string>

#include "hubmodule/shared/common/USB/USB.h"

namespace platform::x11 {

class DisplayWatcher {
 public:
  // Empty when the display cannot be opened or has no RandR extension.
  static std::unique_ptr<DisplayWatcher> Start(std::function<void()> onChange, const std::string& display = {});
  ~DisplayWatcher();
  DisplayWatcher(const DisplayWatcher&) = delete;
  DisplayWatcher& operator=(const DisplayWatcher&) = delete;
  void Stop();

 private:
  DisplayWatcher();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lets display changes reach the hardware-change notifier: its first client starts a
// watcher on $DISPLAY that schedules a notification 1500 ms after every change.
void RegisterDisplayNotices(tarvik::USB::Notifications& notifications);

}  // namespace platform::x11
