/*
 * Learns the public IPv4 endpoint of a UDP socket from a STUN server, then opens a path to a peer
 * from that same socket and hands it to a completion callback. Bind comes first and runs on the
 * caller's thread; Launch then starts a worker that uses the socket Bind stored and repeats a
 * probe and acknowledgement exchange. Shutdown interrupts either phase through a stop flag and an
 * eventfd that wakes the polls. The flag is never cleared, so a puncher that was shut down cannot
 * be used again.
 */
#include "hubmodule/shared/common/Net/UDPHolePuncher.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/Net/Stun.h"
#include "hubmodule/shared/common/Net/Tools.h"

namespace tessarn {

using tarvik::Net::NATT::UDPHolePuncher;
namespace NetTools = tarvik::Net::Tools;
namespace Stun = tarvik::Net::NATT::Stun;

namespace {

// How long an attempt that got its acknowledgement goes on answering the peer's probes.
constexpr uint64_t kAnswerProbesMs = 2000;

std::string SpacedHex(const uint8_t* bytes, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) s += Stun::ToHex(bytes + i, 1) + " ";
  return s;
}

// Addresses and ports are compared in network byte order on both sides, so no conversion is
// needed.
bool SameEndpoint(const sockaddr_in& a, const sockaddr* b) {
  if (b == nullptr || b->sa_family != AF_INET) return false;
  const auto* bi = reinterpret_cast<const sockaddr_in*>(b);
  return a.sin_family == AF_INET && a.sin_addr.s_addr == bi->sin_addr.s_addr && a.sin_port == bi->sin_port;
}

// Both peers must agree on the byte order: 0x01020304 is sent as 04 03 02 01 whatever the
// machine's own order.
void PutWord(uint8_t out[4], uint32_t word) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));  // little-endian
}

uint32_t GetWord(const uint8_t in[4]) {
  // Each byte is widened to unsigned before the shift; as an int, a high byte of 128 or more
  // shifted by 24 would run into the sign bit.
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
         (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

// Must be owned by a shared_ptr, because Launch gets the worker's reference through
// weak_from_this. Bind and the worker use the socket at different times, and whoever takes it out
// of the atomic leaves -1 behind, so it is either closed here or handed over, not both.
class UDPHolePuncherImpl : public UDPHolePuncher, public std::enable_shared_from_this<UDPHolePuncherImpl> {
 public:
  explicit UDPHolePuncherImpl(std::string stunServer)
      : stun_server(std::move(stunServer)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // On the worker, Join returns without joining, and destroying a std::thread that is still
  // joinable would end the process; hence the detach.
  ~UDPHolePuncherImpl() override {
    Shutdown();
    // Only the worker itself, dropping the last reference, can still be running here.
    if (worker.joinable()) worker.detach();
    if (wake_ >= 0) ::close(wake_);
  }

  bool Bind(in_addr& publicAddress, uint16_t& publicPort) override {
    // Held for the whole exchange, so that Shutdown can wait for a running Bind by taking the same
    // mutex.
    std::lock_guard<std::mutex> lock(bindMutex_);
    publicAddress.s_addr = 0;
    publicPort = 0;
    std::string host;
    std::string port;
    // Text without a colon counts as the port: "3478" keeps the default host and sets only the
    // port.
    NetTools::SplitHostPort(stun_server, host, port);
    if (host.empty()) host = tarvik::Net::NATT::kDefaultStunHost;
    if (port.empty()) port = tarvik::Net::NATT::kDefaultStunPort;
    // Shutdown sets the flag before it takes the mutex, so a Bind that gets the lock afterwards
    // stops here and leaves no new socket behind.
    if (stop_.load()) return false;

    int s = -1;
    uint16_t localPort = 0;
    const in_addr any{INADDR_ANY};
    if (!tarvik::Net::NATT::Tools::CreateBoundUDPSocket(any, s, localPort)) return false;
    CloseSocket();  // a second Bind replaces the first socket
    socket.store(s);
    TLOG.Debug("local port: %hu", localPort);

    std::string text;
    if (auto ai = NetTools::GetAddrInfoPtr(host, port); ai && ai->ai_family == AF_INET) {
      sockaddr_in server{};
      std::memcpy(&server, ai->ai_addr, sizeof server);
      // UDP may lose a request or its answer, so it is sent up to three times with waits of 500,
      // 1000 and 1500 ms, 3 s in total.
      for (int i = 0; i < 3 && text.empty() && !stop_.load(); ++i) text = AskStun(s, server, (i + 1) * 500);
    }
    if (text.empty()) {
      TLOG.Error("bad response from stun server");
      return false;
    }
    std::string addressText;
    std::string portText;
    NetTools::SplitHostPort(text, addressText, portText);
    in_addr address{};
    // An unreadable address becomes 0, which makes the final test fail.
    if (::inet_pton(AF_INET, addressText.c_str(), &address) != 1) address.s_addr = 0;
    public_address = address;
    publicAddress = address;
    const long p = std::strtol(portText.c_str(), nullptr, 10);
    // The range is checked before the cast, which would otherwise turn 70000 into the plausible
    // port 4464. Text without digits gives 0 and fails as well.
    public_port = (p > 0 && p < 65536) ? static_cast<uint16_t>(p) : 0;
    publicPort = public_port;
    return public_address.s_addr != 0 && public_port != 0;
  }

  // Refused while an earlier worker has not been joined, even if it has finished; the new
  // completion is then dropped without being called.
  void Launch(const std::string& host, const std::string& port, Completion completion) override {
    TLOG.Info("Punching UDP hole to '%s:%s'", host.c_str(), port.c_str());
    if (worker.joinable()) {
      TLOG.Error("Worker already launched");
      return;
    }
    tarvik::Core::Semaphore::Handle started = nullptr;
    tarvik::Core::Semaphore::Create(started);
    std::weak_ptr<UDPHolePuncherImpl> weak = weak_from_this();
    worker = std::thread([weak, started, host, port, completion = std::move(completion)] {
      // The strong reference and the worker id are both set before the post. Launch waits for it,
      // so once it returns the object cannot vanish under the worker and onWorker gives the right
      // answer.
      auto self = weak.lock();  // the puncher lives while the worker runs
      if (self) self->workerId_.store(std::this_thread::get_id());
      tarvik::Core::Semaphore::Post(started);
      if (self) self->Worker(host, port, completion);
    });
    tarvik::Core::Semaphore::Wait(started);
    tarvik::Core::Semaphore::Destroy(started);
  }

  // The order matters: set the flag, wake the polls, wait for Bind and the worker, and only then
  // close the socket, so that neither is still using a descriptor number the system may give out
  // again. Called on the worker, for instance from the completion, it waits for neither.
  void Shutdown() override {
    TLOG.Debug("Terminating...");
    stop_.store(true);
    if (wake_ >= 0) {
      // Nothing reads the eventfd, so it stays readable after this one write and ends later polls
      // at once too.
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (!onWorker()) {  // a running Bind has seen the stop flag and returned
      bindMutex_.lock();
      bindMutex_.unlock();
    }
    Join();
    CloseSocket();
    TLOG.Debug("Terminated.");
  }

  void Join() override {
    if (onWorker()) return;
    // Two threads may not join the same std::thread at once; the second one waits here and then
    // finds it no longer joinable.
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (worker.joinable()) worker.join();
  }

 private:
  bool onWorker() const { return workerId_.load() == std::this_thread::get_id(); }

  // The one place that closes the socket.
  void CloseSocket() {
    const int s = socket.exchange(-1);
    if (s >= 0) ::close(s);
  }

  // Waits up to ms for the socket; false on time-out or when stopped.
  bool WaitReadable(int s, int ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (stop_.load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{s, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      // The wake-up wins over data: once stopped, a datagram that is already waiting is left
      // unread.
      if (r < 0 || fds[1].revents != 0) return false;
      if (r > 0) return (fds[0].revents & POLLIN) != 0;
    }
  }

  // One Binding exchange: sends a request and waits up to ms for the server's answer to it.
  // Datagrams from other senders or for other transactions are logged and skipped.
  std::string AskStun(int s, const sockaddr_in& server, int ms) {
    const auto request = Stun::BuildBindingRequest();
    const ssize_t sent = ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    // A STUN header alone takes 20 bytes, so a shorter send cannot have been a whole request.
    if (sent < 20) return {};
    TLOG.Debug("sent request to stun server: %s", SpacedHex(request.data(), request.size()).c_str());
    // Bytes 4 to 19 hold the magic cookie and the 12-byte transaction id; the answer must carry
    // the same ones.
    const std::string transaction = Stun::ToHex(request.data() + 4, 16);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The deadline covers the whole exchange, so stray datagrams use up the wait instead of
      // renewing it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !WaitReadable(s, static_cast<int>(left))) return {};
      std::vector<uint8_t> reply(1500);
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      // Poll may report a datagram that the kernel then discards, so the read must not block.
      const ssize_t n = ::recvfrom(s, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 1) continue;
      reply.resize(static_cast<size_t>(n));
      TLOG.Debug("response from stun server: %s", SpacedHex(reply.data(), reply.size()).c_str());
      int err = 0;
      const uint32_t cookie = Stun::kMagicCookie;
      const Json::Value message = Stun::ParseMessage(reply, &cookie, err);
      // Whoever can send to this port could otherwise set the public endpoint we announce.
      if (!SameEndpoint(server, reinterpret_cast<sockaddr*>(&from)) || !message.isObject() ||
          message["full_trans_id"].asString() != transaction) {
        TLOG.Debug("ignored a datagram that does not answer the request");
        continue;
      }
      const std::string text = Stun::MappedAddressText(message);
      TLOG.Debug("address from stun server: %s", text.c_str());
      // An empty text counts as no answer, and Bind asks again if it has tries left.
      return text;
    }
  }

  void Worker(const std::string& host, const std::string& port, const Completion& completion) {
    const std::string peer = "[" + host + "]:" + port;
    tarvik::Core::SetThreadName("udp:ph:" + peer);
    TLOG.Debug("Thread started");
    // When nothing comes back, a try waits 500 ms, so 15 of them take about 7.5 s besides
    // resolving.
    for (int n = 1; n <= 15 && !stop_.load(); ++n) {
      TLOG.Debug("Trying UDP with %s:%s (#%d retry)", host.c_str(), port.c_str(), n);
      if (PunchUDPHole(socket.load(), host, port)) {
        TLOG.Info("UDP hole punched with %s:%s at %d retry", host.c_str(), port.c_str(), n);
        // Taking the descriptor out leaves -1, so a later Shutdown or the destructor does not
        // close what the completion now owns.
        const int s = socket.exchange(-1);
        if (completion) completion(s, peer);
        TLOG.Debug("Thread stopped");
        return;
      }
    }
    CloseSocket();
    TLOG.Error("Failed to punch UDP hole to %s:%s", host.c_str(), port.c_str());
    // The socket is already closed here; 0 tells the completion that there is none.
    if (completion) completion(0, peer);
    TLOG.Debug("Thread stopped");
  }

  // One round, which succeeds only on an acknowledgement. Say A probes while B is not ready: the
  // probe may be lost, but it opens A's side. B's probe then gets through, A acknowledges it and
  // returns false, while B succeeds and keeps answering. A's next probe is acknowledged by B, and
  // A succeeds too.
  bool PunchUDPHole(int s, const std::string& host, const std::string& port) {
    auto ai = NetTools::GetAddrInfoPtr(host, port);
    if (!ai || ai->ai_family != AF_INET) {
      TLOG.Error("Canceling probe due to resolving failure.");
      return false;
    }
    sockaddr_in peer{};
    std::memcpy(&peer, ai->ai_addr, sizeof peer);
    const auto* to = reinterpret_cast<const sockaddr*>(&peer);
    uint8_t word[4];
    PutWord(word, tarvik::Net::NATT::kProbeWord);
    if (::sendto(s, word, 4, 0, to, sizeof peer) != 4) return false;
    if (!WaitReadable(s, 500)) return false;
    uint8_t in[4];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(s, in, 4, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // One datagram from another sender uses up this try; the next one probes again.
    if (n < 4 || !SameEndpoint(peer, reinterpret_cast<sockaddr*>(&from))) return false;
    uint8_t ack[4];
    PutWord(ack, tarvik::Net::NATT::kAckWord);
    const uint32_t got = GetWord(in);
    if (got == tarvik::Net::NATT::kProbeWord) ::sendto(s, ack, 4, 0, to, sizeof peer);
    if (got != tarvik::Net::NATT::kAckWord) return false;
    // Acknowledged: keep answering the peer's probes until it has fallen quiet, so that
    // its own attempt in flight succeeds too, but no longer than kAnswerProbesMs: anyone
    // who knows the announced endpoint can send here, and only the peer's own 4-byte words
    // count.
    const uint64_t until = tarvik::Core::GetMonotonicMs() + kAnswerProbesMs;
    for (uint64_t now = tarvik::Core::GetMonotonicMs(); now < until; now = tarvik::Core::GetMonotonicMs()) {
      // Waits for 500 ms of quiet or for what is left: 1700 ms into the 2000, the wait is 300 ms.
      if (!WaitReadable(s, static_cast<int>(std::min<uint64_t>(500, until - now)))) break;
      fromLength = sizeof from;
      // MSG_TRUNC returns the real length, so a 20-byte datagram gives 20 rather than 4 and is
      // skipped.
      const ssize_t got = ::recvfrom(s, in, sizeof in, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got < 0) break;
      if (got != 4 || !SameEndpoint(peer, reinterpret_cast<sockaddr*>(&from))) continue;
      if (GetWord(in) == tarvik::Net::NATT::kProbeWord) ::sendto(s, ack, 4, 0, to, sizeof peer);
    }
    // A stop during the answering phase turns success into failure, so the worker closes the
    // socket instead of handing it over.
    return !stop_.load();
  }

 public:
  // Fields in the order the interface documents them.
  const std::string stun_server;
  in_addr public_address{};
  uint16_t public_port = 0;
  std::atomic<int> socket{-1};
  std::thread worker;

 private:
  std::atomic<bool> stop_{false};
  // Stays -1 if the eventfd could not be made. Poll ignores negative descriptors, so a stop is
  // then noticed only when a wait ends.
  const int wake_;
  // The default id matches no running thread, so onWorker is false before the first Launch.
  std::atomic<std::thread::id> workerId_{};
  std::mutex bindMutex_;
  std::mutex joinMutex_;
};

}  // namespace tessarn

namespace tarvik::Net::NATT {

UDPHolePuncher::Ptr UDPHolePuncher::Create(const std::string& stunServer) {
  return std::make_shared<tessarn::UDPHolePuncherImpl>(stunServer);
}

}  // namespace tarvik::Net::NATT
