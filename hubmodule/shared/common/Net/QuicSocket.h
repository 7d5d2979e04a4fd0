#pragma once
// What every QUIC user of the library shares: the process-wide QUIC API table, the
// registration and ALPN "vn2quic", the QUIC socket (kind 3: one bidirectional stream of one
// QUIC connection as a blocking IO::Socket) and the factory of QUIC transports.
//
// QuicSocket threading: the QUIC layer calls the socket's handlers on its event thread;
// Read runs on the reader's thread, Write on the writer's (one of each at a time). The
// receive buffer and the handles are guarded by one mutex, never held while the socket waits
// on the event thread; two semaphores carry the wake-ups. Close may run on any thread,
// handlers included.
//
// Receiving: bytes wait in the socket's buffer until Read takes them (all that arrived at
// once; the copy out is made without the lock), and the peer gets flow-control credit back
// only then (in steps of 256 KiB, the rest once nothing is left to read), so a slow reader
// holds at most the stream's window.
// A peer that finished its side (FIN) has its last bytes delivered before Read reports the
// end (0, ECONNRESET), which also closes the socket. A peer that aborted its side, a
// connection shut down by the peer or the transport, or Close here end the socket at once:
// Read then gives 0 with ECONNRESET. Datagrams are not part of the stream: they are dropped
// (counted in the debug log).
//
// Writing: Write hands a copy of the bytes to the stream and waits until they sit in the
// stream's bounded send buffer, at most the socket's write time-out (10 s when none is set).
// On time-out the stream is aborted and the socket closed (ETIMEDOUT); on a closed socket
// Write gives -1 with EPIPE.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "deps/quic/quic.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace QuicHelper {
// The API table, opened once on first use and never closed; null when QUIC is unavailable.
const QUIC_API_TABLE* QuicApiTable();
}  // namespace QuicHelper

namespace tarvik::Net {

// Registration and application protocol of both ends.
extern const QUIC_REGISTRATION_CONFIG kQuicRegistrationConfig;
extern const QUIC_BUFFER kQuicAlpn;

// The certificate and private key of a TLS context, DER-encoded, as the QUIC layer's
// credential takes them. False when the context has none.
bool QuicCertificateDer(const tarvik::SSL::Context& context, std::vector<uint8_t>& certificate,
                        std::vector<uint8_t>& key);

// The send time-out of Write when the socket has no write time-out of its own.
constexpr int kQuicSendTimeoutMs = 10000;

class QuicSocket : public IO::Socket {
 public:
  explicit QuicSocket(const std::string& name);
  ~QuicSocket() override;

  // Takes ownership of the handles (either may be null) and installs the socket's handlers
  // on them. Once.
  void Attach(HQUIC connection, HQUIC stream);

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsConnected() override;
  void Close() override;
  int GetKind() override { return 3; }

  // The peer's certificate facts (read at Attach; empty on the accepting end, whose peer
  // shows no certificate).
  const tarvik::SSL::PeerIdentity& GetPeerIdentity() const { return peer_; }

 private:
  static QUIC_STATUS StreamHandler(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);
  static QUIC_STATUS ConnectionHandler(HQUIC connection, void* context, QUIC_CONNECTION_EVENT* event);

  tarvik::Core::Semaphore::Handle readSemaphore_ = nullptr;
  tarvik::Core::Semaphore::Handle sendSemaphore_ = nullptr;
  std::mutex mutex_;
  std::vector<uint8_t> buffer_;   // received bytes the reader has not taken yet
  std::vector<uint8_t> reading_;  // Read's thread only: taken bytes, unread ones from readOffset_
  size_t readOffset_ = 0;
  bool readerWaiting_ = false;  // Read found nothing and waits: received bytes wake it
  uint64_t creditOwed_ = 0;     // bytes read whose credit the peer has not got back yet
  static constexpr uint64_t kCreditStep = 256u << 10;
  HQUIC connection_ = nullptr;
  HQUIC stream_ = nullptr;
  bool closed_ = false;
  int closers_ = 0;  // Close calls that took the handles and have not finished closing them
  std::condition_variable closersDone_;
  bool peerFinished_ = false;
  uint64_t sendTicket_ = 0;                // last send handed to the stream
  std::atomic<uint64_t> sendCompleted_{0};  // highest send reported complete
  uint64_t datagramsDropped_ = 0;
  tarvik::SSL::PeerIdentity peer_;
};

// Makes a QuicSocket named `name` that owns the connection and the stream, and a transport
// over it: side 1 when server (the accepting end), else 2. When peer is given it receives the
// peer certificate's facts (the server's node id on the dialling end).
IO::Transport::Ptr CreateQuicTransport(const std::string& name, HQUIC connection, HQUIC stream, bool server,
                                       tarvik::SSL::PeerIdentity* peer = nullptr);

}  // namespace tarvik::Net
