// The channel broker's records, listeners, handshake, completion report, stopping and
// queries. Outgoing attempts and probes are in ChannelAttempts.cpp, the use of groups in
// ChannelUse.cpp.
#include "hubmodule/hub/Connections.h"

#include <unistd.h>

#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/Platform.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "rdc/host/RDCServer.h"
#include "rdc/session/RDCClientBackend.h"

namespace kelmark::vn2::hubmodule {

using Lock = std::lock_guard<std::mutex>;

namespace {

// Bounds the search for a free IPv4 port in setup; each failed try moves on to another port.
constexpr int kPortTries = 100;

// The type an accepted transport gives a channel that has none yet.
std::string DerivedType(const Channel& c, bool has_udp) {
  // The tunnel test comes before the transport test, so a tunnel channel has its type even while
  // nothing is connected. Other channels without a transport give an empty type, which the queries
  // leave out.
  if (!c.tunnel.empty()) return "tunnel";
  if (!c.transport) return "";
  const auto socket = c.transport->GetSocket();
  const bool quic = socket && socket->GetKind() == 3;
  if (quic) return has_udp ? "natt-quic" : "direct-quic";
  return "direct";
}

}  // namespace

Connections::Hooks Connections::default_hooks() {
  Hooks h;
  h.make_viewer = [](RDCFrontendFactory frontends) {
    RDCClientBackend::Options options;
    options.makeFrontend = std::move(frontends);  // empty: the sessions' default
    return CreateRDCClientBackend(std::move(options));
  };
  h.host = host_;
  // Tells whether the calling thread may block until a stop has finished: not on the hub's own
  // threads.
  h.may_wait_for_stop = [this] { return !hub_.on_hub_threads(); };
  return h;
}

Connections::Connections(Nodes& nodes, ChannelReplies& replies, HubThreads& hub, HostServer host)
    : nodes_(nodes), replies_(replies), hub_(hub), host_(std::move(host)), s_(std::make_unique<State>()) {
  // Hooks are filled in before anything can use them; set_hooks later replaces them under the
  // mutex.
  s_->hooks = default_hooks();
  s_->timers = tarvik::Core::WorkLoop::Create("chan:timers");
  s_->timers->Start(1);
  s_->stun = tarvik::Core::WorkLoop::Create("chan:stun");
  s_->stun->Start(4);
}

Connections::~Connections() { stop(); }

void Connections::set_hooks(Hooks hooks) {
  Lock lock(s_->mutex);
  // Hooks left empty fall back to the defaults, so users of these three need not test for an empty
  // function.
  const Hooks d = default_hooks();
  if (!hooks.make_viewer) hooks.make_viewer = d.make_viewer;
  if (!hooks.host) hooks.host = d.host;
  if (!hooks.may_wait_for_stop) hooks.may_wait_for_stop = d.may_wait_for_stop;
  s_->hooks = std::move(hooks);
}

void Connections::set_handshake_timeout_ms(int ms) {
  Lock lock(s_->mutex);
  // Applies to handshakes begun afterwards: handshake copies the value when it starts, and a
  // running deadline keeps its own.
  s_->handshake_timeout_ms = ms;
}

void Connections::set_records(Records r) {
  Lock lock(s_->mutex);
  // Without live, the object only answers queries from the given records: setup refuses to listen,
  // and has_quic_listener reports records_quic instead of a real listener.
  s_->records_only = !r.live;
  s_->records_quic = r.quic;
  s_->port = r.port;
  s_->channels.clear();
  s_->groups.clear();
  // Ids are numbered across all nodes: two types for the first node and one for the second give
  // record-0, record-1 and record-2.
  int n = 0;
  for (const auto& [node, types] : r.channels) {
    for (const auto& type : types) {
      auto c = std::make_shared<Channel>();
      c->id = "record-" + std::to_string(n++);
      c->peer = node;
      c->type = type;
      s_->channels[c->id] = c;
    }
  }
  for (const auto& [gid, node] : r.groups) s_->groups[gid] = std::make_shared<Group>(gid, node);
}

// ---- queries ----

bool Connections::get_channel(const std::string& chid, std::string* group_id, std::string* node_id,
                              std::string* tunnel_id) {
  auto& s = state();
  Lock lock(s.mutex);
  auto it = s.channels.find(chid);
  // An unknown id leaves the outputs as they were. Any output pointer may be null.
  if (it == s.channels.end()) return false;
  if (group_id) *group_id = it->second->group;
  if (node_id) *node_id = it->second->peer;
  if (tunnel_id) *tunnel_id = it->second->tunnel;
  return true;
}

bool Connections::get_group(const std::string& group_id, std::string* node_id, std::set<std::string>* channels,
                            std::set<std::string>* types) {
  auto& s = state();
  Lock lock(s.mutex);
  auto it = s.groups.find(group_id);
  if (it == s.groups.end()) return false;
  if (node_id) *node_id = it->second->peer;
  // The group holds only channel ids, so each is looked up again and one without a record is
  // passed over. Results are added to the caller's sets, which are not cleared first.
  for (const auto& chid : it->second->channels) {
    auto c = s.channels.find(chid);
    if (c == s.channels.end()) continue;
    if (channels) channels->insert(chid);
    // A channel may have no stored type, for instance before it is connected; it is then worked
    // out for this answer and not saved.
    const std::string type = c->second->type.empty() ? DerivedType(*c->second, s.udp.count(chid) != 0)
                                                     : c->second->type;
    if (types && !type.empty()) types->insert(type);
  }
  return true;
}

bool Connections::find_channels(const std::string& node_id, std::set<std::string>* channels,
                                std::set<std::string>* types) {
  auto& s = state();
  Lock lock(s.mutex);
  bool found = false;
  for (const auto& [chid, c] : s.channels) {
    if (c->peer != node_id) continue;
    // Set before the type is known: a channel still waiting for its transport counts as found
    // although it adds no type.
    found = true;
    if (channels) channels->insert(chid);
    const std::string type = c->type.empty() ? DerivedType(*c, s.udp.count(chid) != 0) : c->type;
    if (types && !type.empty()) types->insert(type);
  }
  return found;
}

std::string Connections::port() {
  auto& s = state();
  Lock lock(s.mutex);
  return s.port;
}

bool Connections::has_quic_listener() {
  auto& s = state();
  Lock lock(s.mutex);
  return s.records_only ? s.records_quic : s.quic != nullptr;
}

// ---- listeners ----

bool Connections::setup(std::string& port) {
  {
    // The mutex is held only for this test and taken anew for each try below, so a stop can come
    // in between; that is why stopping is tested again each time.
    Lock lock(s_->mutex);
    if (s_->records_only || s_->stopping) return false;
  }
  if (port.empty()) port = "5000";
  const tarvik::Net::TCPAcceptor::OnAcceptPlace on_accept =
      [this, gate = s_->gate](int socket, const std::string& peer, tarvik::Net::Admission::Ticket place) {
        // The callback holds the gate by shared pointer and must get a pass before it touches this
        // object. Without one it closes the socket itself, since nobody else would.
        CallGate::Pass pass(*gate);
        if (!pass) {
          ::close(socket);
          return;
        }
        on_accept_tcp(socket, peer, std::move(place));
      };
  // The listeners of the port (TCP on IPv4 and IPv6, QUIC) share one limit on the
  // connections that have not yet spoken their channel handshake.
  const auto admission = tarvik::Net::CreateAdmission();
  bool listening = false;
  for (int i = 0; i < kPortTries && tarvik::Platform::IsTCPListenEnabled(); ++i) {
    Lock lock(s_->mutex);
    if (s_->stopping) return false;
    auto acceptor = tarvik::Net::CreateTCPAcceptor(admission);
    if (acceptor && acceptor->Launch(on_accept, port, "0.0.0.0", false)) {
      s_->tcp4 = acceptor;
      // Port "0" lets the system choose: the port in use is the one bound.
      if (const std::string bound = acceptor->GetBoundPort(); !bound.empty()) port = bound;
      s_->port = port;
      listening = true;
      break;
    }
    int number = 0;
    try {
      // Text that is no number, or a number outside the port range, counts as 5000, so after a
      // failed "abc" the next try lies in 5001-5100.
      number = std::stoi(port);
    } catch (...) {
      number = 5000;
    }
    // Never a port above 65535: the tries wrap into 1024-65535.
    port = std::to_string(wire::NextPort(static_cast<uint16_t>(number < 0 || number > 65535 ? 5000 : number),
                                         tarvik::Core::Random()));
  }
  // Uses the port the loop settled on, so both address families share one number. The return value
  // speaks only for IPv4: a failure here or in QUIC does not change it.
  if (tarvik::Platform::IsTCPListenEnabled()) {
    Lock lock(s_->mutex);
    if (s_->stopping) return false;
    auto acceptor = tarvik::Net::CreateTCPAcceptor(admission);
    if (acceptor && acceptor->Launch(on_accept, port, "::0", false)) s_->tcp6 = acceptor;
  }
  const std::string own = nodes_.own_node_id();
  // The context is created from the node id, so without an id there is no QUIC listener.
  if (!own.empty() && tarvik::Platform::IsQuicEnabled()) {
    auto acceptor = tarvik::Net::CreateQuicAcceptor(admission);
    auto context = tarvik::SSL::CreateContextEC(own);
    const tarvik::Net::QuicAcceptor::OnAcceptPlace on_accept_quic =
        [this, gate = s_->gate](HQUIC connection, HQUIC stream, const std::string& endpoint,
                                tarvik::Net::Admission::Ticket place) {
          CallGate::Pass pass(*gate);
          if (!pass) return false;
          auto t = tarvik::Net::CreateQuicTransport(endpoint, connection, stream, true);
          if (!t) return false;
          // The result is not tested: for an accepted transport handshake returns false even when
          // all is well, and the outcome comes later through its callbacks.
          handshake("", t, nullptr, std::move(place));
          return true;
        };
    const bool ok = acceptor && context && acceptor->Launch(context, on_accept_quic, port, "0.0.0.0");
    if (ok) {
      // Launch ran without the mutex, so a stop may have passed before there was a listener to
      // end. Testing and storing under one lock leaves no gap between them.
      Lock lock(s_->mutex);
      if (s_->stopping) acceptor->Terminate();  // stopped meanwhile
      else s_->quic = acceptor;
    }
  }
  return listening;
}

void Connections::on_accept_tcp(int socket, const std::string& peer, tarvik::Net::Admission::Ticket place) {
  const std::string own = nodes_.own_node_id();
  // This function owns the socket until a transport is created from it; every earlier exit has to
  // close it.
  if (own.empty()) {
    ::close(socket);
    return;
  }
  // A peer that dials speaks first (its TLS hello): one that stays silent, or gives way to a
  // newer connection meanwhile, goes before any TLS work.
  if (!s_->watch(socket)) {
    ::close(socket);
    return;
  }
  const bool spoke = tarvik::Net::AwaitFirstBytes(socket, place, tarvik::Net::kAcceptedFirstBytesTimeoutMs);
  // Ends the watch before any close: once closed, the system may give the same descriptor number
  // to another connection.
  s_->unwatch(socket);
  if (!spoke) {
    TLOG.Info("connection from '%s' closed: nothing received in time", peer.c_str());
    ::close(socket);
    return;
  }
  auto context = tarvik::SSL::CreateContextEC(own);
  // Watched a second time because the TLS handshake below can also block for a while; a refusal
  // means the connection must go.
  if (!context || !s_->watch(socket)) {
    ::close(socket);
    return;
  }
  auto transport = tarvik::Net::CreateSSLTransport(peer, socket, context, true, nullptr, nullptr,
                                                   tarvik::Net::kAcceptedHandshakeTimeoutMs);
  s_->unwatch(socket);
  if (!transport) {
    ::close(socket);
    return;
  }
  // The channel id is empty because the peer names it in its first message. The context travels
  // along and is stored with the channel, and the place moves on to the handshake.
  handshake("", transport, std::make_shared<tarvik::SSL::Context>(context), std::move(place));
}

// ---- handshake ----

bool Connections::handshake(const std::string& chid, const tarvik::IO::Transport::Ptr& transport,
                            std::shared_ptr<void> context, tarvik::Net::Admission::Ticket place) {
  // Returns true only in the dialling role, once the message is sent and the answer awaited. False
  // covers a failure to start and also every accepted transport, so it is no sign of failure
  // there.
  const std::string own = nodes_.own_node_id();
  if (own.empty() || !transport) return false;
  std::string peer;
  bool tunnel = false;
  int timeout_ms;
  {
    Lock lock(s_->mutex);
    auto it = s_->channels.find(chid);
    if (it != s_->channels.end()) {
      // Copied under the lock because the record may be gone by the time the answer comes. An
      // accepted transport arrives with an empty id and is matched to its channel later.
      peer = it->second->peer;
      tunnel = !it->second->tunnel.empty();
    }
    timeout_ms = s_->handshake_timeout_ms;
  }
  const int side = transport->GetSide();
  // A tunnel channel speaks first on side 1 as well, where other channels wait for the peer.
  const bool dialling = side == 2 || (side == 1 && tunnel);

  // One outcome per transport: the answer or the deadline, whichever comes first. A peer
  // that never answers must not hold the transport and its two threads.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // Holds the timer's task id, known only after the callback was posted, hence shared and atomic:
  // the receive callback reads it to cancel the timer.
  auto deadline = std::make_shared<std::atomic<uint64_t>>(0);
  // Weak, so that a pending timer or callback does not keep a dropped transport alive.
  std::weak_ptr<tarvik::IO::Transport> weak = transport;

  if (dialling) {
    const std::string message = wire::HandshakeMessage(chid, own);
    // A short send ends here with no timer set and no report made; the caller learns of it from
    // the false result.
    if (transport->Send(message.data(), message.size()) != static_cast<int>(message.size())) return false;
    *deadline = s_->timers->PostDelayed(timeout_ms, [this, settled, weak, chid] {
      // exchange returns the old value, so whichever callback comes first sees false and goes on,
      // and the other returns without a second report.
      if (settled->exchange(true)) return;
      TLOG.Warning("channel %s: no handshake within the time allowed", chid.c_str());
      if (auto t = weak.lock()) t->Terminate();
      // A null transport reports the failure and also removes the channel.
      report_channel(chid, nullptr);
    });
    transport->RecvUntil(0, wire::kMaxHandshakeSize, [this, gate = s_->gate, settled, deadline, weak, chid, peer, context](
                                const uint8_t* data, size_t count, int error) {
      CallGate::Pass pass(*gate);
      if (!pass) {
        if (auto t = weak.lock()) t->Terminate();
        return;
      }
      if (settled->exchange(true)) return;
      uint64_t task = deadline->load();
      s_->timers->Cancel(task);
      auto t = weak.lock();
      wire::Handshake answer;
      // The answer must repeat the id as a JSON string: for channel "17" the number 17 is refused,
      // although it parses to the same text.
      bool ok = t && !error && count && wire::ParseHandshake(data, count, answer) && answer.chid_is_text &&
                answer.chid == chid;
      if (ok && answer.nid != peer) {
        TLOG.Warning("channel %s: the peer answered as node '%s', not %s", chid.c_str(), answer.nid.c_str(),
                     peer.c_str());
        ok = false;
      }
      bool attached = false;
      if (ok) {
        Lock lock(s_->mutex);
        // Looked up again because stop_channel may have removed the channel while the answer was
        // on its way; the transport then has no owner and is ended below.
        auto it = s_->channels.find(chid);
        if (it != s_->channels.end()) {
          it->second->transport = t;
          it->second->context = context;
          attached = true;
        }
      }
      if (!attached && t) t->Terminate();
      // Called after the lock is released, since report_channel takes the same non-recursive
      // mutex.
      report_channel(chid, attached ? t : nullptr);
    });
    return true;
  }

  // Accepting role: the peer speaks first. Until its message arrived or its time ran out,
  // the connection keeps its place in the listener's limits, silent: a newer connection may
  // take it when the limits are full. Whoever settles the outcome gives the place back.
  auto held = std::make_shared<tarvik::Net::Admission::Ticket>(std::move(place));
  if (*held) {
    // Weak again: the place must not keep the socket of a finished connection open.
    std::weak_ptr<tarvik::IO::Socket> socket = transport->GetSocket();
    // The close is posted: a QUIC socket's Close waits for the QUIC layer's event thread,
    // which may itself be admitting a connection, behind the lock this runs under.
    (*held)->Silent([socket, timers = s_->timers] {
      timers->Post([socket] {
        if (auto s = socket.lock()) s->Close();
      });
    });
  }
  *deadline = s_->timers->PostDelayed(timeout_ms, [settled, weak, held] {
    // Nothing is reported here, because the peer has not yet named a channel; the waiting channel
    // stays as it is.
    if (settled->exchange(true)) return;
    if (auto t = weak.lock()) t->Terminate();
    held->reset();
  });
  transport->RecvUntil(0, wire::kMaxHandshakeSize, [this, gate = s_->gate, settled, deadline, weak, own, context, held](
                                                       const uint8_t* data, size_t count, int error) {
    CallGate::Pass pass(*gate);
    if (!pass) {
      if (auto t = weak.lock()) t->Terminate();
      return;
    }
    if (settled->exchange(true)) return;
    held->reset();
    auto t = weak.lock();  // the receive operation holds the transport while it runs
    if (!t) return;
    uint64_t task = deadline->load();
    s_->timers->Cancel(task);
    wire::Handshake hello;
    if (error || !count || !wire::ParseHandshake(data, count, hello)) {
      t->Terminate();
      return;
    }
    // Only for a channel the hub announced, still without transport, whose peer is the
    // node that speaks: nothing is told to strangers, and no transport replaces another.
    {
      Lock lock(s_->mutex);
      auto it = s_->channels.find(hello.chid);
      // claimed covers the time between this test and the storing of the transport, when the
      // channel still looks unconnected.
      const bool expected = it != s_->channels.end() && !it->second->transport && !it->second->claimed &&
                            it->second->peer == hello.nid && !hello.nid.empty();
      if (!expected) {
        TLOG.Warning("handshake for channel '%s' from node '%s' not expected; closed", hello.chid.c_str(),
                     hello.nid.c_str());
        t->Terminate();
        return;
      }
      // Reserves the channel while the lock is released for Send. A second connection naming the
      // same id in that time fails the test above.
      it->second->claimed = true;
    }
    // The id goes back as a string even if the peer sent a number: 17 is answered as "17".
    const std::string answer = wire::HandshakeMessage(hello.chid, own);
    const bool sent = t->Send(answer.data(), answer.size()) == static_cast<int>(answer.size());
    bool attached = false;
    {
      Lock lock(s_->mutex);
      // The channel may have been stopped during Send, so the old iterator cannot be used. The
      // claim is dropped whether or not the answer went out.
      auto it = s_->channels.find(hello.chid);
      if (it != s_->channels.end()) {
        it->second->claimed = false;
        if (sent) {
          it->second->transport = t;
          it->second->context = context;
          // The transport has to be stored first, as DerivedType reads it to tell QUIC from TCP. A
          // type already set is kept.
          if (it->second->type.empty()) it->second->type = DerivedType(*it->second, s_->udp.count(hello.chid) != 0);
          attached = true;
        }
      }
    }
    if (!attached) t->Terminate();
    // If the answer could not be sent, this reports the error and removes the channel, so the peer
    // cannot try again under the same id.
    report_channel(hello.chid, attached ? t : nullptr);
  });
  return false;
}

// ---- completion report ----

void Connections::report_channel(const std::string& chid, const tarvik::IO::Transport::Ptr& transport) {
  std::string tid, tunnel;
  bool udp;
  {
    Lock lock(s_->mutex);
    auto it = s_->channels.find(chid);
    // A channel already stopped gets no report, so a late handshake result stays silent.
    if (it == s_->channels.end()) return;
    // Copied so that the reply is sent without holding the mutex.
    tid = it->second->tid;
    tunnel = it->second->tunnel;
    udp = s_->udp.count(chid) != 0;
  }
  auto& protocol = replies_;
  // The error code depends on whether the channel has a UDP entry, as does the kind of reply
  // below.
  const std::string code = transport ? "ok" : udp ? "hub/udp_error" : "connect_error";
  if (udp)
    protocol.chan_udp_result(tid, code, chid);
  else
    protocol.channel_result(tid, code, chid, tunnel);
  // Comes after the reply and passes false for notify, so a failed channel does not ask for its
  // group again.
  if (!transport) stop_channel(chid, false);
}

// ---- accepting and stopping ----

bool Connections::accept_channel(const std::string& chid, const std::string& peer_nid,
                                 const std::string& tid) {
  Lock lock(s_->mutex);
  // A peer can only connect to a running listener, so without one the channel is refused at once
  // instead of waiting in vain.
  if (!(s_->tcp4 || s_->tcp6 || s_->quic)) return false;
  return s_->add_channel(chid, peer_nid, "", "", tid);
}

bool Connections::stop_channel(const std::string& chid, bool notify, const std::function<void()>& stopped) {
  // What has to be shut down is collected here under the lock and ended after it is released,
  // because shutting down can block or call back into this object.
  std::shared_ptr<Channel> channel;
  std::shared_ptr<Group> ended;
  UdpEntry udp;
  bool had_udp = false;
  std::shared_ptr<RDCClientBackend> viewer;
  std::shared_ptr<RDCConnection> host;
  bool last = false;
  std::shared_ptr<RDCServer> server;
  std::function<std::shared_ptr<RDCServer>()> host_hook;
  {
    Lock lock(s_->mutex);
    auto it = s_->channels.find(chid);
    if (it == s_->channels.end()) return false;
    channel = it->second;
    // Removing the record first lets one caller do the teardown: a second call for the same id
    // finds nothing and returns false.
    s_->channels.erase(it);
    if (auto u = s_->udp.find(chid); u != s_->udp.end()) {
      udp = u->second;
      had_udp = true;
      s_->udp.erase(u);
    }
    if (auto g = s_->groups.find(channel->group); !channel->group.empty() && g != s_->groups.end()) {
      g->second->channels.erase(chid);
      // A viewer takes precedence; the host connection is looked up only when the group has none.
      if (auto v = s_->viewers.find(channel->group); v != s_->viewers.end()) viewer = v->second;
      if (!viewer)
        if (auto h = s_->hosts.find(channel->group); h != s_->hosts.end()) host = h->second;
      // The last channel ends the whole group. Its session and group entries go in the same locked
      // section, so no lookup sees one without the other.
      if (g->second->channels.empty()) {
        last = true;
        ended = g->second;
        s_->viewers.erase(channel->group);
        s_->hosts.erase(channel->group);
        s_->groups.erase(g);
      }
    }
    // The server is needed only to take one transport from a host session that goes on. The hook
    // is copied here and called outside the lock.
    if (host && !last) host_hook = s_->hooks.host;
  }
  if (host_hook) server = host_hook();
  // With two channels in a group, stopping the first takes just its transport out of the session;
  // stopping the second shuts the session down.
  if (last) {
    if (viewer) viewer->Shutdown();
    else if (host) host->CloseTransports();
  } else if (channel->transport) {
    if (viewer) viewer->RemoveTransport(channel->transport);
    else if (host && server) server->RemoveTransport(host, channel->transport);
  }
  if (channel->transport) {
    // Ended only after the session was told to let go of it, so a session that continues is not
    // left using a closed transport.
    channel->transport->Terminate();
    channel->transport.reset();
  }
  if (had_udp) {
    if (udp.puncher) udp.puncher->Shutdown();
    if (udp.acceptor) udp.acceptor->Terminate();
    if (udp.connector) udp.connector->Terminate();
  }
  // Runs once the transports and UDP helpers were told to end, but before the group is announced
  // as done. It is not called for an unknown id.
  if (stopped) stopped();
  if (ended) {
    // Posted last of the teardown, so whoever waits for the group's end wakes after the session
    // was shut down. The group is requested again only if the caller asked for it and this was its
    // last channel.
    tarvik::Core::Semaphore::Post(ended->done);
    if (notify) replies_.rerequest(ended->id);
  }
  return true;
}

}  // namespace kelmark::vn2::hubmodule
