#include "platform/nfsmount/NfsRpcClient.h"

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>

#include <chrono>

namespace platform::nfsmount {

// One call's state. A call given up (time-out, cancellation) leaves its record behind,
// marked abandoned: libnfs may still call back for it, from a later service or when the
// context is destroyed, and the record then frees itself.
struct PendingCall {
  bool done = false;
  bool abandoned = false;
  int status = RPC_STATUS_ERROR;
  const NfsRpcClient::OnReply* onReply = nullptr;
};

namespace {

void OnCallback(rpc_context*, int status, void* data, void* privateData) {
  auto* p = static_cast<PendingCall*>(privateData);
  if (p->abandoned) {
    delete p;
    return;
  }
  p->status = status;
  if (p->onReply) (*p->onReply)(status, data);
  p->done = true;
}

}  // namespace

NfsRpcClient::Sent::~Sent() {
  if (!pending_) return;
  if (pending_->done) delete pending_;
  else pending_->abandoned = true;  // freed by its late callback
}

std::unique_ptr<NfsRpcClient::Sent> NfsRpcClient::Send(const Start& start, OnReply onReply) {
  if (cancelled_) return nullptr;
  std::unique_ptr<Sent> sent(new Sent);
  sent->onReply_ = std::move(onReply);
  auto* pending = new PendingCall;
  pending->onReply = &sent->onReply_;
  if (start(rpc_, OnCallback, pending) != 0) {
    delete pending;
    return nullptr;
  }
  sent->pending_ = pending;
  if (!servicing_) Flush();
  return sent;
}

bool NfsRpcClient::Await(Sent& sent, int timeoutMs) {
  PendingCall* p = sent.pending_;
  if (!p || !Wait([p] { return p->done; }, timeoutMs)) return false;
  return p->status == RPC_STATUS_SUCCESS;
}

std::unique_ptr<NfsRpcClient> NfsRpcClient::Connect(uint16_t port, int program, int version, std::string* error) {
  rpc_context* rpc = rpc_init_context();
  if (!rpc) {
    *error = "rpc_init_context failed";
    return nullptr;
  }
  std::unique_ptr<NfsRpcClient> client(new NfsRpcClient(rpc));
  PendingCall pending;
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
    servicing_ = true;
    const int serviced = rpc_service(rpc_, n > 0 ? p.revents : 0);
    servicing_ = false;
    if (serviced < 0) return done();
  }
  Flush();  // calls sent by the reply handlers leave now, not at the next wait
  return true;
}

void NfsRpcClient::Flush() {
  // libnfs writes queued calls only when serviced for output.
  if (rpc_get_fd(rpc_) < 0 || !(rpc_which_events(rpc_) & POLLOUT)) return;
  servicing_ = true;  // a broken connection fails its calls: their handlers run here
  rpc_service(rpc_, POLLOUT);
  servicing_ = false;
}

bool NfsRpcClient::Call(const Start& start, const OnReply& onReply, int timeoutMs) {
  return CallAll({start}, [&](size_t, int status, void* data) { onReply(status, data); }, timeoutMs);
}

bool NfsRpcClient::CallAll(const std::vector<Start>& starts, const OnIndexedReply& onReply, int timeoutMs) {
  std::vector<std::unique_ptr<Sent>> sent;
  for (size_t i = 0; i < starts.size(); ++i) {
    auto one = Send(starts[i], [&onReply, i](int status, void* data) { onReply(i, status, data); });
    if (!one) break;
    sent.push_back(std::move(one));
  }
  const bool answered = Wait([&] {
    for (const auto& one : sent)
      if (!one->pending_->done) return false;
    return true;
  }, timeoutMs);
  bool ok = answered && sent.size() == starts.size();
  for (const auto& one : sent) ok = ok && one->pending_->status == RPC_STATUS_SUCCESS;
  return ok;  // calls still unanswered are given up as `sent` goes
}

std::string NfsRpcClient::Error() const { return rpc_get_error(rpc_); }

}  // namespace platform::nfsmount
