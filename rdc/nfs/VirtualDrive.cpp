#include "rdc/nfs/VirtualDrive.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/nfsmount/NfsMount.h"
#include "rdc/nfs/Kfs.h"
#include "rdc/protocol/ClipboardRecords.h"
#include "rdc/protocol/Messages.h"

namespace kelmark::rdc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A volume path ("/" or "/a/b") as the elements below the backing folder, or false when
// it could leave it (empty, "." or ".." elements).
bool Elements(const char* path, std::vector<std::string>* out) {
  if (!path || path[0] != '/') return false;
  std::string p(path + 1);
  size_t start = 0;
  while (start < p.size()) {
    size_t slash = p.find('/', start);
    std::string element = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    out->push_back(element);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// The parent folder of a volume path beneath the backing folder (held open by the drive as
// `backing`), reached following no links; last() is the final element ("" for the root,
// whose "parent" is the root itself). Closes what it opened; fd() < 0 when the path is
// unusable or a folder on the way is missing.
class ParentDir {
 public:
  ParentDir(int backing, const char* path) : fd_(backing) {
    std::vector<std::string> elements;
    if (backing < 0 || !Elements(path, &elements)) {
      fd_ = -1;
      return;
    }
    if (elements.empty()) return;
    last_ = elements.back();
    elements.pop_back();
    for (const auto& e : elements) {
      int next = openat(fd_, e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (owned_) close(fd_);
      fd_ = next;
      owned_ = true;
      if (fd_ < 0) return;
    }
  }
  ~ParentDir() {
    if (owned_ && fd_ >= 0) close(fd_);
  }
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  int fd() const { return fd_; }
  const std::string& last() const { return last_; }
  // Hands the folder's descriptor to the caller, who closes it when `owned`.
  int Release(bool* owned) {
    *owned = owned_;
    owned_ = false;
    return fd_;
  }

 private:
  int fd_;
  bool owned_ = false;
  std::string last_;
};

// Hashes paths held as strings and looked up as views, without a copy.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

uint32_t KfsMode(mode_t m) {
  uint32_t out = 0;
  for (int cls = 0; cls < 3; ++cls) out |= ((m >> (3 * cls)) & 7u) << (4 * cls);
  return out;
}

uint32_t KfsType(mode_t m) {
  if (S_ISDIR(m)) return KFS_DIR;
  if (S_ISBLK(m)) return KFS_BLK;
  if (S_ISCHR(m)) return KFS_CHR;
  if (S_ISLNK(m)) return KFS_LNK;
  if (S_ISSOCK(m)) return KFS_SOCK;
  if (S_ISFIFO(m)) return KFS_FIFO;
  return KFS_REG;
}

fs::path DefaultRoot() {
  std::string received = SL::Clipboard_Lite::ReceivedFilesRoot();
  if (received.empty()) return {};
  return fs::path(received) / ".rdcstream";
}

// The backing folders the drives of this process hold, from their making until they stop.
struct HeldBackings {
  std::mutex mutex;
  std::set<fs::path> folders;
};
HeldBackings& Backings() {
  static HeldBackings* held = new HeldBackings;  // never destroyed: drives may stop at exit
  return *held;
}

// How long making a drive waits for its volume to be mounted.
constexpr std::chrono::seconds kMountWait{10};

// The most one remote answer carries: a read larger than this is asked of the remote side
// in parts of this size side by side, so its answers follow one another instead of each
// waiting a round trip for the one before.
constexpr uint64_t kRemotePart = protocol::kMaxFileContentAnswer;

// Threads that ask the remote side for the parts of large reads, shared by every drive of
// the process and living until exit (as KFS's readers, whose reads they serve). A job runs
// only while the read that handed it over waits for it, so no job outlives its drive.
class PartFetchers {
 public:
  static PartFetchers& Get() {
    static auto* fetchers = new PartFetchers;
    return *fetchers;
  }
  // Queues a job for a free fetcher; false (the job untouched) when as many wait as there
  // are fetchers: the caller then runs it itself.
  bool Submit(std::function<void()>& job) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_.size() >= kThreads) return false;
      if (threads_.empty())
        for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Loop(); });
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  // KFS's readers (4) each split a READ of the mount driver's largest size (1 MiB) into
  // eight parts: enough to keep all of them asked at once.
  static constexpr size_t kThreads = 32;
  void Loop() {
    pthread_setname_np(pthread_self(), "drive-fetch");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // detached in effect: the object lives until exit
};

class VirtualDrive : public VirtualFsManager {
 public:
  VirtualDrive(int32_t serial, int32_t stream, VirtualFsOwner* owner, const VirtualDriveOptions& options)
      : serial_(serial), stream_(stream), owner_(owner), idlePeriod_(options.idlePeriod) {
    fs::path root = options.root.empty() ? DefaultRoot() : options.root;
    std::string suffix = std::to_string(serial) + "-" + std::to_string(stream);
    mountFolder_ = root / (".mount" + suffix);
    backingFolder_ = root / (".backing" + suffix);
    if (root.empty()) return;
    mkdir(root.c_str(), 0700);
    struct stat st {};
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
    {
      HeldBackings& held = Backings();
      std::lock_guard lock(held.mutex);
      if (held.folders.count(backingFolder_)) {
        // A drive of this connection and stream that is still winding down (the list offered
        // again) holds it. This one serves nothing and leaves that drive its folders and the
        // end of the stream.
        backingHeld_ = true;
        return;
      }
      // No drive of this process holds it: a folder left by a run that ended without
      // stopping its drives, which would keep every later drive of these numbers out.
      std::error_code ec;
      fs::remove_all(backingFolder_, ec);
      if (mkdir(backingFolder_.c_str(), 0700) != 0) return;
      held.folders.insert(backingFolder_);
    }
    madeBacking_ = true;
    // Held for the drive's life: every request of the server starts its walk here.
    backingFd_ = open(backingFolder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (backingFd_ < 0) return;
    open_ = true;
    started_ = true;
    worker_ = std::thread([this] { Run(); });
    // The entries' paths reach the pasteboard as soon as AddFile returns them: the volume
    // must be there by then, or a paste right away finds no such file.
    std::unique_lock lock(stateMutex_);
    openChanged_.wait_for(lock, kMountWait, [&] { return mountSettled_; });
  }

  ~VirtualDrive() override {
    Stop(true);
    {
      std::lock_guard lock(parentMutex_);
      DropParent();
    }
    if (backingFd_ >= 0) close(backingFd_);
  }

  int32_t GetConnectionSerial() const override { return serial_; }
  int32_t GetStreamId() const override { return stream_; }

  std::string AddFile(const std::string& filename, uint64_t size, uint64_t index) override {
    std::vector<std::string> elements;
    if (!hasWorker_() || !mountUsable() || !Elements(("/" + filename).c_str(), &elements) || elements.empty()) return {};
    fs::path placeholder = backingFolder_ / filename;
    std::error_code ec;
    fs::create_directories(placeholder.parent_path(), ec);
    bool made;
    Entry entry{index, size == UINT64_MAX ? -1 : static_cast<int64_t>(size)};
    if (size == UINT64_MAX) {
      made = mkdir(placeholder.c_str(), 0755) == 0 || (errno == EEXIST && fs::is_directory(fs::symlink_status(placeholder)));
    } else {
      int fd = open(placeholder.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      made = fd >= 0;
      if (made) {
        entry.known = fstat(fd, &entry.st) == 0;
        close(fd);
      }
    }
    std::lock_guard lock(entriesMutex_);
    if (made) entries_.insert_or_assign(filename, entry);
    std::string top = (mountFolder_ / elements.front()).string();
    if (!topLevel_.insert(top).second) return {};
    return top;
  }

  void Stop(bool force) override {
    if (force) {
      std::lock_guard lock(activityMutex_);
      owner_ = nullptr;
      forced_ = true;
      idle_ = true;
      deadline_ = Clock::now();
      idleWake_.notify_all();
    }
    {
      std::lock_guard lock(stateMutex_);
      open_ = false;
      openChanged_.notify_all();
    }
    std::thread worker;
    {
      std::lock_guard lock(workerMutex_);
      worker = std::move(worker_);
    }
    if (worker.joinable()) {
      if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
      else
        worker.join();
    }
    if (started_) {
      std::unique_lock lock(stateMutex_);
      while (!finished_) finishedCv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (stopped_.exchange(true)) return;
    std::error_code ec;
    if (madeBacking_) {
      HeldBackings& held = Backings();
      std::lock_guard lock(held.mutex);
      fs::remove_all(backingFolder_, ec);
      held.folders.erase(backingFolder_);
    }
    VirtualFsOwner* owner;
    {
      std::lock_guard lock(activityMutex_);
      owner = owner_;
      owner_ = nullptr;
    }
    if (owner && !backingHeld_) owner->fileStreamEnded(stream_);
  }

 private:
  struct Entry {
    uint64_t index;
    int64_t size;  // -1: a folder
    bool known = false;  // st holds a file's placeholder as made (see GetAttr)
    struct stat st {};
  };

  // True while the volume is mounted or still mounting (not when its mount failed).
  bool mountUsable() {
    std::lock_guard lock(stateMutex_);
    return !mountFailed_;
  }

  bool hasWorker_() {
    std::lock_guard lock(workerMutex_);
    return started_ && !stopped_;
  }

  void Run() {
    kfs_filesystem description{};
    description.statfs = &VirtualDrive::StatFs;
    description.getattr = &VirtualDrive::GetAttr;
    description.read = &VirtualDrive::Read;
    description.readlink = &VirtualDrive::ReadLink;
    description.utimes = &VirtualDrive::Utimes;
    description.readdir = &VirtualDrive::ReadDir;
    std::string mountpoint = mountFolder_.string();
    description.mountpoint = mountpoint.c_str();
    description.context = this;
    int id = kfs_mount(&description);
    const int error = id < 0 ? errno : 0;
    {
      std::lock_guard lock(stateMutex_);
      mountSettled_ = true;
      mountFailed_ = id < 0;
      openChanged_.notify_all();
    }
    if (id < 0) {
      std::fprintf(stderr, "mount: %s\n", kfs_strerror(error));
      Finish();
      return;
    }
    {
      std::unique_lock lock(stateMutex_);
      openChanged_.wait(lock, [&] { return !open_; });
    }
    for (;;) {
      Clock::time_point deadline;
      {
        std::lock_guard lock(activityMutex_);
        idle_ = true;
        deadline = deadline_;
      }
      std::unique_lock lock(activityMutex_);
      idleWake_.wait_until(lock, deadline, [&] { return !idle_ || forced_ || Clock::now() >= deadline_; });
      if (forced_ || (idle_ && Clock::now() >= deadline_)) break;
    }
    kfs_unmount(id, forced_);
    Finish();
  }

  void Finish() {
    std::lock_guard lock(stateMutex_);
    finished_ = true;
    finishedCv_.notify_all();
  }

  // ---- KFS callbacks, on KFS's server and reader threads (several at once) ----

  static bool StatFs(const char* path, uint64_t* freeBytes, uint64_t* totalBytes, int*, void* ctx) {
    auto* self = static_cast<VirtualDrive*>(ctx);
    struct statvfs st {};
    if (statvfs(self->backingFolder_.c_str(), &st) != 0) return false;
    *freeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    *totalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    return true;
  }

  // A listed file's attributes are those of its placeholder as made, kept with its entry
  // (only this drive changes the placeholder, and it forgets them then): a listing asks
  // for every name's. Folders and anything else are looked at on disk.
  static bool GetAttr(const char* path, kfs_attr* attr, int*, void* ctx) {
    auto* self = static_cast<VirtualDrive*>(ctx);
    if (path[0] != '/') return false;
    struct stat st {};
    int64_t listedSize = -1;
    bool known = false;
    {
      std::lock_guard lock(self->entriesMutex_);
      auto it = self->entries_.find(std::string_view(path + 1));
      if (it != self->entries_.end()) {
        listedSize = it->second.size;
        known = it->second.known;
        if (known) st = it->second.st;
      }
    }
    if (!known && !self->StatPath(path, &st)) return false;
    attr->type = KfsType(st.st_mode);
    attr->mode = KfsMode(st.st_mode);
    attr->size = static_cast<uint64_t>(listedSize != -1 ? listedSize : st.st_size);
    attr->used = static_cast<uint64_t>(st.st_blocks) * 512;
    attr->atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
    attr->mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    attr->ctime = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return true;
  }

  // lstat of a volume path beneath the backing folder. A listing asks the attributes of
  // every name of one folder in a row: the last parent folder stays open for the next
  // call instead of being walked to again for each name.
  bool StatPath(const char* path, struct stat* st) {
    std::vector<std::string> elements;
    if (!Elements(path, &elements)) return false;
    if (elements.empty()) return fstat(backingFd_, st) == 0;
    const std::string_view parent(path, std::strrchr(path, '/') - path);
    std::lock_guard lock(parentMutex_);
    if (parentFd_ < 0 || parent != parentPath_) {
      DropParent();
      ParentDir dir(backingFd_, path);
      if (dir.fd() < 0) return false;
      parentFd_ = dir.Release(&parentOwned_);
      parentPath_ = parent;
    }
    return fstatat(parentFd_, elements.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  void DropParent() {
    if (parentOwned_ && parentFd_ >= 0) close(parentFd_);
    parentFd_ = -1;
    parentOwned_ = false;
    parentPath_.clear();
  }

  static int64_t Read(const char* path, char* buffer, uint64_t offset, uint64_t length, int*, void* ctx) {
    auto* self = static_cast<VirtualDrive*>(ctx);
    int64_t index;
    if (path[0] != '/') return -1;
    {
      std::lock_guard lock(self->entriesMutex_);
      auto it = self->entries_.find(std::string_view(path + 1));
      if (it == self->entries_.end()) return -1;
      index = static_cast<int32_t>(it->second.index);
    }
    if (index < 0) return -1;
    VirtualFsOwner* owner;
    {
      std::lock_guard lock(self->activityMutex_);
      owner = self->owner_;
      if (!owner) return -1;
      self->idle_ = false;
      self->deadline_ = Clock::now() + self->idlePeriod_;
    }
    self->idleWake_.notify_all();
    const uint64_t got = self->ReadRemote(owner, static_cast<int32_t>(index), offset, buffer, length);
    return got == 0 ? -1 : static_cast<int64_t>(got);
  }

  // Reads a range from the remote side: in parts of kRemotePart asked side by side (on the
  // fetchers while one is free, else here), waiting for all of them. The bytes of the parts
  // in order up to the first that came back short (the file's end, or an error).
  uint64_t ReadRemote(VirtualFsOwner* owner, int32_t index, uint64_t offset, char* buffer, uint64_t length) {
    const size_t parts = static_cast<size_t>((length + kRemotePart - 1) / kRemotePart);
    if (parts <= 1) return owner->readFileContent(serial_, stream_, index, offset, buffer, length);
    std::vector<uint64_t> got(parts, 0);
    std::mutex mutex;
    std::condition_variable done;
    size_t left = 0;  // parts handed to the fetchers and not yet read
    auto part = [&, owner](size_t i) {
      const uint64_t at = i * kRemotePart;
      got[i] = owner->readFileContent(serial_, stream_, index, offset + at, buffer + at, std::min(kRemotePart, length - at));
    };
    std::vector<size_t> here = {0};
    for (size_t i = 1; i < parts; ++i) {
      std::function<void()> job = [&, i] {
        part(i);
        std::lock_guard lock(mutex);
        if (--left == 0) done.notify_all();
      };
      {
        std::lock_guard lock(mutex);
        ++left;
      }
      if (!PartFetchers::Get().Submit(job)) {
        std::lock_guard lock(mutex);
        --left;
        here.push_back(i);
      }
    }
    for (size_t i : here) part(i);
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return left == 0; });
    }
    uint64_t total = 0;
    for (size_t i = 0; i < parts; ++i) {
      total += got[i];
      if (got[i] < std::min(kRemotePart, length - i * kRemotePart)) break;
    }
    return total;
  }

  static bool ReadLink(const char* path, char** text, int*, void* ctx) {
    auto* self = static_cast<VirtualDrive*>(ctx);
    ParentDir dir(self->backingFd_, path);
    if (dir.fd() < 0 || dir.last().empty()) return false;
    char* buffer = static_cast<char*>(std::calloc(1, 1024));
    ssize_t n = buffer ? readlinkat(dir.fd(), dir.last().c_str(), buffer, 1024) : -1;
    if (n < 0 || n >= 1024) {
      std::free(buffer);
      return false;
    }
    *text = buffer;
    return true;
  }

  static bool Utimes(const char* path, const kfs_time* atime, const kfs_time* mtime, int*, void* ctx) {
    auto* self = static_cast<VirtualDrive*>(ctx);
    ParentDir dir(self->backingFd_, path);
    if (dir.fd() < 0) return false;
    timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (atime) times[0] = {atime->sec, atime->nsec / 1000 * 1000};
    if (mtime) times[1] = {mtime->sec, mtime->nsec / 1000 * 1000};
    int rc = dir.last().empty() ? futimens(dir.fd(), times)
                                : utimensat(dir.fd(), dir.last().c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (path[0] == '/') {
      std::lock_guard lock(self->entriesMutex_);
      auto it = self->entries_.find(std::string_view(path + 1));
      if (it != self->entries_.end()) it->second.known = false;  // its times moved
    }
    return rc == 0;
  }

  static bool ReadDir(const char* path, kfs_name_list* names, int*, void* ctx) {
    auto* self = static_cast<VirtualDrive*>(ctx);
    int fd;
    {
      ParentDir dir(self->backingFd_, path);
      if (dir.fd() < 0) return false;
      fd = openat(dir.fd(), dir.last().empty() ? "." : dir.last().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return false;
    }
    while (dirent* e = readdir(d)) kfs_name_list_add(names, e->d_name);
    closedir(d);
    return true;
  }

  const int32_t serial_;
  const int32_t stream_;
  fs::path mountFolder_;
  fs::path backingFolder_;
  int backingFd_ = -1;
  // Set by the constructor only: this drive made the backing folder (and removes it when it
  // stops), or found it held by another drive of the same stream.
  bool madeBacking_ = false;
  bool backingHeld_ = false;

  std::mutex parentMutex_;
  int parentFd_ = -1;  // the folder of parentPath_ ("" for the root), see StatPath
  bool parentOwned_ = false;
  std::string parentPath_;

  std::mutex entriesMutex_;
  // Relative path -> list entry; hashed, as a listing looks up every name of a folder in a
  // row (in a tree of thousands each lookup compared long shared prefixes a dozen times).
  std::unordered_map<std::string, Entry, PathHash, std::equal_to<>> entries_;
  std::set<std::string> topLevel_;

  std::mutex activityMutex_;
  VirtualFsOwner* owner_;
  bool idle_ = false;
  bool forced_ = false;
  Clock::time_point deadline_{};
  std::condition_variable idleWake_;
  const std::chrono::milliseconds idlePeriod_;

  std::mutex stateMutex_;
  bool open_ = false;
  bool mountSettled_ = false;  // the mount has succeeded or failed
  bool mountFailed_ = false;
  bool finished_ = false;
  std::condition_variable openChanged_;
  std::condition_variable finishedCv_;

  std::mutex workerMutex_;
  std::thread worker_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace

VirtualFsManagerPtr CreateVirtualDrive(int32_t connectionSerial, int32_t streamId, VirtualFsOwner* owner,
                                       const VirtualDriveOptions& options) {
  return std::make_shared<VirtualDrive>(connectionSerial, streamId, owner, options);
}

std::string InstallVirtualDriveFactory() {
  auto driver = platform::nfsmount::GetMountDriver();
  if (!driver->Available()) {
    const std::string why = driver->Unavailable();
    return why.empty() ? "no way to mount a volume here" : why;
  }
  SetVirtualFsFactory([](int32_t serial, int32_t stream, VirtualFsOwner* owner) {
    return CreateVirtualDrive(serial, stream, owner);
  });
  return "";
}

}  // namespace kelmark::rdc
