#pragma once
// A QUIC API table in the shape the core library calls: registrations, configurations,
// listeners, connections and streams behind opaque handles, each with an event handler
// that can be swapped at any time (SetCallbackHandler). Implemented over ngtcp2 with GnuTLS
// (TLS 1.3 only), our own UDP sockets, one event thread per registration, timers from the
// connections' expiry and routing by destination connection id.
//
// Threads: every handler runs on the event thread of the handle's registration; an
// ngtcp2 connection is only ever touched there. API calls are allowed from any thread,
// including from inside a handler. Calls from other threads are either posted (StreamSend,
// StreamReceiveComplete, StreamShutdown, ConnectionShutdown: they return at once and take
// effect on the event thread, doing nothing when the handle has been closed meanwhile) or
// run on the event thread while the caller waits (every other call). ConnectionShutdown is
// posted even when called on the event thread, so a caller may hold locks its handlers take.
//
// Ownership: each Open call returns a handle the caller owns until its Close; once Close
// returned, no handler runs for that handle. ConnectionClose also closes the streams of the
// connection that are still open (their handles must not be used afterwards). A stream the
// peer opened belongs to the application only when its handler installs a callback on it
// (SetCallbackHandler) during QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED; otherwise the layer
// aborts and frees it. RegistrationClose returns at once: the event thread ends by itself
// once the last listener and connection of the registration have been closed.
//
// Status values: success is 0 or less; failures are positive errno values.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

typedef int32_t QUIC_STATUS;
#define QUIC_SUCCEEDED(s) ((s) <= 0)
#define QUIC_FAILED(s) ((s) > 0)
constexpr QUIC_STATUS QUIC_STATUS_SUCCESS = 0;
constexpr QUIC_STATUS QUIC_STATUS_PENDING = -2;
constexpr QUIC_STATUS QUIC_STATUS_OUT_OF_MEMORY = ENOMEM;
constexpr QUIC_STATUS QUIC_STATUS_INVALID_PARAMETER = EINVAL;
constexpr QUIC_STATUS QUIC_STATUS_INVALID_STATE = EPERM;
constexpr QUIC_STATUS QUIC_STATUS_NOT_SUPPORTED = EOPNOTSUPP;
constexpr QUIC_STATUS QUIC_STATUS_ABORTED = ECANCELED;
constexpr QUIC_STATUS QUIC_STATUS_ADDRESS_IN_USE = EADDRINUSE;
constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_TIMEOUT = ETIMEDOUT;
constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_IDLE = ETIME;
constexpr QUIC_STATUS QUIC_STATUS_UNREACHABLE = EHOSTUNREACH;
constexpr QUIC_STATUS QUIC_STATUS_INTERNAL_ERROR = EIO;
constexpr QUIC_STATUS QUIC_STATUS_PROTOCOL_ERROR = EPROTO;
constexpr QUIC_STATUS QUIC_STATUS_TLS_ERROR = EBADMSG;

struct QUIC_HANDLE;
typedef QUIC_HANDLE* HQUIC;
typedef uint64_t QUIC_UINT62;

// A socket address of either family (28 bytes).
union QUIC_ADDR {
  sockaddr_in Ipv4;
  sockaddr_in6 Ipv6;
  sa_family_t si_family;
};
constexpr sa_family_t QUIC_ADDRESS_FAMILY_UNSPEC = AF_UNSPEC;

struct QUIC_BUFFER {
  uint32_t Length;
  uint8_t* Buffer;
};

enum QUIC_EXECUTION_PROFILE {
  QUIC_EXECUTION_PROFILE_LOW_LATENCY = 0,
  QUIC_EXECUTION_PROFILE_TYPE_MAX_THROUGHPUT = 1,
};

struct QUIC_REGISTRATION_CONFIG {
  const char* AppName;
  QUIC_EXECUTION_PROFILE ExecutionProfile;
};

// Settings: only the fields whose flag is in IsSetFlags apply; the others keep the
// defaults (no idle time-out, no keep-alive, 0 peer streams of either kind).
constexpr uint64_t QUIC_SETTING_IDLE_TIMEOUT = 1ull << 2;
constexpr uint64_t QUIC_SETTING_KEEP_ALIVE_INTERVAL = 1ull << 16;
constexpr uint64_t QUIC_SETTING_PEER_BIDI_STREAM_COUNT = 1ull << 18;
constexpr uint64_t QUIC_SETTING_PEER_UNIDI_STREAM_COUNT = 1ull << 19;
constexpr uint64_t QUIC_SETTING_PACING_ENABLED = 1ull << 25;
struct QUIC_SETTINGS {
  uint64_t IsSetFlags;
  uint64_t IdleTimeoutMs;
  uint32_t KeepAliveIntervalMs;
  uint16_t PeerBidiStreamCount;
  uint16_t PeerUnidiStreamCount;
  uint8_t PacingEnabled;
  uint8_t Reserved[103];
};
static_assert(sizeof(QUIC_SETTINGS) == 128, "settings are passed with their full size of 128 bytes");

enum QUIC_CREDENTIAL_TYPE {
  QUIC_CREDENTIAL_TYPE_NONE = 0,
  // The certificate and its private key, each DER-encoded (X.509 and PKCS#8).
  QUIC_CREDENTIAL_TYPE_CERTIFICATE_DER = 100,
};
constexpr uint32_t QUIC_CREDENTIAL_FLAG_NONE = 0;
constexpr uint32_t QUIC_CREDENTIAL_FLAG_CLIENT = 0x1;
constexpr uint32_t QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 0x4;
struct QUIC_CERTIFICATE_DER {
  const uint8_t* Certificate;
  uint32_t CertificateLength;
  const uint8_t* PrivateKey;
  uint32_t PrivateKeyLength;
};
struct QUIC_CREDENTIAL_CONFIG {
  QUIC_CREDENTIAL_TYPE Type;
  uint32_t Flags;
  QUIC_CERTIFICATE_DER* CertificateDer;
};

// Parameters (SetParam / GetParam on a connection).
constexpr uint32_t QUIC_PARAM_CONN_LOCAL_ADDRESS = 0x05000002;            // QUIC_ADDR, before Start
constexpr uint32_t QUIC_PARAM_CONN_REMOTE_ADDRESS = 0x05000003;           // QUIC_ADDR, GetParam
constexpr uint32_t QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED = 0x05000011;  // uint8_t
// GetParam: the peer's certificate as DER (empty without one); a buffer too small gives
// QUIC_STATUS_INVALID_PARAMETER with the needed length in *BufferLength.
constexpr uint32_t QUIC_PARAM_TLS_PEER_CERTIFICATE_DER = 0x06000100;

enum QUIC_LISTENER_EVENT_TYPE {
  QUIC_LISTENER_EVENT_NEW_CONNECTION = 0,
  QUIC_LISTENER_EVENT_STOP_COMPLETE = 1,
};
struct QUIC_NEW_CONNECTION_INFO {
  const QUIC_ADDR* LocalAddress;
  const QUIC_ADDR* RemoteAddress;
  const char* NegotiatedAlpn;
  uint8_t NegotiatedAlpnLength;
};
struct QUIC_LISTENER_EVENT {
  QUIC_LISTENER_EVENT_TYPE Type;
  union {
    struct {
      const QUIC_NEW_CONNECTION_INFO* Info;
      HQUIC Connection;
    } NEW_CONNECTION;
  };
};

enum QUIC_CONNECTION_EVENT_TYPE {
  QUIC_CONNECTION_EVENT_CONNECTED = 0,
  QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT = 1,
  QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER = 2,
  QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE = 3,
  QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED = 6,
  QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED = 12,
};
constexpr uint32_t QUIC_STREAM_OPEN_FLAG_NONE = 0;
constexpr uint32_t QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL = 0x1;
struct QUIC_CONNECTION_EVENT {
  QUIC_CONNECTION_EVENT_TYPE Type;
  union {
    struct {
      uint8_t SessionResumed;
      uint8_t NegotiatedAlpnLength;
      const uint8_t* NegotiatedAlpn;
    } CONNECTED;
    struct {
      QUIC_STATUS Status;
      QUIC_UINT62 ErrorCode;
    } SHUTDOWN_INITIATED_BY_TRANSPORT;
    struct {
      QUIC_UINT62 ErrorCode;
    } SHUTDOWN_INITIATED_BY_PEER;
    struct {
      uint8_t HandshakeCompleted;
      uint8_t PeerAcknowledgedShutdown;
      uint8_t AppCloseInProgress;
    } SHUTDOWN_COMPLETE;
    struct {
      HQUIC Stream;
      uint32_t Flags;
    } PEER_STREAM_STARTED;
    struct {
      const QUIC_BUFFER* Buffer;
      uint32_t Flags;
    } DATAGRAM_RECEIVED;
  };
};

enum QUIC_STREAM_EVENT_TYPE {
  QUIC_STREAM_EVENT_START_COMPLETE = 0,
  QUIC_STREAM_EVENT_RECEIVE = 1,
  QUIC_STREAM_EVENT_SEND_COMPLETE = 2,
  QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN = 3,
  QUIC_STREAM_EVENT_PEER_SEND_ABORTED = 4,
  QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED = 5,
  QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE = 6,
  QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE = 7,
};
struct QUIC_STREAM_EVENT {
  QUIC_STREAM_EVENT_TYPE Type;
  union {
    struct {
      QUIC_STATUS Status;
      QUIC_UINT62 ID;
    } START_COMPLETE;
    // The buffers are valid during the call only. A handler that answers
    // QUIC_STATUS_PENDING keeps the flow-control credit of these bytes from the peer until it
    // calls StreamReceiveComplete with their count (it must copy the bytes itself).
    struct {
      uint64_t AbsoluteOffset;
      uint64_t TotalBufferLength;
      const QUIC_BUFFER* Buffers;
      uint32_t BufferCount;
      uint32_t Flags;
    } RECEIVE;
    // Fires once the bytes of one StreamSend have been copied into the stream's bounded
    // send buffer (not when the peer acknowledged them), or with Canceled when the stream
    // ended first.
    struct {
      uint8_t Canceled;
      void* ClientContext;
    } SEND_COMPLETE;
    struct {
      QUIC_UINT62 ErrorCode;
    } PEER_SEND_ABORTED;
    struct {
      QUIC_UINT62 ErrorCode;
    } PEER_RECEIVE_ABORTED;
    struct {
      uint8_t ConnectionShutdown;
      uint8_t AppCloseInProgress;
    } SHUTDOWN_COMPLETE;
  };
};

constexpr uint32_t QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0;
constexpr uint32_t QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT = 0x1;
constexpr uint32_t QUIC_STREAM_START_FLAG_NONE = 0;
constexpr uint32_t QUIC_STREAM_START_FLAG_IMMEDIATE = 0x1;
constexpr uint32_t QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0;
constexpr uint32_t QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL = 0x1;
constexpr uint32_t QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 0x2;
constexpr uint32_t QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 0x4;
constexpr uint32_t QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 0x6;
constexpr uint32_t QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE = 0x8;
constexpr uint32_t QUIC_SEND_FLAG_NONE = 0;
constexpr uint32_t QUIC_SEND_FLAG_FIN = 0x4;
constexpr uint32_t QUIC_REGISTRATION_SHUTDOWN_FLAG_NONE = 0;

typedef QUIC_STATUS (*QUIC_LISTENER_CALLBACK_HANDLER)(HQUIC, void*, QUIC_LISTENER_EVENT*);
typedef QUIC_STATUS (*QUIC_CONNECTION_CALLBACK_HANDLER)(HQUIC, void*, QUIC_CONNECTION_EVENT*);
typedef QUIC_STATUS (*QUIC_STREAM_CALLBACK_HANDLER)(HQUIC, void*, QUIC_STREAM_EVENT*);

struct QUIC_API_TABLE {
  void (*SetCallbackHandler)(HQUIC handle, void* handler, void* context);
  QUIC_STATUS (*SetParam)(HQUIC handle, uint32_t param, uint32_t length, const void* buffer);
  QUIC_STATUS (*GetParam)(HQUIC handle, uint32_t param, uint32_t* length, void* buffer);

  QUIC_STATUS (*RegistrationOpen)(const QUIC_REGISTRATION_CONFIG* config, HQUIC* registration);
  void (*RegistrationClose)(HQUIC registration);
  void (*RegistrationShutdown)(HQUIC registration, uint32_t flags, QUIC_UINT62 errorCode);

  QUIC_STATUS (*ConfigurationOpen)(HQUIC registration, const QUIC_BUFFER* alpns, uint32_t alpnCount,
                                   const QUIC_SETTINGS* settings, uint32_t settingsSize, void* context,
                                   HQUIC* configuration);
  void (*ConfigurationClose)(HQUIC configuration);
  QUIC_STATUS (*ConfigurationLoadCredential)(HQUIC configuration, const QUIC_CREDENTIAL_CONFIG* credential);

  QUIC_STATUS (*ListenerOpen)(HQUIC registration, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context,
                              HQUIC* listener);
  void (*ListenerClose)(HQUIC listener);
  QUIC_STATUS (*ListenerStart)(HQUIC listener, const QUIC_BUFFER* alpns, uint32_t alpnCount,
                               const QUIC_ADDR* localAddress);

  QUIC_STATUS (*ConnectionOpen)(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                                HQUIC* connection);
  void (*ConnectionClose)(HQUIC connection);
  void (*ConnectionShutdown)(HQUIC connection, uint32_t flags, QUIC_UINT62 errorCode);
  QUIC_STATUS (*ConnectionStart)(HQUIC connection, HQUIC configuration, sa_family_t family, const char* serverName,
                                 uint16_t serverPort);
  QUIC_STATUS (*ConnectionSetConfiguration)(HQUIC connection, HQUIC configuration);

  QUIC_STATUS (*StreamOpen)(HQUIC connection, uint32_t flags, QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
                            HQUIC* stream);
  void (*StreamClose)(HQUIC stream);
  QUIC_STATUS (*StreamStart)(HQUIC stream, uint32_t flags);
  QUIC_STATUS (*StreamShutdown)(HQUIC stream, uint32_t flags, QUIC_UINT62 errorCode);
  // Copies the bytes (the caller's buffers are free again when this returns).
  QUIC_STATUS (*StreamSend)(HQUIC stream, const QUIC_BUFFER* buffers, uint32_t bufferCount, uint32_t flags,
                            void* clientSendContext);
  void (*StreamReceiveComplete)(HQUIC stream, uint64_t bufferLength);
};

// Fills *table for API version 2 (the only one). The table lives for the whole process.
QUIC_STATUS MsQuicOpenVersion(uint32_t version, const QUIC_API_TABLE** table);

namespace quic {
// Bytes of one stream's send buffer; a send waits (no SEND_COMPLETE) while it is full.
constexpr size_t kSendBufferBytes = 4u << 20;
// A connection whose sent data stays unacknowledged this long is shut down by the transport
// (status QUIC_STATUS_CONNECTION_TIMEOUT): without idle time-out or keep-alive a vanished
// peer would otherwise go unnoticed.
constexpr uint64_t kUnackedTimeoutMs = 16000;
// Handshaking (half-open) connections one listener keeps at most; further Initials are
// dropped.
constexpr size_t kMaxHandshaking = 64;
// Once more than this many are half-open, a listener answers an Initial without a valid
// Retry token with a Retry (stateless; the token proves the client's address), so spoofed
// Initials cannot fill the rest of the table.
constexpr size_t kRetryAbove = kMaxHandshaking / 2;
// Half-open connections one listener keeps from one source (an IPv4 address, an IPv6 /64);
// further Initials from there are dropped silently (a warning at most every 10 s).
constexpr size_t kMaxHandshakingPerSource = 4;
// How long a Retry token stays valid; each listener has its own random token key.
constexpr uint64_t kRetryTokenLifetimeMs = 10000;
// Where the layer's few log lines go (warnings only); without a handler, to stderr. Set it
// before opening registrations; it is called on event threads.
using LogHandler = void (*)(const char* line);
void SetLogHandler(LogHandler handler);
// Sends of datagrams the kernel refused (other than for a full socket buffer), in this
// process so far. A refused batch of packets goes out again one by one where that can help;
// otherwise its packets are lost until retransmitted.
uint64_t RefusedSends();
// Feeds one datagram into the layer's receive path as if it had arrived from `from` at the
// UDP socket of `handle` (a started listener or a started client connection), on the event
// thread, then returns. For fuzzing the packet handling without a network peer.
QUIC_STATUS InjectDatagram(HQUIC handle, const uint8_t* data, size_t length, const QUIC_ADDR& from);
}  // namespace quic
