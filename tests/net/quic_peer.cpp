// A QUIC peer process for the two-process tests: accepts ("accept <port>") or dials
// ("connect <host> <port>") one channel with our acceptor or connector, prints the
// transport's side and the peer's node id, then echoes 1 MiB messages until the channel
// ends.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"

using namespace tarvik;

// Exit codes tell the parent process what failed: 2 for bad arguments, 3 when listening could not
// start, 4 when the connection failed, 0 after a finished echo.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  std::promise<IO::Transport::Ptr> made;
  tarvik::SSL::PeerIdentity peer;
  Net::QuicAcceptor::Ptr acceptor;
  Net::QuicConnector::Ptr connector;
  std::atomic<bool> once{false};
  if (mode == "accept") {
    tarvik::SSL::Initialize();
    acceptor = Net::CreateQuicAcceptor();
    if (!acceptor->Launch(tarvik::SSL::CreateContextEC("4242"), [&](HQUIC c, HQUIC s, const std::string& ep) {
          // Only the first channel is taken; later ones are refused by returning false. A promise
          // can be set once, and a second set_value would throw.
          if (once.exchange(true)) return false;
          made.set_value(Net::CreateQuicTransport(ep, c, s, true));
          return true;
        }, argv[2], "0.0.0.0"))
      return 3;
    std::printf("listening\n");
  } else if (mode == "connect" && argc >= 4) {
    connector = Net::CreateQuicConnector();
    connector->Connect(argv[2], argv[3], [&](HQUIC c, HQUIC s, const std::string& address) {
      // A null connection means the dial failed. Passing on a null transport wakes main, which
      // would otherwise wait forever.
      made.set_value(c ? Net::CreateQuicTransport(address, c, s, false, &peer) : nullptr);
      return c != nullptr;
    }, 0, 10000);
  } else {
    return 2;
  }
  // Stdout to a pipe is buffered, so without the flush the parent would not see the line while
  // this process waits below.
  std::fflush(stdout);
  auto transport = made.get_future().get();
  if (!transport) return 4;
  // The identity is filled in only when connecting; an accepting peer prints the initial node id.
  std::printf("side %d node %llu\n", transport->GetSide(), static_cast<unsigned long long>(peer.nodeId));
  std::fflush(stdout);
  auto socket = transport->GetSocket();
  std::vector<uint8_t> message(1 << 20);
  int error = 0;
  // A short read or write ends the echo, and error keeps its reason for the last line.
  while (IO::ReadAll(socket, message.data(), message.size(), &error) == static_cast<int>(message.size()))
    if (IO::WriteAll(socket, message.data(), message.size(), &error) != static_cast<int>(message.size())) break;
  std::printf("ended %d\n", error);
  std::fflush(stdout);
  transport->Terminate();
  if (acceptor) acceptor->Terminate();
  if (connector) connector->Terminate();
  return 0;
}
