/*
 * Speaks the hub's JSON messages, where "_" names the command, "_t" is the transaction id and "_e"
 * the result code. Received texts enter at process: one whose "_t" matches a pending request goes
 * to that request's handler, the rest to dispatch, which passes channel commands to the broker and
 * node records to the directory. A session starts with hello, whose reply leads to login, whose
 * reply raises an event for the subscribers. Separate mutexes guard the pending requests, the
 * hooks, the subscribers, and the group and delay tables; request handlers, hooks and subscribers
 * are called with none of them held.
 */
#include "hubmodule/hub/Protocol.h"

#include <ctime>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/CityHash.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/NamedVariant.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Platform.h"

namespace kelmark::vn2::hubmodule {

namespace {

// A field of a channel command as text: texts as they are, numbers in decimal.
std::string Field(const Json::Value& m, const char* key) {
  // A missing member, a bool, a list or an object gives an empty text, so true never passes for an
  // id.
  std::string out;
  const auto* v = json::Member(m, key);
  if (!v || v->isBool() || !json::ScalarText(*v, out)) return std::string();
  return out;
}

// A reply's copy of a command's id member: absent when the command has none or when its
// JSON form is longer than kMaxIdLength.
const Json::Value* EchoedId(const Json::Value& m, const char* key) {
  // The limit applies to the written JSON, quotes included, so a long list or object sent as an id
  // is left out of the reply as well.
  const auto* v = json::Member(m, key);
  return v && json::Write(*v).size() <= kMaxIdLength ? v : nullptr;
}

// Each line below logs input the hub can repeat at will.
using Throttle = tarvik::Core::Logging::LogThrottle;

// The hub's own commands, one type each; the channel commands carry a channel id ("chid"),
// "chan_tunnel" a tunnel id ("tid") too.
namespace commands {
// An empty base used as a mark: deriving from it is what makes dispatch check "chid" before the
// command's handler runs.
struct Channel {};
struct HsInfo { static constexpr std::string_view kName = "hs_info"; };
struct ChanAccept : Channel { static constexpr std::string_view kName = "chan_accept"; };
struct ChanTcp : Channel { static constexpr std::string_view kName = "chan_tcp"; };
struct ChanTunnel : Channel { static constexpr std::string_view kName = "chan_tunnel"; };
struct ChanUdpStart : Channel { static constexpr std::string_view kName = "chan_udp_start"; };
struct ChanUdp : Channel { static constexpr std::string_view kName = "chan_udp"; };
struct ChanUse : Channel { static constexpr std::string_view kName = "chan_use"; };
struct ChanStop : Channel { static constexpr std::string_view kName = "chan_stop"; };
}  // namespace commands

using HubCommand = std::variant<commands::HsInfo, commands::ChanAccept, commands::ChanTcp, commands::ChanTunnel,
                                commands::ChanUdpStart, commands::ChanUdp, commands::ChanUse, commands::ChanStop>;
// Commands are looked up by kName, so two types with one name would leave one of them unreachable.
static_assert(tarvik::Core::NamesAreUnique<HubCommand>());

bool IsChannelCommand(const HubCommand& c) {
  return std::visit([](const auto& v) { return std::is_base_of_v<commands::Channel, std::decay_t<decltype(v)>>; }, c);
}

}  // namespace

// Success has three spellings: no code, "0" and "ok". Everything else is an error.
bool is_error(const std::string& code) { return !(code.empty() || code == "0" || code == "ok"); }

// Masks the login token, which travels as "key". The plain search first spares the parsing of
// texts that cannot hold that member; the parse then makes sure it is a member of the outer object
// and not part of some value.
std::string redacted_for_log(const std::string& text) {
  if (text.find("\"key\"") == std::string::npos) return text;
  Json::Value v;
  if (!json::Parse(text, v) || !v.isObject() || !v.isMember("key")) return text;
  v["key"] = "***";
  return json::Write(v);
}

// The key is masked before the text is cut, because a cut text would no longer parse and the
// masking would not find it. The byte count is that of the original text, not of the shown part.
std::string text_for_log(const std::string& text) {
  std::string shown = redacted_for_log(text);
  const bool cut = shown.size() > kLogHead;
  if (cut) shown.resize(kLogHead);
  return "'" + shown + (cut ? "'..." : "'") + " (" + std::to_string(text.size()) + " bytes)";
}

// These lambdas hold a bare this, so no copy of the hooks may be called after the protocol is
// gone.
Protocol::Hooks Protocol::default_hooks() {
  Hooks h;
  h.send = [this](const std::string& text) { return hub_.send(text); };
  h.schedule_ping = [this](int seconds) { hub_.schedule_ping(seconds); };
  return h;
}

Protocol::Protocol(HubLink& hub, Nodes& nodes, Connections& connections)
    : hub_(hub), nodes_(nodes), connections_(connections), hooks_(default_hooks()) {
  // The hash of the system id and the start time keep transaction ids of different computers and
  // different runs apart; next_transaction_id appends a counter to tell requests of one run apart.
  prefix_ = "hub-" + std::to_string(CityHash64(tarvik::Platform::GetSystemHID())) + "-" +
            std::to_string(static_cast<long long>(std::time(nullptr)));
  connector_ = tarvik::Core::WorkLoop::Create("connector");
  // With a single thread, the operations posted by update_node run one after another.
  connector_->Start(1);
}

Protocol::~Protocol() { stop(); }

// Operations on the connector loop have to end before the members they may use are destroyed,
// which is why the destructor calls this too.
void Protocol::stop() { connector_->Terminate(true); }

void Protocol::set_hooks(Hooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex_);
  hooks_ = std::move(hooks);
}

// Copying lets a hook run without hooks_mutex_ held, so a hook may itself call set_hooks. A call
// in progress goes on with the old set.
Protocol::Hooks Protocol::hooks_copy() {
  std::lock_guard<std::mutex> lock(hooks_mutex_);
  return hooks_;
}

std::string Protocol::next_transaction_id() { return prefix_ + "-" + std::to_string(counter_++); }

size_t Protocol::pending_count() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_.size();
}

bool Protocol::send(const Json::Value& message) {
  const Hooks hooks = hooks_copy();
  return hooks.send && hooks.send(json::Write(message));
}

// Sends a message under a fresh transaction id and keeps the handler for the replies. False means
// that nothing was sent and that the handler will not be called.
bool Protocol::request(Json::Value message, ReplyHandler handler) {
  const std::string id = next_transaction_id();
  message["_t"] = id;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Stored before sending, since the reply may arrive on another thread before send returns and
    // would otherwise be dispatched as a command.
    pending_[id] = std::move(handler);
  }
  if (send(message)) return true;
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_.erase(id);
  return false;
}

// Forgets the waiting requests without calling their handlers, so whoever waits for a result has
// to learn of the end in another way.
void Protocol::drop_pending() {
  std::map<std::string, ReplyHandler> dropped;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    dropped.swap(pending_);
  }
  // The handlers are destroyed here, outside the lock.
}

// Answers a hub command by repeating its name and ids with the result code. Ids keep their JSON
// type: a "chid" of 12 goes back as the number 12, not as text.
void Protocol::reply(const Json::Value& request, const std::string& code) {
  Json::Value r(Json::objectValue);
  r["_"] = json::Text(request, "_");
  r["_t"] = json::Text(request, "_t");
  if (const auto* chid = EchoedId(request, "chid")) r["chid"] = *chid;
  if (const auto* tid = EchoedId(request, "tid")) r["tid"] = *tid;
  r["_e"] = code;
  send(r);
}

// While the link is not serving, a call from any thread passes the check, as there is no hub loop
// to be on.
bool Protocol::on_hub_loop() { return hub_.on_hub_threads() || !hub_.serving(); }

void Protocol::process(const std::string& text) {
  VN_CHECK_THREAD(on_hub_loop(), "the hub work loop");
  Json::Value message;
  if (!json::Parse(text, message)) {
    static Throttle throttle;
    if (uint64_t held; throttle.Pass(held))
      TLOG.Warning("failed to parse message: %s (%llu more not logged)", text_for_log(text).c_str(),
                   static_cast<unsigned long long>(held));
    return;
  }
  const std::string command = json::Text(message, "_");
  const std::string id = json::Text(message, "_t");
  // Refused without a reply, since the reply would have to repeat the oversized id.
  if (id.size() > kMaxIdLength) {
    static Throttle throttle;
    if (uint64_t held; throttle.Pass(held))
      TLOG.Warning("refused '%.64s' with a transaction id of %zu bytes: %s (%llu more not logged)", command.c_str(),
                   id.size(), text_for_log(text).c_str(), static_cast<unsigned long long>(held));
    return;
  }

  ReplyHandler handler;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      // A reply of "ack" is only interim: the handler is copied and its entry stays, so the final
      // reply still finds it. Any other code ends the request.
      handler = it->second;
      if (json::Text(message, "_e") != "ack") pending_.erase(it);
    }
  }
  if (handler) {
    // Called after the lock is released, because a handler may send a request of its own, as
    // hello's does with login, and that takes pending_mutex_ again.
    handler(message);
    return;
  }
  dispatch(command, message, text);
}

// Runs one hub command: finds its type by name, checks the ids of channel commands, then calls the
// matching overload of Handler. An unknown name is only logged; a bad id is answered with "error"
// as well.
void Protocol::dispatch(const std::string& command, const Json::Value& m, const std::string& text) {
  auto& broker = connections_;
  const auto known = tarvik::Core::VariantNamed<HubCommand>(command);
  if (!known) {
    static Throttle throttle;
    if (uint64_t held; throttle.Pass(held))
      TLOG.Warning("unknown command '%.64s': %s (%llu more not logged)", command.c_str(), text_for_log(text).c_str(),
                   static_cast<unsigned long long>(held));
    return;
  }
  const bool channel = IsChannelCommand(*known);
  const std::string chid = channel ? Field(m, "chid") : std::string();
  if (channel) {
    // Channel and tunnel ids travel as JSON integers of 32 bits: anything else is refused
    // before a record is made.
    if (!wire::IsInt32Id(chid) ||
        (std::holds_alternative<commands::ChanTunnel>(*known) && !wire::IsInt32Id(Field(m, "tid")))) {
      static Throttle throttle;
      if (uint64_t held; throttle.Pass(held))
        TLOG.Warning("'%s' with a channel or tunnel id that is not a number: %s (%llu more not logged)",
                     command.c_str(), text_for_log(text).c_str(), static_cast<unsigned long long>(held));
      reply(m, "error");
      return;
    }
  }
  // One handler per command.
  struct Handler {
    // The references stay valid because the visit ends before dispatch returns. The visit needs an
    // overload for each type in HubCommand, so a command added there without one does not compile.
    Protocol& self;
    Connections& broker;
    const Json::Value& m;
    const std::string& text;
    const std::string& chid;

    void operator()(commands::HsInfo) {
      const auto* info = json::Member(m, "info");
      const auto* nodes = info ? json::Member(*info, "nodes") : nullptr;
      if (!nodes || !nodes->isObject()) {
        static Throttle throttle;
        if (uint64_t held; throttle.Pass(held))
          TLOG.Warning("hs_info without nodes: %s (%llu more not logged)", text_for_log(text).c_str(),
                       static_cast<unsigned long long>(held));
        return;
      }
      // Each member is one node, with its id as the name and its record as the value. No reply is
      // sent for this command.
      for (auto it = nodes->begin(); it != nodes->end(); ++it) self.update_node(it.name(), *it);
    }
    void operator()(commands::ChanAccept) {
      self.reply(m, broker.accept_channel(chid, Field(m, "peer_nid"), json::Text(m, "_t")) ? "ok" : "error");
    }
    void operator()(commands::ChanTcp) { self.chan_tcp(m); }
    void operator()(commands::ChanTunnel) {
      // The address may be a single text or a list; list entries that are not texts are skipped.
      std::vector<std::string> addresses;
      if (const auto* addr = json::Member(m, "addr")) {
        if (addr->isString()) {
          addresses.push_back(addr->asString());
        } else if (addr->isArray()) {
          for (const auto& a : *addr)
            if (a.isString()) addresses.push_back(a.asString());
        }
      }
      // Only a refused start is answered here. The transaction id goes to the broker, so that a
      // later result can carry it.
      if (!broker.connect_tcp(chid, Field(m, "peer_nid"), Field(m, "tid"), addresses, json::Text(m, "_t")))
        self.reply(m, "error");
    }
    void operator()(commands::ChanUdpStart) {
      if (!broker.start_udp(chid, Field(m, "peer_nid"), json::Text(m, "_t"))) self.reply(m, "hub/udp_error");
    }
    void operator()(commands::ChanUdp) {
      if (!broker.connect_udp(chid, json::Text(m, "addr"))) self.reply(m, "hub/udp_error");
    }
    void operator()(commands::ChanUse) {
      const auto* params = json::Member(m, "params");
      // Missing "params" reach the broker as a null value.
      self.reply(m, broker.use(Field(m, "gid"), chid, json::Text(m, "use"), params ? *params : Json::Value())
                        ? "ok"
                        : "error");
    }
    void operator()(commands::ChanStop) { self.chan_stop(m); }
  };
  std::visit(Handler{*this, broker, m, text, chid}, *known);
}

// Collects the addresses to try for a peer and hands them to the broker in order of preference.
// Without a single address the hub gets "error" at once.
void Protocol::chan_tcp(const Json::Value& m) {
  const std::string chid = Field(m, "chid");
  const std::string peer = Field(m, "peer_nid");
  auto& nodes = nodes_;
  std::vector<std::string> list;
  std::set<std::string> seen;
  auto add = [&](const std::string& a) {
    // The set drops repeats and the vector keeps the order of first sight: QUIC a, direct a and b,
    // then b and c from the message give a, b, c.
    if (seen.insert(a).second) list.push_back(a);
  };
  std::set<std::string> quic, direct;
  // An unknown peer adds nothing, which leaves only the addresses in the message.
  nodes.get_addresses(peer, kReachQuic, quic);
  nodes.get_addresses(peer, kReachDirect, direct);
  for (const auto& a : quic) add(a);
  for (const auto& a : direct) add(a);
  if (const auto* addr = json::Member(m, "addr"); addr && addr->isArray())
    for (const auto& a : *addr)
      if (a.isString()) add(a.asString());
  if (list.empty()) {
    reply(m, "error");
    return;
  }
  auto& broker = connections_;
  // One confirmed QUIC address is enough to choose QUIC, and the broker then gets the whole list,
  // the other addresses included. The empty argument is the tunnel id, as this is the channel's
  // main connection.
  const bool ok = quic.empty() ? broker.connect_tcp(chid, peer, "", list, json::Text(m, "_t"))
                               : broker.connect_quic(chid, peer, "", list, json::Text(m, "_t"));
  if (!ok) reply(m, "error");
}

void Protocol::chan_stop(const Json::Value& m) {
  const std::string chid = Field(m, "chid");
  const bool revoke = json::IsText(m, "st") && json::Text(m, "st") == "revoke";
  std::string group_id, user_id, node_id;
  // The group and node are looked up before the stop, because the event raised afterwards needs
  // them.
  connections_.get_channel(chid, group_id, node_id);
  if (!group_id.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    group_owner(group_id, user_id, node_id);
    // Only "revoke" removes the group; a plain stop keeps it and passes true as the broker's
    // second argument.
    if (revoke) groups_.erase(group_id);
  }
  if (connections_.stop_channel(chid, !revoke, [&] { reply(m, "ok"); })) {
    raise_connection_event("disconnected", group_id, user_id, node_id);
  } else {
    reply(m, "error");
  }
}

// Merges a node's record and, if the node has just come online or become reachable, brings forward
// the operation waiting for it in delayed_.
void Protocol::update_node(const std::string& node_id, const Json::Value& record) {
  auto& nodes = nodes_;
  // Both states are taken before the merge, which overwrites them. An offline node counts as not
  // reachable, whatever its flags say.
  const bool was_online = nodes.is_online(node_id);
  const bool was_reachable = was_online && nodes.is_reachable(node_id, kReachDirect | kReachQuic);
  nodes.update(node_id, record);
  if (!nodes.is_online(node_id)) return;
  // Probes posted by this merge may still be running, so only reports and addresses confirmed so
  // far count.
  const bool now_reachable = nodes.is_reachable(node_id, kReachDirect | kReachQuic);
  if (!((now_reachable && !was_reachable) || !was_online)) return;

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = delayed_.find(node_id);
  // Nothing to bring forward: no entry, a task id of 0 or an empty operation.
  if (it == delayed_.end() || !it->second.first || !it->second.second) return;
  uint64_t task = it->second.first;
  // Copied out, because erasing the entry below destroys the original.
  auto operation = it->second.second;
  connector_->Cancel(task);
  delayed_.erase(it);
  queued_.insert(node_id);
  if (now_reachable) {
    connector_->Post(operation);
  } else {
    // The node is online but cannot be reached directly yet, so the operation waits once more. The
    // new task id is stored so that a later record can cancel and advance it again.
    const uint64_t again = connector_->PostDelayed(1000, operation);
    delayed_[node_id] = {again, operation};
  }
}

// Opens the session; the rest happens in the reply handler, which sets the ping interval and then
// logs in, or raises "no_token" when there is no token. An error code goes to the subscribers and
// ends the sequence.
bool Protocol::hello(const std::string& token, bool client) {
  Json::Value m(Json::objectValue);
  m["_"] = "hello";
  m["supported"] = Json::Value(Json::arrayValue);
  m["ver"] = 6;
  return request(std::move(m), [this, token, client](const Json::Value& reply) {
    const std::string code = json::Text(reply, "_e");
    if (is_error(code)) {
      raise_hub_event(code, "");
      return;
    }
    // Only a whole number of seconds that fits turns pinging on; anything else turns it off.
    int64_t interval = 0;
    // An interval of 30 is kept, while -5 or 3000000000 becomes 0.
    if (!json::Int(reply, "ping", interval) || interval < 0 || interval > INT32_MAX) interval = 0;
    if (const Hooks hooks = hooks_copy(); hooks.schedule_ping) hooks.schedule_ping(static_cast<int>(interval));
    if (!token.empty()) {
      login(token, client);
    } else {
      raise_hub_event("no_token", "");
    }
  });
}

bool Protocol::login(const std::string& token, bool client) {
  Json::Value system(Json::objectValue);
  system["os"] = tarvik::Platform::GetOSName();
  system["vnum"] = tarvik::Platform::GetOSVersion();
  system["ver"] = tarvik::Platform::GetOSMarketingName();
  system["arch"] = tarvik::Platform::GetArch();
  system["metal"] = tarvik::Core::GetHypervisorName();

  Json::Value m(Json::objectValue);
  m["_"] = "login";
  // This member's name is the one redacted_for_log masks, so the two must change together.
  m["key"] = token;
  m["hid"] = tarvik::Platform::GetSystemHID();
  m["kind"] = client ? "client" : "operator";
  m["name"] = tarvik::Platform::GetHostname();
  m["lang"] = "en";
  m["build"] = tarvik::Platform::GetProductVersion();
  m["system"] = system;
  return request(std::move(m), [this](const Json::Value& reply) {
    const std::string code = json::Text(reply, "_e");
    const std::string node_id = json::Text(reply, "nid");
    if (!is_error(code)) {
      auto& nodes = nodes_;
      // The reset comes first, since it clears the own node id too. It also drops nodes learned in
      // an earlier session; a failed login leaves the directory as it was.
      nodes.reset();
      nodes.set_own_node_id(node_id);
      std::string port = tarvik::Settings::Get(tarvik::Settings::kP2pPort);
      // The port is written back only when setup succeeds, so a failed attempt does not change the
      // setting.
      if (connections_.setup(port)) tarvik::Settings::Set(tarvik::Settings::kP2pPort, port);
    }
    raise_hub_event(code, node_id);
  });
}

void Protocol::on_offline() {
  nodes_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [node, entry] : delayed_) {
      uint64_t task = entry.first;
      connector_->Cancel(task);
    }
    // No final reply can come for a request of the lost connection: the next request to
    // such a node opens a new group instead of adding to one that does not exist.
    queued_.clear();
    requested_.clear();
  }
  // Raised after mutex_ is released, so a subscriber may call back into the protocol.
  raise_hub_event("hub/offline", "");
}

int Protocol::subscribe_hub_events(HubEventHandler handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  // Both kinds of subscription draw on one counter, so an id names one handler in either table and
  // unsubscribe needs no kind.
  const int id = handler_ids_++;
  hub_handlers_[id] = std::move(handler);
  return id;
}

int Protocol::subscribe_connection_events(ConnectionEventHandler handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  const int id = handler_ids_++;
  connection_handlers_[id] = std::move(handler);
  return id;
}

// Unsubscribing this way may block, so the caller must not hold a lock that a running handler
// needs. The variant below returns at once, and a handler may then still be running.
void Protocol::unsubscribe(int id) { remove_handler(id, true); }
void Protocol::unsubscribe_now(int id) { remove_handler(id, false); }

void Protocol::remove_handler(int id, bool wait) {
  std::unique_lock<std::mutex> lock(handler_mutex_);
  if (!hub_handlers_.erase(id)) connection_handlers_.erase(id);
  if (!wait) return;
  // A call that copied the handler before it was erased may still be running on another
  // thread: wait for it, so the subscriber can free what the handler uses.
  const auto self = std::this_thread::get_id();
  // Waits until only this thread's own calls are left; otherwise a handler that unsubscribes
  // itself would wait for its own end. With marks A, A, B, thread A sees 3 against 2 and waits
  // until B is done.
  handlers_done_.wait(lock, [&] { return raising_.size() == raising_.count(self); });
}

// Calls a copy of the handlers with no lock held, marking the calling thread as inside
// handler calls for `unsubscribe`.
template <class Handlers, class... Args>
void Protocol::call_handlers(const Handlers& table, const Args&... args) {
  Handlers copy;
  std::multiset<std::thread::id>::iterator mark;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    copy = table;
    // Copy and mark are made under one lock, so remove_handler either erases the handler before
    // the copy or sees the mark and waits.
    mark = raising_.insert(std::this_thread::get_id());
  }
  struct Done {
    Protocol& impl;
    std::multiset<std::thread::id>::iterator mark;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(impl.handler_mutex_);
        // Erased by iterator, not by thread id, because a nested call on this thread has a mark of
        // its own that must stay. Being in a destructor, this also runs when a handler throws.
        impl.raising_.erase(mark);
      }
      impl.handlers_done_.notify_all();
    }
  } done{*this, mark};
  for (auto& [id, h] : copy)
    if (h) h(args...);
}

void Protocol::raise_hub_event(const std::string& code, const std::string& node_id) {
  call_handlers(hub_handlers_, code, node_id);
}

void Protocol::raise_connection_event(const std::string& status, const std::string& group_id,
                                      const std::string& user_id, const std::string& node_id) {
  call_handlers(connection_handlers_, status, group_id, user_id, node_id);
}

// ---- channel replies of the broker ----

namespace {

// Ids are texts inside the program but numbers on the wire: "12" becomes 12, and a text that is
// not a 32-bit integer is sent as it is.
Json::Value IdValue(const std::string& id) {
  int32_t v;
  return wire::Int32Id(id, v) ? Json::Value(v) : Json::Value(id);
}

// Here tid is the transaction id and goes into "_t", which is left out when empty; the "tid"
// member of a message is the tunnel id.
Json::Value ChannelReply(const char* command, const std::string& tid, const std::string& code,
                         const std::string& chid) {
  Json::Value m(Json::objectValue);
  m["_"] = command;
  if (!tid.empty()) m["_t"] = tid;
  m["_e"] = code;
  m["chid"] = IdValue(chid);
  return m;
}

}  // namespace

// An empty tunnel id means the channel's main connection and answers as "chan_tcp"; otherwise the
// reply is a "chan_tunnel" that also carries the tunnel id.
void Protocol::channel_result(const std::string& tid, const std::string& code, const std::string& chid,
                              const std::string& tunnel_id) {
  Json::Value m = ChannelReply(tunnel_id.empty() ? "chan_tcp" : "chan_tunnel", tid, code, chid);
  if (!tunnel_id.empty()) m["tid"] = IdValue(tunnel_id);
  send(m);
}

void Protocol::chan_udp_result(const std::string& tid, const std::string& code, const std::string& chid) {
  send(ChannelReply("chan_udp", tid, code, chid));
}

// Reports an address under the code "ack", which process also treats as interim, so the final
// result can follow under the same transaction id.
void Protocol::chan_tcp_ack(const std::string& tid, const std::string& chid, const std::string& address) {
  Json::Value m = ChannelReply("chan_tcp", tid, "ack", chid);
  m["addr"] = address;
  send(m);
}

void Protocol::chan_udp_start_result(const std::string& tid, const std::string& code, const std::string& chid,
                                     const std::string& endpoint) {
  Json::Value m = ChannelReply("chan_udp_start", tid, code, chid);
  // Indexing the missing "addr" turns it into an object with the endpoint as its member name.
  // Without an endpoint the reply has no "addr" at all.
  if (!endpoint.empty()) m["addr"][endpoint] = "ext";
  send(m);
}

}  // namespace kelmark::vn2::hubmodule
