// The virtual drive through its FUSE mount, as a program uses it, against the same work on
// a local folder of the same disk, in the same run:
//   - a sequential read of a 1 GiB file with 1 MiB read() calls through the drive a session
//     mounts for files the other side offers: a host and a viewer in this process, joined
//     by loopback TLS, the host's clipboard offering the file from its disk and the viewer
//     mounting it, every read the drive's server cannot answer from its cache asking the
//     host across the session, as a viewer's does. Cold (the page cache of the file on the
//     drive and of the host's file dropped before each read, untimed, so every byte comes
//     from the host's disk through the session and the loopback server) and cached (read
//     again with its pages kept), against the same file on the local disk, cold (dropped
//     the same way, so it comes from the disk) and cached;
//     and against the same reads (cold and cached) of a FUSE file system that does no work
//     at all (each read answered at once from one buffer in memory): the least any FUSE
//     drive costs on this kernel, whatever its server;
//   - the same cold read through a drive whose owner answers from memory: what the mount,
//     its server and their NFS between them cost, without the session's;
//   - a listing of a folder of 10,000 files with the attributes of each, as "ls -l" does
//     (readdir, then lstat of every entry): the first listing of a fresh drive and a
//     listing again, against the same listing of a local folder; and the first listing
//     and the local one again with every core kept busy by spinning threads; and the first
//     listing of the same folder on a fresh FUSE file system that answers it from memory
//     (idle and busy): what the kernel's side of any FUSE drive costs for it.
// Skips the drive's side where FUSE cannot mount here.
#define FUSE_USE_VERSION 34
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/nfsmount/NfsMount.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/host/RDCServer.h"
#include "rdc/nfs/VirtualDrive.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/FakeVirtualFsOwner.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kFile = 1ull << 30;
constexpr int kListed = 10000;
constexpr size_t kReadCall = 1 << 20;

std::string Content() {
  std::string s(kFile, '\0');
  uint64_t x = 1;
  for (size_t at = 0; at < s.size(); at += sizeof x) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(s.data() + at, &x, sizeof x);
  }
  return s;
}

bool WaitExists(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A drive holding the list folder "list" of kListed empty files and "big", the file of
// kFile bytes its owner answers from memory (entry kBigIndex).
constexpr uint64_t kBigIndex = 0;
struct Drive {
  VirtualFsManagerPtr drive;
  fs::path mount;
  Drive(const fs::path& root, int stream, vn::test::FakeOwner* owner) {
    kelmark::rdc::VirtualDriveOptions options;
    options.root = root;
    drive = kelmark::rdc::CreateVirtualDrive(1, stream, owner, options);
    mount = fs::path(drive->AddFile("list", UINT64_MAX, 1)).parent_path();
    drive->AddFile("big", kFile, kBigIndex);
    for (int i = 0; i < kListed; ++i) drive->AddFile("list/file-" + std::to_string(i), uint64_t(i), uint64_t(i + 2));
  }
  ~Drive() { drive->Stop(true); }
};

// A session whose host offers `offered` (a file on its disk) on its clipboard and whose
// viewer mounts it as a drive under `root`: file() is the offered file on the drive (empty
// when it never appeared).
class SessionDrive {
 public:
  SessionDrive(const fs::path& offered, const fs::path& root) {
    namespace pb = platform::pasteboard;
    auto hostBoard = std::make_shared<pb::MemoryPasteboard>();
    server_ = RDCServer::Create([hostBoard] {
      SL::Clipboard_Lite::ClipboardOptions o;
      o.pasteboard = hostBoard;
      o.pollMs = 5;
      return SL::Clipboard_Lite::CreateClipboard(o);
    });
    server_->SetInputGate([](const std::string&) { return true; });
    constexpr auto kEncoding = kelmark::rdc::protocol::JPEG;
    server_->Launch(kEncoding, 70, false, 30);
    uint16_t port = 0;
    const int listener = vn::e2e::ListenLoopback(port);
    tarvik::IO::Transport::Ptr hostEnd;
    std::thread accept([&] { hostEnd = vn::e2e::AcceptTls(listener, "1001"); });
    auto viewerEnd = vn::e2e::ConnectTls(port, "2002");
    accept.join();
    close(listener);
    if (!hostEnd || !viewerEnd) return;
    server_->StartConnection(server_->AttachConnection({}), hostEnd, 10);

    auto viewerBoard = std::make_shared<pb::MemoryPasteboard>();
    RDCClientBackend::Options o;
    o.makeClipboard = [viewerBoard, root](const RDCClipboardCallbacks& cb) {
      SL::Clipboard_Lite::ClipboardOptions co;
      co.pasteboard = viewerBoard;
      co.pollMs = 5;
      co.driveFactory = [root](int32_t serial, int32_t stream, VirtualFsOwner* owner) {
        kelmark::rdc::VirtualDriveOptions options;
        options.root = root;
        return kelmark::rdc::CreateVirtualDrive(serial, stream, owner, options);
      };
      return RDCClientFrontend::MakeClipboard(cb, co);
    };
    session_ = CreateRDCClientBackend(o);
    session_->Launch(kEncoding, 70, false, 30, {}, {});
    session_->AddTransport(viewerEnd, 10);

    pb::Contents offer;
    offer.hasFiles = true;
    offer.files = {offered.string()};
    // Offered again every half second until the viewer has it: an offer made before the
    // viewer told its version goes to nobody.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int pass = 0; std::chrono::steady_clock::now() < deadline; ++pass) {
      if (pass % 50 == 0) hostBoard->WriteForeign(offer);
      const pb::Contents got = viewerBoard->Peek();
      if (got.hasFiles && got.files.size() == 1 && WaitExists(got.files[0])) {
        file_ = got.files[0];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SessionDrive() {
    if (session_) session_->Close();
    if (server_) server_->Stop();
  }
  const fs::path& file() const { return file_; }

 private:
  std::shared_ptr<RDCServer> server_;
  std::shared_ptr<RDCClientBackend> session_;
  fs::path file_;
};

// A FUSE file system holding the file "f" of kFile bytes, every read of which is answered
// at once from one buffer (no server, no copy but the kernel's into its page cache), and the
// folder "list" of kListed empty files "file-<i>", listed with their attributes from memory.
// Mounted as the drive is (the same kernel defaults, the drive's read-ahead, listings with
// attributes kept by the kernel).
class NullFuse {
 public:
  static constexpr fuse_ino_t kFileIno = 2;
  static constexpr fuse_ino_t kListIno = 3;
  static constexpr fuse_ino_t kFirstListedIno = 4;
  explicit NullFuse(const fs::path& mount) : mount_(mount) {
    fs::create_directories(mount_);
    std::memset(data_, 0x5a, sizeof data_);
    const char* argv[] = {"vn-null", "-o", "subtype=vn-null,fsname=null"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    static const fuse_lowlevel_ops ops = Operations();
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    if (!session_) return;
    if (fuse_session_mount(session_, mount_.c_str()) != 0) {
      fuse_session_destroy(session_);
      session_ = nullptr;
      return;
    }
    loop_ = std::thread([this] { fuse_session_loop_mt(session_, nullptr); });
    struct stat st {};
    if (WaitExists(mount_ / "f") && stat(mount_.c_str(), &st) == 0) {
      std::ofstream setting("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                            std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
      if (setting) setting << platform::nfsmount::kVolumeReadAhead / 1024 << "\n";
      ok_ = true;
    }
  }
  ~NullFuse() {
    if (!session_) return;
    fuse_session_exit(session_);
    fuse_session_unmount(session_);  // ends the connection: the loop's threads wake and end
    loop_.join();
    fuse_session_destroy(session_);
  }
  bool ok() const { return ok_; }
  fs::path file() const { return mount_ / "f"; }
  fs::path list() const { return mount_ / "list"; }

 private:
  static void StatOf(fuse_ino_t ino, struct stat* st) {
    *st = {};
    st->st_ino = ino;
    st->st_nlink = 1;
    const bool folder = ino == FUSE_ROOT_ID || ino == kListIno;
    st->st_mode = folder ? S_IFDIR | 0755 : S_IFREG | 0444;
    st->st_size = ino == kFileIno ? off_t(kFile) : ino >= kFirstListedIno ? off_t(ino - kFirstListedIno) : 0;
  }
  static void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_entry_param e{};
    if (parent == FUSE_ROOT_ID && std::strcmp(name, "f") == 0) e.ino = kFileIno;
    else if (parent == FUSE_ROOT_ID && std::strcmp(name, "list") == 0) e.ino = kListIno;
    else return (void)fuse_reply_err(req, ENOENT);
    e.attr_timeout = e.entry_timeout = 86400;
    StatOf(e.ino, &e.attr);
    fuse_reply_entry(req, &e);
  }
  static void OpInit(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
  }
  static void OpOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
  }
  // The entries of "list" from the kernel's offset, as many as fit, each with its attributes.
  static void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (ino != kListIno) return (void)fuse_reply_buf(req, nullptr, 0);
    std::vector<char> out(size);
    size_t used = 0;
    for (off_t i = std::max<off_t>(offset, 0); i < kListed; ++i) {
      fuse_entry_param e{};
      e.ino = kFirstListedIno + fuse_ino_t(i);
      e.attr_timeout = e.entry_timeout = 86400;
      StatOf(e.ino, &e.attr);
      const std::string name = "file-" + std::to_string(i);
      const size_t need = fuse_add_direntry_plus(req, out.data() + used, size - used, name.c_str(), &e, i + 1);
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, out.data(), used);
  }
  static void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st {};
    StatOf(ino, &st);
    fuse_reply_attr(req, &st, 86400);
  }
  static void OpOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
  }
  static void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    auto* self = static_cast<NullFuse*>(fuse_req_userdata(req));
    const uint64_t left = uint64_t(offset) >= kFile ? 0 : kFile - uint64_t(offset);
    fuse_reply_buf(req, self->data_, std::min<uint64_t>({size, left, sizeof self->data_}));
  }
  static fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops{};
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.getattr = OpGetattr;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.opendir = OpOpendir;
    ops.readdirplus = OpReaddirplus;
    return ops;
  }

  fs::path mount_;
  fuse_session* session_ = nullptr;
  std::thread loop_;
  bool ok_ = false;
  char data_[1 << 20];
};

// What every benchmark shares, made on first use: the file on the local disk, the local
// list folder and one mounted drive (null where FUSE cannot mount).
struct Shared {
  vn::test::TempDir dir;
  vn::test::FakeOwner owner;
  platform::nfsmount::MountDriverPtr driver = platform::nfsmount::CreateFuseNfsDriver();
  std::unique_ptr<Drive> drive;
  std::unique_ptr<SessionDrive> session;
  std::unique_ptr<NullFuse> null;
  int nextStream = 2;
  fs::path localFile = dir / "local.bin";
  fs::path localList = dir / "local-list";

  Shared() {
    std::string content = Content();
    {
      const int fd = open(localFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (size_t at = 0; fd >= 0 && at < content.size();) {
        const ssize_t n = write(fd, content.data() + at, content.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      if (fd >= 0) {
        fsync(fd);
        close(fd);
      }
    }
    owner.files[kBigIndex] = std::move(content);  // the memory drive's "big"
    fs::create_directories(localList);
    for (int i = 0; i < kListed; ++i) close(open((localList / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644));
    if (!driver->Available()) return;
    platform::nfsmount::SetMountDriver(driver);
    drive = std::make_unique<Drive>(dir / "drives", 1, &owner);
    if (!WaitExists(drive->mount / "list")) drive.reset();
    session = std::make_unique<SessionDrive>(localFile, dir / "session-drives");
    if (session->file().empty()) session.reset();
    null = std::make_unique<NullFuse>(dir / "null");
    if (!null->ok()) null.reset();
  }
  ~Shared() {
    null.reset();
    session.reset();
    drive.reset();
    platform::nfsmount::SetMountDriver(nullptr);
  }
};

Shared* g_shared = nullptr;
Shared& Get() {
  if (!g_shared) g_shared = new Shared;
  return *g_shared;
}

// Drops a file's cached pages.
void Drop(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Reads a file whole with 1 MiB calls; the bytes read.
uint64_t ReadWhole(const fs::path& file, std::vector<char>& buffer) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t total = 0;
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += uint64_t(n);
  close(fd);
  return total;
}

// A cold read drops the file's pages first, untimed: what is timed is the read, not the
// freeing of the pages the last one left.
enum class Source { kDrive, kMemoryDrive, kLocal, kNullFuse };
void Read(benchmark::State& state, Source source, bool cold) {
  Shared& s = Get();
  if ((source == Source::kDrive && !s.session) || (source == Source::kNullFuse && !s.null) ||
      (source == Source::kMemoryDrive && !s.drive))
    return state.SkipWithError("FUSE cannot mount here");
  const fs::path file = source == Source::kDrive         ? s.session->file()
                        : source == Source::kMemoryDrive ? s.drive->mount / "big"
                        : source == Source::kLocal       ? s.localFile
                                                         : s.null->file();
  std::vector<char> buffer(kReadCall);
  if (!cold && ReadWhole(file, buffer) != kFile) return state.SkipWithError("short read");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      Drop(file);
      if (source == Source::kDrive) Drop(s.localFile);  // the host's copy: it reads its disk
      state.ResumeTiming();
    }
    if (ReadWhole(file, buffer) != kFile) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}

void BM_DriveReadCold(benchmark::State& state) { Read(state, Source::kDrive, true); }
void BM_DriveReadCached(benchmark::State& state) { Read(state, Source::kDrive, false); }
void BM_LocalReadCold(benchmark::State& state) { Read(state, Source::kLocal, true); }
void BM_LocalReadCached(benchmark::State& state) { Read(state, Source::kLocal, false); }
void BM_MemoryDriveReadCold(benchmark::State& state) { Read(state, Source::kMemoryDrive, true); }
void BM_NullFuseReadCold(benchmark::State& state) { Read(state, Source::kNullFuse, true); }
void BM_NullFuseReadCached(benchmark::State& state) { Read(state, Source::kNullFuse, false); }
BENCHMARK(BM_DriveReadCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DriveReadCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LocalReadCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LocalReadCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MemoryDriveReadCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NullFuseReadCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NullFuseReadCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// "ls -l" of a folder: its names, then lstat of each; the entries seen.
int ListLong(const fs::path& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return -1;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  int seen = 0;
  struct stat st {};
  for (const auto& name : names) seen += fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  closedir(d);
  return seen;
}

// Every core kept busy while it lives: one spinning thread per core, at the ordinary
// priority, as other work on a loaded machine.
class Busy {
 public:
  Busy() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~Busy() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The first listing of a drive just mounted (a fresh drive for each), or of a fresh FUSE file
// system answering it from memory when `null`, with every core busy when `loaded`.
void ListFirst(benchmark::State& state, bool loaded, bool null = false) {
  Shared& s = Get();
  if (!s.drive || (null && !s.null)) return state.SkipWithError("FUSE cannot mount here");
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Drive> fresh;
    std::unique_ptr<NullFuse> freshNull;
    fs::path folder;
    if (null) {
      freshNull = std::make_unique<NullFuse>(s.dir / ("null-" + std::to_string(s.nextStream++)));
      folder = freshNull->list();
    } else {
      fresh = std::make_unique<Drive>(s.dir / "drives", s.nextStream++, &s.owner);
      folder = fresh->mount / "list";
    }
    const bool mounted = WaitExists(folder);
    auto busy = loaded ? std::make_unique<Busy>() : nullptr;
    state.ResumeTiming();
    if (!mounted || ListLong(folder) != kListed) return state.SkipWithError("listing failed");
    state.PauseTiming();
    busy.reset();
    fresh.reset();
    freshNull.reset();
    state.ResumeTiming();
  }
}
void BM_DriveListFirst(benchmark::State& state) { ListFirst(state, false); }
void BM_DriveListFirstBusy(benchmark::State& state) { ListFirst(state, true); }
void BM_NullFuseListFirst(benchmark::State& state) { ListFirst(state, false, true); }
void BM_NullFuseListFirstBusy(benchmark::State& state) { ListFirst(state, true, true); }
BENCHMARK(BM_DriveListFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DriveListFirstBusy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NullFuseListFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NullFuseListFirstBusy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void List(benchmark::State& state, bool drive, bool loaded = false) {
  Shared& s = Get();
  if (drive && !s.drive) return state.SkipWithError("FUSE cannot mount here");
  const fs::path folder = drive ? s.drive->mount / "list" : s.localList;
  if (ListLong(folder) != kListed) return state.SkipWithError("listing failed");
  auto busy = loaded ? std::make_unique<Busy>() : nullptr;
  for (auto _ : state)
    if (ListLong(folder) != kListed) return state.SkipWithError("listing failed");
}
void BM_DriveListAgain(benchmark::State& state) { List(state, true); }
void BM_LocalList(benchmark::State& state) { List(state, false); }
void BM_LocalListBusy(benchmark::State& state) { List(state, false, true); }
BENCHMARK(BM_DriveListAgain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalListBusy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The goals, each a row of the ratio table (ours / baseline) with the bound it should stay
// within, or the floor the kernel sets for it.
constexpr const char* kGoals =
    "goals (time ratio ours/base, median [spread]):\n"
    "  cold read <= 3 x a cached local read: BM_MemoryDriveReadCold / BM_LocalReadCached (the drive's own\n"
    "    path); through a session, BM_DriveReadCold / BM_LocalReadCold (both from a disk); the floor of\n"
    "    any FUSE drive here: BM_NullFuseReadCold / BM_LocalReadCached\n"
    "  second read <= 1.5 x: BM_DriveReadCached / BM_LocalReadCached; floor: BM_NullFuseReadCached /\n"
    "    BM_LocalReadCached (this kernel's FUSE keeps its page cache in 4 KiB pages)\n"
    "  ls -l of 10,000 files <= 3 x local: BM_DriveListFirst / BM_LocalList, and with every core busy\n"
    "    BM_DriveListFirstBusy / BM_LocalListBusy; the floor of any FUSE drive here (the kernel makes an\n"
    "    inode of every entry): BM_NullFuseListFirst / BM_LocalList, busy: BM_NullFuseListFirstBusy /\n"
    "    BM_LocalListBusy\n";

int main(int argc, char** argv) {
  const std::string cold = "/iterations:3/real_time";
  const int rc = vn::bench::RunWithRatios(
      argc, argv,
      {{"BM_MemoryDriveReadCold" + cold, "BM_LocalReadCached" + cold},
       {"BM_DriveReadCold" + cold, "BM_LocalReadCold" + cold},
       {"BM_DriveReadCold" + cold, "BM_LocalReadCached" + cold},
       {"BM_NullFuseReadCold" + cold, "BM_LocalReadCached" + cold},
       {"BM_DriveReadCold" + cold, "BM_MemoryDriveReadCold" + cold},
       {"BM_DriveReadCached" + cold, "BM_LocalReadCached" + cold},
       {"BM_NullFuseReadCached" + cold, "BM_LocalReadCached" + cold},
       {"BM_DriveListFirst" + cold, "BM_LocalList/real_time"},
       {"BM_DriveListFirstBusy" + cold, "BM_LocalListBusy/real_time"},
       {"BM_NullFuseListFirst" + cold, "BM_LocalList/real_time"},
       {"BM_NullFuseListFirstBusy" + cold, "BM_LocalListBusy/real_time"},
       {"BM_DriveListAgain/real_time", "BM_LocalList/real_time"}});
  std::printf("\n%s", kGoals);
  delete g_shared;
  return rc;
}
