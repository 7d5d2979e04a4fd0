/*
 * Moves bytes over a Socket in two ways: ReadAll and WriteAll loop on the calling thread, while
 * TransportImpl posts its sends and receives to two work loops. Each direction has its own loop,
 * so a blocked read does not hold up a send, and operations of one direction do not overlap. The
 * receives share one buffer, which their callbacks see directly. CreateTransport builds the object
 * and starts the loops; Terminate refuses new operations, closes the socket and then stops the
 * loops.
 */
#include "hubmodule/shared/common/IO/Transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik::IO {

// ---- Socket -----------------------------------------------------------------------------

Socket::Socket(std::string name) : sampleTimeMs_(Core::GetTimeMs()), name_(std::move(name)) {}

Socket::~Socket() = default;

void Socket::WaitReady(bool, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The counters are atomic and need no lock; the lock keeps the two remembered counts and their
// time together, so that LastSample does not see a mix of two samples.
void Socket::Sample(uint64_t& received, uint64_t& sent) {
  received = received_.load();
  sent = sent_.load();
  std::lock_guard<std::mutex> lock(sampleLock_);
  lastReceived_ = received;
  lastSent_ = sent;
  sampleTimeMs_ = Core::GetTimeMs();
}

void Socket::LastSample(uint64_t& received, uint64_t& sent, int64_t& timeMs) const {
  std::lock_guard<std::mutex> lock(sampleLock_);
  received = lastReceived_;
  sent = lastSent_;
  timeMs = sampleTimeMs_;
}

// ---- Whole-buffer functions ---------------------------------------------------------------

namespace {

// How long one readiness wait lasts before the call is tried again after EAGAIN.
constexpr int kAgainWaitMs = 1000;

// Shared loop of ReadAll and WriteAll; op does one call at the given offset. A length of 300000 is
// asked for as 131072, 131072 and 37856 bytes when each call moves all it was asked for; a shorter
// count just moves the next offset less far.
template <typename Op>
int MoveAll(const Socket::Ptr& socket, size_t length, int* errorOut, bool write, Op op) {
  size_t total = 0;
  int err = 0;
  while (total < length) {
    const size_t chunk = std::min(length - total, kMaxChunk);
    // A successful call leaves err as it was, so without this reset an EAGAIN from an earlier
    // round would be reported after all bytes had moved.
    err = 0;
    if (!socket) break;
    const int r = op(total, chunk, &err);
    if (r > 0) {
      total += static_cast<size_t>(r);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Wait for readiness instead of spinning on the same chunk.
      socket->WaitReady(write, kAgainWaitMs);
      continue;
    }
    break;
  }
  // A call that stops early without an error code becomes EPIPE. Length 0 skips the loop and gives
  // 0, even with an empty socket pointer.
  if (errorOut) *errorOut = err != 0 ? err : (total == length ? 0 : EPIPE);
  return static_cast<int>(total);
}

}  // namespace

int ReadAll(const Socket::Ptr& socket, void* buffer, size_t length, int* error) {
  auto* p = static_cast<uint8_t*>(buffer);
  return MoveAll(socket, length, error, false,
                 [&](size_t at, size_t n, int* err) { return socket->Read(p + at, n, err); });
}

int WriteAll(const Socket::Ptr& socket, const void* data, size_t length, int* error) {
  const auto* p = static_cast<const uint8_t*>(data);
  return MoveAll(socket, length, error, true,
                 [&](size_t at, size_t n, int* err) { return socket->Write(p + at, n, err); });
}

// ---- Transport ----------------------------------------------------------------------------

namespace {

// The receive buffer of a delimited receive starts this small and doubles as bytes come.
constexpr size_t kUntilStart = 256;

// Each posted operation holds a shared pointer to the transport, so socket and buffer stay alive
// until its callback has returned. The last reference may therefore be dropped on one of the
// transport's own loops.
class TransportImpl : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(Socket::Ptr socket)
      : socket_(std::move(socket)),
        recvLoop_(Core::WorkLoop::Create(("recv:" + socket_->GetName()).c_str())),
        sendLoop_(Core::WorkLoop::Create(("send:" + socket_->GetName()).c_str())) {}

  ~TransportImpl() override {
    Terminate();
    TLOG.Debug(": destroy.");
  }

  void Start() {
    recvLoop_->Start(1);
    sendLoop_->Start(1);
  }

  void Terminate() override {
    // Set first, so that new operations are refused while the socket and loops are being shut
    // down.
    dead_.store(true);
    if (socket_->IsConnected()) TLOG.Debug("Closing '%s' socket...", socket_->GetName().c_str());
    // Close is idempotent; calling it also when the peer already ended the connection makes
    // sure a writer still blocked on this socket is released.
    socket_->Close();
    if (recvLoop_->IsActive() || sendLoop_->IsActive()) {
      TLOG.Debug("Terminating '%s' workloops...", socket_->GetName().c_str());
      // Comes after the socket's Close: a loop may be blocked inside Read or Write, and waiting
      // for it would not end until that call fails.
      recvLoop_->Terminate(false);
      sendLoop_->Terminate(false);
      TLOG.Debug("Workloops '%s' terminated.", socket_->GetName().c_str());
    }
  }

  std::string GetName() override { return socket_->GetName(); }
  int GetKind() override { return socket_->GetKind(); }
  bool IsConnected() override { return socket_->IsConnected(); }
  Socket::Ptr GetSocket() override { return socket_; }
  void GetStatistics(uint64_t& received, uint64_t& sent) override { socket_->Sample(received, sent); }
  void SetSide(int side) override { side_.store(side); }
  int GetSide() override { return side_.load(); }

  int Send(const void* data, size_t length) override {
    int error = 0;
    return Send(data, length, error);
  }

  int Send(const void* data, size_t length, int& error) override {
    if (IsDead()) return -1;
    auto self = shared_from_this();
    size_t sent = 0;
    int err = 0;
    // The task uses the caller's data without a copy and writes to locals of this frame by
    // reference. That holds only because this call waits for it.
    const bool ran = sendLoop_->PostAndWait([self, data, length, &sent, &err] {
      sent = self->DoSend(static_cast<const uint8_t*>(data), length, err);
    });
    // On -1 the caller's error keeps the value it had before the call.
    if (!ran) return -1;
    error = err;
    return static_cast<int>(sent);
  }

  bool Send(const void* data, size_t length, OnSent onSent) override {
    if (IsDead()) return false;
    std::shared_ptr<std::vector<uint8_t>> copy;
    try {
      const auto* p = static_cast<const uint8_t*>(data);
      // The caller may reuse its buffer as soon as this returns, before the send loop gets to the
      // bytes, so the task owns a copy.
      copy = std::make_shared<std::vector<uint8_t>>(p, p + length);
    } catch (const std::bad_alloc&) {
      TLOG.Error("Failed to allocate temporary buffer %lu bytes len", static_cast<unsigned long>(length));
      return false;
    }
    auto self = shared_from_this();
    return sendLoop_->Post([self, copy, onSent = std::move(onSent)] {
      int err = 0;
      const size_t sent = self->DoSend(copy->data(), copy->size(), err);
      if (onSent) onSent(sent, err);
    });
  }

  bool Recv(size_t maximum, OnRecv onRecv) override { return PostRecv(maximum, false, std::move(onRecv)); }
  bool RecvExact(size_t count, OnRecv onRecv) override { return PostRecv(count, true, std::move(onRecv)); }

  bool RecvUntil(char delimiter, size_t maximum, OnRecv onRecv) override {
    if (IsDead()) return false;
    auto self = shared_from_this();
    return recvLoop_->Post([self, delimiter, maximum, onRecv = std::move(onRecv)] {
      int err = 0;
      const size_t n = self->DoRecvUntil(maximum, err, [delimiter](const std::vector<uint8_t>& b, size_t n) {
        // Testing the newest byte is enough, because the check runs after every byte.
        return static_cast<char>(b[n - 1]) == delimiter;
      });
      if (onRecv) onRecv(self->recvBuffer_.data(), n, err);
    });
  }

  bool RecvUntilChars(std::string terminator, OnRecv onRecv) override {
    if (IsDead()) return false;
    auto self = shared_from_this();
    return recvLoop_->Post([self, terminator = std::move(terminator), onRecv = std::move(onRecv)] {
      int err = 0;
      const size_t t = terminator.size();
      const size_t n = self->DoRecvUntil(kMaxUntil, err, [&terminator, t](const std::vector<uint8_t>& b, size_t n) {
        // The length test keeps the pointer from going before the buffer: a terminator of 4
        // characters is first compared at n = 4, against bytes 0 to 3. An empty terminator matches
        // after the first byte.
        return n >= t && terminator.compare(0, t, reinterpret_cast<const char*>(b.data() + n - t), t) == 0;
      });
      if (onRecv) onRecv(self->recvBuffer_.data(), n, err);
    });
  }

 private:
  bool IsDead() {
    if (!dead_.load()) return false;
    TLOG.Warning("We're dead.");
    return true;
  }

  bool PostRecv(size_t count, bool exact, OnRecv onRecv) {
    if (IsDead()) return false;
    auto self = shared_from_this();
    return recvLoop_->Post([self, count, exact, onRecv = std::move(onRecv)] {
      int err = 0;
      // The buffer only grows and is reused by later receives, so bytes past n may be left from an
      // earlier one.
      if (self->recvBuffer_.size() < count) self->recvBuffer_.resize(count);
      const size_t n = self->DoRecv(self->recvBuffer_.data(), count, exact, err);
      if (onRecv) onRecv(self->recvBuffer_.data(), n, err);
    });
  }

  // Repeats Write until all bytes are taken, since one call may take only part. Success returns
  // from inside the loop, so the log line below is reached only on failure, with the count sent so
  // far.
  size_t DoSend(const uint8_t* data, size_t length, int& error) {
    error = 0;
    if (length == 0) return 0;
    size_t sent = 0;
    while (socket_) {
      const int r = socket_->Write(data + sent, length - sent, &error);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
      if (sent == length) return sent;
    }
    TLOG.Error("Write(%llu): %s (%d)", static_cast<unsigned long long>(length - sent),
               Core::GetErrorText(error).c_str(), error);
    return sent;
  }

  size_t DoRecv(uint8_t* buffer, size_t length, bool exact, int& error) {
    error = 0;
    size_t received = 0;
    while (received < length) {
      const int r = socket_ ? socket_->Read(buffer + received, length - received, &error) : 0;
      if (r <= 0) {
        TLOG.Error("Read(%llu): %s (%d)", static_cast<unsigned long long>(length - received),
                   Core::GetErrorText(error).c_str(), error);
        break;
      }
      received += static_cast<size_t>(r);
      // Without exact, the first successful read ends the receive, however short. With exact, a
      // count of 10 may come as 4 and then 6.
      if (!exact) break;
    }
    if (exact && received != length && error == 0) error = EPIPE;
    return received;
  }

  // Reads byte by byte into the receive buffer, which grows as bytes arrive, until `ends`
  // says the bytes so far end the message, or maximum bytes came (error EPIPE). 0 on a
  // failed read.
  template <typename Ends>
  size_t DoRecvUntil(size_t maximum, int& error, const Ends& ends) {
    // Preset for the case that maximum bytes arrive without an end: a successful Read does not
    // touch error, so EPIPE is still there when the loop runs out.
    error = EPIPE;
    for (size_t n = 0; n < maximum;) {
      if (recvBuffer_.size() <= n) {
        try {
          // With a maximum of 600 an empty buffer grows to 256, 512 and then 600. The new size is
          // above n each time, because n is below maximum here.
          recvBuffer_.resize(std::min(maximum, std::max(kUntilStart, recvBuffer_.size() * 2)));
        } catch (const std::bad_alloc&) {
          error = ENOMEM;
          return 0;
        }
      }
      // Reading one byte at a time takes nothing past the end of the message, so the next receive
      // starts exactly behind it.
      if (socket_->Read(recvBuffer_.data() + n, 1, &error) < 1) {
        TLOG.Error("Read(1): %s (%d)", Core::GetErrorText(error).c_str(), error);
        return 0;
      }
      ++n;
      if (ends(recvBuffer_, n)) {
        error = 0;
        return n;
      }
    }
    return maximum;
  }

  std::atomic<bool> dead_{false};
  Socket::Ptr socket_;
  std::atomic<int> side_{0};
  Core::WorkLoop::Ptr recvLoop_;
  Core::WorkLoop::Ptr sendLoop_;
  std::vector<uint8_t> recvBuffer_;  // used on the receive loop only
};

}  // namespace

Transport::Ptr CreateTransport(const Socket::Ptr& socket) {
  // Must come before the constructor, which uses the socket's name for its loops.
  if (!socket) return nullptr;
  auto t = std::make_shared<TransportImpl>(socket);
  t->Start();
  return t;
}

}  // namespace tarvik::IO
