// The NFS version 3 procedures and the MOUNT version 3 program of KFS, and their dispatch.
// Everything here but READ runs on KFS's server thread, one request at a time; results
// live in static storage until the next request. READs are answered on the reader
// threads (see KfsInternal.h), their replies sent by hand from the buffer read into.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "rdc/nfs/KfsInternal.h"

namespace kfs {
namespace {

// ---- errors ----

nfsstat3 Reduce(int error, nfsstat3 fallback) {
  switch (error) {
    case 1: case 2: case 5: case 6: case 13: case 17: case 18: case 19: case 20: case 21: case 22:
    case 27: case 28: case 30: case 31: case 63: case 66: case 69:
      return static_cast<nfsstat3>(error);
    default:
      return fallback;
  }
}

nfsstat3 Accept(nfsstat3 status, std::initializer_list<nfsstat3> allowed) {
  if (status == NFS3_OK) return status;
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end() ? status : NFS3ERR_SERVERFAULT;
}

// ---- attributes ----

uint32_t ModeFromKfs(uint32_t m) {
  uint32_t out = 0;
  for (int cls = 0; cls < 3; ++cls) out |= ((m >> (4 * cls)) & 7u) << (3 * cls);
  return out;
}

uint32_t ModeToKfs(uint32_t m) {
  uint32_t out = 0;
  for (int cls = 0; cls < 3; ++cls) out |= ((m >> (3 * cls)) & 7u) << (4 * cls);
  return out;
}

// getattr of a path; on success the attributes, with the path's file id (assigned now,
// since the object exists).
nfsstat3 AttrOf(const Object& o, const std::string& path, fattr3* out) {
  kfs_attr a{};
  int error = 0;
  std::memset(out, 0, sizeof *out);
  if (!o.fs.getattr(path.c_str(), &a, &error, o.fs.context)) return Reduce(error, NFS3ERR_NOENT);
  out->type = static_cast<ftype3>(a.type <= KFS_FIFO ? a.type + 1 : uint32_t{NF3REG});
  out->mode = ModeFromKfs(a.mode);
  out->nlink = 1;
  // The ids of the process, asked once: a listing answers them for every name.
  static const uid_t uid = getuid();
  static const gid_t gid = getgid();
  out->uid = uid;
  out->gid = gid;
  out->size = a.size;
  out->used = a.used;
  out->fileid = FileIdOf(o.fsid, path);
  out->atime = {static_cast<uint32>(a.atime.sec), static_cast<uint32>(a.atime.nsec)};
  out->mtime = {static_cast<uint32>(a.mtime.sec), static_cast<uint32>(a.mtime.nsec)};
  out->ctime = {static_cast<uint32>(a.ctime.sec), static_cast<uint32>(a.ctime.nsec)};
  return NFS3_OK;
}

void SetAttrFollow(post_op_attr* p, const fattr3& a) {
  p->attributes_follow = TRUE;
  p->post_op_attr_u.attributes = a;
}

// ---- SETATTR's steps, shared with CREATE, MKDIR and SYMLINK ----

// A time_how as the integer the peer sent. Its union has a default arm, so the decoder takes
// any value; only the named ones may be read as the enum.
int TimeHow(const time_how& how) {
  static_assert(sizeof(time_how) == sizeof(int));
  int value;
  std::memcpy(&value, &how, sizeof value);
  return value;
}

bool KnownTimeHow(int how) { return how == DONT_CHANGE || how == SET_TO_SERVER_TIME || how == SET_TO_CLIENT_TIME; }

nfsstat3 ApplySattr(const Object& o, const std::string& path, const sattr3& s) {
  int error = 0;
  void* ctx = o.fs.context;
  const int atimeHow = TimeHow(s.atime.set_it), mtimeHow = TimeHow(s.mtime.set_it);
  // Refused before anything is changed.
  if (!KnownTimeHow(atimeHow) || !KnownTimeHow(mtimeHow)) return NFS3ERR_INVAL;
  if (s.size.set_it && !o.fs.truncate(path.c_str(), s.size.set_size3_u.size, &error, ctx))
    return Reduce(error, NFS3ERR_NOENT);
  if (s.mode.set_it && !o.fs.chmod(path.c_str(), ModeToKfs(s.mode.set_mode3_u.mode), &error, ctx))
    return Reduce(error, NFS3ERR_NOENT);
  if (atimeHow != DONT_CHANGE || mtimeHow != DONT_CHANGE) {
    kfs_time at{}, mt{};
    const kfs_time* pa = nullptr;
    const kfs_time* pm = nullptr;
    if (atimeHow == SET_TO_CLIENT_TIME) {
      at = {s.atime.set_atime_u.atime.seconds, s.atime.set_atime_u.atime.nseconds};
      pa = &at;
    }
    if (mtimeHow == SET_TO_CLIENT_TIME) {
      mt = {s.mtime.set_mtime_u.mtime.seconds, s.mtime.set_mtime_u.mtime.nseconds};
      pm = &mt;
    }
    if (!o.fs.utimes(path.c_str(), pa, pm, &error, ctx)) return Reduce(error, NFS3ERR_NOENT);
  }
  if (s.uid.set_it && s.uid.set_uid3_u.uid != getuid()) return NFS3ERR_NOTSUPP;
  if (s.gid.set_it && s.gid.set_gid3_u.gid != getgid() && s.gid.set_gid3_u.gid != 0) return NFS3ERR_NOTSUPP;
  return NFS3_OK;
}

// ---- static results ----
// Plain arrays or never destroyed: the detached server thread may still serve while the
// process's static objects are destroyed at exit.

char g_handle[NFS3_FHSIZE];
char g_pathBuffer[kMaxPath];
// A listing's entries: allocated once, and only the pages a reply fills are ever touched.
entry3* const g_entries = new entry3[kMaxDirEntries];
entryplus3* const g_plusEntries = new entryplus3[kMaxDirEntries];
char (*const g_handles)[NFS3_FHSIZE] = new char[kMaxDirEntries][NFS3_FHSIZE];
char (*const g_names)[kMaxName + 1] = new char[kMaxDirEntries][kMaxName + 1];

// ---- connections ----

// Buffers of a READ's largest answer, handed out again once their answer has gone: a
// fresh quarter megabyte for every READ costs the pages' faults and clearing each time.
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
    return new char[kMaxTransfer];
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
  std::unique_ptr<char[], GiveBack> bytes;  // kMaxTransfer bytes, filled by the read callback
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

Connection& Of(SVCXPRT* xprt) {
  assert(!t_reader);
  auto it = Connections().find(xprt);
  assert(it != Connections().end());
  return *it->second;
}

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

// The connection of a transport, taken in at its first request.
Connection& Adopt(SVCXPRT* xprt) {
  assert(!t_reader);
  auto& connections = Connections();
  auto it = connections.find(xprt);
  if (it != connections.end()) return *it->second;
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
  return *connections.emplace(xprt, std::move(c)).first->second;
}

// ---- procedures ----

void* Null(void*, svc_req*) {
  static char nothing;
  return &nothing;
}

void* GetAttr(void* a, svc_req*) {
  static GETATTR3res res;
  auto* args = static_cast<GETATTR3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->object, &o);
  if (res.status == NFS3_OK) res.status = AttrOf(o, o.path, &res.GETATTR3res_u.resok.obj_attributes);
  return &res;
}

void* SetAttr(void* a, svc_req*) {
  static SETATTR3res res;
  auto* args = static_cast<SETATTR3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->object, &o);
  if (res.status != NFS3_OK) return &res;
  if (args->guard.check) {
    fattr3 attr;
    AttrOf(o, o.path, &attr);
    const nfstime3& want = args->guard.sattrguard3_u.obj_ctime;
    if (attr.ctime.seconds != want.seconds || attr.ctime.nseconds != want.nseconds) {
      res.status = NFS3ERR_NOT_SYNC;
      return &res;
    }
  }
  res.status = ApplySattr(o, o.path, args->new_attributes);
  return &res;
}

void* Lookup(void* a, svc_req*) {
  static LOOKUP3res res;
  auto* args = static_cast<LOOKUP3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  std::string path;
  res.status = Resolve(args->what.dir, &o);
  if (res.status == NFS3_OK) res.status = ChildPath(o.path, args->what.name, &path);
  if (res.status != NFS3_OK) return &res;
  fattr3 attr;
  // Only objects that exist get a file id, so clients cannot grow the registry.
  res.status = Accept(AttrOf(o, path, &attr), {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_NAMETOOLONG,
                                              NFS3ERR_STALE, NFS3ERR_BADHANDLE});
  if (res.status != NFS3_OK) return &res;
  MakeHandle(o.fsid, attr.fileid, g_handle, &res.LOOKUP3res_u.resok.object);
  SetAttrFollow(&res.LOOKUP3res_u.resok.obj_attributes, attr);
  return &res;
}

void* Access(void* a, svc_req*) {
  static ACCESS3res res;
  auto* args = static_cast<ACCESS3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  fattr3 attr{};
  if (Resolve(args->object, &o) == NFS3_OK) AttrOf(o, o.path, &attr);
  bool owner = attr.uid == getuid(), group = attr.gid == getgid();
  auto allowed = [&](uint32_t bit) {  // bit: 4 read, 2 write, 1 execute
    return ((attr.mode & (bit << 6)) && owner) || ((attr.mode & (bit << 3)) && group) || (attr.mode & bit);
  };
  uint32_t access = 0;
  if (allowed(4)) access |= ACCESS3_READ;
  if (allowed(2)) access |= ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE;
  if (allowed(1)) access |= ACCESS3_LOOKUP | ACCESS3_EXECUTE;
  res.status = NFS3_OK;
  res.ACCESS3res_u.resok.access = access;
  return &res;
}

void* ReadLink(void* a, svc_req*) {
  static READLINK3res res;
  auto* args = static_cast<READLINK3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->symlink, &o);
  if (res.status != NFS3_OK) return &res;
  char* text = nullptr;
  int error = 0;
  bool ok = o.fs.readlink(o.path.c_str(), &text, &error, o.fs.context);
  if (ok && text) {
    std::snprintf(g_pathBuffer, sizeof g_pathBuffer, "%s", text);
    res.READLINK3res_u.resok.data = g_pathBuffer;
  } else {
    res.status = Accept(Reduce(error, NFS3ERR_INVAL), {NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_INVAL, NFS3ERR_STALE,
                                                      NFS3ERR_BADHANDLE, NFS3ERR_NOTSUPP});
  }
  std::free(text);
  return &res;
}

// ---- READ ----

bool_t XdrNothing(XDR*, ...);

struct ReadAnswer {
  nfsstat3 status = NFS3ERR_IO;
  std::shared_ptr<const ReadData> data;  // on success
};

// Reads a file's bytes for a READ call into a buffer of their own; the connection (when
// given) answers a repeat of its last call from that call's answer. Any thread; the
// caller calls LeaveCallbacks after.
ReadAnswer ReadFile(Connection* c, const nfs_fh3& handle, uint64_t offset, uint32_t asked) {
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
  uint64_t count = std::min<uint64_t>(asked, kMaxTransfer);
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
  data->eof = got == 0 || offset + static_cast<uint64_t>(got) >= attr.size;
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
  const ReadAnswer answer = ReadFile(job.connection.get(), handle, job.offset, job.count);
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

// Queues a READ for the readers; false (the job untouched) when none runs.
bool SubmitRead(ReadJob& job) {
  Readers& r = readers();
  {
    std::lock_guard lock(r.mutex);
    if (!r.running) return false;
    r.jobs.push_back(std::move(job));
  }
  r.wake.notify_one();
  return true;
}

void* Write(void* a, svc_req*) {
  static WRITE3res res;
  auto* args = static_cast<WRITE3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->file, &o);
  if (res.status != NFS3_OK) return &res;
  uint64_t count = std::min<uint64_t>({args->count, kMaxTransfer, args->data.data_len});
  int error = 0;
  int64_t written = o.fs.write(o.path.c_str(), args->data.data_val, args->offset, count, &error, o.fs.context);
  if (written < 0) {
    res.status = Accept(Reduce(error, NFS3ERR_IO), {NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_INVAL, NFS3ERR_FBIG,
                                                    NFS3ERR_NOSPC, NFS3ERR_ROFS, NFS3ERR_DQUOT, NFS3ERR_STALE,
                                                    NFS3ERR_BADHANDLE});
    return &res;
  }
  res.WRITE3res_u.resok.count = static_cast<count3>(std::min<uint64_t>(written, count));
  res.WRITE3res_u.resok.committed = FILE_SYNC;
  return &res;
}

const std::initializer_list<nfsstat3> kCreateAllowed = {
    NFS3ERR_IO,    NFS3ERR_ACCES, NFS3ERR_EXIST, NFS3ERR_NOTDIR,    NFS3ERR_NOSPC,   NFS3ERR_ROFS,
    NFS3ERR_NAMETOOLONG, NFS3ERR_DQUOT, NFS3ERR_STALE, NFS3ERR_BADHANDLE, NFS3ERR_NOTSUPP};

enum class Kind { File, Dir, Link };

// CREATE, MKDIR and SYMLINK: make the object, apply the attributes, undo on failure.
template <typename Res>
void MakeObject(Res* res, const diropargs3& where, Kind kind, const sattr3* attrs, const char* target,
                bool guarded) {
  Object o;
  std::string path;
  res->status = Resolve(where.dir, &o);
  if (res->status == NFS3_OK) res->status = ChildPath(o.path, where.name, &path);
  if (res->status != NFS3_OK) return;
  fattr3 attr;
  if (guarded && AttrOf(o, path, &attr) == NFS3_OK) {
    res->status = NFS3ERR_EXIST;
    return;
  }
  int error = 0;
  void* ctx = o.fs.context;
  bool made = kind == Kind::File  ? o.fs.create(path.c_str(), &error, ctx)
              : kind == Kind::Dir ? o.fs.mkdir(path.c_str(), &error, ctx)
                                  : o.fs.symlink(path.c_str(), target, &error, ctx);
  if (!made) {
    res->status = Accept(Reduce(error, NFS3ERR_IO), kCreateAllowed);
    return;
  }
  nfsstat3 status = attrs ? Accept(ApplySattr(o, path, *attrs), kCreateAllowed) : NFS3_OK;
  if (status != NFS3_OK) {
    if (kind == Kind::File) o.fs.remove(path.c_str(), &error, ctx);
    if (kind == Kind::Dir) o.fs.rmdir(path.c_str(), &error, ctx);
    res->status = status;
    return;
  }
  auto& ok = res->resok();
  if (AttrOf(o, path, &attr) == NFS3_OK) {
    ok.obj.handle_follows = TRUE;
    MakeHandle(o.fsid, attr.fileid, g_handle, &ok.obj.post_op_fh3_u.handle);
    SetAttrFollow(&ok.obj_attributes, attr);
  }
}

// Adapters giving the three results one shape for MakeObject.
struct CreateRes : CREATE3res {
  CREATE3resok& resok() { return CREATE3res_u.resok; }
};
struct MkdirRes : MKDIR3res {
  MKDIR3resok& resok() { return MKDIR3res_u.resok; }
};
struct SymlinkRes : SYMLINK3res {
  SYMLINK3resok& resok() { return SYMLINK3res_u.resok; }
};

void* Create(void* a, svc_req*) {
  static CreateRes res;
  auto* args = static_cast<CREATE3args*>(a);
  std::memset(static_cast<CREATE3res*>(&res), 0, sizeof(CREATE3res));
  if (args->how.mode == EXCLUSIVE) {
    res.status = NFS3ERR_NOTSUPP;
    return &res;
  }
  MakeObject(&res, args->where, Kind::File, &args->how.createhow3_u.obj_attributes, nullptr,
             args->how.mode == GUARDED);
  return static_cast<CREATE3res*>(&res);
}

void* Mkdir(void* a, svc_req*) {
  static MkdirRes res;
  auto* args = static_cast<MKDIR3args*>(a);
  std::memset(static_cast<MKDIR3res*>(&res), 0, sizeof(MKDIR3res));
  MakeObject(&res, args->where, Kind::Dir, &args->attributes, nullptr, false);
  return static_cast<MKDIR3res*>(&res);
}

void* Symlink(void* a, svc_req*) {
  static SymlinkRes res;
  auto* args = static_cast<SYMLINK3args*>(a);
  std::memset(static_cast<SYMLINK3res*>(&res), 0, sizeof(SYMLINK3res));
  const char* target = args->symlink.symlink_data ? args->symlink.symlink_data : "";
  MakeObject(&res, args->where, Kind::Link, &args->symlink.symlink_attributes, target, false);
  return static_cast<SYMLINK3res*>(&res);
}

template <typename Res>
void* NotSupported(void*, svc_req*) {
  static Res res;
  std::memset(&res, 0, sizeof res);
  res.status = NFS3ERR_NOTSUPP;
  return &res;
}

template <typename Res, typename Args>
void* RemoveLike(void* a, bool dir) {
  static Res res;
  auto* args = static_cast<Args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  std::string path;
  res.status = Resolve(args->object.dir, &o);
  if (res.status == NFS3_OK) res.status = ChildPath(o.path, args->object.name, &path);
  if (res.status != NFS3_OK) return &res;
  int error = 0;
  bool ok = dir ? o.fs.rmdir(path.c_str(), &error, o.fs.context) : o.fs.remove(path.c_str(), &error, o.fs.context);
  if (ok) return &res;
  if (dir)
    res.status = Accept(Reduce(error, NFS3ERR_IO),
                        {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_EXIST, NFS3ERR_NOTDIR, NFS3ERR_INVAL,
                         NFS3ERR_ROFS, NFS3ERR_NAMETOOLONG, NFS3ERR_NOTEMPTY, NFS3ERR_STALE, NFS3ERR_BADHANDLE,
                         NFS3ERR_NOTSUPP});
  else
    res.status = Accept(Reduce(error, NFS3ERR_IO),
                        {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_NOTDIR, NFS3ERR_ROFS,
                         NFS3ERR_NAMETOOLONG, NFS3ERR_STALE, NFS3ERR_BADHANDLE, NFS3ERR_NOTSUPP});
  return &res;
}

void* Remove(void* a, svc_req*) { return RemoveLike<REMOVE3res, REMOVE3args>(a, false); }
void* Rmdir(void* a, svc_req*) { return RemoveLike<RMDIR3res, RMDIR3args>(a, true); }

void* Rename(void* a, svc_req*) {
  static RENAME3res res;
  auto* args = static_cast<RENAME3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object from, to;
  std::string fromPath, toPath;
  res.status = Resolve(args->from.dir, &from);
  if (res.status == NFS3_OK) res.status = Resolve(args->to.dir, &to);
  if (res.status == NFS3_OK && from.fsid != to.fsid) res.status = NFS3ERR_BADHANDLE;
  if (res.status == NFS3_OK) res.status = ChildPath(from.path, args->from.name, &fromPath);
  if (res.status == NFS3_OK) res.status = ChildPath(to.path, args->to.name, &toPath);
  if (res.status != NFS3_OK) return &res;
  int error = 0;
  if (!from.fs.rename(fromPath.c_str(), toPath.c_str(), &error, from.fs.context)) {
    res.status = Accept(Reduce(error, NFS3ERR_IO),
                        {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_EXIST, NFS3ERR_XDEV, NFS3ERR_NOTDIR,
                         NFS3ERR_ISDIR, NFS3ERR_INVAL, NFS3ERR_NOSPC, NFS3ERR_ROFS, NFS3ERR_MLINK,
                         NFS3ERR_NAMETOOLONG, NFS3ERR_NOTEMPTY, NFS3ERR_DQUOT, NFS3ERR_STALE, NFS3ERR_BADHANDLE,
                         NFS3ERR_NOTSUPP});
    return &res;
  }
  SwapFileIds(from.fsid, fromPath, toPath);
  return &res;
}

// Bytes of a READDIR reply: its fixed part, and each entry's. A READDIRPLUS entry adds
// its attributes and handle, and its reply the folder's attributes.
constexpr uint64_t kReaddirFixed = 4 + 4 + NFS3_COOKIEVERFSIZE + 4 + 4;
constexpr uint64_t kFattrSize = 84;
uint64_t EntrySize(size_t nameLength) { return 4 + 8 + 4 + ((nameLength + 3) & ~size_t{3}) + 8; }
uint64_t PlusExtra(size_t handleLength) { return 4 + kFattrSize + 4 + 4 + ((handleLength + 3) & ~size_t{3}); }

// What READDIR and READDIRPLUS share: the folder resolved, the client's cookie verifier
// checked and the folder's given, its names listed from the client's cookie. Each usable
// name goes to add(position, name, length, path), which answers false once the reply is
// full. Sets the reply's eof; the entries added, or the error.
// The names of the folder listed last, kept for the replies that go on with its listing
// (a folder of thousands comes in several): a listing from its start asks the file system
// again. Its folder's file id is never given to another object, of this file system or a
// later one. Server thread only.
struct LastListing {
  int fsid = -1;
  uint64_t fileid = 0;
  char verifier[NFS3_COOKIEVERFSIZE] = {};
  kfs_name_list* names = nullptr;
};
LastListing& lastListing() {
  static auto* last = new LastListing;
  return *last;
}

template <typename Add>
nfsstat3 ListFolder(const nfs_fh3& dir, uint64_t cookie, const char* clientVerifier, Object* o,
                    char* verifierOut, bool_t* eof, Add add) {
  nfsstat3 status = Resolve(dir, o);
  if (status != NFS3_OK) return status;
  fattr3 attr{};
  AttrOf(*o, o->path, &attr);
  char verifier[NFS3_COOKIEVERFSIZE] = {};
  std::snprintf(verifier, sizeof verifier, "%x", attr.mtime.seconds);
  static const char empty[NFS3_COOKIEVERFSIZE] = {};
  bool fresh = cookie == 0 && std::memcmp(clientVerifier, empty, sizeof empty) == 0;
  if (!fresh && std::memcmp(clientVerifier, verifier, sizeof verifier) != 0) return NFS3ERR_BAD_COOKIE;
  std::memcpy(verifierOut, verifier, sizeof verifier);
  LastListing& last = lastListing();
  const bool goesOn = cookie != 0 && last.names && last.fsid == o->fsid && last.fileid == o->fileid &&
                      std::memcmp(last.verifier, verifier, sizeof verifier) == 0;
  if (!goesOn) {
    kfs_name_list_free(last.names);
    last.names = nullptr;
    kfs_name_list* fresh = kfs_name_list_create();
    int error = 0;
    if (!fresh || !o->fs.readdir(o->path.c_str(), fresh, &error, o->fs.context)) {
      kfs_name_list_free(fresh);
      return Accept(Reduce(error, NFS3ERR_NOTDIR), {NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_NOTDIR, NFS3ERR_STALE,
                                                    NFS3ERR_BADHANDLE, NFS3ERR_BAD_COOKIE, NFS3ERR_NOTSUPP,
                                                    NFS3ERR_TOOSMALL});
    }
    last.fsid = o->fsid;
    last.fileid = o->fileid;
    std::memcpy(last.verifier, verifier, sizeof verifier);
    last.names = fresh;
  }
  const kfs_name_list* names = last.names;
  uint32_t filled = 0;
  uint64_t position = cookie;
  for (; position < names->count && filled < kMaxDirEntries; ++position) {
    const char* name = names->names[position];
    size_t length = std::strlen(name);
    filename3 fn{static_cast<u_int>(length), const_cast<char*>(name)};
    std::string path;
    if (length > kMaxName || ChildPath(o->path, fn, &path) != NFS3_OK) continue;
    if (!add(filled, position, name, length, path)) break;
    ++filled;
  }
  bool more = position < names->count;
  if (filled == 0 && more) return NFS3ERR_TOOSMALL;
  *eof = !more;
  return NFS3_OK;
}

// Links entry `index` of a static entry array after the previous one.
template <typename Entry>
void Link(Entry* entries, uint32_t index, Entry** head) {
  entries[index].nextentry = nullptr;
  if (index > 0) entries[index - 1].nextentry = &entries[index];
  else *head = &entries[0];
}

void* ReadDir(void* a, svc_req*) {
  static READDIR3res res;
  auto* args = static_cast<READDIR3args*>(a);
  std::memset(&res, 0, sizeof res);
  auto& ok = res.READDIR3res_u.resok;
  Object o;
  // Entries from the cookie's position, as many as fit the client's byte count.
  uint64_t bytes = kReaddirFixed;
  res.status = ListFolder(args->dir, args->cookie, args->cookieverf, &o, ok.cookieverf, &ok.reply.eof,
                          [&](uint32_t i, uint64_t position, const char* name, size_t length, const std::string& path) {
                            if (bytes + EntrySize(length) > args->count) return false;
                            bytes += EntrySize(length);
                            entry3& e = g_entries[i];
                            std::memcpy(g_names[i], name, length + 1);
                            e.fileid = FileIdOf(o.fsid, path);
                            e.name = {static_cast<u_int>(length), g_names[i]};
                            e.cookie = position + 1;
                            Link(g_entries, i, &ok.reply.entries);
                            return true;
                          });
  return &res;
}

// READDIR with each entry's attributes and handle, so a client lists a folder "ls -l"
// style in one round instead of a LOOKUP per name.
void* ReadDirPlus(void* a, svc_req*) {
  static READDIRPLUS3res res;
  auto* args = static_cast<READDIRPLUS3args*>(a);
  std::memset(&res, 0, sizeof res);
  auto& ok = res.READDIRPLUS3res_u.resok;
  Object o;
  uint64_t bytes = kReaddirFixed + 4 + kFattrSize, dirBytes = 0;
  res.status = ListFolder(
      args->dir, args->cookie, args->cookieverf, &o, ok.cookieverf, &ok.reply.eof,
      [&](uint32_t i, uint64_t position, const char* name, size_t length, const std::string& path) {
        fattr3 attr;
        // A name gone since the listing is left out.
        if (AttrOf(o, path, &attr) != NFS3_OK) return true;
        entryplus3& e = g_plusEntries[i];
        std::memset(&e, 0, sizeof e);
        MakeHandle(o.fsid, attr.fileid, g_handles[i], &e.name_handle.post_op_fh3_u.handle);
        const uint64_t size = EntrySize(length) + PlusExtra(e.name_handle.post_op_fh3_u.handle.data.data_len);
        if (bytes + size > args->maxcount || dirBytes + EntrySize(length) > args->dircount) return false;
        bytes += size;
        dirBytes += EntrySize(length);
        std::memcpy(g_names[i], name, length + 1);
        e.fileid = attr.fileid;
        e.name = {static_cast<u_int>(length), g_names[i]};
        e.cookie = position + 1;
        SetAttrFollow(&e.name_attributes, attr);
        e.name_handle.handle_follows = TRUE;
        Link(g_plusEntries, i, &ok.reply.entries);
        return true;
      });
  if (res.status == NFS3_OK) {
    fattr3 attr;
    if (AttrOf(o, o.path, &attr) == NFS3_OK) SetAttrFollow(&ok.dir_attributes, attr);
  }
  return &res;
}

void* FsStat(void* a, svc_req*) {
  static FSSTAT3res res;
  auto* args = static_cast<FSSTAT3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->fsroot, &o);
  if (res.status != NFS3_OK) return &res;
  uint64_t freeBytes = 0, totalBytes = 0;
  int error = 0;
  if (!o.fs.statfs(o.path.c_str(), &freeBytes, &totalBytes, &error, o.fs.context)) {
    res.status = Accept(Reduce(error, NFS3ERR_IO), {NFS3ERR_IO, NFS3ERR_STALE, NFS3ERR_BADHANDLE});
    return &res;
  }
  res.FSSTAT3res_u.resok.tbytes = totalBytes;
  res.FSSTAT3res_u.resok.fbytes = freeBytes;
  res.FSSTAT3res_u.resok.abytes = freeBytes;
  return &res;
}

void* FsInfo(void*, svc_req*) {
  static FSINFO3res res;
  std::memset(&res, 0, sizeof res);
  auto& ok = res.FSINFO3res_u.resok;
  ok.rtmax = ok.rtpref = kMaxTransfer;
  ok.rtmult = 1;
  ok.wtmax = ok.wtpref = kMaxTransfer;
  ok.wtmult = 1;
  ok.dtpref = 2048;
  // The largest size: a smaller one makes clients stop copying a bigger file early.
  ok.maxfilesize = 0x7fffffffffffffffull;
  ok.time_delta = {1, 0};
  ok.properties = FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
  return &res;
}

void* PathConf(void*, svc_req*) {
  static PATHCONF3res res;
  std::memset(&res, 0, sizeof res);
  auto& ok = res.PATHCONF3res_u.resok;
  ok.linkmax = 32767;
  ok.name_max = kMaxName;
  ok.no_trunc = TRUE;
  ok.chown_restricted = FALSE;
  ok.case_insensitive = TRUE;
  ok.case_preserving = TRUE;
  return &res;
}

// ---- dispatch ----

struct Procedure {
  xdrproc_t args;
  xdrproc_t result;
  void* (*run)(void* args, svc_req* request);
  size_t argsSize;
};

// No arguments or no result; of xdrproc_t's own type, where libtirpc's xdr_void has an
// unprototyped one that would need a cast between function types.
bool_t XdrNothing(XDR*, ...) { return TRUE; }

#define KFS_PROC(Args, Res, fn) {(xdrproc_t)xdr_##Args, (xdrproc_t)xdr_##Res, fn, sizeof(Args)}
#define KFS_VOID_PROC(Res, fn) {XdrNothing, (xdrproc_t)xdr_##Res, fn, 0}

const Procedure kNfs[] = {
    {XdrNothing, XdrNothing, Null, 0},
    KFS_PROC(GETATTR3args, GETATTR3res, GetAttr),
    KFS_PROC(SETATTR3args, SETATTR3res, SetAttr),
    KFS_PROC(LOOKUP3args, LOOKUP3res, Lookup),
    KFS_PROC(ACCESS3args, ACCESS3res, Access),
    KFS_PROC(READLINK3args, READLINK3res, ReadLink),
    {(xdrproc_t)xdr_READ3args, (xdrproc_t)xdr_READ3res, nullptr, sizeof(READ3args)},  // see DispatchRead
    KFS_PROC(WRITE3args, WRITE3res, Write),
    KFS_PROC(CREATE3args, CREATE3res, Create),
    KFS_PROC(MKDIR3args, MKDIR3res, Mkdir),
    KFS_PROC(SYMLINK3args, SYMLINK3res, Symlink),
    KFS_PROC(MKNOD3args, MKNOD3res, NotSupported<MKNOD3res>),
    KFS_PROC(REMOVE3args, REMOVE3res, Remove),
    KFS_PROC(RMDIR3args, RMDIR3res, Rmdir),
    KFS_PROC(RENAME3args, RENAME3res, Rename),
    KFS_PROC(LINK3args, LINK3res, NotSupported<LINK3res>),
    KFS_PROC(READDIR3args, READDIR3res, ReadDir),
    KFS_PROC(READDIRPLUS3args, READDIRPLUS3res, ReadDirPlus),
    KFS_PROC(FSSTAT3args, FSSTAT3res, FsStat),
    KFS_PROC(FSINFO3args, FSINFO3res, FsInfo),
    KFS_PROC(PATHCONF3args, PATHCONF3res, PathConf),
    KFS_PROC(COMMIT3args, COMMIT3res, NotSupported<COMMIT3res>),
};

void* MountNull(void*, svc_req*) {
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_null_3_svc");
  return Null(nullptr, nullptr);
}
void* MountMnt(void*, svc_req*) {
  static mountres3 res;
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_mnt_3_svc");
  std::memset(&res, 0, sizeof res);
  res.fhs_status = MNT3ERR_NOTSUPP;
  return &res;
}
void* MountDump(void*, svc_req*) {
  static mountlist res;
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_dump_3_svc");
  res = nullptr;
  return &res;
}
void* MountUmnt(void*, svc_req*) {
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_umnt_3_svc");
  return Null(nullptr, nullptr);
}
void* MountUmntAll(void*, svc_req*) {
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_umntall_3_svc");
  return Null(nullptr, nullptr);
}
void* MountExport(void*, svc_req*) {
  static exports res;
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_export_3_svc");
  res = nullptr;
  return &res;
}

const Procedure kMount[] = {
    {XdrNothing, XdrNothing, MountNull, 0},
    KFS_PROC(dirpath, mountres3, MountMnt),
    KFS_VOID_PROC(mountlist, MountDump),
    {(xdrproc_t)xdr_dirpath, XdrNothing, MountUmnt, sizeof(dirpath)},
    {XdrNothing, XdrNothing, MountUmntAll, 0},
    KFS_VOID_PROC(exports, MountExport),
};

bool FreeArgs(SVCXPRT* xprt, xdrproc_t proc, void* args) {
  if (svc_freeargs(xprt, proc, static_cast<caddr_t>(args))) return true;
  syslog(LOG_ERR, "unable to free arguments");
  // Dropping the connection is enough: the library closes it when it sees the end.
  shutdown(xprt->xp_fd, SHUT_RDWR);
  return false;
}

// READ: the call's arguments taken off the transport and answered by hand, on a reader
// when they run. A connection's first call (whose id the library alone knows) is
// answered through the library.
void DispatchRead(SVCXPRT* xprt, Connection& c) {
  READ3args args;
  std::memset(&args, 0, sizeof args);
  if (!svc_getargs(xprt, (xdrproc_t)xdr_READ3args, reinterpret_cast<caddr_t>(&args))) {
    svcerr_decode(xprt);
    FreeArgs(xprt, (xdrproc_t)xdr_READ3args, &args);
    return;
  }
  ReadJob job;
  job.connection = Connections().at(xprt);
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
  const ReadAnswer answer = ReadFile(&c, handle, job.offset, job.count);
  LeaveCallbacks();
  READ3res res = ResultOf(answer);
  if (!svc_sendreply(xprt, (xdrproc_t)xdr_READ3res, reinterpret_cast<caddr_t>(&res))) svcerr_systemerr(xprt);
}

void Dispatch(const Procedure* table, size_t count, svc_req* request, SVCXPRT* xprt) {
  Connection& c = Adopt(xprt);
  if (table == kNfs && request->rq_proc == NFSPROC3_READ) return DispatchRead(xprt, c);
  if (request->rq_proc >= count) {
    svcerr_noproc(xprt);
    return;
  }
  const Procedure& proc = table[request->rq_proc];
  alignas(std::max_align_t) static unsigned char area[512];
  static_assert(sizeof(WRITE3args) <= sizeof area && sizeof(SETATTR3args) <= sizeof area);
  std::memset(area, 0, sizeof area);
  if (!svc_getargs(xprt, proc.args, reinterpret_cast<caddr_t>(area))) {
    svcerr_decode(xprt);
  } else {
    void* result = proc.run(area, request);
    LeaveCallbacks();
    if (result && !svc_sendreply(xprt, proc.result, static_cast<caddr_t>(result))) svcerr_systemerr(xprt);
  }
  FreeArgs(xprt, proc.args, area);
}

}  // namespace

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

void nfs_program_3(svc_req* request, SVCXPRT* xprt) {
  Dispatch(kNfs, sizeof kNfs / sizeof kNfs[0], request, xprt);
}

void mount_program_3(svc_req* request, SVCXPRT* xprt) {
  Dispatch(kMount, sizeof kMount / sizeof kMount[0], request, xprt);
}

}  // namespace kfs
