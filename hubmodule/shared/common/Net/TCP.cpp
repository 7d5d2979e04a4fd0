#include "hubmodule/shared/common/Net/TCP.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/Core/WorkerThread.h"
#include "hubmodule/shared/common/Net/Proxy.h"
#include "hubmodule/shared/common/Net/Tools.h"

namespace tarvik::Net {

namespace {

// The options every handed-over socket gets.
void SetStreamOptions(int s) {
  int one = 1;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    TLOG.Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", errno);
  Tools::SetSocketKeepAlive(s, 10000, 1000);
  Tools::SetSocketUserTimeout(s, 10000);
}

// ---- Acceptor -----------------------------------------------------------------------------

// How long the accept thread waits when the process is out of descriptors: accept would
// fail again at once, and the pending connections wait in the backlog meanwhile.
constexpr auto kOutOfDescriptorsWait = std::chrono::milliseconds(100);
// Pending connections the system keeps for the accept thread; refused ones leave at once.
constexpr int kBacklog = 128;

class TCPAcceptorImpl : public TCPAcceptor, public std::enable_shared_from_this<TCPAcceptorImpl> {
 public:
  explicit TCPAcceptorImpl(Admission::Ptr admission) : admission_(std::move(admission)) {}
  ~TCPAcceptorImpl() override { Terminate(); }

  bool Launch(OnAccept onAccept, const std::string& port, const std::string& host, bool reuse) override {
    // The place is held until the callback returns.
    return Launch(
        OnAcceptPlace([onAccept = std::move(onAccept)](int socket, const std::string& peer, Admission::Ticket) {
          if (onAccept) onAccept(socket, peer);
          else ::close(socket);
        }),
        port, host, reuse);
  }

  bool Launch(OnAcceptPlace onAccept, const std::string& port, const std::string& host, bool reuse) override {
    std::lock_guard<std::mutex> lock(launchMutex_);
    if (socket_.load() != 0) TerminateLocked();
    // Each listener's connections keep the callback they were accepted with, so a later
    // Launch cannot replace it under a completion that is still running it.
    onAccept_ = std::make_shared<const OnAcceptPlace>(std::move(onAccept));
    auto ai = Tools::GetAddrInfoPtr(host, port);
    if (!ai) return Fail();
    const std::string name = "accept:" + host + ":" + port;
    const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s <= 0) {
      TLOG.Error("socket() error: %d", errno);
      return Fail();
    }
    socket_.store(s);
    stopping_.store(false);
    int one = 1;
    if (reuse) {
      if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        TLOG.Error("setsockopt(SO_REUSEADDR): %d", errno);
      if (::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        TLOG.Error("setsockopt(SO_REUSEPORT): %d", errno);
    }
    // "::" beside "0.0.0.0" on the same port: the IPv6 listener must not claim IPv4 too.
    if (ai->ai_family == AF_INET6 && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      TLOG.Error("setsockopt(IPV6_V6ONLY): %d", errno);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      TLOG.Error("bind(): %d", errno);
      return Fail();
    }
    if (::listen(s, kBacklog) != 0) {
      TLOG.Error("listen(): %d", errno);
      return Fail();
    }
    Core::Semaphore::Handle started = nullptr;
    Core::Semaphore::Create(started);
    auto self = shared_from_this();
    const auto family = static_cast<uint8_t>(ai->ai_family);
    const socklen_t length = ai->ai_addrlen;
    thread_ = std::thread([self, name, family, length, started, onAccept = onAccept_] {
      Core::Semaphore::Post(started);
      self->Worker(name, family, length, onAccept);
    });
    Core::Semaphore::Wait(started);
    Core::Semaphore::Destroy(started);
    return true;
  }

  void Terminate() override {
    std::lock_guard<std::mutex> lock(launchMutex_);
    TerminateLocked();
  }

  std::string GetBoundPort() override {
    const int s = socket_.load();
    if (s == 0) return {};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    std::string host, port;
    Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&ss), len, host, port);
    return port;
  }

  uint64_t GetResourceRetries() override { return resourceRetries_.load(); }

 private:
  bool Fail() {
    TerminateLocked();
    return false;
  }

  void TerminateLocked() {
    TLOG.Debug("Terminating...");
    const int s = socket_.load();
    if (s != 0) {
      // The accept thread decides to stop by this flag: after shutdown, accept fails with
      // EINVAL, which says nothing about why.
      stopping_.store(true);
      ::shutdown(s, SHUT_RDWR);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      TLOG.Debug("Waiting for thread...");
      thread_.join();
    } else if (thread_.joinable()) {
      thread_.detach();
    }
    // Closed only once the accept thread has left accept: the number cannot be reused under it.
    if (s != 0) {
      socket_.store(0);
      ::close(s);
    }
    TLOG.Debug("Terminated.");
  }

  void Worker(const std::string& name, uint8_t family, socklen_t length,
              const std::shared_ptr<const OnAcceptPlace>& onAccept) {
    Core::SetThreadName(name);
    TLOG.Debug("Thread started");
    std::vector<uint8_t> buffer(length);
    const int s = socket_.load();
    while (!stopping_.load()) {
      std::fill(buffer.begin(), buffer.end(), 0);
      reinterpret_cast<sockaddr*>(buffer.data())->sa_family = family;
      socklen_t len = length;
      const int c = ::accept4(s, reinterpret_cast<sockaddr*>(buffer.data()), &len, SOCK_CLOEXEC);
      if (c > 0) {
        std::string peer = "[0.0.0.0]:0";
        char host[1025];
        char serv[32];
        const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(buffer.data()), len, host, sizeof host, serv,
                                     sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc == 0)
          peer = "[" + std::string(host) + "]:" + serv;
        else
          TLOG.Error("getnameinfo() failed: %s", ::gai_strerror(rc));
        Admission::Ticket ticket = admission_->Admit(SourceOf(reinterpret_cast<sockaddr*>(buffer.data()), len));
        if (!ticket) {
          ::close(c);
          static Core::Logging::LogThrottle throttle(1);
          if (uint64_t held; throttle.Pass(held))
            TLOG.Warning("Connection from '%s' closed: too many handshakes in progress (%llu more closed before)",
                         peer.c_str(), static_cast<unsigned long long>(held));
          continue;
        }
        auto self = shared_from_this();
        try {
          std::thread([self, c, peer, onAccept, ticket = std::move(ticket)]() mutable {
            self->Complete(c, peer, *onAccept, std::move(ticket));
          }).detach();
        } catch (const std::system_error& e) {
          TLOG.Error("Connection from '%s' closed: no thread for it (%s)", peer.c_str(), e.what());
          ::close(c);
        }
        continue;
      }
      const int err = errno;
      if (stopping_.load()) {
        TLOG.Debug("accept() failed: %d; we're terminating", err);
        break;
      }
      if (err == ENOENT || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        static Core::Logging::LogThrottle throttle(1);
        if (uint64_t held; throttle.Pass(held))
          TLOG.Warning("accept() failed: %d; retrying every %lld ms (%llu more failures before)", err,
                       static_cast<long long>(kOutOfDescriptorsWait.count()), static_cast<unsigned long long>(held));
        ++resourceRetries_;
        std::this_thread::sleep_for(kOutOfDescriptorsWait);
        continue;
      }
      // A client that reset before accept (ECONNABORTED), a signal, or a network error
      // that Linux passes on from the new connection: go on with the next one.
      if (err == ECONNABORTED || err == EINTR || err == EPROTO || err == EPERM || err == ENETDOWN ||
          err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
          err == ENETUNREACH || err == ETIMEDOUT) {
        TLOG.Warning("accept() failed: %d; going on", err);
        continue;
      }
      TLOG.Error("accept() failed: %d; we'll break loop", err);
      break;
    }
    TLOG.Debug("Thread stopped");
  }

  void Complete(int socket, const std::string& peer, const OnAcceptPlace& onAccept, Admission::Ticket place) {
    if (socket > 0) {
      TLOG.Info("Connection from '%s'", peer.c_str());
      SetStreamOptions(socket);
    }
    if (onAccept) onAccept(socket, peer, std::move(place));
    else ::close(socket);
  }

  const Admission::Ptr admission_;
  std::mutex launchMutex_;
  std::shared_ptr<const OnAcceptPlace> onAccept_;
  std::thread thread_;
  std::atomic<int> socket_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> resourceRetries_{0};
};

// ---- Connector ----------------------------------------------------------------------------

class TCPConnectorImpl : public TCPConnector, public std::enable_shared_from_this<TCPConnectorImpl> {
 public:
  TCPConnectorImpl(int mode, Proxy proxy) : mode_(mode), proxy_(std::move(proxy)) {}
  ~TCPConnectorImpl() override { Terminate(); }

  bool Connect(const std::string& host, const std::string& port, OnConnect onConnect) override {
    return Connect(Endpoints{{host, port}}, std::move(onConnect));
  }

  bool Connect(const Endpoints& endpoints, OnConnect onConnect) override {
    if (endpoints.empty()) {
      TLOG.Error("Bad arguments: no endpoints");
      return false;
    }
    if (!onConnect) {
      TLOG.Error("Bad arguments: no callback");
      return false;
    }
    auto self = shared_from_this();
    worker_.Start([self, endpoints, onConnect] { self->Worker(endpoints, onConnect); });
    return true;
  }

  // Ends the attempt under way at once: the socket being connected (or in its proxy
  // handshake) is shut down, the endpoints left are skipped and OnConnect runs with 0.
  void Terminate() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      terminating_ = true;
      if (socket_ > 0) ::shutdown(socket_, SHUT_RDWR);
    }
    worker_.Join();
  }

  void SetTimeouts(int connectMs, int proxyMs) override {
    connectTimeoutMs_.store(connectMs);
    proxyTimeoutMs_.store(proxyMs);
  }

 private:
  void Worker(Endpoints endpoints, const OnConnect& onConnect) {
    if (endpoints.empty()) {
      std::fprintf(stderr, "Assertion failed: false == endpoints.empty()\n");
      std::abort();
    }
    std::string address = "[0.0.0.0]:0";
    std::string localPort;
    int socket = 0;
    const bool proxyOn = proxy_.Enabled();
    while (!endpoints.empty() && !Terminating()) {
      const auto [host, port] = endpoints.front();
      endpoints.pop_front();
      address = "[" + host + "]:" + port;
      Core::SetThreadName("c:" + address);
      bool tryProxy = proxyOn && mode_ != 2;
      if (mode_ == 1 || mode_ == 2 || !proxyOn) {
        TLOG.Info("Connecting directly to '%s:%s'...", host.c_str(), port.c_str());
        socket = DoConnect(host, port, localPort);
        const int err = errno;
        if (socket == 0) TLOG.Error("Failed to connect directly to '%s:%s': %d.", host.c_str(), port.c_str(), err);
        tryProxy = socket == 0 && tryProxy;
      }
      if (tryProxy) {
        const std::string& type = proxy_.Type();
        TLOG.Info("Connecting to %s Proxy '%s:%s'...", type.c_str(), proxy_.Host().c_str(), proxy_.Port().c_str());
        socket = DoConnect(proxy_.Host(), proxy_.Port(), localPort);
        const int err = errno;
        if (socket == 0) {
          TLOG.Error("Failed to connect to %s Proxy '%s:%s': %d.", type.c_str(), proxy_.Host().c_str(),
                     proxy_.Port().c_str(), err);
        } else if (!DoConnectViaProxy(socket, host, port)) {
          if (Release(socket)) ::close(socket);
          socket = 0;
          TLOG.Warning("Failed to connect to '%s:%s' via %s Proxy '%s:%s'.", host.c_str(), port.c_str(), type.c_str(),
                       proxy_.Host().c_str(), proxy_.Port().c_str());
        }
      }
      // From here on the socket is the callback's; one shut down by Terminate is no connection.
      if (!Release(socket)) socket = 0;
      if (socket != 0) {
        TLOG.Info("Connected to '%s' from local port %s.", address.c_str(), localPort.c_str());
        break;
      }
      if (!endpoints.empty()) TLOG.Info("Going to retry another ep...");
    }
    if (!localPort.empty()) address += ":" + localPort;
    onConnect(socket, address);
  }

  bool Terminating() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminating_;
  }

  // Makes the socket the one Terminate shuts down; false (the socket closed) once terminating.
  bool Watch(int s) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminating_) {
      ::close(s);
      return false;
    }
    socket_ = s;
    return true;
  }

  // Takes the socket out of Terminate's reach; false (the socket closed) when Terminate came
  // first. Nothing else closes a watched socket, so its number is never reused under it.
  bool Release(int s) {
    if (s == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = 0;
    if (!terminating_) return true;
    ::close(s);
    return false;
  }

  bool DoConnectViaProxy(int socket, const std::string& host, const std::string& port) {
    if (!proxy_.Enabled()) {
      std::fprintf(stderr, "Assertion failed: m_proxy_enabled\n");
      std::abort();
    }
    Proxy p = proxy_;
    p.SetTimeoutMs(proxyTimeoutMs_.load());
    return p.Handshake(socket, host, port);
  }

  int DoConnect(const std::string& host, const std::string& port, std::string& localPort) {
    const std::string text = "[" + host + "]:" + port;
    localPort.clear();
    auto ai = Tools::GetAddrInfoPtr(host, port);
    if (!ai) {
      TLOG.Error("Failed to resolve address of remote peer '%s'", text.c_str());
      return 0;
    }
    const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s <= 0) {
      TLOG.Error("Failed to create socket: %d", errno);
      return 0;
    }
    if (!Watch(s)) {
      errno = ECANCELED;
      return 0;
    }
    const int err = Tools::ConnectWithTimeout(s, ai->ai_addr, ai->ai_addrlen, connectTimeoutMs_.load());
    if (err != 0) {
      if (err == ETIMEDOUT)
        TLOG.Error("Timed out connecting to '%s' using TCP", text.c_str());
      else
        TLOG.Error("Failed to connect to '%s' using TCP: %d", text.c_str(), err);
      if (Release(s)) ::close(s);
      errno = err;
      return 0;
    }
    SetStreamOptions(s);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      TLOG.Error("getsockname() failed: %d", errno);
    } else {
      std::string h;
      Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&ss), len, h, localPort);
    }
    return s;
  }

  const int mode_;
  const Proxy proxy_;
  std::atomic<int> connectTimeoutMs_{kConnectTimeoutMs};
  std::atomic<int> proxyTimeoutMs_{Proxy::kDefaultTimeoutMs};
  std::mutex mutex_;
  bool terminating_ = false;
  int socket_ = 0;  // the socket being connected or in its proxy handshake
  Core::WorkerThread worker_;
};

}  // namespace

TCPAcceptor::Ptr CreateTCPAcceptor(Admission::Ptr admission) {
  return std::make_shared<TCPAcceptorImpl>(admission ? std::move(admission) : CreateAdmission());
}

bool AwaitFirstBytes(int socket, const Admission::Ticket& place, int timeoutMs) {
  // Giving way shuts the descriptor down, which ends the wait at once. The descriptor is
  // the caller's and stays open until Spoke has taken the action back.
  if (place) place->Silent([socket] { ::shutdown(socket, SHUT_RDWR); });
  pollfd p{socket, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  const bool spoke = place ? place->Spoke() : true;
  if (!spoke) return false;
  if (n <= 0) return false;
  // Readable: bytes, or the peer's end (which the handshake then finds); only bytes count.
  char byte;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

TCPConnector::Ptr CreateTCPConnector(int mode) { return std::make_shared<TCPConnectorImpl>(mode, Proxy::Load()); }

}  // namespace tarvik::Net
