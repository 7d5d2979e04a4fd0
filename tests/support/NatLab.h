#pragma once
// Two private networks, each behind a masquerading NAT, on a shared "public" bridge, all in
// network namespaces of their own (tests/support/nat-topology.sh):
//
//   lanA 10.77.1.2 -- natA 198.18.1.1 --+
//                                       +-- pub (bridge br0; services on 198.18.0.1)
//   lanB 10.77.2.2 -- natB 198.18.2.1 --+
//
// The namespaces carry a prefix of their own (pid and a counter), so parallel tests never
// meet, and nothing is made in the machine's own namespace. They go with the object; ones
// left by a test process that died (a crash, a time-out's kill) are removed by the next lab.
//
// Processes join a namespace through a thread that joined it (InThread: whatever the body
// starts, a child process or a thread, lives there) or an argv prefix (InNetns, NatPeers.h).
//
// Threads: one test thread owns the lab; InThread blocks the caller until the body ended.
#include <functional>
#include <string>

namespace vn::test {

class NatLab {
 public:
  struct Options {
    bool random = false;  // the NATs map ports fully at random (punching fails)
    // natA carries the nftables chains a port-mapping daemon fills (table inet filter:
    // "miniupnpd" jumped to from forward before the drop of new inbound connections,
    // "prerouting_miniupnpd" and "postrouting_miniupnpd" from the NAT hooks); the test runs
    // the daemon there, with kIgdExternal (an address of natA's "wan", routed there from
    // "pub") as its external address.
    bool igd = false;
  };

  NatLab() : NatLab(Options()) {}
  explicit NatLab(Options options);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // Why namespaces cannot be used here ("" when nothing is missing), known without building
  // the lab (a probe namespace is made and removed once per process).
  static std::string Unavailable();
  // Why the lab could not be built ("" when it is up): with nothing missing, a fault.
  const std::string& failure() const { return failure_; }

  // The full name of a namespace of the lab: "lanA", "natA", "pub", "natB", "lanB".
  std::string Ns(const std::string& name) const { return prefix_ + name; }
  // The services' address in "pub", and each private host's address.
  static constexpr const char* kPublic = "198.18.0.1";
  static constexpr const char* kLanA = "10.77.1.2";
  static constexpr const char* kLanB = "10.77.2.2";
  static constexpr const char* kIgdExternal = "11.22.33.1";

  // Runs body on a new thread that joined the namespace, and waits for it. "" when the body
  // ran, else why it could not.
  std::string InThread(const std::string& ns, const std::function<void()>& body) const;
  // Takes the private network's link to its NAT ("A" or "B") down or up again: the private
  // side loses its carrier, keeping addresses and routes, as when a cable is pulled.
  bool SetLink(const std::string& side, bool up) const;
  // Whether the side's NAT forwards UDP ("A" or "B"): cut, every UDP path of that private
  // network dies silently (no ICMP) while its TCP connections go on.
  bool SetUdp(const std::string& side, bool passes) const;

 private:
  std::string prefix_;
  std::string failure_;
  bool built_ = false;
};

}  // namespace vn::test
