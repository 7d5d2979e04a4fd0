#include "hubmodule/hub/Module.h"

#include <cassert>
#include <cstdlib>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Core/Logging.h"

namespace kelmark::vn2::hubmodule {

namespace {
// How long the stop waits for the gateways to delete this run's port mappings.
constexpr int kReleaseBoundMs = 3000;

// The module the accessors return: set once it is whole, cleared when it goes.
std::atomic<HubModule*> g_current{nullptr};

// The directory's probes are the broker's; its reachability notices go out through the
// protocol.
Nodes::Hooks DirectoryHooks(Connections& broker, Protocol& protocol) {
  Nodes::Hooks h;
  h.probe_tcp = [&broker](const std::string& host, const std::string& port, const std::string& nid) {
    return broker.probe_tcp(host, port, nid);
  };
  h.probe_quic = [&broker](const std::string& host, const std::string& port, const std::string& nid) {
    return broker.probe_quic(host, port, nid);
  };
  h.reach = [&protocol](const std::string& nid, int mask, bool up) { protocol.node_info_reach(nid, mask, up); };
  return h;
}
}  // namespace

// The objects in the order they are made; each is handed the others it uses, some not made
// yet, and only stores them (none calls another before the module is whole). They go in
// the reverse order.
struct HubModule::Parts {
  Parts(Services& services, Connections::HostServer host)
      : protocol(hub, nodes, connections),
        nodes(DirectoryHooks(connections, protocol), [this] { return hub.on_hub_threads() || !hub.serving(); }),
        connections(nodes, protocol, hub, std::move(host)),
        hub(services, protocol, connections, nodes) {}

  Protocol protocol;
  Nodes nodes;
  Connections connections;
  Hub hub;
};

HubModule::HubModule(std::shared_ptr<Services> services, std::function<std::shared_ptr<RDCServer>()> host)
    : services_(services ? std::move(services) : DefaultServices()) {
  // Process-wide objects that the stop uses are made first, so a module ended at exit
  // finds them still there.
  SharedIoContext::stopped();
  TLOG.Debug("hub module: made");
  parts_ = std::make_unique<Parts>(*services_, std::move(host));
  HubModule* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

HubModule::~HubModule() {
  stop();
  HubModule* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  parts_.reset();
}

Protocol& HubModule::protocol() { return parts_->protocol; }
Nodes& HubModule::nodes() { return parts_->nodes; }
Connections& HubModule::connections() { return parts_->connections; }
Hub& HubModule::hub() { return parts_->hub; }

void HubModule::stop() {
  if (stopped_.exchange(true)) return;
  // No hub command arrives after this: the connection, its network threads and the "hub"
  // work loop end (the broker's tables of the connection go with it).
  hub().join();
  // Nothing new starts in the broker; probes and attempts under way fail at once.
  connections().interrupt();
  // The probes, which call into the broker and the protocol.
  nodes().stop();
  // The attempts' workers, the callbacks inside the broker and its handshake timers.
  connections().stop();
  // Requests due on the "connector" work loop, which call into the connection.
  protocol().stop();
  // The connection's end removed the port-mapper client; what it mapped is given back.
  services_->ReleaseMappings(kReleaseBoundMs);
  TLOG.Debug("hub module: stopped");
}

HubModule& HubModule::instance() {
  HubModule* m = g_current.load(std::memory_order_acquire);
  if (!m) {
    // Whoever needs the module runs after the one who makes it: asking with none made is
    // a fault of the caller's order, not a reason to make a second, unowned module.
    TLOG.Error("hub module: asked for before one was made or after it went");
    assert(m && "no hub module alive");
    std::abort();
  }
  return *m;
}

Protocol& Protocol::instance() { return HubModule::instance().protocol(); }
Nodes& Nodes::instance() { return HubModule::instance().nodes(); }
Connections& Connections::instance() { return HubModule::instance().connections(); }
Hub& Hub::instance() { return HubModule::instance().hub(); }

}  // namespace kelmark::vn2::hubmodule
