// Bytes of a peer into a new channel: the first byte picks the path, the rest is what the
// peer sends.
//   0: handshake, accepting role (an announced channel 5 of node 9)
//   1: handshake, dialling role (channel 5 to node 9)
//   2: the relay's reply to a tunnel join (channel 5 to node 9), then the peer closes
// Transports are socketpairs; each run ends them before the next.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/IO/FdSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"

using namespace kelmark::vn2::hubmodule;

namespace {

void Setup() {
  tarvik::Core::Logging::SetLevel(0, 0);
  tarvik::SSL::Initialize();
  static HubModule module;  // the target's, ended at exit
  Nodes::instance().set_own_node_id("7");
  Protocol::Hooks hooks;
  hooks.send = [](const std::string&) { return true; };
  hooks.schedule_ping = [](int) {};
  Protocol::instance().set_hooks(hooks);
}

void FreshChannel(const char* tunnel) {
  auto& s = Connections::instance().state();
  auto c = std::make_shared<Channel>();
  c->id = "5";
  c->peer = "9";
  c->tunnel = tunnel;
  c->type = *tunnel ? "tunnel" : "";
  std::shared_ptr<Channel> old;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto it = s.channels.find("5"); it != s.channels.end()) old = it->second;
    s.channels["5"] = c;
  }
  if (old && old->transport) old->transport->Terminate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (Setup(), true);
  (void)once;
  if (size < 1) return 0;
  const uint8_t path = data[0] % 3;
  ++data;
  --size;
  auto& broker = Connections::instance();
  if (path < 2) {
    FreshChannel("");
    tarvik::IO::Transport::Ptr server, client;
    if (!tarvik::IO::CreateTransportPair("fuzz:a", "fuzz:d", server, client)) return 0;
    auto& ours = path == 0 ? server : client;
    auto& theirs = path == 0 ? client : server;
    broker.handshake(path == 0 ? "" : "5", ours, nullptr);
    theirs->Send(data, size);
    theirs->Terminate();
    ours->Terminate();  // waits for the handshake's reading to finish
  } else {
    FreshChannel("9001");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    (void)!::write(pair[1], data, size);
    ::shutdown(pair[1], SHUT_WR);  // the relay says no more; the join itself still goes out
    broker.join_tunnel("5", pair[0], "fuzz:relay");
    ::close(pair[1]);
  }
  return 0;
}
