#include "platform/nfsmount/NfsRpcClient.h"

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>

#include <chrono>

namespace platform::nfsmount {
namespace {

// One call's state. A call given up (time-out, cancellation) leaves its record behind,
// marked abandoned: libnfs may still call back for it, from a later service or when the
// context is destroyed, and the record then frees itself.
struct Pending {
  bool done = false;
  bool abandoned = false;
  int status = RPC_STATUS_ERROR;
  const NfsRpcClient::OnReply* onReply = nullptr;
};

void OnCallback(rpc_context*, int status, void* data, void* privateData) {
  auto* p = static_cast<Pending*>(privateData);
  if (p->abandoned) {
    delete p;
    return;
  }
  p->status = status;
  if (p->onReply) (*p->onReply)(status, data);
  p->done = true;
}

}  // namespace

std::unique_ptr<NfsRpcClient> NfsRpcClient::Connect(uint16_t port, int program, int version, std::string* error) {
  rpc_context* rpc = rpc_init_context();
  if (!rpc) {
    *error = "rpc_init_context failed";
    return nullptr;
  }
  std::unique_ptr<NfsRpcClient> client(new NfsRpcClient(rpc));
  Pending pending;
  if (rpc_connect_port_async(rpc, "127.0.0.1", port, program, version, OnCallback, &pending) != 0 ||
      !client->Wait([&] { return pending.done; }, 10000) || pending.status != RPC_STATUS_SUCCESS) {
    *error = std::string("connect failed: ") + rpc_get_error(rpc);
    client.reset();  // may call back for the connection: while pending still exists
    return nullptr;
  }
  return client;
}

NfsRpcClient::~NfsRpcClient() { rpc_destroy_context(rpc_); }

bool NfsRpcClient::Wait(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (cancelled_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
    if (p.fd < 0) return false;
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n < 0) return false;
    if (rpc_service(rpc_, n > 0 ? p.revents : 0) < 0) return done();
  }
  return true;
}

bool NfsRpcClient::Call(const Start& start, const OnReply& onReply, int timeoutMs) {
  return CallAll({start}, [&](size_t, int status, void* data) { onReply(status, data); }, timeoutMs);
}

bool NfsRpcClient::CallAll(const std::vector<Start>& starts, const OnIndexedReply& onReply, int timeoutMs) {
  if (cancelled_) return false;
  std::vector<OnReply> replies;
  replies.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i)
    replies.push_back([&onReply, i](int status, void* data) { onReply(i, status, data); });
  std::vector<Pending*> pendings;
  bool sent = true;
  for (size_t i = 0; i < starts.size() && sent; ++i) {
    auto* pending = new Pending;
    pending->onReply = &replies[i];
    if (starts[i](rpc_, OnCallback, pending) != 0) {
      delete pending;
      sent = false;
    } else {
      pendings.push_back(pending);
    }
  }
  const bool answered = Wait([&] {
    for (Pending* p : pendings)
      if (!p->done) return false;
    return true;
  }, timeoutMs);
  bool ok = sent && answered;
  for (Pending* p : pendings) {
    if (!p->done) {
      p->abandoned = true;  // freed by its late callback; its reply handler is not run then
      continue;
    }
    ok = ok && p->status == RPC_STATUS_SUCCESS;
    delete p;
  }
  return ok;
}

std::string NfsRpcClient::Error() const { return rpc_get_error(rpc_); }

}  // namespace platform::nfsmount
