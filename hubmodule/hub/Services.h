#pragma once
// The network-environment services the hub module calls (interface monitor, port mapper,
// NAT state, USB and display notices), reached through one replaceable object. The
// process-wide default forwards to the services that exist in this build (the interface
// monitor and the NAT state); an entry point whose service is not part of the build yet has
// an inert body (nothing registered, nothing reported) and says so below. Tests install
// fakes with SetServices.
//
// Threads: callbacks handed in run on the service's own thread, as each entry says.
// Any thread may call the entry points.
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

  // Interface monitor ("net:info"). The callback runs on the monitor's thread soon after
  // registration and after every change, with the whole interface set. Ids are non-zero.
  virtual void InfoStartup();
  virtual void InfoShutdown();
  virtual int AddInfoClient(std::function<void(const NetInterfaces&)> callback);
  virtual void RemoveInfoClient(int id);

  // Port mapper. The callback runs on the mapper's thread when the client's mappings
  // change, with the endpoints and the mappings as JSON text to be saved.
  // Inert in this build: no mapping is ever made.
  virtual int AddPortMapperClient(uint16_t port, const std::string& saved,
                                  std::function<void(const std::set<MappedEndpoint>&, const std::string&)> callback);
  virtual void RemovePortMapperClient(int id) {}
  virtual void OnNetworkInterfacesUpdated(const NetInterfaces& interfaces) {}
  // The cached UDP probe result for a local IPv4 address (network order; may block on
  // first use while it probes).
  virtual NatState LocalInterfaceState(uint32_t address);

  // USB and display notices: the callback runs on the notifier's thread after changes.
  // Inert in this build: never called.
  virtual void AddUsbClient(std::function<void(const DeviceMap&)> callback) {}
};

// The process-wide services object (the default one until replaced).
Services& GetServices();
// Replaces it; null restores the default. Call before the hub module starts.
void SetServices(std::shared_ptr<Services> services);

}  // namespace kelmark::vn2::hubmodule
