#pragma once
// Connected byte sockets and the callback-driven byte-stream transport built over one.
//
// Socket: a connected, bidirectional byte socket with byte counters and a name. Kinds:
//   0 FdSocket  (a plain stream descriptor, e.g. one end of a socketpair; IO/FdSocket.h)
//   1 SSLSocket (TLS over TCP; Net/SSLSocket.h)
//   3 QuicSocket (one QUIC stream)
// Read and Write block the calling thread until they made progress, failed, or the socket
// was closed. One thread may read while another writes; every operation is thread-safe.
// Sockets are always owned through a shared pointer, shared by the transport and the rdc code.
//
// Transport: owns two work loops, "recv:<name>" and "send:<name>", which run its receive and
// send operations in posting order and call OnRecv / OnSent on those loops. The rdc code may
// instead take the socket (GetSocket) and move whole messages with ReadAll / WriteAll on its
// own threads; it must then not post receive operations on that transport as well.
// Terminate shuts the socket down (blocked reads and writes on every thread fail at once);
// the descriptor itself is closed only when the socket is destroyed, so a thread still
// holding the socket can never read a descriptor number reused by another connection.
//
// Write time-out: Socket::SetWriteTimeout(ms) bounds how long one Write may wait for the
// peer to take bytes. When the peer takes no byte for that long, Write fails with ETIMEDOUT
// and the socket is closed (a partly written TLS record cannot be resumed), so a stalled
// transport cannot freeze its writer. It applies to WriteAll and to the transport's Send
// alike. 0 (the default) waits as long as the connection lives.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tarvik::IO {

// The largest count one socket call of ReadAll / WriteAll asks for (128 KiB).
constexpr size_t kMaxChunk = 0x20000;
// The most a delimited receive takes unless its caller gives a lower maximum (1 MiB).
constexpr size_t kMaxUntil = 0x100000;

class Socket {
 public:
  using Ptr = std::shared_ptr<Socket>;

  explicit Socket(std::string name);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads at most length bytes: the count (> 0); 0 with *error = ECONNRESET when the peer
  // closed (or the socket was closed here); a negative value with *error set. Length 0
  // returns 0 at once. On success *error is left as it was.
  virtual int Read(void* buffer, size_t length, int* error) = 0;
  // Writes: the count written (> 0), or 0 / a negative value with *error set.
  virtual int Write(const void* data, size_t length, int* error) = 0;
  virtual bool IsConnected() = 0;
  // Shuts the connection down: blocked and later reads and writes fail and IsConnected
  // becomes false. Any thread; safe to call more than once. Does not free the descriptor.
  virtual void Close() = 0;
  virtual int GetKind() = 0;
  // Waits until the socket is likely readable (write false) or writable, at most timeoutMs;
  // used by ReadAll / WriteAll when a call reported EAGAIN. The base sleeps one millisecond.
  virtual void WaitReady(bool write, int timeoutMs);

  // See "Write time-out" above. Any thread; takes effect on the next wait of a Write.
  void SetWriteTimeout(int ms) { writeTimeoutMs_.store(ms < 0 ? 0 : ms); }
  int GetWriteTimeout() const { return writeTimeoutMs_.load(); }

  const std::string& GetName() const { return name_; }
  uint64_t BytesReceived() const { return received_.load(); }
  // Returns both counters and remembers them with the current time as the last sample.
  void Sample(uint64_t& received, uint64_t& sent);
  void LastSample(uint64_t& received, uint64_t& sent, int64_t& timeMs) const;

 protected:
  void AddReceived(uint64_t n) { received_.fetch_add(n); }
  void AddSent(uint64_t n) { sent_.fetch_add(n); }

 private:
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
  mutable std::mutex sampleLock_;
  uint64_t lastReceived_ = 0;
  uint64_t lastSent_ = 0;
  int64_t sampleTimeMs_;
  std::atomic<int> writeTimeoutMs_{0};
  const std::string name_;
};

// Reads / writes exactly length bytes in calls of at most kMaxChunk bytes. Returns the
// count moved. *error (when given): the failing call's error; else 0 when every byte went;
// else EPIPE. An empty socket pointer moves nothing (EPIPE for length > 0). A call that
// reports EAGAIN is repeated after Socket::WaitReady. Any thread; one reader and one
// writer per socket at a time (the rdc code serialises its writers).
int ReadAll(const Socket::Ptr& socket, void* buffer, size_t length, int* error = nullptr);
int WriteAll(const Socket::Ptr& socket, const void* data, size_t length, int* error = nullptr);

class Transport {
 public:
  using Ptr = std::shared_ptr<Transport>;
  // Bytes sent, error (0 when every byte went). Runs on the send loop.
  using OnSent = std::function<void(size_t sent, int error)>;
  // data is the transport's receive buffer, valid only during the call. Runs on the receive loop.
  using OnRecv = std::function<void(const uint8_t* data, size_t count, int error)>;

  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Marks the transport dead, shuts the socket down and stops both loops (waits for them
  // unless called from one of them). Any thread; later calls do nothing.
  virtual void Terminate() = 0;
  virtual std::string GetName() = 0;
  virtual int GetKind() = 0;
  virtual bool IsConnected() = 0;
  virtual Socket::Ptr GetSocket() = 0;
  // The socket's counters; remembers them as the socket's last sample.
  virtual void GetStatistics(uint64_t& received, uint64_t& sent) = 0;
  // 1: the accepting end of a channel; 2: the dialling end; 0 before the factory set it.
  virtual void SetSide(int side) = 0;
  virtual int GetSide() = 0;

  // Blocking sends: run on the send loop and wait. -1 when dead or the loop dropped the
  // send; else the count sent, with error 0 when every byte went. Never call them from a
  // callback running on this transport's send loop.
  virtual int Send(const void* data, size_t length) = 0;
  virtual int Send(const void* data, size_t length, int& error) = 0;
  // Asynchronous send of a copy of the bytes; false when dead or the loop is stopped.
  virtual bool Send(const void* data, size_t length, OnSent onSent) = 0;
  // One successful read of at most maximum bytes.
  virtual bool Recv(size_t maximum, OnRecv onRecv) = 0;
  // Exactly count bytes, or fewer with an error.
  virtual bool RecvExact(size_t count, OnRecv onRecv) = 0;
  // Up to and including the delimiter, at most maximum bytes (then error EPIPE); count 0 on
  // failure. The receive buffer grows as bytes arrive, never past the maximum.
  virtual bool RecvUntil(char delimiter, size_t maximum, OnRecv onRecv) = 0;
  bool RecvUntil(char delimiter, OnRecv onRecv) { return RecvUntil(delimiter, kMaxUntil, std::move(onRecv)); }
  // Up to and including the terminator, at most 1 MiB (then error EPIPE); count 0 on failure.
  // The receive buffer grows as bytes arrive.
  virtual bool RecvUntilChars(std::string terminator, OnRecv onRecv) = 0;
};

// Makes a transport over the socket and starts its two loops. Side 0; the socket
// factories (CreateSSLTransport, CreateFdTransport, ...) set the side.
Transport::Ptr CreateTransport(const Socket::Ptr& socket);

}  // namespace tarvik::IO
