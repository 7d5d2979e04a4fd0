// The QUIC layer through its API table alone: a stream exchange between two of its own
// endpoints on loopback, the handles' lifetimes, and the calls it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deps/quic/quic.h"
#include "tests/support/Peers.h"
#include "tests/support/TestCA.h"

namespace {

using namespace std::chrono_literals;

// Opens the table on first use and keeps it for the rest of the process. The static's
// initialisation runs once even when handler threads and the test call this together.
const QUIC_API_TABLE* Api() {
  static const QUIC_API_TABLE* table = [] {
    const QUIC_API_TABLE* t = nullptr;
    EXPECT_EQ(MsQuicOpenVersion(2, &t), QUIC_STATUS_SUCCESS);
    return t;
  }();
  return table;
}

// Not const, because QUIC_BUFFER points to mutable bytes. The array holds the three letters
// without a terminator, so sizeof gives the exact length.
uint8_t kAlpnText[] = {'v', 'n', 't'};
const QUIC_BUFFER kAlpn{sizeof kAlpnText, kAlpnText};
const QUIC_REGISTRATION_CONFIG kRegistration{"quic-layer-test", QUIC_EXECUTION_PROFILE_LOW_LATENCY};

// A certificate and its key, DER-encoded as the credential takes them.
struct DerIdentity {
  std::vector<uint8_t> cert, key;
  // The test certificate comes as PEM text; it is parsed and written out again as DER.
  DerIdentity() {
    const auto issued = vn::test::TestCA::SelfSigned("localhost");
    BIO* in = BIO_new_mem_buf(issued.cert.data(), static_cast<int>(issued.cert.size()));
    X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    in = BIO_new_mem_buf(issued.key.data(), static_cast<int>(issued.key.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    // With a null pointer going in, i2d_X509 allocates the buffer itself and returns its length;
    // the buffer is then freed with OPENSSL_free.
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    cert.assign(p, p + n);
    OPENSSL_free(p);
    BIO* out = BIO_new(BIO_s_mem());
    // No cipher and no password, so the key is written as unencrypted PKCS#8.
    i2d_PKCS8PrivateKey_bio(out, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes have to be copied before BIO_free.
    const long length = BIO_get_mem_data(out, &data);
    key.assign(data, data + length);
    BIO_free(out);
    EVP_PKEY_free(k);
    X509_free(x);
  }
};

// Without an identity the credential has type NONE, as a client uses it; with one it carries
// certificate and key. The status is returned unchecked, because some tests expect a refusal.
QUIC_STATUS Load(HQUIC configuration, const DerIdentity* identity, uint32_t flags) {
  // Declared outside the branch because the credential points to it until the call below is done.
  QUIC_CERTIFICATE_DER der{};
  QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_NONE, flags, nullptr};
  if (identity) {
    der = {identity->cert.data(), static_cast<uint32_t>(identity->cert.size()), identity->key.data(),
           static_cast<uint32_t>(identity->key.size())};
    credential.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_DER;
    credential.CertificateDer = &der;
  }
  return Api()->ConfigurationLoadCredential(configuration, &credential);
}

// "peerStreams" is how many two-way streams the other side may open: 4 on the echo server, 0 on
// the client, whose server opens none.
HQUIC OpenConfiguration(HQUIC registration, uint16_t peerStreams) {
  QUIC_SETTINGS settings{};
  // Names the fields that are filled in; the others stay at the layer's defaults.
  settings.IsSetFlags = QUIC_SETTING_IDLE_TIMEOUT | QUIC_SETTING_PEER_BIDI_STREAM_COUNT;
  settings.IdleTimeoutMs = 30000;
  settings.PeerBidiStreamCount = peerStreams;
  HQUIC configuration = nullptr;
  EXPECT_EQ(Api()->ConfigurationOpen(registration, &kAlpn, 1, &settings, sizeof settings, nullptr, &configuration),
            QUIC_STATUS_SUCCESS);
  return configuration;
}

// A listener on 127.0.0.1 whose connections echo every stream the peer opens: the bytes
// back as they arrive, then the end once the peer ended its side. Its connections and
// streams close themselves in their SHUTDOWN_COMPLETE handlers.
struct EchoServer {
  DerIdentity identity;
  HQUIC registration = nullptr, configuration = nullptr, listener = nullptr;
  // A free UDP port, as QUIC runs over UDP. The tests read it to know where to connect.
  uint16_t port = static_cast<uint16_t>(vn::test::FreePort(SOCK_DGRAM));
  // Atomic because a handler raises it while the test thread reads it.
  std::atomic<int> accepted{0};

  // The configuration gets its credential before the listener starts, so the first connection
  // already finds it usable.
  EchoServer() {
    EXPECT_EQ(Api()->RegistrationOpen(&kRegistration, &registration), QUIC_STATUS_SUCCESS);
    configuration = OpenConfiguration(registration, 4);
    EXPECT_EQ(Load(configuration, &identity, QUIC_CREDENTIAL_FLAG_NONE), QUIC_STATUS_SUCCESS);
    EXPECT_EQ(Api()->ListenerOpen(registration, &OnListener, this, &listener), QUIC_STATUS_SUCCESS);
    QUIC_ADDR address{};
    address.Ipv4.sin_family = AF_INET;
    address.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.Ipv4.sin_port = htons(port);
    EXPECT_EQ(Api()->ListenerStart(listener, &kAlpn, 1, &address), QUIC_STATUS_SUCCESS);
  }
  // The listener goes first, so no new connection can reach this object or its configuration while
  // the rest is closed. The registration, from which the others were opened, goes last.
  ~EchoServer() {
    Api()->ListenerClose(listener);
    Api()->ConfigurationClose(configuration);
    Api()->RegistrationClose(registration);
  }

  static QUIC_STATUS OnListener(HQUIC, void* context, QUIC_LISTENER_EVENT* e) {
    auto* self = static_cast<EchoServer*>(context);
    if (e->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_SUCCESS;
    ++self->accepted;
    HQUIC c = e->NEW_CONNECTION.Connection;
    // The handler is set before the configuration is given, so that the connection's later events
    // find it. Its context is null because the handler needs nothing but the handle.
    Api()->SetCallbackHandler(c, reinterpret_cast<void*>(&OnConnection), nullptr);
    // The status goes back to the layer as the answer to the new connection.
    return Api()->ConnectionSetConfiguration(c, self->configuration);
  }
  static QUIC_STATUS OnConnection(HQUIC c, void*, QUIC_CONNECTION_EVENT* e) {
    // A stream opened by the peer arrives without a handler of this test, so it gets one here,
    // before its data is echoed.
    if (e->Type == QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED)
      Api()->SetCallbackHandler(e->PEER_STREAM_STARTED.Stream, reinterpret_cast<void*>(&OnStream), nullptr);
    if (e->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) Api()->ConnectionClose(c);
    return QUIC_STATUS_SUCCESS;
  }
  static QUIC_STATUS OnStream(HQUIC s, void*, QUIC_STREAM_EVENT* e) {
    // Sends the buffers of the event straight back on the same stream.
    if (e->Type == QUIC_STREAM_EVENT_RECEIVE)
      Api()->StreamSend(s, e->RECEIVE.Buffers, e->RECEIVE.BufferCount, QUIC_SEND_FLAG_NONE, nullptr);
    // An empty send with FIN ends this side. It follows the echoes already sent, so the client
    // sees the end after the last byte.
    if (e->Type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN) Api()->StreamSend(s, nullptr, 0, QUIC_SEND_FLAG_FIN, nullptr);
    if (e->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) Api()->StreamClose(s);
    return QUIC_STATUS_SUCCESS;
  }
};

// A client connection with one stream of its own, recording what arrives.
struct Client {
  HQUIC registration = nullptr, configuration = nullptr, connection = nullptr, stream = nullptr;
  // A promise can be set once and hands out its future once, so a Client serves for one
  // connection, one stream and one call of Connect.
  std::promise<bool> connected, shutDown;
  std::promise<std::string> echoed;
  std::mutex mutex;
  // Filled by the stream handler under the mutex; the test gets its content through "echoed".
  std::string received;
  std::atomic<bool> closed{false};           // set once ConnectionClose returned
  std::atomic<int> handlersAfterClose{0};  // handler calls seen after that

  Client() {
    EXPECT_EQ(Api()->RegistrationOpen(&kRegistration, &registration), QUIC_STATUS_SUCCESS);
    configuration = OpenConfiguration(registration, 0);
    EXPECT_EQ(Load(configuration, nullptr, QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION),
              QUIC_STATUS_SUCCESS);
    EXPECT_EQ(Api()->ConnectionOpen(registration, &OnConnection, this, &connection), QUIC_STATUS_SUCCESS);
  }
  // A test may have closed and cleared some handles itself, so CloseConnection can find nothing to
  // do and the two calls after it can be given null.
  ~Client() {
    CloseConnection();
    Api()->ConfigurationClose(configuration);
    Api()->RegistrationClose(registration);
  }
  void CloseConnection() {
    if (!connection) return;
    Api()->ConnectionClose(connection);  // closes the stream too
    // The stream handle is cleared along with the connection's, as it is no longer valid either.
    connection = stream = nullptr;
    closed = true;
  }
  // True once the handshake is done. A failed handshake never sets "connected", so it shows up as
  // false after 60 seconds.
  bool Connect(uint16_t port) {
    if (Api()->ConnectionStart(connection, configuration, AF_INET, "127.0.0.1", port) != QUIC_STATUS_SUCCESS)
      return false;
    auto f = connected.get_future();
    return f.wait_for(60s) == std::future_status::ready && f.get();
  }
  // An ASSERT here leaves just this function; the test that called it goes on with the failure
  // recorded.
  void OpenStream() {
    ASSERT_EQ(Api()->StreamOpen(connection, QUIC_STREAM_OPEN_FLAG_NONE, &OnStream, this, &stream), QUIC_STATUS_SUCCESS);
    ASSERT_EQ(Api()->StreamStart(stream, QUIC_STREAM_START_FLAG_NONE), QUIC_STATUS_SUCCESS);
  }
  // The cast is needed because QUIC_BUFFER has no const form. With "fin" set, these are the last
  // bytes of the client's side.
  void Send(const std::string& bytes, bool fin) {
    QUIC_BUFFER b{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()))};
    ASSERT_EQ(Api()->StreamSend(stream, &b, 1, fin ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE, nullptr),
              QUIC_STATUS_SUCCESS);
  }

  static QUIC_STATUS OnConnection(HQUIC, void* context, QUIC_CONNECTION_EVENT* e) {
    auto* self = static_cast<Client*>(context);
    // The count stays 0 as long as the layer keeps its promise that no handler runs once
    // ConnectionClose has returned.
    if (self->closed) ++self->handlersAfterClose;
    if (e->Type == QUIC_CONNECTION_EVENT_CONNECTED) self->connected.set_value(true);
    // Passes on whether the handshake had completed, which the test checks after its shutdown.
    if (e->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) self->shutDown.set_value(e->SHUTDOWN_COMPLETE.HandshakeCompleted);
    return QUIC_STATUS_SUCCESS;
  }
  static QUIC_STATUS OnStream(HQUIC, void* context, QUIC_STREAM_EVENT* e) {
    auto* self = static_cast<Client*>(context);
    if (self->closed) ++self->handlersAfterClose;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (e->Type == QUIC_STREAM_EVENT_RECEIVE)
      for (uint32_t i = 0; i < e->RECEIVE.BufferCount; ++i)
        self->received.append(reinterpret_cast<const char*>(e->RECEIVE.Buffers[i].Buffer), e->RECEIVE.Buffers[i].Length);
    // The peer has ended its side, so "received" now holds the whole echo.
    if (e->Type == QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN) self->echoed.set_value(self->received);
    return QUIC_STATUS_SUCCESS;
  }
};

// The first term alone would repeat every 256 bytes, so the second adds one for each 4096-byte
// block: byte 0 is 0, byte 1 is 131 and byte 4096 is 1. Swapped or missing blocks therefore show,
// up to the 1 MiB after which the pattern repeats.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

}  // namespace

// Two megabytes go through a stream in pieces and come back whole; the client learns the
// server's certificate and address; a shutdown reaches both ends.
TEST(QuicLayer, StreamEchoesOnLoopbackAndConnectionShutsDown) {
  EchoServer server;
  Client client;
  ASSERT_TRUE(client.Connect(server.port));
  EXPECT_EQ(server.accepted.load(), 1);

  // One byte is too little for the certificate. The call fails but puts the needed size into
  // "length", which then sizes the real buffer.
  uint32_t length = 1;
  uint8_t small;
  EXPECT_EQ(Api()->GetParam(client.connection, QUIC_PARAM_TLS_PEER_CERTIFICATE_DER, &length, &small),
            QUIC_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(length, server.identity.cert.size());
  std::vector<uint8_t> cert(length);
  ASSERT_EQ(Api()->GetParam(client.connection, QUIC_PARAM_TLS_PEER_CERTIFICATE_DER, &length, cert.data()),
            QUIC_STATUS_SUCCESS);
  EXPECT_EQ(cert, server.identity.cert);
  QUIC_ADDR remote{};
  // "length" still holds the certificate's size, so it has to be set again to the room in
  // "remote".
  length = sizeof remote;
  ASSERT_EQ(Api()->GetParam(client.connection, QUIC_PARAM_CONN_REMOTE_ADDRESS, &length, &remote), QUIC_STATUS_SUCCESS);
  EXPECT_EQ(ntohs(remote.Ipv4.sin_port), server.port);

  const std::string sent = Pattern(2 << 20);
  client.OpenStream();
  // 2097152 bytes in steps of 100000 make 21 sends. The last starts at 2000000, carries 97152
  // bytes and is the one with FIN.
  for (size_t off = 0; off < sent.size(); off += 100000)
    client.Send(sent.substr(off, 100000), off + 100000 >= sent.size());
  auto echoed = client.echoed.get_future();
  ASSERT_EQ(echoed.wait_for(120s), std::future_status::ready);
  const std::string back = echoed.get();
  EXPECT_EQ(back.size(), sent.size());
  // Compared outside EXPECT_EQ, so that a failure does not print two megabytes of bytes.
  EXPECT_TRUE(back == sent);

  auto shutDown = client.shutDown.get_future();
  Api()->ConnectionShutdown(client.connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
  ASSERT_EQ(shutDown.wait_for(60s), std::future_status::ready);
  // True means the connection had completed its handshake before it was shut down.
  EXPECT_TRUE(shutDown.get());
}

// Once ConnectionClose returned no handler of the connection or its stream runs, though
// the peer keeps sending; the registration may be closed before its last connection.
TEST(QuicLayer, NoHandlerRunsAfterCloseAndRegistrationMayCloseFirst) {
  EchoServer server;
  Client client;
  ASSERT_TRUE(client.Connect(server.port));
  client.OpenStream();
  const std::string piece = Pattern(256 << 10);
  // Eight pieces of 256 KiB without FIN: the stream stays open and the server is still echoing
  // when the client closes.
  for (int i = 0; i < 8; ++i) client.Send(piece, false);  // echoes flow back meanwhile
  Api()->RegistrationClose(client.registration);
  // Cleared, as is the configuration below, so that the destructor does not close the same handle
  // a second time.
  client.registration = nullptr;
  client.CloseConnection();
  std::this_thread::sleep_for(200ms);  // room for a stray handler call to show
  EXPECT_EQ(client.handlersAfterClose.load(), 0);
  Api()->ConfigurationClose(client.configuration);
  client.configuration = nullptr;
}

// Calls on the wrong kind of handle, with bad arguments or in the wrong state are refused
// with their status and change nothing.
TEST(QuicLayer, RefusesWrongHandlesArgumentsAndStates) {
  const QUIC_API_TABLE* table = nullptr;
  EXPECT_EQ(MsQuicOpenVersion(2, nullptr), QUIC_STATUS_INVALID_PARAMETER);
  // An unsupported version is refused and the caller's pointer stays null.
  EXPECT_EQ(MsQuicOpenVersion(1, &table), QUIC_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(table, nullptr);

  const auto* api = Api();
  DerIdentity identity;
  HQUIC registration = nullptr, connection = nullptr, stream = nullptr, listener = nullptr;
  ASSERT_EQ(api->RegistrationOpen(&kRegistration, &registration), QUIC_STATUS_SUCCESS);
  // "server" and "strict" are for credentials that are refused, and "client" for one that is
  // accepted. Keeping them apart means a refusal is not caused by an earlier load.
  HQUIC server = OpenConfiguration(registration, 1), client = OpenConfiguration(registration, 0),
        strict = OpenConfiguration(registration, 0);
  // Lambdas without captures turn into the plain function pointers the table asks for.
  auto noHandler = [](HQUIC, void*, QUIC_CONNECTION_EVENT*) { return QUIC_STATUS_SUCCESS; };
  ASSERT_EQ(api->ConnectionOpen(registration, noHandler, nullptr, &connection), QUIC_STATUS_SUCCESS);
  auto noListener = [](HQUIC, void*, QUIC_LISTENER_EVENT*) { return QUIC_STATUS_SUCCESS; };
  ASSERT_EQ(api->ListenerOpen(registration, noListener, nullptr, &listener), QUIC_STATUS_SUCCESS);

  // Credentials: a server needs a certificate, a client must not want validation, a
  // configuration takes one credential.
  EXPECT_EQ(Load(server, nullptr, QUIC_CREDENTIAL_FLAG_NONE), QUIC_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Load(strict, nullptr, QUIC_CREDENTIAL_FLAG_CLIENT), QUIC_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Load(client, nullptr, QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION),
            QUIC_STATUS_SUCCESS);
  // The same credential was accepted just above, so it is the second load that is refused.
  EXPECT_EQ(Load(client, nullptr, QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION),
            QUIC_STATUS_INVALID_STATE);
  // Holds a good server credential, so the refusals below that use it do not come from an empty
  // configuration.
  HQUIC fresh = OpenConfiguration(registration, 1);
  EXPECT_EQ(Load(fresh, &identity, QUIC_CREDENTIAL_FLAG_NONE), QUIC_STATUS_SUCCESS);

  // Handles of the wrong kind.
  uint32_t length = sizeof(QUIC_ADDR);
  QUIC_ADDR address{};
  // A registration stands where a connection belongs. The calls that follow mix up the other kinds
  // in the same way, each with a live handle, so it is the kind that is wrong and not a null.
  EXPECT_EQ(api->StreamOpen(registration, QUIC_STREAM_OPEN_FLAG_NONE, nullptr, nullptr, &stream),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api->SetParam(listener, QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof address, &address),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api->GetParam(registration, QUIC_PARAM_CONN_REMOTE_ADDRESS, &length, &address),
            QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api->ConnectionSetConfiguration(connection, registration), QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api->ConnectionStart(listener, client, AF_INET, "127.0.0.1", 1), QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(quic::InjectDatagram(registration, nullptr, 0, address), QUIC_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(api->StreamSend(connection, nullptr, 0, QUIC_SEND_FLAG_FIN, nullptr), QUIC_STATUS_INVALID_PARAMETER);

  // Arguments and states.
  const QUIC_BUFFER two[] = {kAlpn, kAlpn};
  EXPECT_EQ(api->ListenerStart(listener, two, 2, nullptr), QUIC_STATUS_INVALID_PARAMETER);
  // The credential in "fresh" was loaded without the client flag, so a connection cannot be
  // started with it.
  EXPECT_EQ(api->ConnectionStart(connection, fresh, AF_INET, "127.0.0.1", 1), QUIC_STATUS_INVALID_STATE);
  EXPECT_EQ(api->ConnectionSetConfiguration(connection, fresh), QUIC_STATUS_INVALID_STATE);  // not accepted
  // Refused with the client's configuration too, so the cause is the connection, which no listener
  // accepted.
  EXPECT_EQ(api->ConnectionSetConfiguration(connection, client), QUIC_STATUS_INVALID_STATE);
  // The connection was never started, so it has no remote address to give.
  EXPECT_EQ(api->GetParam(connection, QUIC_PARAM_CONN_REMOTE_ADDRESS, &length, &address), QUIC_STATUS_INVALID_STATE);
  // An unknown parameter number has its own status, different from that of a known one asked for
  // too early.
  EXPECT_EQ(api->GetParam(connection, 0x12345678, &length, &address), QUIC_STATUS_NOT_SUPPORTED);

  // The refused calls left the handles usable, so everything is closed in the ordinary way, the
  // registration last.
  api->ListenerClose(listener);
  api->ConnectionClose(connection);
  for (HQUIC c : {server, client, strict, fresh}) api->ConfigurationClose(c);
  api->RegistrationClose(registration);
}
