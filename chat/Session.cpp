#include "chat/Session.h"

#include <ctime>
#include <utility>

#include "chat/SessionImpl.h"
#include "chat/UiBridge.h"
#include "deps/socketio/sio_json.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/CloudLog.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"

namespace kelmark::vn2::chat {

using hubmodule::is_error;
using Clock = std::chrono::steady_clock;

namespace {

const char* kEvents[] = {"hello",          "get_client_info",      "get_history",  "node_changed",
                         "get_nodes_info", "operator_has_joined",  "new_msg",      "delete_msg",
                         "msg_deleted",    "remote_request",       "remote_request_choice",
                         "session_status", "status_changed",       "user_was_deleted", "disconnect"};

const std::set<std::string> kMessageTypes = {
    "session_start", "session_stop", "msg",         "demo_msg",    "bot",          "instruction",
    "permit",        "ra_request",   "ra_granted",  "ra_denied",   "rc_connect",   "rc_disconnect",
    "root_request",  "root_granted", "root_denied"};

bool Root() { return tarvik::Platform::IsRoot(); }

const char* Shown(const std::string& token) { return token.empty() ? "" : "***"; }

}  // namespace

// ---- Session facade ----

Session& Session::Instance() {
  static Session session;
  return session;
}
Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

bool Session::IsConnected() { return impl_->IsConnected(); }
bool Session::Startup(const std::string& t, const std::string& r, const std::string& c, const std::string& n, bool q) {
  return impl_->Startup(t, r, c, n, q);
}
bool Session::Relogin(const std::string& r, const std::string& c, const std::string& n, bool q) {
  return impl_->Relogin(r, c, n, q);
}
void Session::Logout() { impl_->Logout(false); }
bool Session::ConnectNode(const std::string& r, const std::string& u, const std::string& n) {
  return impl_->ConnectNode(r, u, n);
}
bool Session::EndSession() { return impl_->EndSession(); }
std::string Session::GetUserId() { return impl_->GetUserId(); }
bool Session::GetUserName(const std::string& u, std::string& name) { return impl_->GetUserName(u, name); }
bool Session::GetNodeInfo(const std::string& n, std::string& u, std::string& name, std::string& sys) {
  return impl_->GetNodeInfo(n, u, name, sys);
}
bool Session::GetNodeSystem(const std::string& n, std::string& ver, std::string& os, std::string& vnum) {
  return impl_->GetNodeSystem(n, ver, os, vnum);
}
bool Session::GetNodeDisplay(const std::string& n, int32_t& id, std::string& name, int32_t& w, int32_t& h) {
  return impl_->GetNodeDisplay(n, id, name, w, h);
}
bool Session::GetNodePermissions(const std::string& n, bool& view, bool& control) {
  return impl_->GetNodePermissions(n, view, control);
}
bool Session::GetNodeRootStatus(const std::string& n, int32_t& state) { return impl_->GetNodeRootStatus(n, state); }
bool Session::SendMessage(const std::string& text) { return impl_->SendMessage(text); }
bool Session::DeleteMessages(const std::vector<std::string>& ids) { return impl_->DeleteMessages(ids); }
bool Session::GrantRemoteControl(const std::string& id) { return impl_->AnswerRemoteRequest(id, true); }
bool Session::DenyRemoteControl(const std::string& id) { return impl_->AnswerRemoteRequest(id, false); }
std::set<std::string> Session::GetNodeOperators(const std::string& n, int32_t s) { return impl_->GetNodeOperators(n, s); }
size_t Session::GetUserNodeCount(const std::string& u) { return impl_->GetUserNodeCount(u); }
std::set<std::string> Session::GetOnlineNodes(const std::string& u) { return impl_->GetOnlineNodes(u); }
void Session::SendRootRequest(const std::string& n) { impl_->SendRootRequest(n); }
void Session::DenyRootAccess() { impl_->DenyRootAccess(); }
void Session::AnswerRootRequest(bool enable) { impl_->AnswerRootRequest(enable); }

// ---- Impl: construction and plumbing ----

Session::Impl::Hooks Session::Impl::Hooks::Default() {
  Hooks h;
  h.hub_login = [](const std::string& token, bool client) { return hubmodule::Hub::instance().login(token, client); };
  h.hub_close = [] { hubmodule::Hub::instance().close(); };
  h.hub_connect = [](const std::string& r, const std::string& u, const std::string& n) {
    return hubmodule::Hub::instance().connect(r, u, n);
  };
  h.hub_disconnect_all = [] { return hubmodule::Hub::instance().disconnect_all(); };
  h.subscribe_hub_events = [](hubmodule::HubEventHandler handler) {
    return hubmodule::Protocol::instance().subscribe_hub_events(std::move(handler));
  };
  h.unsubscribe = [](int id) { hubmodule::Protocol::instance().unsubscribe(id); };
  // Made now, so that the hub's protocol outlives the process-wide session made after it.
  hubmodule::Protocol::instance();
  return h;
}

Session::Impl::Impl() : Impl(Hooks::Default()) {}

Session::Impl::Impl(Hooks hooks)
    : hooks_(std::move(hooks)), tag_prefix_("chat-" + std::to_string(static_cast<long long>(std::time(nullptr)))) {
  // The library's own reports are quiet unless debugging.
  client_.set_log_listener([](const std::string& line) { TLOG.Debug("sio: %s", line.c_str()); });
}

Session::Impl::~Impl() {
  // The hub's events stop first: its work loop may still raise one (the hub going offline at
  // exit), and unsubscribing waits until no handler call is running.
  int listener = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = std::exchange(hub_listener_, -1);
  }
  if (listener != -1 && hooks_.unsubscribe) hooks_.unsubscribe(listener);
  client_.clear_con_listeners();
  client_.clear_socket_listeners();
  client_.socket()->off_all();
  client_.sync_close();
}

Session::Impl::ObjPtr Session::Impl::NewObject() { return std::make_shared<sio::object_message>(); }

bool Session::Impl::IsOpen() {
  if (hooks_.emit) return hooks_.open && hooks_.open();
  return client_.opened();
}

bool Session::Impl::IsConnected() {
  if (hooks_.emit) return IsOpen();
  return client_.get_state() != sio::client::state::closed;
}

sio::socket::ptr Session::Impl::CurrentSocket() {
  if (!IsOpen()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  return current_socket_;
}

std::string Session::Impl::MakeTag() {
  std::string tag = tag_prefix_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!own_user_id_.empty()) tag += "-" + own_user_id_;
    if (!own_node_id_.empty()) tag += "-" + own_node_id_;
  }
  return tag + "-" + std::to_string(++tag_counter_);
}

std::string Session::Impl::ResultCode(const sio::sio_map_t& m) {
  if (IsText(m, "_e")) return TextOf(m, "_e");
  if (IsInt(m, "_e")) return std::to_string(IntOf(m, "_e"));
  return std::string();
}

void Session::Impl::LogMessage(const sio::message::ptr& object, bool received) {
  const std::string text = LogText(object);
  TLOG.Info("Chat: %s: '%s'", received ? "recv" : "sent", text.c_str());
}

void Session::Impl::Emit(const sio::socket::ptr& socket, const std::string& event, const sio::message::ptr& object) {
  if (hooks_.emit) hooks_.emit(event, object);
  else if (socket) socket->emit(event, object);
}

bool Session::Impl::Send(Via via, const std::string& event, const ObjPtr& object) {
  sio::socket::ptr socket;
  if (via == Via::Open) {
    socket = CurrentSocket();
    if (!socket && !(hooks_.emit && IsOpen())) return false;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    socket = current_socket_;
    if (!socket && !hooks_.emit) {
      // Never connected: there is no socket to send it on.
      TLOG.Debug("Chat: '%s' dropped: no connection was ever opened", event.c_str());
      return false;
    }
  }
  object->insert("_", event);
  if (!Member(object->get_map(), "_t")) object->insert("_t", MakeTag());
  LogMessage(object, false);
  Emit(socket, event, object);
  return true;
}

void Session::Impl::SetStatusUnlessAway(const std::string& client_id, const char* status) {
  auto bridge = GetUiBridge();
  if (bridge->GetChatStatus(client_id) != static_cast<int>(ChatStatus::Away)) bridge->SetChatStatus(client_id, status);
}

// ---- the login chain ----

bool Session::Impl::Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
                            const std::string& client_node_id, bool quick) {
  int old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = hub_listener_;
    hub_listener_ = -1;
  }
  if (old != -1) hooks_.unsubscribe(old);
  hooks_.hub_close();
  SetStatusUnlessAway(client_id, "connecting");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
    request_id_ = request_id;
    client_id_ = client_id;
    client_node_id_ = client_node_id;
  }
  const int id = hooks_.subscribe_hub_events(
      [this, token, request_id, client_id, client_node_id, quick](const std::string& code, const std::string& nid) {
        OnHubEvent(code, nid, token, request_id, client_id, client_node_id, quick);
      });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hub_listener_ = id;
  }
  return hooks_.hub_login(token, request_id.empty());
}

void Session::Impl::OnHubEvent(const std::string& code, const std::string& node_id, const std::string& token,
                               const std::string& request_id, const std::string& client_id,
                               const std::string& client_node_id, bool quick) {
  if (node_id.empty() || is_error(code)) {
    tarvik::Config::SetString("login_error", code, Root());
    Logout(true);
    return;
  }
  Login(token, node_id, request_id, client_id, client_node_id, quick);
}

bool Session::Impl::Relogin(const std::string& request_id, const std::string& client_id,
                            const std::string& client_node_id, bool quick) {
  std::string token, node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = token_;
    node = own_node_id_;
  }
  if (token.empty() || node.empty()) return false;
  return Login(token, node, request_id, client_id, client_node_id, quick);
}

bool Session::Impl::Login(const std::string& token, const std::string& own_node_id, const std::string& request_id,
                          const std::string& client_id, const std::string& client_node_id, bool quick) {
  hooks_.hub_disconnect_all();
  if (IsConnected()) Logout(false);
  std::map<std::string, PendingConnect> connects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
    users_.clear();
    if (client_id_ != client_id) {
      pending_.clear();
      queue_.clear();
      GetUiBridge()->ResetChatModel();
    }
    TLOG.Info("old session: %s %s %s %s %s %d", Shown(token_), own_node_id_.c_str(), request_id_.c_str(),
              client_id_.c_str(), client_node_id_.c_str(), quick_ ? 1 : 0);
    TLOG.Info("new session: %s %s %s %s %s %d", Shown(token), own_node_id.c_str(), request_id.c_str(),
              client_id.c_str(), client_node_id.c_str(), quick ? 1 : 0);
    token_ = token;
    own_node_id_ = own_node_id;
    request_id_ = request_id;
    client_id_ = client_id;
    client_node_id_ = client_node_id;
    quick_ = quick;
    if (!request_id.empty() && request_id != "0" && !client_node_id.empty())
      pending_[client_node_id] = {request_id, client_id, client_node_id};
    connects = pending_;
  }
  tarvik::Core::Logging::SetNodeId(own_node_id);
  SetStatusUnlessAway(client_id, "connecting");
  for (const auto& [node, p] : connects) hooks_.hub_connect(p.request_id, p.user_id, p.node_id);
  login_time_ = Clock::now();

  const LoginContext ctx{client_id, request_id, client_node_id, own_node_id};
  client_.set_open_listener([this, ctx] { OnOpen(ctx); });
  client_.set_close_listener([this](sio::client::close_reason reason) {
    TLOG.Info("Chat: connection to chat server closed (reason %d)", static_cast<int>(reason));
    if (reason == sio::client::close_reason_normal) return;
    std::string token, rid, cid, cnid;
    bool q;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = token_, rid = request_id_, cid = client_id_, cnid = client_node_id_, q = quick_;
    }
    Startup(token, rid, cid, cnid, q);
  });
  client_.set_socket_close_listener([this, client_id](const std::string&) {
    TLOG.Info("%s", "Chat: socket for chat server connection closed");
    client_.close();
    SetStatusUnlessAway(client_id, "offline");
  });
  client_.set_reconnect_listener([client_id](unsigned, unsigned) {
    TLOG.Info("%s", "Chat: reconnecting to chat server...");
    GetUiBridge()->SetChatStatus(client_id, "offline");
  });
  client_.set_fail_listener([this, client_id] {
    TLOG.Info("%s", "Chat: connection to chat server failed");
    client_.close();
    GetUiBridge()->SetChatStatus(client_id, "offline");
  });
  client_.set_reconnect_delay(hooks_.reconnect_delay);
  client_.set_reconnect_delay_max(hooks_.reconnect_delay_max);
  client_.set_reconnect_attempts(hooks_.reconnect_attempts);

  const std::string host = tarvik::Config::GetString("server_host", hubmodule::kServiceHost, Root());
  const std::string port = tarvik::Config::GetString("chat_port", "443", Root());
  const std::string path = tarvik::Config::GetString("chat_url", "/chat/socket.io/", Root());
  client_.set_ca_file(tarvik::Config::GetString("tls_ca_file", "", Root()));
  if (!hooks_.emit && !client_.connect("https://" + host + ":" + port + path))
    TLOG.Warning("Chat: cannot connect to '%s:%s%s'", host.c_str(), port.c_str(), path.c_str());
  return true;
}

void Session::Impl::Logout(bool async) {
  client_.clear_con_listeners();
  client_.socket()->off_all();
  if (async) client_.close();
  else client_.sync_close();
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_id = client_id_;
  }
  SetStatusUnlessAway(client_id, "offline");
}

void Session::Impl::OnOpen(const LoginContext& ctx) {
  TLOG.Debug("%s", "Chat: connected to chat server");
  TLOG.Debug("cs: connected in %lld ms",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - login_time_).count()));
  auto socket = client_.socket();
  std::string token;
  bool quick;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_socket_ = socket;
    token = token_;
    quick = quick_;
  }
  (void)quick;
  auto hello = NewObject();
  hello->insert("ver", sio::int_message::create(5));
  hello->insert("token", token);
  if (!ctx.own_node_id.empty()) hello->insert("nid", IdMessage(ctx.own_node_id));
  if (!ctx.request_id.empty()) {
    hello->insert("kind", std::string("operator"));
    hello->insert("ui", std::string("native"));
    hello->insert("client_id", IdMessage(ctx.client_id));
    hello->insert("demo", sio::bool_message::create(ctx.client_node_id == "0"));
  } else {
    hello->insert("kind", std::string("client"));
  }
  Send(Via::Kept, "hello", hello);
  for (const char* name : kEvents)
    socket->on(name, [this, ctx](const std::string& event, const sio::message::ptr& data) {
      Dispatch(ctx, event, data);
    });
}

Session::Impl::LoginContext Session::Impl::CurrentContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {client_id_, request_id_, client_node_id_, own_node_id_};
}

// ---- events ----

void Session::Impl::Dispatch(const LoginContext& ctx, const std::string& event, const sio::message::ptr& data) {
  LogMessage(data, true);
  if (!IsOpen()) return;
  const auto& m = MapOf(data);
  const std::string code = ResultCode(m);
  const bool error = is_error(code);
  auto bridge = GetUiBridge();
  if (event == "hello") {
    OnHello(ctx, m, code, data);
  } else if (event == "get_client_info") {
    OnClientInfo(ctx, m, data);
  } else if (event == "get_history") {
    OnHistory(m, error);
  } else if (event == "node_changed") {
    OnNodeInfo(IsObject(m, "info") ? *Member(m, "info") : data, data);
    bridge->AddUserInfo(ctx.client_id, "", "", "", "", "", false);
  } else if (event == "get_nodes_info") {
    if (error) return;
    if (const auto* list = Member(m, "nodes_info"))
      for (const auto& n : (*list)->get_vector())
        if (n->get_flag() == sio::message::flag_object) OnNodeInfo(n, data);
    bridge->AddUserInfo(ctx.client_id, "", "", "", "", "", false);
  } else if (event == "operator_has_joined") {
    AddUserInfoFromMessage(ctx.client_id, "", "", data);
  } else if (event == "new_msg") {
    OnNewMessage(ctx, m, data);
  } else if (event == "msg_deleted") {
    if (const auto* list = Member(m, "msgs"))
      for (const auto& id : (*list)->get_vector())
        if (id->get_flag() == sio::message::flag_integer)
          bridge->DeleteChatMessage(ctx.client_id, std::to_string(id->get_int()));
  } else if (event == "remote_request") {
    OnRemoteRequest(m);
  } else if (event == "remote_request_choice") {
    OnRemoteRequestChoice(m);
  } else if (event == "session_status") {
    OnSessionStatus(ctx, m);
  } else if (event == "status_changed") {
    ApplyOperatorStatuses(IdText(m, "client_id"), IdText(m, "nid"),
                          Member(m, "status") ? *Member(m, "status") : nullptr);
  } else if (event == "disconnect") {
    Logout(true);
    hooks_.hub_close();
  }
  // "delete_msg" and "user_was_deleted": the result code is all they carry.
}

void Session::Impl::OnHello(const LoginContext& ctx, const sio::sio_map_t& m, const std::string& code,
                            const sio::message::ptr& data) {
  auto bridge = GetUiBridge();
  if (is_error(code)) {
    Logout(true);
    hooks_.hub_close();
    tarvik::Config::SetString("login_error", code, Root());
    bridge->SetChatStatus(ctx.client_id, "cant_chat");
    return;
  }
  const std::string user_id = IdText(m, "user_id");
  const std::string company = HtmlUnescape(TextOf(m, "company_name"));
  const std::string logo = TextOf(m, "company_logo");
  bool replaced_user = false, replaced_request = false, quick;
  PendingConnect connect;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (user_id != own_user_id_) {
      replaced_user = !own_user_id_.empty();
      own_user_id_ = user_id;
    }
    if (request_id_ == "0") {
      request_id_ = user_id;
      connect = {request_id_, client_id_, client_node_id_};
      pending_[client_node_id_] = connect;
      replaced_request = true;
    }
    quick = quick_;
  }
  if (replaced_user) bridge->ResetChatModel();
  if (replaced_request) hooks_.hub_connect(connect.request_id, connect.user_id, connect.node_id);
  AddUserInfoFromMessage(ctx.client_id, company, logo, data);
  auto info = NewObject();
  info->insert("client_id", IdMessage(ctx.client_id));
  info->insert("nodes", std::string("online"));
  info->insert("client_info", std::string("short"));
  info->insert("node_info", std::string("detailed"));
  Send(Via::Open, "get_client_info", info);
  if (!quick) {
    RequestHistory();
    bridge->SetChatStatus(ctx.client_id, "ready");
  }
  if (const auto* statuses = Member(m, "statuses")) ApplyOperatorStatuses(user_id, ctx.own_node_id, *statuses);
  TLOG.Info("%s", "Chat: Requested history");
}

std::string Session::Impl::PieceClientId() { return client_id_.empty() ? own_user_id_ : client_id_; }

void Session::Impl::RequestHistory() {
  auto req = NewObject();
  req->insert("count", sio::int_message::create(100));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    req->insert("client_id", IdMessage(PieceClientId()));
  }
  Send(Via::Open, "get_history", req);
}

void Session::Impl::OnClientInfo(const LoginContext& ctx, const sio::sio_map_t& m, const sio::message::ptr& data) {
  const std::string client_id = IdText(m, "client_id");
  const std::string name = HtmlUnescape(TextOf(m, "name"));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    users_[client_id] = {client_id, name};
  }
  if (const auto* list = Member(m, "nodes_info"))
    for (const auto& n : (*list)->get_vector())
      if (n->get_flag() == sio::message::flag_object) OnNodeInfo(n, data);
  GetUiBridge()->AddUserInfo(ctx.client_id, client_id, name, "", "", "", false);
  if (const auto* list = Member(m, "operators"))
    for (const auto& op : (*list)->get_vector())
      if (op->get_flag() == sio::message::flag_object) AddUserInfoFromMessage(ctx.client_id, "", "", op);
}

void Session::Impl::OnHistory(const sio::sio_map_t& m, bool error) {
  if (error) {
    std::lock_guard<std::mutex> lock(mutex_);
    history_.clear();
  } else {
    std::vector<sio::message::ptr> list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto* messages = Member(m, "messages")) {
        const auto& v = (*messages)->get_vector();
        for (auto it = v.rbegin(); it != v.rend(); ++it) history_.push_back(*it);
      }
      list.swap(history_);
    }
    ProcessHistory(IdText(m, "client_id"), list);
  }
  // Everything not yet echoed goes again (emitting does not block, so under the mutex).
  auto socket = CurrentSocket();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& piece : queue_) {
    LogMessage(piece, false);
    Emit(socket, "send_msg", piece);
  }
}

void Session::Impl::OnNewMessage(const LoginContext& ctx, const sio::sio_map_t& m, const sio::message::ptr& data) {
  const std::string client_id = IdText(m, "client_id");
  const std::string type = TextOf(m, "type");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_id != own_user_id_ && client_id != client_id_) return;
    if (!kMessageTypes.count(type)) return;
    if (type == "msg") {
      const std::string text = TextOf(m, "msg");
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (TextOf((*it)->get_map(), "msg") == text) {
          queue_.erase(it);
          break;
        }
    }
  }
  if (type == "ra_granted" || type == "ra_denied") {
    std::string req, nid;
    if (ParseRequestInfo(data, req, nid)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (type == "ra_denied") pending_.erase(nid);
      std::erase_if(answered_, [&](const AnsweredChoice& a) { return a.request_id == req; });
    }
  }
  GetUiBridge()->AddChatMessage(ctx.client_id, MakeMessageRecord(data, client_id));
}

void Session::Impl::OnRemoteRequest(const sio::sio_map_t& m) {
  const std::string func = IsText(m, "func") ? TextOf(m, "func") : "rc";
  if (func != "root") return;
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& node = nodes_[own_node_id_];
    if (node.root_state == 1) node.root_state = 2;
    TLOG.Info("%s.root=%d", own_node_id_.c_str(), node.root_state);
    client_id = client_id_;
  }
  GetUiBridge()->RefreshChat(client_id);
}

void Session::Impl::OnRemoteRequestChoice(const sio::sio_map_t& m) {
  const std::string tag = TextOf(m, "_t");
  const std::string func = IsText(m, "func") ? TextOf(m, "func") : "rc";
  if (func == "rc") {
    bool end = false;
    std::string client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(answered_, [&](const AnsweredChoice& a) { return a.tag == tag; });
      end = quick_ && TextOf(m, "req_id") == request_id_ && IdText(m, "client_id") == client_id_ &&
            IsBool(m, "enable") && !(*Member(m, "enable"))->get_bool();
      client_id = client_id_;
    }
    if (end) {
      auto obj = NewObject();
      obj->insert("client_id", IdMessage(client_id));
      Send(Via::Kept, "end_session", obj);
    }
  } else if (func == "root") {
    std::string client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int32_t nid = Int32Of(m, "nid");
      auto& node = nodes_[std::to_string(nid)];
      if (IsBool(m, "enable") && node.root_state == 2) node.root_state = (*Member(m, "enable"))->get_bool() ? 3 : 1;
      TLOG.Info("%d.root=%d", nid, node.root_state);
      client_id = client_id_;
    }
    GetUiBridge()->RefreshChat(client_id);
  }
}

void Session::Impl::OnSessionStatus(const LoginContext& ctx, const sio::sio_map_t& m) {
  if (!IsInt(m, "client_id") || IntOf(m, "client_id") != IdValue(ctx.client_id) || !Member(m, "status")) return;
  const std::string status = TextOf(m, "status");
  if (status == "end") {
    GetUiBridge()->SetChatStatus(ctx.client_id, "away");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.clear();
      queue_.clear();
      if (quick_) nodes_.clear();
    }
    hooks_.hub_disconnect_all();
  } else if (status == "start") {
    GetUiBridge()->SetChatStatus(ctx.client_id, "ready");
  }
}

// ---- records ----

void Session::Impl::AddUserInfoFromMessage(const std::string& chat_client_id, const std::string& company,
                                           const std::string& logo, const sio::message::ptr& user) {
  const auto& m = MapOf(user);
  const std::string name = HtmlUnescape(TextOf(m, "name"));
  const std::string user_id = IdText(m, "user_id");
  const bool parent = IsBool(m, "parent") && (*Member(m, "parent"))->get_bool();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    users_[user_id] = {user_id, name};
  }
  GetUiBridge()->AddUserInfo(chat_client_id, user_id, name, TextOf(m, "avatar"), company, logo, parent);
}

void Session::Impl::OnNodeInfo(const sio::message::ptr& node, const sio::message::ptr& reply) {
  const auto& n = MapOf(node);
  const auto& r = MapOf(reply);
  const std::string node_id = IsInt(n, "nid") ? IdText(n, "nid") : IdText(r, "nid");
  const std::string status = IsText(n, "status") ? TextOf(n, "status") : TextOf(r, "status");
  const std::string name = TextOf(n, "name");
  auto bridge = GetUiBridge();

  std::unique_lock<std::mutex> lock(mutex_);
  auto& rec = nodes_[node_id];
  rec.node_id = node_id;
  if (!name.empty() && status != "offline") rec.name = name;
  if (status == "online" || status == "offline") {
    if (status == "online") {
      rec.online = true;
      const sio::sio_map_t* from = IsBool(n, "root") ? &n : IsBool(r, "root") ? &r : nullptr;
      rec.root_state = from ? 2 * ((*Member(*from, "root"))->get_bool() ? 1 : 0) + 1 : 0;
    } else {
      rec.online = false;
    }
    TLOG.Info("%s.root=%d", node_id.c_str(), rec.root_state);
  }
  if (IsObject(n, "system")) {
    const auto& s = (*Member(n, "system"))->get_map();
    if (Member(s, "ver")) rec.ver = TextOf(s, "ver");
    if (Member(s, "os")) rec.os = TextOf(s, "os");
    if (Member(s, "vnum")) rec.vnum = TextOf(s, "vnum");
  }
  if (IsObject(n, "display")) {
    rec.displays.clear();
    for (const auto& [key, value] : (*Member(n, "display"))->get_map()) {
      const int32_t id = IdValue(key);
      if (std::to_string(id) != key) continue;  // not a 32-bit decimal
      const auto& d = MapOf(value);
      rec.displays[id] = {id, TextOf(d, "name"), Int32Of(d, "w"), Int32Of(d, "h")};
    }
  }
  if (IsObject(n, "permit")) {
    const auto& p = (*Member(n, "permit"))->get_map();
    const auto& fresh = IsObject(p, "new") ? (*Member(p, "new"))->get_map() : MapOf(nullptr);
    if (IsBool(fresh, "view") && IsBool(fresh, "ctrl")) {
      rec.permissions = static_cast<uint8_t>(((*Member(fresh, "ctrl"))->get_bool() ? 2 : 0) +
                                             ((*Member(fresh, "view"))->get_bool() ? 1 : 0));
      bridge->RefreshChat(client_id_);
    }
  }
  const std::string rc = IsText(n, "rc_status") ? TextOf(n, "rc_status") : TextOf(r, "rc_status");
  if (!rc.empty()) rec.rc_status = RcStateOf(rc);
  const std::string owner = IsInt(n, "client_id") ? IdText(n, "client_id") : IdText(r, "client_id");
  if (owner != "0") rec.owner = owner;
  if (quick_ && status == "online") {
    AutoRemoteRequest(lock, rec);
    return;
  }
  if (rec.rc_status == kAllowed && status == "online" && !pending_.count(node_id))
    hooks_.hub_connect(own_user_id_, client_id_, node_id);
}

void Session::Impl::AutoRemoteRequest(std::unique_lock<std::mutex>& lock, ChatNodeRecord& node) {
  auto bridge = GetUiBridge();
  const int32_t q = node.operator_states[request_id_];  // made with 0 when missing
  const std::string node_id = node.node_id, client_id = client_id_, request_id = request_id_;
  if (q == kPending || q == kAllowed || q == kRc) {
    hooks_.hub_connect(request_id, client_id, node_id);
    bridge->SetChatStatus(client_id, q == kRc ? "rc" : "ready");
  } else if (q == kNoAccess) {
    lock.unlock();
    EndSession();
  } else if (q == kNotRequested && node.rc_status == kPending) {
    bridge->SetChatStatus(client_id, "ready");
  } else {
    node.operator_states[request_id] = kPending;
    lock.unlock();
    auto obj = NewObject();
    obj->insert("client_id", IdMessage(client_id));
    obj->insert("nid", IdMessage(node_id));
    obj->insert("req_id", request_id);
    obj->insert("func", std::string("rc"));
    Send(Via::Kept, "remote_request", obj);
  }
}

void Session::Impl::ApplyOperatorStatuses(const std::string& owner, const std::string& node_id,
                                          const sio::message::ptr& statuses) {
  std::vector<PendingConnect> connects;
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& node = nodes_[node_id];
    for (const auto& [op, value] : MapOf(statuses)) {
      const std::string text = value && value->get_flag() == sio::message::flag_string ? value->get_string() : "";
      int32_t c = RcStateOf(text);
      if (c == kNoAccess) pending_.erase(node_id);
      if (c == kRc) node.operator_counters[op] += 1;
      if (c == kAllowed && op == request_id_ && owner == client_id_ && !node_id.empty() && !pending_.count(node_id))
        connects.push_back({op, owner, node_id});
      if (c != kRc && node.operator_counters[op] != 0) node.operator_counters[op] -= 1;
      if (auto it = node.operator_states.find(op); it != node.operator_states.end() && it->second == kAllowed &&
                                                  c == kNoAccess)
        c = kWithdrawn;
      node.operator_states[op] = node.operator_counters[op] != 0 ? kRc : c;
    }
    client_id = client_id_;
  }
  for (const auto& p : connects) hooks_.hub_connect(p.request_id, p.user_id, p.node_id);
  GetUiBridge()->RefreshChat(client_id);
}

void Session::Impl::ProcessHistory(const std::string& client_id, const std::vector<sio::message::ptr>& list) {
  const char* status = "ready";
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
  for (const auto& msg : list) {
    const auto& m = MapOf(msg);
    const std::string type = TextOf(m, "type");
    auto unknown = [&](const std::string& nid) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = nodes_.find(nid);
      return it == nodes_.end() || it->second.name.empty();
    };
    if ((type == "msg" || type == "bot") && IdText(m, "author_id") == client_id) {
      const std::string nid = IdText(m, "nid");
      std::lock_guard<std::mutex> lock(mutex_);
      auto& node = nodes_[nid];
      if (node.node_id.empty()) node.node_id = nid;
      if (node.owner.empty()) node.owner = client_id;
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
  ask.erase("null");
  ask.erase("");  // a request without a node names none
  if (IsOpen()) {
    auto req = NewObject();
    req->insert("client_id", IdMessage(client_id));
    auto nodes = std::make_shared<sio::array_message>();
    for (const auto& nid : ask) nodes->push(IdMessage(nid));
    req->insert("nodes", nodes);
    req->insert("node_info", std::string("short"));
    Send(Via::Open, "get_nodes_info", req);
  }
  Json::Value records(Json::arrayValue);
  long long bytes = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Json::Value r = MakeMessageRecord(*it, client_id);
    bytes += static_cast<long long>(r["msg"].asString().size());
    records.append(std::move(r));
  }
  std::string stored_client;
  bool quick;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_client = client_id_;
    quick = quick_;
  }
  if (!quick) GetUiBridge()->SetChatHistory(stored_client, status, records);
  TLOG.Info("Chat: History downloaded (%lld)", bytes);
}

// ---- public operations ----

bool Session::Impl::ConnectNode(const std::string& r, const std::string& u, const std::string& n) {
  return hooks_.hub_connect(r, u, n);
}

bool Session::Impl::EndSession() {
  if (!IsOpen()) return false;
  auto obj = NewObject();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    obj->insert("client_id", IdMessage(PieceClientId()));
  }
  Send(Via::Open, "end_session", obj);
  hooks_.hub_disconnect_all();
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.clear();
  return true;
}

std::string Session::Impl::GetUserId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return own_user_id_;
}

bool Session::Impl::GetUserName(const std::string& user_id, std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return false;
  name = it->second.name;
  return true;
}

bool Session::Impl::GetNodeInfo(const std::string& node_id, std::string& user_id, std::string& name,
                                std::string& system) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  user_id = it->second.owner;
  name = it->second.name;
  system = it->second.ver;
  TLOG.Debug("nid=%s => user=%s name=%s sys=%s", node_id.c_str(), user_id.c_str(), name.c_str(), system.c_str());
  return true;
}

bool Session::Impl::GetNodeSystem(const std::string& node_id, std::string& ver, std::string& os, std::string& vnum) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  ver = it->second.ver;
  os = it->second.os;
  vnum = it->second.vnum;
  return true;
}

bool Session::Impl::GetNodeDisplay(const std::string& node_id, int32_t& display_id, std::string& name, int32_t& width,
                                   int32_t& height) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  const auto& displays = it->second.displays;
  if (display_id < 0 && !displays.empty()) display_id = displays.begin()->first;
  if (display_id < 0) return false;
  auto d = displays.find(display_id);
  if (d == displays.end()) return false;
  name = d->second.name;
  width = d->second.width;
  height = d->second.height;
  return true;
}

bool Session::Impl::GetNodePermissions(const std::string& node_id, bool& view, bool& control) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  view = it->second.permissions & 1;
  control = it->second.permissions & 2;
  return true;
}

bool Session::Impl::GetNodeRootStatus(const std::string& node_id, int32_t& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return false;
  state = it->second.root_state;
  return true;
}

bool Session::Impl::SendMessage(const std::string& text) {
  if (text.empty()) return false;
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_id = PieceClientId();
  }
  std::vector<ObjPtr> pieces;
  for (auto& piece : CutMessage(text)) {
    auto obj = NewObject();
    obj->insert("_", std::string("send_msg"));
    obj->insert("_t", MakeTag());
    obj->insert("msg", std::move(piece));
    obj->insert("client_id", IdMessage(client_id));
    LogMessage(obj, false);
    pieces.push_back(obj);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pieces) queue_.push_back(p);
  }
  if (auto socket = CurrentSocket(); socket || (hooks_.emit && IsOpen())) {
    for (auto& p : pieces) Emit(socket, "send_msg", p);
  } else if (!IsConnected()) {
    std::string token, rid, cid, cnid;
    bool q;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = token_, rid = request_id_, cid = client_id_, cnid = client_node_id_, q = quick_;
    }
    Startup(token, rid, cid, cnid, q);
  }
  return true;
}

bool Session::Impl::DeleteMessages(const std::vector<std::string>& ids) {
  if (!IsOpen()) return false;
  auto obj = NewObject();
  auto msgs = std::make_shared<sio::array_message>();
  for (const auto& id : ids) msgs->push(IdMessage(id));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    obj->insert("client_id", IdMessage(client_id_));
  }
  obj->insert("msgs", msgs);
  return Send(Via::Open, "delete_msg", obj);
}

bool Session::Impl::AnswerRemoteRequest(const std::string& id, bool enable) {
  if (!IsOpen()) return false;
  std::vector<std::string> operators;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_.count(id)) {
      operators.push_back(id);
    } else if (enable) {
      // A grant goes only to the operator named: an unknown id grants nobody.
      TLOG.Info("Chat: no user %s to grant remote control to", id.c_str());
      return false;
    } else {
      for (const auto& [user, record] : users_) operators.push_back(user);
    }
  }
  for (const auto& op : operators) {
    const std::string tag = MakeTag();
    auto obj = NewObject();
    obj->insert("_t", tag);
    obj->insert("req_id", id);
    obj->insert("func", std::string("rc"));
    obj->insert("operator_id", IdMessage(op));
    obj->insert("enable", sio::bool_message::create(enable));
    Send(Via::Open, "remote_request_choice", obj);
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.push_back({id, tag});
  }
  return true;
}

std::set<std::string> Session::Impl::GetNodeOperators(const std::string& node_id, int32_t state) {
  std::set<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return out;
  for (const auto& [op, s] : it->second.operator_states)
    if (s == state) out.insert(op);
  return out;
}

size_t Session::Impl::GetUserNodeCount(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [id, node] : nodes_) n += node.owner == user_id;
  return n;
}

std::set<std::string> Session::Impl::GetOnlineNodes(const std::string& user_id) {
  std::set<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, node] : nodes_)
    if (node.owner == user_id && node.online) out.insert(id);
  return out;
}

void Session::Impl::SendRootRequest(const std::string& node_id) {
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end() || it->second.root_state != 1) return;
    it->second.root_state = 2;
    TLOG.Info("%s.root=%d", node_id.c_str(), 2);
    client_id = client_id_;
  }
  auto obj = NewObject();
  obj->insert("client_id", IdMessage(client_id));
  obj->insert("nid", IdMessage(node_id));
  obj->insert("func", std::string("root"));
  Send(Via::Kept, "remote_request", obj);
}

void Session::Impl::AnswerRootRequest(bool enable) {
  std::string op = "0", own_node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [user, record] : users_)
      if (!user.empty() && user != own_user_id_) {
        op = user;
        break;
      }
    own_node = own_node_id_;
  }
  auto obj = NewObject();
  obj->insert("operator_id", IdMessage(op));
  obj->insert("nid", IdMessage(own_node));
  obj->insert("func", std::string("root"));
  obj->insert("enable", sio::bool_message::create(enable));
  Send(Via::Kept, "remote_request_choice", obj);
}

void Session::Impl::DenyRootAccess() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(own_node_id_);
    if (it == nodes_.end() || it->second.root_state != 2) return;
    it->second.root_state = 1;
    TLOG.Info("%s.root=%d", own_node_id_.c_str(), 1);
  }
  AnswerRootRequest(false);
}

// ---- snapshots ----

std::map<std::string, ChatNodeRecord> Session::Impl::Nodes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_;
}
std::map<std::string, ChatUserRecord> Session::Impl::Users() {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_;
}
std::map<std::string, Session::Impl::PendingConnect> Session::Impl::PendingConnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}
std::vector<Session::Impl::AnsweredChoice> Session::Impl::AnsweredChoices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}
std::vector<std::string> Session::Impl::QueuedTexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : queue_) out.push_back(TextOf(p->get_map(), "msg"));
  return out;
}
std::string Session::Impl::RequestId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_id_;
}
void Session::Impl::SetQuick(bool quick) {
  std::lock_guard<std::mutex> lock(mutex_);
  quick_ = quick;
}

}  // namespace kelmark::vn2::chat
