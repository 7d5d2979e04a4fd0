/*
 * Wraps the socket work the networking code needs: turning text into addresses and back, setting
 * options on a descriptor, connecting within a deadline and answering on a local liveness port.
 * The functions share no state and work on what the caller passes in. Apart from LaunchMONITHost,
 * which makes its own listener through GetAddrInfoPtr and gives it to a detached thread, none of
 * them opens or closes a socket, so the caller keeps its descriptor even after a failure.
 */
#include "hubmodule/shared/common/Net/Tools.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik::Net::Tools {

bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:80" the "]:" is at index 4, so the host is the 3 characters from index 1, "::1",
    // and the port starts at index 6. Without "]:" the text falls through to the plain split.
    const size_t close = text.find("]:");
    if (close != std::string::npos) {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      return true;
    }
  }
  // An IPv6 address needs its brackets: a bare "fe80::1" would split into host "fe80" and port
  // ":1".
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    port = text;
  }
  return true;
}

AddrInfoPtr GetAddrInfoPtr(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  // A numeric IPv6 address has a colon and a host name has none, so names are resolved to IPv4
  // only.
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    TLOG.Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), rc);
    return nullptr;
  }
  return AddrInfoPtr(res, [](addrinfo* a) { ::freeaddrinfo(a); });
}

bool SetSocketTimeouts(SOCKET s, int ms) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; the microsecond part has to stay below one million.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    TLOG.Error("setsockopt(SO_RCVTIMEO) failed: %d\n", errno);
    return false;
  }
  // When this second option fails, the receive time-out set above stays in force.
  if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    TLOG.Error("setsockopt(SO_SNDTIMEO) failed: %d\n", errno);
    return false;
  }
  return true;
}

bool SetSocketBlocking(SOCKET s, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) < 0) {
    TLOG.Error("Failed to %s non-blocking flags on socket", blocking ? "clear" : "set");
    return false;
  }
  return true;
}

bool SetSocketKeepAlive(int s, long idleMs, long intervalMs) {
  if (s == 0) return false;
  int one = 1;
  int rc = ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  if (rc != 0) {
    TLOG.Error("setsockopt(SOL_SOCKET, SO_KEEPALIVE): %d", rc);
    return false;
  }
  // Whole seconds only: 10000 ms gives 10, but anything under 1000 ms gives 0, which Linux
  // refuses. From here on a failure leaves the system's value in place and the result stays true.
  int idle = static_cast<int>(idleMs / 1000);
  rc = ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (rc != 0) TLOG.Error("setsockopt(IPPROTO_TCP, TCP_KEEPALIVE): %d", rc);
  // With 10 s idle and a 1 s interval, a dead peer is noticed after about 10 + 9 * 1 = 19 s.
  int count = 9;
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  int interval = static_cast<int>(intervalMs / 1000);
  rc = ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  if (rc != 0) TLOG.Error("setsockopt(IPPROTO_TCP, TCP_KEEPINTVL): %d", rc);
  return true;
}

bool SetSocketUserTimeout(int s, unsigned) { return s > 0; }

int ConnectWithTimeout(SOCKET s, const sockaddr* address, socklen_t length, int timeoutMs) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return errno;
  if (::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int err = 0;
  if (::connect(s, address, length) != 0) {
    err = errno;
    // An interrupted connect goes on in the kernel just like one in progress, so both wait for its
    // end instead of calling connect again.
    if (err == EINPROGRESS || err == EINTR) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      // Preset for the case that the loop ends by the deadline; the other exits overwrite it.
      err = ETIMEDOUT;
      for (;;) {
        // Recomputed each round, so that signals cannot stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{s, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) continue;
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // else the reason it failed.
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  ::fcntl(s, F_SETFL, flags);
  return err;
}

bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port) {
  char h[1025];
  char p[32];
  // The numeric flags keep this from asking a name server, which could block.
  const int rc = ::getnameinfo(address, length, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    TLOG.Error("getnameinfo() failed: %s", ::gai_strerror(rc));
    host.clear();
    port.clear();
    return false;
  }
  host = h;
  port = p;
  return true;
}

std::string MacAddressToString(const uint8_t* bytes, size_t count) {
  if (count == 0 || bytes == nullptr) return "00-00-00-00-00-00";
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  return s;
}

bool LaunchMONITHost(const std::string& port) {
  auto ai = GetAddrInfoPtr("127.0.0.1", port);
  if (!ai) {
    TLOG.Error("failed to resolve '127.0.0.1:%s'.", port.c_str());
    return false;
  }
  const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s <= 0) {
    TLOG.Error("socket(): %d", errno);
    return false;
  }
  int one = 1;
  // Set before bind so that a restarted process can take the port at once.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    TLOG.Error("setsockopt(SO_REUSEADDR): %d", errno);
    ::close(s);
    return false;
  }
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) TLOG.Error("setsockopt(SO_REUSEPORT): %d", errno);
  if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
    TLOG.Error("bind(): %d", errno);
    ::close(s);
    return false;
  }
  // The thread below serves one connection at a time, so those arriving meanwhile wait in this
  // queue.
  if (::listen(s, 10) != 0) {
    TLOG.Error("listen(): %d", errno);
    ::close(s);
    return false;
  }
  Core::Semaphore::Handle started = nullptr;
  Core::Semaphore::Create(started);
  // The thread takes over the listening descriptor by value; nothing closes it from here on.
  std::thread([s, started] {
    Core::SetThreadName("monit");
    Core::Semaphore::Post(started);
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) {
        if (errno == EMFILE || errno == ENFILE) Core::Sleep(1);  // do not spin when out of descriptors
        continue;
      }
      // A monitor only needs to see the process answer: hold the connection, then drop it.
      Core::Sleep(2);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }).detach();
  Core::Semaphore::Wait(started);
  Core::Semaphore::Destroy(started);
  return true;
}

}  // namespace tarvik::Net::Tools
