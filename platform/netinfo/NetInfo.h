#pragma once
// The Linux layer of the interface monitor and its process-wide instance.
//
// Data: one Interface per non-loopback link, `index` its position in ifindex order, `name`
// the link name, `mac` the link's hardware address; addresses from getifaddrs (IPv6 keeps
// its scope id); the router from the main table's IPv4 default route through the link and
// its hardware address from the neighbour table (entries in a valid state only).
// Changes: a NETLINK_ROUTE socket joined to the IPv4/IPv6 address and IPv4 route groups,
// read on a thread of its own ("net:info:nl"); every message, and a receive-buffer overflow,
// schedules an update after Delays::changeMs. The neighbour group is left out on purpose:
// ARP refreshes would keep pushing the update back.
#include <memory>

#include "hubmodule/shared/common/Net/Info.h"

namespace tarvik::Net::Info {

class Linux : public Common, public std::enable_shared_from_this<Linux> {
 public:
  explicit Linux(const Delays& delays = {});
  ~Linux() override;

  // Opens the change socket, starts its reader and then Common::Startup. A socket that
  // cannot be opened is logged; the schedule still starts (no change notices then).
  void Startup();
  bool Update(Interfaces& set) override;
  // Stops the reader, closes the socket and shuts the work loop down. Any thread but the
  // reader's.
  void Stop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the current interfaces of this network namespace; false when the platform could
// not be read (the set is then left as it was filled so far).
bool ReadInterfaces(Interfaces& set);

// The process-wide monitor, created and started on first call; it runs until the process
// ends.
std::shared_ptr<Common> Instance();
// Calls Instance. The hub module calls it when it starts, on the main thread.
bool Startup();
int AddClient(ClientCallback callback);
void RemoveClient(int id);
// Does nothing: the monitor keeps running until the process ends.
void Shutdown();

}  // namespace tarvik::Net::Info
