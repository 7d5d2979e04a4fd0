#include "hubmodule/hub/Module.h"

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
}  // namespace

HubModule::HubModule(std::shared_ptr<Services> services)
    : services_(services ? std::move(services) : DefaultServices()) {
  // Process-wide objects that the stop uses are made first, so a module ended at exit
  // finds them still there.
  SharedIoContext::stopped();
  TLOG.Debug("hub module: made");
  // None of these reaches an accessor while it is made.
  protocol_.reset(new Protocol);
  nodes_.reset(new Nodes);
  connections_.reset(new Connections);
  hub_.reset(new Hub(*services_));
  HubModule* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

HubModule::~HubModule() {
  stop();
  HubModule* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  hub_.reset();
  connections_.reset();
  nodes_.reset();
  protocol_.reset();
}

void HubModule::stop() {
  if (stopped_.exchange(true)) return;
  // No hub command arrives after this: the connection, its network threads and the "hub"
  // work loop end (the broker's tables of the connection go with it).
  hub_->join();
  // Nothing new starts in the broker; probes and attempts under way fail at once.
  connections_->impl().interrupt();
  // The probes, which call into the broker and the protocol.
  nodes_->impl().stop();
  // The attempts' workers, the callbacks inside the broker and its handshake timers.
  connections_->impl().stop();
  // Requests due on the "connector" work loop, which call into the connection.
  protocol_->impl().stop();
  // The connection's end removed the port-mapper client; what it mapped is given back.
  services_->ReleaseMappings(kReleaseBoundMs);
  TLOG.Debug("hub module: stopped");
}

HubModule& HubModule::instance() {
  if (HubModule* m = g_current.load(std::memory_order_acquire)) return *m;
  static HubModule process;
  HubModule* m = g_current.load(std::memory_order_acquire);
  return m ? *m : process;
}

}  // namespace kelmark::vn2::hubmodule
