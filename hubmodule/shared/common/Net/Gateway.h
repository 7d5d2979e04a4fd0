#pragma once
// Gateway records: one per pair of a local IPv4 address and the router behind it, with the
// gateway's state, its engine once one was found, the external address the engine reported
// and the timers and counters of the state machine (search, quick health check, re-check of
// a lost gateway with back-off).
//
// Threads: every operation runs on the port-mapping worker thread, which owns the gateway
// table and its records. A record is a move-only value; destroying it closes its engine.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "hubmodule/shared/common/Net/GatewayEngine.h"

namespace tarvik::Net::NATT {

// What the port-mapping service and its records rely on outside themselves: the clock,
// the settings (current user's scope) and the engine probes. Tests replace each of them.
struct Environment {
  std::shared_ptr<Clock> clock;
  std::function<int(const char* key, int def)> getInt;
  std::function<std::string(const char* key)> getString;
  std::function<void(const char* key, const std::string& value)> setString;
  // The engine probes; `stop` is the service's stop signal, which ends a probe (at quit) and
  // every later exchange of its engine (at the service's end) early.
  using CreateEngine =
      std::function<GatewayEngine::Ptr(uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop)>;
  CreateEngine createUpnp;
  CreateEngine createNatPmp;
  // Raised when the service that uses this environment ends; the service makes one when it
  // is empty.
  std::shared_ptr<StopSignal> stop;

  // The system clock, tarvik::Config and the real engines.
  static Environment System();
};

// (local address, gateway address), both in network byte order; ordered by the local
// address, then the gateway address, each as a number in host byte order.
struct GatewayKey {
  uint32_t local = 0;
  uint32_t gateway = 0;
  bool operator<(const GatewayKey& o) const;
  bool operator==(const GatewayKey& o) const = default;
};

class Gateway {
 public:
  enum State { Queued = 1, NotFound = 2, Ok = 3, Lost = 4, Dead = 5, Removed = 6 };
  static const char* StatusText(int state);  // "?", "X", "OK", "lost", "dead", "-"

  Gateway(const Environment& env, uint32_t localAddress, uint32_t gatewayAddress);
  Gateway(Gateway&&) = default;
  Gateway& operator=(Gateway&&) = delete;
  ~Gateway();

  // Looks for an engine by "upnp_flags" (bit 0 UPnP first, bit 1 NAT-PMP); true when one
  // was found and set. Nothing is tried once the environment's stop signal ended the
  // searches.
  bool Search();
  // Takes the engine into use (closing the old one): Ok, restart, counters cleared.
  void SetEngine(GatewayEngine::Ptr newEngine);
  // Quick health check of an Ok gateway; a failing one becomes Lost (or Dead when
  // "upnp_rechecks" is 0).
  bool CheckStatus();
  // One re-check attempt of a Lost gateway: fast check of the engine, else a new search;
  // failing ones back off 2, 4 ... 60 s and give up after "upnp_rechecks" attempts.
  bool Recheck();
  // Writes the engine's mapping table into the log when Ok.
  void ListMappings();
  // "192.168.1.1 (local IP: 192.168.1.20)"; "???" while an address is 0.
  std::string ToString();

  uint32_t local_address = 0;
  uint32_t gateway_address = 0;
  uint32_t external_address = 0;
  int state = Queued;
  GatewayEngine::Ptr engine;
  bool restart = true;
  time_t next_check = 0;
  int attempts = 0;
  std::string text;

 private:
  bool TryProtocol(bool wanted, const char* protocol, const Environment::CreateEngine& create);

  const Environment* env_;
};

}  // namespace tarvik::Net::NATT
