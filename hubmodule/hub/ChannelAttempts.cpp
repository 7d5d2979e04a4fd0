// Outgoing channel attempts (direct TLS over TCP, the relay tunnel, direct QUIC, QUIC over a
// hole-punched UDP path) and the address probes of the node directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/Net/Tools.h"
#include "hubmodule/shared/common/Platform.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace kelmark::vn2::hubmodule {

using Lock = std::lock_guard<std::mutex>;

namespace {

// Opens outgoing channels and reports those that fail. connect_tcp and connect_quic record the
// channel, then attempt_tcp and attempt_quic walk the address list by index: a failing callback
// starts the attempt for the next index, and QUIC that runs out of addresses starts over as TCP.
// start_udp and connect_udp reach the peer over a punched UDP path in two steps. The state in s_
// is shared under s_->mutex, and a record missing from s_->channels ends the address walk.
// interrupt sets stopping and unblocks running work; stop calls it first and then joins the
// workers.
constexpr long kQuicTimeoutMs = 20000;
// Passed to Connect on the punched path alone, where regular traffic keeps the NAT mapping from
// expiring; the direct attempts and the QUIC probe pass 0 in its place.
constexpr long kNattKeepAliveMs = 1000;
// Together with kProbeRoundMs this bounds the wait for a probe's TCP connect: 149 rounds of 100
// ms, about 14.9 s. The short round is also how soon a teardown is noticed.
constexpr int kProbeRounds = 149;
constexpr int kProbeRoundMs = 100;
constexpr int kJoinTimeoutMs = 15000;

// Whether a peer certificate names the node (a node id of 0 names nobody).
bool Names(const tarvik::SSL::PeerIdentity& id, const std::string& node) {
  // The ids are compared as decimal text, so certificate id 7 matches "7" but not "07".
  return id.nodeId != 0 && std::to_string(id.nodeId) == node;
}

// Moves exactly size bytes or fails. A stream may split them: asked for 10, recv can give 4 and
// then 6, and done goes 4, 10. A partial transfer is not reported back, so after false the stream
// position is unknown and the socket is of no further use.
bool ExactIo(int socket, uint8_t* data, size_t size, bool write) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write ? ::send(socket, data + done, size - done, MSG_NOSIGNAL)
                            : ::recv(socket, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero from recv is the peer's orderly close. A socket time-out arrives here too, as -1 with
    // EAGAIN, which is what bounds the relay exchange in join_tunnel.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes an attempt out of the ones stop joins when its callback returns: the worker ends
// right after, on its own.
template <class Connector>
class AttemptEnd {
 public:
  AttemptEnd(std::mutex& mutex, std::set<std::shared_ptr<Connector>>& attempts, std::weak_ptr<Connector> attempt)
      : mutex_(mutex), attempts_(attempts), attempt_(std::move(attempt)) {}
  // Runs after the callback has started the next attempt, so at each moment stop finds the old
  // attempt, the new one or both in the set. Erasing does nothing when stop has already swapped
  // the attempt out.
  ~AttemptEnd() {
    Lock lock(mutex_);
    if (auto a = attempt_.lock()) attempts_.erase(a);
  }
  AttemptEnd(const AttemptEnd&) = delete;
  AttemptEnd& operator=(const AttemptEnd&) = delete;

 private:
  std::mutex& mutex_;
  std::set<std::shared_ptr<Connector>>& attempts_;
  // Weak because the callback is held by its own connector: a shared pointer captured there would
  // make a cycle and keep the connector alive.
  std::weak_ptr<Connector> attempt_;
};

}  // namespace

// ---- direct TLS and tunnel ----

bool Connections::connect_tcp(const std::string& chid, const std::string& peer_nid,
                              const std::string& tunnel_id, const std::vector<std::string>& addresses,
                              const std::string& tid) {
  {
    Lock lock(s_->mutex);
    // The empty list is tested first, so a request without addresses leaves no channel record
    // behind. An empty tunnel_id is what makes the channel a direct one, here and in attempt_tcp.
    if (addresses.empty() || !s_->add_channel(chid, peer_nid, tunnel_id, tunnel_id.empty() ? "direct" : "tunnel", tid))
      return false;
  }
  return attempt_tcp(chid, peer_nid, tunnel_id, addresses, 0, tid, 1);
}

// Returns true once an attempt is running or the failure has been reported, and false when nothing
// was started or reported, which leaves the report to the caller. With three addresses where index
// 0 is malformed and 1 and 2 fail to connect, the loop skips 0, the callback of 1 calls with next
// 2, and the callback of 2 calls with next 3, which passes the loop and reports.
bool Connections::attempt_tcp(std::string chid, std::string peer, std::string tunnel,
                              std::vector<std::string> list, size_t next, std::string tid, int mode) {
  for (; next < list.size(); ++next) {
    auto connector = tarvik::Net::CreateTCPConnector(mode);
    if (!connector) return false;
    {
      Lock lock(s_->mutex);
      // Checked again for each address, since a stop or the removal of the channel can come
      // between two attempts. The lock is released before the acknowledgement goes out.
      if (s_->stopping || !s_->channels.count(chid)) return false;
    }
    const std::string address = list[next];
    // Sent before the address is parsed, so a malformed direct address is acknowledged as well.
    // Tunnel attempts send no such acknowledgement.
    if (tunnel.empty()) replies_.chan_tcp_ack(tid, chid, address);
    std::string host, port;
    if (!wire::SplitAddress(address, host, port)) {
      // The hub's address lists may be long: each line holds the address's head only.
      static tarvik::Core::Logging::LogThrottle throttle;
      if (uint64_t held; throttle.Pass(held))
        TLOG.Warning("channel %.64s: address '%.64s' (%zu bytes) is not host and port (%llu more not logged)",
                     chid.c_str(), address.c_str(), address.size(), static_cast<unsigned long long>(held));
      // Later attempts use mode 2, whether the walk goes on here or from the callback; only the
      // first address tried gets mode 1.
      mode = 2;
      continue;  // a failed attempt: the next address
    }
    // The broker's stop joins the worker, so the callback never outlives the broker.
    std::weak_ptr<tarvik::Net::TCPConnector> attempt = connector;
    // Runs on the connector's worker. Each path that returns early has either handed the channel
    // over or found its record gone; the others fall through to the next address.
    auto on_connect = [this, attempt, chid, peer, tunnel, list, next, tid](int socket, const std::string& text) {
      const AttemptEnd end(s_->mutex, s_->tcp_attempts, attempt);
      if (socket > 0) {
        if (tunnel.empty()) {
          auto context = tarvik::SSL::CreateContextEC("");
          tarvik::SSL::PeerIdentity identity;
          tarvik::IO::Transport::Ptr transport;
          // The TLS set-up blocks, so the socket is watched for its duration. It is unwatched
          // before any close, the order that interrupt relies on when it shuts sockets down by
          // number.
          if (context && s_->watch(socket)) {
            transport = tarvik::Net::CreateSSLTransport(text, socket, context, false, nullptr, &identity);
            s_->unwatch(socket);
          }
          // Without a transport the socket still belongs to this callback and is closed here. Once
          // there is one, it is ended through Terminate and the number is not touched again.
          if (!transport) {
            ::close(socket);
          } else if (!Names(identity, peer)) {
            // Someone else answers at this address: not the channel's peer.
            TLOG.Warning("channel %s: %s is node %llu, not %s", chid.c_str(), text.c_str(),
                         static_cast<unsigned long long>(identity.nodeId), peer.c_str());
            transport->Terminate();
          } else if (handshake(chid, transport, std::make_shared<tarvik::SSL::Context>(context))) {
            return;
          } else {
            transport->Terminate();
          }
        } else if (join_tunnel(chid, socket, text)) {
          return;
        }
      }
      {
        Lock lock(s_->mutex);
        if (!s_->channels.count(chid)) return;  // stopped meanwhile: nothing to report
      }
      // False means that nothing was started and nothing reported, so the failure is reported
      // here; on true a report would be a second one.
      if (!attempt_tcp(chid, peer, tunnel, list, next + 1, tid, 2)) report_channel(chid, nullptr);
    };
    // Started under the lock, so a stop either refuses it or finds it among the attempts.
    Lock lock(s_->mutex);
    if (s_->stopping) return false;
    // The callback locks this same mutex, which is not recursive, so Connect must run it on
    // another thread. As the lock is held until after the insert, AttemptEnd cannot try to erase
    // the attempt before it is in the set.
    if (!connector->Connect(host, port, on_connect)) return false;
    s_->tcp_attempts.insert(connector);
    return true;
  }
  // Every address failed.
  report_channel(chid, nullptr);
  // True although no attempt is running: the failure has just been reported, and false would make
  // the callback report it again.
  return true;
}

// Asks the relay to join this socket with the peer's, then runs TLS and the channel handshake
// through it. It takes over the socket: on each failure it closes the socket or terminates the
// transport itself, so attempt_tcp only moves on to the next address.
bool Connections::join_tunnel(const std::string& chid, int socket, const std::string& address) {
  const std::string own = nodes_.own_node_id();
  std::string peer;
  {
    Lock lock(s_->mutex);
    // The peer is copied because the lock cannot be held through the blocking exchange below. A
    // channel already removed leaves it empty, and the join is given up before a byte is sent.
    if (auto it = s_->channels.find(chid); it != s_->channels.end()) peer = it->second->peer;
  }
  std::array<uint8_t, wire::kJoinSize> join{};
  if (own.empty() || peer.empty() || !wire::RelayJoin(own, peer, chid, join) || !s_->watch(socket)) {
    ::close(socket);
    return false;
  }
  // The relay must answer in bounded time; the TLS layer sets its own time-outs after.
  tarvik::Net::Tools::SetSocketBlocking(socket, true);
  // The limit holds for each send or recv, not for the exchange as a whole. It is taken off again
  // with 0 once the reply has been accepted.
  tarvik::Net::Tools::SetSocketTimeouts(socket, kJoinTimeoutMs);
  std::array<uint8_t, wire::kJoinSize> answer{};
  wire::RelayReply reply;
  if (!ExactIo(socket, join.data(), join.size(), true) || !ExactIo(socket, answer.data(), answer.size(), false) ||
      !wire::ParseRelayReply(answer.data(), answer.size(), reply) || reply.status != 0) {
    TLOG.Warning("channel %s: relay %s refused the join (status %u)", chid.c_str(), address.c_str(),
                 unsigned(reply.status));
    s_->unwatch(socket);
    ::close(socket);
    return false;
  }
  tarvik::Net::Tools::SetSocketTimeouts(socket, 0);
  // The relay hands out the TLS roles: role 0 makes this end the server, which presents a
  // certificate for its own node id; any other role makes it the client, with an empty name.
  const bool server = reply.role == 0;
  auto context = tarvik::SSL::CreateContextEC(server ? own : "");
  tarvik::SSL::PeerIdentity identity;
  const std::string name = reply.name.empty() ? address : reply.name;
  auto transport = context ? tarvik::Net::CreateSSLTransport(name, socket, context, server, nullptr, &identity) : nullptr;
  s_->unwatch(socket);
  if (!transport) {
    ::close(socket);
    return false;
  }
  // The TLS client sees the server's node certificate; the server learns the client's node
  // from its handshake message.
  if ((!server && !Names(identity, peer)) ||
      !handshake(chid, transport, std::make_shared<tarvik::SSL::Context>(context))) {
    transport->Terminate();
    return false;
  }
  return true;
}

// ---- direct QUIC ----

bool Connections::connect_quic(const std::string& chid, const std::string& peer_nid,
                               const std::string& tunnel_id, const std::vector<std::string>& addresses,
                               const std::string& tid) {
  {
    Lock lock(s_->mutex);
    if (addresses.empty() ||
        !s_->add_channel(chid, peer_nid, tunnel_id, tunnel_id.empty() ? "direct-quic" : "tunnel", tid))
      return false;
  }
  // A tunnel request never tries QUIC and goes straight to TCP. False from attempt_quic means that
  // it started nothing, so the same list is walked again from index 0 over TCP.
  if (tunnel_id.empty() && tarvik::Platform::IsQuicEnabled() && attempt_quic(chid, peer_nid, addresses, 0, tid))
    return true;
  if (!restart_as_tcp(chid)) return false;
  return attempt_tcp(chid, peer_nid, tunnel_id, addresses, 0, tid, 1);
}

// Puts a new record under the same id, keeping only peer, tunnel and tid, so nothing else the QUIC
// attempt stored in the old one carries over. A channel removed meanwhile is not brought back:
// false tells the caller to start nothing.
bool Connections::restart_as_tcp(const std::string& chid) {
  Lock lock(s_->mutex);
  auto it = s_->channels.find(chid);
  if (s_->stopping || it == s_->channels.end()) return false;
  auto fresh = std::make_shared<Channel>();
  fresh->id = chid;
  fresh->peer = it->second->peer;
  fresh->tunnel = it->second->tunnel;
  fresh->type = fresh->tunnel.empty() ? "direct" : "tunnel";
  fresh->tid = it->second->tid;
  it->second = std::move(fresh);
  return true;
}

// Keeps the same contract as attempt_tcp, except that running out of addresses leads to fall_back
// instead of a report. A false return has not called fall_back; the caller has to see to TCP
// itself.
bool Connections::attempt_quic(std::string chid, std::string peer, std::vector<std::string> all, size_t next,
                               std::string tid) {
  // Falls back to TCP over the whole list once QUIC is out of addresses.
  auto fall_back = [this, chid, peer, all, tid] {
    // When restart_as_tcp refuses, the channel is gone or the broker is stopping, and nothing is
    // reported.
    if (restart_as_tcp(chid) && !attempt_tcp(chid, peer, "", all, 0, tid, 1)) report_channel(chid, nullptr);
  };
  for (; next < all.size(); ++next) {
    auto connector = tarvik::Net::CreateQuicConnector();
    if (!connector) return false;
    {
      Lock lock(s_->mutex);
      if (s_->stopping || !s_->channels.count(chid)) return false;
    }
    const std::string address = all[next];
    replies_.chan_tcp_ack(tid, chid, address);
    std::string host, port;
    if (!wire::SplitAddress(address, host, port)) continue;
    std::weak_ptr<tarvik::Net::QuicConnector> attempt = connector;
    // The result tells the connector who owns the handles: true once a transport has taken them,
    // even if the channel then failed, and false while they are still the connector's.
    auto on_connect = [this, attempt, chid, peer, all, next, tid, fall_back](HQUIC connection, HQUIC stream,
                                                                              const std::string& endpoint) {
      const AttemptEnd end(s_->mutex, s_->quic_attempts, attempt);
      if (connection && stream) {
        tarvik::SSL::PeerIdentity identity;
        auto transport = tarvik::Net::CreateQuicTransport(endpoint, connection, stream, false, &identity);
        if (transport) {
          // The transport owns both handles from here on.
          if (Names(identity, peer) && handshake(chid, transport, nullptr)) return true;
          if (!Names(identity, peer))
            TLOG.Warning("channel %s: %s is node %llu, not %s", chid.c_str(), endpoint.c_str(),
                         static_cast<unsigned long long>(identity.nodeId), peer.c_str());
          transport->Terminate();
          // The rejected transport is terminated first, then the walk goes on. The result stays
          // true because the handles went with that transport.
          next_quic(chid, peer, all, next + 1, tid, fall_back);
          return true;
        }
      }
      next_quic(chid, peer, all, next + 1, tid, fall_back);
      return false;
    };
    Lock lock(s_->mutex);
    if (s_->stopping || !connector->Connect(host, port, on_connect, 0, kQuicTimeoutMs)) return false;
    s_->quic_attempts.insert(connector);
    return true;
  }
  fall_back();
  return true;
}

// Moves on after a failed attempt and makes sure that TCP gets its turn. With two addresses, the
// failure of index 1 arrives with next 2 and falls back at once; an attempt that cannot be started
// does the same.
void Connections::next_quic(const std::string& chid, const std::string& peer,
                            const std::vector<std::string>& all, size_t next, const std::string& tid,
                            const std::function<void()>& fall_back) {
  {
    Lock lock(s_->mutex);
    if (!s_->channels.count(chid)) return;
  }
  if (next >= all.size() || !attempt_quic(chid, peer, all, next, tid)) fall_back();
}

// ---- NAT traversal ----

bool Connections::start_udp(const std::string& chid, const std::string& peer_nid, const std::string& tid) {
  auto& protocol = replies_;
  protocol.chan_udp_start_result(tid, "ack", chid, "");
  const std::string stun = tarvik::Settings::Get(tarvik::Settings::kStunAddr);
  tarvik::Net::NATT::UDPHolePuncher::Ptr puncher;
  {
    Lock lock(s_->mutex);
    if (!s_->add_channel(chid, peer_nid, "", "natt-quic", tid)) return false;
    puncher = tarvik::Net::NATT::UDPHolePuncher::Create(stun);
    if (!puncher) {
      // The channel was added a few lines above, so it is taken out again; otherwise a refused
      // start would leave a record with no puncher entry.
      s_->channels.erase(chid);
      return false;
    }
    s_->udp[chid].puncher = puncher;
  }
  // A puncher without a public endpoint can punch nothing: its socket and event descriptor
  // go. The record stays, so the hub's "chan_udp" for it is answered as the channel's failure.
  auto let_go = [this, chid](const tarvik::Net::NATT::UDPHolePuncher::Ptr& p) {
    {
      Lock lock(s_->mutex);
      // The entry may have been swapped out by interrupt or hold another puncher by now, so only
      // this very puncher is dropped from it. Shutdown then runs outside the lock.
      if (auto u = s_->udp.find(chid); u != s_->udp.end() && u->second.puncher == p) u->second.puncher.reset();
    }
    p->Shutdown();
  };
  // The public endpoint is asked of the STUN server on a worker of its own: the hub's loop
  // goes on meanwhile, and the start is answered from there.
  const auto gate = s_->gate;
  // The gate is captured beside this because the task may run late: the pass is taken from the
  // gate first, and members are used only if it is granted.
  const bool posted = s_->stun->Post([this, gate, chid, tid, puncher, let_go]() mutable {
    CallGate::Pass pass(*gate);
    if (!pass) return;
    in_addr address{};
    uint16_t port = 0;
    char text[INET_ADDRSTRLEN] = {};
    // An address or port of zero counts as a failure like a failed Bind, since the peer could not
    // send to such an endpoint.
    if (!puncher->Bind(address, port) || !inet_ntop(AF_INET, &address, text, sizeof text) || address.s_addr == 0 ||
        port == 0) {
      let_go(puncher);
      puncher.reset();  // this task's copy is the last: the descriptors close before the answer
      replies_.chan_udp_start_result(tid, "hub/udp_error", chid, "");
      return;
    }
    replies_.chan_udp_start_result(tid, "ok", chid, std::string(text) + ":" + std::to_string(port));
  });
  if (!posted) let_go(puncher);
  return posted;
}

// Second step: punches towards the peer's endpoint, then runs QUIC over the opened port. False
// means that the channel or its udp record does not exist; every other failure returns true and
// goes out through report_channel.
bool Connections::connect_udp(const std::string& chid, const std::string& address) {
  auto acceptor = tarvik::Net::CreateQuicAcceptor();
  auto connector = tarvik::Net::CreateQuicConnector();
  tarvik::Net::NATT::UDPHolePuncher::Ptr puncher;
  std::string peer;
  {
    Lock lock(s_->mutex);
    auto c = s_->channels.find(chid);
    if (c == s_->channels.end()) {
      TLOG.Error("%s", "no channel");
      return false;
    }
    auto u = s_->udp.find(chid);
    if (u == s_->udp.end()) {
      TLOG.Error("%s", "no channel or udp socket");
      return false;
    }
    puncher = u->second.puncher;
    if (puncher) {
      // Both ends of QUIC are stored before it is known which will be used, so that interrupt can
      // terminate either one while the punching still runs.
      u->second.acceptor = acceptor;
      u->second.connector = connector;
    }
    peer = c->second->peer;
  }
  if (!puncher) {
    // Its start learnt no public endpoint and freed the socket: nothing can be punched.
    report_channel(chid, nullptr);
    return true;
  }
  std::string host, port;
  if (!wire::SplitAddress(address, host, port)) {
    // Nothing can follow from an address that names no endpoint: the channel fails now.
    TLOG.Warning("channel %.64s: peer endpoint '%.64s' (%zu bytes) is not host and port", chid.c_str(),
                 address.c_str(), address.size());
    report_channel(chid, nullptr);
    return true;
  }
  const auto gate = s_->gate;
  puncher->Launch(host, port, [this, gate, chid, peer, host, port, acceptor, connector](int socket, const std::string&) {
    CallGate::Pass pass(*gate);
    if (!pass) {
      // No transport exists yet, so a socket that arrives after the gate closed has no owner but
      // this callback and must be closed here.
      if (socket > 0) ::close(socket);
      return;
    }
    if (socket <= 0) {
      report_channel(chid, nullptr);
      return;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    std::string local_host, local_port;
    // The local port has to be read before the close below. The NAT mapping belongs to that port,
    // and QUIC can bind it only once the punching socket has let it go.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      tarvik::Net::Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), length, local_host, local_port);
    ::close(socket);
    const std::string own = nodes_.own_node_id();
    // Both peers compare the same two texts, so for different ids exactly one becomes the client.
    // The order is that of text, not of numbers: "10" sorts before "9", so node 10 dials and node
    // 9 listens.
    if (own <= peer) {
      // The lower id (as text) is the QUIC client, over the punched local port.
      if (connector) connector->SetLocalEndpoint(local_host, local_port);
      const bool started = connector && connector->Connect(
          host, port,
          [this, gate, chid, peer](HQUIC connection, HQUIC stream, const std::string&) {
            CallGate::Pass pass(*gate);
            if (!pass) return false;
            if (!connection || !stream) {
              report_channel(chid, nullptr);
              return false;
            }
            tarvik::SSL::PeerIdentity identity;
            auto transport = tarvik::Net::CreateQuicTransport("udp-p2p", connection, stream, false, &identity);
            if (!transport) {
              report_channel(chid, nullptr);
              return false;
            }
            // From here the transport owns the handles, so a wrong node or a failed handshake
            // terminates it, reports the failure and still returns true.
            if (!Names(identity, peer) || !handshake(chid, transport, nullptr)) {
              transport->Terminate();
              report_channel(chid, nullptr);
            }
            return true;
          },
          kNattKeepAliveMs, kQuicTimeoutMs);
      if (!started) report_channel(chid, nullptr);
      return;
    }
    auto context = tarvik::SSL::CreateContextEC(own);
    // Without a known local port there is nothing to listen on: the peer dials the punched port,
    // and another one would not be reached through the mapping.
    const bool listening =
        !local_port.empty() && context && acceptor &&
        acceptor->Launch(
            context,
            [this, gate](HQUIC connection, HQUIC stream, const std::string& endpoint) {
              CallGate::Pass pass(*gate);
              if (!pass) return false;
              auto transport = tarvik::Net::CreateQuicTransport(endpoint, connection, stream, true);
              if (!transport) return false;
              // The handshake result does not change the return value, because the transport
              // already owns the handles. The empty chid leaves it to the handshake to find which
              // channel the peer means.
              handshake("", transport, nullptr);
              return true;
            },
            local_port, "0.0.0.0");
    if (!listening) report_channel(chid, nullptr);
  });
  return true;
}

// ---- probes ----

bool Connections::probe_tcp(const std::string& host, const std::string& port, const std::string& node_id) {
  auto resolved = tarvik::Net::Tools::GetAddrInfoPtr(host, port);
  if (!resolved) return false;
  tarvik::Core::Sleep(1);
  const int socket = ::socket(resolved->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  {
    Lock lock(s_->mutex);
    if (s_->stopping) {
      ::close(socket);
      return false;
    }
    // Registered under the same lock that tested stopping, so interrupt either refuses the probe
    // or sees its socket.
    s_->probe_sockets.insert(socket);
  }
  bool result = false;
  tarvik::Net::Tools::SetSocketBlocking(socket, false);
  if (::connect(socket, resolved->ai_addr, resolved->ai_addrlen) == 0 || errno == EINPROGRESS) {
    for (int round = 0; round < kProbeRounds; ++round) {
      {
        Lock lock(s_->mutex);
        // interrupt moves tcp4 away, so an empty pointer serves as the stop signal here. It also
        // means that a probe gets nowhere while no tcp4 acceptor is set.
        if (!s_->tcp4) break;  // torn down
      }
      pollfd p{socket, POLLOUT | POLLPRI, 0};
      const int n = ::poll(&p, 1, kProbeRoundMs);
      if (n < 0 && errno != EINTR) break;
      // A round that timed out or was interrupted by a signal counts towards the limit, so the
      // loop ends even if the connect never settles.
      if (n <= 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
      // POLLOUT is also raised for a connect that failed, so SO_ERROR has to be read before the
      // socket counts as connected.
      if ((p.revents & (POLLERR | POLLHUP | POLLPRI)) || error) break;
      if (p.revents & POLLOUT) {
        tarvik::Net::Tools::SetSocketBlocking(socket, true);
        uint64_t serial = 0, id = 0;
        auto context = tarvik::SSL::CreateContextEC("");
        if (context && tarvik::SSL::ProbePeer(socket, context, serial, id)) {
          // An IPv6 host is put in brackets to keep its colons apart from the port: "::1" and
          // "443" give "[::1]:443". The text is used only for the log.
          const std::string text = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
          TLOG.Info("Probe '%s': node id - %llu, cert serial - %llu.", text.c_str(),
                    static_cast<unsigned long long>(id), static_cast<unsigned long long>(serial));
          result = std::to_string(id) == node_id;
        }
        ::shutdown(socket, SHUT_RDWR);
        break;
      }
    }
  }
  {
    Lock lock(s_->mutex);
    s_->probe_sockets.erase(socket);
  }
  // The teardown only shuts a probe's socket down; closing it stays here, so the number is
  // never closed twice or reused under a running probe.
  ::close(socket);
  return result;
}

// Tells only whether a QUIC connection comes up; the node id is not compared. The callback runs on
// another thread, and this one waits for its outcome.
bool Connections::probe_quic(const std::string& host, const std::string& port, const std::string&) {
  if (!tarvik::Platform::IsQuicEnabled()) return false;
  auto connector = tarvik::Net::CreateQuicConnector();
  if (!connector) return false;
  {
    Lock lock(s_->mutex);
    if (s_->stopping) return false;
    s_->probe_connectors.insert(connector);
  }
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto outcome = std::make_shared<std::pair<bool, bool>>(false, false);  // (ran, connected)
  const bool started = connector->Connect(
      host, port,
      [state, outcome](HQUIC connection, HQUIC, const std::string&) {
        std::lock_guard<std::mutex> lock(state->first);
        *outcome = {true, connection != nullptr};
        state->second.notify_all();
        // The connection was wanted only as proof, so neither handle is kept and they stay with
        // the connector.
        return false;
      },
      0, kQuicTimeoutMs);
  bool connected = false;
  if (started) {
    std::unique_lock<std::mutex> lock(state->first);
    // The flag covers a callback that ran before the wait began, and spurious wake-ups. The wait
    // has no limit of its own: once Connect returned true the callback must come, be it by
    // success, time-out or Terminate.
    state->second.wait(lock, [&] { return outcome->first; });
    connected = outcome->second;
  }
  {
    Lock lock(s_->mutex);
    s_->probe_connectors.erase(connector);
  }
  return connected;
}

// ---- stopping ----

void Connections::interrupt() {
  tarvik::Net::TCPAcceptor::Ptr tcp4, tcp6;
  tarvik::Net::QuicAcceptor::Ptr quic;
  std::set<tarvik::Net::QuicConnector::Ptr> probes;
  std::map<std::string, UdpEntry> udp;
  {
    Lock lock(s_->mutex);
    s_->stopping = true;
    tcp4 = std::move(s_->tcp4);
    tcp6 = std::move(s_->tcp6);
    quic = std::move(s_->quic);
    probes.swap(s_->probe_connectors);
    udp.swap(s_->udp);
    // Under the lock: their owners take them out of these sets before closing them, so no
    // number is shut down after it was reused.
    for (int socket : s_->probe_sockets) ::shutdown(socket, SHUT_RDWR);
    for (int socket : s_->attempt_sockets) ::shutdown(socket, SHUT_RDWR);
  }
  if (tcp4) tcp4->Terminate();
  if (tcp6) tcp6->Terminate();
  if (quic) quic->Terminate();
  for (const auto& c : probes) c->Terminate();
  for (const auto& [chid, u] : udp) {
    if (u.puncher) u.puncher->Shutdown();
    if (u.acceptor) u.acceptor->Terminate();
    if (u.connector) u.connector->Terminate();
  }
}

// Must not be called from an attempt's own callback, since it joins the worker that runs it.
void Connections::stop() {
  interrupt();
  // A callback that ends its attempt may have started the next one before the lock refused
  // it: take the attempts until none is left.
  for (;;) {
    std::set<tarvik::Net::TCPConnector::Ptr> tcp;
    std::set<tarvik::Net::QuicConnector::Ptr> quic;
    {
      Lock lock(s_->mutex);
      tcp.swap(s_->tcp_attempts);
      quic.swap(s_->quic_attempts);
    }
    if (tcp.empty() && quic.empty()) break;
    // Terminate waits for a worker whose callback needs the mutex, in AttemptEnd at the latest, so
    // it is called with the lock released. The loop ends because stopping, set by interrupt, lets
    // no further attempt into the sets.
    for (const auto& c : tcp) c->Terminate();
    for (const auto& c : quic) c->Terminate();
  }
  // Closed once no attempt is left and before the workers below are ended: a STUN task or punch
  // callback that comes later gets no pass and leaves the broker alone.
  s_->gate->close();
  s_->timers->Terminate(true);
  s_->stun->Terminate(true);
}

}  // namespace kelmark::vn2::hubmodule
