#pragma once
// Reading one rdc message from a transport of a connection, for the reader threads of the
// viewer session and of the host. A message that the reader refuses (a length beyond its
// bound, sizes that contradict each other) closes the whole connection: the peer's stream
// can no longer be trusted. A protocol-version byte sets the connection's peer version.
// Called only on the transport's own reader thread.
#include "rdc/connection/RDCConnection.h"
#include "rdc/protocol/Readers.h"

namespace kelmark::rdc {

// The reader's source over the connection's RecvExact on the transport.
protocol::ReadExact TransportSource(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport);

protocol::ReadStatus ReadHostMessage(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport,
                                     protocol::HostStreamReader& reader, protocol::HostMessage& out,
                                     const protocol::FrameRectSink& sink = {});
protocol::ReadStatus ReadViewerMessage(const RDCConnectionPtr& connection,
                                       const tarvik::IO::Transport::Ptr& transport,
                                       protocol::ViewerStreamReader& reader, protocol::ViewerMessage& out);

}  // namespace kelmark::rdc
