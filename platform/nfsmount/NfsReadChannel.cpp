#include "platform/nfsmount/NfsReadChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::nfsmount {
namespace {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kNfsVersion = 3;
constexpr uint32_t kRead = 6;
constexpr uint32_t kMaxVerifier = 400;
constexpr size_t kFattr3 = 84;  // an encoded fattr3
constexpr size_t kMaxHandle = 64;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Put32(std::string& out, uint32_t v) {
  const uint32_t wire = htonl(v);
  out.append(reinterpret_cast<const char*>(&wire), 4);
}

bool Get32(RecordReader& r, uint32_t* v) {
  uint32_t wire;
  if (!r.Read(&wire, 4)) return false;
  *v = ntohl(wire);
  return true;
}

// The errno value of an NFS status, as the mount driver answers the kernel.
int ErrnoOfStatus(uint32_t status) {
  if (status < 10000) return int(status);  // the version 3 codes below 10000 are errno values
  if (status == 10001) return ESTALE;      // NFS3ERR_BADHANDLE
  if (status == 10004) return EOPNOTSUPP;  // NFS3ERR_NOTSUPP
  return EIO;
}

}  // namespace

bool RecordReader::Raw(char* out, size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      // A large read goes straight to its destination; a small one refills the
      // buffer.
      if (n >= buffer_.size() / 2) {
        const ssize_t got = source_(out, n);
        if (got <= 0) return false;
        out += got;
        n -= size_t(got);
        continue;
      }
      const ssize_t got = source_(buffer_.data(), buffer_.size());
      if (got <= 0) return false;
      begin_ = 0;
      end_ = size_t(got);
    }
    const size_t take = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    out += take;
    begin_ += take;
    n -= take;
  }
  return true;
}

bool RecordReader::NextFragment() {
  uint32_t mark;
  if (!Raw(reinterpret_cast<char*>(&mark), 4)) return false;
  mark = ntohl(mark);
  fragmentLeft_ = mark & 0x7fffffffu;
  lastFragment_ = (mark & 0x80000000u) != 0;
  return true;
}

bool RecordReader::Begin() {
  if (fragmentLeft_ != 0 || !lastFragment_) return false;  // the last record not read whole
  return NextFragment();
}

bool RecordReader::Read(void* out, size_t n) {
  char* to = static_cast<char*>(out);
  while (n > 0) {
    while (fragmentLeft_ == 0) {
      if (lastFragment_ || !NextFragment()) return false;
    }
    const size_t take = std::min<size_t>(n, fragmentLeft_);
    if (!Raw(to, take)) return false;
    to += take;
    fragmentLeft_ -= uint32_t(take);
    n -= take;
  }
  return true;
}

bool RecordReader::ReadToPipe(int pipe, char* spill, size_t n, uint32_t* piped) {
  *piped = 0;
  bool spilling = !pipeSource_;
  for (size_t done = 0; done < n;) {
    while (fragmentLeft_ == 0) {
      if (lastFragment_ || !NextFragment()) return false;
    }
    size_t take = std::min<size_t>(n - done, fragmentLeft_);
    if (spilling) {
      if (!Raw(spill + done, take)) return false;
    } else if (begin_ < end_) {
      // Bytes the buffer took with the record's head: written into the pipe.
      const ssize_t written = write(pipe, buffer_.data() + begin_, std::min(take, end_ - begin_));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        spilling = true;
        continue;
      }
      if (written <= 0) return false;
      take = size_t(written);
      begin_ += take;
      *piped += uint32_t(take);
    } else {
      const ssize_t moved = pipeSource_(pipe, take);
      if (moved == kPipeFull) {
        spilling = true;
        continue;
      }
      if (moved <= 0) return false;
      take = size_t(moved);
      *piped += uint32_t(take);
    }
    fragmentLeft_ -= uint32_t(take);
    done += take;
  }
  return true;
}

bool RecordReader::Skip(size_t n) {
  char scrap[512];
  while (n > 0) {
    const size_t take = std::min(n, sizeof scrap);
    if (!Read(scrap, take)) return false;
    n -= take;
  }
  return true;
}

bool RecordReader::SkipRest() {
  for (;;) {
    if (!Skip(fragmentLeft_)) return false;
    if (lastFragment_) return true;
    if (!NextFragment()) return false;
  }
}

// The head of the next reply record, up to its data: the part it answers
// (*index), its error set. When *data, the reply is a successful READ with
// part.got bytes of data to follow, then padding to four bytes and the record's
// rest; part.error is set to 0 once they are read. Otherwise the record has
// been read whole. False as ReadReplies.
static bool ReadReplyHead(RecordReader& r, uint32_t firstXid, std::vector<ReadPart>& parts, std::vector<bool>& answered,
                          size_t* index, bool* data) {
  *data = false;
  uint32_t xid, type, replyStat;
  if (!r.Begin() || !Get32(r, &xid) || !Get32(r, &type) || type != 1 || !Get32(r, &replyStat)) return false;
  *index = xid - firstXid;
  if (*index >= parts.size() || answered[*index]) return false;
  answered[*index] = true;
  ReadPart& part = parts[*index];
  part.error = EIO;
  part.got = 0;
  if (replyStat != 0) return r.SkipRest();  // denied
  uint32_t flavor, length, acceptStat, status;
  if (!Get32(r, &flavor) || !Get32(r, &length) || length > kMaxVerifier || !r.Skip((length + 3) & ~3u) ||
      !Get32(r, &acceptStat))
    return false;
  if (acceptStat != 0) return r.SkipRest();
  if (!Get32(r, &status)) return false;
  if (status != 0) {
    part.error = ErrnoOfStatus(status);
    return r.SkipRest();
  }
  uint32_t follows, count, eof, size;
  if (!Get32(r, &follows) || (follows != 0 && !r.Skip(kFattr3)) || !Get32(r, &count) || !Get32(r, &eof) ||
      !Get32(r, &size))
    return false;
  if (size > part.count || count != size) return false;
  part.got = size;
  part.eof = eof != 0;
  *data = true;
  return true;
}

bool ReadReplies(RecordReader& reader, uint32_t firstXid, std::vector<ReadPart>& parts) {
  std::vector<bool> answered(parts.size(), false);
  for (size_t left = parts.size(); left > 0; --left) {
    size_t index;
    bool data;
    if (!ReadReplyHead(reader, firstXid, parts, answered, &index, &data)) return false;
    if (!data) continue;
    ReadPart& part = parts[index];
    const bool read = part.pipe >= 0 ? reader.ReadToPipe(part.pipe, part.out, part.got, &part.piped)
                                     : reader.Read(part.out, part.got);
    if (!read || !reader.Skip((4 - part.got % 4) % 4) || !reader.SkipRest()) {
      part.got = 0;
      return false;
    }
    part.error = 0;
  }
  return true;
}

// The reader's buffer: a reply's head, and no more than a little of its data
// (which goes into a caller's pipe by a copy, where the rest needs none).
constexpr size_t kHeadBuffer = 1024;

NfsReadChannel::NfsReadChannel(uint16_t port, int fd) : port_(port), fd_(fd), reader_(MakeReader()) {}

RecordReader NfsReadChannel::MakeReader() {
  return RecordReader([this](char* out, size_t n) { return Receive(out, n); },
                      [this](int pipe, size_t n) { return ReceiveToPipe(pipe, n); }, kHeadBuffer);
}

NfsReadChannel::~NfsReadChannel() { Drop(); }

std::unique_ptr<NfsReadChannel> NfsReadChannel::Connect(uint16_t port, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<NfsReadChannel>(new NfsReadChannel(port, fd));
}

void NfsReadChannel::Drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Waits for the descriptor until the batch's deadline, in slices, so a
// cancellation is seen within a tenth of a second.
static bool WaitReady(int fd, short events, int64_t deadline, const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled) return false;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, int(std::min<int64_t>(left, 100)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return true;
  }
}

bool NfsReadChannel::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd_, POLLOUT, deadline_, cancelled_)) return false;
    } else {
      return false;
    }
  }
  return true;
}

ssize_t NfsReadChannel::Receive(char* out, size_t n) {
  for (;;) {
    const ssize_t got = recv(fd_, out, n, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(fd_, POLLIN, deadline_, cancelled_)) return -1;
  }
}

// Moves bytes from the socket into the pipe without a copy: the pages the
// socket holds are handed over.
ssize_t NfsReadChannel::ReceiveToPipe(int pipe, size_t n) {
  bool waited = false;
  for (;;) {
    const ssize_t moved = splice(fd_, nullptr, pipe, nullptr, n, SPLICE_F_NONBLOCK);
    if (moved >= 0) return moved;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Either side may hold it up: a pipe without room (or still refusing once
    // the socket has data) ends the piping; an empty socket is waited for.
    pollfd room{pipe, POLLOUT, 0};
    if (waited || poll(&room, 1, 0) == 0) return RecordReader::kPipeFull;
    if (!WaitReady(fd_, POLLIN, deadline_, cancelled_)) return -1;
    waited = true;
  }
}

uint32_t NfsReadChannel::SendCalls(const std::string& handle, const std::vector<ReadPart>& parts, int timeoutMs) {
  if (cancelled_ || handle.size() > kMaxHandle) return 0;
  if (fd_ < 0) {
    std::string error;
    auto fresh = Connect(port_, &error);
    if (!fresh) return 0;
    std::swap(fd_, fresh->fd_);
    reader_ = MakeReader();
  }
  deadline_ = NowMs() + timeoutMs;
  if (nextXid_ == 0) nextXid_ = 1;
  const uint32_t firstXid = nextXid_;
  nextXid_ += uint32_t(parts.size());
  std::string calls;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t at = calls.size();
    Put32(calls, 0);  // the record mark, once the size is known
    Put32(calls, firstXid + uint32_t(i));
    Put32(calls, 0);  // a call
    Put32(calls, 2);  // of RPC version 2
    Put32(calls, kNfsProgram);
    Put32(calls, kNfsVersion);
    Put32(calls, kRead);
    for (int k = 0; k < 2; ++k) {  // no credentials, no verifier
      Put32(calls, 0);
      Put32(calls, 0);
    }
    Put32(calls, uint32_t(handle.size()));
    calls.append(handle);
    calls.append((4 - handle.size() % 4) % 4, '\0');
    Put32(calls, uint32_t(parts[i].offset >> 32));
    Put32(calls, uint32_t(parts[i].offset));
    Put32(calls, parts[i].count);
    const uint32_t mark = htonl(0x80000000u | uint32_t(calls.size() - at - 4));
    std::memcpy(calls.data() + at, &mark, 4);
  }
  if (!Send(calls)) {
    Drop();
    return 0;
  }
  return firstXid;
}

bool NfsReadChannel::ReadAll(const std::string& handle, std::vector<ReadPart>& parts, int timeoutMs) {
  for (auto& part : parts) part.error = EIO;
  const uint32_t firstXid = SendCalls(handle, parts, timeoutMs);
  if (firstXid == 0) return false;
  if (!ReadReplies(reader_, firstXid, parts)) {
    // The stream may stand anywhere in a record: a new connection for the next
    // batch.
    Drop();
    return false;
  }
  return true;
}

}  // namespace platform::nfsmount
