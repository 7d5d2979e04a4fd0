#include "hubmodule/shared/common/Net/Info.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"

namespace tarvik::Net::Info {

// ---- Address ------------------------------------------------------------------------------

Address Address::FromV4(uint32_t networkOrder) {
  Address a;
  a.family = AF_INET;
  std::memcpy(a.bytes.data(), &networkOrder, 4);
  return a;
}

bool Address::FromSockAddr(const sockaddr* sa, Address& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out = FromV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out = Address{};
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    out.scope_id = in6->sin6_scope_id;
    return true;
  }
  return false;
}

bool Address::Parse(const std::string& text, Address& out) {
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    out = a;
    return true;
  }
  std::string host = text;
  std::string zone;
  if (const size_t pct = text.find('%'); pct != std::string::npos) {
    host = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return false;
  }
  if (::inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return false;
  a.family = AF_INET6;
  if (!zone.empty()) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(zone.c_str(), &end, 10);
    if (end != nullptr && *end == 0) {
      a.scope_id = static_cast<uint32_t>(n);
    } else {
      a.scope_id = ::if_nametoindex(zone.c_str());
      if (a.scope_id == 0) return false;
    }
  }
  out = a;
  return true;
}

bool Address::IsUnspecified() const {
  const size_t n = IsV4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

uint32_t Address::V4() const {
  if (!IsV4()) return 0;
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

std::string Address::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return {};
  std::string s = buf;
  if (!IsV4() && scope_id != 0) s += "%" + std::to_string(scope_id);
  return s;
}

// ---- Interface ----------------------------------------------------------------------------

void Interface::AddAddress(const Address& address) {
  if (address.IsUnspecified()) return;
  addresses.insert(address);
  if (address.IsV4() && primary_ipv4 == 0) primary_ipv4 = address.V4();
}

bool operator<(const Interface& a, const Interface& b) {
  return std::tie(a.mac, a.addresses) < std::tie(b.mac, b.addresses);
}

bool operator==(const Interface& a, const Interface& b) { return a.mac == b.mac && a.addresses == b.addresses; }

// ---- Common -------------------------------------------------------------------------------

Common::Common(const Delays& delays) : delays_(delays), loop_(Core::WorkLoop::Create("net:info")) {}

Common::~Common() {
  // Quietly: this may run at process exit.
  if (loop_->IsActive()) loop_->Terminate(true);
}

void Common::Startup() {
  if (loop_->IsActive()) {
    TLOG.Warning("WorkLoop is already working");
    return;
  }
  loop_->Start(1);
  ScheduleUpdate(delays_.startMs);
}

void Common::ScheduleUpdate(uint64_t delayMs) {
  TLOG.Debug("Scheduling Interfaces update");
  loop_->Clear();
  for (uint64_t due : {delayMs, delayMs + delays_.followUp1Ms, delayMs + delays_.followUp2Ms})
    loop_->PostDelayed(due, [this] { RunUpdate(); });
}

void Common::RunUpdate() {
  VN_CHECK_ON_LOOP(*loop_);
  TLOG.Debug("Started updating Interfaces");
  Interfaces fresh;
  if (!Update(fresh)) {
    // Clients keep what they were handed last: an empty set would make them drop every
    // address (and the port mapper every gateway) over a passing platform failure.
    TLOG.Warning("Interfaces update failed, keeping the last set");
    return;
  }
  current_ = std::move(fresh);
  ++updateNumber_;
  TLOG.Debug("Completed updating Interfaces");
  NotifyClients();
}

int Common::AddClient(ClientCallback callback) {
  const int id = static_cast<int>(++idCounter_);
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    auto client = std::make_shared<Client>();
    client->callback = std::move(callback);
    clients_[id] = std::move(client);
  }
  TLOG.Debug("Add NetInfo client #%d", id);
  loop_->Post([this] { NotifyClients(); });
  return id;
}

void Common::RemoveClient(int id) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  TLOG.Debug("Remove NetInfo client #%d", id);
  clients_.erase(id);
}

void Common::NotifyClients() {
  VN_CHECK_ON_LOOP(*loop_);
  std::vector<std::pair<int, std::shared_ptr<Client>>> copy;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (clients_.empty()) {
      TLOG.Warning("No clients to notified");
      return;
    }
    if (updateNumber_ == 0) {
      TLOG.Warning("No Interfaces info yet");
      return;
    }
    copy.assign(clients_.begin(), clients_.end());
  }
  for (auto& [id, client] : copy) {
    if (client->stamp >= updateNumber_) continue;
    TLOG.Debug("Notifying Client #%d", id);
    {
      std::lock_guard<std::mutex> lock(clientsMutex_);
      if (clients_.find(id) == clients_.end()) continue;
    }
    client->stamp = updateNumber_;
    if (client->callback) client->callback(current_);
  }
}

void Common::Shutdown() {
  if (loop_->IsActive()) {
    loop_->Clear();
    loop_->Terminate(false);
  } else {
    TLOG.Warning("WorkLoop was terminated");
  }
}

}  // namespace tarvik::Net::Info
