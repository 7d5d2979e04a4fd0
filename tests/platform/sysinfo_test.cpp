// The owner of a local TCP connection's other end, as the drive's server checks it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/sysinfo/SysInfo.h"

namespace {

// A connected loopback pair of the given family, closed at the end.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  explicit LoopbackPair(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return;
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

TEST(TcpPeer, BothEndsOfALoopbackConnectionAreThisUsersAndThisProcesss) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    LoopbackPair pair(family);
    if (pair.server < 0) {
      if (family == AF_INET6) continue;  // no IPv6 loopback on this machine
      FAIL() << "no loopback connection";
    }
    for (int end : {pair.server, pair.client}) {
      auto uid = platform::sysinfo::TcpPeerUid(end);
      ASSERT_TRUE(uid.has_value());
      EXPECT_EQ(*uid, ::getuid());
      EXPECT_EQ(platform::sysinfo::TcpPeerProcess(end), ::getpid());
    }
  }
}

TEST(TcpPeer, ASocketWithoutAConnectionOrWhosePeerHasGoneHasNoOwner) {
  LoopbackPair pair(AF_INET);
  ASSERT_GE(pair.server, 0);
  // The listener: no peer at all.
  EXPECT_FALSE(platform::sysinfo::TcpPeerUid(pair.listener).has_value());
  // The client closed: the server's end still has its address, but no established socket
  // answers to it (a listening socket on the same port must not be taken for it either).
  ::close(pair.client);
  pair.client = -1;
  EXPECT_FALSE(platform::sysinfo::TcpPeerUid(pair.server).has_value());
  EXPECT_EQ(platform::sysinfo::TcpPeerProcess(pair.server), -1);
}

}  // namespace
