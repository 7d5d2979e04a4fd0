/*
 * Runs the quick-connect exchange with the backend over one Socket.IO client. Start loads the
 * stored token and client id and connects; OnOpen sends the first "hello", and from then on
 * OnReply hands each reply to BackendApplyReply and carries out the step it returns. Start and a
 * close that calls for a restart both go through Startup. State, callback and socket are shared
 * between the callers' threads and the network thread under one mutex, released before storing,
 * sending or calling back.
 */
#include "chat/Backend.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "chat/BackendChain.h"
#include "chat/ChatRecords.h"
#include "deps/socketio/sio_client.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"
#include "platform/bundle/Bundle.h"
#include "platform/secrets/SecretStore.h"

namespace kelmark::vn2::chat {

namespace {

constexpr const char* kTokenKey = "qc_operator_token";
const char* kReplies[] = {"hello", "create_company", "create_client", "refresh_token"};

bool Root() { return tarvik::Platform::IsRoot(); }

// The operator token lives in the secret store; a value still found in the clear settings
// file (written by an older version) is moved over first.
std::string LoadToken() {
  const std::string clear = tarvik::Settings::Get(tarvik::Settings::kQcOperatorToken);
  // Blanked in the settings only once the store has taken it, so a failed move loses nothing and
  // is tried again at the next load.
  if (!clear.empty() && platform::secrets::Set(kTokenKey, clear)) {
    tarvik::Settings::Set(tarvik::Settings::kQcOperatorToken, "");
    TLOG.Info("Moved the quick-connect operator token from the settings into the secret store.");
  }
  // The clear value is the fallback when the store has none, as after a failed move; with neither,
  // the result is empty and the first hello goes out as "anonymous".
  return platform::secrets::Get(kTokenKey).value_or(clear);
}

void SaveToken(const std::string& token) {
  // An empty token means forget it: the entry is removed instead of stored empty. A refused
  // create_company ends here that way.
  const bool ok = token.empty() ? platform::secrets::Remove(kTokenKey) : platform::secrets::Set(kTokenKey, token);
  if (!ok) TLOG.Warning("Chat: the quick-connect operator token could not be stored");
}

}  // namespace

std::string BackendUrl(bool root) {
  std::string base = tarvik::Settings::GetIn(tarvik::Settings::kQcBackendHost, root);
  if (base.empty()) {
    const std::string& account = platform::bundle::Get().accountURL;
    const size_t slash = account.rfind('/');
    if (slash != std::string::npos) base = account.substr(0, slash);
  }
  const int port = tarvik::Settings::GetIn(tarvik::Settings::kQcBackendPort, root);
  return base + ":" + std::to_string(port) + "/ws/socket.io/";
}

class Backend::Impl {
 public:
  ReconnectOptions options;

  Impl() : tag_prefix_("chat-" + std::to_string(static_cast<long long>(std::time(nullptr)))) {}

  void Start(StatusCallback callback) {
    const std::string token = LoadToken();
    const int32_t client_id = tarvik::Settings::Get(tarvik::Settings::kQcClientId);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback_ = std::move(callback);
      state_.token = token;
      state_.client_id = client_id;
    }
    // Stays true after Close; a later RefreshToken is then stopped in Send, where the socket is
    // already gone.
    started_ = true;
    Startup();
  }

  void RefreshToken() {
    if (started_) Send("refresh_token");
  }

  void Close() {
    if (!started_) return;
    Disconnect();
  }

  std::string GetLink() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.link;
  }
  std::string GetToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.token;
  }
  int32_t GetClientId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.client_id;
  }

 private:
  // Listeners and handlers off, then the close: waiting for the network thread when called
  // from another thread, asynchronous on the network thread itself (the client decides).
  // No lock is held, so a handler running meanwhile can finish.
  void Disconnect() {
    // Comes first so that the close made here does not reach the close listener, which could call
    // Startup again.
    client_.clear_con_listeners();
    client_.socket()->off_all();
    client_.sync_close();
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.reset();
  }

  // Connects; on the caller's thread or, for a reconnect, on the network thread.
  void Startup() {
    // A second Start can find the old connection still up. Disconnect also takes listeners off, so
    // they are set again below.
    if (client_.get_state() != sio::client::state::closed) Disconnect();
    client_.set_open_listener([this] { OnOpen(); });
    client_.set_close_listener([this](sio::client::close_reason reason) {
      TLOG.Info("Chat: connection to backend server closed (reason %d)", static_cast<int>(reason));
      // A normal close is final unless the backend had answered "backend/no_user": then the token
      // in memory is already empty and the restart signs in anonymously. The flag is used up here,
      // so it causes one restart only.
      bool again = reason != sio::client::close_reason_normal;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        again = again || state_.no_user;
        if (again) state_.no_user = false;
      }
      // Outside the lock: Startup may call Disconnect, which takes the same non-recursive mutex.
      if (again) Startup();
    });
    client_.set_socket_close_listener([this](const std::string&) {
      TLOG.Info("%s", "Chat: socket for backend server connection closed");
      client_.close();
    });
    client_.set_reconnect_listener([this](unsigned, unsigned) {
      TLOG.Info("%s", "Chat: reconnecting to backend server...");
      Report(kFailure, "backend/reconnect");
    });
    client_.set_fail_listener([this] {
      TLOG.Info("%s", "Chat: connection to backend server failed");
      client_.close();
      Report(kFailure, "backend/offline");
    });
    client_.set_reconnect_attempts(options.attempts);
    client_.set_reconnect_delay(options.delay_ms);
    client_.set_reconnect_delay_max(options.delay_max_ms);
    client_.set_ca_file(tarvik::Settings::Get(tarvik::Settings::kTlsCaFile));
    const std::string url = BackendUrl(Root());
    // Logs the address without port and path by cutting at the last colon:
    // "host:443/ws/socket.io/" gives "host".
    TLOG.Info("Establishing connection to backend server: %s", url.substr(0, url.rfind(':')).c_str());
    if (!client_.connect(url)) {
      TLOG.Warning("Chat: cannot connect to backend server '%s'", url.c_str());
      Report(kFailure, "backend/offline");
    }
  }

  void OnOpen() {
    auto socket = client_.socket();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket_ = socket;
    }
    // Handlers go on before the hello is sent, so its reply cannot arrive unheard.
    for (const char* name : kReplies)
      socket->on(name, [this](const std::string& event, const sio::message::ptr& data) { OnReply(event, data); });
    Send("hello");
  }

  void OnReply(const std::string& event, const sio::message::ptr& data) {
    TLOG.Info("Chat: %s: '%s'", "recv", LogText(data).c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!socket_ || !client_.opened()) return;
    }
    const int32_t stored_client_id =
        event == "hello" ? tarvik::Settings::Get(tarvik::Settings::kQcClientId) : 0;
    BackendStep step;
    int32_t client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      step = BackendApplyReply(state_, event, data, stored_client_id);
      client_id = state_.client_id;
    }
    // A save_token holding an empty string removes the stored token, while an unset one leaves it
    // alone. These steps run unlocked since Send and Report take the mutex themselves, and so does
    // GetLink if the callback calls it.
    if (step.save_token) SaveToken(*step.save_token);
    if (step.save_client_id) tarvik::Settings::Set(tarvik::Settings::kQcClientId, client_id);
    if (!step.send.empty()) Send(step.send);
    if (step.status >= 0) Report(step.status, step.code);
  }

  void Send(const std::string& event) {
    sio::socket::ptr socket;
    sio::message::ptr request;
    std::string tag = tag_prefix_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket = socket_;
      if (!socket) return;
      request = BackendRequest(state_, event);
      // Requests made without a token carry "-first": with prefix P, the anonymous hello is
      // "P-first-1" and the hello repeated with the new token "P-2". The counter runs on across
      // reconnects.
      if (state_.token.empty()) tag += "-first";
    }
    tag += "-" + std::to_string(++tag_counter_);
    auto& members = std::static_pointer_cast<sio::object_message>(request)->get_map();
    members["_"] = sio::string_message::create(event);
    members["_t"] = sio::string_message::create(tag);
    TLOG.Info("Chat: %s: '%s'", "sent", LogText(request).c_str());
    socket->emit(event, request);
  }

  void Report(int status, const std::string& text) {
    StatusCallback callback;
    {
      // Copied so that the callback runs unlocked and may call the getters; a Start replacing it
      // meanwhile does not disturb the call.
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
    }
    if (callback) callback(status, text);
  }

  sio::client client_;
  std::mutex mutex_;
  BackendState state_;
  StatusCallback callback_;
  // Empty before the first open and after Disconnect; Send then drops the event without a report.
  sio::socket::ptr socket_;
  const std::string tag_prefix_;
  std::atomic<uint64_t> tag_counter_{0};
  std::atomic<bool> started_{false};
};

Backend& Backend::Instance() {
  static Backend backend;
  return backend;
}
Backend::Backend() : impl_(std::make_unique<Impl>()) {}
Backend::~Backend() = default;

void Backend::Start(StatusCallback callback) { impl_->Start(std::move(callback)); }
void Backend::SetReconnectOptions(const ReconnectOptions& options) { impl_->options = options; }
void Backend::RefreshToken() { impl_->RefreshToken(); }
void Backend::Close() { impl_->Close(); }
std::string Backend::GetLink() { return impl_->GetLink(); }
std::string Backend::GetToken() { return impl_->GetToken(); }
int32_t Backend::GetClientId() { return impl_->GetClientId(); }
int32_t Backend::GetRequestId() { return 0; }

}  // namespace kelmark::vn2::chat
