#pragma once
// TLS transports between a host and a viewer on the loopback interface, as the hub module
// makes them for a direct channel: a TCP connection wrapped in TLS with node contexts (each
// end a fresh self-signed certificate naming its node id).
#include <cstdint>
#include <string>

#include "hubmodule/shared/common/IO/Transport.h"

namespace vn::e2e {

// A listening TCP socket on 127.0.0.1 with a port of the system's choice; -1 on failure.
int ListenLoopback(uint16_t& port);
// Accepts one connection (waiting at most timeoutMs) and wraps it in TLS as the accepting
// end with the node context of nodeId. peerNode receives the client's node id.
tarvik::IO::Transport::Ptr AcceptTls(int listener, const std::string& nodeId, uint64_t* peerNode = nullptr,
                                     int timeoutMs = 10000);
// Connects to 127.0.0.1:port and wraps the connection in TLS as the dialling end.
tarvik::IO::Transport::Ptr ConnectTls(uint16_t port, const std::string& nodeId, uint64_t* peerNode = nullptr);
// A plain TCP connection to 127.0.0.1:port from another loopback address (source
// "127.0.0.2": all of 127/8 is loopback), as a second machine would make it; -1 on failure.
int ConnectFrom(const std::string& source, uint16_t port);

}  // namespace vn::e2e
