// The user-space mount driver: a read-only FUSE 3 file system (low-level interface) whose
// every operation is an NFS version 3 call to the loopback server, so a user without the
// right to mount NFS still gets a volume that is served, byte for byte, by that server.
//
// Each mounted volume owns a FUSE session and a few service threads. Each thread has its
// own NFS connection, and one more for its READs (written and read by hand, so the data
// lands in the reply to the kernel without a copy on the way: spliced from the socket into
// a pipe of the thread's and from there into the reply), and runs its own loop over
// the session's (non-blocking) device descriptor and a stop descriptor, so a slow remote
// read holds up only one thread and a forced unmount can end every loop without signals.
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>
// libnfs.h first: the raw headers need its definitions.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/nfsmount/NfsMount.h"
#include "platform/nfsmount/NfsReadChannel.h"
#include "platform/nfsmount/NfsRpcClient.h"

extern char** environ;

namespace platform::nfsmount {
namespace {

constexpr int kServiceThreads = 4;
// The volumes' FUSE subtype: their type in the mount table is "fuse.vn2fs".
constexpr const char* kSubtype = "vn2fs";
// Longest one NFS call may take before the operation fails with EIO. The server's reads
// wait for the remote side, whose own reads time out well before this.
constexpr int kCallTimeoutMs = 120000;
constexpr uint32_t kReadChunk = 1u << 20;  // the server's READ bound, as large as the kernel's requests
// Bytes asked per READDIRPLUS (about 450 entries of a short name): while the kernel takes in
// one page's entries (making an inode of each), the next page is fetched, and the page after
// it is asked for as soon as that one's reply says where it starts. A page takes about
// as long to fetch as the kernel takes to take it in, so the kernel, asking for more, finds
// the next page there or waits for one small page at most: with larger ones it waited for a
// whole large page each time it had taken the last in (a folder of 10,000 listed faster with
// pages of 64 KiB than of 128 or 512 KiB).
constexpr uint32_t kListCount = 64u << 10;
// The remote list does not change while the volume lives: the kernel may keep names and a
// file's attributes for a day. A folder's attributes are asked again after a second, and
// the kernel drops its cached listing of a folder once the folder's time has moved (names
// added to it since).
constexpr double kEntryTimeout = 86400;
constexpr double kFileAttrTimeout = 86400;
constexpr double kFolderAttrTimeout = 1.0;

double AttrTimeout(const fattr3& a) { return a.type == NF3DIR ? kFolderAttrTimeout : kFileAttrTimeout; }

std::string FindFusermount() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/fusermount3";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs fusermount3 -u (lazily with -z) on a mount point; its exit status, or -1.
int RunFusermountUnmount(const std::string& mountPoint, bool lazy) {
  const std::string program = FindFusermount();
  if (program.empty()) return -1;
  std::vector<std::string> args = {program, "-u", "-q"};
  if (lazy) args.push_back("-z");
  args.push_back("--");
  args.push_back(mountPoint);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last mount on a folder by /proc/self/mountinfo (paths there escape blanks, tabs, new
// lines and backslashes as octal): its device ("major:minor") and file system type; both
// empty when none is.
struct MountEntry {
  std::string device, type;
};
MountEntry LastMount(const std::string& mountPoint) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  MountEntry last;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded.push_back(char(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(point[i]);
      }
    }
    if (decoded != mountPoint) continue;
    // Optional fields up to "-", then the type.
    std::string field, type;
    while (fields >> field && field != "-") {
    }
    fields >> type;
    last = {numbers, type};  // the last one mounted there
  }
  return last;
}

std::string MountedDevice(const std::string& mountPoint) { return LastMount(mountPoint).device; }

bool IsMounted(const std::string& mountPoint) { return !MountedDevice(mountPoint).empty(); }

// Sets the kernel's read-ahead on a mounted volume to kVolumeReadAhead; where this process
// may not, the default stays.
void RaiseReadAhead(const std::string& mountPoint) {
  const std::string device = MountedDevice(mountPoint);
  if (device.empty()) return;
  std::ofstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
  if (setting) setting << kVolumeReadAhead / 1024 << "\n";
}

int ErrnoOf(nfsstat3 status) {
  if (status == NFS3_OK) return 0;
  if (status < 10000) return int(status);  // the version 3 codes below 10000 are errno values
  if (status == NFS3ERR_BADHANDLE) return ESTALE;
  if (status == NFS3ERR_NOTSUPP) return EOPNOTSUPP;
  if (status == NFS3ERR_NAMETOOLONG) return ENAMETOOLONG;
  return EIO;
}

mode_t TypeOf(ftype3 type) {
  switch (type) {
    case NF3DIR: return S_IFDIR;
    case NF3LNK: return S_IFLNK;
    case NF3BLK: return S_IFBLK;
    case NF3CHR: return S_IFCHR;
    case NF3SOCK: return S_IFSOCK;
    case NF3FIFO: return S_IFIFO;
    default: return S_IFREG;
  }
}

struct stat StatOf(const fattr3& a, fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = TypeOf(a.type) | (a.mode & 07777);
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = off_t(std::min<uint64_t>(a.size, uint64_t(LLONG_MAX)));
  st.st_blocks = blkcnt_t(std::min<uint64_t>(a.used / 512, uint64_t(LLONG_MAX)));
  st.st_blksize = kReadChunk;
  st.st_atim = {time_t(a.atime.seconds), long(a.atime.nseconds)};
  st.st_mtim = {time_t(a.mtime.seconds), long(a.mtime.nseconds)};
  st.st_ctim = {time_t(a.ctime.seconds), long(a.ctime.nseconds)};
  return st;
}

nfs_fh3 Fh(std::string& handle) {
  nfs_fh3 fh;
  fh.data.data_len = u_int(handle.size());
  fh.data.data_val = handle.data();
  return fh;
}

// A directory being listed: its listing with each entry's attributes and handle, fetched a
// page at a time from the first read of the open directory (or a read from its start
// again); once the kernel has been answered from the first page, the pages after it are
// fetched one after another until the listing is whole (or the kernel releases the folder).
// Guarded by `mutex`: the kernel reads an open directory one request at a time, but the
// pages after a reply are fetched while the next request may be served on another thread.
struct OpenDir {
  struct Item {
    std::string name;
    uint64_t fileid = 0;
    std::string handle;  // empty when the server gave none
    fattr3 attr{};
    bool haveAttr = false;
  };
  // A read of the kernel's that asked past the entries fetched while the pages after them
  // were being fetched in the background: answered by the thread fetching them as soon as
  // its page is in, so no other thread has to be woken for it (on a busy machine each
  // wake-up may wait for a time slice). The kernel reads an open directory one request at
  // a time: one at most.
  struct Waiting {
    fuse_req_t req = nullptr;
    size_t size = 0;
    size_t from = 0;
    bool plus = false;
  };
  std::mutex mutex;
  std::condition_variable fetched;  // a page came, or its fetch failed
  bool started = false;  // a listing from the start is under way or done
  bool complete = false;  // every page is in items
  bool fetching = false;  // a thread fetches the next page
  bool inBackground = false;  // that thread is FetchRest's, which answers `waiting`
  bool released = false;  // the kernel released the folder: no more pages are fetched
  Waiting waiting;
  uint64_t cookie = 0;  // where the next page starts
  char verifier[NFS3_COOKIEVERFSIZE] = {};
  // In blocks of a few entries: a listing of thousands grows without moving its entries
  // into fresh memory (and faulting its pages in) each time it doubles.
  std::deque<Item> items;
  // When the folder changed between two pages (the server then refuses the cookie), the
  // listing is fetched again from its start, and only names not yet listed are added:
  // these, once it starts again.
  std::set<std::string> listed;
  bool again = false;
};

// A service thread's pipe for READ replies on their way to the kernel: the reply's header,
// then its data moved from the server's socket without a copy (splice), the whole moved on
// into the FUSE device the same way, where a read into memory and a write from it would
// copy each byte twice. Its room (the system's default largest pipe, 1 MiB, which any
// process may have) holds a READ of the largest size as a rule: the data comes in pieces
// of several pages each. Where it does not, the rest goes through memory.
class SplicePipe {
 public:
  static std::unique_ptr<SplicePipe> Make() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    std::unique_ptr<SplicePipe> p(new SplicePipe(fds[0], fds[1]));
    if (fcntl(fds[1], F_SETPIPE_SZ, int(kReadChunk)) < int(kReadChunk)) return nullptr;
    return p;
  }
  ~SplicePipe() {
    close(out_);
    close(in_);
  }
  int in() const { return in_; }
  int out() const { return out_; }
  // Writes n bytes into the (empty) pipe; false when it cannot.
  bool Put(const void* bytes, size_t n) { return write(in_, bytes, n) == ssize_t(n); }
  // Reads the first n bytes the pipe holds into `to`; false when it holds fewer.
  bool Take(char* to, size_t n) {
    while (n > 0) {
      const ssize_t got = read(out_, to, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      to += got;
      n -= size_t(got);
    }
    return true;
  }
  // Moves the first n bytes the pipe holds into `fd` (a whole record to the FUSE device).
  bool MoveTo(int fd, size_t n) {
    while (n > 0) {
      const ssize_t moved = splice(out_, nullptr, fd, nullptr, n, SPLICE_F_NONBLOCK);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) return false;
      n -= size_t(moved);
    }
    return true;
  }
  // Drops whatever the pipe holds (what a failed reply left), so the next READ starts empty.
  void Clear() {
    char scrap[4096];
    while (read(out_, scrap, sizeof scrap) > 0) {
    }
  }

 private:
  SplicePipe(int out, int in) : out_(out), in_(in) {}
  int out_, in_;
};

thread_local NfsRpcClient* t_client = nullptr;
thread_local NfsReadChannel* t_reads = nullptr;
thread_local SplicePipe* t_pipe = nullptr;  // null: READ data goes through memory
// A listing page's room for entries, kept by the thread from one page to the next (fresh
// memory costs a fault per page of it).
thread_local std::vector<OpenDir::Item> t_spareItems;
// The kernel's id of the request the service thread handles (0: not known), which a reply
// written by hand carries.
thread_local uint64_t t_unique = 0;

// One mounted volume: its FUSE session, its service threads and the table of inode numbers
// handed to the kernel (inode -> NFS handle, with the kernel's lookup count).
class Volume {
 public:
  explicit Volume(const MountRequest& request) : request_(request) {}
  ~Volume() { Stop(); }

  int Start() {
    for (int i = 0; i < kServiceThreads; ++i) {
      std::string error;
      auto client = NfsRpcClient::Connect(request_.port, NFS_PROGRAM, NFS_V3, &error);
      if (!client) return ECONNREFUSED;
      clients_.push_back(std::move(client));
      auto reads = NfsReadChannel::Connect(request_.port, &error);
      if (!reads) return ECONNREFUSED;
      channels_.push_back(std::move(reads));
    }
    std::string root(request_.rootHandle.begin(), request_.rootHandle.end());
    nodes_[FUSE_ROOT_ID] = Node{root, 1};
    inodes_[root] = FUSE_ROOT_ID;

    const std::string options = std::string(request_.readOnly ? "ro," : "") +
                                "nosuid,nodev,default_permissions,subtype=" + std::string(kSubtype) + ",fsname=" +
                                EscapeOption(request_.serverName + ":/");
    std::vector<std::string> args = {"vn2fs", "-o", options};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    static const fuse_lowlevel_ops ops = Operations();
    session_ = fuse_session_new(&fargs, &ops, sizeof ops, this);
    fuse_opt_free_args(&fargs);
    if (!session_) return EINVAL;
    if (fuse_session_mount(session_, request_.mountPoint.c_str()) != 0) {
      fuse_session_destroy(session_);
      session_ = nullptr;
      return EPERM;
    }
    mounted_ = true;
    const int fd = fuse_session_fd(session_);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (size_t i = 0; i < clients_.size(); ++i)
      threads_.emplace_back([this, c = clients_[i].get(), r = channels_[i].get()] { Serve(c, r); });
    return 0;
  }

  // Gentle: unmounts only when nothing uses the volume (EBUSY otherwise), then lets the
  // loops end. Force and Detach: fail every outstanding call, end the loops, unmount lazily
  // and close the device, which aborts whatever the kernel still waits for.
  int Unmount(UnmountMode mode) {
    if (mode == UnmountMode::Gentle) {
      if (umount2(request_.mountPoint.c_str(), 0) != 0) {
        if (errno != EPERM) return errno;
        if (RunFusermountUnmount(request_.mountPoint, false) != 0 && IsMounted(request_.mountPoint)) return EBUSY;
      }
    }
    Stop();
    return 0;
  }

 private:
  struct Node {
    std::string handle;
    uint64_t lookups = 0;
  };

  static std::string EscapeOption(const std::string& value) {
    std::string out;
    for (char c : value) {
      if (c == ',' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  void Stop() {
    std::lock_guard lock(stopMutex_);
    if (!session_) return;
    for (auto& client : clients_) client->Cancel();
    for (auto& channel : channels_) channel->Cancel();
    if (stopFd_ >= 0) {
      uint64_t one = 1;
      (void)!write(stopFd_, &one, sizeof one);
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Unmounts lazily when the kernel has not ended the connection yet, and closes the device.
    if (mounted_) fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
    // Folders still open, or closed with their release not yet served, get no release from a
    // connection that has ended: their listings go now.
    std::lock_guard dirsLock(openDirsMutex_);
    openDirs_.clear();
    if (stopFd_ >= 0) close(stopFd_);
    stopFd_ = -1;
  }

  void Serve(NfsRpcClient* client, NfsReadChannel* reads) {
    t_client = client;
    t_reads = reads;
    const std::unique_ptr<SplicePipe> pipe = SplicePipe::Make();
    t_pipe = pipe.get();
    pthread_setname_np(pthread_self(), "vn2fs-io");
    fuse_buf buf{};
    const int fd = fuse_session_fd(session_);
    while (!fuse_session_exited(session_)) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      const int n = fuse_session_receive_buf(session_, &buf);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) break;  // 0: the kernel ended the connection (unmounted)
      t_unique = 0;
      if (!(buf.flags & FUSE_BUF_IS_FD) && size_t(n) >= sizeof(fuse_in_header)) {
        fuse_in_header in;
        std::memcpy(&in, buf.mem, sizeof in);
        t_unique = in.unique;
      }
      fuse_session_process_buf(session_, &buf);
      // The kernel cuts the volume's read-ahead down to what INIT's answer allows when it
      // takes that answer: raised once the answer has gone, or the raise is undone.
      if (initAnswered_ && !readAheadRaised_.exchange(true)) RaiseReadAhead(request_.mountPoint);
    }
    std::free(buf.mem);
    t_client = nullptr;
    t_reads = nullptr;
    t_pipe = nullptr;
  }

  static Volume* Of(fuse_req_t req) { return static_cast<Volume*>(fuse_req_userdata(req)); }

  bool HandleOf(fuse_ino_t ino, std::string* handle) {
    std::lock_guard lock(nodesMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return false;
    *handle = it->second.handle;
    return true;
  }

  // The inode number of a handle the kernel is told about in a lookup reply.
  fuse_ino_t Remember(const std::string& handle) {
    std::lock_guard lock(nodesMutex_);
    auto [it, added] = inodes_.try_emplace(handle, nextIno_);
    if (added) nodes_.emplace(nextIno_++, Node{handle, 1});
    else ++nodes_[it->second].lookups;
    return it->second;
  }

  OpenDir* AddOpenDir() {
    auto dir = std::make_shared<OpenDir>();
    OpenDir* raw = dir.get();
    std::lock_guard lock(openDirsMutex_);
    openDirs_.emplace(raw, std::move(dir));
    return raw;
  }

  // The open directory of a kernel handle, kept alive for a page fetched after its release.
  std::shared_ptr<OpenDir> SharedDir(OpenDir* dir) {
    std::lock_guard lock(openDirsMutex_);
    auto it = openDirs_.find(dir);
    return it == openDirs_.end() ? nullptr : it->second;
  }

  // Forgets a kernel handle; a fetch of its pages under way stops after its page. The
  // folder's own lock is taken after the table's is let go (a read takes them the other way).
  void DropOpenDir(OpenDir* dir) {
    std::shared_ptr<OpenDir> gone;  // freed outside the lock
    {
      std::lock_guard lock(openDirsMutex_);
      auto it = openDirs_.find(dir);
      if (it == openDirs_.end()) return;
      gone = std::move(it->second);
      openDirs_.erase(it);
    }
    std::lock_guard lock(gone->mutex);
    gone->released = true;
  }

  void Forget(fuse_ino_t ino, uint64_t count) {
    if (ino == FUSE_ROOT_ID) return;
    std::lock_guard lock(nodesMutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    it->second.lookups -= std::min(count, it->second.lookups);
    if (it->second.lookups == 0) {
      inodes_.erase(it->second.handle);
      nodes_.erase(it);
    }
  }

  // One NFS call on this thread's connection; the NFS status (or EIO when no answer came)
  // goes to *error, and onOk runs with the decoded result when the status is NFS3_OK.
  template <typename Result>
  static int Call(const NfsRpcClient::Start& start, nfsstat3 Result::*status,
                  const std::function<void(Result&)>& onOk) {
    int error = EIO;
    if (!t_client) return EIO;
    const bool answered = t_client->Call(start, [&](int rpcStatus, void* data) {
      if (rpcStatus != RPC_STATUS_SUCCESS || !data) return;
      auto* res = static_cast<Result*>(data);
      error = ErrnoOf(res->*status);
      if (error == 0) onOk(*res);
    }, kCallTimeoutMs);
    return answered ? error : EIO;
  }

  static int GetAttr(std::string& handle, fattr3* out) {
    GETATTR3args args{};
    args.object = Fh(handle);
    return Call<GETATTR3res>([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_getattr_async(r, cb, &args, p); },
                             &GETATTR3res::status,
                             [&](GETATTR3res& res) { *out = res.GETATTR3res_u.resok.obj_attributes; });
  }

  // ---- operations ------------------------------------------------------------------

  static void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Volume* v = Of(req);
    std::string dir;
    if (!v->HandleOf(parent, &dir)) return (void)fuse_reply_err(req, ESTALE);
    LOOKUP3args args{};
    args.what.dir = Fh(dir);
    args.what.name = const_cast<char*>(name);
    std::string handle;
    fattr3 attr{};
    bool haveAttr = false;
    int error = Call<LOOKUP3res>(
        [&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_lookup_async(r, cb, &args, p); }, &LOOKUP3res::status,
        [&](LOOKUP3res& res) {
          auto& ok = res.LOOKUP3res_u.resok;
          handle.assign(ok.object.data.data_val, ok.object.data.data_len);
          if (ok.obj_attributes.attributes_follow) {
            attr = ok.obj_attributes.post_op_attr_u.attributes;
            haveAttr = true;
          }
        });
    if (error == 0 && !haveAttr) error = GetAttr(handle, &attr);
    if (error != 0) return (void)fuse_reply_err(req, error);
    fuse_entry_param entry{};
    entry.ino = v->Remember(handle);
    entry.attr = StatOf(attr, entry.ino);
    entry.attr_timeout = AttrTimeout(attr);
    entry.entry_timeout = kEntryTimeout;
    if (fuse_reply_entry(req, &entry) != 0) v->Forget(entry.ino, 1);
  }

  static void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    Of(req)->Forget(ino, count);
    fuse_reply_none(req);
  }

  static void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) Of(req)->Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    std::string handle;
    if (!Of(req)->HandleOf(ino, &handle)) return (void)fuse_reply_err(req, ESTALE);
    fattr3 attr{};
    if (int error = GetAttr(handle, &attr)) return (void)fuse_reply_err(req, error);
    struct stat st = StatOf(attr, ino);
    fuse_reply_attr(req, &st, AttrTimeout(attr));
  }

  static void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
    std::string handle;
    if (!Of(req)->HandleOf(ino, &handle)) return (void)fuse_reply_err(req, ESTALE);
    READLINK3args args{};
    args.symlink = Fh(handle);
    std::string target;
    int error = Call<READLINK3res>(
        [&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_readlink_async(r, cb, &args, p); },
        &READLINK3res::status, [&](READLINK3res& res) { target = res.READLINK3res_u.resok.data; });
    if (error != 0) return (void)fuse_reply_err(req, error);
    fuse_reply_readlink(req, target.c_str());
  }

  static void OpOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
    fi->keep_cache = 1;  // the volume never changes while mounted
    fuse_reply_open(req, fi);
  }

  // Reads `size` bytes from `offset` into `out` (room for `size`), setting *got: READs of
  // the server's size sent back to back on this thread's read channel, their data landing
  // in place, again from where they stopped while they came back short before the file's
  // end. 0 once all of them came or the server reported the file's end, else an errno
  // value, also after some bytes came (and a READ that brought nothing without reaching the
  // end fails with EIO): the kernel takes a short answer for the file's end and makes it
  // the file's size, so bytes cut off by a failure are never answered as a success.
  static int ReadRange(const std::string& handle, uint64_t offset, size_t size, char* out, size_t* got) {
    size_t have = 0;
    std::vector<ReadPart> parts;
    while (have < size) {
      const uint64_t at = offset + have;
      const size_t want = size - have;
      const size_t calls = (want + kReadChunk - 1) / kReadChunk;
      parts.assign(calls, ReadPart{});
      for (size_t i = 0; i < calls; ++i) {
        parts[i].offset = at + i * kReadChunk;
        parts[i].count = uint32_t(std::min<size_t>(want - i * kReadChunk, kReadChunk));
        parts[i].out = out + have + i * kReadChunk;
      }
      if (t_reads) t_reads->ReadAll(handle, parts, kCallTimeoutMs);
      // The parts in order, up to the first that failed, came back short or ended the file.
      for (size_t i = 0; i < calls; ++i) {
        int error = parts[i].error;
        if (error == 0 && parts[i].got == 0 && !parts[i].eof) error = EIO;
        if (error != 0) {
          *got = have;
          return error;
        }
        have += parts[i].got;
        if (parts[i].eof) {
          *got = have;
          return 0;
        }
        if (parts[i].got < parts[i].count) break;
      }
    }
    *got = have;
    return 0;
  }

  static void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    std::string handle;
    if (!Of(req)->HandleOf(ino, &handle)) return (void)fuse_reply_err(req, ESTALE);
    // This thread's buffer, kept from one read to the next: a fresh one of a megabyte per
    // request would be cleared first.
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t capacity = 0;
    if (capacity < size) {
      buffer.reset(new char[size]);
      capacity = size;
    }
    size_t got = 0;
    if (t_pipe && t_unique != 0 && size <= kReadChunk) {
      // One READ: the reply's header goes into this thread's pipe, the data after it
      // straight from the socket, and the whole into the device, by hand (the library
      // would move it through a pipe of its own, which needs room for more than 1 MiB).
      fuse_out_header head{};
      head.len = uint32_t(sizeof head + size);
      head.unique = t_unique;
      if (!t_pipe->Put(&head, sizeof head)) {
        t_pipe->Clear();
        return (void)fuse_reply_err(req, EIO);
      }
      thread_local std::vector<ReadPart> parts(1);
      parts[0] = ReadPart{};
      parts[0].offset = uint64_t(offset);
      parts[0].count = uint32_t(size);
      parts[0].out = buffer.get();
      parts[0].pipe = t_pipe->in();
      if (t_reads) t_reads->ReadAll(handle, parts, kCallTimeoutMs);
      const ReadPart& part = parts[0];
      if (part.error != 0) {
        t_pipe->Clear();
        return (void)fuse_reply_err(req, part.error);
      }
      if (part.got == size && part.piped == size) {
        // Sent or not (the kernel may have given the request up), the request is done.
        if (!t_pipe->MoveTo(fuse_session_fd(Of(req)->session_), head.len)) t_pipe->Clear();
        return fuse_reply_none(req);
      }
      // A short answer (the file's end, or less than asked), or data past the pipe's room:
      // the reply goes from memory.
      char scrap[sizeof head];
      if (!t_pipe->Take(scrap, sizeof head) || !t_pipe->Take(buffer.get(), part.piped)) {
        t_pipe->Clear();
        return (void)fuse_reply_err(req, EIO);
      }
      got = part.got;
      if (got < size && !part.eof) {
        // Less than asked before the file's end: the rest, or the read fails as a whole.
        size_t more = 0;
        if (int error = ReadRange(handle, uint64_t(offset) + got, size - got, buffer.get() + got, &more))
          return (void)fuse_reply_err(req, error);
        got += more;
      }
      return (void)fuse_reply_buf(req, buffer.get(), got);
    }
    if (int error = ReadRange(handle, uint64_t(offset), size, buffer.get(), &got)) return (void)fuse_reply_err(req, error);
    fuse_reply_buf(req, buffer.get(), got);
  }

  static void OpOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Volume* v = Of(req);
    OpenDir* dir = v->AddOpenDir();
    fi->fh = reinterpret_cast<uint64_t>(dir);
    // The kernel keeps the listing across opens until the folder's time moves.
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) v->DropOpenDir(dir);  // the kernel will not release it
  }

  static void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Of(req)->DropOpenDir(reinterpret_cast<OpenDir*>(fi->fh));
    fuse_reply_err(req, 0);
  }

  // A page of a listing asked of the server (READDIRPLUS of the folder `handle` from
  // `cookie`) and, once its reply is in, its entries, where the next page starts and whether
  // it was the last. Destroying it before its reply gives the call up.
  struct PageCall {
    std::string handle;
    uint64_t cookie = 0;
    char verifier[NFS3_COOKIEVERFSIZE] = {};
    std::unique_ptr<NfsRpcClient::Sent> sent;
    int error = EIO;  // 0 or an errno value once answered
    std::vector<OpenDir::Item> items;
    uint64_t next = 0;
    char nextVerifier[NFS3_COOKIEVERFSIZE] = {};
    bool eof = false;
  };
  // The page asked ahead of the one being taken in, on this thread's connection (see
  // SendPage); owned by the frame that serves one read of the kernel's.
  using Ahead = std::unique_ptr<PageCall>;

  // Asks for a page on this thread's connection; null when it could not be sent. With
  // `ahead`, the reply's handler, as soon as it knows where the next page starts, asks for
  // that page into *ahead (when empty) before it copies this page's entries: the server
  // builds the next page while this thread takes this one in and answers the kernel.
  static std::unique_ptr<PageCall> SendPage(const std::string& handle, uint64_t cookie, const char* verifier,
                                            Ahead* ahead) {
    if (!t_client) return nullptr;
    auto call = std::make_unique<PageCall>();
    call->items = std::move(t_spareItems);
    call->handle = handle;
    call->cookie = cookie;
    std::memcpy(call->verifier, verifier, sizeof call->verifier);
    READDIRPLUS3args args{};
    args.dir = Fh(call->handle);
    args.cookie = cookie;
    std::memcpy(args.cookieverf, verifier, sizeof args.cookieverf);
    args.dircount = args.maxcount = kListCount;
    PageCall* c = call.get();
    c->sent = t_client->Send(
        [&args](rpc_context* r, auto cb, void* p) { return rpc_nfs3_readdirplus_async(r, cb, &args, p); },
        [c, ahead](int rpcStatus, void* data) {
          if (rpcStatus != RPC_STATUS_SUCCESS || !data) return;
          auto& res = *static_cast<READDIRPLUS3res*>(data);
          c->error = ErrnoOf(res.status);
          if (c->error != 0) return;
          auto& ok = res.READDIRPLUS3res_u.resok;
          std::memcpy(c->nextVerifier, ok.cookieverf, sizeof c->nextVerifier);
          c->eof = ok.reply.eof;
          // libnfs may place decoded entries at unaligned addresses: read each by a copy.
          size_t count = 0;
          c->next = c->cookie;
          for (entryplus3* at = ok.reply.entries; at; ++count) {
            entryplus3 e;
            std::memcpy(&e, at, sizeof e);
            at = e.nextentry;
            c->next = e.cookie;
          }
          if (count == 0 && !c->eof) {
            c->error = EIO;  // an empty page that is not the end
            return;
          }
          if (ahead && !*ahead && !c->eof) *ahead = SendPage(c->handle, c->next, c->nextVerifier, ahead);
          c->items.reserve(count);
          for (entryplus3* at = ok.reply.entries; at;) {
            entryplus3 e;
            std::memcpy(&e, at, sizeof e);
            at = e.nextentry;
            OpenDir::Item& item = c->items.emplace_back();
            item.name.assign(e.name);
            item.fileid = e.fileid;
            if (e.name_handle.handle_follows)
              item.handle.assign(e.name_handle.post_op_fh3_u.handle.data.data_val,
                                 e.name_handle.post_op_fh3_u.handle.data.data_len);
            if (e.name_attributes.attributes_follow) {
              std::memcpy(&item.attr, &e.name_attributes.post_op_attr_u.attributes, sizeof item.attr);
              item.haveAttr = true;
            }
          }
        });
    if (!c->sent) return nullptr;
    return call;
  }

  // Fetches the next page of a listing (READDIRPLUS from dir->cookie) and adds its entries;
  // called by the one thread that set dir->fetching, without the lock. 0 or an errno value.
  static int FetchPage(std::string& handle, OpenDir* dir, Ahead* ahead) {
    int error = FetchPageOnce(handle, dir, ahead);
    std::unique_lock lock(dir->mutex);
    if (error != 0 && dir->cookie != 0 && !dir->again) {
      // Most likely the folder changed since the last page: its listing again, from the start.
      dir->again = true;
      for (const auto& item : dir->items) dir->listed.insert(item.name);
      dir->cookie = 0;
      std::memset(dir->verifier, 0, sizeof dir->verifier);
      lock.unlock();
      error = FetchPageOnce(handle, dir, ahead);
      lock.lock();
    }
    dir->fetching = dir->inBackground = false;
    dir->fetched.notify_all();
    return error;
  }

  // The page from dir->cookie: the one asked ahead when it is that page, else asked now.
  static int FetchPageOnce(std::string& handle, OpenDir* dir, Ahead* ahead) {
    uint64_t cookie;
    char verifier[NFS3_COOKIEVERFSIZE];
    {
      std::lock_guard lock(dir->mutex);
      cookie = dir->cookie;
      std::memcpy(verifier, dir->verifier, sizeof verifier);
    }
    std::unique_ptr<PageCall> call;
    if (*ahead && (*ahead)->handle == handle && (*ahead)->cookie == cookie &&
        std::memcmp((*ahead)->verifier, verifier, sizeof verifier) == 0) {
      call = std::move(*ahead);
    } else {
      ahead->reset();
      call = SendPage(handle, cookie, verifier, ahead);
    }
    if (!call || !t_client->Await(*call->sent, kCallTimeoutMs)) return EIO;
    std::lock_guard lock(dir->mutex);
    if (call->error != 0) return call->error;
    for (auto& item : call->items)
      if (!dir->again || dir->listed.insert(item.name).second) dir->items.push_back(std::move(item));
    call->items.clear();
    t_spareItems = std::move(call->items);
    dir->cookie = call->next;
    std::memcpy(dir->verifier, call->nextVerifier, sizeof dir->verifier);
    dir->complete = call->eof;
    return 0;
  }

  // Fetches the pages of a listing after the one under way, one after another, until it is
  // whole, a fetch fails (a later read of the kernel's asks again and gets the error), the
  // kernel releases the folder or starts its listing again. A read of the kernel's waiting
  // for a page is answered here once the page is in (with the error when its fetch failed).
  // Called by the thread that set dir->fetching and dir->inBackground, without the lock,
  // `keep` holding the folder for it.
  static void FetchRest(Volume* v, std::string& handle, const std::shared_ptr<OpenDir>& keep, Ahead* ahead) {
    OpenDir* dir = keep.get();
    for (;;) {
      const int error = FetchPage(handle, dir, ahead);
      std::unique_lock lock(dir->mutex);
      const OpenDir::Waiting w = dir->waiting;
      if (w.req && (error != 0 || w.from < dir->items.size() || dir->complete)) {
        dir->waiting = {};
        if (error != 0) {
          lock.unlock();
          fuse_reply_err(w.req, error);
          return;
        }
        // Fetching goes on here when the answer leaves pages to fetch.
        if (!Answer(v, dir, w.req, w.size, w.from, w.plus, lock)) return;
        continue;
      }
      if (error != 0 || dir->complete || dir->released || dir->fetching) return;
      dir->fetching = dir->inBackground = true;
    }
  }

  // Entries of the listing from the kernel's offset (an entry's index plus one), with their
  // attributes when `plus`: the kernel then needs no LOOKUP for any of them, and counts
  // one lookup for each but "." and "..". Answers with the entries fetched so far (fetching
  // the next page when there are none past the offset, or leaving the request to the thread
  // fetching it in the background), then fetches the rest of the listing while the kernel
  // takes these in.
  static void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                            bool plus) {
    Volume* v = Of(req);
    std::string handle;
    if (!v->HandleOf(ino, &handle)) return (void)fuse_reply_err(req, ESTALE);
    auto* dir = reinterpret_cast<OpenDir*>(fi->fh);
    const size_t from = size_t(std::max<off_t>(offset, 0));
    Ahead ahead;  // a page asked ahead, given up when still unanswered as this read ends
    std::unique_lock lock(dir->mutex);
    if (!dir->started || from == 0) {
      // A listing from the start: the folder's names as they are now, once a fetch of the
      // last listing's pages has added its page.
      dir->fetched.wait(lock, [&] { return !dir->fetching; });
      dir->items.clear();
      dir->listed.clear();
      dir->again = false;
      dir->cookie = 0;
      std::memset(dir->verifier, 0, sizeof dir->verifier);
      dir->started = true;
      dir->complete = false;
    }
    while (from >= dir->items.size() && !dir->complete) {
      if (dir->fetching && dir->inBackground && !dir->waiting.req) {
        dir->waiting = {req, size, from, plus};  // answered by FetchRest
        return;
      }
      if (dir->fetching) {
        dir->fetched.wait(lock);  // the page under way
        continue;
      }
      dir->fetching = true;
      lock.unlock();
      const int error = FetchPage(handle, dir, &ahead);
      lock.lock();
      if (error != 0) return (void)fuse_reply_err(req, error);  // a later read asks again
    }
    if (auto keep = Answer(v, dir, req, size, from, plus, lock)) FetchRest(v, handle, keep, &ahead);
  }

  // Answers a read of the kernel's with the entries from `from` that fit `size` bytes and
  // lets `lock` (on dir->mutex) go. Unless the listing is whole or being fetched, the caller
  // is to fetch the pages after these while the kernel takes them in (FetchRest): answers
  // the open directory then, which stays while they come, even when the kernel releases it
  // meanwhile; null otherwise.
  static std::shared_ptr<OpenDir> Answer(Volume* v, OpenDir* dir, fuse_req_t req, size_t size, size_t from, bool plus,
                                         std::unique_lock<std::mutex>& lock) {
    // This thread's reply buffer, kept from one reply to the next (the kernel asks up to
    // its largest request, a megabyte, per reply) and not cleared: only what is written
    // into it is answered.
    thread_local std::unique_ptr<char[]> out;
    thread_local size_t room = 0;
    if (room < size) {
      out.reset(new char[size]);
      room = size;
    }
    size_t used = 0;
    for (size_t i = from; i < dir->items.size(); ++i) {
      const OpenDir::Item& item = dir->items[i];
      size_t need;
      if (plus) {
        fuse_entry_param entry{};
        const bool dots = item.name == "." || item.name == "..";
        if (!dots && item.haveAttr && !item.handle.empty()) {
          entry.ino = v->Remember(item.handle);
          entry.attr = StatOf(item.attr, entry.ino);
          entry.attr_timeout = AttrTimeout(item.attr);
          entry.entry_timeout = kEntryTimeout;
        } else {
          entry.attr.st_ino = item.fileid;
          entry.attr.st_mode = item.haveAttr ? TypeOf(item.attr.type) : 0;
        }
        // Writes nothing and answers the size it needs when the entry does not fit.
        need = fuse_add_direntry_plus(req, out.get() + used, size - used, item.name.c_str(), &entry, off_t(i + 1));
        if (need > size - used) {
          if (entry.ino) v->Forget(entry.ino, 1);
          break;
        }
      } else {
        struct stat st {};
        st.st_ino = item.fileid;
        st.st_mode = item.haveAttr ? TypeOf(item.attr.type) : 0;
        need = fuse_add_direntry(req, out.get() + used, size - used, item.name.c_str(), &st, off_t(i + 1));
        if (need > size - used) break;
      }
      used += need;
    }
    std::shared_ptr<OpenDir> keep;
    if (!dir->complete && !dir->fetching) {
      keep = v->SharedDir(dir);
      dir->fetching = dir->inBackground = keep != nullptr;
    }
    lock.unlock();
    fuse_reply_buf(req, out.get(), used);
    return keep;
  }

  static void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    ReadDirectory(req, ino, size, offset, fi, false);
  }

  static void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    ReadDirectory(req, ino, size, offset, fi, true);
  }

  // Every listing with attributes; the kernel drops cached listings and pages of a file
  // whose time moved.
  static void OpInit(void* self, fuse_conn_info* conn) {
    static_cast<Volume*>(self)->initAnswered_ = true;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  }

  static void OpStatfs(fuse_req_t req, fuse_ino_t) {
    std::string handle;
    if (!Of(req)->HandleOf(FUSE_ROOT_ID, &handle)) return (void)fuse_reply_err(req, ESTALE);
    FSSTAT3args args{};
    args.fsroot = Fh(handle);
    struct statvfs st {};
    int error = Call<FSSTAT3res>(
        [&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_fsstat_async(r, cb, &args, p); },
        &FSSTAT3res::status, [&](FSSTAT3res& res) {
          auto& ok = res.FSSTAT3res_u.resok;
          st.f_bsize = st.f_frsize = 4096;
          st.f_blocks = ok.tbytes / 4096;
          st.f_bfree = ok.fbytes / 4096;
          st.f_bavail = ok.abytes / 4096;
          st.f_files = ok.tfiles;
          st.f_ffree = ok.ffiles;
          st.f_favail = ok.afiles;
          st.f_namemax = 255;
        });
    if (error != 0) return (void)fuse_reply_err(req, error);
    fuse_reply_statfs(req, &st);
  }

  static fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.forget_multi = OpForgetMulti;
    ops.getattr = OpGetattr;
    ops.readlink = OpReadlink;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.opendir = OpOpendir;
    ops.init = OpInit;
    ops.readdir = OpReaddir;
    ops.readdirplus = OpReaddirplus;
    ops.releasedir = OpReleasedir;
    ops.statfs = OpStatfs;
    return ops;
  }

  const MountRequest request_;
  std::vector<std::unique_ptr<NfsRpcClient>> clients_;
  std::vector<std::unique_ptr<NfsReadChannel>> channels_;  // one per service thread, as clients_
  std::vector<std::thread> threads_;
  fuse_session* session_ = nullptr;
  int stopFd_ = -1;
  bool mounted_ = false;
  std::atomic<bool> initAnswered_{false};
  std::atomic<bool> readAheadRaised_{false};
  std::mutex stopMutex_;

  // Open folders, each the kernel's handle of one opendir until its release.
  std::mutex openDirsMutex_;
  std::map<OpenDir*, std::shared_ptr<OpenDir>> openDirs_;

  std::mutex nodesMutex_;
  // Hashed: a listing of thousands adds an entry to each per name.
  std::unordered_map<fuse_ino_t, Node> nodes_;
  std::unordered_map<std::string, fuse_ino_t> inodes_;
  fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;
};

class FuseNfsDriver : public MountDriver {
 public:
  // libfuse opens /dev/fuse itself first (an ordinary user then mounts through the
  // set-user-id fusermount3, which passes its own descriptor back).
  bool Available() override {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return geteuid() == 0 || !FindFusermount().empty();
  }
  std::string Unavailable() override {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("the FUSE device /dev/fuse cannot be opened (") + std::strerror(errno) + ")";
    close(fd);
    if (geteuid() != 0 && FindFusermount().empty()) return "fusermount3 is not installed";
    return "";
  }

  int Mount(const MountRequest& request) override {
    ReleaseDeadMount(request.mountPoint);
    auto volume = std::make_shared<Volume>(request);
    if (int error = volume->Start()) return error;
    std::lock_guard lock(mutex_);
    volumes_[request.mountPoint] = volume;
    return 0;
  }

  int Unmount(const std::string& mountPoint, UnmountMode mode) override {
    std::shared_ptr<Volume> volume;
    {
      std::lock_guard lock(mutex_);
      auto it = volumes_.find(mountPoint);
      if (it == volumes_.end()) return EINVAL;
      volume = it->second;
    }
    if (int error = volume->Unmount(mode)) return error;
    std::lock_guard lock(mutex_);
    auto it = volumes_.find(mountPoint);
    if (it != volumes_.end() && it->second == volume) volumes_.erase(it);
    return 0;
  }

 private:
  // A volume of ours whose process ended without unmounting it (killed, crashed) stays on
  // its folder, and every look at the folder fails with ENOTCONN: mounting there again would
  // fail. Such a dead mount is let go first; a live one, or anything not ours, is left alone.
  void ReleaseDeadMount(const std::string& mountPoint) {
    {
      std::lock_guard lock(mutex_);
      if (volumes_.count(mountPoint)) return;
    }
    // The file system's statistics are always asked of its process (a stat of the folder
    // may be answered from the kernel's cache).
    struct statvfs vfs {};
    if (statvfs(mountPoint.c_str(), &vfs) == 0 || errno != ENOTCONN) return;
    if (LastMount(mountPoint).type != "fuse." + std::string(kSubtype)) return;
    const bool released = geteuid() == 0 ? umount2(mountPoint.c_str(), MNT_DETACH) == 0
                                         : RunFusermountUnmount(mountPoint, true) == 0;
    if (released)
      TLOG.Info("drive: let go of the dead mount a previous run left on %s", mountPoint.c_str());
    else
      TLOG.Warning("drive: cannot let go of the dead mount on %s", mountPoint.c_str());
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Volume>> volumes_;
};

}  // namespace

MountDriverPtr CreateFuseNfsDriver() { return std::make_shared<FuseNfsDriver>(); }

}  // namespace platform::nfsmount
