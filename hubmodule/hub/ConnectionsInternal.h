#pragma once
// The channel broker's tables (private to Connections*.cpp). Everything here is guarded by
// `mutex` except the monitor-event handlers (handler_mutex) and what each field says.
#include <condition_variable>
#include <mutex>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/shared/common/Core/Logging.h"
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

// Lets callbacks of threads that the broker does not join (transports' receive loops, the
// accept and QUIC layers' threads, the hole puncher) into the broker until it stops. Every
// such callback holds the gate by a shared pointer, so one that comes late finds it closed
// instead of a freed broker; close waits until no callback is inside. Any thread.
class CallGate {
 public:
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(gate.enter() ? &gate : nullptr) {}
    ~Pass() {
      if (gate_) gate_->leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    CallGate* gate_;
  };

  // No callback enters from now on; returns once those inside have left.
  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    left_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  bool enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;
  int inside_ = 0;
};

struct Connections::State {
  // The channels the hub's commands may leave waiting: made but not yet connected, or not
  // yet put into a group. Each holds a record, and a UDP start a bound socket and an event
  // descriptor besides; commands past the bound are refused before anything is made.
  static constexpr size_t kMaxWaitingChannels = 64;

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
  // Outgoing attempts whose worker may still run, and the sockets of attempts in a blocking
  // step of their own (the TLS handshake, the relay join): stop shuts those down and joins
  // the workers. Nothing starts once stopping is set.
  std::set<tarvik::Net::TCPConnector::Ptr> tcp_attempts;
  std::set<tarvik::Net::QuicConnector::Ptr> quic_attempts;
  std::set<int> attempt_sockets;
  bool stopping = false;
  const std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
  bool records_only = false;
  bool records_quic = false;
  Hooks hooks;
  Connections::HostGate host_gate;
  Connections::ViewerFrontends viewer_frontends;
  // Groups whose use as host was refused, each logged once (forgotten past a bound).
  std::set<std::string> refused_hosts;
  int handshake_timeout_ms = 15000;
  int stop_waits = 0;  // how often disconnect_all waited for a "chan_stop" (tests)

  std::mutex handler_mutex;
  std::map<int, MonitorEventHandler> handlers;
  int next_handler = 0;

  // Handshake deadlines (its own lock-free queue; one thread).
  tarvik::Core::WorkLoop::Ptr timers;
  // The STUN exchanges of UDP starts (each up to 3 s, a name look-up besides), kept off the
  // hub's loop; a few at a time.
  tarvik::Core::WorkLoop::Ptr stun;

  // Puts the socket of an attempt's blocking step within stop's reach (shut down, never
  // closed there); false once stopping. The caller does not hold `mutex`.
  bool watch(int socket) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    attempt_sockets.insert(socket);
    return true;
  }
  void unwatch(int socket) {
    std::lock_guard<std::mutex> lock(mutex);
    attempt_sockets.erase(socket);
  }

  // Records a new channel (type empty: accepted, not yet handshaken); false when the id is
  // taken or kMaxWaitingChannels channels wait already (logged, throttled). The caller
  // holds `mutex`.
  bool add_channel(const std::string& chid, const std::string& peer, const std::string& tunnel, const char* type,
                   const std::string& tid) {
    if (channels.count(chid)) return false;
    size_t waiting = 0;
    for (const auto& [id, c] : channels) waiting += c->group.empty() || !c->transport;
    if (waiting >= kMaxWaitingChannels) {
      static tarvik::Core::Logging::LogThrottle throttle;
      if (uint64_t held; throttle.Pass(held))
        TLOG.Warning("channel %.64s refused: %zu channels wait for their transport or group (%llu more not logged)",
                     chid.c_str(), waiting, static_cast<unsigned long long>(held));
      return false;
    }
    auto [it, added] = channels.try_emplace(chid);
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
