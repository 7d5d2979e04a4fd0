// Channel-group requests: asking the hub for a group of channels to another node, with the
// delays and repeats that wait for the node to be known and online, the choice of link
// kinds, the groups granted, the follow-up requests for missing direct or UDP links, the
// end of groups, and the connection events that report each step.
//
// The three tables (delayed requests, groups, requested nodes) are guarded by mutex_; the
// request operations run on the "connector" work loop, reply handlers on the "hub" loop.
#include <algorithm>
#include <charconv>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Platform.h"

namespace kelmark::vn2::hubmodule {

namespace {

constexpr uint64_t kRequestDelayMs = 250;
// A hub that keeps answering "hub/node_offline" for a node the directory shows online is
// asked again with a doubling delay, and not at all after this many such replies in a row.
constexpr int kMaxOfflineReplies = 5;
constexpr uint64_t kMaxOfflineDelayMs = 8000;

// A node or user id as the JSON integer the hub expects; false when the text is not a
// decimal number.
bool IdValue(const std::string& text, Json::Value& out) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return false;
  out = Json::Value(static_cast<Json::UInt64>(v));
  return true;
}

bool Has(const std::set<std::string>& types, const char* type) { return types.count(type) != 0; }

}  // namespace

bool Protocol::connect(const std::string& request_id, const std::string& user_id, const std::string& node_id) {
  {
    // A new request from the chat session starts the count of refusals afresh.
    std::lock_guard<std::mutex> lock(mutex_);
    offline_replies_.erase(node_id);
  }
  schedule(request_id, user_id, node_id, kRequestDelayMs);
  return true;
}

void Protocol::group_owner(const std::string& group_id, std::string& user_id, std::string& node_id) {
  auto it = groups_.find(group_id);
  if (it != groups_.end()) {
    user_id = std::get<1>(it->second);
    node_id = std::get<2>(it->second);
  } else {
    connections_.get_group(group_id, node_id);
  }
}

void Protocol::drop_delayed(const std::string& node_id) {
  auto it = delayed_.find(node_id);
  if (it == delayed_.end()) return;
  uint64_t task = it->second.first;
  if (task) connector_->Cancel(task);
  delayed_.erase(it);
  queued_.erase(node_id);
}

bool Protocol::is_requested(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_.count(node_id) != 0;
}

bool Protocol::is_scheduled(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.count(node_id) != 0;
}

void Protocol::schedule(const std::string& request_id, const std::string& user_id, const std::string& node_id,
                        uint64_t delay_ms) {
  std::set<std::string> types;
  if (!connections_.find_channels(node_id, types)) raise_connection_event("pending", "", user_id, node_id);
  std::lock_guard<std::mutex> lock(mutex_);
  drop_delayed(node_id);
  std::function<void()> operation = [this, request_id, user_id, node_id] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.erase(node_id);
    }
    run_request(request_id, user_id, node_id);
  };
  const uint64_t task = connector_->PostDelayed(delay_ms, operation);
  delayed_[node_id] = {task, std::move(operation)};
  if (task) queued_.insert(node_id);
}

void Protocol::run_request(const std::string& request_id, const std::string& user_id,
                           const std::string& node_id) {
  VN_CHECK_THREAD(connector_->IsLoopThread() || !hub_.serving(), "the connector work loop");
  auto& nodes = nodes_;
  const std::string own = nodes.own_node_id();
  if (own.empty() || !nodes.is_online(node_id)) {
    TLOG.Warning("%s", "unknown local node id or remote node is offline. will retry later");
    raise_connection_event("hub/node_offline", "", user_id, node_id);
    return;
  }
  Json::Value from, to, user;
  if (!IdValue(own, from) || !IdValue(node_id, to) || !IdValue(user_id, user)) {
    TLOG.Error("channel request with an id that is not a number: own '%s', node '%s', user '%s'", own.c_str(),
               node_id.c_str(), user_id.c_str());
    return;
  }

  std::string command = "uchannel_open";
  Json::Value link(Json::arrayValue);
  if (tarvik::Settings::Get(tarvik::Settings::kForceTunnel) != 0) link.append("tunnel");
  if (tarvik::Settings::Get(tarvik::Settings::kForceUdp) != 0) link.append("udp");

  std::set<std::string> types;
  const bool has_channels = connections_.find_channels(node_id, types);
  bool requested;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested = requested_.count(node_id) != 0;
  }
  const bool reachable = nodes.is_reachable(node_id, kReachDirect | kReachQuic);
  if (has_channels || requested) {
    command = "uchannel_add";
    if (!link.empty()) return;  // a forced link: the group has it already
    std::string kind;
    if (reachable && !Has(types, "direct") && !Has(types, "direct-quic")) {
      kind = "direct";
    } else {
      if (!Has(types, "tunnel")) kind = "tunnel";
      if (!Has(types, "natt-quic")) kind = "udp";
      if (kind.empty()) return;  // every kind of link is there
    }
    link = kind;
  } else if (link.empty()) {
    link.append(reachable ? "direct" : "tunnel");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.insert(node_id);
  }

  Json::Value m(Json::objectValue);
  m["_"] = command;
  m["use"] = "rc";
  m["nid_from"] = from;
  m["nid_to"] = to;
  m["uid_to"] = user;
  m["req_id"] = request_id;
  m["link"] = link;
  const bool sent = request(std::move(m), [this, request_id, user_id, node_id](const Json::Value& reply) {
    on_request_reply(request_id, user_id, node_id, reply);
  });
  if (!sent) {
    // The text never left: the node is not waiting for a reply, and the request is tried again.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_.erase(node_id);
    }
    schedule(request_id, user_id, node_id, kRequestDelayMs);
  }
}

void Protocol::on_request_reply(const std::string& request_id, const std::string& user_id,
                                const std::string& node_id, const Json::Value& reply) {
  VN_CHECK_THREAD(on_hub_loop(), "the hub work loop");
  const std::string code = json::Text(reply, "_e");
  std::string group_id;
  if (const auto* gid = json::Member(reply, "gid")) json::ScalarText(*gid, group_id);
  if (code == "ack") {
    raise_connection_event("ack", group_id, user_id, node_id);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.erase(node_id);
  }
  if (is_error(code)) {
    if (code == "hub/node_offline") {
      int replies;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        replies = ++offline_replies_[node_id];
      }
      if (replies < kMaxOfflineReplies) {
        const uint64_t delay = std::min<uint64_t>(kRequestDelayMs << (replies - 1), kMaxOfflineDelayMs);
        schedule(request_id, user_id, node_id, delay);
      } else {
        // The request waits as one for an offline node does: an "hs_info", a reachability
        // notice or a new request from the chat session runs it again.
        TLOG.Warning("node %s stays unavailable after %d replies; waiting for news of it", node_id.c_str(), replies);
      }
    }
    raise_connection_event(code, group_id, user_id, node_id);
    return;
  }

  std::set<std::string> types;
  connections_.find_channels(node_id, types);
  const bool direct = Has(types, "direct") || Has(types, "direct-quic");
  const bool reachable = !direct && nodes_.is_reachable(node_id, kReachDirect | kReachQuic);
  bool follow_up = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_[group_id] = {request_id, user_id, node_id};
    offline_replies_.erase(node_id);
    if (direct) {
      drop_delayed(node_id);
    } else {
      std::string kind;
      if ((Has(types, "tunnel") || Has(types, "natt-quic")) && reachable) {
        kind = "direct";
      } else if (Has(types, "tunnel") && !Has(types, "natt-quic")) {
        kind = "udp";
      }
      // Each follow-up kind is asked for once per group: a link that failed once is not
      // asked for again every time the hub grants the group.
      follow_up = !kind.empty() && followups_[group_id].insert(kind).second;
    }
  }
  if (follow_up) schedule(request_id, user_id, node_id, kRequestDelayMs);
  raise_connection_event(code, group_id, user_id, node_id);
}

bool Protocol::disconnect(const std::string& group_id, bool keep) {
  std::string user_id, node_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    group_owner(group_id, user_id, node_id);
    if (!keep) {
      groups_.erase(group_id);
      followups_.erase(group_id);
      drop_delayed(node_id);
    }
  }
  Json::Value m(Json::objectValue);
  m["_"] = "uchannel_gend";
  m["gid"] = group_id;
  const std::string id = next_transaction_id();
  m["_t"] = id;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_[id] = [](const Json::Value&) {};  // the reply is not evaluated
  }
  raise_connection_event("disconnected", group_id, user_id, node_id);
  const bool sent = send(m);
  if (!sent) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.erase(id);
  }
  return sent;
}

bool Protocol::rerequest(const std::string& group_id) {
  std::tuple<std::string, std::string, std::string> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = groups_.find(group_id);
    if (it == groups_.end()) return false;
    request = it->second;
    groups_.erase(it);
  }
  schedule(std::get<0>(request), std::get<1>(request), std::get<2>(request), kRequestDelayMs);
  return true;
}

bool Protocol::cancel_all() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [node, entry] : delayed_) {
      uint64_t task = entry.first;
      if (task) connector_->Cancel(task);
    }
    delayed_.clear();
    queued_.clear();
    groups_.clear();
    followups_.clear();
    offline_replies_.clear();
    // Replies still due for requests of ended groups must not turn the next request into
    // an addition to a group that no longer exists.
    requested_.clear();
  }
  return connections_.disconnect_all();
}

}  // namespace kelmark::vn2::hubmodule
