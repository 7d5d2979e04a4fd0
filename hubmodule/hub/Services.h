#pragma once
// The network-environment services the hub module calls (interface monitor, port mapper,
// NAT state, USB and display notices), reached through one replaceable object. The
// program's start-up makes the system one (CreateSystem) and hands it to the hub module it
// owns; tests hand in fakes when they make theirs.
//
// Threads: callbacks handed in run on the service's own thread, as each entry says.
// Any thread may call the entry points; ReleaseMappings only at the hub module's stop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hubmodule/shared/common/Net/Info.h"

namespace kelmark::vn2::hubmodule {

using NetAddress = tarvik::Net::Info::Address;
using NetInterface = tarvik::Net::Info::Interface;
using NetInterfaces = tarvik::Net::Info::Interfaces;

struct MappedEndpoint {
  uint32_t address = 0;  // external IPv4, network order
  uint16_t port = 0;     // external TCP port
  bool operator<(const MappedEndpoint& o) const {
    return address != o.address ? address < o.address : port < o.port;
  }
  bool operator==(const MappedEndpoint&) const = default;
};

struct NatState {
  uint32_t external = 0;  // external IPv4, network order, 0 when unknown
  bool is_public = false;
  bool traversable = false;  // NAT keeps the source port: hole punching may work
};

// USB devices by id; the hub module reads only the ids.
using DeviceMap = std::map<std::string, std::shared_ptr<void>>;

class Services {
 public:
  virtual ~Services() = default;

  // The system's services: the process-wide interface monitor, NAT probe and
  // hardware-change notifier, and a port-mapping service of its own (its worker ends with
  // the object).
  static std::shared_ptr<Services> CreateSystem();

  // Interface monitor ("net:info"). The callback runs on the monitor's thread soon after
  // registration and after every change, with the whole interface set. Ids are non-zero.
  virtual void InfoStartup() = 0;
  virtual void InfoShutdown() = 0;
  virtual int AddInfoClient(std::function<void(const NetInterfaces&)> callback) = 0;
  virtual void RemoveInfoClient(int id) = 0;

  // Port mapper. The callback runs on the mapper's thread when the client's mappings
  // change, with the endpoints and the mappings as JSON text to be saved.
  virtual int AddPortMapperClient(uint16_t port, const std::string& saved,
                                  std::function<void(const std::set<MappedEndpoint>&, const std::string&)> callback) = 0;
  virtual void RemovePortMapperClient(int id) = 0;
  virtual void OnNetworkInterfacesUpdated(const NetInterfaces& interfaces) = 0;
  // At quit: deletes the mappings made in this run on the gateways that answer, waiting at
  // most bound_ms for them.
  virtual void ReleaseMappings(int bound_ms) = 0;
  // The cached UDP probe result for a local IPv4 address (network order; may block on
  // first use while it probes).
  virtual NatState LocalInterfaceState(uint32_t address) = 0;

  // USB and display notices: the callback runs on the notifier's thread after changes
  // (USB arrivals and departures, display changes) with every present device.
  virtual void AddUsbClient(std::function<void(const DeviceMap&)> callback) = 0;
};

// The services a hub module made without any uses: the system's, made once and shared.
std::shared_ptr<Services> DefaultServices();

}  // namespace kelmark::vn2::hubmodule
