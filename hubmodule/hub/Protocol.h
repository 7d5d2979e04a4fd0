#pragma once
// The relay hub's JSON message protocol: builds every message this computer sends, numbers
// requests with transaction ids, matches replies to the requests waiting for them,
// dispatches the hub's own commands (node directory updates, channel commands) and answers
// them, runs the "hello"/"login" exchange, and raises hub events (login results, loss of
// the hub) and connection events (the fate of channel-group requests) to subscribers.
//
// Messages are one JSON object per WebSocket text message: "_" the command, "_t" the
// transaction id, "_e" a reply's result code.
//
// Threads: process and every reply handler run on the hub connection's "hub" work loop;
// the senders may be called from any thread. Event handlers are called on the raising
// thread with no protocol lock held; `unsubscribe` returns only once no other thread is
// still inside a handler call, so a subscriber may free what its handler uses right after
// (a handler may unsubscribe from within a call); `unsubscribe_now` does not wait, for a
// subscriber whose handler uses only what lives until exit and that may be called on a
// thread a handler waits for. The hub module (Module.h) owns the object; instance() is its
// accessor.
#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "hubmodule/hub/HubLink.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace kelmark::vn2::hubmodule {

// A result code is an error unless it is empty, "0" or "ok" ("ack" is an error here:
// callers test for it first).
bool is_error(const std::string& code);

// The text as it may be logged: the login token ("key") written as "***".
std::string redacted_for_log(const std::string& text);

// The most of a text that a log line shows. A hub can send texts of up to the read bound
// as fast as they are read: its lines show their head and length only.
inline constexpr size_t kLogHead = 512;
// The text as a log line shows it: its redacted form quoted, cut after kLogHead bytes
// ("..." after the closing quote when cut), then its length: `'{"_":"x"}' (9 bytes)`.
std::string text_for_log(const std::string& text);

// The longest id the protocol takes from the hub. Transaction ids are short ("hub-" with a
// hash, a time and a counter for ours; the hub's alike), and every reply echoes the
// command's: a command whose "_t" is longer is refused unanswered, and a "chid" or "tid"
// whose JSON form is longer is left out of the reply.
inline constexpr size_t kMaxIdLength = 128;

using HubEventHandler = std::function<void(const std::string& code, const std::string& node_id)>;
using ConnectionEventHandler = std::function<void(const std::string& status, const std::string& group_id,
                                                  const std::string& user_id, const std::string& node_id)>;

class Nodes;
class Connections;

class Protocol : public ChannelReplies {
 public:
  friend class HubModule;
  static Protocol& instance();
  using ReplyHandler = std::function<void(const Json::Value& reply)>;
  // What the protocol calls out to: the connection's send and ping schedule.
  struct Hooks {
    std::function<bool(const std::string& text)> send;
    std::function<void(int seconds)> schedule_ping;
  };
  // The hooks of the module: the hub client's send and ping schedule.
  Hooks default_hooks();

  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  void set_hooks(Hooks hooks);  // tests, fuzz targets, benchmarks
  // Ends the "connector" work loop (requests still due are dropped); the module's stop.
  void stop();

  void process(const std::string& text);
  bool hello(const std::string& token, bool client);
  bool login(const std::string& token, bool client);
  void on_offline();
  // Forgets every request still waiting for a reply (the connection ended).
  void drop_pending();
  int subscribe_hub_events(HubEventHandler handler);
  int subscribe_connection_events(ConnectionEventHandler handler);
  void unsubscribe(int id);
  void unsubscribe_now(int id);

  // Node information ("node_info", no reply): the full form, the differences of interface
  // addresses, of mapped endpoints and of the UDP capability, and the reachability of a
  // peer (mask 1 direct, 2 QUIC).
  void node_info(const NetInterfaces& interfaces, const std::set<MappedEndpoint>& mapped, bool udp, bool quic);
  void node_info_addr(const NetInterfaces& added, const NetInterfaces& removed);
  void node_info_mapped(const std::set<MappedEndpoint>& added, const std::set<MappedEndpoint>& removed);
  void node_info_udp(bool udp);
  void node_info_reach(const std::string& node_id, int mask, bool up);
  // Channel-group requests: ask for a group to the node (after 250 ms, collapsing bursts),
  // end a group (keep: it will be asked for again), ask again for a known group, and end
  // everything.
  bool connect(const std::string& request_id, const std::string& user_id, const std::string& node_id);
  bool disconnect(const std::string& group_id, bool keep) override;
  bool rerequest(const std::string& group_id) override;
  bool cancel_all();
  // Whether a request for the node was sent and its final reply has not come, and whether
  // a request operation for it is queued on the "connector" work loop (tests).
  bool is_requested(const std::string& node_id);
  bool is_scheduled(const std::string& node_id);
  // The request operation itself, which the "connector" work loop runs when a request is
  // due (fuzz targets run it directly).
  void run_request(const std::string& request_id, const std::string& user_id, const std::string& node_id);

  std::string next_transaction_id();
  const std::string& transaction_prefix() const { return prefix_; }
  size_t pending_count();

  // Sends a request and keeps its handler until the final reply; false (and nothing kept)
  // when the connection refused the text.
  bool request(Json::Value message, ReplyHandler handler);
  // Sends a message that expects no reply.
  bool send(const Json::Value& message);

  // The broker's channel replies: "_t" left out when empty, channel and tunnel ids as JSON
  // integers. channel_result answers "chan_tunnel" with a tunnel id, else "chan_tcp".
  void channel_result(const std::string& tid, const std::string& code, const std::string& chid,
                      const std::string& tunnel_id) override;
  void chan_udp_result(const std::string& tid, const std::string& code, const std::string& chid) override;
  void chan_tcp_ack(const std::string& tid, const std::string& chid, const std::string& address) override;
  // With an endpoint: "addr" {"<endpoint>":"ext"}.
  void chan_udp_start_result(const std::string& tid, const std::string& code, const std::string& chid,
                             const std::string& endpoint) override;

  void raise_hub_event(const std::string& code, const std::string& node_id);
  void raise_connection_event(const std::string& status, const std::string& group_id, const std::string& user_id,
                              const std::string& node_id);
  template <class Handlers, class... Args>
  void call_handlers(const Handlers& table, const Args&... args);

 private:
  // Made by the hub module, which hands in the hub connection's face, the directory and the
  // broker (they may not be made yet: the protocol only keeps them).
  Protocol(HubLink& hub, Nodes& nodes, Connections& connections);

  void remove_handler(int id, bool wait);
  // Whether the caller runs where the hub's commands are handled: on the hub client's
  // threads, or anywhere while the client does not serve (the debug thread checks).
  bool on_hub_loop();
  void reply(const Json::Value& request, const std::string& code);
  void dispatch(const std::string& command, const Json::Value& message, const std::string& text);
  void update_node(const std::string& node_id, const Json::Value& record);
  void chan_tcp(const Json::Value& message);
  void chan_stop(const Json::Value& message);
  Hooks hooks_copy();
  // Channel-group requests (see ChannelRequests.cpp).
  void schedule(const std::string& request_id, const std::string& user_id, const std::string& node_id,
                uint64_t delay_ms);
  // Under mutex_: the user and node of a group (from the broker's record when the group
  // was not granted to a request of ours), and dropping a node's delayed request.
  void group_owner(const std::string& group_id, std::string& user_id, std::string& node_id);
  void drop_delayed(const std::string& node_id);
  void on_request_reply(const std::string& request_id, const std::string& user_id, const std::string& node_id,
                        const Json::Value& reply);

  HubLink& hub_;
  Nodes& nodes_;
  Connections& connections_;

  std::atomic<uint64_t> counter_{0};
  std::string prefix_;

  std::mutex pending_mutex_;
  std::map<std::string, ReplyHandler> pending_;

  tarvik::Core::WorkLoop::Ptr connector_;
  std::mutex mutex_;  // the three tables below
  std::map<std::string, std::pair<uint64_t, std::function<void()>>> delayed_;  // node id -> (task, operation)
  std::map<std::string, std::tuple<std::string, std::string, std::string>> groups_;  // group -> (request, user, node)
  std::set<std::string> requested_;
  std::set<std::string> queued_;                        // nodes whose request operation is queued
  std::map<std::string, int> offline_replies_;          // node id -> "hub/node_offline" replies in a row
  std::map<std::string, std::set<std::string>> followups_;  // group id -> follow-up link kinds asked for

  std::mutex handler_mutex_;  // the handler tables and raising_
  std::condition_variable handlers_done_;
  std::multiset<std::thread::id> raising_;  // threads inside handler calls
  std::map<int, HubEventHandler> hub_handlers_;
  std::map<int, ConnectionEventHandler> connection_handlers_;
  std::atomic<int> handler_ids_{0};

  std::mutex hooks_mutex_;
  Hooks hooks_;
};

}  // namespace kelmark::vn2::hubmodule
