// The remote windows of the viewer sessions: the front ends the shell installs, and the
// windows they hand over.
#include "app/shell/RemoteWindows.h"

#include "platform/ui/ThreadCheck.h"
#include "rdc/viewer/RDCWindow.h"

namespace vn::app {

RDCFrontendFactory RemoteWindows::frontends(const std::string& groupId, RDCClientFrontend::Options options) {
  // Needs an object owned by a shared_ptr, as Create() makes; otherwise the weak pointer is empty
  // and no window is recorded.
  std::weak_ptr<RemoteWindows> self = weak_from_this();
  return [self, groupId, options](int monitorId, std::shared_ptr<RDCClientBackend> session) -> RDCClientFrontendPtr {
    // Each monitor gets its own copy, because windowChanged carries that monitor's id and would
    // otherwise be shared. A windowChanged given in options is overwritten.
    RDCClientFrontend::Options o = options;
    o.windowChanged = [self, groupId, monitorId](RDCWindow* window) {
      if (auto windows = self.lock()) windows->record(groupId, monitorId, window);
    };
    return std::make_shared<RDCClientFrontend>(monitorId, std::move(session), std::move(o));
  };
}

void RemoteWindows::record(const std::string& groupId, int32_t monitorId, RDCWindow* window) {
  VN_CHECK_MAIN_THREAD();
  // A window reported for a known key replaces the old one; null removes the entry.
  if (window)
    windows_[{groupId, monitorId}] = window;
  else
    windows_.erase({groupId, monitorId});
}

QPointer<RDCWindow> RemoteWindows::window(const std::string& groupId, int32_t monitorId) const {
  VN_CHECK_MAIN_THREAD();
  auto it = windows_.find({groupId, monitorId});
  return it == windows_.end() ? nullptr : it->second;
}

size_t RemoteWindows::count() const {
  VN_CHECK_MAIN_THREAD();
  size_t n = 0;
  // An entry whose window was destroyed without being reported holds a null QPointer and is not
  // counted.
  for (const auto& [key, window] : windows_) n += window ? 1 : 0;
  return n;
}

}  // namespace vn::app
