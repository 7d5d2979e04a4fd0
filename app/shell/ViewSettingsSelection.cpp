// The selection change the arrange modes rely on: the selected computer and monitors, and
// the stream settings that tell each viewer session of a computer which monitors to send.
#include "app/AppDelegate.h"
#include "app/Model.h"
#include "app/shell/ViewSettings.h"
#include "rdc/viewer/RDCWindow.h"

void AppDelegate::switchMonitor(const std::string& user, const std::string& node, int64_t monitor) {
  auto& s = state_;
  auto& stream = *vn::app::ShellServices::Current().stream;
  auto model = Model::model();
  if (s.currentUser != user || s.currentNode != node) {
    // The old computer's sessions want no monitor any more; its windows leave the workspace.
    const std::set<int32_t> none;
    for (auto& [group, nodeId] : s.rdcConnections)
      if (nodeId == s.currentNode) stream.update(group, -1, -1, -1, -1, -1, &none);
    if (auto oldUser = model->userWithId(s.currentUser))
      if (auto oldNode = oldUser->nodeWithId(s.currentNode))
        for (int64_t id : s.currentMonitors)
          if (auto m = oldNode->monitorWithId(id); m && m->window) {
            m->window->hide();
            m->window->setAttached(false);
          }
    s.currentMonitors.clear();
  }
  if (!user.empty() && !node.empty() && monitor == -1) {
    s.currentMonitors.clear();
    auto n = model->addUserWithId(user)->addNodeWithId(node);
    std::set<int64_t> all;
    for (auto& m : n->monitors()) all.insert(m->monitorId);
    auto ordered = vn::app::MonitorsByIndex(n.get(), all);
    for (int64_t id : ordered) {
      s.currentMonitors.insert(id);
      if (s.displayArrangeMode == 0) break;  // single view: the lowest index
    }
  } else if (monitor == -1) {
    s.currentMonitors.clear();
  } else if (s.displayArrangeMode != 0) {
    if (s.currentMonitors.count(monitor)) {
      if (s.currentMonitors.size() > 1) s.currentMonitors.erase(monitor);
    } else {
      s.currentMonitors.insert(monitor);
    }
  } else {
    s.currentMonitors = {monitor};
  }
  std::set<int32_t> ids;
  for (int64_t id : s.currentMonitors) ids.insert(static_cast<int32_t>(id));
  for (auto& [group, nodeId] : s.rdcConnections)
    if (nodeId == node) stream.update(group, -1, -1, -1, -1, -1, &ids);
  s.currentUser = user;
  s.currentNode = node;
}
