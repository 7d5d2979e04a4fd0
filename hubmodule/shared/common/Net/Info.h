#pragma once
// The interface monitor: the list of this computer's network interfaces (hardware address,
// IPv4 and IPv6 addresses, router), rebuilt a few seconds after start and after every change
// of the network configuration, and handed whole to every registered client.
//
// Common holds what does not depend on the platform: the "net:info" work loop, the update
// schedule, the client table and the notification. A platform layer derives from it and
// fills the set in Update (on Linux: platform/netinfo, which also holds the process-wide
// instance and the free functions Startup, AddClient, RemoveClient and Shutdown).
//
// Threads: Update, NotifyClients and every client callback run on the "net:info" work-loop
// thread; AddClient, RemoveClient and ScheduleUpdate may be called from any thread. The
// client mutex guards only the client table and is never held while a callback runs.
// A Common is owned through a shared pointer. A derived class calls Shutdown (or Stop) in its
// own destructor, so that no update runs into a half-destroyed object.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik::Net::Info {

// An IPv4 or IPv6 address. Ordered by family (IPv4 first), then by value (byte by byte,
// which for IPv4 is its numeric order), then by IPv6 scope id.
struct Address {
  int family = AF_INET;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first 4 bytes, network order
  uint32_t scope_id = 0;            // IPv6 only

  static Address FromV4(uint32_t networkOrder);
  static bool FromSockAddr(const sockaddr* sa, Address& out);
  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0" or "fe80::1%2" (zone as scope id).
  static bool Parse(const std::string& text, Address& out);

  bool IsV4() const { return family == AF_INET; }
  bool IsUnspecified() const;
  uint32_t V4() const;  // network order; 0 for IPv6
  std::string ToString() const;  // numeric text; IPv6 with "%" and the scope id when set

  auto operator<=>(const Address&) const = default;
};
using Addresses = std::set<Address>;

struct Interface {
  int32_t index = 0;
  std::string name;
  std::string mac;
  Addresses addresses;
  uint32_t primary_ipv4 = 0;  // network order; the first IPv4 address added
  uint32_t router_ipv4 = 0;   // network order; 0 when unknown
  std::string router_mac = "00-00-00-00-00-00";

  // Adds an address, skipping the unspecified ones; the first IPv4 one becomes primary_ipv4.
  void AddAddress(const Address& address);
};

// By mac (bytewise), then by the address sets; name, index and router take no part.
bool operator<(const Interface& a, const Interface& b);
bool operator==(const Interface& a, const Interface& b);

using Interfaces = std::set<Interface>;
using ClientCallback = std::function<void(const Interfaces&)>;

struct Client {
  ClientCallback callback;
  uint64_t stamp = 0;  // number of the last update handed to this client; 0 when none yet
};

// Delays of the update schedule in milliseconds: the first update after Startup, the update
// after a change notice, and the two follow-ups after each scheduled update.
struct Delays {
  uint64_t startMs = 3000;
  uint64_t changeMs = 2000;
  uint64_t followUp1Ms = 5000;
  uint64_t followUp2Ms = 15000;
};

class Common {
 public:
  explicit Common(const Delays& delays = {});
  virtual ~Common();
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // Fills the (empty) set; false when the platform could not be read. Runs on "net:info".
  virtual bool Update(Interfaces& set) = 0;
  // Releases the platform objects and stops the work loop.
  virtual void Stop() = 0;

  // Starts the work loop and schedules the first update (Delays::startMs).
  void Startup();
  // Drops every pending update and schedules three: after delayMs, and the follow-ups.
  void ScheduleUpdate(uint64_t delayMs);
  // What a platform change notice does: ScheduleUpdate(Delays::changeMs).
  void ScheduleChangeUpdate() { ScheduleUpdate(delays_.changeMs); }
  // Registers a client (ids from 1, never reused); it gets the current set on the work loop
  // at once when an update has run, else with the first update.
  int AddClient(ClientCallback callback);
  void RemoveClient(int id);  // an unknown id is ignored
  void Shutdown();

  // Work still queued on the loop: scheduled updates (a change notice replaces them with
  // three) and hand-overs to new clients. Any thread.
  size_t QueuedWork() const { return loop_->GetQueuedCount(); }

 protected:
  // Hands the current set to every client that has not had the latest update. "net:info" only.
  void NotifyClients();
  bool IsRunning() const { return loop_->IsActive(); }

 private:
  void RunUpdate();

  const Delays delays_;
  Core::WorkLoop::Ptr loop_;
  // Touched only on the work-loop thread.
  Interfaces current_;
  uint64_t updateNumber_ = 0;  // of the last good update; 0 before the first
  std::mutex clientsMutex_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::atomic<uint32_t> idCounter_{0};
};

}  // namespace tarvik::Net::Info
