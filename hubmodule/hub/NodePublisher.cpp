/*
 * Keeps the hub informed of how this computer can be reached: activate queues the full node
 * information, and later changes of interfaces and port mappings go out as differences against the
 * stored state. The services' callbacks for these carry the generation they were registered under
 * and post their work to the hub loop; deactivate raises the generation, so work left from before
 * drops out. state_mutex_ guards the stored state and clients_mutex_ the registrations. USB
 * notices take a separate way through a gate that the destructor closes.
 */
#include "hubmodule/hub/NodePublisher.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/host/RDCServer.h"

namespace kelmark::vn2::hubmodule {

namespace {

// What a holds and b does not, by the sets' own order, which both must share. Called both ways it
// yields a change: with {A, B} stored and {B, C} reported, C is added and A is removed.
template <class Set>
Set Minus(const Set& a, const Set& b) {
  Set out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()), a.key_comp());
  return out;
}

bool SameMonitor(const SL::Screen_Capture::Monitor& a, const SL::Screen_Capture::Monitor& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

NodePublisher::NodePublisher(tarvik::Core::WorkLoop::Ptr hub_loop, Services& services, Protocol& protocol,
                             Connections& connections, Nodes& nodes, std::function<bool()> inactive)
    : hub_loop_(std::move(hub_loop)),
      services_(services),
      protocol_(protocol),
      connections_(connections),
      nodes_(nodes),
      inactive_(std::move(inactive)) {
  device_gate_->publisher = this;
}

NodePublisher::~NodePublisher() {
  // Waits for a USB callback that is just using the pointer; later ones find null and do nothing.
  std::lock_guard<std::mutex> lock(device_gate_->mutex);
  device_gate_->publisher = nullptr;
}

void NodePublisher::start() {
  // The callback captures the gate, not this, so it can still run after the publisher has gone. It
  // posts while holding the gate's mutex, which keeps the destructor from finishing between the
  // test and the post.
  services_.AddUsbClient([gate = device_gate_](const DeviceMap& devices) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (NodePublisher* self = gate->publisher)
      self->hub_loop_->Post([self, devices] { self->on_devices(devices); });
  });
}

void NodePublisher::activate() {
  if (inactive_()) return;
  const uint64_t generation = generation_.load();
  // Queued before the clients are registered below, so the full message is ahead of the
  // differences their callbacks post.
  hub_loop_->Post([this, generation] {
    if (inactive_() || generation != generation_.load()) return;
    tarvik::Settings::Set(tarvik::Settings::kNodeId, nodes_.own_node_id());
    published_ = true;
    NetInterfaces interfaces;
    std::set<MappedEndpoint> mapped;
    uint32_t udp;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      monitors_.clear();
      // The baseline against which on_devices later looks for changed monitors.
      for (const auto& m : SL::Screen_Capture::GetMonitors()) monitors_[m.Id] = m;
      interfaces = interfaces_;
      mapped = mapped_;
      udp = udp_;
    }
    protocol_.node_info(interfaces, mapped, udp != 0, connections_.has_quic_listener());
  });

  std::lock_guard<std::mutex> lock(clients_mutex_);
  // deactivate raises the generation under the same mutex. Either its change is seen here and
  // nothing is registered, or it runs afterwards and removes what is registered here.
  if (generation != generation_.load()) return;  // deactivated meanwhile
  // A repeated activate replaces the earlier registrations instead of adding to them; an id of 0
  // means none.
  if (info_client_) services_.RemoveInfoClient(std::exchange(info_client_, 0));
  if (mapper_client_) services_.RemovePortMapperClient(std::exchange(mapper_client_, 0));
  info_client_ = services_.AddInfoClient(
      [this, generation](const NetInterfaces& interfaces) { on_interfaces(generation, interfaces); });

  const std::string port = connections_.port();
  // Without a usable port there is nothing to map, but the interface client above stays
  // registered.
  if (port.empty() || port == "0") return;
  const std::string saved = tarvik::Settings::Get(tarvik::Settings::kMappings);
  const auto number = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  mapper_client_ = services_.AddPortMapperClient(
      number, saved, [this, generation](const std::set<MappedEndpoint>& endpoints, const std::string& text) {
        on_mappings(generation, endpoints, text);
      });
}

void NodePublisher::deactivate() {
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // Raised before the clients are removed, so a callback arriving during the removal is already
    // out of date. The callbacks do not take clients_mutex_ themselves.
    ++generation_;
    if (info_client_) services_.RemoveInfoClient(std::exchange(info_client_, 0));
    if (mapper_client_) services_.RemovePortMapperClient(std::exchange(mapper_client_, 0));
  }
  published_ = false;
  std::lock_guard<std::mutex> lock(state_mutex_);
  // With the stored state emptied, the first reports after the next activate count as entirely new
  // and are published again.
  udp_ = 0;
  devices_.clear();
  interfaces_.clear();
  mapped_.clear();
}

// On the interface monitor's thread.
void NodePublisher::on_interfaces(uint64_t generation, const NetInterfaces& interfaces) {
  if (inactive_() || generation != generation_.load()) return;
  std::optional<uint32_t> candidate;
  std::vector<uint32_t> externals;
  for (const auto& itf : interfaces) {
    const bool external = tarvik::Settings::Get(tarvik::Settings::kAllowExternalMappings) != 0;
    // Reset for each interface, so a later interface with a traversable address replaces the
    // candidate of an earlier one; within one interface the first such address stays.
    bool found = false;
    for (const auto& a : itf.addresses) {
      if (!a.IsV4()) continue;
      const uint32_t v4 = a.V4();
      if (v4 == 0) continue;
      const NatState state = services_.LocalInterfaceState(v4);
      if (!found && state.traversable) {
        candidate = v4;
        found = true;
        // Without external mappings one traversable address settles the interface; with them the
        // scan goes on to collect the external address of each remaining IPv4 address.
        if (!external) break;
      }
      if (external && state.external != 0) externals.push_back(state.external);
    }
  }
  // The NAT states were looked up before this post, on the monitor's thread, so the hub loop does
  // not wait for them.
  hub_loop_->Post([this, generation, interfaces, candidate, externals] {
    if (inactive_() || generation != generation_.load()) return;
    NetInterfaces added, removed;
    bool udp_changed = false;
    std::vector<NetInterface> extra;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      added = Minus(interfaces, interfaces_);
      removed = Minus(interfaces_, interfaces);
      interfaces_ = interfaces;
      // Without a candidate udp_ keeps its value. Going from 0 to an address sets udp_changed;
      // going from one address to another only updates the node directory.
      if (candidate && *candidate != udp_) {
        udp_changed = udp_ == 0;  // only a change between none and some is published
        udp_ = *candidate;
        nodes_.set_own_udp(udp_);
      }
      for (uint32_t address : externals) {
        NetInterface record;
        record.AddAddress(NetAddress::FromV4(address));
        // The monitor's next report normally lacks these records, so the comparison then lists
        // them as removed. Those still valid are published again from extra, which is why that
        // loop must follow the message with the removals.
        interfaces_.insert(record);
        extra.push_back(record);
      }
    }
    if (!published_.load()) return;
    auto& protocol = protocol_;
    if (!added.empty() || !removed.empty()) protocol.node_info_addr(added, removed);
    if (udp_changed) protocol.node_info_udp(true);
    for (const auto& record : extra) protocol.node_info_addr({record}, {});
  });
  services_.OnNetworkInterfacesUpdated(interfaces);
}

// On the port mapper's thread.
void NodePublisher::on_mappings(uint64_t generation, const std::set<MappedEndpoint>& endpoints,
                                const std::string& text) {
  hub_loop_->Post([this, generation, endpoints, text] {
    if (inactive_() || generation != generation_.load()) return;
    std::set<MappedEndpoint> added, removed;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      added = Minus(endpoints, mapped_);
      removed = Minus(mapped_, endpoints);
      mapped_ = endpoints;
    }
    // Saved even when the endpoints are unchanged, since activate hands this text back to the port
    // mapper when it registers.
    tarvik::Settings::Set(tarvik::Settings::kMappings, text);
    if (published_.load() && (!added.empty() || !removed.empty()))
      protocol_.node_info_mapped(added, removed);
  });
}

// On the "hub" work loop. Devices and monitors are kept but not sent to the hub; the host
// gets the current monitor list every time.
void NodePublisher::on_devices(const DeviceMap& devices) {
  const auto monitors = SL::Screen_Capture::GetMonitors();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    std::set<std::string> ids;
    for (const auto& [id, record] : devices) ids.insert(id);
    // Only ids are compared: a device whose record changes under the same id counts neither as
    // added nor as removed.
    const size_t added = Minus(ids, devices_).size(), removed = Minus(devices_, ids).size();
    if (added || removed) TLOG.Debug("usb devices: %zu added, %zu removed", added, removed);
    devices_ = std::move(ids);
    if (published_.load()) {
      // The sizes reveal a monitor that went away, which the loop cannot: with 1 and 2 stored and
      // only 1 present, the loop finds no difference.
      bool changed = monitors.size() != monitors_.size();
      for (const auto& m : monitors) {
        auto it = monitors_.find(m.Id);
        if (it == monitors_.end() || !SameMonitor(it->second, m)) changed = true;
      }
      if (changed) {
        monitors_.clear();
        for (const auto& m : monitors) monitors_[m.Id] = m;
      }
    }
  }
  // Called after state_mutex_ is released, so the host's work does not hold up others who need the
  // stored state.
  if (auto host = connections_.host_server()) host->UpdateMonitors(monitors);
}

}  // namespace kelmark::vn2::hubmodule
