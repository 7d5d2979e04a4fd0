#pragma once
// A plain stream-socket descriptor as a tarvik::IO::Socket (kind 0): one end of a
// socketpair, or a TCP connection used without TLS (tests, local pairs). The descriptor is
// switched to non-blocking; Read and Write wait for readiness with poll and are safe for one
// reader and one writer at the same time. Close shuts the descriptor down; the destructor
// closes it.
#include <atomic>
#include <string>

#include "hubmodule/shared/common/IO/Transport.h"

namespace tarvik::IO {

namespace detail {
// Waits (poll) until fd reports one of events, an error or hang-up, at most timeoutMs
// (negative: no limit), in slices so that `closed` is noticed within a second even where a
// shutdown does not wake poll. Returns true when an event arrived, false on time-out or
// when `closed` became true. EINTR is absorbed.
bool WaitFd(int fd, short events, int timeoutMs, const std::atomic<bool>* closed);
}  // namespace detail

class FdSocket : public Socket {
 public:
  // Takes ownership of fd.
  FdSocket(int fd, std::string name);
  ~FdSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsConnected() override { return !closed_.load(); }
  void Close() override;
  int GetKind() override { return 0; }
  void WaitReady(bool write, int timeoutMs) override;
  int GetFd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

Socket::Ptr CreateFdSocket(int fd, const std::string& name);
// A transport over a plain descriptor (ownership taken); side 1 when server, else 2.
Transport::Ptr CreateFdTransport(int fd, const std::string& name, bool server);
// Two connected plain transports over a socketpair: `server` (side 1) and `client` (side 2).
// False when the pair cannot be made.
bool CreateTransportPair(const std::string& serverName, const std::string& clientName, Transport::Ptr& server,
                         Transport::Ptr& client);

}  // namespace tarvik::IO
