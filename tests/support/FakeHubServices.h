/*
 * Registration methods store callbacks and log their arguments; delivery methods copy the
 * callbacks under m_ and call them after releasing it. A client may therefore register, remove
 * itself or query this object from inside its callback without a deadlock. Info and mapper clients
 * draw ids from one counter, so the shared removal log stays unambiguous. USB clients get no id
 * and stay registered for the life of the object.
 */
#pragma once
// The hub module's network-environment services as fakes driven by the test: interface
// monitor, port mapper, NAT probe results and USB notices. The test calls Interfaces,
// Mappings and Devices to deliver what the real services would report, on the calling
// thread, to the clients registered at that moment. Hand it to the hub module when the test
// makes it.
//
// Threads: any; every member locks.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hubmodule/hub/Services.h"

namespace vn::test {

namespace hubfake {
using namespace kelmark::vn2::hubmodule;

inline uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}
inline NetAddress Addr(const char* text, uint32_t scope = 0) {
  NetAddress a;
  NetAddress::Parse(text, a);
  // A scope passed along with an IPv4 address is dropped.
  if (!a.IsV4()) a.scope_id = scope;
  return a;
}
inline NetInterface Interface(const std::string& mac, std::set<NetAddress> addresses, const char* router = nullptr,
                              const std::string& router_mac = "00-00-00-00-00-00") {
  NetInterface i;
  i.mac = mac;
  for (const auto& a : addresses) i.AddAddress(a);
  // A null router gives 0 here, while router_mac is stored as given either way.
  i.router_ipv4 = router ? V4(router) : 0;
  i.router_mac = router_mac;
  return i;
}
}  // namespace hubfake

class FakeHubServices : public kelmark::vn2::hubmodule::Services {
 public:
  using NetInterfaces = kelmark::vn2::hubmodule::NetInterfaces;
  using MappedEndpoint = kelmark::vn2::hubmodule::MappedEndpoint;
  using NatState = kelmark::vn2::hubmodule::NatState;
  using DeviceMap = kelmark::vn2::hubmodule::DeviceMap;
  using InfoCallback = std::function<void(const NetInterfaces&)>;
  using MapperCallback = std::function<void(const std::set<MappedEndpoint>&, const std::string&)>;

  void InfoStartup() override {}
  void InfoShutdown() override {}
  int AddInfoClient(InfoCallback callback) override {
    std::lock_guard<std::mutex> lock(m_);
    // Incremented before use, so ids start at 1 and 0 is never handed out. An info client followed
    // by a mapper client get 1 and 2.
    info_[++ids_] = std::move(callback);
    return ids_;
  }
  void RemoveInfoClient(int id) override {
    std::lock_guard<std::mutex> lock(m_);
    info_.erase(id);
    // Logged even when the id was unknown or already removed, so Removed() lists requests in call
    // order rather than successful removals.
    removed_.push_back(id);
  }
  int AddPortMapperClient(uint16_t port, const std::string& saved, MapperCallback callback) override {
    std::lock_guard<std::mutex> lock(m_);
    mapper_[++ids_] = std::move(callback);
    // Ports and saved texts are appended together and stay after removal, so the same index in
    // both lists belongs to the same registration.
    mapper_ports_.push_back(port);
    saved_.push_back(saved);
    return ids_;
  }
  void RemovePortMapperClient(int id) override {
    std::lock_guard<std::mutex> lock(m_);
    mapper_.erase(id);
    removed_.push_back(id);
  }
  // Counts the call and nothing more: the interfaces are not kept, and no mapper client is called
  // until the test uses Mappings.
  void OnNetworkInterfacesUpdated(const NetInterfaces& interfaces) override {
    std::lock_guard<std::mutex> lock(m_);
    ++mapper_updates_;
  }
  void ReleaseMappings(int) override {
    std::lock_guard<std::mutex> lock(m_);
    ++releases_;
  }
  NatState LocalInterfaceState(uint32_t address) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = nat_.find(address);
    // An address the test never set gets a default-constructed state; the lookup adds no entry.
    return it == nat_.end() ? NatState{} : it->second;
  }
  void AddUsbClient(std::function<void(const DeviceMap&)> callback) override {
    std::lock_guard<std::mutex> lock(m_);
    usb_.push_back(std::move(callback));
  }

  // ---- driven by the test ----
  void SetNat(const char* address, NatState state) {
    std::lock_guard<std::mutex> lock(m_);
    // The key is in network byte order, so LocalInterfaceState finds it just for an address passed
    // in that order. A second call for the same address replaces the state.
    nat_[hubfake::V4(address)] = state;
  }
  void Interfaces(const NetInterfaces& interfaces) {
    // Works on a snapshot: a client removed by an earlier callback of this round is still called,
    // and one added during it waits for the next delivery. What a callback captures must therefore
    // stay valid until the round ends.
    for (auto& cb : Copy(info_)) cb(interfaces);
  }
  void Mappings(const std::set<MappedEndpoint>& endpoints, const std::string& text) {
    for (auto& cb : Copy(mapper_)) cb(endpoints, text);
  }
  void Devices(const DeviceMap& devices) {
    // Copy takes maps keyed by id and usb_ is a vector, so the snapshot is made by hand. The inner
    // block ends the lock before the first callback runs.
    std::vector<std::function<void(const DeviceMap&)>> copy;
    {
      std::lock_guard<std::mutex> lock(m_);
      copy = usb_;
    }
    for (auto& cb : copy) cb(devices);
  }
  size_t InfoClients() {
    std::lock_guard<std::mutex> lock(m_);
    return info_.size();
  }
  size_t MapperClients() {
    std::lock_guard<std::mutex> lock(m_);
    return mapper_.size();
  }
  std::vector<uint16_t> MapperPorts() {
    std::lock_guard<std::mutex> lock(m_);
    return mapper_ports_;
  }
  std::vector<std::string> SavedMappings() {
    std::lock_guard<std::mutex> lock(m_);
    return saved_;
  }
  std::vector<int> Removed() {
    std::lock_guard<std::mutex> lock(m_);
    return removed_;
  }
  int Releases() {
    std::lock_guard<std::mutex> lock(m_);
    return releases_;
  }
  int MapperUpdates() {
    std::lock_guard<std::mutex> lock(m_);
    return mapper_updates_;
  }

 private:
  // Takes the map by reference so that its contents are first read under the lock; callers must
  // not hold m_, which is not recursive. Ids only rise and the map is sorted by them, so callbacks
  // come out in order of registration.
  template <class F>
  std::vector<F> Copy(const std::map<int, F>& from) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<F> out;
    for (auto& [id, f] : from) out.push_back(f);
    return out;
  }

  std::mutex m_;
  int ids_ = 0;
  std::map<int, InfoCallback> info_;
  std::map<int, MapperCallback> mapper_;
  // Delivered to in the order they were added.
  std::vector<std::function<void(const DeviceMap&)>> usb_;
  std::map<uint32_t, NatState> nat_;
  std::vector<uint16_t> mapper_ports_;
  std::vector<std::string> saved_;
  std::vector<int> removed_;
  int mapper_updates_ = 0;
  int releases_ = 0;
};

}  // namespace vn::test
