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
  void Cancel() { cancelled_ = true; }
  std::string Error() const;
  rpc_context* Context() { return rpc_; }

 private:
  explicit NfsRpcClient(rpc_context* rpc) : rpc_(rpc) {}
  bool Wait(const std::function<bool()>& done, int timeoutMs);
  rpc_context* rpc_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace platform::nfsmount
