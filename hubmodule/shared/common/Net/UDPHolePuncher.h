#pragma once
// UDP hole puncher: opens a UDP path to a peer that may sit behind a NAT. Bind learns the
// public endpoint of a fresh socket from a STUN server; Launch then probes the peer's
// public endpoint (4-byte probe EE DD EE DD, acknowledgement AC AC AC AC) on a worker
// thread named "udp:ph:[host]:port", at most 15 attempts, and hands the socket through
// which the exchange succeeded to the completion. IPv4 only.
// After its acknowledgement an attempt answers the peer's probes until the peer falls quiet
// for 500 ms, for at most 2 s; datagrams from other senders, or not of 4 bytes, are ignored.
//
// Threads: Bind and Launch on the owner's thread (once each, Bind first); Shutdown from
// any thread, also from the completion. The completion runs once, on the worker thread,
// with the socket (blocking mode; the callee owns it) or 0 on failure. The worker keeps
// the puncher alive while it runs.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvik::Net::NATT {

class UDPHolePuncher {
 public:
  using Ptr = std::shared_ptr<UDPHolePuncher>;
  // (socket or 0, "[" host "]:" port)
  using Completion = std::function<void(int socket, const std::string& peer)>;

  // stunServer: "host:port"; an empty host is the default STUN server, an empty port 3478.
  static Ptr Create(const std::string& stunServer);

  UDPHolePuncher() = default;
  UDPHolePuncher(const UDPHolePuncher&) = delete;
  UDPHolePuncher& operator=(const UDPHolePuncher&) = delete;
  virtual ~UDPHolePuncher() = default;

  // Binds the socket and asks the STUN server for its public endpoint (three tries, waiting
  // 500, 1000 and 1500 ms). Only an answer from the server's address and port carrying the
  // request's transaction id counts. True when an IPv4 address and a port were learnt.
  virtual bool Bind(in_addr& publicAddress, uint16_t& publicPort) = 0;
  // Starts the worker and returns once it runs.
  virtual void Launch(const std::string& host, const std::string& port, Completion completion) = 0;
  // Stops the worker (promptly, even mid-attempt), waits for it and closes the socket
  // unless it was handed over. The completion has run (with 0 when nothing was punched)
  // when this returns, unless called from the completion itself.
  virtual void Shutdown() = 0;
  // Waits for the worker; returns at once on the worker thread.
  virtual void Join() = 0;
};

inline constexpr uint32_t kProbeWord = 0xDDEEDDEE;
inline constexpr uint32_t kAckWord = 0xACACACAC;
inline constexpr const char* kDefaultStunHost = "stun.veltrane.net";
inline constexpr const char* kDefaultStunPort = "3478";

}  // namespace tarvik::Net::NATT
