#pragma once
// The channel broker's tables (private to Connections*.cpp). Everything here is guarded by
// `mutex` except the monitor-event handlers (handler_mutex) and what each field says.
#include <mutex>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/TCP.h"
#include "hubmodule/shared/common/Net/UDPHolePuncher.h"

class RDCConnection;

namespace kelmark::vn2::hubmodule {

struct Channel {
  std::string id;
  std::string peer;    // the peer node id
  std::string group;   // set by "chan_use"
  std::string tunnel;  // the hub's "tid" for a relayed channel
  std::string type;    // one of kChannelTypes, empty for an accepted channel before its handshake
  std::string tid;     // the creating command's transaction id
  tarvik::IO::Transport::Ptr transport;
  std::shared_ptr<void> context;  // keeps the TLS context alive
  bool claimed = false;           // an accepted transport is answering for this channel
};

struct Group {
  explicit Group(std::string i, std::string p) : id(std::move(i)), peer(std::move(p)) {
    tarvik::Core::Semaphore::Create(done);
  }
  ~Group() { tarvik::Core::Semaphore::Destroy(done); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  std::string id;
  std::string peer;
  std::set<std::string> channels;
  tarvik::Core::Semaphore::Handle done = nullptr;  // posted once when the group ends
};

struct UdpEntry {
  tarvik::Net::NATT::UDPHolePuncher::Ptr puncher;
  tarvik::Net::QuicAcceptor::Ptr acceptor;
  tarvik::Net::QuicConnector::Ptr connector;
};

struct Connections::Impl::State {
  std::mutex mutex;
  std::string port;
  tarvik::Net::TCPAcceptor::Ptr tcp4, tcp6;
  tarvik::Net::QuicAcceptor::Ptr quic;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::map<std::string, std::shared_ptr<Group>> groups;
  std::map<std::string, UdpEntry> udp;
  std::map<std::string, std::shared_ptr<RDCClientBackend>> viewers;      // by group id
  std::map<std::string, std::shared_ptr<RDCClientBackend>> last_viewer;  // by node id
  std::map<std::string, std::shared_ptr<RDCConnection>> hosts;          // by group id
  std::set<int> probe_sockets;
  std::set<tarvik::Net::QuicConnector::Ptr> probe_connectors;
  bool records_only = false;
  bool records_quic = false;
  Hooks hooks;
  int handshake_timeout_ms = 15000;
  int stop_waits = 0;  // how often disconnect_all waited for a "chan_stop" (tests)

  std::mutex handler_mutex;
  std::map<int, MonitorEventHandler> handlers;
  int next_handler = 0;

  // Handshake deadlines (its own lock-free queue; one thread).
  tarvik::Core::WorkLoop::Ptr timers;

  // Records a new channel (type empty: accepted, not yet handshaken); false when the id is
  // taken. The caller holds `mutex`.
  bool add_channel(const std::string& chid, const std::string& peer, const std::string& tunnel, const char* type,
                   const std::string& tid) {
    auto [it, added] = channels.try_emplace(chid);
    if (!added) return false;
    auto c = std::make_shared<Channel>();
    c->id = chid;
    c->peer = peer;
    c->tunnel = tunnel;
    c->type = type;
    c->tid = tid;
    it->second = std::move(c);
    return true;
  }
};

}  // namespace kelmark::vn2::hubmodule
