#pragma once
// The port-mapping service: keeps one TCP port of this computer (the peer-to-peer listening
// port) mapped on every LAN gateway that speaks UPnP IGD or NAT-PMP, and hands each client
// its external endpoints with a JSON text of its mappings ("mappings"), which the client
// saves and gives back when it registers again, so that a mapping still leased is refreshed
// on the same external port.
//
// Threads: AddPortMapperClient and RemovePortMapperClient from any thread (the hub module's);
// OnNetworkInterfacesUpdated from the interface monitor's "net:info" thread. None of them
// waits for a network exchange: interface sets and removed clients are queued for the
// worker thread "natt:mapper", which owns the gateway table, talks to the gateways and runs
// the client callbacks with no lock of the service held. The worker starts when there is
// work and ends by itself when there is none.
//
// A Service made by Create stops and joins its worker when destroyed; a gateway search or
// NAT-PMP exchange under way gives up at once (the environment's stop signal), so an end
// never waits for a gateway that does not answer.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hubmodule/shared/common/Net/Gateway.h"
#include "hubmodule/shared/common/Net/Info.h"

namespace tarvik::Net::NATT {

struct MappedEndpoint {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;
  bool operator<(const MappedEndpoint& o) const;
  bool operator==(const MappedEndpoint& o) const = default;
};
using MappedEndpoints = std::set<MappedEndpoint>;
using ClientCallback = std::function<void(const MappedEndpoints& endpoints, const std::string& mappings)>;

struct MappingRecord {
  uint16_t external_port = 0;
  time_t expires = 0;  // 0: permanent
  time_t refresh = 0;  // when the worker renews a leased mapping (RefreshTime)
  bool valid = true;
};

struct Client {
  ClientCallback callback;
  uint16_t local_port = 0;
  std::map<GatewayKey, MappingRecord> mappings;
  bool notify = true;
  bool announced = false;  // the last call handed it at least one endpoint
};

// A gateway record as the worker left it after its last pass.
struct GatewayStatus {
  GatewayKey key;
  int state = 0;
  std::string engine;  // engine name, "" without one
  uint32_t external_address = 0;
  time_t next_check = 0;
  int attempts = 0;
};

// One port-mapping service and its worker thread ("natt:mapper"), started on demand. Any
// thread may call it; client callbacks run on the worker. Its owner's last reference ends
// the worker and joins it (a UPnP exchange with a found gateway under way finishes first;
// a search or a NAT-PMP wait ends at once), so nothing of it runs after its owner is gone
// but a device search left behind, which touches only its own record.
class Service {
 public:
  using Ptr = std::shared_ptr<Service>;
  static Ptr Create(Environment env);

  virtual ~Service() = default;
  // Registers a client mapping localPort, restoring the saved "mappings" text; returns its
  // id (from 1, never reused).
  virtual int AddPortMapperClient(uint16_t localPort, const std::string& saved, ClientCallback callback) = 0;
  // Unregisters a client; its permanent mappings are deleted on gateways that answer, its
  // leased ones lapse (or go with ReleaseMappings).
  virtual void RemovePortMapperClient(int id) = 0;
  // At quit: unregisters every client and deletes, on the gateways that answer, every
  // mapping made or refreshed in this run and not lapsed yet. Waits for the worker at most
  // boundMs (not at all when nothing was mapped in this run); true when it has done so. The
  // clients' saved texts stay valid: the next run asks for the same external ports again.
  // No gateway is searched for any more (a search under way ends at once).
  virtual bool ReleaseMappings(int boundMs) = 0;
  // Queues the set's gateway keys (primary address, router) for the worker.
  virtual void OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces) = 0;
  virtual void LaunchWorker() = 0;
  virtual bool HasWork() = 0;
  // The gateway table after the worker's last pass, in key order.
  virtual std::vector<GatewayStatus> Gateways() = 0;
  virtual bool IsWorkerRunning() = 0;
};

// The lease asked for from "upnp_lease_time": negative gives 3600, 1..119 give 120 (a
// shorter lease would have the worker refresh without sleeping), 0 stays 0 (permanent).
int EffectiveLease(int setting);

// When a lease granted at now and lapsing at expires is renewed: 30 s before it lapses, but
// never sooner than half the lease (at least 10 s) from now, so that a gateway granting
// only a few seconds is not asked again without a pause.
time_t RefreshTime(time_t now, time_t expires);


}  // namespace tarvik::Net::NATT
