#pragma once
// Admission of accepted connections to their handshake: a listener admits a connection
// before it spends anything on it (a thread, a TLS handshake) and refuses it at once past
// the limits, so that a flood from a few sources can neither grow the process without
// bound nor keep a good peer from its handshake.
//
// At most `total` connections are in progress at once, and at most `perSource` from one
// source (see SourceOf). A connection is in progress from Admit until its ticket is
// released: its holder keeps the ticket until the connection has spoken its handshake.
// Any thread may admit and release; one Admission may serve several listeners (the IPv4
// and IPv6 listeners of one port share their limits). The tickets keep the admission's
// counts alive, so a ticket may outlive the Admission object it came from.
//
// Silent connections give way: while its holder waits for the peer to speak, a place is
// marked silent; when the total is taken, a new connection takes the place of a silent one,
// whose give-way action shuts it down: first those whose peer never spoke, then those that
// spoke before (a TLS handshake costs a flood more than a bare connection), the oldest (by
// admission) first. So connections that stay silent cannot keep a good peer out; a
// source's own share is never exceeded.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvik::Net {

class Admission {
 public:
  using Ptr = std::shared_ptr<Admission>;

  // One place; releasing the last copy of its ticket frees it. Any thread.
  class Place {
   public:
    virtual ~Place() = default;
    // Marks the connection silent until Spoke: it gives way to a new connection when the
    // total is taken. giveWay runs at most once, on the admitting thread and under the
    // admission's lock: it must only shut the connection down (a syscall, or a socket's
    // Close, which takes no lock that is held while admitting). On a place that already
    // gave way it runs at once.
    virtual void Silent(std::function<void()> giveWay) = 0;
    // The peer spoke: the place no longer gives way. False when it already gave way (the
    // connection is then shut down and no longer counted).
    virtual bool Spoke() = 0;
  };
  // Empty when refused.
  using Ticket = std::shared_ptr<Place>;

  struct Limits {
    int total = 32;
    int perSource = 4;
  };

  virtual ~Admission() = default;
  // A ticket for a connection from `source`, or an empty one when the source's share is
  // taken, or the total is and no silent connection can give way.
  virtual Ticket Admit(const std::string& source) = 0;
  // The connections in progress, in all and from one source (those that gave way no longer
  // count).
  virtual int InProgress() = 0;
  virtual int InProgress(const std::string& source) = 0;
  // How many connections gave way to newer ones (since creation).
  virtual uint64_t GaveWay() = 0;
};

Admission::Ptr CreateAdmission(Admission::Limits limits = {});

// How long an admitted connection whose peer speaks first may stay silent: a TCP peer
// before its first bytes, a QUIC peer after its TLS handshake before it opens its stream.
constexpr int kAcceptedFirstBytesTimeoutMs = 3000;

// The source a connection counts against: an IPv4 address as text ("127.0.0.2"), an
// IPv6 address by its /64 prefix (one host commonly holds a whole /64), an IPv4-mapped
// IPv6 address as the IPv4 address. "" for any other family.
std::string SourceOf(const sockaddr* address, socklen_t length);

}  // namespace tarvik::Net
