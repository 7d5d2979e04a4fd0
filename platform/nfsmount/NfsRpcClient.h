#pragma once
// A synchronous client over libnfs's raw RPC API, speaking NFS version 3 (or MOUNT) to the
// loopback server as the kernel would: connect to the port, then send calls with the root
// handle the mount driver was given. The user-space mount driver serves its file system
// through it, and tests use it to talk to the server directly.
//
// Threads: one thread uses a client at a time; Cancel may be called from any thread and
// makes the waiting call, and every later one, fail at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct rpc_context;

namespace platform::nfsmount {

struct PendingCall;

class NfsRpcClient {
 public:
  using Callback = void (*)(rpc_context* rpc, int status, void* data, void* privateData);
  // Starts one call (an rpc_nfs3_*_async or rpc_mount3_*_async function); 0 on success.
  using Start = std::function<int(rpc_context* rpc, Callback callback, void* privateData)>;
  // Runs inside the reply callback: rpcStatus is RPC_STATUS_*, data the decoded result.
  using OnReply = std::function<void(int rpcStatus, void* data)>;

  // Connects to 127.0.0.1:port for a program and version; null with a reason on failure.
  static std::unique_ptr<NfsRpcClient> Connect(uint16_t port, int program, int version, std::string* error);
  ~NfsRpcClient();

  // Sends one call and waits up to timeoutMs for its reply (or the connection's end, or a
  // cancellation). False when the call could not be sent, the connection broke, the call
  // was cancelled or no reply came.
  bool Call(const Start& start, const OnReply& onReply, int timeoutMs = 30000);
  // Sends several calls back to back, so the server works on one while the next travels,
  // and waits up to timeoutMs for every reply; onReply runs for each with its index in
  // starts. False as Call is for any of them.
  using OnIndexedReply = std::function<void(size_t index, int rpcStatus, void* data)>;
  bool CallAll(const std::vector<Start>& starts, const OnIndexedReply& onReply, int timeoutMs = 30000);
  // A call sent and not yet waited for (Send). Destroying it gives the call up: its reply,
  // when it comes while a later call waits, is dropped without running its handler.
  class Sent {
   public:
    ~Sent();
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;

   private:
    friend class NfsRpcClient;
    Sent() = default;
    PendingCall* pending_ = nullptr;
    OnReply onReply_;
  };
  // Sends one call without waiting for it, so the server works on it while this thread does
  // other work; may be called from a reply handler (that of a call being waited for). Null
  // when the call could not be sent. Its reply is taken in by whichever wait of this client
  // runs next; onReply runs then.
  std::unique_ptr<Sent> Send(const Start& start, OnReply onReply);
  // Waits for a sent call as Call does: false when it was cancelled, the connection broke
  // or no reply came within timeoutMs (the call then stays given up).
  bool Await(Sent& sent, int timeoutMs = 30000);
  void Cancel() { cancelled_ = true; }
  std::string Error() const;
  rpc_context* Context() { return rpc_; }

 private:
  explicit NfsRpcClient(rpc_context* rpc) : rpc_(rpc) {}
  bool Wait(const std::function<bool()>& done, int timeoutMs);
  void Flush();
  rpc_context* rpc_;
  bool servicing_ = false;  // inside rpc_service: reply handlers run
  std::atomic<bool> cancelled_{false};
};

}  // namespace platform::nfsmount
