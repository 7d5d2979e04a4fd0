#pragma once
// The channel broker: listeners on the peer-to-peer port, the hub's channel commands,
// channel groups and their hand-over to viewer sessions and the host.
//
// This build has the broker's interface only: no listener is opened and every channel
// command fails, so the hub is told "error" (or "hub/udp_error") for each, probes confirm
// nothing and setup reports that no port is in use.
//
// Threads: any thread; the process-wide object lives until exit.
#include <json/value.h>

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
