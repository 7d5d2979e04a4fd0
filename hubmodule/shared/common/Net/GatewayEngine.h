#pragma once
// Gateway engines: one object per LAN gateway and protocol (UPnP IGD through miniupnpc,
// NAT-PMP through libnatpmp) that remembers the external IPv4 address the gateway reported
// when it was found, tells whether the gateway still answers, creates or refreshes one TCP
// port mapping and writes the gateway's mapping table into the log. Creating an engine is
// the probe: Create hands out an engine only after the protocol answered.
//
// Threads: every call blocks on network exchanges and runs on the port-mapping worker
// thread; an engine has no lock and is never used by two threads at once. The UPnP device
// search alone runs on a thread of its own ("natt:ssdp") that the worker waits for, unless
// the stop signal is raised. Engines are owned through shared pointers by the gateway
// records.
//
// The clock: the port-mapping service and its engines read the time and sleep through a
// Clock, so that tests can run back-off, lease refresh and expiry in milliseconds.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik::Net::NATT {

// Seconds of the wall clock, and the worker's sleep. Any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual time_t Now() = 0;
  // Waits until `wake` is posted (true, one unit taken) or the clock reaches `until` (false).
  virtual bool WaitUntil(Core::Semaphore::Handle wake, time_t until) = 0;
};
std::shared_ptr<Clock> SystemClock();

// Dotted IPv4 text of an address in network byte order, and back (false when the text is
// not exactly a dotted IPv4 address).
std::string ToDotted(uint32_t networkOrder);
bool ParseDotted(const std::string& text, uint32_t& networkOrder);
// Whether a gateway's external address may be handed to peers: not 0.0.0.0, loopback,
// link-local, multicast or the broadcast address. Private ranges pass (double NAT).
bool IsUsableExternalAddress(uint32_t networkOrder);

// Ends the gateway work of a port-mapping service that is going away, in two steps: at
// quit no new gateway is wanted (EndSearches: searches and probes end, exchanges with found
// gateways, which give the mappings back, go on), and at its end nothing more (Raise).
// Each step, once taken, stays: every wait that watches it ends at once (an eventfd that
// becomes readable). Any thread; the descriptors are watched by the port-mapping worker.
// Shared by the service and the engines it made.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void EndSearches();
  void Raise();  // ends the searches too
  bool SearchesEnded() const { return searchesEnded_.load(); }
  bool Raised() const { return raised_.load(); }
  // Readable once the step is taken; -1 when no eventfd could be made (then only the flags
  // tell).
  int SearchFd() const { return searchFd_; }
  int Fd() const { return fd_; }

 private:
  static void Signal(int fd);

  int searchFd_ = -1;
  int fd_ = -1;
  std::atomic<bool> searchesEnded_{false};
  std::atomic<bool> raised_{false};
};

class GatewayEngine {
 public:
  using Ptr = std::shared_ptr<GatewayEngine>;

  GatewayEngine() = default;
  GatewayEngine(const GatewayEngine&) = delete;
  GatewayEngine& operator=(const GatewayEngine&) = delete;
  virtual ~GatewayEngine() = default;

  virtual const char* Name() const = 0;  // "upnp" or "natpmp"
  // Makes the engine permanently invalid (NAT-PMP also closes its socket).
  virtual void Close() = 0;
  // Whether the gateway answers and still reports external_ip.
  virtual bool CheckStatus() = 0;
  // Creates or refreshes the TCP mapping externalPort -> this computer's localPort. An
  // externalPort of 0 asks for localPort. On return externalPort holds the port mapped (or
  // the last one asked for) and expiry the time the mapping lapses (0: permanent). False
  // when the gateway refuses the mapping or grants it no time.
  virtual bool UpdateMapping(const std::string& description, uint16_t localPort, uint16_t& externalPort, int lease,
                             time_t& expiry) = 0;
  // Writes the gateway's mapping table into the log (UPnP only).
  virtual void ListMappings() = 0;
  // Deletes the mapping of externalPort when the gateway shows it as ours (this computer's
  // address and localPort); true when it was deleted. Used for permanent mappings, which
  // never lapse by themselves, and for every mapping at quit.
  virtual bool RemoveMapping(uint16_t localPort, uint16_t externalPort) = 0;

  bool valid = false;
  uint32_t external_ip = 0;  // network byte order
  std::string local_ip_text;
  std::string gateway_ip_text;
};

class GatewayEngine_upnp {
 public:
  // Discovers the IGD through the local address's interface; an empty pointer when none
  // answered with a usable external address (or `stop` ended the searches meanwhile: the
  // library's search, up to 8 s without a device, then finishes on a thread of its own
  // and its answer is dropped).
  static GatewayEngine::Ptr Create(uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop,
                                   std::shared_ptr<Clock> clock = SystemClock());
};

class GatewayEngine_natpmp {
 public:
  // Asks the gateway for its public address; an empty pointer when it did not answer
  // with a usable one. The probe's wait ends as soon as `stop` ends the searches, every
  // later wait for an answer as soon as it is raised.
  static GatewayEngine::Ptr Create(uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop,
                                   std::shared_ptr<Clock> clock = SystemClock());
};

// The most mapping-table entries ListMappings asks for, so that a gateway with an endless
// table cannot hold the worker.
inline constexpr int kMaxListedMappings = 256;

}  // namespace tarvik::Net::NATT
