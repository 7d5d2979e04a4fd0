#pragma once
// The channel broker: listeners on the peer-to-peer port, the hub's channel commands,
// the channel handshake, outgoing attempts (direct TLS, relay tunnel, QUIC, hole-punched
// UDP) and address probes, channel groups and their hand-over to a viewer session or to
// this computer's host, monitor events and stream settings.
//
// Channel: one transport to a peer node, made for a hub "chid"; group: the channels the hub
// put together with "chan_use", feeding one viewer session or one host connection.
//
// Threads: the hub commands (accept_channel ... stop_channel, use) run on the "hub" work
// loop; handshakes and attempts on the transports' and connectors' own threads; probes on
// the node directory's "prober" threads; update_stream_settings, subscribe_monitors and
// unsubscribe_monitors on the main thread; disconnect_all and close_all on the thread that
// ends the groups. The queries may be called from any thread. The broker mutex guards the
// tables and is never held while dialling, sending or calling a session, the host or the
// hub protocol; the handler mutex guards only the monitor-event handlers, which are called
// from a copy. The hub module (Module.h) owns the object; instance() is its accessor.
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hubmodule/hub/HubLink.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/Admission.h"
#include "platform/capture/ScreenCapture.h"
#include "rdc/protocol/StreamSettings.h"
#include "rdc/session/RDCClientFrontendBase.h"

class RDCClientBackend;
class RDCServer;

namespace kelmark::vn2::hubmodule {

// A viewer session's monitor event: (node id, group id, monitor with its id, index, size and
// name, whether its window is open: false once the host stopped listing the monitor or its
// window closed, error number or 0). Only ids and values: the window itself reaches its
// owner from the front-end factory that made it (set_viewer_frontends).
using MonitorEventHandler = std::function<void(const std::string& node_id, const std::string& group_id,
                                               const SL::Screen_Capture::Monitor& monitor, bool window_open,
                                               uint32_t error)>;

// Channel types, in table order.
inline constexpr const char* kChannelTypes[] = {"direct", "direct-quic", "natt-quic", "tunnel"};
// A channel's priority inside a session.
enum : int { kPriorityTunnel = 1, kPriorityUdp = 5, kPriorityDirect = 10 };

class Nodes;

class Connections {
 public:
  friend class HubModule;
  struct State;
  static Connections& instance();

  // Copies the channel's fields into the outputs given; false for an unknown channel.
  bool get_channel(const std::string& chid, std::string* group_id, std::string* node_id, std::string* tunnel_id);
  bool get_channel(const std::string& chid, std::string& group_id, std::string& node_id) {
    return get_channel(chid, &group_id, &node_id, nullptr);
  }
  // The group's peer node and, for each of its channels that still exists, its id and type.
  bool get_group(const std::string& group_id, std::string* node_id, std::set<std::string>* channels,
                 std::set<std::string>* types);
  bool get_group(const std::string& group_id, std::string& node_id) {
    return get_group(group_id, &node_id, nullptr, nullptr);
  }
  // Whether any channel to the peer node exists, with the ids and types of those channels.
  bool find_channels(const std::string& node_id, std::set<std::string>* channels, std::set<std::string>* types);
  bool find_channels(const std::string& node_id, std::set<std::string>& types) {
    return find_channels(node_id, nullptr, &types);
  }
  // The bound peer-to-peer port as text (empty: no listener).
  std::string port();
  bool has_quic_listener();

  // Sends stream settings to the group's viewer session (absent fields stay as they are;
  // monitors null: the monitor choice stays). False without a session.
  bool update_stream_settings(const std::string& group_id, const kelmark::rdc::protocol::StreamSettings& settings,
                              const std::set<int32_t>* monitors);
  // Who may drive this computer: asked with the peer node of a channel that the hub puts to
  // use as host of this computer's screen, on the "hub" loop, without the broker mutex. True
  // lets the host side start; false answers the hub "error" and starts nothing. Without a
  // gate this computer hosts nobody. Set by the program at start-up; any thread.
  using HostGate = std::function<bool(const std::string& peer_node)>;
  void set_host_gate(HostGate gate);

  // What makes the front ends of a new viewer session toward node_id in group_id: the
  // program's shell installs it (its front ends hand their windows to its workspace); without
  // one, or when it returns an empty factory, a session gets the sessions' default front
  // ends. Asked on the "hub" loop, without the broker mutex, once per viewer session; the
  // factory it returns is the session's (called on the session's reader threads). Any thread.
  using ViewerFrontends = std::function<RDCFrontendFactory(const std::string& node_id, const std::string& group_id)>;
  void set_viewer_frontends(ViewerFrontends frontends);

  // The host server the broker hands groups to, as its hooks give it (null: none). Any thread.
  std::shared_ptr<RDCServer> host_server();

  // Ids count from 0.
  int subscribe_monitors(MonitorEventHandler handler);
  void unsubscribe_monitors(int id);

  // This computer's host server, asked for each time the broker needs it (null: none), so
  // its owner may make it on first use. Any thread.
  using HostServer = std::function<std::shared_ptr<RDCServer>()>;

  // What the broker hands groups to; tests give sessions and a host of their own.
  struct Hooks {
    // A new session whose front ends the factory makes (empty: the sessions' default).
    std::function<std::shared_ptr<RDCClientBackend>(RDCFrontendFactory frontends)> make_viewer;  // default: a new session
    HostServer host;  // default: the host the module was given (none: this computer hosts nobody)
    // Whether a "chan_stop" can still arrive while the calling thread waits for it (false on
    // the hub's own threads, which are the ones that would deliver it).
    std::function<bool()> may_wait_for_stop;
  };
  // The hooks of the module: new sessions, the host the module was given, and waiting for a
  // stop everywhere but on the hub client's threads.
  Hooks default_hooks();

  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  void set_hooks(Hooks hooks);
  // How long a new transport may wait for the peer's handshake (default 15 s).
  void set_handshake_timeout_ms(int ms);

  // Opens the peer-to-peer listeners on the port (which may move to a free one); true when
  // the IPv4 TCP listener runs, with the port in use stored back into port.
  bool setup(std::string& port);
  // Teardown on hub loss: listeners and probes go, the host stops, every group ends.
  void close_all();
  // The end of the broker's working life, in the module's order; any thread but the
  // broker's own callbacks. interrupt refuses new attempts, probes and accepted connections
  // and ends those under way without waiting: the listeners close, the sockets of probes
  // and attempts are shut down, probe connectors end. stop (interrupting first if need be)
  // joins the attempts' workers, waits for the callbacks still inside the broker and ends
  // the handshake timers and the UDP starts' STUN workers. The tables stay for queries until
  // the object goes.
  void interrupt();
  void stop();
  // Ends every channel group (and closes the last viewer session toward each node).
  bool disconnect_all();

  bool accept_channel(const std::string& chid, const std::string& peer_nid, const std::string& tid);
  bool connect_tcp(const std::string& chid, const std::string& peer_nid, const std::string& tunnel_id,
                   const std::vector<std::string>& addresses, const std::string& tid);
  bool connect_quic(const std::string& chid, const std::string& peer_nid, const std::string& tunnel_id,
                    const std::vector<std::string>& addresses, const std::string& tid);
  bool start_udp(const std::string& chid, const std::string& peer_nid, const std::string& tid);
  bool connect_udp(const std::string& chid, const std::string& address);
  bool use(const std::string& gid, const std::string& chid, const std::string& use, const Json::Value& params);
  // Stops the channel; notify asks the hub again for a group that ended with it. stopped,
  // when given, runs once the channel is stopped and before a group that ended with it is
  // reported done (the answer to the hub's "chan_stop" goes out before a thread waiting
  // for the group goes on to close the connection).
  bool stop_channel(const std::string& chid, bool notify, const std::function<void()>& stopped = {});

  // Address probes of the node directory (blocking; "prober" threads).
  bool probe_tcp(const std::string& host, const std::string& port, const std::string& node_id);
  bool probe_quic(const std::string& host, const std::string& port, const std::string& node_id);

  // The channel handshake on a new transport (see ChannelWire.h). Dialling role: true when
  // the message went out (the outcome is reported later); accepting role: always false.
  // place: the listener's place of an accepted connection, held (silent) until the peer's
  // handshake message arrived or its time ran out.
  bool handshake(const std::string& chid, const tarvik::IO::Transport::Ptr& transport,
                 std::shared_ptr<void> context, tarvik::Net::Admission::Ticket place = nullptr);
  // Reports a channel's outcome to the hub: with a transport "ok", else an error, after
  // which the channel stops.
  void report_channel(const std::string& chid, const tarvik::IO::Transport::Ptr& transport);
  // Joins the relay on a connected TCP socket (taken over) for the tunnel channel, then runs
  // the handshake; false when the join, TLS or the handshake's send failed.
  bool join_tunnel(const std::string& chid, int socket, const std::string& address);

  // Records for tests of the modules above the broker: replaces the channel and group
  // tables with made-up channels of the given types, and keeps setup from listening (the
  // port and QUIC listener are as given) until the next set_records with live true.
  struct Records {
    std::string port;
    bool quic = false;
    std::map<std::string, std::set<std::string>> channels;  // peer node -> channel types
    std::map<std::string, std::string> groups;              // group -> peer node
    bool live = false;
  };
  void set_records(Records records);

  State& state() { return *s_; }

 private:
  // Made by the hub module, which hands in the directory and the faces of the protocol and
  // the hub connection that the broker uses (they may not be made yet: the broker only
  // keeps them), and the host server its owner gave it.
  Connections(Nodes& nodes, ChannelReplies& replies, HubThreads& hub, HostServer host);

  // One attempt from list[next] on (an address that is not host and port counts as failed);
  // false when no attempt could start. When every address failed, the failure is reported.
  bool attempt_tcp(std::string chid, std::string peer, std::string tunnel, std::vector<std::string> list,
                   size_t next, std::string tid, int mode);
  bool attempt_quic(std::string chid, std::string peer, std::vector<std::string> all, size_t next, std::string tid);
  // Turns a channel whose QUIC attempts failed into a TCP one in its own place (a fresh
  // record, the same id, peer, tunnel and transaction): false when it is gone. Keeping the
  // place means the bound on waiting channels cannot refuse it half-way.
  bool restart_as_tcp(const std::string& chid);
  void next_quic(const std::string& chid, const std::string& peer, const std::vector<std::string>& all, size_t next,
                 const std::string& tid, const std::function<void()>& fall_back);
  void on_accept_tcp(int socket, const std::string& peer, tarvik::Net::Admission::Ticket place);

  // The halves of use, on the "hub" loop, entered without the broker mutex (each takes it
  // only around the tables, never while calling the host, a session or the hub protocol).
  // use_as_host: this computer serves its screen over the channel, only to a peer the host
  // gate lets in. The group's host connection is made once, attached to the host server
  // for that peer and kept in the hosts table (the broker holds it until the group ends);
  // every channel of the group is started on it. use_as_viewer: the group's viewer session
  // toward nid_to is made once with the installed front ends, launched and kept in the
  // viewers table and as the node's last viewer (a new group's session closes the node's
  // previous one); every channel of the group is added to it. Both: false for an unknown
  // channel, one without a transport, or when nothing could take the group.
  bool use_as_host(const std::string& gid, const std::string& chid);
  bool use_as_viewer(const std::string& gid, const std::string& chid, const std::string& nid_to);
  // What both halves share. join_group puts the channel into the group (made when new) and
  // gives its transport, priority and peer node; false for an unknown channel.
  struct Joined {
    tarvik::IO::Transport::Ptr transport;
    int priority = 0;
    std::string peer;
  };
  bool join_group(const std::string& gid, const std::string& chid, Joined& joined);
  // The group's host connection or viewer session ended on its own: the hub hears the end
  // of the group while it still exists. Any thread.
  void group_ended(const std::string& gid);
  bool disconnect_all(bool may_wait);

  Nodes& nodes_;
  ChannelReplies& replies_;
  HubThreads& hub_;
  const HostServer host_;
  std::unique_ptr<State> s_;
};

}  // namespace kelmark::vn2::hubmodule
