#pragma once
// Real and scripted peers of the NAT-traversal tests: coturn as the STUN server, the echo
// service stand-in (vn_eipd_echo), log files read line by line, and programs run in a
// network namespace (the namespaces themselves: NatLab.h). Paths of the fixture programs
// come from the build (VN_EIPD_ECHO, VN_NATT_PEER).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"

namespace vn::test {

// Lines of a log file that a child writes.
inline std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line starting with prefix, waited for; "" when none came in time.
inline std::string WaitLine(const std::string& path, const std::string& prefix, int ms = 15000) {
  for (int waited = 0; waited <= ms; waited += 20) {
    for (auto& l : LogLines(path))
      if (l.rfind(prefix, 0) == 0) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

inline int CountLines(const std::string& path, const std::string& prefix) {
  int n = 0;
  for (auto& l : LogLines(path))
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

inline sockaddr_in V4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket bound to address:port (0: any port); closed with the object.
struct Udp {
  int fd = -1;
  int port = 0;
  explicit Udp(const std::string& address = "127.0.0.1", int wanted = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = V4(address, wanted);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  void SendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) const {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One datagram within ms; empty when none.
  std::vector<uint8_t> Recv(int ms, sockaddr_in* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> buf(2048);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    if (from) *from = f;
    return buf;
  }
};

// argv prefix that runs a program in a namespace ("" runs it here).
inline std::vector<std::string> InNetns(const std::string& ns, std::vector<std::string> argv) {
  if (ns.empty()) return argv;
  std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// coturn as a STUN-only server, ready once it answered a Binding Request.
class Coturn {
 public:
  bool Start(const std::string& address, int port, const std::string& ns = "") {
    address_ = address;
    port_ = port;
    if (!HaveProgram("/usr/bin/turnserver")) return false;
    const std::string log = (dir_ / "turn.log").string();
    child_.Start(InNetns(ns, {"/usr/bin/turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli",
                              "--listening-ip", address, "--listening-port", std::to_string(port), "--userdb",
                              (dir_ / "turndb").string(), "--pidfile", (dir_ / "turn.pid").string(), "--log-file",
                              "stdout", "--simple-log"}),
                 log);
    if (!ns.empty()) {
      const auto argv = InNetns(ns, {VN_NATT_PEER, "stun", address, std::to_string(port)});
      std::string line;
      for (auto& a : argv) line += a + " ";
      return std::system((line + ">/dev/null 2>&1").c_str()) == 0;
    }
    const std::vector<uint8_t> request = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 100; ++i) {
      Udp u;
      u.SendTo(request, V4(address, port));
      if (!u.Recv(100).empty()) return true;
    }
    return false;
  }
  std::string Endpoint() const { return address_ + ":" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  TempDir dir_;
  Child child_;
  std::string address_;
  int port_ = 0;
};

// The echo service stand-in; Requests() counts the requests it saw.
class EchoService {
 public:
  bool Start(const std::string& address, const std::string& mode, const std::string& ns = "", int port = 5002) {
    log_ = (dir_ / "echo.log").string();
    child_.Start(InNetns(ns, {VN_EIPD_ECHO, address, mode, std::to_string(port)}), log_);
    return !WaitLine(log_, "ready", 10000).empty();
  }
  int Requests() const { return CountLines(log_, "request "); }
  std::string Log() const { return log_; }

 private:
  TempDir dir_;
  Child child_;
  std::string log_;
};

}  // namespace vn::test
