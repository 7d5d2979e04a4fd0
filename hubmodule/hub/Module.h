#pragma once
// The hub module's owner. It makes the hub protocol, the node directory, the channel broker
// and the hub connection in this order and ends them in a fixed one: first everything that
// runs (the connection's network threads and its "hub" work loop, then the address probes,
// then the channel attempts and the callbacks inside the broker, then the protocol's
// "connector" work loop), and only then the objects whose state those used, in reverse
// order of making. Each object is handed the others it uses when it is made and keeps
// them as references; none of them reaches another through an accessor.
//
// One module serves the process at a time: Protocol::instance(), Nodes::instance(),
// Connections::instance() and Hub::instance() are accessors of its objects for the callers
// outside the module (the program, the shell, the chat session). It is the first
// module made and not yet destroyed. The accessors never make one: asked with none alive,
// they log and abort (an assertion in debug builds), since the caller runs outside the
// life its owner gave the module. Whoever owns a module (the program's main, a test)
// stops it before it goes; the destructor stops what still runs.
//
// The network-environment services (Services.h) are handed in when the module is made (the
// program hands in the system's); a module made without them uses DefaultServices(). The
// module keeps them until it goes; its stop ends with the port mapper releasing this run's
// mappings (a bounded wait). So is this computer's host server: a function the broker asks
// each time it needs the host (the program hands one that makes the server on first use);
// a module given none hosts nobody.
//
// Threads: make, stop and destroy on the thread that runs the program's start and exit,
// never on one of the module's own threads or callbacks. The accessors: any thread, while
// the module lives.
#include <atomic>
#include <functional>
#include <memory>

class RDCServer;

namespace kelmark::vn2::hubmodule {

class Protocol;
class Nodes;
class Connections;
class Hub;
class Services;

class HubModule {
 public:
  explicit HubModule(std::shared_ptr<Services> services = nullptr,
                     std::function<std::shared_ptr<RDCServer>()> host = {});
  ~HubModule();
  HubModule(const HubModule&) = delete;
  HubModule& operator=(const HubModule&) = delete;

  // Ends everything of the module that runs, in the order above; the objects stay for
  // queries. Once; later calls return at once.
  void stop();

  Protocol& protocol();
  Nodes& nodes();
  Connections& connections();
  Hub& hub();
  Services& services() { return *services_; }

  // The module serving the process (see above); aborts when none is alive.
  static HubModule& instance();

 private:
  std::atomic<bool> stopped_{false};
  // The four objects, made in the order of its members, each handed the others it uses.
  struct Parts;
  std::shared_ptr<Services> services_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kelmark::vn2::hubmodule
