/*
 * Builds the list of network interfaces from getifaddrs and two kernel dumps, and watches the
 * kernel for changes that make the list stale. ReadInterfaces collects links and addresses, then
 * adds each link's router from the route and neighbour dumps, joined by ifindex. The Linux class
 * runs a reader thread that only schedules an update when a notice arrives; the data itself is
 * read afresh in Update. Stop must end that thread before its descriptors are closed. The free
 * functions at the end share one instance, started on first use.
 */
#include "platform/netinfo/NetInfo.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/Tools.h"

namespace tarvik::Net::Info {

namespace {

// NLMSG_OK without its comparison of the header's unsigned length with a signed count.
bool MessageFits(const nlmsghdr* nh, int left) {
  // The order matters: nlmsg_len may be read only once a whole header is known to be there, and
  // the cast of left is sound only because left is positive by then.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
         nh->nlmsg_len <= static_cast<unsigned>(left);
}

// Sends one dump request of the given type and family over a short-lived NETLINK_ROUTE
// socket and calls `onMessage` for every answer message. False on any failure.
template <typename Header, typename OnMessage>
bool Dump(uint16_t type, const Header& header, OnMessage onMessage) {
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) {
    TLOG.Error("socket(NETLINK_ROUTE) failed: %d", errno);
    return false;
  }
  // A kernel that stops answering must not hang the work loop.
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nh;
    Header body;
  } request{};
  // The length counts the aligned header plus the body: 16 + 12 = 28 bytes for both rtmsg and
  // ndmsg.
  request.nh.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
  request.nh.nlmsg_type = type;
  request.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The socket carries a single request, so answers are not matched against this number.
  request.nh.nlmsg_seq = 1;
  request.body = header;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s, &request, request.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    TLOG.Error("sendto(netlink, %u) failed: %d", type, errno);
    ::close(s);
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  // Becomes true only at NLMSG_DONE. After a timeout or an error the messages already passed to
  // onMessage stay handled, so a caller must discard what it gathered when Dump returns false.
  bool ok = false;
  for (bool done = false; !done;) {
    // One receive can bring several messages, and a dump can take several receives. The timeout
    // applies to each receive, not to the whole dump.
    const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      TLOG.Error("recv(netlink, %u) failed: %d", type, n < 0 ? errno : 0);
      break;
    }
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buffer.data()); MessageFits(nh, left); nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_type == NLMSG_DONE) {
        ok = true;
        done = true;
        break;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        // The kernel reports the error as a negative errno, so the sign is turned for the log.
        TLOG.Error("netlink dump %u failed: %d", type, -err->error);
        done = true;
        break;
      }
      onMessage(nh);
    }
  }
  ::close(s);
  return ok;
}

// Attributes of one route-family message, by type (the last one of a type wins).
std::map<unsigned short, std::pair<const void*, size_t>> Attributes(rtattr* first, int length) {
  // The pointers lead into the caller's receive buffer and are valid only until the next receive,
  // so the callers copy the values out.
  std::map<unsigned short, std::pair<const void*, size_t>> attrs;
  for (rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
    attrs[a->rta_type] = {RTA_DATA(a), RTA_PAYLOAD(a)};
  return attrs;
}

// The main table's IPv4 default routes: output link -> gateway of the lowest metric.
bool ReadDefaultRouters(std::map<int, uint32_t>& routers) {
  std::map<int, uint32_t> metrics;
  rtmsg query{};
  query.rtm_family = AF_INET;
  return Dump(RTM_GETROUTE, query, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
    // A destination length of 0 is what makes a route the default one. Requiring RTN_UNICAST
    // leaves out blackhole and unreachable routes, which lead to no router.
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    auto attrs = Attributes(RTM_RTA(rt), static_cast<int>(RTM_PAYLOAD(nh)));
    // rtm_table has only 8 bits; a table number above 255 fits only in the RTA_TABLE attribute,
    // which therefore takes precedence.
    uint32_t table = rt->rtm_table;
    if (auto t = attrs.find(RTA_TABLE); t != attrs.end() && t->second.second == 4) std::memcpy(&table, t->second.first, 4);
    if (table != RT_TABLE_MAIN) return;
    auto gw = attrs.find(RTA_GATEWAY);
    auto oif = attrs.find(RTA_OIF);
    // A default route without a gateway, such as one on a point-to-point link, names no router and
    // is skipped.
    if (gw == attrs.end() || gw->second.second != 4 || oif == attrs.end() || oif->second.second != 4) return;
    uint32_t gateway = 0;
    int link = 0;
    // A route without a priority attribute counts as metric 0, the most preferred.
    uint32_t metric = 0;
    std::memcpy(&gateway, gw->second.first, 4);
    std::memcpy(&link, oif->second.first, 4);
    if (auto p = attrs.find(RTA_PRIORITY); p != attrs.end() && p->second.second == 4) std::memcpy(&metric, p->second.first, 4);
    auto known = metrics.find(link);
    // With metrics 600 and then 100 on one link, the second replaces the first; in the other order
    // it is ignored. Equal metrics keep the route seen first.
    if (known == metrics.end() || metric < known->second) {
      metrics[link] = metric;
      routers[link] = gateway;
    }
  });
}

// Neighbour states in which the hardware address is known (the kernel's NUD_VALID).
constexpr uint16_t kValidStates = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// IPv4 neighbours in a valid state: (link, address) -> hardware address text.
bool ReadNeighbours(std::map<std::pair<int, uint32_t>, std::string>& neighbours) {
  ndmsg query{};
  query.ndm_family = AF_INET;
  return Dump(RTM_GETNEIGH, query, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWNEIGH) return;
    auto* nd = static_cast<ndmsg*>(NLMSG_DATA(nh));
    if (nd->ndm_family != AF_INET || (nd->ndm_state & kValidStates) == 0) return;
    // What remains after both headers is attributes: a 76-byte message leaves 76 - 28 = 48 bytes.
    const int length = static_cast<int>(nh->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ndmsg)));
    auto attrs = Attributes(reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg))), length);
    auto dst = attrs.find(NDA_DST);
    auto ll = attrs.find(NDA_LLADDR);
    if (dst == attrs.end() || dst->second.second != 4 || ll == attrs.end() || ll->second.second == 0) return;
    uint32_t address = 0;
    // The address stays in network byte order, as the gateway does in ReadDefaultRouters, so the
    // two compare equal as map keys.
    std::memcpy(&address, dst->second.first, 4);
    neighbours[{nd->ndm_ifindex, address}] =
        Tools::MacAddressToString(static_cast<const uint8_t*>(ll->second.first), ll->second.second);
  });
}

}  // namespace

bool ReadInterfaces(Interfaces& set) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    TLOG.Error("getifaddrs() failed: %d", errno);
    return false;
  }
  // Two passes over the list: the first finds the links and their ifindex from the AF_PACKET
  // entries, the second attaches addresses by name, since address entries carry no ifindex of
  // their own.
  std::map<int, Interface> links;  // by ifindex
  std::map<std::string, int> indexByName;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    Interface& link = links[ll->sll_ifindex];
    link.name = i->ifa_name;
    link.mac = Tools::MacAddressToString(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    indexByName[link.name] = ll->sll_ifindex;
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    Address address;
    if (i->ifa_name == nullptr || (i->ifa_flags & IFF_LOOPBACK) || !Address::FromSockAddr(i->ifa_addr, address)) continue;
    std::string name = i->ifa_name;
    auto found = indexByName.find(name);
    if (found == indexByName.end()) found = indexByName.find(name.substr(0, name.find(':')));  // "eth0:1" labels
    // An address whose link the first pass did not record is dropped, so no interface appears
    // without a name.
    if (found == indexByName.end()) continue;
    links[found->second].AddAddress(address);
  }
  ::freeifaddrs(list);

  std::map<int, uint32_t> routers;
  std::map<std::pair<int, uint32_t>, std::string> neighbours;
  // Both dumps finish before the set is touched, so a failure here adds nothing to it.
  if (!ReadDefaultRouters(routers) || !ReadNeighbours(neighbours)) return false;

  int32_t position = 0;
  for (auto& [ifindex, link] : links) {  // std::map: ifindex order
    // Links with ifindex 2, 5 and 9 get the positions 0, 1 and 2, so a position can shift when a
    // link appears or goes.
    link.index = position++;
    if (auto r = routers.find(ifindex); r != routers.end()) {
      link.router_ipv4 = r->second;
      // The key includes the link because the same gateway address can exist on two links with
      // different hardware behind it.
      if (auto n = neighbours.find({ifindex, r->second}); n != neighbours.end()) link.router_mac = n->second;
    }
    TLOG.Debug("%d: %s", ifindex, link.name.c_str());
    set.insert(link);  // an equal element already there keeps its place
  }
  return true;
}

// ---- Linux --------------------------------------------------------------------------------

struct Linux::Impl {
  // -1 marks a descriptor that is not open, which lets Stop run without a successful Startup.
  int socket = -1;
  int wake = -1;
  std::thread reader;
};

Linux::Linux(const Delays& delays) : Common(delays), impl_(std::make_unique<Impl>()) {}

// The reader uses this object and impl_, and destroying a joinable std::thread ends the process,
// so it has to be joined first.
Linux::~Linux() { Stop(); }

void Linux::Startup() {
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Membership starts at bind, so notices queue in the socket even before the reader first polls.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  if (s < 0) {
    TLOG.Error("Failed to open the netlink socket: %d", errno);
  } else if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    TLOG.Error("Failed to join the netlink groups: %d", errno);
    ::close(s);
  } else {
    impl_->socket = s;
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    impl_->reader = std::thread([this] {
      Core::SetThreadName("net:info:nl");
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        // The wait has no timeout; the eventfd is what lets Stop end it.
        pollfd fds[2] = {{impl_->socket, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          TLOG.Error("poll(netlink) failed: %d", errno);
          return;
        }
        // Checked before the socket, so a stop request wins over notices still queued.
        if (fds[1].revents != 0) return;
        // The content is not parsed, as any notice leads to the same full read. MSG_DONTWAIT
        // returns to poll when nothing is there after all; a blocking receive could not be woken
        // by the eventfd.
        const ssize_t n = ::recv(impl_->socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          TLOG.Debug("Network configuration changed");
          ScheduleChangeUpdate();
        } else if (n < 0 && errno == ENOBUFS) {
          // Notices were lost: whatever they said, an update catches up with it.
          TLOG.Debug("Netlink receive buffer overflowed");
          ScheduleChangeUpdate();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          TLOG.Error("recv(netlink) failed: %d", errno);
          return;
        }
      }
    });
  }
  Common::Startup();
}

bool Linux::Update(Interfaces& set) { return ReadInterfaces(set); }

void Linux::Stop() {
  if (impl_->reader.joinable()) {
    const uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    // The join comes before the closes: a descriptor closed under the reader could be reused by
    // another thread and polled by mistake.
    impl_->reader.join();
  }
  if (impl_->socket >= 0) ::close(impl_->socket);
  if (impl_->wake >= 0) ::close(impl_->wake);
  // Resetting to -1 lets the destructor call Stop again after an explicit one without closing the
  // descriptors twice.
  impl_->socket = impl_->wake = -1;
  if (IsRunning()) Common::Shutdown();
}

// ---- Process-wide instance ----------------------------------------------------------------

std::shared_ptr<Common> Instance() {
  // Initialization of a local static runs once; concurrent first callers wait until the monitor
  // has started.
  static const std::shared_ptr<Common> instance = [] {
    auto monitor = std::make_shared<Linux>();
    monitor->Startup();
    return std::static_pointer_cast<Common>(monitor);
  }();
  return instance;
}

bool Startup() {
  Instance();
  // True even when the change socket could not be opened; that is only logged.
  return true;
}

// Starts the monitor if nothing has called Startup yet, because Instance creates it on demand.
int AddClient(ClientCallback callback) { return Instance()->AddClient(std::move(callback)); }

void RemoveClient(int id) { Instance()->RemoveClient(id); }

void Shutdown() {}

}  // namespace tarvik::Net::Info
