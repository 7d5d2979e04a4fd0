// The node information messages ("node_info"): the full form sent once per login and the
// differences sent whenever interfaces, port mappings, the UDP capability or the
// reachability of a peer change. Runs on the "hub" work loop, except the reachability
// difference, which the node directory sends from its "prober" threads.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Platform.h"

namespace kelmark::vn2::hubmodule {

namespace {

std::string Ipv4Text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The endpoint key of an address at the port: "a.b.c.d:P" or "[v6%scope]:P".
std::string EndpointKey(const NetAddress& a, const std::string& port) {
  if (a.IsV4()) return Ipv4Text(a.V4()) + ":" + port;
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.bytes.data(), text, sizeof text);
  std::string key = std::string("[") + text;
  if (a.scope_id != 0) {
    in6_addr v6;
    std::memcpy(&v6, a.bytes.data(), 16);
    char name[IF_NAMESIZE] = {};
    const bool link_local = IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_MC_LINKLOCAL(&v6);
    if (link_local && if_indextoname(a.scope_id, name)) {
      key += std::string("%") + name;
    } else {
      key += "%" + std::to_string(a.scope_id);
    }
  }
  return key + "]:" + port;
}

// Addresses a peer could never use to reach this computer: unspecified and loopback.
bool Publishable(const NetAddress& a) {
  if (a.IsUnspecified()) return false;
  if (a.IsV4()) return a.bytes[0] != 127;
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), loopback, 16) != 0;
}

void AddInterfaces(Json::Value& addr, const NetInterfaces& interfaces, const std::string& port, bool removed) {
  if (port.empty()) return;
  for (const auto& itf : interfaces) {
    for (const auto& a : itf.addresses) {
      if (removed ? a.IsUnspecified() : !Publishable(a)) continue;
      Json::Value value(Json::nullValue);
      if (!removed) {
        value = Json::Value(Json::objectValue);
        value["gate"] = Ipv4Text(itf.router_ipv4);
        value["gmac"] = itf.router_mac;
      }
      addr[EndpointKey(a, port)] = value;
    }
  }
}

void AddMapped(Json::Value& addr, const std::set<MappedEndpoint>& endpoints, bool removed) {
  for (const auto& e : endpoints) {
    if (e.address == 0) continue;
    addr[Ipv4Text(e.address) + ":" + std::to_string(e.port)] =
        removed ? Json::Value(Json::nullValue) : Json::Value(Json::objectValue);
  }
}

Json::Value Message(bool diff, Json::Value node) {
  Json::Value m(Json::objectValue);
  m["_"] = "node_info";
  m["info"]["diff"] = diff;
  m["info"]["node"] = std::move(node);
  return m;
}

const char* OsKindName(int kind) {
  switch (kind) {
    case 0: return "win";
    case 1: return "mac";
    case 2: return "linux";
    case 3: return "android";
    default: return nullptr;
  }
}

}  // namespace

void Protocol::node_info(const NetInterfaces& interfaces, const std::set<MappedEndpoint>& mapped, bool udp,
                         bool quic) {
  VN_CHECK_THREAD(on_hub_loop(), "the hub work loop");
  Json::Value node(Json::objectValue);
  Json::Value addr(Json::objectValue);
  AddInterfaces(addr, interfaces, connections_.port(), false);
  AddMapped(addr, mapped, false);  // a mapped entry replaces an interface entry of the same key
  node["addr"] = addr;
  node["udp"] = udp;
  Json::Value func(Json::arrayValue);
  if (quic) func.append("quic");
  if (tarvik::Platform::IsRoot()) func.append("root");
  if (const char* os = OsKindName(tarvik::Platform::GetOSKind())) func.append(os);
  if (!func.empty()) node["func"] = func;
  Json::Value m = Message(false, std::move(node));
  m["_t"] = next_transaction_id();
  send(m);
}

void Protocol::node_info_addr(const NetInterfaces& added, const NetInterfaces& removed) {
  VN_CHECK_THREAD(on_hub_loop(), "the hub work loop");
  const std::string port = connections_.port();
  Json::Value addr(Json::objectValue);
  AddInterfaces(addr, removed, port, true);
  AddInterfaces(addr, added, port, false);  // an address still present elsewhere stays published
  if (addr.empty()) return;                  // nothing a peer could use changed
  Json::Value node(Json::objectValue);
  node["addr"] = addr;
  Json::Value m = Message(true, std::move(node));
  m["_t"] = next_transaction_id();
  send(m);
}

void Protocol::node_info_mapped(const std::set<MappedEndpoint>& added, const std::set<MappedEndpoint>& removed) {
  VN_CHECK_THREAD(on_hub_loop(), "the hub work loop");
  Json::Value addr(Json::objectValue);
  AddMapped(addr, removed, true);
  AddMapped(addr, added, false);
  if (addr.empty()) return;
  Json::Value node(Json::objectValue);
  node["addr"] = addr;
  Json::Value m = Message(true, std::move(node));
  m["_t"] = next_transaction_id();
  send(m);
}

void Protocol::node_info_udp(bool udp) {
  VN_CHECK_THREAD(on_hub_loop(), "the hub work loop");
  Json::Value node(Json::objectValue);
  node["udp"] = udp;
  Json::Value m = Message(true, std::move(node));
  m["_t"] = next_transaction_id();
  send(m);
}

void Protocol::node_info_reach(const std::string& node_id, int mask, bool up) {
  if (mask & (kReachDirect | kReachQuic)) {
    Json::Value node(Json::objectValue);
    if (mask & kReachDirect) node["direct"][node_id] = up;
    if (mask & kReachQuic) node["quic"][node_id] = up;
    Json::Value m = Message(true, std::move(node));
    m["_t"] = next_transaction_id();
    send(m);
  }
  // A request waiting for this node runs now that a direct path is known. While the node is
  // not online the request would only fail again and leave the table, and with it the run
  // that its coming online starts: it keeps waiting for that.
  if (!up || !nodes_.is_online(node_id)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = delayed_.find(node_id);
  if (it == delayed_.end() || !it->second.first || !it->second.second) return;
  uint64_t task = it->second.first;
  auto operation = std::move(it->second.second);
  connector_->Cancel(task);
  delayed_.erase(it);
  queued_.insert(node_id);
  connector_->Post(std::move(operation));
}

}  // namespace kelmark::vn2::hubmodule
