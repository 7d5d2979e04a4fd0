#include "hubmodule/shared/common/Net/SSLSocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <chrono>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/IO/FdSocket.h"

namespace tarvik::Net {

namespace {

using Clock = std::chrono::steady_clock;

// The TLS library writes with write(2): a peer that has gone would raise SIGPIPE and end
// the process. The application ignores SIGPIPE at start; this makes the library safe on
// its own as well (tests, tools).
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Runs a non-blocking handshake step until done, failed or past the deadline.
template <typename Step>
bool Drive(::SSL* ssl, int fd, Clock::time_point deadline, Step step) {
  for (;;) {
    const int r = step();
    if (r == 1) return true;
    const int e = SSL_get_error(ssl, r);
    short events;
    if (e == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      return false;
    const int left = MsLeft(deadline);
    if (left == 0 || !IO::detail::WaitFd(fd, events, left, nullptr)) {
      TLOG.Error("TLS handshake timed out");
      return false;
    }
  }
}

}  // namespace

constexpr size_t kSocketReadBuffer = 65536;

::SSL* CreateSSL(int socket, const tarvik::SSL::Context& context, bool server, int timeoutMs) {
  IgnoreSigpipe();
  if (!context) {
    TLOG.Error("No SSL Context provided");
    return nullptr;
  }
  ::SSL* ssl = SSL_new(context.get());
  if (!ssl) {
    TLOG.Error("Unable to create SSL object");
    ERR_clear_error();
    return nullptr;
  }
  // With read-ahead (SSLSocket), each read from the socket takes up to this much: several
  // records per system call when they come in a run.
  SSL_set_default_read_buffer_len(ssl, kSocketReadBuffer);
  if (SSL_set_fd(ssl, socket) != 1) {
    TLOG.Error("Unable to setup SSL connection");
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  const int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags >= 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool ok = server ? Drive(ssl, socket, deadline, [ssl] { return SSL_accept(ssl); })
                         : Drive(ssl, socket, deadline, [ssl] { return SSL_connect(ssl); });
  if (flags >= 0) ::fcntl(socket, F_SETFL, flags);
  if (!ok) {
    char reason[256];
    ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
    TLOG.Error(server ? "Failed to perform SSL accept" : "Failed to perform SSL connect");
    TLOG.Debug("TLS handshake failure: %s", reason);
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

void ShutdownSSL(::SSL* ssl, int timeoutMs) {
  const int fd = SSL_get_fd(ssl);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Drive(ssl, fd, deadline, [ssl] {
    int r = SSL_shutdown(ssl);
    // 0: ours went, theirs still to come. Only a further call reads it, and reports
    // "want read" until it has arrived.
    if (r == 0) r = SSL_shutdown(ssl);
    return r == 0 ? -1 : r;
  });
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
  ERR_clear_error();
}

SSLSocket::SSLSocket(const std::string& name, ::SSL* ssl)
    : IO::Socket(name), ssl_(ssl), fd_(ssl ? SSL_get_fd(ssl) : -1) {
  if (fd_ >= 0) {
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  if (ssl_) {
    // Takes in as many bytes as the socket holds, so that one read (under the lock) can
    // decrypt several small records.
    SSL_set_read_ahead(ssl_, 1);
    // The records of one Write gather in a buffer in front of the socket and go out in one
    // system call or a few (each flushed before Write returns), not one call per record.
    BIO* socketBio = SSL_get_wbio(ssl_);
    BIO* gather = BIO_new(BIO_f_buffer());
    if (gather && BIO_set_write_buffer_size(gather, kWriteGather) == 1 && BIO_up_ref(socketBio) == 1) {
      BIO_push(gather, socketBio);
      SSL_set0_wbio(ssl_, gather);
    } else {
      BIO_free(gather);
    }
    peer_ = tarvik::SSL::GetPeerIdentity(ssl_);
  }
  ERR_clear_error();
}

SSLSocket::~SSLSocket() {
  Close();
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool SSLSocket::IsConnected() {
  // The close notices as of the last call into the TLS state, kept by that call: asking
  // the TLS state itself would wait for the call under way, a whole large write.
  return ssl_ && !closed_.load() && !shutdownSeen_.load(std::memory_order_acquire);
}

bool SSLSocket::SendGathered() {
  BIO* wbio = SSL_get_wbio(ssl_);
  if (BIO_wpending(wbio) == 0) return true;
  ERR_clear_error();
  const bool sent = BIO_flush(wbio) == 1;
  ERR_clear_error();
  return sent;
}

void SSLSocket::NoteShutdown() {
  if (SSL_get_shutdown(ssl_) != 0) shutdownSeen_.store(true, std::memory_order_release);
}

void SSLSocket::Close() {
  if (!ssl_ || closed_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    SSL_shutdown(ssl_);  // the close notification, if the socket takes it now
    SendGathered();
    NoteShutdown();
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_RDWR);  // wakes every thread waiting on the descriptor
}

void SSLSocket::WaitReady(bool write, int timeoutMs) {
  if (fd_ >= 0) IO::detail::WaitFd(fd_, write ? POLLOUT : POLLIN, timeoutMs, &closed_);
}

int SSLSocket::Read(void* buffer, size_t length, int* error) {
  if (length == 0) return 0;
  if (!ssl_) {
    if (error) *error = ENOTSOCK;
    return -1;
  }
  if (closed_.load()) {  // closed here: nothing more is read, not even bytes taken earlier
    if (error) *error = ECONNRESET;
    return 0;
  }
  // Small reads (a message's header) are served from bytes taken earlier; a read as large
  // as the buffer goes straight into the caller's memory.
  if (readEnd_ == readAt_ && length < kReadBuffer) {
    const int n = Decrypt(readBuffer_.get(), kReadBuffer, error);
    if (n <= 0) return n;
    readAt_ = 0;
    readEnd_ = static_cast<size_t>(n);
  }
  if (readEnd_ > readAt_) {
    const size_t n = std::min(length, readEnd_ - readAt_);
    std::memcpy(buffer, readBuffer_.get() + readAt_, n);
    readAt_ += n;
    AddReceived(n);
    return static_cast<int>(n);
  }
  const int n = Decrypt(buffer, length, error);
  if (n > 0) AddReceived(static_cast<size_t>(n));
  return n;
}

int SSLSocket::Decrypt(void* buffer, size_t length, int* error) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (;;) {
    if (closed_.load()) {
      if (error) *error = ECONNRESET;
      return 0;
    }
    size_t filled = 0;
    int e = SSL_ERROR_NONE;
    int sysErr = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Every record already taken in is decrypted in this one hold of the lock (a writer
      // on another thread waits for it): a run of small messages costs one wait, not one
      // per message.
      do {
        size_t n = 0;
        ERR_clear_error();
        errno = 0;
        if (SSL_read_ex(ssl_, out + filled, length - filled, &n) != 1) {
          e = SSL_get_error(ssl_, 0);
          sysErr = errno;
          ERR_clear_error();
          break;
        }
        filled += n;
      } while (filled < length && SSL_has_pending(ssl_));
      SendGathered();  // what reading made the TLS state answer (an alert), if any
      NoteShutdown();
    }
    if (filled > 0) return static_cast<int>(filled);  // an error, if any, comes again next time
    switch (e) {
      case SSL_ERROR_WANT_READ:
        IO::detail::WaitFd(fd_, POLLIN, -1, &closed_);
        continue;
      case SSL_ERROR_WANT_WRITE:
        IO::detail::WaitFd(fd_, POLLOUT, -1, &closed_);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        if (error) *error = ECONNRESET;
        return 0;
      case SSL_ERROR_SYSCALL:
        if (sysErr == 0 || sysErr == ECONNRESET || closed_.load()) {
          if (error) *error = ECONNRESET;
          return 0;
        }
        if (error) *error = sysErr;
        return -1;
      default:
        if (error) *error = closed_.load() ? ECONNRESET : EPROTO;
        return closed_.load() ? 0 : -1;
    }
  }
}

int SSLSocket::Write(const void* data, size_t length, int* error) {
  if (length == 0) return 0;
  if (!ssl_) {
    if (error) *error = ENOTSOCK;
    return -1;
  }
  const int timeout = GetWriteTimeout();
  uint64_t lastWritten = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  bool encrypted = false;  // the TLS state took the bytes: what is left is sending them
  size_t taken = 0;
  for (;;) {
    if (closed_.load()) {
      if (error) *error = EPIPE;
      return -1;
    }
    int e = SSL_ERROR_NONE;
    int sysErr = 0;
    uint64_t written = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      ERR_clear_error();
      errno = 0;
      // A write that would block is repeated with the same buffer and length, as the TLS
      // library requires.
      if (!encrypted) {
        if (SSL_write_ex(ssl_, data, length, &taken) == 1) {
          encrypted = true;
        } else {
          e = SSL_get_error(ssl_, 0);
          sysErr = errno;
        }
      }
      if (encrypted && !SendGathered()) {
        if (BIO_should_retry(SSL_get_wbio(ssl_))) {
          e = SSL_ERROR_WANT_WRITE;
        } else {
          e = SSL_ERROR_SYSCALL;
          sysErr = errno;
        }
      }
      ERR_clear_error();
      NoteShutdown();
      written = BIO_number_written(SSL_get_rbio(ssl_));  // the socket's own count
    }
    if (e == SSL_ERROR_NONE) {
      AddSent(taken);
      return static_cast<int>(taken);
    }
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      if (written != lastWritten) {  // the peer took bytes: the time-out starts again
        lastWritten = written;
        deadline = Clock::now() + std::chrono::milliseconds(timeout);
      }
      const short events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (timeout <= 0) {
        IO::detail::WaitFd(fd_, events, -1, &closed_);
        continue;
      }
      const int left = MsLeft(deadline);
      if ((left == 0 || !IO::detail::WaitFd(fd_, events, left, &closed_)) && !closed_.load()) {
        TLOG.Error("Write to '%s' timed out after %d ms; closing", GetName().c_str(), timeout);
        Close();
        if (error) *error = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    if (error) *error = e == SSL_ERROR_SYSCALL ? (sysErr ? sysErr : EPIPE) : (closed_.load() ? EPIPE : EPROTO);
    return -1;
  }
}

IO::Transport::Ptr CreateSSLTransport(const std::string& name, int socket, const tarvik::SSL::Context& context,
                                      bool server, int64_t* peerSerial, tarvik::SSL::PeerIdentity* peer,
                                      int timeoutMs) {
  ::SSL* ssl = CreateSSL(socket, context, server, timeoutMs);
  if (!ssl) {
    TLOG.Error("Failed to create SSL object");
    return nullptr;
  }
  std::shared_ptr<SSLSocket> sock;
  try {
    sock = std::make_shared<SSLSocket>(name, ssl);
  } catch (...) {
    SSL_free(ssl);
    return nullptr;
  }
  const auto& id = sock->GetPeerIdentity();
  if (peerSerial) {
    *peerSerial = 0;
    if (id.hasCertificate) {
      *peerSerial = id.serial;
      TLOG.Debug("Cert serial of '%s' is %ld", name.c_str(), static_cast<long>(id.serial));
    }
  }
  if (peer) *peer = id;
  auto transport = IO::CreateTransport(sock);
  if (transport) transport->SetSide(server ? 1 : 2);
  return transport;
}

}  // namespace tarvik::Net

namespace tarvik::SSL {

bool ProbePeer(int socket, const Context& context, uint64_t& serial, uint64_t& nodeId, int timeoutMs) {
  serial = 0;
  nodeId = 0;
  ::SSL* ssl = Net::CreateSSL(socket, context, false, timeoutMs);
  if (!ssl) {
    TLOG.Error("Failed to create SSL.");
    return false;
  }
  const PeerIdentity id = GetPeerIdentity(ssl, true);
  serial = static_cast<uint64_t>(id.serial);
  nodeId = id.nodeId;
  Net::ShutdownSSL(ssl, 2000);
  SSL_free(ssl);
  ERR_clear_error();
  return serial != 0 && nodeId != 0;
}

}  // namespace tarvik::SSL
