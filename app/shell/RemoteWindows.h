#pragma once
// The remote windows of the viewer sessions, by channel group and monitor. The shell installs
// frontends() in the hub's broker as the maker of each viewer session's front ends: every
// monitor gets the desktop front end, which hands its window here once it opens and takes it
// back when it closes. The workspace takes a monitor's window from here, typed; the hub's
// monitor events carry only ids and values.
//
// Threads: frontends() on any thread (the broker asks on its "hub" loop; the factory it
// returns runs on the session's reader threads); windows are recorded and read on the main
// thread only. Ownership: the workspace controller holds this object shared; each factory
// and front end holds it weakly (a session that outlives the shell records nothing); a window
// belongs to its front end, which closes it: this only watches it.
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/session/RDCClientFrontendBase.h"

class RDCWindow;

namespace vn::app {

class RemoteWindows : public std::enable_shared_from_this<RemoteWindows> {
 public:
  static std::shared_ptr<RemoteWindows> Create() { return std::make_shared<RemoteWindows>(); }

  // The front ends of the viewer session of group groupId, on options (the desktop's unless
  // a test gives its own; their windowChanged is this object's).
  RDCFrontendFactory frontends(const std::string& groupId, RDCClientFrontend::Options options = {});
  // The open window of the group's monitor (null: none, or closed).
  QPointer<RDCWindow> window(const std::string& groupId, int32_t monitorId) const;
  // How many windows are open.
  size_t count() const;

 private:
  void record(const std::string& groupId, int32_t monitorId, RDCWindow* window);

  std::map<std::pair<std::string, int32_t>, QPointer<RDCWindow>> windows_;
};

}  // namespace vn::app
