// The connections KFS keeps beside the library's transports, and READ: answered by hand,
// on the reader threads while they run, the reply sent from the buffer the file was read
// into.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "rdc/nfs/NfsProcsInternal.h"

namespace kfs {
namespace {

// Buffers of a READ's largest answer, handed out again once their answer has gone: a
// fresh megabyte for every READ costs the pages' faults and clearing each time.
class ReadBuffers {
 public:
  static char* Take() {
    ReadBuffers& b = Of();
    {
      std::lock_guard lock(b.mutex_);
      if (!b.free_.empty()) {
        char* buffer = b.free_.back();
        b.free_.pop_back();
        return buffer;
      }
    }
    return new char[kMaxRead];
  }
  static void Give(char* buffer) {
    ReadBuffers& b = Of();
    {
      std::lock_guard lock(b.mutex_);
      if (b.free_.size() < kKept) {
        b.free_.push_back(buffer);
        return;
      }
    }
    delete[] buffer;
  }

 private:
  static constexpr size_t kKept = 32;  // enough for every reader and connection's last answer
  static ReadBuffers& Of() {
    static auto* buffers = new ReadBuffers;  // lives until exit, as the readers may
    return *buffers;
  }
  std::mutex mutex_;
  std::vector<char*> free_;
};

struct GiveBack {
  void operator()(char* buffer) const { ReadBuffers::Give(buffer); }
};

// A successful READ's bytes: the buffer its reply is sent from, and the connection's last
// answer, given again for a repeat of the same call (a client that sent it again before
// the answer came).
struct ReadData {
  uint64_t fileid = 0;
  uint64_t offset = 0;
  uint32_t count = 0;  // as asked
  bool eof = false;
  size_t size = 0;
  std::unique_ptr<char[], GiveBack> bytes;  // kMaxRead bytes, filled by the read callback
};

using XpOps = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;

// What KFS keeps beside the library's transport of a connection: from the connection's
// first request until the library destroys the transport, and for as long after as a
// reader still answers one of its calls.
struct Connection {
  SVCXPRT* xprt = nullptr;  // dispatching thread; null once the library destroyed it
  const XpOps* libraryOps = nullptr;
  XpOps ops{};  // the library's, with receive, reply and destroy wrapped
  // A duplicate of the transport's descriptor for the readers' replies: it stays open (and
  // the number is not reused) until the last reader is done, whenever the library closes
  // its own.
  int fd = -1;
  // Dispatching thread: the id of the call being dispatched. Unknown for the first call,
  // which the library received before the connection was taken in.
  uint32_t xid = 0;
  bool xidKnown = false;
  std::mutex sendMutex;  // one reply record at a time, whichever thread sends it
  std::mutex lastMutex;
  std::shared_ptr<const ReadData> last;  // guarded by lastMutex

  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

// Set on the reader threads: the connection table and the library's transports belong to
// the dispatching thread, and debug builds check that readers never touch them.
thread_local bool t_reader = false;

// Dispatching thread only (the server thread, or whoever serves a connection by hand).
std::unordered_map<SVCXPRT*, std::shared_ptr<Connection>>& Connections() {
  static auto* connections = new std::unordered_map<SVCXPRT*, std::shared_ptr<Connection>>;
  return *connections;
}

const std::shared_ptr<Connection>& Shared(SVCXPRT* xprt) {
  assert(!t_reader);
  auto it = Connections().find(xprt);
  assert(it != Connections().end());
  return it->second;
}

Connection& Of(SVCXPRT* xprt) { return *Shared(xprt); }

// Notes each call's id, which the replies sent by hand need.
bool_t WrappedRecv(SVCXPRT* xprt, rpc_msg* msg) {
  Connection& c = Of(xprt);
  const bool_t ok = c.libraryOps->xp_recv(xprt, msg);
  if (ok) {
    c.xid = msg->rm_xid;
    c.xidKnown = true;
  }
  return ok;
}

// Every reply the library sends (results, errors, refusals) waits for one a reader is
// writing, so that no two records of a connection interleave.
bool_t WrappedReply(SVCXPRT* xprt, rpc_msg* msg) {
  Connection& c = Of(xprt);
  std::lock_guard lock(c.sendMutex);
  return c.libraryOps->xp_reply(xprt, msg);
}

void WrappedDestroy(SVCXPRT* xprt) {
  assert(!t_reader);
  auto it = Connections().find(xprt);
  assert(it != Connections().end());
  std::shared_ptr<Connection> c = std::move(it->second);
  Connections().erase(it);
  xprt->xp_ops = c->libraryOps;
  c->xprt = nullptr;
  c->libraryOps->xp_destroy(xprt);
}

// ---- READ ----


struct ReadAnswer {
  nfsstat3 status = NFS3ERR_IO;
  std::shared_ptr<const ReadData> data;  // on success
};

// Reads a file's bytes for a READ call into a buffer of their own, at most `limit`; the
// connection (when given) answers a repeat of its last call from that call's answer. Any
// thread; the caller calls LeaveCallbacks after.
ReadAnswer ReadFile(Connection* c, const nfs_fh3& handle, uint64_t offset, uint32_t asked, uint32_t limit) {
  ReadAnswer answer;
  Object o;
  answer.status = Resolve(handle, &o);
  if (answer.status != NFS3_OK) return answer;
  if (c) {
    std::lock_guard lock(c->lastMutex);
    const auto& last = c->last;
    if (last && last->fileid == o.fileid && last->offset == offset && last->count == asked) {
      answer.data = last;
      return answer;
    }
  }
  const std::initializer_list<nfsstat3> allowed = {NFS3ERR_IO, NFS3ERR_NXIO, NFS3ERR_ACCES, NFS3ERR_INVAL,
                                                   NFS3ERR_STALE, NFS3ERR_BADHANDLE};
  // Reads stop at the listed size: the remote side is never asked past the end, and a
  // folder is never fetched.
  fattr3 attr;
  nfsstat3 status = AttrOf(o, o.path, &attr);
  if (status != NFS3_OK) {
    answer.status = Accept(status == NFS3ERR_NOENT ? NFS3ERR_STALE : status, allowed);
    return answer;
  }
  if (attr.type != NF3REG) {
    answer.status = NFS3ERR_INVAL;
    return answer;
  }
  uint64_t count = std::min<uint64_t>(asked, limit);
  if (offset >= attr.size) count = 0;
  else count = std::min<uint64_t>(count, attr.size - offset);
  auto data = std::make_shared<ReadData>();
  data->bytes.reset(ReadBuffers::Take());
  int64_t got = 0;
  if (count > 0) {
    int error = 0;
    got = o.fs.read(o.path.c_str(), data->bytes.get(), offset, count, &error, o.fs.context);
    if (got < 0 || static_cast<uint64_t>(got) > count) {
      answer.status = Accept(Reduce(error, NFS3ERR_IO), allowed);
      return answer;
    }
  }
  data->fileid = o.fileid;
  data->offset = offset;
  data->count = asked;
  data->size = static_cast<size_t>(got);
  // The end only where the listed size is reached: bytes that stop short of it, none at all
  // included, are the remote side failing part-way, not the file's end.
  data->eof = offset + static_cast<uint64_t>(got) >= attr.size;
  if (c) {
    std::lock_guard lock(c->lastMutex);
    c->last = data;
  }
  answer.data = std::move(data);
  answer.status = NFS3_OK;
  return answer;
}

// The result record of an answer; it points into the answer's bytes.
READ3res ResultOf(const ReadAnswer& answer) {
  READ3res res;
  std::memset(&res, 0, sizeof res);
  res.status = answer.status;
  if (answer.status != NFS3_OK) return res;
  auto& ok = res.READ3res_u.resok;
  ok.count = static_cast<count3>(answer.data->size);
  ok.eof = answer.data->eof;
  ok.data.data_len = ok.count;
  ok.data.data_val = answer.data->bytes.get();
  return res;
}

// Room for a READ reply's record mark, reply header (a verifier of up to 400 bytes) and
// result up to its data.
constexpr size_t kReadHead = 4 + 24 + MAX_AUTH_BYTES + 4 + 4 + 4 + 84 + 12;

// Encodes what goes before a READ reply's data: the record mark, the accepted reply to
// call `xid` with the verifier `verf`, and the result up to its data's length. The data
// and its padding to four bytes follow. The bytes written, or 0.
size_t EncodeReadHead(uint32_t xid, const opaque_auth& verf, const READ3res& res, char* out) {
  XDR xdr;
  xdrmem_create(&xdr, out + 4, kReadHead - 4, XDR_ENCODE);
  rpc_msg msg;
  std::memset(&msg, 0, sizeof msg);
  msg.rm_xid = xid;
  msg.rm_direction = REPLY;
  msg.rm_reply.rp_stat = MSG_ACCEPTED;
  msg.acpted_rply.ar_verf = verf;
  msg.acpted_rply.ar_stat = SUCCESS;
  msg.acpted_rply.ar_results.proc = XdrNothing;
  msg.acpted_rply.ar_results.where = nullptr;
  // Encoded with no data, whose length then becomes the real one.
  READ3res head = res;
  const uint32_t length = res.status == NFS3_OK ? res.READ3res_u.resok.data.data_len : 0;
  if (res.status == NFS3_OK) head.READ3res_u.resok.data.data_len = 0;
  const bool encoded = xdr_replymsg(&xdr, &msg) && xdr_READ3res(&xdr, &head);
  const size_t size = encoded ? xdr_getpos(&xdr) : 0;
  xdr_destroy(&xdr);
  if (!encoded) return 0;
  if (res.status == NFS3_OK) {
    const uint32_t wire = htonl(length);
    std::memcpy(out + 4 + size - 4, &wire, 4);
  }
  const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(size + ((length + 3) & ~3u)));
  std::memcpy(out, &mark, 4);
  return size + 4;
}

// Longest a reply may wait for room in the connection's send buffer before the
// connection is given up (as the library gives up its own).
constexpr int kSendWaitMs = 5000;

// Writes one whole record on the connection's own descriptor under its send lock; false
// (and the connection shut, so the library drops it) when it cannot.
bool SendRecord(Connection& c, iovec* iov, int count) {
  std::lock_guard lock(c.sendMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  while (count > 0) {
    const ssize_t n = writev(c.fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || left.count() <= 0) break;
      pollfd p{c.fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  if (count == 0) return true;
  shutdown(c.fd, SHUT_RDWR);
  return false;
}

// A READ call taken off its transport, to be answered by hand.
struct ReadJob {
  std::shared_ptr<Connection> connection;
  uint32_t xid = 0;
  opaque_auth verf{};
  char verfBody[MAX_AUTH_BYTES] = {};
  std::string handle;
  uint64_t offset = 0;
  uint32_t count = 0;
};

// Reads and sends the answer to a READ call; on a reader or the dispatching thread.
void AnswerRead(ReadJob& job) {
  nfs_fh3 handle;
  handle.data.data_len = static_cast<u_int>(job.handle.size());
  handle.data.data_val = job.handle.data();
  const ReadAnswer answer = ReadFile(job.connection.get(), handle, job.offset, job.count, kMaxRead);
  LeaveCallbacks();
  const READ3res res = ResultOf(answer);
  char head[kReadHead];
  opaque_auth verf = job.verf;
  verf.oa_base = job.verfBody;
  const size_t headSize = EncodeReadHead(job.xid, verf, res, head);
  if (headSize == 0) {
    shutdown(job.connection->fd, SHUT_RDWR);
    return;
  }
  static const char zeros[4] = {};
  iovec iov[3];
  int count = 0;
  iov[count++] = {head, headSize};
  if (res.status == NFS3_OK && answer.data->size > 0) {
    iov[count++] = {answer.data->bytes.get(), answer.data->size};
    if (const size_t pad = (4 - answer.data->size % 4) % 4) iov[count++] = {const_cast<char*>(zeros), pad};
  }
  SendRecord(*job.connection, iov, count);
}

// ---- readers ----

struct Readers {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<ReadJob> jobs;
  bool running = false;
  std::vector<std::thread> threads;  // owned here: joined by StopReaders
};

Readers& readers() {
  static auto* r = new Readers;  // lives until exit, as the server thread does
  return *r;
}

// A reader thread: answers queued READs until StopReaders.
void ReaderLoop() {
  pthread_setname_np(pthread_self(), "kfs-reader");
  t_reader = true;
  Readers& r = readers();
  for (;;) {
    ReadJob job;
    {
      std::unique_lock lock(r.mutex);
      r.wake.wait(lock, [&] { return !r.running || !r.jobs.empty(); });
      if (!r.running) return;
      job = std::move(r.jobs.front());
      r.jobs.pop_front();
    }
    AnswerRead(job);
  }
}

// READs waiting for a reader, at most. Past it the dispatching thread answers the call
// itself and reads no further request meanwhile, so a client that sends READs faster than
// they are answered is slowed down, not queued without end.
constexpr size_t kMaxQueuedReads = 64;

// Queues a READ for the readers; false (the job untouched) when none runs or the queue is
// full.
bool SubmitRead(ReadJob& job) {
  Readers& r = readers();
  {
    std::lock_guard lock(r.mutex);
    if (!r.running || r.jobs.size() >= kMaxQueuedReads) return false;
    r.jobs.push_back(std::move(job));
  }
  r.wake.notify_one();
  return true;
}

}  // namespace

void Adopt(SVCXPRT* xprt) {
  assert(!t_reader);
  auto& connections = Connections();
  if (connections.count(xprt)) return;
  auto c = std::make_shared<Connection>();
  c->xprt = xprt;
  c->libraryOps = xprt->xp_ops;
  c->ops = *xprt->xp_ops;
  c->ops.xp_recv = WrappedRecv;
  c->ops.xp_reply = WrappedReply;
  c->ops.xp_destroy = WrappedDestroy;
  // dup, not fcntl's copy: race checkers follow dup's copy as the same socket (a reply
  // written on it orders what the reader did before with what the peer does after it),
  // but not fcntl's. Close-on-exec right after.
  c->fd = dup(xprt->xp_fd);
  if (c->fd >= 0) fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  xprt->xp_ops = &c->ops;
  connections.emplace(xprt, std::move(c));
}

void DispatchRead(SVCXPRT* xprt) {
  const std::shared_ptr<Connection> shared = Shared(xprt);
  Connection& c = *shared;
  READ3args args;
  std::memset(&args, 0, sizeof args);
  if (!svc_getargs(xprt, (xdrproc_t)xdr_READ3args, reinterpret_cast<caddr_t>(&args))) {
    svcerr_decode(xprt);
    FreeArgs(xprt, (xdrproc_t)xdr_READ3args, &args);
    return;
  }
  ReadJob job;
  job.connection = shared;
  job.xid = c.xid;
  job.verf = xprt->xp_verf;
  job.verf.oa_length = std::min<u_int>(job.verf.oa_length, MAX_AUTH_BYTES);
  if (job.verf.oa_length > 0) std::memcpy(job.verfBody, xprt->xp_verf.oa_base, job.verf.oa_length);
  job.handle.assign(args.file.data.data_val ? args.file.data.data_val : "", args.file.data.data_len);
  job.offset = args.offset;
  job.count = args.count;
  if (!FreeArgs(xprt, (xdrproc_t)xdr_READ3args, &args)) return;
  if (c.xidKnown && c.fd >= 0) {
    if (!SubmitRead(job)) AnswerRead(job);
    return;
  }
  nfs_fh3 handle;
  handle.data.data_len = static_cast<u_int>(job.handle.size());
  handle.data.data_val = job.handle.data();
  // The library encodes no more than its data bound: a larger ask is answered short (the
  // client asks again for the rest), and a repeat of it is not answered from this answer.
  const uint32_t asked = std::min(job.count, kMaxTransfer);
  const ReadAnswer answer = ReadFile(&c, handle, job.offset, asked, kMaxTransfer);
  LeaveCallbacks();
  READ3res res = ResultOf(answer);
  if (!svc_sendreply(xprt, (xdrproc_t)xdr_READ3res, reinterpret_cast<caddr_t>(&res))) svcerr_systemerr(xprt);
}

void StartReaders(int count) {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  if (r.running) return;
  r.running = true;
  for (int i = 0; i < count; ++i) r.threads.emplace_back(ReaderLoop);
}

void StopReaders() {
  Readers& r = readers();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(r.mutex);
    r.running = false;
    r.jobs.clear();
    threads.swap(r.threads);
  }
  r.wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // a read callback that ends the process: its own thread cannot be joined
    else
      t.join();
  }
}

}  // namespace kfs
