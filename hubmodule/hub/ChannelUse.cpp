// Channel use: "chan_use" puts a channel into its group and hands the group's transports to
// a viewer session or to this computer's host; monitor events and stream settings; ending
// every group and the teardown on hub loss.
#include <sys/socket.h>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "rdc/connection/RDCConnection.h"
#include "rdc/host/RDCServer.h"
#include "rdc/protocol/Messages.h"
#include "rdc/session/RDCClientBackend.h"

namespace kelmark::vn2::hubmodule {

using Lock = std::lock_guard<std::mutex>;

namespace {

constexpr uint64_t kStopWaitMs = 1000;

// Viewer launch values: JPEG, quality 70, colour, 10 frames a second.
constexpr int kViewerQuality = 70;
constexpr int kViewerFrameRate = 10;

}  // namespace

bool Connections::use(const std::string& gid, const std::string& chid, const std::string& use,
                      const Json::Value& params) {
  VN_CHECK_THREAD(hub_.on_hub_threads() || !hub_.serving(), "the hub work loop");
  const std::string own = nodes_.own_node_id();
  std::string nid_to;
  if (const auto* v = json::Member(params, "nid_to")) json::ScalarText(*v, nid_to);
  if (own.empty() || use != "rc") {
    // Nothing here takes the group: the channel only joins it (it ends with the group).
    Joined joined;
    join_group(gid, chid, joined);
    return false;
  }
  return nid_to == own ? use_as_host(gid, chid) : use_as_viewer(gid, chid, nid_to);
}

bool Connections::join_group(const std::string& gid, const std::string& chid, Joined& joined) {
  Lock lock(s_->mutex);
  auto it = s_->channels.find(chid);
  if (it == s_->channels.end()) return false;
  auto& channel = *it->second;
  channel.group = gid;
  auto& group = s_->groups[gid];
  if (!group) group = std::make_shared<Group>(gid, channel.peer);
  group->channels.insert(chid);
  joined.transport = channel.transport;
  joined.peer = channel.peer;
  joined.priority = !channel.tunnel.empty() ? kPriorityTunnel : s_->udp.count(chid) ? kPriorityUdp : kPriorityDirect;
  return true;
}

void Connections::group_ended(const std::string& gid) {
  bool exists;
  {
    Lock lock(s_->mutex);
    exists = s_->groups.count(gid) != 0;
  }
  if (exists) replies_.disconnect(gid, true);
}

bool Connections::use_as_host(const std::string& gid, const std::string& chid) {
  // Serving this computer's screen (and taking its keys and pointer) only for an operator
  // whom the person here allowed: nothing of the group is made otherwise.
  Connections::HostGate gate;
  std::string peer;
  {
    Lock lock(s_->mutex);
    auto it = s_->channels.find(chid);
    if (it == s_->channels.end()) return false;
    gate = s_->host_gate;
    peer = it->second->peer;
  }
  if (!gate || !gate(peer)) {
    bool first;
    {
      Lock lock(s_->mutex);
      if (s_->refused_hosts.size() >= 256) s_->refused_hosts.clear();
      first = s_->refused_hosts.insert(gid).second;
    }
    if (first)
      TLOG.Warning("remote control refused: node %s asked to control this computer (group %s) without a grant",
                   peer.c_str(), gid.c_str());
    return false;
  }
  Joined joined;
  if (!join_group(gid, chid, joined) || !joined.transport) return false;

  // The host's on-stop action takes the broker mutex, so the connection is attached and
  // started with it released.
  RDCConnectionPtr connection;
  {
    Lock lock(s_->mutex);
    if (auto h = s_->hosts.find(gid); h != s_->hosts.end()) connection = h->second;
  }
  std::shared_ptr<RDCServer> server = host_server();
  if (!server) return false;
  if (!connection) {
    RDCConnectionPtr made = server->AttachConnection([this, gid] { group_ended(gid); }, joined.peer);
    bool gone = false;
    {
      Lock lock(s_->mutex);
      if (!s_->groups.count(gid)) {
        gone = true;
      } else if (auto h = s_->hosts.find(gid); h != s_->hosts.end()) {
        connection = h->second;
      } else {
        s_->hosts[gid] = made;
        connection = made;
      }
    }
    if (connection != made) server->TerminateConnection(made);
    if (gone) return false;
  }
  server->StartConnection(connection, joined.transport, joined.priority);
  bool gone;
  {
    Lock lock(s_->mutex);
    gone = !s_->groups.count(gid);
  }
  // The group ended while the transport was being started: end the new connection too.
  if (gone) server->TerminateConnection(connection);
  return true;
}

bool Connections::use_as_viewer(const std::string& gid, const std::string& chid, const std::string& nid_to) {
  Joined joined;
  if (!join_group(gid, chid, joined) || !joined.transport) return false;

  std::shared_ptr<RDCClientBackend> session, earlier;
  bool made = false;
  std::function<std::shared_ptr<RDCClientBackend>(RDCFrontendFactory)> make;
  ViewerFrontends frontends;
  {
    Lock lock(s_->mutex);
    if (auto v = s_->viewers.find(gid); v != s_->viewers.end()) session = v->second;
    make = s_->hooks.make_viewer;
    frontends = s_->viewer_frontends;
  }
  if (!session) {
    auto created = make(frontends ? frontends(nid_to, gid) : RDCFrontendFactory{});
    if (!created) return false;
    Lock lock(s_->mutex);
    if (auto v = s_->viewers.find(gid); v != s_->viewers.end()) {
      session = v->second;
    } else {
      session = created;
      made = true;
      if (auto last = s_->last_viewer.find(nid_to); last != s_->last_viewer.end()) earlier = last->second;
      s_->viewers[gid] = session;
      s_->last_viewer[nid_to] = session;
    }
  }
  if (made) {
    if (earlier && earlier != session) earlier->Close();
    session->Launch(
        kelmark::rdc::protocol::EncodingType::JPEG, kViewerQuality, false, kViewerFrameRate,
        [this, nid_to, gid](const SL::Screen_Capture::Monitor& monitor, bool window_open, uint32_t error) {
          std::map<int, MonitorEventHandler> copy;
          {
            Lock lock(s_->handler_mutex);
            copy = s_->handlers;
          }
          for (auto& [id, handler] : copy)
            if (handler) handler(nid_to, gid, monitor, window_open, error);
        },
        [this, gid] {
          group_ended(gid);
          replies_.rerequest(gid);
        });
  }
  session->AddTransport(joined.transport, joined.priority);
  return true;
}

bool Connections::update_stream_settings(const std::string& group_id,
                                         const kelmark::rdc::protocol::StreamSettings& settings,
                                         const std::set<int32_t>* monitors) {
  std::shared_ptr<RDCClientBackend> session;
  {
    auto& s = state();
    Lock lock(s.mutex);
    if (auto v = s.viewers.find(group_id); v != s.viewers.end()) session = v->second;
  }
  if (!session) return false;
  return session->SendSettings(settings, monitors);
}

void Connections::set_viewer_frontends(ViewerFrontends frontends) {
  auto& s = state();
  Lock lock(s.mutex);
  s.viewer_frontends = std::move(frontends);
}

std::shared_ptr<RDCServer> Connections::host_server() {
  std::function<std::shared_ptr<RDCServer>()> host;
  {
    Lock lock(s_->mutex);
    host = s_->hooks.host;
  }
  return host ? host() : nullptr;
}

void Connections::set_host_gate(HostGate gate) {
  auto& s = state();
  Lock lock(s.mutex);
  s.host_gate = std::move(gate);
}

int Connections::subscribe_monitors(MonitorEventHandler handler) {
  auto& s = state();
  Lock lock(s.handler_mutex);
  const int id = s.next_handler++;
  s.handlers[id] = std::move(handler);
  return id;
}

void Connections::unsubscribe_monitors(int id) {
  auto& s = state();
  Lock lock(s.handler_mutex);
  s.handlers.erase(id);
}

// ---- ending every group ----

bool Connections::disconnect_all() {
  std::function<bool()> may_wait;
  {
    Lock lock(s_->mutex);
    may_wait = s_->hooks.may_wait_for_stop;
  }
  return disconnect_all(may_wait && may_wait());
}

bool Connections::disconnect_all(bool may_wait) {
  bool all_sent = true;
  std::set<std::string> handled;
  for (;;) {
    std::shared_ptr<Group> group;
    std::set<std::string> live;
    {
      Lock lock(s_->mutex);
      for (const auto& [gid, g] : s_->groups)
        if (!handled.count(gid)) {
          group = g;
          break;
        }
      if (!group) break;
      handled.insert(group->id);
      for (const auto& chid : group->channels)
        if (s_->channels.count(chid)) live.insert(chid);
    }
    const bool sent = replies_.disconnect(group->id, false);
    all_sent = all_sent && sent;
    // The hub's "chan_stop" can only arrive when this thread is not the one that would
    // deliver it; elsewhere the channels are stopped here at once. Waiting is safe: what the
    // "hub" loop does for a "chan_stop" (the viewer's shutdown included) never waits for
    // another thread that could be waiting here, and its "ok" goes out before the group is
    // reported done.
    bool stopped = false;
    if (sent && may_wait && !live.empty()) {
      {
        Lock lock(s_->mutex);
        ++s_->stop_waits;
      }
      stopped = tarvik::Core::Semaphore::TimedWait(group->done, kStopWaitMs);
      if (!stopped)
        TLOG.Warning("group %s: no \"chan_stop\" within %llu ms; its channels are stopped here", group->id.c_str(),
                     static_cast<unsigned long long>(kStopWaitMs));
    }
    if (!stopped)
      for (const auto& chid : live) stop_channel(chid, false);
    // A group whose listed channels all went elsewhere (a channel used again under another
    // group) is dropped here, so it is never visited again.
    std::shared_ptr<RDCClientBackend> viewer;
    RDCConnectionPtr host;
    bool dropped = false;
    {
      Lock lock(s_->mutex);
      if (auto g = s_->groups.find(group->id); g != s_->groups.end() && g->second == group) {
        if (auto v = s_->viewers.find(group->id); v != s_->viewers.end()) viewer = v->second;
        if (auto h = s_->hosts.find(group->id); h != s_->hosts.end()) host = h->second;
        s_->viewers.erase(group->id);
        s_->hosts.erase(group->id);
        s_->groups.erase(g);
        dropped = true;
      }
    }
    if (viewer) viewer->Shutdown();
    if (host) host->CloseTransports();
    if (dropped) tarvik::Core::Semaphore::Post(group->done);
  }
  for (;;) {
    std::shared_ptr<RDCClientBackend> session;
    {
      Lock lock(s_->mutex);
      if (s_->last_viewer.empty()) break;
      session = s_->last_viewer.begin()->second;
      s_->last_viewer.erase(s_->last_viewer.begin());
    }
    if (session) session->Close();
  }
  return all_sent;
}

void Connections::close_all() {
  tarvik::Net::TCPAcceptor::Ptr tcp4, tcp6;
  tarvik::Net::QuicAcceptor::Ptr quic;
  std::set<int> sockets;
  std::set<tarvik::Net::QuicConnector::Ptr> connectors;
  std::function<std::shared_ptr<RDCServer>()> host;
  std::function<bool()> may_wait;
  {
    Lock lock(s_->mutex);
    if (s_->records_only) return;  // made-up records: nothing runs that could end
    tcp4 = std::move(s_->tcp4);
    tcp6 = std::move(s_->tcp6);
    quic = std::move(s_->quic);
    s_->port.clear();
    sockets = s_->probe_sockets;
    connectors.swap(s_->probe_connectors);
    host = s_->hooks.host;
    may_wait = s_->hooks.may_wait_for_stop;
  }
  if (auto server = host ? host() : nullptr) server->Stop();
  disconnect_all(may_wait && may_wait());
  // Channels in no group (an attempt still running, a UDP start the hub never followed up)
  // belong to the lost hub as well: the next login starts from empty tables.
  std::vector<std::string> rest;
  {
    Lock lock(s_->mutex);
    for (const auto& [chid, c] : s_->channels) rest.push_back(chid);
  }
  for (const auto& chid : rest) stop_channel(chid, false);
  if (tcp4) tcp4->Terminate();
  if (tcp6) tcp6->Terminate();
  if (quic) quic->Terminate();
  // A running probe fails at once; it closes its own socket.
  for (int socket : sockets) ::shutdown(socket, SHUT_RDWR);
  for (const auto& c : connectors) c->Terminate();
}

}  // namespace kelmark::vn2::hubmodule
