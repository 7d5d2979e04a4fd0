#pragma once
// TLS over a connected TCP socket: the handshake, the TLS socket (kind 1) and the factory of
// TLS transports.
//
// SSLSocket threading: the descriptor is non-blocking; every call into the TLS object is
// made under one mutex and every wait for readiness (poll) outside it, so one thread may
// read while another writes (OpenSSL forbids unsynchronised use of one SSL object from two
// threads). Close shuts the connection down (close notification, then shutdown of the
// descriptor) and wakes blocked readers and writers; the descriptor is closed only by the
// destructor, so no thread can ever read a reused descriptor number.
//
// Error codes of Read and Write are errno values: ECONNRESET (peer closed, also an unclean
// end of the TCP stream), EPIPE (written after Close), ETIMEDOUT (write time-out, see
// Socket::SetWriteTimeout), EPROTO (TLS protocol failure), ENOTSOCK (no TLS object), else
// the system call's errno.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace tarvik::Net {

// The handshake time-out of CreateSSL and CreateSSLTransport when none is given.
constexpr int kHandshakeTimeoutMs = 30000;
// The handshake time-out of a connection a listener accepted: anyone may connect, and an
// idle connection holds one of the listener's few handshake places (Admission.h) this long.
constexpr int kAcceptedHandshakeTimeoutMs = 10000;

// Makes a TLS object on the connected socket and performs the handshake on the calling
// thread (accepting when server), bounded by timeoutMs. The socket's blocking mode is left
// as it was. nullptr on failure (the socket then still belongs to the caller, open).
::SSL* CreateSSL(int socket, const tarvik::SSL::Context& context, bool server, int timeoutMs = kHandshakeTimeoutMs);
// Sends the close notification and waits at most timeoutMs for the peer's (on a socket in
// any blocking mode). Does not free the object.
void ShutdownSSL(::SSL* ssl, int timeoutMs);

class SSLSocket : public IO::Socket {
 public:
  // Takes ownership of the TLS object and of its descriptor.
  SSLSocket(const std::string& name, ::SSL* ssl);
  ~SSLSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsConnected() override;
  void Close() override;
  int GetKind() override { return 1; }
  void WaitReady(bool write, int timeoutMs) override;

  int GetFd() const { return fd_; }
  // The peer's certificate facts, read once after the handshake.
  const tarvik::SSL::PeerIdentity& GetPeerIdentity() const { return peer_; }

 private:
  // Under lock_, after a call into ssl_: a close notice sent or received is kept in
  // shutdownSeen_, so that IsConnected need not take the lock.
  void NoteShutdown();
  // Under lock_: sends what the gathering buffer in front of the socket holds, as far as
  // the socket takes it now; true when nothing is left.
  bool SendGathered();
  static constexpr int kWriteGather = 262144;  // a large message's records, sent together
  // Decrypts into buffer what is there, at least one byte, waiting for it; Read's result.
  int Decrypt(void* buffer, size_t length, int* error);

  // Bytes decrypted ahead of small reads, and the part of them not yet read. The reader's
  // own (one reader at a time).
  static constexpr size_t kReadBuffer = 32768;
  std::unique_ptr<uint8_t[]> readBuffer_{new uint8_t[kReadBuffer]};
  size_t readAt_ = 0, readEnd_ = 0;

  std::mutex lock_;  // around every call into ssl_
  ::SSL* ssl_;
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> shutdownSeen_{false};
  tarvik::SSL::PeerIdentity peer_;
};

// CreateSSL, then an SSLSocket named `name` and a transport over it, side 1 when server,
// else 2. When peerSerial is given it receives the peer certificate's serial (0 without a
// certificate); when peer is given, everything the certificate says (node id included), so
// the caller can compare it with the node it expected. The handshake is bounded by
// timeoutMs. Empty pointer on failure; the socket then still belongs to the caller.
IO::Transport::Ptr CreateSSLTransport(const std::string& name, int socket, const tarvik::SSL::Context& context,
                                      bool server, int64_t* peerSerial = nullptr,
                                      tarvik::SSL::PeerIdentity* peer = nullptr,
                                      int timeoutMs = kHandshakeTimeoutMs);

}  // namespace tarvik::Net

namespace tarvik::SSL {

// A client handshake on the connected socket to learn the peer's node id; the connection is
// then shut down (the socket stays open, owned by the caller). True when both are non-zero.
// The handshake is bounded by timeoutMs. Blocks the calling thread (the hub module's probers).
bool ProbePeer(int socket, const Context& context, uint64_t& serial, uint64_t& nodeId, int timeoutMs = 30000);

}  // namespace tarvik::SSL
