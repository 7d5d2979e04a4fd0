/*
 * Keeps a directory of nodes built from hub records and tests the addresses they announce. Merging
 * a record in update stores its addresses and posts probes to the prober threads; probe tries TCP,
 * then QUIC if the node lists that function, and files the address as confirmed or not. Gains and
 * losses of reach go out through the hooks, while the queries answer from the confirmed sets and
 * the flags the node reports. The node data is guarded by mutex_, which is released before a hook
 * is called, so a hook may query the directory.
 */
#include "hubmodule/hub/Nodes.h"

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Net/Tools.h"

namespace kelmark::vn2::hubmodule {

namespace {

// A scalar, and a text no longer than the directory keeps.
bool Short(const Json::Value& v) {
  // Arrays and objects match neither line and are refused; a text of 256 bytes still passes, one
  // of 257 does not.
  if (v.isString()) return v.asString().size() <= kMaxFieldText;
  return v.isNull() || v.isBool() || v.isNumeric();
}

}  // namespace

Nodes::Nodes(Hooks hooks, std::function<bool()> on_hub_loop)
    : hooks_(std::move(hooks)), on_hub_loop_(std::move(on_hub_loop)) {
  // Probes block, so several threads let the others go on while one waits for an address that does
  // not answer.
  prober_ = tarvik::Core::WorkLoop::Create("prober");
  prober_->Start(5);
}

Nodes::~Nodes() { stop(); }

// Terminate waits for running probes, and these take mutex_ to finish, so it has to come before
// the lock; the other order would deadlock. The destructor calls this as well, because queued
// probes hold a bare this.
void Nodes::stop() {
  prober_->Terminate(true);
  // The probes dropped unrun count as ended, so wait_idle never waits for them.
  std::lock_guard<std::mutex> lock(mutex_);
  probes_ = 0;
  idle_.notify_all();
}

void Nodes::set_hooks(Hooks hooks) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_ = std::move(hooks);
}

// Hooks are called from a copy so that no lock is held meanwhile; a caller keeps its copy even
// when set_hooks replaces the originals.
Nodes::Hooks Nodes::hooks_copy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return hooks_;
}

void Nodes::update(const std::string& node_id, const Json::Value& given) {
  VN_CHECK_THREAD(!on_hub_loop_ || on_hub_loop_(), "the hub work loop");
  if (!given.isObject()) {
    // One message of the hub may hold a great many of them.
    static tarvik::Core::Logging::LogThrottle throttle;
    if (uint64_t held; throttle.Pass(held))
      TLOG.Warning("record of node '%.64s' is not an object (%llu more not logged)", node_id.c_str(),
                   static_cast<unsigned long long>(held));
    return;
  }
  const Hooks hooks = hooks_copy();
  std::shared_ptr<Node> node;
  {
    // The shared pointer keeps the node usable after the lock is released, even if reset empties
    // the map. A full directory still takes updates of nodes it holds.
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = nodes_.find(node_id); it != nodes_.end()) {
      node = it->second;
    } else if (nodes_.size() < kMaxNodes) {
      node = nodes_[node_id] = std::make_shared<Node>();
      node->record["addr"] = Json::Value(Json::objectValue);
    }
    // Only the fields the directory reads are kept, and only short ones: a record may be as
    // large as a hub message.
    if (node) {
      node->record["nid"] = node_id;
      for (const char* field : {"st", "udp"})
        if (const auto* value = json::Member(given, field); value && Short(*value)) node->record[field] = *value;
    }
  }
  if (!node) {
    static tarvik::Core::Logging::LogThrottle throttle;
    if (uint64_t held; throttle.Pass(held))
      TLOG.Warning("record of node '%.64s' dropped: the directory holds %zu nodes already (%llu more not logged)",
                   node_id.c_str(), kMaxNodes, static_cast<unsigned long long>(held));
    return;
  }

  // Read from the given record, not the stored one: a record without "st" keeps the stored status
  // and is not taken as a departure.
  const std::string st = json::Text(given, "st");
  if (st == "off" || st == "del") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The probing set is left alone, as each probe removes its own entry. A probe still running
      // finds its address gone from "addr" and confirms nothing.
      node->direct_flag = node->quic_flag = false;
      node->direct.clear();
      node->quic.clear();
      node->record["addr"] = Json::Value(Json::objectValue);
      node->functions.clear();
    }
    if (hooks.reach) hooks.reach(node_id, kReachDirect | kReachQuic, false);
    return;
  }

  // Functions are merged before the addresses, because a probe posted below looks for "quic" among
  // them.
  if (const auto* func = json::Member(given, "func"); func && func->isArray()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : *func) {
      std::string name;
      if (json::ScalarText(f, name) && name.size() <= kMaxFieldText &&
          (node->functions.size() < kMaxNodeFunctions || node->functions.count(name)))
        node->functions.insert(name);
    }
  }

  if (const auto* addr = json::Member(given, "addr"); addr && addr->isObject()) {
    bool had_direct, had_quic;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      had_direct = !node->direct.empty();
      had_quic = !node->quic.empty();
    }
    for (auto it = addr->begin(); it != addr->end(); ++it) {
      const std::string address = it.name();
      if (address.size() > kMaxFieldText) continue;  // no host and port is that long
      if (!it->isNull()) {
        bool post = false, full = false, queue_full = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          Json::Value& known = node->record["addr"];
          if (!known.isMember(address) && known.size() >= kMaxNodeAddresses) {
            full = true;
          } else {
            known[address] = Json::Value(Json::objectValue);  // what the hub says of it is not used
            // One probe per node and address at a time: a hub that announces an address
            // again while it is being probed does not queue more work.
            if (!node->probing.count(address)) {
              if (probes_ >= kMaxProbes) {
                queue_full = true;
              } else {
                // Mark and count are set before Post, since the probe may run and undo both before
                // Post returns.
                node->probing.insert(address);
                post = true;
                ++probes_;
              }
            }
          }
        }
        if (full) {
          static tarvik::Core::Logging::LogThrottle throttle;
          if (uint64_t held; throttle.Pass(held))
            TLOG.Warning("node %.64s: address '%.64s' dropped: the node has %zu addresses already (%llu more not logged)",
                         node_id.c_str(), address.c_str(), kMaxNodeAddresses, static_cast<unsigned long long>(held));
          continue;
        }
        if (queue_full) {
          static tarvik::Core::Logging::LogThrottle throttle;
          if (uint64_t held; throttle.Pass(held))
            TLOG.Warning("node %.64s: no probe of '%.64s': %d probes wait already (%llu more not logged)",
                         node_id.c_str(), address.c_str(), kMaxProbes, static_cast<unsigned long long>(held));
        }
        if (post) {
          const bool posted = prober_->Post(
              [this, node, node_id, address, had_direct, had_quic] { probe(node, node_id, address, had_direct, had_quic); });
          // No probe will run to undo the mark and the count: a leftover mark would block later
          // probes of this address, a leftover count would hang wait_idle.
          if (!posted) {
            std::lock_guard<std::mutex> lock(mutex_);
            node->probing.erase(address);
            if (--probes_ == 0) idle_.notify_all();
          }
        }
      } else {
        // A null value withdraws the address, so its confirmations go with it.
        std::lock_guard<std::mutex> lock(mutex_);
        node->record["addr"].removeMember(address);
        node->direct.erase(address);
        node->quic.erase(address);
      }
    }
    // Reach is lost only when the last confirmed address of a kind goes: with two direct
    // addresses, withdrawing one sends nothing, withdrawing both sends kReachDirect with up false.
    int lost = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (had_direct && node->direct.empty()) lost |= kReachDirect;
      if (had_quic && node->quic.empty()) lost |= kReachQuic;
    }
    if (lost && hooks.reach) hooks.reach(node_id, lost, false);
  }

  std::string own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own = own_id_;
  }
  // Each of these maps is keyed by node id, and only the entry for our own id matters. Without
  // such an entry the earlier flag stays as it was.
  for (const char* kind : {"direct", "quic"}) {
    const auto* map = json::Member(given, kind);
    const auto* mine = map ? json::Member(*map, own.c_str()) : nullptr;
    if (!mine) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    (kind[0] == 'd' ? node->direct_flag : node->quic_flag) = json::Truthy(*mine);
  }
}

void Nodes::probe(std::shared_ptr<Node> node, std::string node_id, std::string address, bool had_direct,
                  bool had_quic) {
  VN_CHECK_ON_LOOP(*prober_);
  const Hooks hooks = hooks_copy();
  std::string host, port;
  tarvik::Net::Tools::SplitHostPort(address, host, port);
  const bool tcp = hooks.probe_tcp && hooks.probe_tcp(host, port, node_id);
  bool wants_quic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wants_quic = node->functions.count("quic") != 0;
  }
  // QUIC is tried only after TCP succeeded, so an address confirmed for QUIC was confirmed as
  // direct by the same probe.
  const bool quic = tcp && wants_quic && hooks.probe_quic && hooks.probe_quic(host, port, node_id);

  int gained = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hub may have withdrawn the address while the probe ran without the lock; its result then
    // must not bring the address back.
    const Json::Value& announced = node->record["addr"];
    if (announced.isObject() && announced.isMember(address)) {
      if (tcp) node->direct.insert(address);
      else node->direct.erase(address);
      if (quic) node->quic.insert(address);
      else node->quic.erase(address);
    } else {
      node->direct.erase(address);
      node->quic.erase(address);
    }
    // The had flags date from the announcement, so a node already reachable then causes no new
    // notice. A first address that passes both probes gives 1 | 2 = 3, one notice for both kinds.
    if (node->direct.count(address) && !had_direct) gained |= kReachDirect;
    if (node->quic.count(address) && !had_quic) gained |= kReachQuic;
  }
  if (gained && hooks.reach) hooks.reach(node_id, gained, true);

  // Released only after the notice, so that wait_idle returns once the notices of finished probes
  // have gone out too.
  std::lock_guard<std::mutex> lock(mutex_);
  node->probing.erase(address);
  if (--probes_ == 0) idle_.notify_all();
}

void Nodes::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return probes_ == 0; });
}

std::string Nodes::own_node_id() {
  std::lock_guard<std::mutex> lock(mutex_);
  return own_id_;
}
void Nodes::set_own_node_id(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  own_id_ = node_id;
}
// Running probes keep their detached Node alive and finish on it, but the queries no longer see
// the result.
void Nodes::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  own_id_.clear();
  nodes_.clear();
  udp_ = 0;
}
void Nodes::set_own_udp(uint32_t udp) {
  std::lock_guard<std::mutex> lock(mutex_);
  udp_ = udp;
}

bool Nodes::is_online(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  return it != nodes_.end() && json::Text(it->second->record, "st") == "onl";
}

// One kind in the mask is enough, and for each kind either the node's own report or a confirmed
// address counts. A mask of 0 gives false.
bool Nodes::is_reachable(const std::string& node_id, int mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  const Node& n = *it->second;
  return ((mask & kReachDirect) && (n.direct_flag || !n.direct.empty())) ||
         ((mask & kReachQuic) && (n.quic_flag || !n.quic.empty()));
}

// Adds to out without clearing it, so calls can be combined. True means the node is known, even if
// no address was added.
bool Nodes::get_addresses(const std::string& node_id, int mask, std::set<std::string>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  if (mask & kReachDirect) out.insert(it->second->direct.begin(), it->second->direct.end());
  if (mask & kReachQuic) out.insert(it->second->quic.begin(), it->second->quic.end());
  return true;
}

bool Nodes::has_function(const std::string& node_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  return it != nodes_.end() && it->second->functions.count(name) != 0;
}

Json::Value Nodes::record(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  return it == nodes_.end() ? Json::Value() : it->second->record;
}

}  // namespace kelmark::vn2::hubmodule
