#pragma once
// Admission of accepted connections to their handshake: a listener admits a connection
// before it spends anything on it (a thread, a TLS handshake) and refuses it at once past
// the limits, so that a flood from a few sources can neither grow the process without
// bound nor keep a good peer from its handshake.
//
// At most `total` connections are in progress at once, and at most `perSource` from one
// source (see SourceOf). A connection is in progress from Admit until its ticket is
// released. Any thread may admit and release; one Admission may serve several listeners
// (the IPv4 and IPv6 listeners of one port share their limits). The tickets keep the
// admission's counts alive, so a ticket may outlive the Admission object it came from.
#include <sys/socket.h>

#include <memory>
#include <string>

namespace tarvik::Net {

class Admission {
 public:
  using Ptr = std::shared_ptr<Admission>;
  // Holds one place; releasing the last copy frees it. Empty when refused.
  using Ticket = std::shared_ptr<void>;

  struct Limits {
    int total = 32;
    int perSource = 4;
  };

  virtual ~Admission() = default;
  // A ticket for a connection from `source`, or an empty one when the total or the
  // source's share is taken.
  virtual Ticket Admit(const std::string& source) = 0;
  // The connections in progress, in all and from one source.
  virtual int InProgress() = 0;
  virtual int InProgress(const std::string& source) = 0;
};

Admission::Ptr CreateAdmission(Admission::Limits limits = {});

// The source a connection counts against: an IPv4 address as text ("127.0.0.2"), an
// IPv6 address by its /64 prefix (one host commonly holds a whole /64), an IPv4-mapped
// IPv6 address as the IPv4 address. "" for any other family.
std::string SourceOf(const sockaddr* address, socklen_t length);

}  // namespace tarvik::Net
