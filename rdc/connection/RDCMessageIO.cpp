/*
 * Joins the stream readers to a connection: TransportSource turns a transport into a byte source,
 * the two Read functions pull one message through it, and Settle applies the result to the
 * connection. The status goes back to the caller unchanged.
 */
#include "rdc/connection/RDCMessageIO.h"

#include "hubmodule/shared/common/Core/Logging.h"

namespace kelmark::rdc {

namespace {

// Serves both message variants, so each must have ProtocolVersion as an alternative exactly once,
// or get_if does not compile. A refusal terminates every transport of the connection, not just the
// one read; statuses other than Refused and Message change nothing.
template <class Message>
protocol::ReadStatus Settle(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport,
                            protocol::ReadStatus status, int type, const Message& out) {
  if (status == protocol::ReadStatus::Refused) {
    TLOG.Error("message type %d on '%s' refused: closing the connection", type,
               transport ? transport->GetName().c_str() : "");
    connection->CloseTransports();
  } else if (status == protocol::ReadStatus::Message) {
    if (auto* v = std::get_if<protocol::ProtocolVersion>(&out)) connection->PeerVersion = v->version;
  }
  return status;
}

}  // namespace

// Captures both shared pointers by value, so the connection and the transport live as long as the
// returned source.
protocol::ReadExact TransportSource(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport) {
  return [connection, transport](void* buffer, size_t length) {
    return connection->RecvExact(transport, buffer, length);
  };
}

protocol::ReadStatus ReadHostMessage(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport,
                                     protocol::HostStreamReader& reader, protocol::HostMessage& out,
                                     const protocol::FrameRectSink& sink) {
  auto status = reader.Read(TransportSource(connection, transport), out, sink);
  // LastType is asked for after Read, so the log names the type of the message just refused.
  return Settle(connection, transport, status, reader.LastType(), out);
}

protocol::ReadStatus ReadViewerMessage(const RDCConnectionPtr& connection,
                                       const tarvik::IO::Transport::Ptr& transport,
                                       protocol::ViewerStreamReader& reader, protocol::ViewerMessage& out) {
  auto status = reader.Read(TransportSource(connection, transport), out);
  return Settle(connection, transport, status, reader.LastType(), out);
}

}  // namespace kelmark::rdc
