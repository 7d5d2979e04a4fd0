#pragma once
// The node directory: the account's other nodes as the relay hub describes them ("hs_info"
// records), the addresses of each that this computer confirmed by probing, whether the node
// reports reaching this computer, and this computer's own node id.
//
// Threads: any thread may query; records are merged on the "hub" work loop; address
// probes run on the directory's own "prober" work loop (five threads). One mutex guards
// everything and is never held across a probe or a notice. The hub module (Module.h) owns
// the object; instance() is its accessor. Nodes are shared with running probes, which may
// outlive a reset.
#include <json/value.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace kelmark::vn2::hubmodule {

// Reachability masks.
enum : int { kReachDirect = 1, kReachQuic = 2 };

// What the hub's records may fill. Past these, a new node, a new address of a node and a
// new probe are dropped (with a throttled log line): an address dropped from the probe
// queue stays announced and is probed when the hub announces it again.
inline constexpr size_t kMaxNodes = 4096;
inline constexpr size_t kMaxNodeAddresses = 16;  // per node
inline constexpr int kMaxProbes = 256;            // queued or running
inline constexpr size_t kMaxNodeFunctions = 64;   // per node
// A node's status, UDP value, function names and addresses are kept only up to this length
// (a longer one counts as not given).
inline constexpr size_t kMaxFieldText = 256;

struct Node {
  Json::Value record{Json::objectValue};  // always has "nid" and "addr" (an object)
  std::set<std::string> functions;        // every "func" entry seen since added or last "off"/"del"
  std::set<std::string> direct;           // addresses confirmed by the TCP probe
  std::set<std::string> quic;             // ... and by the QUIC probe as well
  bool direct_flag = false;               // the node reports reaching us directly
  bool quic_flag = false;                 // ... by QUIC
  std::set<std::string> probing;          // addresses with a probe queued or running
};

class Nodes {
 public:
  static Nodes& instance();

  // What the directory calls out to: the two address probes (blocking, on a "prober"
  // thread) and the reachability notice to the hub (node id, mask, up). The hub module
  // hands in its broker's probes and its protocol's notice.
  struct Hooks {
    std::function<bool(const std::string& host, const std::string& port, const std::string& node_id)> probe_tcp;
    std::function<bool(const std::string& host, const std::string& port, const std::string& node_id)> probe_quic;
    std::function<void(const std::string& node_id, int mask, bool up)> reach;
  };

  // on_hub_loop, when given, tells whether the caller runs where records are merged (the
  // debug thread check of update).
  explicit Nodes(Hooks hooks, std::function<bool()> on_hub_loop = {});
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  // Replaces the hooks (tests, fuzz targets); probes already running keep the old ones.
  void set_hooks(Hooks hooks);

  // Merges one "hs_info" record of the node (on the "hub" work loop).
  void update(const std::string& node_id, const Json::Value& record);

  std::string own_node_id();
  void set_own_node_id(const std::string& node_id);
  // Forgets the own node id, every node and the UDP value.
  void reset();
  void set_own_udp(uint32_t udp);

  bool is_online(const std::string& node_id);
  bool is_reachable(const std::string& node_id, int mask);
  // Adds the confirmed addresses of the mask's kinds; false for an unknown node.
  bool get_addresses(const std::string& node_id, int mask, std::set<std::string>& out);
  bool has_function(const std::string& node_id, const std::string& name);

  // A copy of the node's record (null when unknown), for inspection.
  Json::Value record(const std::string& node_id);
  // Waits until no probe is queued or running (tests, fuzz targets).
  void wait_idle();
  // Ends the "prober" work loop: queued probes are dropped, running ones are waited for
  // (the broker's interrupt makes them end at once); later records start none. The
  // module's stop.
  void stop();

 private:
  void probe(std::shared_ptr<Node> node, std::string node_id, std::string address, bool had_direct, bool had_quic);
  Hooks hooks_copy();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::string own_id_;
  uint32_t udp_ = 0;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  int probes_ = 0;  // queued or running
  Hooks hooks_;
  const std::function<bool()> on_hub_loop_;
  tarvik::Core::WorkLoop::Ptr prober_;
};

}  // namespace kelmark::vn2::hubmodule
