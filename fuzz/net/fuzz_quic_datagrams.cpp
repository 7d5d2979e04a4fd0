// Datagrams from an arbitrary peer into the QUIC layer: the first byte chooses a listening
// endpoint (which makes connections of Initials it accepts) or a client connection still in
// its handshake; the rest is the datagram. Both run on one registration whose event thread
// handles every datagram as if it had arrived on the endpoint's UDP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "deps/quic/quic.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace {

const QUIC_API_TABLE* api;

// Connections of the fuzzer's making end as they would in the product: closed at the end.
QUIC_STATUS ConnectionHandler(HQUIC connection, void* context, QUIC_CONNECTION_EVENT* event) {
  if (event->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
    if (context) static_cast<std::atomic<bool>*>(context)->store(true);
    api->ConnectionClose(connection);
  }
  return QUIC_STATUS_SUCCESS;
}

struct Setup {
  HQUIC registration = nullptr, server = nullptr, client = nullptr, listener = nullptr;
  HQUIC connection = nullptr;
  std::atomic<bool> clientEnded{false};
  int silent = -1;
  uint16_t silentPort = 0;

  Setup() {
    api = QuicHelper::QuicApiTable();
    tarvik::SSL::Initialize();
    api->RegistrationOpen(&tarvik::Net::kQuicRegistrationConfig, &registration);
    QUIC_SETTINGS ss = tarvik::Net::QuicAcceptorSettings();
    api->ConfigurationOpen(registration, &tarvik::Net::kQuicAlpn, 1, &ss, sizeof ss, nullptr, &server);
    std::vector<uint8_t> c, k;
    tarvik::Net::QuicCertificateDer(tarvik::SSL::CreateContextEC("5"), c, k);
    QUIC_CERTIFICATE_DER der{c.data(), static_cast<uint32_t>(c.size()), k.data(), static_cast<uint32_t>(k.size())};
    QUIC_CREDENTIAL_CONFIG sc{QUIC_CREDENTIAL_TYPE_CERTIFICATE_DER, 0, &der};
    api->ConfigurationLoadCredential(server, &sc);
    QUIC_SETTINGS cs = tarvik::Net::QuicConnectorSettings(0);
    api->ConfigurationOpen(registration, &tarvik::Net::kQuicAlpn, 1, &cs, sizeof cs, nullptr, &client);
    QUIC_CREDENTIAL_CONFIG cc{QUIC_CREDENTIAL_TYPE_NONE,
                              QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION, nullptr};
    api->ConfigurationLoadCredential(client, &cc);
    api->ListenerOpen(registration, &Setup::ListenerHandler, this, &listener);
    QUIC_ADDR any{};
    any.Ipv4.sin_family = AF_INET;
    any.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    api->ListenerStart(listener, &tarvik::Net::kQuicAlpn, 1, &any);
    // The client dials a socket that never answers, so it stays in its handshake.
    silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    silentPort = ntohs(a.sin_port);
    StartClient();
  }

  void StartClient() {
    clientEnded = false;
    api->ConnectionOpen(registration, ConnectionHandler, &clientEnded, &connection);
    const uint8_t on = 1;
    api->SetParam(connection, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, 1, &on);
    api->ConnectionStart(connection, client, AF_INET, "127.0.0.1", silentPort);
  }

  static QUIC_STATUS ListenerHandler(HQUIC, void* context, QUIC_LISTENER_EVENT* event) {
    auto* self = static_cast<Setup*>(context);
    HQUIC c = event->NEW_CONNECTION.Connection;
    api->SetCallbackHandler(c, reinterpret_cast<void*>(&ConnectionHandler), nullptr);
    const QUIC_STATUS st = api->ConnectionSetConfiguration(c, self->server);
    if (QUIC_FAILED(st)) return st;
    const uint8_t on = 1;
    return api->SetParam(c, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, 1, &on);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65527) return 0;
  static Setup setup;
  QUIC_ADDR from{};
  from.Ipv4.sin_family = AF_INET;
  from.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.Ipv4.sin_port = htons(setup.silentPort);
  if (data[0] & 1) {
    if (setup.clientEnded.load()) setup.StartClient();  // the last one was talked to death
    quic::InjectDatagram(setup.connection, data + 1, size - 1, from);
  } else {
    quic::InjectDatagram(setup.listener, data + 1, size - 1, from);
  }
  return 0;
}
