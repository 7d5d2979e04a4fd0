/*
 * Builds TLS transports over loopback TCP for both ends of an end-to-end test. A test first gets a
 * listener and its port from ListenLoopback, then pairs ConnectTls with AcceptTls; both turn off
 * send batching and pass their descriptor to Wrap, which makes the transport. ConnectFrom stops at
 * the plain TCP connection.
 */
#include "tests/support/LoopbackTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace vn::e2e {

namespace {

void InitTls() {
  static std::once_flag once;
  // Several threads may make transports at once, yet the SSL setup runs a single time.
  std::call_once(once, [] { tarvik::SSL::Initialize(); });
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Takes over fd: it is closed here when no transport can be made, so callers do not close it after
// a failure. peerNode may be null and is written only on success.
tarvik::IO::Transport::Ptr Wrap(int fd, const std::string& nodeId, bool server, uint64_t* peerNode) {
  InitTls();
  tarvik::SSL::PeerIdentity peer;
  auto t = tarvik::Net::CreateSSLTransport(server ? "e2e:host" : "e2e:viewer", fd, tarvik::SSL::CreateContextEC(nodeId),
                                           server, nullptr, &peer);
  if (!t) {
    ::close(fd);
    return nullptr;
  }
  if (peerNode) *peerNode = peer.nodeId;
  return t;
}

}  // namespace

int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose a free one, which getsockname then reads back for the caller.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

tarvik::IO::Transport::Ptr AcceptTls(int listener, const std::string& nodeId, uint64_t* peerNode, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  // The timeout covers only the wait for a connection, not the TLS setup in Wrap.
  if (::poll(&p, 1, timeoutMs) != 1) return nullptr;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  NoDelay(fd);
  return Wrap(fd, nodeId, true, peerNode);
}

tarvik::IO::Transport::Ptr ConnectTls(uint16_t port, const std::string& nodeId, uint64_t* peerNode) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  NoDelay(fd);
  return Wrap(fd, nodeId, false, peerNode);
}

// Binding before connecting fixes the address the listener sees as the peer, with the source port
// left to the kernel. The caller closes the returned descriptor; -1 also covers a source that is
// not IPv4 text.
int ConnectFrom(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to = Loopback(port);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vn::e2e
