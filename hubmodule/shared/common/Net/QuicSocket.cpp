#include "hubmodule/shared/common/Net/QuicSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "hubmodule/shared/common/Core/Logging.h"

namespace QuicHelper {

namespace {
// The QUIC layer's own lines (dropped Initials of a flood, already throttled there).
void LogLayerLine(const char* line) { TLOG.Warning("%s", line); }
}  // namespace

const QUIC_API_TABLE* QuicApiTable() {
  static const QUIC_API_TABLE* table = [] {
    quic::SetLogHandler(&LogLayerLine);
    const QUIC_API_TABLE* t = nullptr;
    const QUIC_STATUS status = MsQuicOpenVersion(2, &t);
    if (QUIC_FAILED(status)) {
      TLOG.Error("MsQuicOpenVersion failed, 0x%x!", static_cast<unsigned>(status));
      return static_cast<const QUIC_API_TABLE*>(nullptr);
    }
    return t;
  }();
  return table;
}

}  // namespace QuicHelper

namespace tarvik::Net {

namespace {
uint8_t kAlpnBytes[] = {'v', 'n', '2', 'q', 'u', 'i', 'c'};
}  // namespace

const QUIC_REGISTRATION_CONFIG kQuicRegistrationConfig = {"vn2quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
const QUIC_BUFFER kQuicAlpn = {sizeof kAlpnBytes, kAlpnBytes};

bool QuicCertificateDer(const tarvik::SSL::Context& context, std::vector<uint8_t>& certificate,
                        std::vector<uint8_t>& key) {
  if (!context) return false;
  X509* cert = SSL_CTX_get0_certificate(context.get());
  EVP_PKEY* pkey = SSL_CTX_get0_privatekey(context.get());
  if (!cert || !pkey) return false;
  const int cl = i2d_X509(cert, nullptr);
  const int kl = i2d_PrivateKey(pkey, nullptr);
  if (cl <= 0 || kl <= 0) return false;
  certificate.resize(static_cast<size_t>(cl));
  key.resize(static_cast<size_t>(kl));
  unsigned char* p = certificate.data();
  i2d_X509(cert, &p);
  p = key.data();
  i2d_PrivateKey(pkey, &p);
  return true;
}

QuicSocket::QuicSocket(const std::string& name) : IO::Socket(name) {
  Core::Semaphore::Create(readSemaphore_);
  Core::Semaphore::Create(sendSemaphore_);
}

QuicSocket::~QuicSocket() {
  Close();
  // A handler that took the handles before us may still be closing them (and may run again
  // inside that close): it is waited for, so after this no handler of ours runs.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closersDone_.wait(lock, [this] { return closers_ == 0; });
  }
  Core::Semaphore::Destroy(readSemaphore_);
  Core::Semaphore::Destroy(sendSemaphore_);
}

void QuicSocket::Attach(HQUIC connection, HQUIC stream) {
  const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
  if (!api) return;
  if (connection) {
    std::vector<uint8_t> der(4096);
    uint32_t length = static_cast<uint32_t>(der.size());
    QUIC_STATUS st = api->GetParam(connection, QUIC_PARAM_TLS_PEER_CERTIFICATE_DER, &length, der.data());
    if (st == QUIC_STATUS_INVALID_PARAMETER && length > der.size()) {
      der.resize(length);
      st = api->GetParam(connection, QUIC_PARAM_TLS_PEER_CERTIFICATE_DER, &length, der.data());
    }
    if (QUIC_SUCCEEDED(st) && length > 0) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, length);
      peer_ = tarvik::SSL::GetCertificateIdentity(cert);
      X509_free(cert);
    }
  }
  // The stream's handler first: installing the connection's tells of a shutdown that
  // happened before.
  if (stream) api->SetCallbackHandler(stream, reinterpret_cast<void*>(&QuicSocket::StreamHandler), this);
  if (connection) api->SetCallbackHandler(connection, reinterpret_cast<void*>(&QuicSocket::ConnectionHandler), this);
  // The handles become the socket's only now: a handler that ran meanwhile (the peer ended
  // the stream) could not close them under this set-up; the end it saw is acted on here.
  bool ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
    stream_ = stream;
    ended = closed_;
  }
  if (ended) Close();
}

bool QuicSocket::IsConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_ && connection_ && stream_;
}

void QuicSocket::Close() {
  HQUIC connection, stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    connection = connection_;
    stream = stream_;
    connection_ = stream_ = nullptr;
    if (connection || stream) ++closers_;
  }
  if (const QUIC_API_TABLE* api = QuicHelper::QuicApiTable()) {
    if (stream) api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0);
    if (connection) api->ConnectionClose(connection);  // also frees the stream
  }
  Core::Semaphore::Post(readSemaphore_);
  Core::Semaphore::Post(sendSemaphore_);
  if (connection || stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--closers_ == 0) closersDone_.notify_all();
  }
}

int QuicSocket::Read(void* buffer, size_t length, int* error) {
  if (length == 0) return 0;
  for (;;) {
    bool finished = false;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The reader's part is used up: it takes all that arrived since, at once.
      if (readOffset_ == reading_.size() && !buffer_.empty()) {
        reading_.clear();
        reading_.swap(buffer_);
        readOffset_ = 0;
      }
      const size_t available = reading_.size() - readOffset_;
      // After the peer's FIN its last bytes are still delivered, also when the connection
      // has gone since; after an abort or a local Close they are not.
      if (available > 0 && (!closed_ || peerFinished_)) {
        n = std::min(length, available);
        creditOwed_ += n;
        const bool drained = n == available && buffer_.empty();
        // Credit goes back to the peer in larger steps (each step wakes the event thread),
        // and all of it once nothing is left, so a waiting peer is never left short.
        if (stream_ && (drained || creditOwed_ >= kCreditStep)) {
          QuicHelper::QuicApiTable()->StreamReceiveComplete(stream_, creditOwed_);
          creditOwed_ = 0;
        }
      } else if (closed_ || peerFinished_) {
        if (error) *error = ECONNRESET;
        finished = !closed_;
        if (!finished) return 0;
      } else {
        readerWaiting_ = true;  // the next received bytes post the semaphore
      }
    }
    if (n > 0) {  // the reader's part is its own: copied without the lock
      std::memcpy(buffer, reading_.data() + readOffset_, n);
      readOffset_ += n;
      AddReceived(n);
      return static_cast<int>(n);
    }
    if (finished) {  // every byte before the peer's FIN has been read: the stream is over
      Close();
      return 0;
    }
    Core::Semaphore::Wait(readSemaphore_);
  }
}

int QuicSocket::Write(const void* data, size_t length, int* error) {
  if (length == 0) return 0;
  const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !stream_ || !api) {
      if (error) *error = EPIPE;
      return -1;
    }
    ticket = ++sendTicket_;
    QUIC_BUFFER b{static_cast<uint32_t>(length), static_cast<uint8_t*>(const_cast<void*>(data))};
    const QUIC_STATUS st =
        api->StreamSend(stream_, &b, 1, QUIC_SEND_FLAG_NONE, reinterpret_cast<void*>(static_cast<uintptr_t>(ticket)));
    if (QUIC_FAILED(st)) {
      TLOG.Error("StreamSend failed, 0x%08x", static_cast<unsigned>(st));
      return -1;
    }
  }
  const int timeout = GetWriteTimeout() > 0 ? GetWriteTimeout() : kQuicSendTimeoutMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (sendCompleted_.load() >= ticket) {  // the bytes are the stream's now
      AddSent(length);
      return static_cast<int>(length);
    }
    if (!IsConnected()) {
      if (error) *error = EPIPE;
      return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !Core::Semaphore::TimedWait(sendSemaphore_, static_cast<uint64_t>(left))) {
      if (sendCompleted_.load() >= ticket || !IsConnected()) continue;
      TLOG.Error("Write to '%s' timed out after %d ms; closing", GetName().c_str(), timeout);
      Close();
      if (error) *error = ETIMEDOUT;
      return -1;
    }
  }
}

QUIC_STATUS QuicSocket::StreamHandler(HQUIC, void* context, QUIC_STREAM_EVENT* event) {
  auto* self = static_cast<QuicSocket*>(context);
  switch (event->Type) {
    case QUIC_STREAM_EVENT_RECEIVE: {
      bool wake;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (uint32_t i = 0; i < event->RECEIVE.BufferCount; ++i) {
          const QUIC_BUFFER& b = event->RECEIVE.Buffers[i];
          self->buffer_.insert(self->buffer_.end(), b.Buffer, b.Buffer + b.Length);
        }
        wake = self->readerWaiting_;
        self->readerWaiting_ = false;
      }
      if (wake) Core::Semaphore::Post(self->readSemaphore_);
      return QUIC_STATUS_PENDING;  // credit goes back as Read takes the bytes
    }
    case QUIC_STREAM_EVENT_SEND_COMPLETE: {
      const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event->SEND_COMPLETE.ClientContext));
      if (!event->SEND_COMPLETE.Canceled) {
        uint64_t seen = self->sendCompleted_.load();
        while (seen < ticket && !self->sendCompleted_.compare_exchange_weak(seen, ticket)) {
        }
      }
      Core::Semaphore::Post(self->sendSemaphore_);
      return QUIC_STATUS_SUCCESS;
    }
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->peerFinished_ = true;
      }
      Core::Semaphore::Post(self->readSemaphore_);
      return QUIC_STATUS_SUCCESS;
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
    case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      self->Close();
      return QUIC_STATUS_SUCCESS;
    default:
      return QUIC_STATUS_SUCCESS;
  }
}

QUIC_STATUS QuicSocket::ConnectionHandler(HQUIC, void* context, QUIC_CONNECTION_EVENT* event) {
  auto* self = static_cast<QuicSocket*>(context);
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      self->Close();
      return QUIC_STATUS_SUCCESS;
    case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED: {
      // Datagrams have no place in the byte stream: merging them would corrupt it.
      uint64_t dropped;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        dropped = ++self->datagramsDropped_;
      }
      TLOG.Debug("Dropped a datagram of %u bytes on '%s' (%llu so far)", event->DATAGRAM_RECEIVED.Buffer->Length,
                 self->GetName().c_str(), static_cast<unsigned long long>(dropped));
      return QUIC_STATUS_SUCCESS;
    }
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
      // The socket carries one stream; further ones are left untaken and the layer aborts them.
      TLOG.Debug("Refused a further stream on '%s'", self->GetName().c_str());
      return QUIC_STATUS_SUCCESS;
    default:
      return QUIC_STATUS_SUCCESS;
  }
}

IO::Transport::Ptr CreateQuicTransport(const std::string& name, HQUIC connection, HQUIC stream, bool server,
                                       tarvik::SSL::PeerIdentity* peer) {
  auto socket = std::make_shared<QuicSocket>(name);
  socket->Attach(connection, stream);
  if (peer) *peer = socket->GetPeerIdentity();
  auto transport = IO::CreateTransport(socket);
  if (transport) transport->SetSide(server ? 1 : 2);
  return transport;
}

}  // namespace tarvik::Net
