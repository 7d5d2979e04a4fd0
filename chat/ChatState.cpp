/*
 * Turns each chat server event into changes of the session's state and an ordered list of effects
 * for the caller to carry out; apart from logging, nothing is sent or shown from here. Handle
 * reads the result code and visits the event, whose handler updates users, nodes, the queue and
 * the open requests. Node and KeepUser guard the size of the two tables, so a record may be
 * refused and its data dropped. The pending table holds back repeated hub connects, and several
 * handlers clear entries from it to allow a new one.
 */
#include "chat/ChatState.h"

#include <algorithm>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Core/Logging.h"

namespace kelmark::vn2::chat {

using hubmodule::is_error;

namespace {

// The types OnNewMessage lets through; a live message of another type is dropped. History is not
// filtered by this set.
const std::set<std::string> kMessageTypes = {
    "session_start", "session_stop", "msg",         "demo_msg",    "bot",          "instruction",
    "permit",        "ra_request",   "ra_granted",  "ra_denied",   "rc_connect",   "rc_disconnect",
    "root_request",  "root_granted", "root_denied"};

ChatState::ObjPtr NewObject() { return std::make_shared<sio::object_message>(); }

effects::Send Send(effects::Send::Via via, const char* event, ChatState::ObjPtr object) {
  return {via, event, std::move(object)};
}
constexpr auto kOpen = effects::Send::Via::Open;
constexpr auto kKept = effects::Send::Via::Kept;

}  // namespace

// ---- events ----

// One handler per event; "delete_msg" and "user_was_deleted" carry only their result code.
struct ChatState::EventHandler {
  // All members are references to Handle's arguments and locals, so a handler must not outlive
  // that one call.
  ChatState& self;
  const LoginContext& ctx;
  const sio::sio_map_t& m;
  const std::string& code;
  const sio::message::ptr& data;
  Effects& out;

  bool Error() const { return is_error(code); }
  // Names no user and bypasses KeepUser, so the user table stays as it is.
  void AddNoUser() { out.push_back(effects::AddUserInfo{ctx.client_id, "", "", "", "", "", false}); }

  void operator()(events::Hello) { self.OnHello(ctx, m, code, data, out); }
  void operator()(events::ClientInfo) { self.OnClientInfo(ctx, m, data, out); }
  void operator()(events::History) { self.OnHistory(m, Error(), out); }
  void operator()(events::NodeChanged) {
    // The node is either under "info" or the reply itself; the reply is passed as well because
    // OnNodeInfo falls back to it for members the node lacks.
    self.OnNodeInfo(IsObject(m, "info") ? *Member(m, "info") : data, data, out);
    AddNoUser();
  }
  void operator()(events::NodesInfo) {
    if (Error()) return;
    if (const auto* list = Member(m, "nodes_info"))
      for (const auto& n : (*list)->get_vector())
        if (n->get_flag() == sio::message::flag_object) self.OnNodeInfo(n, data, out);
    AddNoUser();
  }
  void operator()(events::OperatorJoined) { self.AddUserInfoFromMessage(ctx.client_id, "", "", data, out); }
  void operator()(events::NewMessage) { self.OnNewMessage(ctx, m, data, out); }
  void operator()(events::DeleteMessageResult) {}
  void operator()(events::MessagesDeleted) {
    if (const auto* list = Member(m, "msgs"))
      for (const auto& id : (*list)->get_vector())
        if (id->get_flag() == sio::message::flag_integer)
          out.push_back(effects::DeleteChatMessage{ctx.client_id, std::to_string(id->get_int())});
  }
  void operator()(events::RemoteRequest) { self.OnRemoteRequest(m, out); }
  void operator()(events::RemoteRequestChoice) { self.OnRemoteRequestChoice(m, out); }
  void operator()(events::SessionStatus) { self.OnSessionStatus(ctx, m, out); }
  void operator()(events::StatusChanged) {
    // Without "status" a null message is passed on; it reads as an empty map, and the chat is
    // still refreshed.
    self.ApplyOperatorStatuses(IdText(m, "client_id"), IdText(m, "nid"),
                               Member(m, "status") ? *Member(m, "status") : nullptr, out);
  }
  void operator()(events::UserWasDeleted) {}
  void operator()(events::Disconnect) {
    out.push_back(effects::Logout{});
    out.push_back(effects::HubClose{});
  }
};

std::string ChatState::ResultCode(const sio::sio_map_t& m) {
  if (IsText(m, "_e")) return TextOf(m, "_e");
  if (IsInt(m, "_e")) return std::to_string(IntOf(m, "_e"));
  return std::string();
}

// A null or non-object message is handled like an empty object: the code is empty and the readers
// give their empty values. m refers into data, which therefore has to stay alive until the visit
// returns.
Effects ChatState::Handle(const LoginContext& ctx, const ChatEvent& event, const sio::message::ptr& data) {
  Effects out;
  const auto& m = MapOf(data);
  const std::string code = ResultCode(m);
  std::visit(EventHandler{*this, ctx, m, code, data, out}, event);
  return out;
}

void ChatState::OnHello(const LoginContext& ctx, const sio::sio_map_t& m, const std::string& code,
                        const sio::message::ptr& data, Effects& out) {
  // A refused login leaves the stored state untouched; only effects go out.
  if (is_error(code)) {
    out.push_back(effects::Logout{});
    out.push_back(effects::HubClose{});
    out.push_back(effects::LoginError{code});
    out.push_back(effects::SetStatus{ctx.client_id, "cant_chat"});
    return;
  }
  const std::string user_id = IdText(m, "user_id");
  const std::string company = HtmlUnescape(TextOf(m, "company_name"));
  const std::string logo = TextOf(m, "company_logo");
  bool replaced_user = false;
  if (user_id != own_user_id) {
    // Has to be read before the assignment below. The first hello finds own_user_id empty and a
    // reconnect finds the same id, so neither resets the model; only a change from one user to
    // another does.
    replaced_user = !own_user_id.empty();
    own_user_id = user_id;
  }
  if (replaced_user) out.push_back(effects::ResetChatModel{});
  // "0" stands for no request yet. The first hello takes the user's own id as request id and
  // starts the hub connect; later ones find it set and skip this. The pending entry is made at
  // once, so the "allowed" checks elsewhere do not connect to that node a second time.
  if (request_id == "0") {
    request_id = user_id;
    const PendingConnect connect{request_id, client_id, client_node_id};
    pending[client_node_id] = connect;
    out.push_back(effects::HubConnect{connect.request_id, connect.user_id, connect.node_id});
  }
  AddUserInfoFromMessage(ctx.client_id, company, logo, data, out);
  // The reply comes back as ClientInfo and fills the node records in OnClientInfo.
  auto info = NewObject();
  info->insert("client_id", IdMessage(ctx.client_id));
  info->insert("nodes", std::string("online"));
  info->insert("client_info", std::string("short"));
  info->insert("node_info", std::string("detailed"));
  out.push_back(Send(kOpen, "get_client_info", info));
  // A quick session neither loads history nor becomes "ready" here; AutoRemoteRequest reports its
  // status once a node is online.
  if (!quick) {
    RequestHistory(out);
    out.push_back(effects::SetStatus{ctx.client_id, "ready"});
  }
  if (const auto* statuses = Member(m, "statuses")) ApplyOperatorStatuses(user_id, ctx.own_node_id, *statuses, out);
  TLOG.Info("%s", "Chat: Requested history");
}

void ChatState::RequestHistory(Effects& out) {
  auto req = NewObject();
  req->insert("count", sio::int_message::create(100));
  req->insert("client_id", IdMessage(PieceClientId()));
  out.push_back(Send(kOpen, "get_history", req));
}

void ChatState::OnClientInfo(const LoginContext& ctx, const sio::sio_map_t& m, const sio::message::ptr& data,
                             Effects& out) {
  const std::string id = IdText(m, "client_id");
  const std::string name = HtmlUnescape(TextOf(m, "name"));
  // The answer is kept for later because the nodes are processed first: their records are in place
  // before the user is announced. A refused user does not stop its nodes from being read.
  const bool kept = KeepUser(id, name);
  if (const auto* list = Member(m, "nodes_info"))
    for (const auto& n : (*list)->get_vector())
      if (n->get_flag() == sio::message::flag_object) OnNodeInfo(n, data, out);
  if (kept) out.push_back(effects::AddUserInfo{ctx.client_id, id, name, "", "", "", false});
  if (const auto* list = Member(m, "operators"))
    for (const auto& op : (*list)->get_vector())
      if (op->get_flag() == sio::message::flag_object) AddUserInfoFromMessage(ctx.client_id, "", "", op, out);
}

// The reply's messages are appended in reverse and then swapped out, which leaves the history
// member empty for the next reply. With a, b, c received, ProcessHistory gets c, b, a. After an
// error the collected messages are dropped, but the queue is still resent.
void ChatState::OnHistory(const sio::sio_map_t& m, bool error, Effects& out) {
  if (error) {
    history.clear();
  } else {
    std::vector<sio::message::ptr> list;
    if (const auto* messages = Member(m, "messages")) {
      const auto& v = (*messages)->get_vector();
      for (auto it = v.rbegin(); it != v.rend(); ++it) history.push_back(*it);
    }
    list.swap(history);
    ProcessHistory(IdText(m, "client_id"), list, out);
  }
  // Everything not yet echoed goes again.
  for (const auto& piece : queue) out.push_back(effects::Resend{piece});
}

void ChatState::OnNewMessage(const LoginContext& ctx, const sio::sio_map_t& m, const sio::message::ptr& data,
                             Effects& out) {
  const std::string id = IdText(m, "client_id");
  const std::string type = TextOf(m, "type");
  // Tested before the queue is touched, so a message of another client cannot count as the echo of
  // a queued piece.
  if (id != own_user_id && id != client_id) return;
  if (!kMessageTypes.count(type)) return;
  if (type == "msg") {
    const std::string text = TextOf(m, "msg");
    // The echo is recognised by its text, and one echo removes one piece: two equal pieces in the
    // queue need two echoes.
    for (auto it = queue.begin(); it != queue.end(); ++it)
      if (TextOf((*it)->get_map(), "msg") == text) {
        queue.erase(it);
        break;
      }
  }
  if (type == "ra_granted" || type == "ra_denied") {
    std::string req, nid;
    if (ParseRequestInfo(data, req, nid)) {
      // Only a denial frees the node for a new connect; a grant keeps the pending entry. Either
      // result settles the answered choices of that request.
      if (type == "ra_denied") pending.erase(nid);
      std::erase_if(answered, [&](const AnsweredChoice& a) { return a.request_id == req; });
    }
  }
  out.push_back(effects::AddChatMessage{ctx.client_id, MakeMessageRecord(data, id)});
}

void ChatState::OnRemoteRequest(const sio::sio_map_t& m, Effects& out) {
  const std::string func = IsText(m, "func") ? TextOf(m, "func") : "rc";
  if (func != "root") return;
  // The pointer needs no test: Node exempts own_node_id from its limit and so always returns a
  // record for it.
  auto& node = *Node(own_node_id);
  // Moves from "may be requested" to "requested" only; states 0 and 3 stay as they are.
  if (node.root_state == 1) node.root_state = 2;
  TLOG.Info("%s.root=%d", own_node_id.c_str(), node.root_state);
  out.push_back(effects::RefreshChat{client_id});
}

void ChatState::OnRemoteRequestChoice(const sio::sio_map_t& m, Effects& out) {
  const std::string tag = TextOf(m, "_t");
  const std::string func = IsText(m, "func") ? TextOf(m, "func") : "rc";
  if (func == "rc") {
    // The reply carries the tag of the choice it confirms, so that choice is no longer
    // outstanding.
    std::erase_if(answered, [&](const AnsweredChoice& a) { return a.tag == tag; });
    // "enable" must be present and false, for this very request and client; a reply without it
    // does not end the session.
    const bool end = quick && TextOf(m, "req_id") == request_id && IdText(m, "client_id") == client_id &&
                     IsBool(m, "enable") && !(*Member(m, "enable"))->get_bool();
    if (end) {
      auto obj = NewObject();
      obj->insert("client_id", IdMessage(client_id));
      out.push_back(Send(kKept, "end_session", obj));
    }
  } else if (func == "root") {
    const int32_t nid = Int32Of(m, "nid");
    if (ChatNodeRecord* node = Node(std::to_string(nid))) {
      // Only an outstanding request, state 2, can be decided: true gives 3, false goes back to 1.
      // In any other state the reply changes nothing, though the chat is refreshed.
      if (IsBool(m, "enable") && node->root_state == 2)
        node->root_state = (*Member(m, "enable"))->get_bool() ? 3 : 1;
      TLOG.Info("%d.root=%d", nid, node->root_state);
    }
    out.push_back(effects::RefreshChat{client_id});
  }
}

void ChatState::OnSessionStatus(const LoginContext& ctx, const sio::sio_map_t& m, Effects& out) {
  // The IsInt test matters because IntOf gives 0 for a missing member and IdValue gives 0 for an
  // unreadable id, and those two would compare equal.
  if (!IsInt(m, "client_id") || IntOf(m, "client_id") != IdValue(ctx.client_id) || !Member(m, "status")) return;
  const std::string status = TextOf(m, "status");
  if (status == "end") {
    out.push_back(effects::SetStatus{ctx.client_id, "away"});
    // With both cleared, a later session can connect to the same nodes again, and unsent pieces of
    // the ended one are not resent with the next history.
    pending.clear();
    queue.clear();
    if (quick) nodes.clear();
    out.push_back(effects::HubDisconnectAll{});
  } else if (status == "start") {
    out.push_back(effects::SetStatus{ctx.client_id, "ready"});
  }
}

// ---- records ----

void ChatState::AddUserInfoFromMessage(const std::string& chat_client_id, const std::string& company,
                                       const std::string& logo, const sio::message::ptr& user, Effects& out) {
  const auto& m = MapOf(user);
  const std::string name = HtmlUnescape(TextOf(m, "name"));
  const std::string user_id = IdText(m, "user_id");
  const bool parent = IsBool(m, "parent") && (*Member(m, "parent"))->get_bool();
  // A user left out is not shown either (its pictures are not fetched).
  if (KeepUser(user_id, name))
    out.push_back(effects::AddUserInfo{chat_client_id, user_id, name, TextOf(m, "avatar"), company, logo, parent});
}

void ChatState::OnNodeInfo(const sio::message::ptr& node, const sio::message::ptr& reply, Effects& out) {
  const auto& n = MapOf(node);
  const auto& r = MapOf(reply);
  // Most values are taken from the node first and from the enclosing reply second, so a node in a
  // client's list can inherit that client's id as its owner.
  const std::string node_id = IsInt(n, "nid") ? IdText(n, "nid") : IdText(r, "nid");
  const std::string status = IsText(n, "status") ? TextOf(n, "status") : TextOf(r, "status");
  const std::string name = TextOf(n, "name");

  ChatNodeRecord* known = Node(node_id);
  if (!known) return;
  auto& rec = *known;
  rec.node_id = node_id;
  // The name in an offline report is ignored; the last one known stays.
  if (!name.empty() && status != "offline") rec.name = name;
  if (status == "online" || status == "offline") {
    if (status == "online") {
      rec.online = true;
      const sio::sio_map_t* from = IsBool(n, "root") ? &n : IsBool(r, "root") ? &r : nullptr;
      // Maps "root" to the administrator states: true gives 2 * 1 + 1 = 3, false gives 1, and a
      // report without it gives 0. An online report thus also replaces a waiting state 2, while an
      // offline one leaves the state alone.
      rec.root_state = from ? 2 * ((*Member(*from, "root"))->get_bool() ? 1 : 0) + 1 : 0;
    } else {
      rec.online = false;
    }
    TLOG.Info("%s.root=%d", node_id.c_str(), rec.root_state);
  }
  if (IsObject(n, "system")) {
    const auto& s = (*Member(n, "system"))->get_map();
    // Tested for presence, not kind: an absent member keeps the old value, a present one that is
    // not a text empties it.
    if (Member(s, "ver")) rec.ver = TextOf(s, "ver");
    if (Member(s, "os")) rec.os = TextOf(s, "os");
    if (Member(s, "vnum")) rec.vnum = TextOf(s, "vnum");
  }
  if (IsObject(n, "display")) {
    // The report replaces the whole list, so displays it no longer names disappear.
    rec.displays.clear();
    for (const auto& [key, value] : (*Member(n, "display"))->get_map()) {
      const int32_t id = IdValue(key);
      // Comparing back separates a real "0" from the 0 IdValue gives for bad text: "abc" becomes
      // "0" and is skipped, and so is "007", which reads back as "7".
      if (std::to_string(id) != key) continue;  // not a 32-bit decimal
      const auto& d = MapOf(value);
      rec.displays[id] = {id, TextOf(d, "name"), Int32Of(d, "w"), Int32Of(d, "h")};
    }
  }
  if (IsObject(n, "permit")) {
    const auto& p = (*Member(n, "permit"))->get_map();
    const auto& fresh = IsObject(p, "new") ? (*Member(p, "new"))->get_map() : MapOf(nullptr);
    // Both flags are needed, otherwise the old permissions stay. Control alone gives 2, view alone
    // 1, both 3.
    if (IsBool(fresh, "view") && IsBool(fresh, "ctrl")) {
      rec.permissions = static_cast<uint8_t>(((*Member(fresh, "ctrl"))->get_bool() ? 2 : 0) +
                                             ((*Member(fresh, "view"))->get_bool() ? 1 : 0));
      out.push_back(effects::RefreshChat{client_id});
    }
  }
  const std::string rc = IsText(n, "rc_status") ? TextOf(n, "rc_status") : TextOf(r, "rc_status");
  // A missing status keeps the stored one, but an unknown text sets kNotRequested.
  if (!rc.empty()) rec.rc_status = RcStateOf(rc);
  const std::string owner = IsInt(n, "client_id") ? IdText(n, "client_id") : IdText(r, "client_id");
  // "0" is what IdText gives for a missing id, so it must not overwrite a known owner.
  if (owner != "0") rec.owner = owner;
  // For a quick session AutoRemoteRequest decides about connecting; falling through could add a
  // second HubConnect for the same node.
  if (quick && status == "online") {
    AutoRemoteRequest(rec, out);
    return;
  }
  if (rec.rc_status == kAllowed && status == "online" && !pending.count(node_id))
    out.push_back(effects::HubConnect{own_user_id, client_id, node_id});
}

// Looks up a node and creates an empty record when it is new, so merely asking adds to the table.
// Returns null when the table is full, and callers then drop the data. The own node is always
// admitted.
ChatNodeRecord* ChatState::Node(const std::string& node_id) {
  if (auto it = nodes.find(node_id); it != nodes.end()) return &it->second;
  if (nodes.size() >= kMaxNodes && node_id != own_node_id) {
    // The exchange sets the flag and returns its old value, so the warning is written for the
    // first refused node and not for those after it.
    if (!std::exchange(nodesFullTold_, true))
      TLOG.Warning("chat: %zu nodes known, the chat server's further nodes are left out", nodes.size());
    return nullptr;
  }
  return &nodes[node_id];
}

// At the limit, users already known are still updated; only new ones are refused. Callers use the
// result to decide whether to show the user.
bool ChatState::KeepUser(const std::string& user_id, const std::string& name) {
  if (users.size() >= kMaxUsers && !users.count(user_id)) {
    if (!std::exchange(usersFullTold_, true))
      TLOG.Warning("chat: %zu users known, the chat server's further users are left out", users.size());
    return false;
  }
  users[user_id] = {user_id, name};
  return true;
}

// Runs on every online report of a node in a quick session. The first report finds state 0, stores
// kPending and sends "remote_request"; the next one finds kPending and connects. If the node
// itself already reports a pending request, none is sent and only the status is set.
void ChatState::AutoRemoteRequest(ChatNodeRecord& node, Effects& out) {
  const int32_t q = node.operator_states[request_id];  // made with 0 when missing
  if (q == kPending || q == kAllowed || q == kRc) {
    out.push_back(effects::HubConnect{request_id, client_id, node.node_id});
    out.push_back(effects::SetStatus{client_id, q == kRc ? "rc" : "ready"});
  } else if (q == kNoAccess) {
    out.push_back(effects::EndSession{});
  } else if (q == kNotRequested && node.rc_status == kPending) {
    out.push_back(effects::SetStatus{client_id, "ready"});
  } else {
    node.operator_states[request_id] = kPending;
    auto obj = NewObject();
    obj->insert("client_id", IdMessage(client_id));
    obj->insert("nid", IdMessage(node.node_id));
    obj->insert("req_id", request_id);
    obj->insert("func", std::string("rc"));
    out.push_back(Send(kKept, "remote_request", obj));
  }
}

// Applies a map of operator id to status text to one node. The counter rises with each "rc" and
// falls with each other status, and the state stays kRc until it is back at 0. After "rc", "rc",
// "allowed" the counter is 1 and the state kRc; a second "allowed" brings 0 and kAllowed.
void ChatState::ApplyOperatorStatuses(const std::string& owner, const std::string& node_id,
                                      const sio::message::ptr& statuses, Effects& out) {
  ChatNodeRecord* known = Node(node_id);
  if (!known) return;
  auto& node = *known;
  std::vector<PendingConnect> connects;
  for (const auto& [op, value] : MapOf(statuses)) {
    // A full node still takes updates for operators it knows; only new ones are skipped.
    if (!node.operator_states.count(op) && node.operator_states.size() >= kMaxNodeOperators) continue;
    const std::string text = value && value->get_flag() == sio::message::flag_string ? value->get_string() : "";
    int32_t c = RcStateOf(text);
    if (c == kNoAccess) pending.erase(node_id);
    if (c == kRc) node.operator_counters[op] += 1;
    // Only this session's own request on the client's node leads to a connect, and not while one
    // is pending. Operator ids are unique in the map, so a call adds at most one.
    if (c == kAllowed && op == request_id && owner == client_id && !node_id.empty() && !pending.count(node_id))
      connects.push_back({op, owner, node_id});
    if (c != kRc && node.operator_counters[op] != 0) node.operator_counters[op] -= 1;
    // Losing granted access is told apart from being refused: stored kAllowed followed by
    // "no_access" becomes kWithdrawn. A further "no_access" then finds kWithdrawn and stores
    // kNoAccess.
    if (auto it = node.operator_states.find(op); it != node.operator_states.end() && it->second == kAllowed &&
                                                c == kNoAccess)
      c = kWithdrawn;
    node.operator_states[op] = node.operator_counters[op] != 0 ? kRc : c;
    // The server took the control back: a later "allowed" is a new grant.
    if (node_id == own_node_id && node.operator_states[op] != kAllowed && node.operator_states[op] != kRc)
      denied.erase(op);
    // Decided by the reported status, not the stored state: the grant goes even while the counter
    // still holds the state at kRc.
    if (node_id == own_node_id && (c == kNoAccess || c == kWithdrawn)) granted.erase(op);
  }
  for (const auto& p : connects) out.push_back(effects::HubConnect{p.request_id, p.user_id, p.node_id});
  out.push_back(effects::RefreshChat{client_id});
}

void ChatState::ProcessHistory(const std::string& history_client, const std::vector<sio::message::ptr>& list,
                               Effects& out) {
  const char* status = "ready";
  // The list runs backwards through the reply, so the first marker found is the latest in it and
  // decides the status. Without one the session counts as "ready".
  for (const auto& msg : list) {
    const auto& m = MapOf(msg);
    const std::string type = TextOf(m, "type");
    const std::string text = TextOf(m, "msg");
    if (type == "session_start" || (type == "service" && text == "session_start")) break;
    if (type == "session_stop" || (type == "service" && text == "session_stop")) {
      status = "away";
      break;
    }
  }
  std::set<std::string> ask;
  // Searches the table directly, since Node would create a record for every id asked about. A
  // record without a name still counts as unknown.
  auto unknown = [&](const std::string& nid) {
    auto it = nodes.find(nid);
    return it == nodes.end() || it->second.name.empty();
  };
  for (const auto& msg : list) {
    const auto& m = MapOf(msg);
    const std::string type = TextOf(m, "type");
    if ((type == "msg" || type == "bot") && IdText(m, "author_id") == history_client) {
      const std::string nid = IdText(m, "nid");
      if (ChatNodeRecord* node = Node(nid)) {
        // Fills blanks only; an id or owner set by a node report is kept.
        if (node->node_id.empty()) node->node_id = nid;
        if (node->owner.empty()) node->owner = history_client;
      }
    } else if (type == "instruction" || type == "permit") {
      Json::Value v;
      std::string nid;
      if (hubmodule::json::Parse(TextOf(m, "msg"), v) && v.isObject()) {
        if (const Json::Value* e = hubmodule::json::Member(v, "nid")) hubmodule::json::ScalarText(*e, nid);
        if (unknown(nid)) ask.insert(nid);
      }
    } else if (type == "ra_request" || type == "ra_granted" || type == "ra_denied") {
      std::string req, nid;
      if (ParseRequestInfo(msg, req, nid) && unknown(nid)) ask.insert(nid);
    }
  }
  // IdMessage would turn either of these texts into id 0 and ask the server for that node.
  ask.erase("null");
  ask.erase("");  // a request without a node names none
  auto req = NewObject();
  req->insert("client_id", IdMessage(history_client));
  auto ids = std::make_shared<sio::array_message>();
  for (const auto& nid : ask) ids->push(IdMessage(nid));
  req->insert("nodes", ids);
  req->insert("node_info", std::string("short"));
  out.push_back(Send(kOpen, "get_nodes_info", req));  // sent only on an open connection
  Json::Value records(Json::arrayValue);
  long long bytes = 0;
  // Walking the list backwards restores the order of the reply: c, b, a is stored as a, b, c.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Json::Value r = MakeMessageRecord(*it, history_client);
    // Has to come before the move below, which empties the record.
    bytes += static_cast<long long>(r["msg"].asString().size());
    records.append(std::move(r));
  }
  if (!quick) out.push_back(effects::SetChatHistory{client_id, status, std::move(records)});
  TLOG.Info("Chat: History downloaded (%lld)", bytes);
}

}  // namespace kelmark::vn2::chat
