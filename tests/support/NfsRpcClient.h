#pragma once
// A synchronous wrapper over libnfs's raw RPC client, for tests that talk NFS version 3
// to the loopback server as the kernel would: connect to the port, then send calls with
// the root handle the mount driver was given. One thread uses a client at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct rpc_context;

namespace vn::test {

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

  // Sends one call and waits up to timeoutMs for its reply (or the connection's end).
  // False when the call could not be sent, the connection broke or no reply came.
  bool Call(const Start& start, const OnReply& onReply, int timeoutMs = 30000);
  std::string Error() const;
  rpc_context* Context() { return rpc_; }

 private:
  explicit NfsRpcClient(rpc_context* rpc) : rpc_(rpc) {}
  bool Wait(const bool& done, int timeoutMs);
  rpc_context* rpc_;
};

}  // namespace vn::test
