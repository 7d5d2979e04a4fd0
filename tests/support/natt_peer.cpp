// A NAT-traversal peer for tests that run it inside a network namespace (ip netns exec):
//   vn_natt_peer probe <local address> <echo service host>
//     prints "state <external address> <is_public> <nat_t_possible>" after
//     LocalInterfaceState, then calls it again and prints "again <same object 0|1>".
//   vn_natt_peer stun <address> <port>
//     exits 0 once the STUN server there answered a Binding Request (10 s at most).
//   vn_natt_peer punch <stun host:port>
//     binds a hole puncher and prints "bound <address> <port> <ok 0|1>", reads
//     "<peer host> <peer port>" from standard input, launches, prints
//     "done <socket> <peer>" from the completion, and with a socket sends
//     "hello from <address>" to the peer, then prints "got <text>" for the first datagram
//     that is not a 4-byte probe or acknowledgement (waiting at most 20 s).
// The settings live in $VN_CONFIG_HOME, which the caller points at a folder of its own.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Net/Stun.h"
#include "hubmodule/shared/common/Net/UDPHolePuncher.h"
#include "hubmodule/shared/common/Platform.h"

namespace {

std::string Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

int Probe(const std::string& local, const std::string& echoHost) {
  const char* home = std::getenv("VN_CONFIG_HOME");
  if (home == nullptr || *home == 0) {
    std::fprintf(stderr, "VN_CONFIG_HOME must name a folder of the test's own\n");
    return 2;
  }
  tarvik::Config::SetString("eipd_host", echoHost, tarvik::Platform::IsRoot());
  in_addr address{};
  if (::inet_pton(AF_INET, local.c_str(), &address) != 1) return 2;
  const auto& state = tarvik::Net::NATT::LocalInterfaceState(address);
  std::printf("state %s %d %d\n", Text(state.external_address).c_str(), state.is_public, state.nat_t_possible);
  const auto& again = tarvik::Net::NATT::LocalInterfaceState(address);
  std::printf("again %d\n", &again == &state);
  return 0;
}

int Punch(const std::string& stun) {
  auto puncher = tarvik::Net::NATT::UDPHolePuncher::Create(stun);
  in_addr publicAddress{};
  uint16_t publicPort = 0;
  const bool ok = puncher->Bind(publicAddress, publicPort);
  std::printf("bound %s %u %d\n", Text(publicAddress).c_str(), publicPort, ok);
  std::string host;
  std::string port;
  if (!(std::cin >> host >> port)) return 2;
  std::mutex mutex;
  std::condition_variable done;
  int socket = -1;
  puncher->Launch(host, port, [&](int s, const std::string& peer) {
    std::printf("done %d %s\n", s, peer.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    socket = s;
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return socket != -1; });
  }
  puncher->Shutdown();
  if (socket <= 0) return 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &peer.sin_addr);
  const std::string hello = "hello from " + Text(publicAddress);
  // Sent again every second until an answer came: the other side may still be draining
  // (which swallows what arrives and ends only after 500 ms without a datagram).
  for (int waited = 0; waited < 20000;) {
    ::sendto(socket, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      waited += 1000;
      continue;
    }
    char buf[256];
    const ssize_t n = ::recv(socket, buf, sizeof buf, 0);
    if (n > 4) {
      std::printf("got %.*s\n", static_cast<int>(n), buf);
      // Let the other side see ours too before leaving.
      for (int i = 0; i < 3; ++i) {
        ::sendto(socket, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        ::usleep(700000);
      }
      ::close(socket);
      return 0;
    }
  }
  ::close(socket);
  return 1;
}

int StunReady(const std::string& address, int port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) return 2;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto request = tarvik::Net::NATT::Stun::BuildBindingRequest();
  for (int i = 0; i < 100; ++i) {
    ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "probe" && argc == 4) return Probe(argv[2], argv[3]);
  if (command == "punch" && argc == 3) return Punch(argv[2]);
  if (command == "stun" && argc == 4) return StunReady(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s probe <local> <echo host> | punch <stun host:port>\n", argv[0]);
  return 2;
}
