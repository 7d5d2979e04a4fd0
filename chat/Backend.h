#pragma once
// The process-wide client of the quick-connect backend: a Socket.IO connection of its own
// (not the chat session's) that obtains an operator account (anonymously on first use), a
// client account and the customer link, keeping the operator token (in the secret store)
// and the client id (setting "qc_client_id") for later starts.
//
// Threads: Start, RefreshToken, Close and the getters may be called from any thread but the
// connection's network thread (the main thread in this application); the status callback
// runs on the network thread, without any lock of the backend held, so its receiver hands
// the result to its own thread. The object lives until process exit.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelmark::vn2::chat {

class Backend {
 public:
  // Status codes of the callback: kFailure with the error code as text, kLinkReady with an
  // empty text (GetLink then has the customer link).
  enum Status : int { kFailure = 0, kLinkReady = 1 };
  using StatusCallback = std::function<void(int status, const std::string& text)>;

  static Backend& Instance();

  // How lost connections are tried again: attempts (0: without end), the first delay and
  // the longest. Read at the next connect.
  struct ReconnectOptions {
    unsigned attempts = 0;
    unsigned delay_ms = 1500, delay_max_ms = 5000;
  };
  void SetReconnectOptions(const ReconnectOptions& options);

  // Stores the callback (replacing the one before), reads the stored token and client id
  // and connects.
  void Start(StatusCallback callback);
  // Asks for a new customer link of the same client account. Nothing before Start.
  void RefreshToken();
  // Disconnects for good, waiting for the network thread. Nothing before Start.
  void Close();

  std::string GetLink();
  std::string GetToken();
  int32_t GetClientId();
  int32_t GetRequestId();  // always 0

  class Impl;
  ~Backend();

 private:
  Backend();
  std::unique_ptr<Impl> impl_;
};

// The Engine.IO address of the backend: the base ("qc_backend_host", else the bundle's
// account address cut before its last "/"), ":", the port ("qc_backend_port", 443) and
// "/ws/socket.io/". Reads the settings of the given scope.
std::string BackendUrl(bool root);

}  // namespace kelmark::vn2::chat
