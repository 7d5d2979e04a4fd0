#include "rdc/nfs/Kfs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/nfsmount/NfsMount.h"
#include "platform/sysinfo/SysInfo.h"
#include "rdc/nfs/KfsInternal.h"

// libtirpc's control call (declared in a header that is not C++-clean).
extern "C" bool_t rpc_control(int request, void* info);

using platform::nfsmount::UnmountMode;

extern "C" {

kfs_name_list* kfs_name_list_create(void) {
  return static_cast<kfs_name_list*>(std::calloc(1, sizeof(kfs_name_list)));
}

bool kfs_name_list_add(kfs_name_list* list, const char* name) {
  if (list->count == list->capacity) {
    size_t capacity = list->capacity ? list->capacity * 2 : 1;
    auto* names = static_cast<char**>(std::realloc(list->names, capacity * sizeof(char*)));
    if (!names) return false;
    list->names = names;
    list->capacity = capacity;
  }
  char* copy = strdup(name);
  if (!copy) return false;
  list->names[list->count++] = copy;
  return true;
}

void kfs_name_list_free(kfs_name_list* list) {
  if (!list) return;
  for (size_t i = 0; i < list->count; ++i) std::free(list->names[i]);
  std::free(list->names);
  std::free(list);
}

}  // extern "C"

namespace kfs {
namespace {

// ---- file-system table ----

struct Slot {
  bool used = false;
  kfs_filesystem fs{};
  std::string mountpoint;
};

struct Table {
  std::mutex mutex;
  Slot slots[KFS_MAX_FILESYSTEMS];
  int hint = 0;
  // How many requests on any thread (the server's, the readers') hold each file system
  // from their Resolve to their LeaveCallbacks.
  int busy[KFS_MAX_FILESYSTEMS] = {};
  std::condition_variable idle;
};

// The file systems the calling thread's request holds busy (a RENAME resolves two
// handles); released by LeaveCallbacks.
struct Held {
  int fsid[4];
  int count = 0;
  int Of(int id) const {
    int n = 0;
    for (int i = 0; i < count; ++i) n += fsid[i] == id;
    return n;
  }
};
thread_local Held t_held;

Table& table() {
  static Table* t = new Table;  // lives until exit: the server thread may still use it
  return *t;
}

// Missing callbacks fail: each gets a default of its own signature.
void FillDefaults(kfs_filesystem& fs) {
  if (!fs.statfs) fs.statfs = [](const char*, uint64_t*, uint64_t*, int*, void*) { return false; };
  if (!fs.getattr) fs.getattr = [](const char*, kfs_attr*, int*, void*) { return false; };
  if (!fs.read) fs.read = [](const char*, char*, uint64_t, uint64_t, int*, void*) -> int64_t { return -1; };
  if (!fs.write)
    fs.write = [](const char*, const char*, uint64_t, uint64_t, int*, void*) -> int64_t { return -1; };
  if (!fs.symlink) fs.symlink = [](const char*, const char*, int*, void*) { return false; };
  if (!fs.readlink) fs.readlink = [](const char*, char**, int*, void*) { return false; };
  if (!fs.create) fs.create = [](const char*, int*, void*) { return false; };
  if (!fs.remove) fs.remove = [](const char*, int*, void*) { return false; };
  if (!fs.rename) fs.rename = [](const char*, const char*, int*, void*) { return false; };
  if (!fs.truncate) fs.truncate = [](const char*, uint64_t, int*, void*) { return false; };
  if (!fs.chmod) fs.chmod = [](const char*, uint32_t, int*, void*) { return false; };
  if (!fs.utimes) fs.utimes = [](const char*, const kfs_time*, const kfs_time*, int*, void*) { return false; };
  if (!fs.mkdir) fs.mkdir = [](const char*, int*, void*) { return false; };
  if (!fs.rmdir) fs.rmdir = [](const char*, int*, void*) { return false; };
  if (!fs.readdir) fs.readdir = [](const char*, kfs_name_list*, int*, void*) { return false; };
}

// ---- file-id registry ----

// 64-bit FNV-1 over the path's bytes, each taken as a signed value.
struct PathHash {
  size_t operator()(const std::string& path) const {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : path) {
      hash *= 0x100000001b3ull;
      hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return static_cast<size_t>(hash);
  }
};

struct FsMaps {
  std::unordered_map<uint64_t, std::string> paths;
  std::unordered_map<std::string, uint64_t, PathHash> ids;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, FsMaps> maps;
  uint64_t next = 1;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

uint64_t AssignLocked(Registry& r, int fsid, const std::string& path) {
  FsMaps& m = r.maps[fsid];
  auto it = m.ids.find(path);
  if (it != m.ids.end()) return it->second;
  uint64_t id = r.next++;
  m.ids.emplace(path, id);
  m.paths.emplace(id, path);
  return id;
}

// ---- server ----

constexpr int kMaxRecord = static_cast<int>(kMaxTransfer) + 4096;
// The library's buffer for outgoing records (its largest): a listing's reply goes out in
// few writes instead of one per 64 KiB.
constexpr u_int kSendBuffer = 262144;
// Threads answering READs beside the server thread: a volume's mount driver sends several
// at once on each of its connections.
constexpr int kReaders = 4;

struct Server {
  std::mutex mutex;
  bool started = false;
  uint16_t port = 0;  // host byte order
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

bool PeerAllowed(int fd) {
  auto uid = platform::sysinfo::TcpPeerUid(fd);
  return uid && (*uid == 0 || *uid == getuid());
}

// One thread serves every connection: poll over the library's descriptor table, then
// let the library read, decode and dispatch. Each new connection is checked once.
void ServeLoop(int listenFd) {
  pthread_setname_np(pthread_self(), "kfs-server");
  std::set<int> known;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready > 0) svc_getreq_poll(fds.data(), ready);
    std::set<int> now;
    for (int i = 0; i < svc_max_pollfd; ++i) {
      int fd = svc_pollfd[i].fd;
      if (fd < 0 || fd == listenFd) continue;
      now.insert(fd);
      if (known.count(fd)) continue;
      if (!PeerAllowed(fd)) {
        std::fprintf(stderr, "kfs: refused a connection of another user\n");
        // Close the connection at once, before anything of it is read: an unconnected
        // socket takes its descriptor, whose first read fails, and the library then
        // destroys the transport.
        int dead = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (dead >= 0) {
          dup2(dead, fd);
          close(dead);
        } else {
          shutdown(fd, SHUT_RDWR);
        }
      }
    }
    known.swap(now);
  }
  std::fprintf(stderr, "svc_run returned unexpectedly\n");
}

// Starts the server once; false (and the next mount tries again) when it cannot.
bool StartServer() {
  Server& s = server();
  std::lock_guard lock(s.mutex);
  if (s.started) return true;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "bind failed. %i: %s\n", errno, std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 64) != 0) {
    std::fprintf(stderr, "getsockname failed. %i: %s\n", errno, std::strerror(errno));
    close(fd);
    return false;
  }
  // Bounds every record a connection may send, and makes connections non-blocking so
  // that a slow client never stalls the one server thread.
  int maxRecord = kMaxRecord;
  rpc_control(RPC_SVC_CONNMAXREC_SET, &maxRecord);
  SVCXPRT* xprt = svc_vc_create(fd, kSendBuffer, 0);
  if (!xprt) {
    std::fprintf(stderr, "cannot create tcp service.\n");
    close(fd);
    return false;
  }
  if (!RegisterPrograms(xprt)) {
    svc_destroy(xprt);
    return false;
  }
  // Replies to a client that has gone must fail, not end the process.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  s.port = ntohs(addr.sin_port);
  StartReaders(kReaders);
  std::thread thread(ServeLoop, fd);
  thread.detach();
  s.started = true;
  return true;
}

void UnmountAllAtExit() {
  for (int id = 0; id < KFS_MAX_FILESYSTEMS; ++id) {
    bool used;
    {
      std::lock_guard lock(table().mutex);
      used = table().slots[id].used;
    }
    if (used) kfs_unmount(id, true);
  }
  StopReaders();
}

bool Unregister(int id) {
  Table& t = table();
  std::unique_lock lock(t.mutex);
  if (id < 0 || id >= KFS_MAX_FILESYSTEMS || !t.slots[id].used) return false;
  t.slots[id] = Slot{};
  // Callbacks of this file system may be running: wait for them, but for the request of
  // this very thread (a callback that unmounts its own file system).
  const int own = t_held.Of(id);
  t.idle.wait(lock, [&] { return t.busy[id] <= own; });
  return true;
}

}  // namespace

void LeaveCallbacks() {
  if (t_held.count == 0) return;
  {
    std::lock_guard lock(table().mutex);
    for (int i = 0; i < t_held.count; ++i) --table().busy[t_held.fsid[i]];
    t_held.count = 0;
  }
  table().idle.notify_all();
}

int RegisterFileSystem(const kfs_filesystem* fs) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (int n = 0; n < KFS_MAX_FILESYSTEMS; ++n) {
    int id = (t.hint + n) % KFS_MAX_FILESYSTEMS;
    if (t.slots[id].used) continue;
    Slot& slot = t.slots[id];
    slot.used = true;
    slot.fs = *fs;
    slot.mountpoint = fs->mountpoint ? fs->mountpoint : "";
    slot.fs.mountpoint = slot.mountpoint.c_str();
    FillDefaults(slot.fs);
    t.hint = (id + 1) % KFS_MAX_FILESYSTEMS;
    return id;
  }
  errno = KFS_ETOOMANY;
  return -1;
}

bool RegisterPrograms(SVCXPRT* xprt) {
  if (!svc_register(xprt, NFS_PROGRAM, NFS_V3, nfs_program_3, 0)) {
    std::fprintf(stderr, "unable to register (NFS_PROGRAM, NFS_V3, tcp).\n");
    return false;
  }
  if (!svc_register(xprt, MOUNT_PROGRAM, MOUNT_V3, mount_program_3, 0)) {
    std::fprintf(stderr, "unable to register (MOUNT_PROGRAM, MOUNT_V3, tcp).\n");
    return false;
  }
  return true;
}

uint64_t FileIdOf(int fsid, const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return AssignLocked(r, fsid, path);
}

void ReserveFileIds(int fsid, size_t more) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  FsMaps& m = r.maps[fsid];
  m.ids.reserve(m.ids.size() + more);
  m.paths.reserve(m.paths.size() + more);
}

void SwapFileIds(int fsid, const std::string& a, const std::string& b) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t ia = AssignLocked(r, fsid, a), ib = AssignLocked(r, fsid, b);
  FsMaps& m = r.maps[fsid];
  m.ids[a] = ib;
  m.ids[b] = ia;
  m.paths[ia] = b;
  m.paths[ib] = a;
}

void ForgetFileSystem(int fsid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.maps.erase(fsid);
}

void MakeHandle(int fsid, uint64_t fileid, char storage[NFS3_FHSIZE], nfs_fh3* out) {
  // Made for every entry of a listing: digits by hand (at most 4 + 1 + 20 + 1 bytes).
  char* end = std::to_chars(storage, storage + NFS3_FHSIZE, static_cast<unsigned>(fsid)).ptr;
  *end++ = ':';
  end = std::to_chars(end, storage + NFS3_FHSIZE, fileid).ptr;
  *end++ = '\0';
  out->data.data_len = static_cast<u_int>(end - storage);
  out->data.data_val = storage;
}

namespace {

// Digits only, at least one, no overflow past the bound.
bool ParseNumber(const char* begin, const char* end, uint64_t bound, uint64_t* out) {
  if (begin == end) return false;
  uint64_t value = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > bound) return false;
  }
  *out = value;
  return true;
}

}  // namespace

nfsstat3 Resolve(const nfs_fh3& handle, Object* out) {
  u_int len = handle.data.data_len;
  if (len == 0 || len > NFS3_FHSIZE || !handle.data.data_val) return NFS3ERR_BADHANDLE;
  char text[NFS3_FHSIZE + 1];
  std::memcpy(text, handle.data.data_val, len);
  text[len] = 0;
  // Issued handles end with one zero byte; the root handle has none.
  size_t size = std::strlen(text);
  if (size != len && size + 1 != len) return NFS3ERR_BADHANDLE;
  const char* colon = std::strchr(text, ':');
  uint64_t fsid = 0, fileid = 0;
  bool root = colon == nullptr;
  if (!ParseNumber(text, root ? text + size : colon, KFS_MAX_FILESYSTEMS - 1, &fsid)) return NFS3ERR_BADHANDLE;
  if (!root && !ParseNumber(colon + 1, text + size, UINT64_MAX / 10, &fileid)) return NFS3ERR_BADHANDLE;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (!t.slots[fsid].used) return NFS3ERR_BADHANDLE;
    // A request resolves at most two handles; a malformed one could ask for more.
    if (t_held.count == static_cast<int>(std::size(t_held.fsid))) return NFS3ERR_SERVERFAULT;
    out->fs = t.slots[fsid].fs;
    // From here until LeaveCallbacks an unmount of this file system waits.
    ++t.busy[fsid];
    t_held.fsid[t_held.count++] = static_cast<int>(fsid);
  }
  out->fsid = static_cast<int>(fsid);
  if (root) {
    out->path = "/";
    out->fileid = FileIdOf(out->fsid, "/");
    return NFS3_OK;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto m = r.maps.find(out->fsid);
  if (m == r.maps.end()) return NFS3ERR_STALE;
  auto it = m->second.paths.find(fileid);
  if (it == m->second.paths.end()) return NFS3ERR_STALE;
  out->fileid = fileid;
  out->path = it->second;
  return NFS3_OK;
}

nfsstat3 ChildPath(const std::string& dir, const filename3& name, std::string* out) {
  std::string n(name.filename3_val ? name.filename3_val : "", name.filename3_len);
  if (n.empty() || n.find('/') != std::string::npos || n.find('\0') != std::string::npos) return NFS3ERR_NOENT;
  if (n.size() > kMaxName) return NFS3ERR_NAMETOOLONG;
  if (n == ".") {
    *out = dir;
    return NFS3_OK;
  }
  if (n == "..") {
    size_t slash = dir.rfind('/');
    *out = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    return NFS3_OK;
  }
  std::string path = dir == "/" ? "/" + n : dir + "/" + n;
  if (path.size() >= kMaxPath) return NFS3ERR_NAMETOOLONG;
  *out = std::move(path);
  return NFS3_OK;
}

}  // namespace kfs

extern "C" {

int kfs_mount(const kfs_filesystem* fs) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(kfs::UnmountAllAtExit); });
  if (!kfs::StartServer()) {
    errno = KFS_EINTERNAL;
    return -1;
  }
  int id = kfs::RegisterFileSystem(fs);
  if (id < 0) return -1;
  std::string mountpoint = fs->mountpoint ? fs->mountpoint : "";
  if (mkdir(mountpoint.c_str(), 0755) != 0 && errno != EEXIST) {
    int error = errno;
    kfs::Unregister(id);
    kfs::ForgetFileSystem(id);
    errno = error;
    return -1;
  }
  platform::nfsmount::MountRequest request;
  request.mountPoint = mountpoint;
  request.port = kfs::server().port;
  std::string root = std::to_string(id);
  request.rootHandle.assign(root.begin(), root.end());
  request.serverName = "vn2fs" + root;
  request.readOnly = !fs->write || !fs->create || !fs->remove || !fs->rename || !fs->truncate || !fs->mkdir ||
                     !fs->rmdir;
  int error = platform::nfsmount::GetMountDriver()->Mount(request);
  if (error != 0) {
    kfs::Unregister(id);
    kfs::ForgetFileSystem(id);
    errno = error;
    return -1;
  }
  return id;
}

void kfs_unmount(int id, bool force) {
  std::string mountpoint;
  {
    std::lock_guard lock(kfs::table().mutex);
    if (id < 0 || id >= KFS_MAX_FILESYSTEMS || !kfs::table().slots[id].used) return;
    mountpoint = kfs::table().slots[id].mountpoint;
  }
  auto driver = platform::nfsmount::GetMountDriver();
  int error;
  if (force) {
    error = driver->Unmount(mountpoint, UnmountMode::Force);
  } else {
    // A busy volume gets a few seconds to be let go, with pauses, before it is forced.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((error = driver->Unmount(mountpoint, UnmountMode::Gentle)) == EBUSY &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (error != 0) error = driver->Unmount(mountpoint, UnmountMode::Force);
  }
  if (error != 0) error = driver->Unmount(mountpoint, UnmountMode::Detach);
  if (error == 0) rmdir(mountpoint.c_str());
  kfs::Unregister(id);
  kfs::ForgetFileSystem(id);
}

const char* kfs_strerror(int error) {
  if (error == KFS_EINTERNAL) return "KFS internal error.";
  if (error == KFS_ETOOMANY) return "KFS maximum filesystems exceeded.";
  return std::strerror(error);
}

void kfs_perror(const char* prefix) {
  int error = errno;
  if (error == KFS_EINTERNAL || error == KFS_ETOOMANY) {
    if (prefix)
      std::fprintf(stderr, "%s: %s", prefix, kfs_strerror(error));
    else
      std::fprintf(stderr, "%s", kfs_strerror(error));
    return;
  }
  std::perror(prefix);
}

}  // extern "C"
