#pragma once
// A STUN server for tests on loopback: a Binding success answer built for a request, and a
// server on 127.0.0.1 that answers every Binding request with the endpoint it came from.
//
// Threads: the server answers on a thread of its own from construction until destruction;
// Endpoint may be called from any thread. It holds one UDP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

// A Binding success answer to the request (its transaction id echoed) carrying
// XOR-MAPPED-ADDRESS for the given IPv4 endpoint.
inline std::vector<uint8_t> BindingAnswer(const std::vector<uint8_t>& request, const sockaddr_in& mapped) {
  // The request's header (cookie and transaction id) with the answer's type and length,
  // then the one attribute: family 1, the port and address xored with the cookie.
  std::vector<uint8_t> m(32);
  std::memcpy(m.data(), request.data(), 20);
  const uint8_t head[4] = {0x01, 0x01, 0x00, 0x0c};
  std::memcpy(m.data(), head, 4);
  const uint16_t port = ntohs(mapped.sin_port) ^ 0x2112;
  const uint8_t attribute[8] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)};
  std::memcpy(m.data() + 20, attribute, 8);
  uint8_t address[4];
  std::memcpy(address, &mapped.sin_addr, 4);
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) m[28 + i] = address[i] ^ cookie[i];
  return m;
}

class LoopbackStun {
 public:
  LoopbackStun() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    worker_ = std::thread([this] { Serve(); });
  }
  ~LoopbackStun() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackStun(const LoopbackStun&) = delete;
  LoopbackStun& operator=(const LoopbackStun&) = delete;

  // "127.0.0.1:<port>"; the port is 0 when the socket could not be bound.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::vector<uint8_t> request(1500);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // A Binding request: type 0x0001, at least the 20-byte header.
      if (n < 20 || request[0] != 0x00 || request[1] != 0x01) continue;
      const auto answer = BindingAnswer(request, from);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace vn::test
