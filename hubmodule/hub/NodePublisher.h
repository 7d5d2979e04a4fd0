#pragma once
// Publication of this computer's node information to the relay hub: after each login the
// full "node_info", then the differences whenever the interface monitor, the port mapper or
// the NAT probe report a change; and, on every USB or display notice, the host's list of
// local monitors.
//
// Threads: start once (main thread); activate on the "hub" work loop after the login reply;
// deactivate on the hub connection's strand. The service callbacks run on their services'
// threads and only read settings, query the NAT state and post to the "hub" work loop,
// where every change of the stored sets happens. Owned by the hub client.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "platform/capture/ScreenCapture.h"

namespace kelmark::vn2::hubmodule {

class Protocol;
class Connections;
class Nodes;

class NodePublisher {
 public:
  // inactive: whether the module is stopped or closing (then every callback is ignored).
  // services, protocol, connections, nodes: the module's, which outlive the publisher.
  NodePublisher(tarvik::Core::WorkLoop::Ptr hub_loop, Services& services, Protocol& protocol,
                Connections& connections, Nodes& nodes, std::function<bool()> inactive);
  // Notices that arrive later are dropped: the notifier keeps its client past the publisher.
  ~NodePublisher();

  // Registers the USB and display notices (once; never removed from the notifier).
  void start();
  // Queues the full form and registers new interface-monitor and port-mapper clients.
  void activate();
  // Removes both clients, forgets interfaces, mappings, devices and the UDP address, and
  // marks the information unpublished. The monitor map is kept.
  void deactivate();

 private:
  void on_interfaces(uint64_t generation, const NetInterfaces& interfaces);
  void on_mappings(uint64_t generation, const std::set<MappedEndpoint>& endpoints, const std::string& text);
  void on_devices(const DeviceMap& devices);

  tarvik::Core::WorkLoop::Ptr hub_loop_;
  Services& services_;
  Protocol& protocol_;
  Connections& connections_;
  Nodes& nodes_;
  std::function<bool()> inactive_;

  // The notifier's way to this publisher, cleared when it goes.
  struct DeviceGate {
    std::mutex mutex;
    NodePublisher* publisher = nullptr;
  };
  std::shared_ptr<DeviceGate> device_gate_ = std::make_shared<DeviceGate>();

  std::mutex clients_mutex_;  // the two client ids; generation changes under it
  int info_client_ = 0, mapper_client_ = 0;
  std::atomic<uint64_t> generation_{0};  // bumped by deactivate: callbacks of older clients do nothing
  std::atomic<bool> published_{false};

  std::mutex state_mutex_;  // the sets below; never held while sending
  NetInterfaces interfaces_;
  uint32_t udp_ = 0;  // IPv4 of the interface chosen for hole-punched UDP, network order
  std::set<MappedEndpoint> mapped_;
  std::set<std::string> devices_;
  std::map<int32_t, SL::Screen_Capture::Monitor> monitors_;
};

}  // namespace kelmark::vn2::hubmodule
