#pragma once
// The narrow faces the hub module's objects show one another, so that each knows only what
// it uses: the broker (Connections.h) answers the hub through ChannelReplies and asks which
// thread calls through HubThreads; the protocol (Protocol.h) sends through HubLink. The hub
// protocol implements ChannelReplies, the hub connection (Hub.h) HubLink. The hub module
// (Module.h) owns the implementers and hands each object the faces it uses; none owns what
// it is handed.
#include <string>

namespace kelmark::vn2::hubmodule {

// Which thread calls, as the hub connection knows it. Any thread.
class HubThreads {
 public:
  // Whether the caller runs on the threads that deliver the hub's commands.
  virtual bool on_hub_threads() = 0;
  // Whether the connection was started and its join has not begun.
  virtual bool serving() = 0;

 protected:
  ~HubThreads() = default;
};

// The hub connection as the protocol uses it: one text out, the ping cycle. Any thread.
class HubLink : public HubThreads {
 public:
  // Queues one text message; false once closed or stopped.
  virtual bool send(const std::string& text) = 0;
  // (Re)starts the ping cycle with the interval in seconds; 0 turns it off.
  virtual bool schedule_ping(int seconds) = 0;

 protected:
  ~HubLink() = default;
};

// What the channel broker says to the hub: the answers to the hub's channel commands, and
// the end of a channel group (keep: it will be asked for again) or a new request for it.
// Called on the "hub" work loop and on the attempts' threads, never under the broker mutex.
class ChannelReplies {
 public:
  // "chan_tunnel" with a tunnel id, else "chan_tcp".
  virtual void channel_result(const std::string& tid, const std::string& code, const std::string& chid,
                              const std::string& tunnel_id) = 0;
  virtual void chan_udp_result(const std::string& tid, const std::string& code, const std::string& chid) = 0;
  virtual void chan_tcp_ack(const std::string& tid, const std::string& chid, const std::string& address) = 0;
  virtual void chan_udp_start_result(const std::string& tid, const std::string& code, const std::string& chid,
                                     const std::string& endpoint) = 0;
  virtual bool disconnect(const std::string& group_id, bool keep) = 0;
  virtual bool rerequest(const std::string& group_id) = 0;

 protected:
  ~ChannelReplies() = default;
};

}  // namespace kelmark::vn2::hubmodule
