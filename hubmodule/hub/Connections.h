#pragma once
// The channel broker: listeners on the peer-to-peer port, the hub's channel commands,
// channel groups and their hand-over to viewer sessions and the host.
//
// This build has the broker's interface only: no listener is opened and every channel
// command fails, so the hub is told "error" (or "hub/udp_error") for each, probes confirm
// nothing and setup reports that no port is in use. Until the broker runs, its records (the
// bound port, the QUIC listener, channels and groups) are what set_records put there.
//
// Threads: any thread; the process-wide object lives until exit.
#include <json/value.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelmark::vn2::hubmodule {

class Connections {
 public:
  class Impl;
  static Connections& instance();
  Impl& impl();

  // The group id and peer node id of a channel; false when the channel is unknown.
  bool get_channel(const std::string& chid, std::string& group_id, std::string& node_id);
  // The peer node id of a channel group; false when the group is unknown.
  bool get_group(const std::string& group_id, std::string& node_id);
  // Whether any channel to the peer node exists; the types of those channels ("direct",
  // "direct-quic", "natt-quic", "tunnel") are added to types.
  bool find_channels(const std::string& node_id, std::set<std::string>& types);
  // The bound peer-to-peer port as text (empty: no listener).
  std::string port();
  // Whether the QUIC listener runs.
  bool has_quic_listener();

  ~Connections();

 private:
  Connections();
  Impl* impl_;
};

class Connections::Impl {
 public:
  // Opens the peer-to-peer listeners on the port (which may move to a free one); true when
  // listening, with the port in use stored back into port.
  bool setup(std::string& port);
  // Closes every channel and acceptor and stops the host.
  void close_all();
  // Ends every channel group; true when every end could be sent.
  bool disconnect_all();

  // The broker's records as the rest of the module sees them (until the broker itself
  // keeps them): bound port, QUIC listener, channel types by peer node, group -> peer node.
  struct Records {
    std::string port;
    bool quic = false;
    std::map<std::string, std::set<std::string>> channels;
    std::map<std::string, std::string> groups;
  };
  void set_records(Records records);

  bool accept_channel(const std::string& chid, const std::string& peer_nid, const std::string& tid);
  bool connect_tcp(const std::string& chid, const std::string& peer_nid, const std::string& tunnel_id,
                   const std::vector<std::string>& addresses, const std::string& tid);
  bool connect_quic(const std::string& chid, const std::string& peer_nid, const std::string& tunnel_id,
                    const std::vector<std::string>& addresses, const std::string& tid);
  bool start_udp(const std::string& chid, const std::string& peer_nid, const std::string& tid);
  bool connect_udp(const std::string& chid, const std::string& address);
  bool use(const std::string& gid, const std::string& chid, const std::string& use, const Json::Value& params);
  // Stops the channel; notify tells the peer side to ask again.
  bool stop_channel(const std::string& chid, bool notify);

  // Address probes of the node directory: a TLS (then QUIC) peer whose certificate names
  // the node answered at host and port. Blocking; called on the "prober" threads.
  bool probe_tcp(const std::string& host, const std::string& port, const std::string& node_id);
  bool probe_quic(const std::string& host, const std::string& port, const std::string& node_id);
};

}  // namespace kelmark::vn2::hubmodule
