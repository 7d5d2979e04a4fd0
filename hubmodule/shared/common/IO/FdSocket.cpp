/*
 * Makes a non-blocking stream descriptor behave like a blocking socket: Read and Write try the
 * system call first, wait in WaitFd only after EAGAIN, then try again. The atomic closed_ flag is
 * shared by both directions; Close sets it and shuts the descriptor down, which ends a reader's
 * and a writer's loop, while the descriptor number stays taken until the destructor. The free
 * functions at the end wrap such a socket in a transport and build connected pairs.
 */
#include "hubmodule/shared/common/IO/FdSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "hubmodule/shared/common/Core/Logging.h"

namespace tarvik::IO {

namespace detail {

bool WaitFd(int fd, short events, int timeoutMs, const std::atomic<bool>* closed) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (closed && closed->load()) return false;
    int slice = 1000;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // Shortens the last slice so that poll does not run past the deadline: 2500 ms is waited as
      // about 1000, 1000 and 500 ms.
      if (left < slice) slice = static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, slice);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

}  // namespace detail

FdSocket::FdSocket(int fd, std::string name) : Socket(std::move(name)), fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  // Keeps the flags already set and adds O_NONBLOCK. With it recv and send return EAGAIN instead
  // of blocking in the kernel, so that waits happen in WaitFd, where closed_ is watched.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdSocket::~FdSocket() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

void FdSocket::Close() {
  // The exchange lets only the first caller reach shutdown, even when several threads close at
  // once.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void FdSocket::WaitReady(bool write, int timeoutMs) {
  detail::WaitFd(fd_, write ? POLLOUT : POLLIN, timeoutMs, &closed_);
}

int FdSocket::Read(void* buffer, size_t length, int* error) {
  if (length == 0) return 0;
  for (;;) {
    if (closed_.load()) {
      if (error) *error = ECONNRESET;
      return 0;
    }
    const ssize_t n = ::recv(fd_, buffer, length, 0);
    if (n > 0) {
      AddReceived(static_cast<uint64_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      if (error) *error = ECONNRESET;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The result is not needed: the next round checks closed_ and calls recv again, which
      // reports an error that poll saw.
      detail::WaitFd(fd_, POLLIN, -1, &closed_);
      continue;
    }
    if (error) *error = errno;
    return -1;
  }
}

int FdSocket::Write(const void* data, size_t length, int* error) {
  if (length == 0) return 0;
  const int timeout = GetWriteTimeout();
  for (;;) {
    if (closed_.load()) {
      if (error) *error = EPIPE;
      return -1;
    }
    const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
    if (n > 0) {
      AddSent(static_cast<uint64_t>(n));
      return static_cast<int>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // WaitFd treats 0 as no time at all, so a time-out of 0 is passed as -1, no limit. False
      // means time-out or closed; the second look at closed_ tells them apart, and a closed socket
      // goes round again to return EPIPE.
      if (!detail::WaitFd(fd_, POLLOUT, timeout > 0 ? timeout : -1, &closed_) && !closed_.load()) {
        TLOG.Error("Write to '%s' timed out after %d ms; closing", GetName().c_str(), timeout);
        Close();
        if (error) *error = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    if (error) *error = n < 0 ? errno : EPIPE;
    return -1;
  }
}

Socket::Ptr CreateFdSocket(int fd, const std::string& name) { return std::make_shared<FdSocket>(fd, name); }

Transport::Ptr CreateFdTransport(int fd, const std::string& name, bool server) {
  auto t = CreateTransport(CreateFdSocket(fd, name));
  if (t) t->SetSide(server ? 1 : 2);
  return t;
}

bool CreateTransportPair(const std::string& serverName, const std::string& clientName, Transport::Ptr& server,
                         Transport::Ptr& client) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    TLOG.Error("socketpair() failed: %d", errno);
    return false;
  }
  server = CreateFdTransport(fds[0], serverName, true);
  client = CreateFdTransport(fds[1], clientName, false);
  return server && client;
}

}  // namespace tarvik::IO
