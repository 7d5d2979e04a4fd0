// The UDP side: sockets opened and registered with the engine, addresses, and datagrams
// sent one by one or as one segmented (GSO) send.
#include "deps/quic/quic_internal.h"

namespace quic::detail {

// Sends length bytes to the path's peer: one datagram, or with segment > 0 datagrams of
// segment bytes each (the last may be shorter) in one call where the kernel segments them
// (UDP GSO), else one by one.
void SendDatagrams(Udp& u, const ngtcp2_path& path, const uint8_t* data, size_t length, size_t segment) {
  if (segment >= length) segment = 0;
  if (segment && gsoUnavailable.load()) {
    for (size_t off = 0; off < length; off += segment)
      SendDatagrams(u, path, data + off, std::min(segment, length - off), 0);
    return;
  }
  msghdr msg{};
  iovec iov{const_cast<uint8_t*>(data), length};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!u.client) {
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  size_t used = 0;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  // Answer from the address the peer sent to (a host may have several).
  if (!u.client && path.local.addr && path.local.addr->sa_family == AF_INET6 && u.bound.ss_family == AF_INET6) {
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    used += CMSG_SPACE(sizeof(in6_pktinfo));
    cm = CMSG_NXTHDR(&msg, cm);
  }
  if (segment) {
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    used += CMSG_SPACE(sizeof(uint16_t));
  }
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  ssize_t r;
  while ((r = ::sendmsg(u.fd, &msg, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) refusedSends.fetch_add(1, std::memory_order_relaxed);
  if (r < 0 && segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    gsoUnavailable.store(true);
    SendDatagrams(u, path, data, length, segment);
  } else if (r < 0 && segment && errno == EMSGSIZE) {  // this batch only: one by one
    for (size_t off = 0; off < length; off += segment)
      SendDatagrams(u, path, data + off, std::min(segment, length - off), 0);
  }
}

void SendDatagram(Conn* c, const ngtcp2_path& path, const uint8_t* data, size_t length) {
  SendDatagrams(*c->udp, path, data, length, 0);
}

bool ToSockaddr(const QUIC_ADDR& a, sockaddr_storage& ss, socklen_t& length) {
  ss = {};
  if (a.si_family == AF_INET) {
    std::memcpy(&ss, &a.Ipv4, sizeof a.Ipv4);
    length = sizeof a.Ipv4;
    return true;
  }
  if (a.si_family == AF_INET6) {
    std::memcpy(&ss, &a.Ipv6, sizeof a.Ipv6);
    length = sizeof a.Ipv6;
    return true;
  }
  return false;
}

std::shared_ptr<Udp> OpenUdp(Engine& e, int family, bool client, QUIC_STATUS& st) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    st = QUIC_STATUS_INTERNAL_ERROR;
    return nullptr;
  }
  auto udp = std::make_shared<Udp>();
  udp->fd = fd;
  udp->client = client;
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;  // coalesced receives where the kernel offers them (split again by ReadUdp)
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  st = QUIC_STATUS_SUCCESS;
  return udp;
}

bool Register(Engine& e, const std::shared_ptr<Udp>& udp) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(udp->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  udp->bound = ss;
  udp->boundLength = len;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = udp->fd;
  if (epoll_ctl(e.ep, EPOLL_CTL_ADD, udp->fd, &ev) != 0) return false;
  e.udps[udp->fd] = udp;
  return true;
}

}  // namespace quic::detail
