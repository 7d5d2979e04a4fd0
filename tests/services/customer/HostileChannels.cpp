// The hostile listener of the customer stand-in: see HostileChannels.h.
#include "tests/services/customer/HostileChannels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "rdc/protocol/Messages.h"

namespace vn::customer {

namespace hub = kelmark::vn2::hubmodule;
namespace proto = kelmark::rdc::protocol;

namespace {

std::string ReadMode(const std::string& file) {
  std::ifstream in(file);
  std::string mode;
  if (!(in >> mode)) return "none";
  return mode;
}

void Put16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) m[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The message that takes the place of the host's next one; empty for a mode without one.
std::vector<uint8_t> HostileMessage(const std::string& mode) {
  if (mode == "oversized") {
    // The header of a clipboard text of 4 GiB less one byte, and a few bytes of it.
    std::vector<uint8_t> m(8 + 64, 'x');
    m[0] = proto::host::ClipboardText;
    m[1] = m[2] = m[3] = 0;
    Put32(m, 4, 0xFFFFFFFFu);
    return m;
  }
  if (mode == "malformed") {
    // One raw 16 × 16 rectangle of BGRA pixels (1024 bytes) that says it carries 100.
    std::vector<uint8_t> m(4 + proto::kFrameRectHeaderSize + 100, 0x5A);
    std::fill(m.begin(), m.begin() + 4 + proto::kFrameRectHeaderSize, 0);
    m[0] = proto::host::FrameUpdate;
    Put16(m, 2, 1);
    const size_t r = 4;
    Put16(m, r + 8, 16);
    Put16(m, r + 10, 16);
    m[r + 12] = 4;
    Put32(m, r + 16, proto::Raw);
    Put32(m, r + 20, 1);
    Put32(m, r + 24, 100);
    return m;
  }
  return {};
}

// The TLS socket of a channel, seen by the transport and the host: reads and the handshake
// answer pass; the host's messages pass until the mode file names a hostile message, which
// then goes out in place of the next one, after which the host's writes are swallowed.
class HostileSocket : public tarvik::IO::Socket {
 public:
  HostileSocket(std::shared_ptr<tarvik::Net::SSLSocket> inner, std::string modeFile)
      : Socket(inner->GetName()), inner_(std::move(inner)), modeFile_(std::move(modeFile)) {}

  int Read(void* buffer, size_t length, int* error) override {
    const int n = inner_->Read(buffer, length, error);
    if (n > 0) AddReceived(uint64_t(n));
    return n;
  }
  int Write(const void* data, size_t length, int* error) override {
    if (spent_) return int(length);
    if (answered_) {
      const std::string mode = ReadMode(modeFile_);
      const std::vector<uint8_t> hostile = HostileMessage(mode);
      if (!hostile.empty()) {
        spent_ = true;
        const int sent = tarvik::IO::WriteAll(inner_, hostile.data(), hostile.size());
        std::fprintf(stderr, "customer-standin: %s message sent on '%s' (%d bytes)\n", mode.c_str(),
                     GetName().c_str(), sent);
        return int(length);
      }
    } else if (length && static_cast<const uint8_t*>(data)[length - 1] == 0) {
      answered_ = true;  // the handshake answer ends with its zero byte
    }
    const int n = inner_->Write(data, length, error);
    if (n > 0) AddSent(uint64_t(n));
    return n;
  }
  bool IsConnected() override { return inner_->IsConnected(); }
  void Close() override { inner_->Close(); }
  int GetKind() override { return inner_->GetKind(); }
  void WaitReady(bool write, int timeoutMs) override { inner_->WaitReady(write, timeoutMs); }

 private:
  const std::shared_ptr<tarvik::Net::SSLSocket> inner_;
  const std::string modeFile_;
  // Written by the transport's send loop only.
  bool answered_ = false;
  bool spent_ = false;
};

}  // namespace

HostileChannels::HostileChannels(std::string modeFile) : modeFile_(std::move(modeFile)) {}

HostileChannels::~HostileChannels() { Stop(); }

bool HostileChannels::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = std::to_string(ntohs(a.sin_port));
  std::fprintf(stderr, "customer-standin: hostile listener on port %s\n", port_.c_str());
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void HostileChannels::Announce() {
  // The hub module's own listener stays (it must exist for the hub to hand channels to this
  // node), but the port it announces becomes this listener's.
  auto& state = hub::Connections::instance().state();
  std::lock_guard<std::mutex> l(state.mutex);
  state.port = port_;
}

void HostileChannels::Stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> l(lock_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void HostileChannels::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int s = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (s < 0) continue;
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    const std::string peer = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
    std::lock_guard<std::mutex> l(lock_);
    connections_.emplace_back([this, s, peer] { Serve(s, peer); });
  }
}

void HostileChannels::Serve(int socket, const std::string& peer) {
  const std::string own = hub::Nodes::instance().own_node_id();
  auto context = own.empty() ? tarvik::SSL::Context() : tarvik::SSL::CreateContextEC(own);
  ::SSL* ssl = context ? tarvik::Net::CreateSSL(socket, context, true, 10000) : nullptr;
  if (!ssl) {
    ::close(socket);
    return;
  }
  auto tls = std::make_shared<tarvik::Net::SSLSocket>(peer, ssl);
  if (ReadMode(modeFile_) == "wrong-node") {
    // The operator speaks first; the answer names a node that is not this one.
    std::string hello;
    char c = 0;
    while (hello.size() < 4096 && tarvik::IO::ReadAll(tls, &c, 1) == 1 && c != 0) hello.push_back(c);
    hub::wire::Handshake h;
    if (!hub::wire::ParseHandshake(reinterpret_cast<const uint8_t*>(hello.data()), hello.size(), h)) {
      tls->Close();
      return;
    }
    const std::string answer = hub::wire::HandshakeMessage(h.chid, "9999");
    tarvik::IO::WriteAll(tls, answer.data(), answer.size());
    std::fprintf(stderr, "customer-standin: channel %s answered as node 9999\n", h.chid.c_str());
    // Held until the operator closes it (or 30 s pass).
    pollfd p{tls->GetFd(), POLLIN, 0};
    uint8_t b[256];
    int error = 0;
    for (int waited = 0; waited < 30000 && !stop_; waited += 200)
      if (::poll(&p, 1, 200) > 0 && tls->Read(b, sizeof b, &error) <= 0) break;
    std::fprintf(stderr, "customer-standin: channel %s ended by the operator\n", h.chid.c_str());
    tls->Close();
    return;
  }
  auto transport = tarvik::IO::CreateTransport(std::make_shared<HostileSocket>(tls, modeFile_));
  if (!transport) return;
  transport->SetSide(1);
  hub::Connections::instance().handshake("", transport, std::make_shared<tarvik::SSL::Context>(context));
}

}  // namespace vn::customer
