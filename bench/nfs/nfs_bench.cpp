// READ throughput of the virtual drive. A 32 MiB file whose remote answers come from
// memory is read whole per iteration:
//   - through the loopback NFS server with READs of 256 KiB (libnfs, as the kernel would),
//   - through the FUSE mount with 1 MiB read() calls (skipped where nothing can mount),
// against the baseline of the same bytes copied over a plain loopback TCP connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/nfsmount/NfsMount.h"
#include "platform/nfsmount/NfsRpcClient.h"
#include "rdc/nfs/VirtualDrive.h"
#include "tests/support/FakeMountDriver.h"
#include "tests/support/FakeVirtualFsOwner.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kFile = 32u << 20;
constexpr uint32_t kRead = 262144;

std::string Content() {
  std::string s(kFile, '\0');
  uint32_t x = 1;
  for (auto& c : s) c = char((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

// A drive holding one file "f", mounted by the given driver.
struct Drive {
  vn::test::TempDir dir;
  vn::test::FakeOwner owner;
  VirtualFsManagerPtr drive;
  fs::path mount;
  explicit Drive(int stream) {
    owner.files[0] = Content();
    kelmark::rdc::VirtualDriveOptions options;
    options.root = dir / "drives";
    drive = kelmark::rdc::CreateVirtualDrive(1, stream, &owner, options);
    mount = fs::path(drive->AddFile("f", kFile, 0)).parent_path();
  }
  ~Drive() { drive->Stop(true); }
};

void BM_ServerRead(benchmark::State& state) {
  auto driver = std::make_shared<vn::test::FakeMountDriver>();
  platform::nfsmount::SetMountDriver(driver);
  Drive d(1);
  platform::nfsmount::MountRequest request;
  std::string error, root;
  std::unique_ptr<platform::nfsmount::NfsRpcClient> client;
  if (driver->WaitMounted(d.mount.string(), &request))
    client = platform::nfsmount::NfsRpcClient::Connect(request.port, NFS_PROGRAM, NFS_V3, &error);
  if (!client) return state.SkipWithError(("no server: " + error).c_str());
  root.assign(request.rootHandle.begin(), request.rootHandle.end());
  std::string handle;
  LOOKUP3args lookup{};
  lookup.what.dir.data = {u_int(root.size()), root.data()};
  lookup.what.name = const_cast<char*>("f");
  client->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_lookup_async(r, cb, &lookup, p); },
               [&](int, void* data) {
                 auto* res = static_cast<LOOKUP3res*>(data);
                 if (res && res->status == NFS3_OK)
                   handle.assign(res->LOOKUP3res_u.resok.object.data.data_val,
                                 res->LOOKUP3res_u.resok.object.data.data_len);
               });
  if (handle.empty()) return state.SkipWithError("lookup failed");
  for (auto _ : state) {
    uint64_t total = 0;
    for (uint64_t offset = 0; offset < kFile; offset += kRead) {
      READ3args args{};
      args.file.data = {u_int(handle.size()), handle.data()};
      args.offset = offset;
      args.count = kRead;
      client->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_read_async(r, cb, &args, p); },
                   [&](int, void* data) {
                     auto* res = static_cast<READ3res*>(data);
                     if (res && res->status == NFS3_OK) total += res->READ3res_u.resok.data.data_len;
                   });
    }
    if (total != kFile) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
  client.reset();
  platform::nfsmount::SetMountDriver(nullptr);
}
BENCHMARK(BM_ServerRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FuseRead(benchmark::State& state) {
  auto driver = platform::nfsmount::CreateFuseNfsDriver();
  if (!driver->Available()) return state.SkipWithError("FUSE cannot mount here");
  platform::nfsmount::SetMountDriver(driver);
  {
    Drive d(2);
    const fs::path file = d.mount / "f";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<char> buffer(1 << 20);
    const int readsBefore = d.owner.Reads();
    for (auto _ : state) {
      const int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0) return state.SkipWithError("open failed");
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // read from the server, not the page cache
      size_t total = 0;
      for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(n);
      close(fd);
      if (total != kFile) return state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
    // Remote reads per iteration: shows that every iteration went through the server.
    state.counters["remote_reads"] = double(d.owner.Reads() - readsBefore) / double(state.iterations());
  }
  platform::nfsmount::SetMountDriver(nullptr);
}
BENCHMARK(BM_FuseRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes over a loopback TCP connection: a writer thread sends them, we read them.
void BM_TcpCopy(benchmark::State& state) {
  const std::string content = Content();
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int s = accept(l, nullptr, nullptr);
  close(l);
  std::vector<char> buffer(kRead);
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t at = 0; at < content.size();) {
        const ssize_t n = write(s, content.data() + at, content.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
    });
    size_t total = 0;
    while (total < kFile) {
      const ssize_t n = read(c, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += size_t(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
  close(c);
  close(s);
}
BENCHMARK(BM_TcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv, {{"BM_ServerRead/real_time", "BM_TcpCopy/real_time"},
                                                {"BM_FuseRead/real_time", "BM_TcpCopy/real_time"}});
}
