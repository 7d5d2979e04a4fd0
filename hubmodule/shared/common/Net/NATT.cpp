#include "hubmodule/shared/common/Net/NATT.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/Settings.h"

namespace tarvik::Net::NATT {

bool MappedEndpoint::operator<(const MappedEndpoint& o) const {
  const uint32_t a = ntohl(address), b = ntohl(o.address);
  if (a != b) return a < b;
  return port < o.port;
}

int EffectiveLease(int setting) {
  if (setting < 0) return 3600;
  if (setting > 0 && setting < 120) return 120;
  return setting;
}

time_t RefreshTime(time_t now, time_t expires) {
  const time_t granted = expires > now ? expires - now : 0;
  return std::max(expires - 30, now + std::max<time_t>(granted / 2, 10));
}

namespace {

using KeySet = std::set<GatewayKey>;

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

// A saved record's members with the types the writer gives them; false otherwise.
bool ReadSavedRecord(const Json::Value& e, int64_t& expireAt, uint16_t& localPort, uint16_t& externalPort,
                     GatewayKey& key) {
  if (!e.isObject()) return false;
  const Json::Value& exp = e["expire_at"];
  const Json::Value& lp = e["local_port"];
  const Json::Value& ep = e["ext_port"];
  const Json::Value& li = e["local_ip"];
  const Json::Value& gi = e["gw_ip"];
  if (!exp.isInt64() || !lp.isUInt() || !ep.isUInt() || !li.isString() || !gi.isString()) return false;
  if (!ParseDotted(li.asString(), key.local) || !ParseDotted(gi.asString(), key.gateway)) return false;
  expireAt = exp.asInt64();
  localPort = static_cast<uint16_t>(lp.asUInt());
  externalPort = static_cast<uint16_t>(ep.asUInt());
  return true;
}

class ServiceImpl : public Service {
 public:
  explicit ServiceImpl(Environment env) : env_(WithStopSignal(std::move(env))) {
    Core::Semaphore::Create(started_);
    Core::Semaphore::Create(wake_);
    Core::Semaphore::Create(released_);
  }
  ~ServiceImpl() override {
    {
      std::lock_guard<std::mutex> lock(workerMutex_);
      stop_ = true;
    }
    // A probe or exchange under way gives up now instead of waiting for its gateway.
    env_.stop->Raise();
    Core::Semaphore::Post(wake_);
    if (thread_.joinable()) thread_.join();
    Core::Semaphore::Destroy(started_);
    Core::Semaphore::Destroy(wake_);
    Core::Semaphore::Destroy(released_);
  }

  int AddPortMapperClient(uint16_t localPort, const std::string& saved, ClientCallback callback) override;
  void RemovePortMapperClient(int id) override;
  bool ReleaseMappings(int boundMs) override;
  void OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces) override;
  void LaunchWorker() override;
  bool HasWork() override;
  std::vector<GatewayStatus> Gateways() override {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return snapshot_;
  }
  bool IsWorkerRunning() override {
    std::lock_guard<std::mutex> lock(workerMutex_);
    return running_;
  }

 private:
  using Clients = std::map<int, std::shared_ptr<Client>>;

  static Environment WithStopSignal(Environment env) {
    if (!env.stop) env.stop = std::make_shared<StopSignal>();
    return env;
  }

  void Worker();
  void EndOnItsOwnLocked();
  bool MaybeDoWork(time_t& wakeAt);
  void DoNotifyClients();
  // Worker-thread helpers.
  void ApplyRemovedClients(std::vector<std::shared_ptr<Client>>& removed, bool release);
  void ApplyInterfaceSet(const KeySet& keys);
  // The client step of one gateway; false when the gateway must wait for a later pass.
  void ClientStep(Gateway& gw, const GatewayKey& key, const Clients& clients, time_t& wakeAt, bool& changed);
  void PublishSnapshot();
  bool OnWorker() const { return std::this_thread::get_id() == workerId_.load(); }

  static void Candidate(time_t& wakeAt, time_t t) {
    if (t <= 0) return;
    if (wakeAt == 0 || t < wakeAt) wakeAt = t;
  }

  const Environment env_;
  std::atomic<int> idCounter_{0};

  // The client lock: the client table.
  std::mutex clientMutex_;
  Clients clients_;
  bool statusCleared_ = false;

  // The state lock: what other threads hand the worker, and what it shows them. Never held
  // during a network exchange.
  std::mutex stateMutex_;
  std::deque<KeySet> queuedSets_;
  std::vector<std::shared_ptr<Client>> removedClients_;
  int releaseRequests_ = 0;  // ReleaseMappings calls the worker has not answered yet
  std::atomic<bool> mappedAny_{false};  // a gateway has mapped a port in this run
  std::vector<GatewayStatus> snapshot_;

  // Owned by the worker thread.
  std::map<GatewayKey, Gateway> gateways_;
  // Leased mappings of removed clients, kept until they lapse or ReleaseMappings deletes
  // them (a re-login registers a new client, so one entry per gateway and port pair).
  struct Retired {
    uint16_t local_port = 0, external_port = 0;
    time_t expires = 0;
  };
  std::map<std::pair<GatewayKey, uint16_t>, Retired> retired_;

  // The worker lock: launching against the worker's decision to end.
  std::mutex workerMutex_;
  std::thread thread_;
  bool running_ = false;
  bool stop_ = false;
  std::atomic<std::thread::id> workerId_{};
  Core::Semaphore::Handle started_ = nullptr;
  Core::Semaphore::Handle wake_ = nullptr;
  Core::Semaphore::Handle released_ = nullptr;  // one unit per answered ReleaseMappings
};

int ServiceImpl::AddPortMapperClient(uint16_t localPort, const std::string& saved, ClientCallback callback) {
  const int id = ++idCounter_;
  auto client = std::make_shared<Client>();
  client->callback = std::move(callback);
  client->local_port = localPort;

  Json::Value list;
  if (saved.size() >= 3) {
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    std::string errors;
    // The reader throws when the text nests deeper than its stack limit: a damaged saved
    // list restores nothing, like any other unreadable one.
    try {
      if (!reader->parse(saved.data(), saved.data() + saved.size(), &list, &errors)) list = Json::Value();
    } catch (const Json::Exception&) {
      list = Json::Value();
    }
  }
  if (list.isArray() && !list.empty()) {
    const time_t now = env_.clock->Now();
    for (const Json::Value& e : list) {
      int64_t expireAt = 0;
      uint16_t port = 0, externalPort = 0;
      GatewayKey key;
      if (!ReadSavedRecord(e, expireAt, port, externalPort, key)) {
        TLOG.Warning("#upnp Skipped malformed port mapping: %s", Compact(e).c_str());
        continue;
      }
      if (expireAt != 0 && now > expireAt) {
        TLOG.Warning("#upnp Skipped expired port mapping: %s", Compact(e).c_str());
        continue;
      }
      if (port != localPort) {
        TLOG.Warning("#upnp Skipped mapping because we're listening on another port %d: %s", localPort,
                     Compact(e).c_str());
        continue;
      }
      if (client->mappings.count(key) != 0) {
        TLOG.Warning("#upnp Skipped mapping because we're already have mapping on that gateway: %s",
                     Compact(e).c_str());
        continue;
      }
      MappingRecord& r = client->mappings[key];
      r.external_port = externalPort;
      r.expires = static_cast<time_t>(expireAt);
      r.refresh = r.expires - 30;
      r.valid = true;
      const Json::Value& ext = e["ext_ip"];
      TLOG.Debug("#upnp Restored external endpoint '%s:%d'", ext.isString() ? ext.asCString() : "",
                 r.external_port);
    }
  }

  bool clearStatus = false;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients_[id] = client;
    clearStatus = !statusCleared_;
    statusCleared_ = true;
  }
  if (clearStatus && !env_.getString(Settings::kUpnpStatus.name).empty()) env_.setString(Settings::kUpnpStatus.name, "");
  TLOG.Debug("#upnp Registered client #%d", id);
  LaunchWorker();
  return id;
}

void ServiceImpl::RemovePortMapperClient(int id) {
  if (id == 0) return;
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      client = it->second;
      clients_.erase(it);
    }
  }
  if (!client) {
    TLOG.Warning("#upnp Client #%d was not registered", id);
    return;
  }
  {
    // The worker deletes its permanent mappings: they would never lapse by themselves.
    std::lock_guard<std::mutex> lock(stateMutex_);
    removedClients_.push_back(client);
  }
  TLOG.Debug("#upnp Unregistered client #%d; knocking to Worker...", id);
  LaunchWorker();
}

bool ServiceImpl::ReleaseMappings(int boundMs) {
  Clients all;
  // Nothing mapped, nothing to give back: a quit does not wait for a gateway still searched for.
  const bool wait = mappedAny_.load();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    all.swap(clients_);
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (auto& [id, client] : all) removedClients_.push_back(client);
    if (wait) ++releaseRequests_;
  }
  TLOG.Debug("#upnp Releasing mappings of %zu clients...", all.size());
  // At quit no new gateway is wanted: a search under way ends now, so the worker reaches the
  // release (exchanges with the gateways found go on).
  env_.stop->EndSearches();
  LaunchWorker();
  if (!wait) return true;
  const bool done = Core::Semaphore::TimedWait(released_, static_cast<uint64_t>(boundMs > 0 ? boundMs : 0));
  if (done) TLOG.Debug("#upnp Mappings released.");
  else TLOG.Warning("#upnp Mappings not released within %d ms", boundMs);
  return done;
}

void ServiceImpl::OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces) {
  KeySet keys;
  for (const auto& i : interfaces)
    if (i.primary_ipv4 != 0 && i.router_ipv4 != 0) keys.insert({i.primary_ipv4, i.router_ipv4});
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The monitor hands the same set over after every update: one waiting copy is enough.
    if (!queuedSets_.empty() && queuedSets_.back() == keys) return;
    queuedSets_.push_back(std::move(keys));
  }
  TLOG.Debug("#upnp network interfaces were changed - we should launch worker");
  LaunchWorker();
}

bool ServiceImpl::HasWork() {
  bool haveClients = false;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    haveClients = !clients_.empty();
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!queuedSets_.empty() || !removedClients_.empty() || releaseRequests_ != 0) return true;
  for (const auto& g : snapshot_) {
    if (g.state == Gateway::Queued || g.state == Gateway::Lost || g.state == Gateway::Removed) return true;
    if (g.state == Gateway::Ok && haveClients) return true;
  }
  return false;
}

void ServiceImpl::LaunchWorker() {
  if (!HasWork()) return;
  bool wake = false, wait = false;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (stop_) return;
    if (running_) {
      TLOG.Debug("#upnp Wake up worker thread");
      wake = true;
    } else {
      TLOG.Debug("#upnp Launching Worker thread...");
      if (thread_.joinable()) thread_.join();  // a worker that ended at a stop
      running_ = true;
      thread_ = std::thread([this] { Worker(); });
      wait = true;
    }
  }
  if (wake) Core::Semaphore::Post(wake_);
  if (wait) {
    Core::Semaphore::Wait(started_);
    TLOG.Debug("#upnp Worker thread was launched.");
  }
}

// The worker ends with nothing left to do (no stop asked; the caller holds the worker lock):
// its thread detaches itself, so no finished thread waits to be joined (a later launch
// starts a new one; the owner's end has nothing to join). Nothing of this object is touched
// once the lock is released.
void ServiceImpl::EndOnItsOwnLocked() {
  running_ = false;
  TLOG.Debug("#upnp Thread stopped");
  thread_.detach();
}

void ServiceImpl::Worker() {
  Core::SetThreadName("natt:mapper");
  workerId_ = std::this_thread::get_id();
  TLOG.Debug("#upnp Thread started");
  Core::Semaphore::Post(started_);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(workerMutex_);
      if (stop_) {
        running_ = false;
        break;
      }
    }
    time_t wakeAt = 0;
    const bool changed = MaybeDoWork(wakeAt);
    bool notify = changed;
    if (!notify) {
      std::lock_guard<std::mutex> lock(clientMutex_);
      for (const auto& [id, c] : clients_) notify = notify || c->notify;
    }
    if (notify) DoNotifyClients();

    const time_t now = env_.clock->Now();
    if (wakeAt == 0) {
      // Nothing timed is left: with no work either (a pass for a removed client, say),
      // end now instead of sleeping until a signal that may never come.
      std::unique_lock<std::mutex> lock(workerMutex_);
      if (stop_) {
        running_ = false;
        break;
      }
      if (!HasWork() && Core::Semaphore::Value(wake_) == 0) {
        TLOG.Debug("#upnp No more clients and no active tasks left. Going down...");
        EndOnItsOwnLocked();
        return;
      }
      lock.unlock();
      TLOG.Debug("#upnp Sleeping until signal...");
      Core::Semaphore::Wait(wake_);
    } else if (wakeAt <= now) {
      TLOG.Debug("#upnp No time to sleep. Keep working...");
      continue;
    } else {
      TLOG.Debug("#upnp Sleeping for %lld seconds...", static_cast<long long>(wakeAt - now));
      env_.clock->WaitUntil(wake_, wakeAt);
    }

    std::unique_lock<std::mutex> lock(workerMutex_);
    if (stop_) {
      running_ = false;
      break;
    }
    if (HasWork() || Core::Semaphore::Value(wake_) > 0) {
      TLOG.Debug("#upnp Woke up. Checking for work...");
      continue;
    }
    TLOG.Debug("#upnp Woke up. No more clients and no active tasks left. Going down...");
    EndOnItsOwnLocked();
    return;
  }
  TLOG.Debug("#upnp Thread stopped");
}

void ServiceImpl::ApplyRemovedClients(std::vector<std::shared_ptr<Client>>& removed, bool release) {
  const time_t now = env_.clock->Now();
  auto remove = [&](const GatewayKey& key, uint16_t localPort, uint16_t externalPort, const char* what) {
    auto it = gateways_.find(key);
    if (it == gateways_.end() || it->second.state != Gateway::Ok || !it->second.engine) return;
    TLOG.Debug("#upnp removing %s mapping %d -> %d from gateway %s", what, externalPort, localPort,
               it->second.ToString().c_str());
    it->second.engine->RemoveMapping(localPort, externalPort);
  };
  for (const auto& client : removed) {
    for (auto& [key, r] : client->mappings) {
      if (!r.valid) continue;
      if (r.expires == 0) {
        // A permanent mapping would never lapse by itself.
        remove(key, client->local_port, r.external_port, "permanent");
        r.valid = false;
      } else if (r.expires > now) {
        retired_[{key, r.external_port}] = {client->local_port, r.external_port, r.expires};
      }
    }
  }
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->second.expires <= now) {
      it = retired_.erase(it);
    } else if (release) {
      remove(it->first.first, it->second.local_port, it->second.external_port, "leased");
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServiceImpl::ApplyInterfaceSet(const KeySet& keys) {
  for (const auto& key : keys) {
    if (gateways_.count(key) != 0) continue;
    auto [it, added] = gateways_.try_emplace(key, env_, key.local, key.gateway);
    TLOG.Debug("#upnp add gateway %s to search queue", it->second.ToString().c_str());
  }
  for (auto& [key, gw] : gateways_) {
    if (keys.count(key) != 0 || gw.state == Gateway::Removed) continue;
    gw.state = Gateway::Removed;
    TLOG.Debug("#upnp remove gateway %s from active set.", gw.ToString().c_str());
  }
}

bool ServiceImpl::MaybeDoWork(time_t& wakeAt) {
  std::deque<KeySet> sets;
  std::vector<std::shared_ptr<Client>> removed;
  int releases = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sets.swap(queuedSets_);
    removed.swap(removedClients_);
    releases = std::exchange(releaseRequests_, 0);
  }
  Clients clients;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients = clients_;
  }
  VN_CHECK_THREAD(OnWorker(), "natt:mapper");
  TLOG.Debug("#upnp Looking for work tasks...");
  ApplyRemovedClients(removed, releases != 0);
  for (int i = 0; i < releases; ++i) Core::Semaphore::Post(released_);
  for (const auto& keys : sets) ApplyInterfaceSet(keys);

  bool changed = false;
  std::vector<GatewayKey> drop;
  for (auto& [key, gw] : gateways_) {
    const std::string name = gw.ToString();
    switch (gw.state) {
      case Gateway::Queued:
        TLOG.Debug("#upnp searching gateway %s ...", name.c_str());
        if (gw.Search()) {
          TLOG.Info("#upnp successfully found gateway %s ...", name.c_str());
          gw.ListMappings();
          ClientStep(gw, key, clients, wakeAt, changed);
        } else {
          TLOG.Debug("#upnp gateway %s not found. skip that entry.", name.c_str());
          gw.state = Gateway::NotFound;
        }
        break;
      case Gateway::Ok:
        ClientStep(gw, key, clients, wakeAt, changed);
        break;
      case Gateway::Lost:
        if (gw.next_check > env_.clock->Now()) {
          Candidate(wakeAt, gw.next_check);
          break;
        }
        TLOG.Debug("#upnp it's time to recheck lost gateway %s", name.c_str());
        if (gw.Recheck()) {
          TLOG.Debug("#upnp successfully re-discovered gateway %s", name.c_str());
          gw.ListMappings();
          ClientStep(gw, key, clients, wakeAt, changed);
        } else if (gw.next_check == 0) {
          TLOG.Info("#upnp gateway %s was lost forever.", name.c_str());
          gw.state = Gateway::Dead;
        } else {
          TLOG.Debug("#upnp gateway %s is lost now but we will try to find it again later.", name.c_str());
          Candidate(wakeAt, gw.next_check);
        }
        break;
      case Gateway::Removed:
        drop.push_back(key);
        ClientStep(gw, key, clients, wakeAt, changed);
        break;
      default:
        break;
    }
  }
  for (const auto& key : drop) gateways_.erase(key);
  PublishSnapshot();
  return changed;
}

void ServiceImpl::ClientStep(Gateway& gw, const GatewayKey& key, const Clients& clients, time_t& wakeAt,
                             bool& changed) {
  const std::string name = gw.ToString();
  const std::string gwText = ToDotted(gw.gateway_address), localText = ToDotted(gw.local_address),
                    extText = ToDotted(gw.external_address);
  for (const auto& [id, client] : clients) {
    TLOG.Debug("#upnp Checking Client #%d against gateway '%s' at local '%s' with external '%s'...", id,
               gwText.c_str(), localText.c_str(), extText.c_str());
    const time_t now = env_.clock->Now();
    auto it = client->mappings.find(key);
    if (it != client->mappings.end()) {
      MappingRecord& r = it->second;
      if (gw.state == Gateway::Removed) {
        TLOG.Debug("#upnp gateway %s is removed - try to remove mapping", name.c_str());
        TLOG.Debug("#upnp mark mappings of removed gateway %s as invalid", name.c_str());
        if (r.valid) {
          r.valid = false;
          changed = true;
        }
        continue;
      }
      if (gw.restart) {
        TLOG.Debug("#upnp refresh mapped port as we (re)start working with that gateway");
      } else if (!r.valid) {
        TLOG.Debug("#upnp mapping is marked as invalid - force to update it now");
      } else if (r.expires == 0) {
        TLOG.Debug("#upnp skip permanent mapping");
        continue;
      } else if (r.expires <= now) {
        TLOG.Debug("#upnp expired mapping: %d -> %d", r.external_port, client->local_port);
      } else if (r.refresh <= now) {
        TLOG.Debug("#upnp mapping is due for renewal, expires in %lld seconds: %d -> %d",
                   static_cast<long long>(r.expires - now), r.external_port, client->local_port);
      } else {
        Candidate(wakeAt, r.refresh);
        continue;
      }
    } else {
      if (gw.state == Gateway::Removed) continue;
      TLOG.Debug("#upnp Found not yet mapped port: %d", client->local_port);
      it = client->mappings.emplace(key, MappingRecord{}).first;
      TLOG.Debug("#upnp Created new client #%d mapping record of port %d via gateway '%s'", id, client->local_port,
                 name.c_str());
    }

    MappingRecord& r = it->second;
    TLOG.Info("#upnp Updating client #%d maping of port %u using gateway '%s'", id, client->local_port, name.c_str());
    bool ok = false;
    if (gw.engine) {
      const std::string description =
          "vn2-hubmodule at " + localText + ":" + std::to_string(client->local_port);
      ok = gw.engine->UpdateMapping(description, client->local_port, r.external_port,
                                    EffectiveLease(env_.getInt(Settings::kUpnpLeaseTime.name, Settings::Default(Settings::kUpnpLeaseTime))), r.expires);
    }
    const time_t mappedAt = env_.clock->Now();
    if (ok && r.expires != 0 && r.expires <= mappedAt) {
      // A lease that has lapsed by the answer (a lifetime of 0) maps nothing.
      TLOG.Warning("#upnp gateway '%s' granted no lease time for port %u", name.c_str(), client->local_port);
      ok = false;
    }
    if (ok) {
      r.valid = true;
      mappedAny_ = true;
      TLOG.Debug("#upnp External port mapped");
      if (r.expires != 0) {
        r.refresh = RefreshTime(mappedAt, r.expires);
        Candidate(wakeAt, r.refresh);
      }
      gw.attempts = 0;
      changed = true;
      continue;
    }
    TLOG.Warning("#upnp Failed to update clients #%d mapping of port %u using gateway '%s'", id, client->local_port,
                 name.c_str());
    if (r.valid) {
      r.valid = false;
      changed = true;
    }
    if (!gw.CheckStatus()) {
      TLOG.Debug("#upnp gateway %s is lost, will try to recheck it later.", name.c_str());
      TLOG.Debug("#upnp have to stop the work with gateway %s for now.", name.c_str());
      Candidate(wakeAt, gw.next_check);
      break;
    }
    ++gw.attempts;
    if (gw.attempts > 2) {
      TLOG.Debug("#upnp gateway %s seems ok but we're unable to map port after %d attempts. sorry", name.c_str(),
                 gw.attempts);
      gw.state = Gateway::Dead;
      break;
    }
    TLOG.Debug("#upnp gateway %s seems ok, try to remap port again later.", name.c_str());
    r.expires = env_.clock->Now() + 60;
    Candidate(wakeAt, r.expires);
  }
  gw.restart = false;
  gw.ListMappings();
}

void ServiceImpl::DoNotifyClients() {
  VN_CHECK_THREAD(OnWorker(), "natt:mapper");
  TLOG.Debug("#upnp Notifying clients with list of external endpoints...");
  Clients clients;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    clients = clients_;
  }
  for (const auto& [id, client] : clients) {
    client->notify = false;
    MappedEndpoints endpoints;
    Json::Value list(Json::arrayValue);
    for (const auto& [key, r] : client->mappings) {
      if (!r.valid) continue;
      auto it = gateways_.find(key);
      if (it == gateways_.end()) {
        TLOG.Warning("#upnp Client has mapping with unknown gateway: '%s' via '%s'", ToDotted(key.gateway).c_str(),
                     ToDotted(key.local).c_str());
        continue;
      }
      // A record restored before its gateway was found has no external address yet:
      // 0.0.0.0 is no endpoint for peers.
      if (it->second.external_address == 0) continue;
      endpoints.insert({it->second.external_address, r.external_port});
      Json::Value o(Json::objectValue);
      o["expire_at"] = static_cast<Json::UInt>(static_cast<uint32_t>(r.expires));
      o["ext_ip"] = ToDotted(it->second.external_address);
      o["ext_port"] = r.external_port;
      o["gw_ip"] = ToDotted(key.gateway);
      o["local_ip"] = ToDotted(key.local);
      o["local_port"] = client->local_port;
      list.append(o);
    }
    if (endpoints.empty()) {
      TLOG.Debug("#upnp Client #%d has no mapped external endpoints", id);
      // A client that had endpoints is told once that it has none left, so that it stops
      // publishing dead ones.
      if (!client->announced) continue;
    } else {
      TLOG.Debug("#upnp Notifying Client #%d about %lu mapped external endpoints", id,
                 static_cast<unsigned long>(endpoints.size()));
    }
    {
      std::lock_guard<std::mutex> lock(clientMutex_);
      if (clients_.count(id) == 0) continue;
    }
    client->announced = !endpoints.empty();
    if (client->callback) client->callback(endpoints, Compact(list));
  }
  TLOG.Debug("#upnp Clients were notified.");
}

void ServiceImpl::PublishSnapshot() {
  std::vector<GatewayStatus> s;
  s.reserve(gateways_.size());
  for (const auto& [key, gw] : gateways_)
    s.push_back({key, gw.state, gw.engine ? gw.engine->Name() : "", gw.external_address, gw.next_check, gw.attempts});
  std::lock_guard<std::mutex> lock(stateMutex_);
  snapshot_ = std::move(s);
}

}  // namespace

Service::Ptr Service::Create(Environment env) { return std::make_shared<ServiceImpl>(std::move(env)); }

}  // namespace tarvik::Net::NATT
