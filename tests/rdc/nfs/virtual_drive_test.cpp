// The virtual drive through the loopback server: a fake mount driver records the mount,
// libnfs reads the volume as the kernel would, and a fake owner answers remote reads.
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "rdc/nfs/VirtualDrive.h"
#include "tests/support/FakeMountDriver.h"
#include "tests/support/FakeVirtualFsOwner.h"
#include "platform/nfsmount/NfsRpcClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using kelmark::rdc::CreateVirtualDrive;
using kelmark::rdc::VirtualDriveOptions;
using platform::nfsmount::NfsRpcClient;
using vn::test::FakeOwner;
namespace fs = std::filesystem;

nfs_fh3 Fh(const std::string& h) {
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(h.size());
  fh.data.data_val = const_cast<char*>(h.data());
  return fh;
}

class VirtualDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_shared<vn::test::FakeMountDriver>();
    platform::nfsmount::SetMountDriver(driver_);
    options_.root = dir_ / "streams";
    options_.idlePeriod = std::chrono::milliseconds(200);
  }

  fs::path MountFolder(int serial, int stream) { return options_.root / (".mount" + std::to_string(serial) + "-" + std::to_string(stream)); }
  fs::path BackingFolder(int serial, int stream) { return options_.root / (".backing" + std::to_string(serial) + "-" + std::to_string(stream)); }

  // Waits for the mount and connects to the volume; the root handle.
  std::string Connect(int serial, int stream) {
    platform::nfsmount::MountRequest request;
    EXPECT_TRUE(driver_->WaitMounted(MountFolder(serial, stream).string(), &request));
    std::string error;
    client_ = NfsRpcClient::Connect(request.port, NFS_PROGRAM, NFS_V3, &error);
    EXPECT_TRUE(client_) << error;
    return std::string(request.rootHandle.begin(), request.rootHandle.end());
  }

  std::pair<int, std::string> Lookup(const std::string& dir, const char* name, fattr3* attr = nullptr) {
    std::pair<int, std::string> out{-1, ""};
    LOOKUP3args args{};
    args.what.dir = Fh(dir);
    args.what.name = const_cast<char*>(name);
    EXPECT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_lookup_async(r, cb, &args, p); },
                              [&](int, void* data) {
                                auto* res = static_cast<LOOKUP3res*>(data);
                                out.first = res->status;
                                if (res->status != NFS3_OK) return;
                                out.second.assign(res->LOOKUP3res_u.resok.object.data.data_val,
                                                  res->LOOKUP3res_u.resok.object.data.data_len);
                                if (attr) *attr = res->LOOKUP3res_u.resok.obj_attributes.post_op_attr_u.attributes;
                              }));
    return out;
  }

  std::pair<int, std::string> Read(const std::string& fh, uint64_t offset, uint32_t count, int timeoutMs = 30000) {
    std::pair<int, std::string> out{-1, ""};
    READ3args args{};
    args.file = Fh(fh);
    args.offset = offset;
    args.count = count;
    client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_read_async(r, cb, &args, p); },
                  [&](int, void* data) {
                    auto* res = static_cast<READ3res*>(data);
                    out.first = res->status;
                    if (res->status == NFS3_OK)
                      out.second.assign(res->READ3res_u.resok.data.data_val, res->READ3res_u.resok.data.data_len);
                  },
                  timeoutMs);
    return out;
  }

  vn::test::TempDir dir_;
  std::shared_ptr<vn::test::FakeMountDriver> driver_;
  VirtualDriveOptions options_;
  std::unique_ptr<NfsRpcClient> client_;
};

TEST_F(VirtualDriveTest, ListBecomesAVolumeWithListedSizesAndRemoteContent) {
  FakeOwner owner;
  owner.files = {{0, "hello world!"}, {2, "bytes"}};
  auto drive = CreateVirtualDrive(3, 7, &owner, options_);
  const std::string mount = MountFolder(3, 7).string();
  EXPECT_EQ(drive->AddFile("a.txt", 12, 0), mount + "/a.txt");
  EXPECT_EQ(drive->AddFile("d", UINT64_MAX, 1), mount + "/d");
  EXPECT_EQ(drive->AddFile("d/b.bin", 5, 2), "");
  EXPECT_EQ(drive->AddFile("../escape", 1, 3), "");
  EXPECT_FALSE(fs::exists(options_.root / "escape"));
  EXPECT_EQ(fs::status(options_.root).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string root = Connect(3, 7);
  fattr3 attr{};
  auto a = Lookup(root, "a.txt", &attr);
  ASSERT_EQ(a.first, NFS3_OK);
  EXPECT_EQ(attr.size, 12u);  // the placeholder is empty; the size is the list's
  EXPECT_EQ(fs::file_size(BackingFolder(3, 7) / "a.txt"), 0u);
  EXPECT_EQ(Read(a.second, 0, 4096), (std::pair<int, std::string>{NFS3_OK, "hello world!"}));

  auto d = Lookup(root, "d");
  auto b = Lookup(d.second, "b.bin");
  EXPECT_EQ(Read(b.second, 1, 3), (std::pair<int, std::string>{NFS3_OK, "yte"}));

  // A link in the backing folder is never followed: not read, and its target's times stay.
  fs::path sibling = dir_ / "sibling.txt";
  vn::test::WriteFile(sibling, "secret");
  struct stat before {};
  stat(sibling.c_str(), &before);
  fs::create_symlink(sibling, BackingFolder(3, 7) / "link");
  auto link = Lookup(root, "link", &attr);
  ASSERT_EQ(link.first, NFS3_OK);
  EXPECT_EQ(attr.type, NF3LNK);
  EXPECT_NE(Read(link.second, 0, 100).first, NFS3_OK);
  SETATTR3args set{};
  set.object = Fh(link.second);
  set.new_attributes.mtime.set_it = SET_TO_CLIENT_TIME;
  set.new_attributes.mtime.set_mtime_u.mtime = {12345, 0};
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_setattr_async(r, cb, &set, p); },
                            [](int, void*) {}));
  struct stat after {};
  stat(sibling.c_str(), &after);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(vn::test::ReadFile(sibling), "secret");

  // A time kind outside the three named ones (the decoder takes any value) is refused.
  SETATTR3args odd{};
  odd.object = Fh(a.second);
  int oddTimeKind = 0x40000000;
  std::memcpy(&odd.new_attributes.mtime.set_it, &oddTimeKind, sizeof oddTimeKind);
  int status = -1;
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_setattr_async(r, cb, &odd, p); },
                            [&](int, void* data) { status = static_cast<SETATTR3res*>(data)->status; }));
  EXPECT_EQ(status, NFS3ERR_INVAL);

  client_.reset();
  drive->Stop(false);
  EXPECT_FALSE(fs::exists(BackingFolder(3, 7)));
  EXPECT_EQ(owner.Ended(), std::vector<int32_t>{7});
}

TEST_F(VirtualDriveTest, RetiredDriveStaysMountedWhileReadAndNeverReadOneGoesAtOnce) {
  FakeOwner owner;
  owner.files = {{0, "x"}};
  options_.idlePeriod = std::chrono::milliseconds(3000);
  auto never = CreateVirtualDrive(1, 1, &owner, options_);
  never->AddFile("n", 1, 0);
  Connect(1, 1);
  auto start = std::chrono::steady_clock::now();
  never->Stop(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(driver_->UnmountCount(MountFolder(1, 1).string()), 1u);

  auto drive = CreateVirtualDrive(1, 2, &owner, options_);
  drive->AddFile("f", 1, 0);
  const std::string root = Connect(1, 2);
  auto f = Lookup(root, "f");
  ASSERT_EQ(Read(f.second, 0, 10).first, NFS3_OK);
  std::atomic<bool> stopped{false};
  std::thread winder([&] {
    drive->Stop(false);
    stopped = true;
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(driver_->UnmountCount(MountFolder(1, 2).string()), 0u);  // read just now: still mounted
  winder.join();
  EXPECT_EQ(driver_->UnmountCount(MountFolder(1, 2).string()), 1u);
  EXPECT_EQ(owner.Ended(), (std::vector<int32_t>{1, 2}));
}

TEST_F(VirtualDriveTest, ForcedStopDuringABlockingReadSendsNoEnd) {
  FakeOwner owner;
  owner.files = {{0, "data"}};
  auto drive = CreateVirtualDrive(2, 9, &owner, options_);
  drive->AddFile("f", 4, 0);
  const std::string root = Connect(2, 9);
  auto f = Lookup(root, "f");
  owner.Hold(true);
  std::thread reader([&] { Read(f.second, 0, 4); });
  ASSERT_TRUE(owner.WaitInRead());
  std::thread stopper([&] { drive->Stop(true); });
  // The clipboard manager wakes the pending read when it goes; then the stop completes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  owner.Hold(false);
  stopper.join();
  reader.join();
  auto unmounts = driver_->UnmountsOf(MountFolder(2, 9).string());
  ASSERT_FALSE(unmounts.empty());
  EXPECT_EQ(unmounts.front().mode, platform::nfsmount::UnmountMode::Force);
  EXPECT_TRUE(owner.Ended().empty());
  // A second stop, as a winding-down thread would make it, changes nothing.
  drive->Stop(false);
  EXPECT_TRUE(owner.Ended().empty());
}

// A drive stopped by force while reads wait for the remote side on every reader, with
// more queued behind them: the stop waits for the reads under way, and once the remote
// side lets them go every call gets its answer (its bytes, or an error for those the
// stopped drive no longer serves) and the stop completes.
TEST_F(VirtualDriveTest, ForcedStopWithReadsInFlightOnEveryReaderEndsCleanly) {
  FakeOwner owner;
  auto drive = CreateVirtualDrive(6, 1, &owner, options_);
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    owner.files[i] = std::string(1000 + i, char('a' + i));
    drive->AddFile("f" + std::to_string(i), 1000 + i, i);
  }
  const std::string root = Connect(6, 1);
  std::vector<std::string> handles;
  for (int i = 0; i < kFiles; ++i) handles.push_back(Lookup(root, ("f" + std::to_string(i)).c_str()).second);
  owner.Hold(true);
  std::vector<int> statuses(kFiles, -1);
  std::vector<std::string> data(kFiles);
  bool allAnswered = false;
  std::thread reader([&] {
    std::vector<READ3args> args(kFiles);
    std::vector<NfsRpcClient::Start> starts;
    for (int i = 0; i < kFiles; ++i) {
      args[i].file = Fh(handles[i]);
      args[i].count = 4096;
      starts.push_back([&args, i](rpc_context* r, NfsRpcClient::Callback cb, void* p) {
        return rpc_nfs3_read_async(r, cb, &args[i], p);
      });
    }
    allAnswered = client_->CallAll(starts, [&](size_t i, int, void* result) {
      auto* res = static_cast<READ3res*>(result);
      statuses[i] = res->status;
      if (res->status == NFS3_OK) data[i].assign(res->READ3res_u.resok.data.data_val, res->READ3res_u.resok.data.data_len);
    });
  });
  ASSERT_TRUE(vn::test::Eventually([&] { return owner.Reads() >= 4; }, 30000, 5)) << owner.Reads();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    drive->Stop(true);
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped) << "the unmount waits for the reads under way";
  owner.Hold(false);
  stopper.join();
  reader.join();
  EXPECT_TRUE(allAnswered);
  int served = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    if (statuses[i] == NFS3_OK) {
      EXPECT_EQ(data[i], owner.files[i]);
      ++served;
    } else {
      EXPECT_NE(statuses[i], -1);
    }
  }
  EXPECT_GE(served, 4);  // those the readers had begun
  EXPECT_TRUE(owner.Ended().empty());
}

// A read larger than one remote answer asks the remote side for its parts side by side
// (all of them under way while the remote side holds them), and answers their bytes in
// order: a range starting anywhere, and, where the remote side gives less than listed, the
// bytes up to the first short part only.
TEST_F(VirtualDriveTest, LargeReadAsksForItsPartsSideBySide) {
  FakeOwner owner;
  std::string content(1 << 20 | 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
  owner.files = {{0, content}, {1, content.substr(0, 300000)}};
  auto drive = CreateVirtualDrive(4, 3, &owner, options_);
  drive->AddFile("whole", content.size(), 0);
  drive->AddFile("cut", content.size(), 1);  // the remote side has less than its listed size
  const std::string root = Connect(4, 3);
  const std::string whole = Lookup(root, "whole").second;
  const std::string cut = Lookup(root, "cut").second;

  owner.Hold(true);
  std::pair<int, std::string> first;
  std::thread reader([&] { first = Read(whole, 0, 1 << 20); });
  EXPECT_TRUE(vn::test::Eventually([&] { return owner.Reads() >= 8; }, 10000, 5)) << owner.Reads();
  owner.Hold(false);
  reader.join();
  EXPECT_EQ(first.first, NFS3_OK);
  EXPECT_TRUE(first.second == content.substr(0, 1 << 20));

  struct Case {
    const char* name;
    const std::string* handle;
    uint64_t offset;
    uint32_t count;
    std::string expected;
  } cases[] = {
      {"unaligned range", &whole, 100001, 700000, content.substr(100001, 700000)},
      {"up to the file's end", &whole, 600000, 1 << 20, content.substr(600000)},
      {"remote side ends early", &cut, 0, 1 << 20, content.substr(0, 300000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Read(*c.handle, c.offset, c.count);
    EXPECT_EQ(got.first, NFS3_OK);
    EXPECT_EQ(got.second.size(), c.expected.size());
    EXPECT_TRUE(got.second == c.expected);
  }
  client_.reset();
  drive->Stop(true);
}

// The remote side offers stream 5, then 6, then 5 again while the first drive of stream 5
// still winds down: the second one finds that drive's backing folder taken and serves
// nothing; its stop leaves the first drive its folder, its volume and its stream, which
// that drive ends when it goes.
TEST_F(VirtualDriveTest, ADriveOfAStreamStillWindingDownKeepsItsFolderAndItsEnd) {
  FakeOwner owner;
  owner.files = {{0, "first"}};
  auto first = CreateVirtualDrive(1, 5, &owner, options_);
  ASSERT_EQ(first->AddFile("doc.txt", 5, 0), MountFolder(1, 5).string() + "/doc.txt");
  const std::string root = Connect(1, 5);
  auto other = CreateVirtualDrive(1, 6, &owner, options_);
  auto again = CreateVirtualDrive(1, 5, &owner, options_);
  EXPECT_EQ(again->AddFile("doc.txt", 5, 0), "");
  again->Stop(false);
  EXPECT_TRUE(fs::exists(BackingFolder(1, 5) / "doc.txt"));
  EXPECT_EQ(Read(Lookup(root, "doc.txt").second, 0, 100), (std::pair<int, std::string>{NFS3_OK, "first"}));
  EXPECT_TRUE(owner.Ended().empty());

  client_.reset();
  other->Stop(false);
  first->Stop(false);
  EXPECT_FALSE(fs::exists(BackingFolder(1, 5)));
  EXPECT_EQ(owner.Ended(), (std::vector<int32_t>{6, 5}));
}

// A backing folder that no drive holds (left by a run that ended without stopping its
// drives) does not keep the drive of those numbers out: it is made afresh and serves.
TEST_F(VirtualDriveTest, ABackingFolderLeftByAnEarlierRunIsMadeAfresh) {
  FakeOwner owner;
  owner.files = {{0, "fresh"}};
  fs::create_directories(BackingFolder(2, 7) / "old");
  vn::test::WriteFile(BackingFolder(2, 7) / "old" / "stale.txt", "stale");
  auto drive = CreateVirtualDrive(2, 7, &owner, options_);
  ASSERT_EQ(drive->AddFile("doc.txt", 5, 0), MountFolder(2, 7).string() + "/doc.txt");
  EXPECT_FALSE(fs::exists(BackingFolder(2, 7) / "old"));
  const std::string root = Connect(2, 7);
  EXPECT_EQ(Read(Lookup(root, "doc.txt").second, 0, 100), (std::pair<int, std::string>{NFS3_OK, "fresh"}));
  client_.reset();
  drive->Stop(false);
  EXPECT_FALSE(fs::exists(BackingFolder(2, 7)));
  EXPECT_EQ(owner.Ended(), std::vector<int32_t>{7});
}

TEST_F(VirtualDriveTest, FailedMountEndsWithoutWaiting) {
  FakeOwner owner;
  driver_->SetMountError(EPERM);
  options_.idlePeriod = std::chrono::seconds(60);
  testing::internal::CaptureStderr();
  auto drive = CreateVirtualDrive(4, 4, &owner, options_);
  EXPECT_EQ(drive->AddFile("f", 1, 0), "") << "a path into a volume that is not there";
  drive->Stop(false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mount: Operation not permitted"), std::string::npos);
  EXPECT_EQ(owner.Ended(), std::vector<int32_t>{4});
}

// The paths a drive hands out go to the pasteboard at once, where a paste may open them: the
// volume is mounted by the time the first one is returned, however slow the mount.
TEST_F(VirtualDriveTest, TheVolumeIsMountedBeforeItsFirstPathIsHandedOut) {
  FakeOwner owner;
  driver_->mountDelayMs = 300;
  auto drive = CreateVirtualDrive(5, 1, &owner, options_);
  EXPECT_EQ(drive->AddFile("a.txt", 1, 0), MountFolder(5, 1).string() + "/a.txt");
  platform::nfsmount::MountRequest request;
  EXPECT_TRUE(driver_->WaitMounted(MountFolder(5, 1).string(), &request, 0));
  drive->Stop(true);
}

}  // namespace
