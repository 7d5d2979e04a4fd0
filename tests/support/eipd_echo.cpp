// A scriptable stand-in for the external-address echo service, for tests:
//   vn_eipd_echo <address> <mode> [port]
// listens on <address>:<port> (default 5002) over UDP and answers every 8-byte request with
// 8 bytes: 0-1 copied, 2-3 the source port it saw (little-endian), 4-7 the source address.
// Modes: "echo" answers as above; "shift" reports the port plus one (a NAT that changed
// it); "silent" answers nothing; "stranger" answers from another socket (port + 1).
// Prints "ready" once listening and "request <address>:<port> <hex bytes>" for every
// request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int BindUdp(const char* address, int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <address> <echo|shift|silent|stranger> [port]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const int port = argc > 3 ? std::atoi(argv[3]) : 5002;
  const int s = BindUdp(argv[1], port);
  const int other = mode == "stranger" ? BindUdp(argv[1], port + 1) : -1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ready\n");
  for (;;) {
    uint8_t in[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    char hex[2 * sizeof in + 1] = {};
    for (ssize_t i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", in[i]);
    std::printf("request %s:%u %s\n", text, ntohs(from.sin_port), hex);
    if (n != 8 || mode == "silent") continue;
    uint16_t seen = ntohs(from.sin_port);
    if (mode == "shift") ++seen;
    uint8_t out[8] = {in[0], in[1], static_cast<uint8_t>(seen & 0xFF), static_cast<uint8_t>(seen >> 8)};
    std::memcpy(out + 4, &from.sin_addr.s_addr, 4);
    ::sendto(other >= 0 ? other : s, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}
