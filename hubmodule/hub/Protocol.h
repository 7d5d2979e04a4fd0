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
// thread with no protocol lock held. The process-wide object lives until exit.
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace kelmark::vn2::hubmodule {

// A result code is an error unless it is empty, "0" or "ok" ("ack" is an error here:
// callers test for it first).
bool is_error(const std::string& code);

// The text as it may be logged: the login token ("key") written as "***".
std::string redacted_for_log(const std::string& text);

using HubEventHandler = std::function<void(const std::string& code, const std::string& node_id)>;
using ConnectionEventHandler = std::function<void(const std::string& status, const std::string& group_id,
                                                  const std::string& user_id, const std::string& node_id)>;

class Protocol {
 public:
  class Impl;
  static Protocol& instance();
  Impl& impl() { return *impl_; }

  void process(const std::string& text);
  bool hello(const std::string& token, bool client);
  bool login(const std::string& token, bool client);
  void on_offline();
  // Forgets every request still waiting for a reply (the connection ended).
  void drop_pending();
  int subscribe_hub_events(HubEventHandler handler);
  int subscribe_connection_events(ConnectionEventHandler handler);
  void unsubscribe(int id);

  // Node information: the reachability of a peer (mask 1 direct, 2 QUIC).
  void node_info_reach(const std::string& node_id, int mask, bool up);
  // Channel-group requests.
  bool connect(const std::string& request_id, const std::string& user_id, const std::string& node_id);
  bool cancel_all();

  ~Protocol();

 private:
  Protocol();
  std::unique_ptr<Impl> impl_;
};

class Protocol::Impl {
 public:
  using ReplyHandler = std::function<void(const Json::Value& reply)>;
  // What the protocol calls out to: the connection's send and ping schedule.
  struct Hooks {
    std::function<bool(const std::string& text)> send;
    std::function<void(int seconds)> schedule_ping;
  };
  static Hooks DefaultHooks();

  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void set_hooks(Hooks hooks);  // tests, fuzz targets, benchmarks

  void process(const std::string& text);
  bool hello(const std::string& token, bool client);
  bool login(const std::string& token, bool client);
  void on_offline();
  void drop_pending();
  int subscribe_hub_events(HubEventHandler handler);
  int subscribe_connection_events(ConnectionEventHandler handler);
  void unsubscribe(int id);
  void node_info_reach(const std::string& node_id, int mask, bool up);
  bool connect(const std::string& request_id, const std::string& user_id, const std::string& node_id);
  bool cancel_all();

  std::string next_transaction_id();
  const std::string& transaction_prefix() const { return prefix_; }
  size_t pending_count();

  // Sends a request and keeps its handler until the final reply; false (and nothing kept)
  // when the connection refused the text.
  bool request(Json::Value message, ReplyHandler handler);
  // Sends a message that expects no reply.
  bool send(const Json::Value& message);

  void raise_hub_event(const std::string& code, const std::string& node_id);
  void raise_connection_event(const std::string& status, const std::string& group_id, const std::string& user_id,
                              const std::string& node_id);

 private:
  void reply(const Json::Value& request, const std::string& code);
  void dispatch(const std::string& command, const Json::Value& message, const std::string& text);
  void update_node(const std::string& node_id, const Json::Value& record);
  void chan_tcp(const Json::Value& message);
  void chan_stop(const Json::Value& message);
  Hooks hooks_copy();

  std::atomic<uint64_t> counter_{0};
  std::string prefix_;

  std::mutex pending_mutex_;
  std::map<std::string, ReplyHandler> pending_;

  tarvik::Core::WorkLoop::Ptr connector_;
  std::mutex mutex_;  // the three tables below
  std::map<std::string, std::pair<uint64_t, std::function<void()>>> delayed_;  // node id -> (task, operation)
  std::map<std::string, std::tuple<std::string, std::string, std::string>> groups_;  // group -> (request, user, node)
  std::set<std::string> requested_;

  std::mutex handler_mutex_;
  std::map<int, HubEventHandler> hub_handlers_;
  std::map<int, ConnectionEventHandler> connection_handlers_;
  std::atomic<int> handler_ids_{0};

  std::mutex hooks_mutex_;
  Hooks hooks_;
};

}  // namespace kelmark::vn2::hubmodule
