/*
 * Runs the support session: the facade forwards to Impl, which ties the hub login, the chat
 * connection and the records in state_ together. Startup subscribes to the hub's events and logs
 * in there; the event that follows leads through OnHubEvent to Login, which opens the chat
 * connection, and OnOpen then says hello and routes the server's events to Dispatch. Relogin
 * enters the chain at Login and needs the token and node id of an earlier login. mutex_ guards
 * state_, the token, the hub subscription and the stored socket, and helpers such as MakeTag and
 * Send lock it themselves, so they must be called without it.
 */
#include "chat/Session.h"

#include <ctime>
#include <utility>

#include "chat/ChatEvents.h"
#include "chat/SessionImpl.h"
#include "chat/UiBridge.h"
#include "deps/socketio/sio_json.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/CloudLog.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/NamedVariant.h"

namespace kelmark::vn2::chat {

using hubmodule::is_error;
using Clock = std::chrono::steady_clock;

namespace {

// Lets a log line tell whether a token is set without showing it.
const char* Shown(const std::string& token) { return token.empty() ? "" : "***"; }

// The session the accessor returns: set when one is made with its module, cleared when it
// goes.
std::atomic<Session*> g_current{nullptr};

}  // namespace

// Login builds the connection's URL from this, and the picture download compares its targets with
// it.
ChatServerSetting ConfiguredChatServer() {
  return {tarvik::Settings::Get(tarvik::Settings::kServerHost),
          tarvik::Settings::Get(tarvik::Settings::kChatPort)};
}

// ---- Session facade ----

Session& Session::Instance() {
  // Acquire pairs with the exchange that registers a session, so its constructor's work is visible
  // here. The fallback below is built just when no session is registered.
  if (Session* s = g_current.load(std::memory_order_acquire)) return *s;
  static Session process(hubmodule::HubModule::instance(), Session::kProcessWide);
  // A session that registered while the fallback was being built takes precedence over it.
  Session* s = g_current.load(std::memory_order_acquire);
  return s ? *s : process;
}
Session::Session(hubmodule::HubModule& module) : Session(module, kServesTheProcess) {}
Session::Session(hubmodule::HubModule& module, Role role)
    : impl_(std::make_unique<Impl>(Impl::Hooks::ForModule(module))) {
  if (role != kServesTheProcess) return;
  Session* none = nullptr;
  // The first session to register stays: the exchange succeeds only from null, so a second one
  // does not displace it.
  g_current.compare_exchange_strong(none, this);
}
Session::~Session() {
  Session* self = this;
  // Clears the entry only if it names this session, so destroying a second session leaves the
  // registered one reachable.
  g_current.compare_exchange_strong(self, nullptr);
}

bool Session::IsConnected() { return impl_->IsConnected(); }
bool Session::Startup(const std::string& t, const std::string& r, const std::string& c, const std::string& n, bool q) {
  return impl_->Startup(t, r, c, n, q);
}
bool Session::Relogin(const std::string& r, const std::string& c, const std::string& n, bool q) {
  return impl_->Relogin(r, c, n, q);
}
// Waits until the connection is closed, unlike the Logout(true) that OnHubEvent uses.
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
bool Session::HostControlAllowed() { return impl_->HostControlAllowed(); }
bool Session::HostControlAllowedFor(const std::string& peer_node) { return impl_->HostControlAllowedFor(peer_node); }
size_t Session::GetUserNodeCount(const std::string& u) { return impl_->GetUserNodeCount(u); }
std::set<std::string> Session::GetOnlineNodes(const std::string& u) { return impl_->GetOnlineNodes(u); }
void Session::SendRootRequest(const std::string& n) { impl_->SendRootRequest(n); }
void Session::DenyRootAccess() { impl_->DenyRootAccess(); }
void Session::AnswerRootRequest(bool enable) { impl_->AnswerRootRequest(enable); }

// ---- Impl: construction and plumbing ----

Session::Impl::Hooks Session::Impl::Hooks::ForModule(hubmodule::HubModule& module) {
  // The hooks hold the module by reference, so it must outlive the session. No emit or open hook
  // is set here, which leaves sending and the open state to the socket client.
  Hooks h;
  h.hub_login = [&module](const std::string& token, bool client) { return module.hub().login(token, client); };
  h.hub_close = [&module] { module.hub().close(); };
  h.hub_connect = [&module](const std::string& r, const std::string& u, const std::string& n) {
    return module.hub().connect(r, u, n);
  };
  h.hub_disconnect_all = [&module] { return module.hub().disconnect_all(); };
  h.subscribe_hub_events = [&module](hubmodule::HubEventHandler handler) {
    return module.protocol().subscribe_hub_events(std::move(handler));
  };
  h.unsubscribe = [&module](int id) { module.protocol().unsubscribe(id); };
  return h;
}

// The start time in the prefix keeps the tags of separate runs apart, as the counter behind them
// begins anew.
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
    // Taken out under the lock, so that Startup and this destructor cannot both unsubscribe the
    // same id.
    listener = std::exchange(hub_listener_, -1);
  }
  // Called without the lock: it waits for a running handler, and OnHubEvent needs mutex_ to
  // finish.
  if (listener != -1 && hooks_.unsubscribe) hooks_.unsubscribe(listener);
  // The listeners capture this and must be gone before the close, or a close listener could start
  // a new login on a session being destroyed.
  client_.clear_con_listeners();
  client_.clear_socket_listeners();
  client_.socket()->off_all();
  client_.sync_close();
}

Session::Impl::ObjPtr Session::Impl::NewObject() { return std::make_shared<sio::object_message>(); }

bool Session::Impl::IsOpen() {
  // With an emit hook the open hook decides, and a missing one counts as closed.
  if (hooks_.emit) return hooks_.open && hooks_.open();
  return client_.opened();
}

bool Session::Impl::IsConnected() {
  if (hooks_.emit) return IsOpen();
  // True also while a connection is still being made. SendMessage relies on this to leave a login
  // in progress alone.
  return client_.get_state() != sio::client::state::closed;
}

sio::socket::ptr Session::Impl::CurrentSocket() {
  // The stored socket outlives its connection, so the open state is asked first. Send with
  // Via::Kept reads the stored socket directly instead.
  if (!IsOpen()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  return current_socket_;
}

// Joins the prefix, the own ids known so far and a running number: user 12, node 34 and the third
// tag give the prefix followed by "-12-34-3". An id still empty is left out.
std::string Session::Impl::MakeTag() {
  std::string tag = tag_prefix_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_.own_user_id.empty()) tag += "-" + state_.own_user_id;
    if (!state_.own_node_id.empty()) tag += "-" + state_.own_node_id;
  }
  return tag + "-" + std::to_string(++tag_counter_);
}

void Session::Impl::LogMessage(const sio::message::ptr& object, bool received) {
  const std::string text = LogText(object);
  TLOG.Info("Chat: %s: '%s'", received ? "recv" : "sent", text.c_str());
}

void Session::Impl::Emit(const sio::socket::ptr& socket, const std::string& event, const sio::message::ptr& object) {
  if (hooks_.emit) hooks_.emit(event, object);
  else if (socket) socket->emit(event, object);
}

// Returns false when there is nothing to send on. It writes the event name and, where missing, a
// tag into the caller's object, so the object should not be shared with another message.
bool Session::Impl::Send(Via via, const std::string& event, const ObjPtr& object) {
  sio::socket::ptr socket;
  if (via == Via::Open) {
    socket = CurrentSocket();
    // An emit hook needs no socket, so there the open state alone is enough.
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
  // A tag set by the caller stays: AnswerRemoteRequest makes its own because it also records it.
  if (!Member(object->get_map(), "_t")) object->insert("_t", MakeTag());
  LogMessage(object, false);
  Emit(socket, event, object);
  return true;
}

void Session::Impl::SetStatusUnlessAway(const std::string& client_id, const char* status) {
  auto bridge = GetUiBridge();
  // An Away chat keeps its status while logins and logouts report theirs.
  if (bridge->GetChatStatus(client_id) != static_cast<int>(ChatStatus::Away)) bridge->SetChatStatus(client_id, status);
}

// ---- the login chain ----

bool Session::Impl::Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
                            const std::string& client_node_id, bool quick) {
  int old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = hub_listener_;
    // -1 stands for no subscription.
    hub_listener_ = -1;
  }
  // Unsubscribed before the hub is closed, so an event raised by that close does not reach
  // OnHubEvent and log the chat out. The lock is released first because the handler takes it.
  if (old != -1) hooks_.unsubscribe(old);
  hooks_.hub_close();
  SetStatusUnlessAway(client_id, "connecting");
  {
    // Stored before subscribing, as OnHubEvent logs in with whatever stands here.
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
    state_.request_id = request_id;
    state_.client_id = client_id;
    state_.client_node_id = client_node_id;
    state_.quick = quick;
  }
  // Subscribed before hub_login, or the login's outcome could be missed.
  const int id =
      hooks_.subscribe_hub_events([this](const std::string& code, const std::string& nid) { OnHubEvent(code, nid); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hub_listener_ = id;
  }
  // A login without a request id is a client's. The result covers the hub call alone; the chat
  // login follows from the hub's event.
  return hooks_.hub_login(token, request_id.empty());
}

// A hub login (also the hub's own after it reconnected) logs the chat in for the session as
// it is now: a Relogin since Startup (another link of the same account) changed the client.
void Session::Impl::OnHubEvent(const std::string& code, const std::string& node_id) {
  // Both a failed code and a missing node id count as a failed login, since the chat login needs
  // the node id.
  if (node_id.empty() || is_error(code)) {
    tarvik::Settings::Set(tarvik::Settings::kLoginError, code);
    Logout(true);
    return;
  }
  std::string token, request_id, client_id, client_node_id;
  bool quick;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = token_, request_id = state_.request_id, client_id = state_.client_id;
    client_node_id = state_.client_node_id, quick = state_.quick;
  }
  Login(token, node_id, request_id, client_id, client_node_id, quick);
}

bool Session::Impl::Relogin(const std::string& request_id, const std::string& client_id,
                            const std::string& client_node_id, bool quick) {
  std::string token, node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = token_;
    node = state_.own_node_id;
  }
  // The node id is set by Login, so this stays false until a hub login has gone through once. The
  // hub itself is not logged in again.
  if (token.empty() || node.empty()) return false;
  return Login(token, node, request_id, client_id, client_node_id, quick);
}

bool Session::Impl::Login(const std::string& token, const std::string& own_node_id, const std::string& request_id,
                          const std::string& client_id, const std::string& client_node_id, bool quick) {
  hooks_.hub_disconnect_all();
  // Runs before state_ changes, so "offline" goes to the chat of the previous client. It also
  // removes the old listeners and waits for the close before the new ones are set.
  if (IsConnected()) Logout(false);
  std::map<std::string, PendingConnect> connects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tables are rebuilt from what the chat server reports after this login.
    state_.nodes.clear();
    state_.users.clear();
    // For the same client the pending connects and queued pieces survive, so a text written while
    // offline is not lost by a reconnect. For another client they are dropped, as they name the
    // old one.
    if (state_.client_id != client_id) {
      state_.pending.clear();
      state_.queue.clear();
      GetUiBridge()->ResetChatModel();
    }
    TLOG.Info("old session: %s %s %s %s %s %d", Shown(token_), state_.own_node_id.c_str(), state_.request_id.c_str(),
              state_.client_id.c_str(), state_.client_node_id.c_str(), state_.quick ? 1 : 0);
    TLOG.Info("new session: %s %s %s %s %s %d", Shown(token), own_node_id.c_str(), request_id.c_str(),
              client_id.c_str(), client_node_id.c_str(), quick ? 1 : 0);
    token_ = token;
    state_.own_node_id = own_node_id;
    state_.request_id = request_id;
    state_.client_id = client_id;
    state_.client_node_id = client_node_id;
    state_.quick = quick;
    // Only a real request with a known node is kept: an empty id or "0" adds nothing. The node id
    // is the key, so logging in again for the same node replaces its entry.
    if (!request_id.empty() && request_id != "0" && !client_node_id.empty())
      state_.pending[client_node_id] = {request_id, client_id, client_node_id};
    // Copied, so that the hub is called below without the lock.
    connects = state_.pending;
  }
  tarvik::Core::Logging::SetNodeId(own_node_id);
  SetStatusUnlessAway(client_id, "connecting");
  // Covers connects kept from an earlier login of the same client as well as the one just added.
  for (const auto& [node, p] : connects) hooks_.hub_connect(p.request_id, p.user_id, p.node_id);
  login_time_ = Clock::now();

  // Captured by value: the listeners and event handlers of this login keep its ids even after a
  // later login has changed state_.
  const LoginContext ctx{client_id, request_id, client_node_id, own_node_id};
  client_.set_open_listener([this, ctx] { OnOpen(ctx); });
  client_.set_close_listener([this](sio::client::close_reason reason) {
    TLOG.Info("Chat: connection to chat server closed (reason %d)", static_cast<int>(reason));
    // A normal close was asked for. After another reason the whole chain runs again from the hub
    // login, with the ids the session has by then rather than those of ctx.
    if (reason == sio::client::close_reason_normal) return;
    std::string token, rid, cid, cnid;
    bool q;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = token_, rid = state_.request_id, cid = state_.client_id, cnid = state_.client_node_id, q = state_.quick;
    }
    // Called after the lock is released, as Startup takes it.
    Startup(token, rid, cid, cnid, q);
  });
  // When the socket closes, the connection under it is closed as well, so the client does not stay
  // connected without a usable socket.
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
  // The hooks carry the delays and the number of attempts, so they can differ from one set-up to
  // another.
  client_.set_reconnect_delay(hooks_.reconnect_delay);
  client_.set_reconnect_delay_max(hooks_.reconnect_delay_max);
  client_.set_reconnect_attempts(hooks_.reconnect_attempts);

  const auto [host, port] = ConfiguredChatServer();
  const std::string path = tarvik::Settings::Get(tarvik::Settings::kChatUrl);
  client_.set_ca_file(tarvik::Settings::Get(tarvik::Settings::kTlsCaFile));
  // With an emit hook no network connection is made. A refused connect is only logged and Login
  // still returns true; otherwise OnOpen carries on once the connection stands.
  if (!hooks_.emit && !client_.connect("https://" + host + ":" + port + path))
    TLOG.Warning("Chat: cannot connect to '%s:%s%s'", host.c_str(), port.c_str(), path.c_str());
  return true;
}

// Listeners and event handlers go first, so the close neither starts a new login nor delivers late
// events. sync_close waits for the client's network thread, so a call from one of its callbacks
// needs async. The token and ids stay in place, which is what lets Relogin work afterwards.
void Session::Impl::Logout(bool async) {
  client_.clear_con_listeners();
  client_.socket()->off_all();
  if (async) client_.close();
  else client_.sync_close();
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_id = state_.client_id;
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
    // Kept past the connection's end for Via::Kept; a later OnOpen replaces it.
    current_socket_ = socket;
    token = token_;
    quick = state_.quick;
  }
  (void)quick;
  auto hello = NewObject();
  hello->insert("ver", sio::int_message::create(5));
  hello->insert("token", token);
  if (!ctx.own_node_id.empty()) hello->insert("nid", IdMessage(ctx.own_node_id));
  // The request id decides the role: with one this side joins as the operator and names the
  // client, without one it is the client.
  if (!ctx.request_id.empty()) {
    hello->insert("kind", std::string("operator"));
    hello->insert("ui", std::string("native"));
    hello->insert("client_id", IdMessage(ctx.client_id));
    // Client node id "0" is what marks the session as a demo.
    hello->insert("demo", sio::bool_message::create(ctx.client_node_id == "0"));
  } else {
    hello->insert("kind", std::string("client"));
  }
  // Kept takes the socket stored just above and does not depend on the client already reporting
  // itself open.
  Send(Via::Kept, "hello", hello);
  // The names come from the ChatEvent variant, so an event type added there is registered here
  // without further change.
  for (std::string_view name : tarvik::Core::VariantNames<ChatEvent>())
    socket->on(std::string(name), [this, ctx](const std::string& event, const sio::message::ptr& data) {
      Dispatch(ctx, event, data);
    });
}

Session::Impl::LoginContext Session::Impl::CurrentContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {state_.client_id, state_.request_id, state_.client_node_id, state_.own_node_id};
}

// ---- public operations ----

bool Session::Impl::ConnectNode(const std::string& r, const std::string& u, const std::string& n) {
  return hooks_.hub_connect(r, u, n);
}

bool Session::Impl::EndSession() {
  // Without an open connection nothing changes, neither at the hub nor in the records.
  if (!IsOpen()) return false;
  auto obj = NewObject();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // On the client's side client_id may be empty, and the own user id then names the chat.
    obj->insert("client_id", IdMessage(state_.PieceClientId()));
  }
  Send(Via::Open, "end_session", obj);
  hooks_.hub_disconnect_all();
  std::lock_guard<std::mutex> lock(mutex_);
  // With the own node's record gone, HostControlAllowed and HostControlAllowedFor answer false.
  // The users and the chat connection stay.
  state_.nodes.clear();
  return true;
}

std::string Session::Impl::GetUserId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.own_user_id;
}

bool Session::Impl::GetUserName(const std::string& user_id, std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.users.find(user_id);
  // An unknown id leaves name as it was.
  if (it == state_.users.end()) return false;
  name = it->second.name;
  return true;
}

bool Session::Impl::GetNodeInfo(const std::string& node_id, std::string& user_id, std::string& name,
                                std::string& system) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.nodes.find(node_id);
  if (it == state_.nodes.end()) return false;
  user_id = it->second.owner;
  name = it->second.name;
  // system receives the same field that GetNodeSystem returns as ver.
  system = it->second.ver;
  TLOG.Debug("nid=%s => user=%s name=%s sys=%s", node_id.c_str(), user_id.c_str(), name.c_str(), system.c_str());
  return true;
}

bool Session::Impl::GetNodeSystem(const std::string& node_id, std::string& ver, std::string& os, std::string& vnum) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.nodes.find(node_id);
  if (it == state_.nodes.end()) return false;
  ver = it->second.ver;
  os = it->second.os;
  vnum = it->second.vnum;
  return true;
}

bool Session::Impl::GetNodeDisplay(const std::string& node_id, int32_t& display_id, std::string& name, int32_t& width,
                                   int32_t& height) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.nodes.find(node_id);
  if (it == state_.nodes.end()) return false;
  const auto& displays = it->second.displays;
  // A negative id asks for the first display in the record, and the id chosen goes back to the
  // caller. An id of 0 or more must exist.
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
  auto it = state_.nodes.find(node_id);
  if (it == state_.nodes.end()) return false;
  // Bit 1 is view and bit 2 is control, each on its own: 3 gives both, 1 gives view without
  // control.
  view = it->second.permissions & 1;
  control = it->second.permissions & 2;
  return true;
}

bool Session::Impl::GetNodeRootStatus(const std::string& node_id, int32_t& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.nodes.find(node_id);
  if (it == state_.nodes.end()) return false;
  state = it->second.root_state;
  return true;
}

// Returns true once the text is queued, which does not mean it was sent.
bool Session::Impl::SendMessage(const std::string& text) {
  if (text.empty()) return false;
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_id = state_.PieceClientId();
  }
  std::vector<ObjPtr> pieces;
  // Each piece is a message of its own with its own tag. The lock is not held here because MakeTag
  // takes it.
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
    // Queued before sending, so a piece is already on record if the connection drops during the
    // loop. The queue is also where the Resend effect gets its pieces.
    for (auto& p : pieces) state_.queue.push_back(p);
  }
  // Three cases: an open connection sends now, one still being made leaves the pieces in the
  // queue, and a closed one starts the login chain again. That login is for the same client, so
  // Login keeps the queue.
  if (auto socket = CurrentSocket(); socket || (hooks_.emit && IsOpen())) {
    // Emit rather than Send, as the event name, the tag and the log line were done above.
    for (auto& p : pieces) Emit(socket, "send_msg", p);
  } else if (!IsConnected()) {
    std::string token, rid, cid, cnid;
    bool q;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = token_, rid = state_.request_id, cid = state_.client_id, cnid = state_.client_node_id, q = state_.quick;
    }
    Startup(token, rid, cid, cnid, q);
  }
  return true;
}

bool Session::Impl::DeleteMessages(const std::vector<std::string>& ids) {
  if (!IsOpen()) return false;
  // A row whose id the server gave outside 0 .. 2^32-1 (or not as a number) cannot be named
  // back: any stand-in value would name another message. Such ids are left out.
  auto msgs = std::make_shared<sio::array_message>();
  // For the ids "7", "x" and "9" the message names 7 and 9, and the log tells that one was left
  // out.
  for (const auto& id : ids)
    if (auto value = MessageIdValue(id)) msgs->push(sio::int_message::create(*value));
  if (msgs->get_vector().size() != ids.size())
    TLOG.Info("Chat: %zu message ids left out of a deletion", ids.size() - msgs->get_vector().size());
  // With no id left nothing is sent, and the caller learns it from the false.
  if (msgs->get_vector().empty()) return false;
  auto obj = NewObject();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    obj->insert("client_id", IdMessage(state_.client_id));
  }
  obj->insert("msgs", msgs);
  return Send(Via::Open, "delete_msg", obj);
}

bool Session::Impl::AnswerRemoteRequest(const std::string& id, bool enable) {
  if (!enable) {
    // A denial takes control away here at once, even while the chat server is not reached.
    std::lock_guard<std::mutex> lock(mutex_);
    // Bounds the set. Emptying it reopens nothing: those denied here were also taken out of
    // granted, and control needs an entry there.
    if (state_.denied.size() >= 1024) state_.denied.clear();
    state_.denied.insert(id);
    state_.granted.erase(id);
    // An id that names no known user denies everyone: the known users are marked as denied and the
    // grants are cleared.
    if (!state_.users.count(id)) {
      for (const auto& [user, record] : state_.users) state_.denied.insert(user);
      state_.granted.clear();
    }
  }
  // A denial above stays in force even when this returns false. A grant is not recorded without a
  // connection.
  if (!IsOpen()) return false;
  std::vector<std::string> operators;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.users.count(id)) {
      operators.push_back(id);
      if (enable) {
        // A grant must also lift an earlier denial, because OperatorAllowedHereLocked lets a
        // denial outweigh it.
        state_.denied.erase(id);
        state_.granted.insert(id);
      }
    } else if (enable) {
      // A grant goes only to the operator named: an unknown id grants nobody.
      TLOG.Info("Chat: no user %s to grant remote control to", id.c_str());
      return false;
    } else {
      // The same widening as above for the message: a denial with an unknown id goes out once per
      // known user.
      for (const auto& [user, record] : state_.users) operators.push_back(user);
    }
  }
  for (const auto& op : operators) {
    // Made here rather than in Send, so that the tag can be recorded with the id below.
    const std::string tag = MakeTag();
    auto obj = NewObject();
    obj->insert("_t", tag);
    obj->insert("req_id", id);
    obj->insert("func", std::string("rc"));
    obj->insert("operator_id", IdMessage(op));
    obj->insert("enable", sio::bool_message::create(enable));
    Send(Via::Open, "remote_request_choice", obj);
    // Locked after Send, which takes mutex_ itself.
    std::lock_guard<std::mutex> lock(mutex_);
    state_.answered.push_back({id, tag});
  }
  return true;
}

std::set<std::string> Session::Impl::GetNodeOperators(const std::string& node_id, int32_t state) {
  std::set<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.nodes.find(node_id);
  if (it == state_.nodes.end()) return out;
  for (const auto& [op, s] : it->second.operator_states)
    if (s == state) out.insert(op);
  return out;
}

// Whether the operator may drive this computer now; the caller holds mutex_.
bool Session::Impl::OperatorAllowedHereLocked(const ChatNodeRecord& own, const std::string& op) const {
  auto it = own.operator_states.find(op);
  // Three things must agree: the server's state for the operator, the grant given here and the
  // absence of a denial. An operator whom the server lists as kAllowed but whom nobody here
  // granted gets false.
  return it != own.operator_states.end() && (it->second == kAllowed || it->second == kRc) &&
         state_.granted.count(op) && !state_.denied.count(op);
}

bool Session::Impl::HostControlAllowed() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.nodes.find(state_.own_node_id);
  // Without an own node id or its record, as before the server's first report or after EndSession,
  // nobody has control.
  if (state_.own_node_id.empty() || it == state_.nodes.end()) return false;
  for (const auto& [op, state] : it->second.operator_states)
    if (OperatorAllowedHereLocked(it->second, op)) return true;
  return false;
}

bool Session::Impl::HostControlAllowedFor(const std::string& peer_node) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto own = state_.nodes.find(state_.own_node_id);
  if (state_.own_node_id.empty() || own == state_.nodes.end()) return false;
  // The asking node counts only through the operator the chat server lists as its owner.
  auto peer = state_.nodes.find(peer_node);
  // A node without a record or an owner is refused, as there is no operator to check.
  if (peer_node.empty() || peer == state_.nodes.end() || peer->second.owner.empty()) return false;
  // If operator 7 owns the asking node, the answer is whether 7 may control this one; a grant to
  // operator 8 does not help.
  return OperatorAllowedHereLocked(own->second, peer->second.owner);
}

size_t Session::Impl::GetUserNodeCount(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Adds 1 for a match, whether the node is online or not, in contrast to GetOnlineNodes.
  for (const auto& [id, node] : state_.nodes) n += node.owner == user_id;
  return n;
}

std::set<std::string> Session::Impl::GetOnlineNodes(const std::string& user_id) {
  std::set<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, node] : state_.nodes)
    if (node.owner == user_id && node.online) out.insert(id);
  return out;
}

void Session::Impl::SendRootRequest(const std::string& node_id) {
  std::string client_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = state_.nodes.find(node_id);
    // Only state 1 can be asked. It turns to 2 under the same lock, so a second call before an
    // answer sends nothing.
    if (it == state_.nodes.end() || it->second.root_state != 1) return;
    it->second.root_state = 2;
    TLOG.Info("%s.root=%d", node_id.c_str(), 2);
    client_id = state_.client_id;
  }
  auto obj = NewObject();
  obj->insert("client_id", IdMessage(client_id));
  obj->insert("nid", IdMessage(node_id));
  obj->insert("func", std::string("root"));
  // Sent on the last opened socket even if the connection has closed since, while the record
  // already shows 2.
  Send(Via::Kept, "remote_request", obj);
}

void Session::Impl::AnswerRootRequest(bool enable) {
  // "0" is sent as the operator when no other user is known.
  std::string op = "0", own_node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the first user other than the own one, in the map's text order: of "10" and "9" it is
    // "10".
    for (const auto& [user, record] : state_.users)
      if (!user.empty() && user != state_.own_user_id) {
        op = user;
        break;
      }
    own_node = state_.own_node_id;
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
    auto it = state_.nodes.find(state_.own_node_id);
    // The counterpart of SendRootRequest for the own node: only an open request (2) goes back to
    // 1, and in another state no answer is sent.
    if (it == state_.nodes.end() || it->second.root_state != 2) return;
    it->second.root_state = 1;
    TLOG.Info("%s.root=%d", state_.own_node_id.c_str(), 1);
  }
  // After the lock is released, because AnswerRootRequest takes it.
  AnswerRootRequest(false);
}

// ---- snapshots ----

std::map<std::string, ChatNodeRecord> Session::Impl::Nodes() {
  // The snapshots are copies made under the lock, so the caller can walk through them while events
  // go on changing state_.
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.nodes;
}
std::map<std::string, ChatUserRecord> Session::Impl::Users() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.users;
}
std::map<std::string, Session::Impl::PendingConnect> Session::Impl::PendingConnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.pending;
}
std::vector<Session::Impl::AnsweredChoice> Session::Impl::AnsweredChoices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.answered;
}
std::vector<std::string> Session::Impl::QueuedTexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : state_.queue) out.push_back(TextOf(p->get_map(), "msg"));
  return out;
}
std::string Session::Impl::RequestId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.request_id;
}
void Session::Impl::SetQuick(bool quick) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.quick = quick;
}

}  // namespace kelmark::vn2::chat
