// The FUSE mount driver: a virtual drive served by the loopback server and mounted through
// FUSE, used with plain system calls as any program would. Skips without /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <sys/wait.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/nfsmount/NfsMount.h"
#include "rdc/nfs/Kfs.h"
#include "rdc/nfs/VirtualDrive.h"
#include "tests/support/FakeVirtualFsOwner.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using vn::test::FakeOwner;

// Every 10 ms: each look goes through the mount to the drive.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) { return vn::test::Eventually(done, timeoutMs, 10); }

bool Mounted(const fs::path& folder) {
  struct stat self {}, parent {};
  return stat(folder.c_str(), &self) == 0 && stat(folder.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

class FuseDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = platform::nfsmount::CreateFuseNfsDriver();
    if (!driver_->Available()) GTEST_SKIP() << "no usable /dev/fuse (or no fusermount3)";
    platform::nfsmount::SetMountDriver(driver_);
    options_.root = dir_ / "streams";
    options_.idlePeriod = std::chrono::milliseconds(100);
  }

  // A drive of the list, mounted: its mount folder.
  fs::path Start(int stream, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::string>& folders = {}) {
    uint64_t index = 0;
    drive_ = kelmark::rdc::CreateVirtualDrive(1, stream, &owner_, options_);
    for (const auto& folder : folders) drive_->AddFile(folder, UINT64_MAX, index++);
    for (const auto& [name, content] : files) {
      owner_.files[int32_t(index)] = content;
      drive_->AddFile(name, content.size(), index++);
    }
    const fs::path mount = options_.root / (".mount1-" + std::to_string(stream));
    EXPECT_TRUE(WaitFor([&] { return Mounted(mount); })) << mount;
    return mount;
  }

  vn::test::TempDir dir_;
  platform::nfsmount::MountDriverPtr driver_;
  kelmark::rdc::VirtualDriveOptions options_;
  FakeOwner owner_;
  VirtualFsManagerPtr drive_;
};

TEST_F(FuseDriver, ProgramsListStatAndReadTheVolume) {
  const std::string big = Pattern(3 * 1024 * 1024 + 7, 1);
  std::vector<std::pair<std::string, std::string>> files = {{"big file.bin", big}, {"d/e/small", "tiny"}};
  for (int i = 0; i < 3000; ++i) files.push_back({"many/" + std::to_string(i), std::to_string(i)});
  const fs::path mount = Start(1, files, {"d", "d/e", "many"});

  EXPECT_EQ(vn::test::ReadFile(mount / "big file.bin"), big);
  EXPECT_EQ(vn::test::ReadFile(mount / "d" / "e" / "small"), "tiny");
  // A read across the server's 1 MiB bound, at an odd offset.
  int fd = open((mount / "big file.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string part(300000, '\0');
  ASSERT_EQ(pread(fd, part.data(), part.size(), 1048000), ssize_t(part.size()));
  EXPECT_EQ(part, big.substr(1048000, part.size()));
  close(fd);
  // A privileged mount reads ahead 4 MiB, so a sequential read comes as 1 MiB requests (the
  // kernel set it back to 128 KiB when the raise came before INIT was answered).
  struct stat volume {};
  if (geteuid() == 0 && stat(mount.c_str(), &volume) == 0) {
    const std::string bdi = "/sys/class/bdi/" + std::to_string(major(volume.st_dev)) + ":" +
                            std::to_string(minor(volume.st_dev)) + "/read_ahead_kb";
    EXPECT_EQ(vn::test::ReadFile(bdi), "4096\n");
  }

  // Every entry of a folder of thousands, over several directory reads.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(mount / "many")) names.insert(e.path().filename());
  EXPECT_EQ(names.size(), 3000u);
  EXPECT_TRUE(names.count("0") && names.count("2999"));
  EXPECT_EQ(fs::file_size(mount / "many" / "1234"), 4u);
  EXPECT_TRUE(fs::is_directory(mount / "d" / "e"));

  struct stat st {};
  errno = 0;
  EXPECT_NE(stat((mount / "missing").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_LT(open((mount / "d" / "e" / "small").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);
  struct statvfs vfs {};
  EXPECT_EQ(statvfs(mount.c_str(), &vfs), 0);

  drive_->Stop(false);
  EXPECT_FALSE(Mounted(mount));
  EXPECT_EQ(owner_.Ended(), std::vector<int32_t>{1});
}

// Programs reading many files at once through the mount, their reads spread over the
// mount driver's threads and the server's readers, each get their own file's bytes.
TEST_F(FuseDriver, ManyFilesReadAtOnceGiveEachItsOwnBytes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 8; ++i) files.push_back({"f" + std::to_string(i), Pattern(2 * 1024 * 1024 + 13 * i, 10 + i)});
  const fs::path mount = Start(6, files);
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (const auto& [name, content] : files)
    readers.emplace_back([&, name = name, content = content] { good += vn::test::ReadFile(mount / name) == content; });
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 8);
  drive_->Stop(false);
  EXPECT_FALSE(Mounted(mount));
}

// Serves a file system of the test's (its GetAttr and ReadDir) through the loopback server,
// mounted on `mountpoint`: the file system's id, or -1 with errno set.
template <typename Fs>
int MountFs(const std::string& mountpoint, Fs* fs) {
  kfs_filesystem description{};
  description.getattr = &Fs::GetAttr;
  description.readdir = &Fs::ReadDir;
  description.mountpoint = mountpoint.c_str();
  description.context = fs;
  return kfs_mount(&description);
}

// A file system of `files` files "f0".."f<files - 1>" (file i holds i bytes) counting the
// server's calls into it.
struct CountingFs {
  static constexpr int kFiles = 500;
  int files = kFiles;
  std::atomic<int> fileAttrs{0}, listings{0};

  static bool GetAttr(const char* path, kfs_attr* attr, int*, void* ctx) {
    *attr = {};
    if (std::strcmp(path, "/") == 0) {
      attr->type = KFS_DIR;
      attr->mode = 0x755;
      return true;
    }
    static_cast<CountingFs*>(ctx)->fileAttrs++;
    if (path[1] != 'f') return false;
    const int i = std::atoi(path + 2);
    if (i < 0 || i >= static_cast<CountingFs*>(ctx)->files || path != "/f" + std::to_string(i)) return false;
    attr->type = KFS_REG;
    attr->mode = 0x644;
    attr->size = uint64_t(i);
    return true;
  }
  int Mount(const std::string& mountpoint) { return MountFs(mountpoint, this); }
  static bool ReadDir(const char*, kfs_name_list* names, int*, void* ctx) {
    static_cast<CountingFs*>(ctx)->listings++;
    kfs_name_list_add(names, ".");
    kfs_name_list_add(names, "..");
    for (int i = 0; i < static_cast<CountingFs*>(ctx)->files; ++i)
      kfs_name_list_add(names, ("f" + std::to_string(i)).c_str());
    return true;
  }
};

// "ls -l": a listing brings every entry's attributes in one round, so the stats that follow
// ask the server nothing (no lookup, no attributes per name), and a listing again is the
// kernel's own.
TEST_F(FuseDriver, AListingBringsEveryEntrysAttributesInOneRound) {
  CountingFs counting;
  const std::string mountpoint = (dir_ / "counting").string();
  const int id = counting.Mount(mountpoint);
  ASSERT_GE(id, 0) << kfs_strerror(errno);

  auto list = [&] {
    std::vector<std::string> names;
    DIR* d = opendir(mountpoint.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
  };
  const auto names = list();
  EXPECT_EQ(names.size(), size_t(CountingFs::kFiles));
  EXPECT_EQ(counting.listings.load(), 1);
  const int attrsOfListing = counting.fileAttrs;
  EXPECT_EQ(attrsOfListing, CountingFs::kFiles);  // each entry's attributes, once
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(lstat((mountpoint + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, std::atoi(name.c_str() + 1)) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(counting.fileAttrs.load(), attrsOfListing);
  EXPECT_EQ(list().size(), size_t(CountingFs::kFiles));
  EXPECT_EQ(counting.fileAttrs.load(), attrsOfListing);
  kfs_unmount(id, true);
}

// Once the kernel has its first entries of a folder of many pages, the driver fetches the
// rest of the listing without waiting for the kernel to ask (the server is asked for every
// name's attributes while the first entries are still being read); a folder closed while
// its pages still come is let go cleanly.
TEST_F(FuseDriver, AListingsPagesAreFetchedAheadOfTheKernel) {
  CountingFs counting;
  counting.files = 20000;
  const std::string mountpoint = (dir_ / "ahead").string();
  const int id = counting.Mount(mountpoint);
  ASSERT_GE(id, 0) << kfs_strerror(errno);
  DIR* d = opendir(mountpoint.c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_NE(readdir(d), nullptr);
  EXPECT_TRUE(WaitFor([&] { return counting.fileAttrs.load() >= counting.files; })) << counting.fileAttrs;
  closedir(d);
  // Past the entries the kernel kept from the first page: the driver lists the folder again
  // for this open, and the folder is closed while the pages after the kernel's still come.
  d = opendir(mountpoint.c_str());
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 2000; ++i) ASSERT_NE(readdir(d), nullptr) << i;
  closedir(d);
  kfs_unmount(id, true);
}

// A file system of three folders "a", "b" and "c", each of kFiles files "f0".."f<kFiles - 1>",
// whose attributes from file kHeldFrom on are answered only once Release() was called: the
// server's one thread waits for it meanwhile.
struct HeldFs {
  static constexpr int kFiles = 5000;
  static constexpr int kHeldFrom = 3000;  // past the first pages of a listing
  std::atomic<int> held{0};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;

  void Release() {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
  static bool GetAttr(const char* path, kfs_attr* attr, int*, void* ctx) {
    auto* self = static_cast<HeldFs*>(ctx);
    *attr = {};
    attr->type = KFS_DIR;
    attr->mode = 0x755;
    const std::string p = path;
    if (p == "/" || p == "/a" || p == "/b" || p == "/c") return true;
    if (p.size() < 5 || p[0] != '/' || p.find_first_of("abc") != 1 || p.compare(2, 2, "/f") != 0) return false;
    const int i = std::atoi(p.c_str() + 4);
    if (i < 0 || i >= kFiles || p.substr(4) != std::to_string(i)) return false;
    if (i >= kHeldFrom) {
      self->held++;
      std::unique_lock lock(self->mutex);
      self->released.wait(lock, [&] { return self->release; });
    }
    attr->type = KFS_REG;
    attr->mode = 0x644;
    attr->size = uint64_t(i);
    return true;
  }
  static bool ReadDir(const char* path, kfs_name_list* names, int*, void*) {
    if (std::strcmp(path, "/") == 0) {
      for (const char* name : {"a", "b", "c"}) kfs_name_list_add(names, name);
      return true;
    }
    for (int i = 0; i < kFiles; ++i) kfs_name_list_add(names, ("f" + std::to_string(i)).c_str());
    return true;
  }
  int Mount(const std::string& mountpoint) { return MountFs(mountpoint, this); }
};

// A read of the kernel's that asks for entries still being fetched waits without holding
// one of the driver's threads (the thread fetching them answers it): with one such read
// and the listings of two more folders waiting for the server, the driver still answers
// what needs no server (opening a file listed before).
TEST_F(FuseDriver, AReadWaitingForAListingsPageHoldsNoThread) {
  HeldFs fs;
  const std::string mountpoint = (dir_ / "held").string();
  const int id = fs.Mount(mountpoint);
  ASSERT_GE(id, 0) << kfs_strerror(errno);
  auto list = [&](const std::string& folder) {
    size_t n = 0;
    if (DIR* d = opendir((mountpoint + "/" + folder).c_str())) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  };
  struct stat st {};
  for (const char* folder : {"a", "b", "c"}) ASSERT_EQ(stat((mountpoint + "/" + folder).c_str(), &st), 0);
  std::vector<std::thread> listers;
  std::vector<size_t> counts(3);
  listers.emplace_back([&] { counts[0] = list("a"); });
  EXPECT_TRUE(WaitFor([&] { return fs.held.load() > 0; }));  // the lister waits from here
  listers.emplace_back([&] { counts[1] = list("b"); });
  listers.emplace_back([&] { counts[2] = list("c"); });
  // Their reads reach the driver, and the kernel has taken in the first pages of "a" (f1
  // among them: its open needs no LOOKUP) and asks for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<int> opened{-1};
  std::thread opener([&] {
    const int fd = open((mountpoint + "/a/f1").c_str(), O_RDONLY);
    opened = fd >= 0;
    if (fd >= 0) close(fd);
  });
  EXPECT_TRUE(WaitFor([&] { return opened.load() >= 0; }, 10000));
  fs.Release();
  opener.join();
  for (auto& t : listers) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(counts, (std::vector<size_t>(3, HeldFs::kFiles)));
  kfs_unmount(id, true);
}

// A folder of many pages (the driver answers the kernel from each page as it comes and
// fetches the next meanwhile) lists whole, each entry with its size, also when the listing
// is rewound part way (it starts again from the folder's first page), when opened again,
// and when a name is added to the folder between two of its pages (each name once, the
// new one or not).
TEST_F(FuseDriver, AListingOfManyPagesIsCompleteAlsoWhenRewoundOrChanged) {
  constexpr int kFiles = 9000;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i) files.emplace_back("d/file " + std::to_string(i), std::string(size_t(i % 7), 'x'));
  const fs::path folder = Start(12, files, {"d"}) / "d";
  DIR* d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 100 && readdir(d); ++i) {
  }
  rewinddir(d);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 2) {
      // A name added since: the kernel's kept listing goes once it sees the folder's time
      // moved (its attributes are a second old), and the listing comes from the drive.
      owner_.files[kFiles + 1] = "early";
      drive_->AddFile("d/early", 5, kFiles + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    if (pass > 0) {
      closedir(d);
      d = opendir(folder.c_str());
      ASSERT_NE(d, nullptr);
    }
    std::set<std::string> names;
    size_t entries = 0;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ++entries;
      names.insert(e->d_name);
      if (pass == 2 && entries == 1000) {
        // The folder's time (the server's listing verifier, in seconds) moves on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        owner_.files[kFiles + 2] = "late";
        drive_->AddFile("d/late", 4, kFiles + 2);
      }
      if (std::strcmp(e->d_name, "late") == 0 || std::strcmp(e->d_name, "early") == 0) continue;
      struct stat st {};
      ASSERT_EQ(fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW), 0) << e->d_name;
      EXPECT_EQ(st.st_size, std::atoi(e->d_name + 5) % 7) << e->d_name;
    }
    EXPECT_EQ(entries, names.size());  // each name once
    if (pass == 2) EXPECT_EQ(names.erase("early"), 1u);
    names.erase("late");
    EXPECT_EQ(names.size(), size_t(kFiles));
  }
  closedir(d);
  drive_->Stop(false);
}

// The kernel keeps listings, yet a file added to a folder after it was listed shows in a
// later listing (the folder's time moved).
TEST_F(FuseDriver, AFileAddedAfterAListingShowsInALaterOne) {
  const fs::path mount = Start(5, {{"a", "1"}, {"d/b", "2"}}, {"d"});
  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  };
  EXPECT_EQ(names(mount / "d"), (std::set<std::string>{"b"}));
  owner_.files[7] = "late";
  drive_->AddFile("d/c", 4, 7);
  EXPECT_TRUE(WaitFor([&] { return names(mount / "d").count("c") == 1; }));
  EXPECT_EQ(vn::test::ReadFile(mount / "d" / "c"), "late");
  drive_->Stop(false);
}

// The remote side giving out part-way through a file (its connection gone, a part timed
// out): reading fails with EIO after the bytes that came instead of ending there as if the
// file were shorter, and the file keeps its listed size (a read again fails the same way).
TEST_F(FuseDriver, ARemoteFailurePartWayThroughAFileIsAnErrorNotItsEnd) {
  const std::string content = Pattern(3 * 1024 * 1024, 7);
  const struct Case {
    const char* name;
    size_t served;  // the remote side answers up to here
  } cases[] = {
      {"inside-a-remote-part", 600000},
      {"at-a-remote-part-bound", 512 * 1024},
      {"past-the-first-request", (1 << 20) + 3 * 4096 + 100},
  };
  // Each file listed whole, its owner holding only what it answers (set before any read).
  drive_ = kelmark::rdc::CreateVirtualDrive(1, 7, &owner_, options_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    owner_.files[int32_t(i)] = content.substr(0, cases[i].served);
    drive_->AddFile(cases[i].name, content.size(), i);
  }
  const fs::path mount = options_.root / ".mount1-7";
  ASSERT_TRUE(WaitFor([&] { return Mounted(mount); })) << mount;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = mount / c.name;
    for (int round = 0; round < 2; ++round) {
      int fd = open(file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      std::string got(content.size(), '\0');
      size_t total = 0;
      ssize_t n;
      errno = 0;
      while ((n = read(fd, got.data() + total, got.size() - total)) > 0) total += size_t(n);
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_LE(total, c.served);
      EXPECT_TRUE(got.compare(0, total, content, 0, total) == 0);
      close(fd);
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, off_t(content.size()));
    }
  }
  drive_->Stop(false);
}

TEST_F(FuseDriver, BusyVolumeIsForcedAfterAPauseAndAForcedStopEndsABlockingRead) {
  // An open file and a listed folder still open keep the volume busy: the gentle unmount
  // waits, then forces. The folder is never released to the driver, which frees its listing
  // itself (a leak in the sanitizer build otherwise).
  fs::path mount = Start(2, {{"f", "data"}});
  int fd = open((mount / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  DIR* folder = opendir(mount.c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_NE(readdir(folder), nullptr);
  drive_->Stop(false);
  EXPECT_FALSE(Mounted(mount));
  char c;
  EXPECT_LT(read(fd, &c, 1), 0);
  close(fd);
  closedir(folder);

  // A read waiting for the remote side fails when the drive is stopped with force, while
  // the remote side still has not answered.
  mount = Start(3, {{"g", "data"}});
  owner_.Hold(true);
  std::atomic<ssize_t> got{1};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[4];
    int f = open((mount / "g").c_str(), O_RDONLY);
    got = f < 0 ? -1 : read(f, buf, sizeof buf);
    if (f >= 0) close(f);
    done = true;
  });
  ASSERT_TRUE(owner_.WaitInRead());
  std::thread stopper([&] { drive_->Stop(true); });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 20000));
  owner_.Hold(false);
  stopper.join();
  reader.join();
  EXPECT_LT(got, 0);
  EXPECT_FALSE(Mounted(mount));
}

// A run killed while its drive was mounted leaves a dead mount on the drive's folder (every
// look at it fails with ENOTCONN). The next drive of that connection and stream number mounts
// there all the same. The killed run is this test program again, holding its drive.
TEST_F(FuseDriver, ADeadMountAKilledRunLeftIsLetGo) {
  if (const char* root = getenv("VN_FUSE_KILLED_RUN")) {
    options_.root = root;
    fs::path mount = Start(5, {{"old.txt", "from the killed run"}});
    std::ofstream(fs::path(root) / "mounted") << "1";
    for (;;) pause();  // until killed
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VN_FUSE_KILLED_RUN", options_.root.c_str(), 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=FuseDriver.ADeadMountAKilledRunLeftIsLetGo", nullptr);
    _exit(127);
  }
  const fs::path mount = options_.root / ".mount1-5";
  const bool mounted = WaitFor([&] { return fs::exists(options_.root / "mounted"); });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(mounted);
  struct statvfs vfs {};
  errno = 0;
  ASSERT_NE(statvfs(mount.c_str(), &vfs), 0);
  ASSERT_EQ(errno, ENOTCONN);

  const fs::path again = Start(5, {{"new.txt", "this run's"}});
  EXPECT_EQ(again, mount);
  EXPECT_EQ(vn::test::ReadFile(again / "new.txt"), "this run's");
  EXPECT_FALSE(fs::exists(again / "old.txt"));
  drive_->Stop(false);
  EXPECT_FALSE(Mounted(mount));
  errno = 0;
  statvfs(mount.c_str(), &vfs);
  EXPECT_NE(errno, ENOTCONN);
}

// Runs one test of this program again as uid 65534, who mounts through fusermount3.
void RunAsOrdinaryUser(const fs::path& dir, const std::string& test) {
  if (getuid() != 0) GTEST_SKIP() << "already an ordinary user (the other tests ran as one)";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run as another user";
  if (system("setpriv --reuid=65534 --regid=65534 --clear-groups test -r /dev/fuse -a -w /dev/fuse") != 0)
    GTEST_SKIP() << "an ordinary user may not open /dev/fuse here";
  fs::permissions(dir, fs::perms(0777));
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string command = "cd " + dir.string() + " && HOME=" + dir.string() + " XDG_DATA_HOME=" + dir.string() +
                              " TMPDIR=" + dir.string() +
                              " VN_FUSE_AS_USER=1 setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
                              " --gtest_filter=" + test + " > " + (dir / "user.log").string() + " 2>&1";
  const int status = system(command.c_str());
  const std::string log = vn::test::ReadFile(dir / "user.log");
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
}

// The same volume for a user without the right to mount.
TEST_F(FuseDriver, OrdinaryUserGetsAWorkingVolume) {
  if (getenv("VN_FUSE_AS_USER")) {
    fs::path mount = Start(4, {{"u.txt", "for everyone"}});
    EXPECT_EQ(vn::test::ReadFile(mount / "u.txt"), "for everyone");
    drive_->Stop(false);
    EXPECT_FALSE(Mounted(mount));
    return;
  }
  RunAsOrdinaryUser(dir_.path(), "FuseDriver.OrdinaryUserGetsAWorkingVolume");
}

// An ordinary user's dead mount is let go through fusermount3.
TEST_F(FuseDriver, OrdinaryUsersDeadMountIsLetGo) {
  RunAsOrdinaryUser(dir_.path(), "FuseDriver.ADeadMountAKilledRunLeftIsLetGo");
}

}  // namespace
